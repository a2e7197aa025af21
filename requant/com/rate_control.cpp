#include "requant/com/rate_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace koa::requant {

int SniffPictureType(const uint8_t* data, size_t size) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    reg = (reg << 8) | data[i];
    if ((reg & 0xFFFFFF00u) != 0x00000100u) continue;
    const uint8_t code = data[i];
    if (code == 0x01) return 0;
    if (code != 0x00) continue;
    const size_t start = i - 3;  // first 00 of the start code
    if (size - start < 8) return 0;
    return (data[start + 5] >> 3) & 7;
  }
  return 0;
}

void RateControl::Start(double squeeze, long inputKbps, double duration, double frameRate) {
  squeeze_ = squeeze;
  duration_ = duration;
  const double bpf = static_cast<double>(inputKbps) * 1000.0 * 0.125 / frameRate;
  bytesPerFrame_ = (std::isfinite(bpf) && bpf >= 0 && bpf <= std::numeric_limits<int32_t>::max())
                       ? static_cast<int64_t>(bpf)
                       : -1;
  totalIn_ = totalOut_ = gopIn_ = gopOut_ = 0;
  accumulator_ = std::clamp((9000.0 - static_cast<double>(inputKbps)) / 1000.0, 1.0, 10.0);
  ratio_ = 10000000.0;
}

void RateControl::Update(int type, double clock) {
  if (type != 1 || !(clock > 0.2)) return;
  // A ratio with nothing counted yet satisfies no comparison.
  const bool haveTotal = totalIn_ != 0, haveGop = gopIn_ != 0;
  if (haveTotal) ratio_ = static_cast<double>(totalOut_) / static_cast<double>(totalIn_);
  const double gop = haveGop ? static_cast<double>(gopOut_) / static_cast<double>(gopIn_) : 0;
  const double step = clock > 0.9 * duration_ ? 0.5 : clock > 0.2 * duration_ ? 0.25 : 0.125;
  if (haveTotal && haveGop) {
    if (ratio_ > 0.99 * squeeze_ && gop > squeeze_) accumulator_ += step;
    if (ratio_ < 0.98 * squeeze_ && gop < squeeze_) accumulator_ -= 0.0625;
  }
  if (accumulator_ < 0) accumulator_ = 0;
  gopIn_ = gopOut_ = 0;
}

int RateControl::Level() const {
  // Codes are capped at 31, so a larger level changes nothing; the cap keeps the int conversion sound.
  return static_cast<int>(std::min(accumulator_, 1.0e6));
}

bool RateControl::PassThrough(int type, int64_t size) const {
  if (Level() == 0) return true;
  return ratio_ < 0.97 * squeeze_ && type != 1 && Level() < 3 && bytesPerFrame_ >= 0 && size < bytesPerFrame_;
}

void RateControl::CountPassThrough(int64_t inHandedOn, int64_t outLen) {
  CountProcessed(inHandedOn, outLen);
  if (totalIn_ != 0) ratio_ = static_cast<double>(totalOut_) / static_cast<double>(totalIn_);
}

void RateControl::CountProcessed(int64_t inHandedOn, int64_t outLen) {
  totalIn_ += inHandedOn;
  totalOut_ += outLen;
  gopIn_ += inHandedOn;
  gopOut_ += outLen;
}

}  // namespace koa::requant
