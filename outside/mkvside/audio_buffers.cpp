// Audio buffers made and read by the audio converter and codec.
#include "outside/mkvside/audio_buffers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace koa::outside::mkvside {

ComPtr<IMediaData> NewPcmBuffer(LONG rate, LONG channels, LONG bits, const BYTE* pcm, size_t bytes) {
  if (bytes > static_cast<size_t>(kMaxSampleBytes) - 18) return nullptr;
  ComPtr<IMediaData> b;
  if (FAILED(com::Create<CAudioBuffer>(nullptr, IID_IMediaData, b.PutVoid())) || !b) return nullptr;
  if (FAILED(b->AllocateBuffer(static_cast<LONG>(18 + bytes)))) return nullptr;
  BYTE* p = nullptr;
  b->get_Buffer(&p);
  WAVEFORMATEX h{};
  h.wFormatTag = WAVE_FORMAT_PCM;
  h.nChannels = static_cast<WORD>(channels);
  h.nSamplesPerSec = static_cast<DWORD>(rate);
  h.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
  h.nAvgBytesPerSec = h.nBlockAlign * h.nSamplesPerSec;
  h.wBitsPerSample = static_cast<WORD>(bits);
  std::memcpy(p, &h, 18);
  if (pcm) {
    std::memcpy(p + 18, pcm, bytes);
  } else {
    std::memset(p + 18, 0, bytes);
  }
  return b;
}

ComPtr<IMediaData> NewCodedBuffer(LONG tag, LONG rate, LONG channels,
                                  const std::vector<EncodedPacket>& packets) {
  size_t payload = 0;
  int64_t samples = 0;
  for (const EncodedPacket& p : packets) {
    payload += p.data.size();
    samples += p.samples;
  }
  const size_t extension = tag == 0x55 ? 12 : 0;
  if (payload > static_cast<size_t>(kMaxSampleBytes) - 18 - extension || rate <= 0) return nullptr;
  ComPtr<IMediaData> b;
  if (FAILED(com::Create<CAudioBuffer>(nullptr, IID_IMediaData, b.PutVoid())) || !b) return nullptr;
  const LONG size = static_cast<LONG>(18 + extension + payload);
  if (FAILED(b->AllocateBuffer(size))) return nullptr;
  BYTE* p = nullptr;
  b->get_Buffer(&p);
  WAVEFORMATEX h{};
  h.wFormatTag = static_cast<WORD>(tag);
  h.nChannels = static_cast<WORD>(channels);
  h.nSamplesPerSec = static_cast<DWORD>(rate);
  h.nBlockAlign = 1;
  h.cbSize = static_cast<WORD>(extension);
  std::memcpy(p, &h, 18);
  if (extension) {
    // wID 1, fdwFlags 2, nBlockSize (the first frame's size), nFramesPerBlock 1, nCodecDelay 0.
    const uint16_t block = static_cast<uint16_t>(packets.empty() ? 0 : packets[0].data.size());
    const BYTE ext[12] = {1, 0, 2, 0, 0, 0, static_cast<BYTE>(block), static_cast<BYTE>(block >> 8),
                          1, 0, 0, 0};
    std::memcpy(p + 18, ext, 12);
  }
  size_t at = 18 + extension;
  for (const EncodedPacket& e : packets) {
    if (!e.data.empty()) std::memcpy(p + at, e.data.data(), e.data.size());
    at += e.data.size();
  }
  b->put_DataSize(size);
  b->put_Duration(static_cast<double>(samples) * 1000.0 / rate);
  return b;
}

std::vector<BYTE> AtSampleSize(const std::vector<int32_t>& pcm, LONG bits) {
  const size_t bytes = bits == 8 || bits == 24 || bits == 32 ? static_cast<size_t>(bits / 8) : 2;
  const int shift = 32 - 8 * static_cast<int>(bytes);
  const int64_t half = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  const int64_t top = (int64_t{1} << (8 * bytes - 1)) - 1;
  std::vector<BYTE> out(pcm.size() * bytes);
  BYTE* p = out.data();
  for (const int32_t v : pcm) {
    const int64_t r = std::min((static_cast<int64_t>(v) + half) >> shift, top);
    auto u = static_cast<uint32_t>(r);
    if (bytes == 1) u ^= 0x80;  // 8-bit PCM is unsigned
    for (size_t i = 0; i < bytes; ++i) *p++ = static_cast<BYTE>(u >> (8 * i));
  }
  return out;
}

bool To16Bit(const BYTE* p, size_t bytes, LONG bits, std::vector<int16_t>& out) {
  const size_t width = static_cast<size_t>(bits / 8);
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  out.resize(bytes / width);
  for (size_t i = 0; i < out.size(); ++i, p += width) {
    if (width == 1) {
      out[i] = static_cast<int16_t>((p[0] ^ 0x80) << 8);
    } else {
      out[i] = static_cast<int16_t>(p[width - 2] | p[width - 1] << 8);
    }
  }
  return true;
}

HRESULT EncodePcm(IUnknown* input, LONG tag, LONG bitrate, std::unique_ptr<AudioEncoder>& encoder,
                  std::vector<EncodedPacket>& packets, LONG& rate, LONG& channels) {
  if (!input) return !encoder || encoder->Flush(packets) ? S_OK : E_FAIL;
  ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
  if (!in) return E_INVALIDARG;
  BYTE* data = nullptr;
  LONG size = 0;
  in->get_Buffer(&data);
  in->get_DataSize(&size);
  if (!data || size < 18) return E_INVALIDARG;
  const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
  if (Le(data, 2) != WAVE_FORMAT_PCM || header > static_cast<size_t>(size)) return E_INVALIDARG;
  std::vector<int16_t> pcm;
  if (!To16Bit(data + header, static_cast<size_t>(size) - header, static_cast<LONG>(Le(data + 14, 2)), pcm))
    return E_INVALIDARG;
  const LONG r = static_cast<LONG>(Le(data + 4, 4)), c = static_cast<LONG>(Le(data + 2, 2));
  if (!encoder) {
    encoder = AudioEncoder::Create(static_cast<uint16_t>(tag), r, c, bitrate);
    if (!encoder) return E_FAIL;
    rate = r;
    channels = c;
  }
  if (r != rate || c != channels) return E_INVALIDARG;  // no resampling here
  const size_t frames = pcm.size() / static_cast<size_t>(c);
  if (!encoder->Encode(pcm.data(), frames, packets)) return E_FAIL;
  return S_OK;
}

int64_t AudioHoles::Adjust(double time_ms, int64_t samples, LONG rate, LONG channels) {
  // A frame that gives nothing (stream headers, a frame held back) decides nothing: the next one does.
  if (rate <= 0 || channels <= 0 || !std::isfinite(time_ms) || samples <= 0) return 0;
  const double at = time_ms * rate / 1000.0;
  frame_ = samples;
  // The frames of a laced block share its time stamp: only the first is held against it.
  if (starts_ > 0 && time_ms == stamp_) {
    reach_ += static_cast<double>(samples);
    return 0;
  }
  stamp_ = time_ms;
  const double length = static_cast<double>(frame_);
  // The first two frames that give samples set where the track stands: a decoder may leave out the
  // start of the first (Opus's pre-skip, Vorbis's first block), which is less than a frame. A second
  // frame stamped a whole frame or more past where the first reaches follows a hole (frames lost
  // near the start), filled as any other.
  if (starts_ < 2) {
    const double tolerance = static_cast<double>(rate) / 1000.0 + 1;  // stamps are whole milliseconds
    const double whole =
        starts_ == 1 && at - reach_ >= length - tolerance ? std::round((at - reach_) / length) : 0;
    ++starts_;
    reach_ = at + static_cast<double>(samples);
    filled_ = 0;
    jumped_ = false;
    if (whole < 1 || whole * length * channels > static_cast<double>(kMostSilence)) return 0;
    filled_ = static_cast<int64_t>(whole) * frame_;
    return filled_;
  }
  // After a jump too long to fill, a frame that follows on from the jumped one shows that the stamps
  // went on from there: the track stands there now (the hole is closed up).
  if (jumped_ && std::round((at - jumped_reach_) / length) == 0) reach_ = jumped_reach_;
  jumped_ = false;
  const double whole = std::round((at - reach_) / length);
  int64_t adjust = 0;
  if (whole >= 1 && whole * length * channels > static_cast<double>(kMostSilence)) {
    jumped_ = true;
    jumped_reach_ = at + length;
  } else if (whole >= 1) {
    adjust = static_cast<int64_t>(whole) * frame_;
    filled_ += adjust;
  } else if (whole <= -1 && filled_ > 0) {
    adjust = -std::min({filled_, static_cast<int64_t>(-whole) * frame_, samples});
    filled_ += adjust;
  } else if (whole == 0) {
    filled_ = 0;
  }
  reach_ += static_cast<double>(samples + adjust);
  return adjust;
}

void AudioHoles::Apply(int64_t adjust, LONG channels, std::vector<int32_t>& pcm) {
  const size_t n = static_cast<size_t>(adjust < 0 ? -adjust : adjust) * static_cast<size_t>(channels);
  if (adjust > 0) {
    pcm.insert(pcm.begin(), n, 0);
  } else if (adjust < 0) {
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(std::min(n, pcm.size())));
  }
}

}  // namespace koa::outside::mkvside
