// The rate control of the requantiser object: counts input and output bytes and steers the
// requantiser's scale factor so that output bytes / input bytes lands on the target ratio.
//
// The output of a stream falls with the factor along a curve of much the same shape for most
// streams (flat up to about 1.2, steep where many slices change their quantiser at once, flat
// again where every quantiser is near its top). The control starts from that curve at the asked
// ratio and learns, window by window (about a picture's worth of input bytes), how far the stream
// lies off it: an offset in the log of the ratio, taken from the output bytes of the last second
// or so against what the curve gave for them (sums that fade, the curve weighed as one window at
// the start, so that the stream's own answer takes over within its first pictures). The factor
// for the next window is the one the corrected curve gives for the ratio still needed: the target,
// moved by what the bytes so far are off it, spread over the rest of the stream (so that early
// misses are made up evenly rather than by a few squeezed pictures). The factor only changes at
// window ends and by a bounded step, so the cut is spread evenly over the stream; windows are counted in
// bytes, not samples, so pieces of any size land where whole pictures do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace koa::requant {

class RateControl {
 public:
  // The largest factor: beyond it every quantiser a stream uses is at its top anyway.
  static constexpr double kMaxFactor = 1000;
  // How much of the factor (in its log) I, P and B pictures take (CSlice::SetTypeWeights). With
  // I 0.4 / P 0.8 / B 1.6 streams of 1 to 9 Mbit/s came out 0.7 to 1.4 dB better at the same size
  // than with one factor for all.
  static constexpr double kTypeWeight[3] = {0.4, 0.8, 1.6};

  // Begins a stream: `squeeze` is the target output/input ratio, `inputKbps` the stream's bit
  // rate, `duration` its play time in the unit of the play clock, `frameRate` pictures per second
  // (the last three only size the windows and tell how much of the stream is left; 0 or nonsense
  // leaves sound defaults).
  void Start(double squeeze, long inputKbps, double duration, double frameRate);

  // The requantiser's scale factor for the next sample: 1 takes nothing away (the sample may go
  // on unchanged), above 1 coarsens the quantisers.
  double Factor() const { return factor_; }
  bool PassThrough() const { return factor_ <= 1; }

  // Counts `in` input bytes whose output `out` was handed on at the current factor (a sample's own
  // less what the requantiser holds for later, plus what it held from earlier samples and finished
  // now); `clock` is the play clock after the sample. Ends a window, and moves the factor, when
  // enough input has been counted.
  void Count(int64_t in, int64_t out, double clock);

  // Total output bytes / total input bytes; 10,000,000 before anything was counted.
  double Ratio() const;
  int64_t TotalIn() const { return totalIn_; }
  int64_t TotalOut() const { return totalOut_; }
  int64_t WindowBytes() const { return windowBytes_; }
  // What the stream's output lies off the usual curve, in the log of the ratio.
  double Offset() const { return offset_; }

  // The usual curve: the log of the ratio a stream gives at log factor x, and back.
  static double CurveLogRatio(double logFactor);
  static double CurveLogFactor(double logRatio);

 private:
  void Steer(double clock);

  double squeeze_ = 1;
  double duration_ = 0;
  double bytesPerSecond_ = 0;  // 0: unknown
  int64_t windowBytes_ = 32768;
  double memoryBytes_ = 0;  // the span the offset is averaged over
  int64_t totalIn_ = 0, totalOut_ = 0;
  int64_t windowIn_ = 0, windowOut_ = 0;
  double offset_ = 0;
  // Output bytes over the span, and what the curve gave for them; fading sums.
  double sumOut_ = 0, sumExpected_ = 0;
  double factor_ = 1;
};

}  // namespace koa::requant
