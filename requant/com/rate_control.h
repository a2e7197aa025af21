// The rate control of the requantiser object: counts input and output bytes and, at intra-coded
// pictures, moves the squeeze level so that output bytes / input bytes tends to the target ratio.
#pragma once

#include <cstddef>
#include <cstdint>

namespace koa::requant {

// The picture_coding_type of the first picture a sample starts (1 I, 2 P, 3 B, ...), or 0 when the
// sample reaches a slice first, has no picture start code, or ends within 8 bytes of it.
int SniffPictureType(const uint8_t* data, size_t size);

class RateControl {
 public:
  // Begins a stream. Returns the starting squeeze level.
  void Start(double squeeze, long inputKbps, double duration, double frameRate);

  // Steps the level accumulator at an I-picture (type 1) whose play clock is above 0.2; other
  // samples change nothing.
  void Update(int type, double clock);
  // Whether a sample of this picture type and size is handed on unchanged.
  bool PassThrough(int type, int64_t size) const;
  // Counts bytes handed on unchanged (inHandedOn went in, outLen came out: equal unless the
  // requantiser held or finished bytes of other samples) and recomputes the ratio.
  void CountPassThrough(int64_t inHandedOn, int64_t outLen);
  // Counts a processed sample's output against the input bytes it was made of: those the
  // requantiser had held from earlier samples and finished now, and this sample's own less what it
  // holds for later. Input is thus counted once, with its output, at any sample size.
  void CountProcessed(int64_t inHandedOn, int64_t outLen);

  int Level() const;
  double Accumulator() const { return accumulator_; }
  double Ratio() const { return ratio_; }
  int64_t BytesPerFrame() const { return bytesPerFrame_; }
  int64_t TotalIn() const { return totalIn_; }
  int64_t TotalOut() const { return totalOut_; }

 private:
  double squeeze_ = 1;
  double duration_ = 0;
  int64_t bytesPerFrame_ = -1;  // -1: undefined (no usable frame rate)
  int64_t totalIn_ = 0, totalOut_ = 0;
  int64_t gopIn_ = 0, gopOut_ = 0;
  double accumulator_ = 1;
  double ratio_ = 10000000.0;
};

}  // namespace koa::requant
