// Carried Vorbis on its source's time: where the packets written so far end, by the block sizes their
// modes give, and the packets of silence that fill a hole in the track so that what follows it keeps
// its time.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mkvstore/reader/frame_checks.h"

namespace koa::tools {

class VorbisTimeline {
 public:
  VorbisTimeline(const std::vector<uint8_t>& codec_private, long rate)
      : modes_(koa::mkv::ReadVorbisModes(codec_private)), rate_(rate) {
    for (size_t m = 0; m < modes_.long_block.size(); ++m) {
      int& mode = modes_.long_block[m] ? long_mode_ : short_mode_;
      if (mode < 0) mode = static_cast<int>(m);
    }
  }
  bool Valid() const { return modes_.valid && rate_ > 0 && (short_mode_ >= 0 || long_mode_ >= 0); }

  // The packets of silence to write before a packet read at `time_ms`, the first of its block
  // (`block_start`; the block's others have its time): none where it follows the packets written
  // without a gap. `next` is the packet.
  std::vector<std::vector<uint8_t>> HoleBefore(double time_ms, bool block_start, const uint8_t* next,
                                               size_t next_size) {
    std::vector<std::vector<uint8_t>> out;
    if (!Valid() || !block_start) return out;
    const double end = end_ms_;
    end_ms_ = time_ms;  // each block's time anchors the packets after it
    if (++blocks_ < 2 || end < 0 || prev_ == 0 || time_ms <= end) return out;
    double span = time_ms - end;
    if (blocks_ == 2) {
      // What the first packet lasts is no writer's business (it only primes the decoder): writers
      // stamp the second up to half the first's block after it (and a millisecond's rounding). More
      // than that is a hole after the first packet, less that first packet's share.
      const double first = prev_ / 2.0 * 1000.0 / static_cast<double>(rate_);
      if (span <= first + 1.0) return out;
      span -= first;
    }
    const long missing = std::lround(span * static_cast<double>(rate_) / 1000.0);
    const uint32_t next_bs = koa::mkv::VorbisPacketBlocksize(modes_, next, next_size);
    for (const uint32_t bs : Plan(missing, next_bs)) out.push_back(Silence(bs, next_bs));
    return out;
  }

  // A packet written (read or made): the time it takes up.
  void Written(const uint8_t* p, size_t n) {
    const uint32_t bs = koa::mkv::VorbisPacketBlocksize(modes_, p, n);
    if (bs == 0) return;
    if (prev_ != 0 && end_ms_ >= 0) end_ms_ += (prev_ / 4 + bs / 4) * 1000.0 / static_cast<double>(rate_);
    prev_ = bs;
  }
  long silent_samples = 0;  // made so far

 private:
  // The block sizes of the packets that last closest to `missing` samples: short blocks, and last a
  // block of the size the packet after them has, so that it lasts what it lasted in the source. None
  // when writing nothing comes closer.
  std::vector<uint32_t> Plan(long missing, uint32_t next_bs) const {
    const uint32_t small = modes_.blocksize[short_mode_ >= 0 ? 0 : 1];
    uint32_t last = next_bs ? next_bs : small;
    if ((last == modes_.blocksize[1] ? long_mode_ : short_mode_) < 0) last = small;
    // k packets: prev/4 + last/4 + (k - 1) * small/2 samples.
    const long base = static_cast<long>(prev_ / 4 + last / 4), step = static_cast<long>(small / 2);
    long k = 1 + std::max(0L, std::lround(static_cast<double>(missing - base) / static_cast<double>(step)));
    if (k > 100000) return {};  // a hole of minutes is no block time's rounding: left as it is
    const long total = base + (k - 1) * step;
    if (std::labs(missing - total) >= missing) return {};
    std::vector<uint32_t> sizes(static_cast<size_t>(k - 1), small);
    sizes.push_back(last);
    return sizes;
  }

  // An audio packet of block size `bs` whose every channel has no floor: silence.
  std::vector<uint8_t> Silence(uint32_t bs, uint32_t next_bs) {
    const bool is_long = bs == modes_.blocksize[1] && modes_.blocksize[1] != modes_.blocksize[0];
    const int mode = is_long || short_mode_ < 0 ? long_mode_ : short_mode_;
    size_t bits = 0;
    for (size_t v = modes_.long_block.size() - 1; v; v >>= 1) ++bits;
    uint32_t word = static_cast<uint32_t>(mode) << 1;  // packet type 0, then the mode number
    if (modes_.long_block[static_cast<size_t>(mode)]) {
      // The window flags: whether the packets on either side are long.
      word |= static_cast<uint32_t>(prev_ == modes_.blocksize[1]) << (1 + bits);
      word |= static_cast<uint32_t>(next_bs == modes_.blocksize[1]) << (2 + bits);
    }
    std::vector<uint8_t> packet = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0};
    const uint32_t used = modes_.blocksize[modes_.long_block[static_cast<size_t>(mode)] ? 1 : 0];
    silent_samples += static_cast<long>(prev_ / 4 + used / 4);
    Written(packet.data(), packet.size());
    return packet;
  }

  koa::mkv::VorbisModes modes_;
  long rate_;
  int short_mode_ = -1, long_mode_ = -1;
  uint32_t prev_ = 0;   // block size of the last packet written; 0 before the first
  long blocks_ = 0;     // blocks begun
  double end_ms_ = -1;  // where the packets written end, by the source's times; <0 before the first
};

}  // namespace koa::tools
