/*
 * Rewrites Matroska frames for output: AC-3 frames get a stored prefix, big-endian PCM is
 * byte-swapped in place, AAC frames get an ADTS header, zlib frames are inflated, and Vorbis
 * packets are wrapped into Ogg pages. ProcessFrame returns true when it replaced the frame pointer
 * with a new buffer the caller must release, false when the frame was left alone or changed in
 * place. A nonzero state_ set by a constructor or Restart disables a handler. The base class's
 * byte queue_ collects bytes that Restart and QueuePages produce and that the Ogg handlers prepend
 * to, or flush as, output frames.
 */
#include "mkvstore/reader/frame_handlers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace koa::mkv {

namespace {

// Null for an absent or empty buffer, so callers copy nothing from it.
uint8_t* BufferBytes(libmatroska::DataBuffer* b) {
  return b == nullptr || b->Size() == 0 ? nullptr : b->Buffer();
}

// Makes a KOADataBuffer of the given bytes; the new buffer belongs to the caller.
libmatroska::DataBuffer* NewBuffer(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  auto* out = new KOADataBuffer(static_cast<uint32_t>(na + nb));
  if (out->Size() == na + nb) {
    // Zero-length copies are skipped, so a null pointer from BufferBytes never reaches memcpy.
    if (na != 0) std::memcpy(out->Buffer(), a, na);
    if (nb != 0) std::memcpy(out->Buffer() + na, b, nb);
  }
  return out;
}

uint32_t RandomSerial() {
  std::random_device rd;
  uint32_t v = rd();
  // The top bit is cleared so the serial stays non-negative once cast to int for ogg_stream_init.
  return v & 0x7FFFFFFFu;
}

}  // namespace

FrameHandlerBase::~FrameHandlerBase() = default;

// Default: the frame stays as it is and nothing new is owned.
bool FrameHandlerBase::ProcessFrame(libmatroska::DataBuffer*&, uint64_t) {
  return false;
}
bool FrameHandlerBase::EndStream() {
  return false;
}
void FrameHandlerBase::Restart() {}

void FrameHandlerBase::PushBytes(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  queue_.insert(queue_.end(), bytes, bytes + count);
}

// Copies up to count bytes from the front of the queue and drops them; 0 when the queue is empty.
size_t FrameHandlerBase::PopBytes(uint8_t* destination, size_t count) {
  if (queue_.empty()) return 0;
  size_t n = std::min(count, queue_.size());
  std::memcpy(destination, queue_.data(), n);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  return n;
}

size_t FrameHandlerBase::TakeBytes(Bytes& out) {
  // The swap hands the queue to out; clear then empties out's old contents, which the swap moved
  // into queue_.
  out.swap(queue_);
  queue_.clear();
  return out.size();
}

// ---- prefix handlers ----

FrameHandlerAC3::FrameHandlerAC3(const Bytes* prefix) {
  // Without a prefix the handler is disabled; an empty prefix makes ProcessFrame pass frames
  // through untouched.
  if (prefix == nullptr) {
    state_ = -1;
    return;
  }
  prefix_ = *prefix;
}

bool FrameHandlerAC3::ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t) {
  if (prefix_.empty() || frame == nullptr) return false;
  frame = NewBuffer(prefix_.data(), prefix_.size(), BufferBytes(frame), frame->Size());
  return true;
}

// ---- big-endian PCM ----

FrameHandlerPCM_BE::FrameHandlerPCM_BE(int64_t bit_depth)
    : bytes_per_sample_(bit_depth >= 8 && bit_depth <= 39 ? static_cast<uint32_t>(bit_depth / 8) : 0) {
  if (bytes_per_sample_ < 1 || bytes_per_sample_ > 4) state_ = -1;
}

bool FrameHandlerPCM_BE::ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t) {
  // Single-byte samples need no swap. Bytes past the last whole sample stay as they are: 10 bytes
  // at 3 per sample swap three samples and leave the last byte.
  if (state_ != 0 || frame == nullptr || bytes_per_sample_ < 2) return false;
  uint8_t* p = BufferBytes(frame);
  if (p == nullptr) return false;
  const uint32_t b = bytes_per_sample_;
  const size_t n = frame->Size() / b;
  for (size_t i = 0; i < n; ++i, p += b) std::reverse(p, p + b);
  // false: the bytes changed in place and the pointer did not.
  return false;
}

// ---- FLAC ----

FrameHandlerFlac::FrameHandlerFlac(const Bytes* codec_private) {
  if (codec_private == nullptr) {
    state_ = -1;
    return;
  }
  if (codec_private->size() <= 3) {
    state_ = -3;
    return;
  }
  private_ = *codec_private;
}

void FrameHandlerFlac::Restart() {
  // Each restart queues the codec private again, so a new stream begins with it.
  if (state_ == 0) PushBytes(private_.data(), private_.size());
}

// ---- AAC ----

namespace {
const uint32_t kAacRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  0,     0,     0,     0};
}

// Each threshold lies between two neighbouring standard rates, so the nearest index wins: 44100 is
// at least 37566 but below 46009, giving 4. Anything below 9391 gives 11.
int SamplingFrequencyIndex(uint32_t rate) {
  static const uint32_t kThresholds[] = {92017, 75132, 55426, 46009, 37566, 27713,
                                         23004, 18783, 13856, 11502, 9391};
  for (int i = 0; i < 11; ++i)
    if (rate >= kThresholds[i]) return i;
  return 11;
}

FrameHandlerAAC::FrameHandlerAAC(int32_t subtype, uint32_t channels, uint32_t sampling_rate,
                                 const Bytes* codec_private)
    : sampling_rate_(sampling_rate), channels_(channels) {
  // Maps subtypes 1 to 9 to the 2-bit ADTS profile; subtypes 5 and above are flagged MPEG-4.
  static const int32_t kProfiles[10] = {0, 0, 1, 2, 1, 0, 1, 2, 3, 1};
  if (subtype >= 1 && subtype <= 9) {
    mpeg4_ = subtype >= 5 ? 1 : 0;
    profile_ = kProfiles[subtype];
  } else if (subtype == -1) {
    if (codec_private == nullptr) {
      state_ = -1;
      return;
    }
    const Bytes& c = *codec_private;
    // The object type is the top five bits; profile is type minus one (type 2 gives 1). The rate
    // index spans both bytes, and indices 12 to 15 give a rate of 0 from the table.
    if (c.size() < 2 || (c[0] >> 3) == 0) {
      state_ = -3;
      return;
    }
    profile_ = (c[0] >> 3) - 1;
    sampling_rate_ = kAacRates[((c[0] & 7) << 1) | (c[1] >> 7)];
    channels_ = (c[1] >> 3) & 15;
  } else {
    state_ = -4;
  }
}

void FrameHandlerAAC::WriteAdtsHeader(uint8_t* out, uint32_t frame_length) const {
  const uint32_t profile = static_cast<uint32_t>(profile_) & 3;
  const uint32_t sfi = static_cast<uint32_t>(SamplingFrequencyIndex(sampling_rate_));
  const uint32_t ch = channels_ & 7;
  // frame_length counts the 7 header bytes too and is kept to the 13-bit field.
  const uint32_t len = frame_length & 0x1FFF;
  out[0] = 0xFF;
  out[1] = 0xF1;  // sync, ID 0, layer 0, protection absent
  // With profile 1, index 4 and 2 channels: 0x40 | 0x10 | 0 = 0x50; the channels' low two bits go
  // into byte 3.
  out[2] = static_cast<uint8_t>((profile << 6) | (sfi << 2) | (ch >> 2));
  out[3] = static_cast<uint8_t>(((ch & 3) << 6) | (len >> 11));
  out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);  // buffer fullness 0x7FF, high bits
  out[6] = 0xFC;                                           // fullness low bits, 0 raw blocks
}

bool FrameHandlerAAC::ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t) {
  if (frame == nullptr) return false;
  uint8_t header[7];
  const uint64_t total = uint64_t{frame->Size()} + 7;
  WriteAdtsHeader(header, static_cast<uint32_t>(total));
  // The header comes first; true tells the caller the new buffer is its own.
  frame = NewBuffer(header, 7, BufferBytes(frame), frame->Size());
  return true;
}

// ---- zlib ----

bool CZLibDecoder::ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t) {
  if (frame == nullptr) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = BufferBytes(frame);
  z.avail_in = frame->Size();
  Bytes out;
  size_t size = frame->Size();
  int ret = Z_OK;
  // Each round triples the buffer, starting from the input size (100 bytes gives 300, 900, 2700),
  // and resumes writing at total_out so earlier output is kept. Rounds stop when inflate returns
  // anything but Z_OK or the size reaches kOutputLimit.
  do {
    size *= 3;
    out.resize(size);
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(size - z.total_out);
    ret = inflate(&z, Z_NO_FLUSH);
  } while (ret == Z_OK && size < kOutputLimit);
  const size_t produced = z.total_out;
  inflateEnd(&z);
  // The frame is replaced by whatever inflated, including when inflate stopped on an error.
  frame = NewBuffer(out.data(), produced, nullptr, 0);
  return true;
}

// ---- Ogg ----

FrameHandlerOGGBase::FrameHandlerOGGBase(uint32_t sampling_rate, const Bytes* codec_private)
    : sampling_rate_(sampling_rate) {
  if (codec_private == nullptr) {
    state_ = -2;
    return;
  }
  private_ = *codec_private;
}

FrameHandlerOGGBase::~FrameHandlerOGGBase() {
  // The stream is cleared only once it has been initialised.
  if (stream_live_) ogg_stream_clear(&stream_);
}

void FrameHandlerOGGBase::Restart() {
  if (state_ != 0) return;
  if (stream_live_) ogg_stream_clear(&stream_);
  // Each restart starts a fresh stream with a new random serial and drops any queued bytes.
  ogg_stream_init(&stream_, static_cast<int>(RandomSerial()));
  stream_live_ = true;
  closed_ = false;
  queue_.clear();
}

void FrameHandlerOGGBase::QueuePages() {
  if (!stream_live_) return;
  ogg_page page;
  // flush forces out partly filled pages too, while TakePages below only takes full ones.
  while (ogg_stream_flush(&stream_, &page) != 0) {
    PushBytes(page.header, static_cast<size_t>(page.header_len));
    PushBytes(page.body, static_cast<size_t>(page.body_len));
  }
}

void FrameHandlerOGGBase::TakePages(Bytes& pages) {
  if (!stream_live_) return;
  ogg_page page;
  while (ogg_stream_pageout(&stream_, &page) != 0) {
    pages.insert(pages.end(), page.header, page.header + page.header_len);
    pages.insert(pages.end(), page.body, page.body + page.body_len);
  }
}

bool FrameHandlerOGGBase::ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) {
  if (state_ != 0 || !stream_live_ || frame == nullptr) return false;
  Bytes packet_bytes(BufferBytes(frame), BufferBytes(frame) + frame->Size());
  ogg_packet packet{};
  packet.packet = packet_bytes.data();
  packet.bytes = static_cast<long>(packet_bytes.size());
  packet.b_o_s = 0;
  packet.e_o_s = 0;
  packet.granulepos =
      static_cast<ogg_int64_t>(static_cast<unsigned __int128>(sampling_rate_) * timecode_ns / 1'000'000'000u);
  packet.packetno = packet_number_;
  ogg_stream_packetin(&stream_, &packet);
  pages_.clear();
  TakePages(pages_);
  ++packet_number_;
  // No page is complete yet: the packet stays buffered in the stream and there is no frame to
  // write.
  if (pages_.empty()) {
    frame = nullptr;
    return true;
  }
  Bytes head;
  // Queued bytes, such as the header pages from Restart, go ahead of the new pages.
  TakeBytes(head);
  frame = NewBuffer(head.data(), head.size(), pages_.data(), pages_.size());
  return true;
}

bool FrameHandlerOGGBase::FlushFrame(libmatroska::DataBuffer*& frame) {
  if (state_ != 0 || !stream_live_) return false;
  // Packets that did not fill a page yet would be lost at the end of the track.
  QueuePages();
  if (queue_.empty()) return false;
  Bytes bytes;
  TakeBytes(bytes);
  frame = NewBuffer(bytes.data(), bytes.size(), nullptr, 0);
  return true;
}

bool FrameHandlerOGGBase::EndStream() {
  // A second call returns false; pages flushed here stay in queue_.
  if (closed_) return false;
  QueuePages();
  if (stream_live_) ogg_stream_clear(&stream_);
  stream_live_ = false;
  closed_ = true;
  return true;
}

FrameHandlerChain::FrameHandlerChain(std::unique_ptr<FrameHandlerBase> content,
                                     std::unique_ptr<FrameHandlerBase> codec)
    : content_(std::move(content)), codec_(std::move(codec)) {
  // The chain's state follows the codec handler's, not the content handler's.
  state_ = codec_->State();
}

bool FrameHandlerChain::ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) {
  const bool first_owned = content_->ProcessFrame(frame, timecode_ns);
  if (frame == nullptr) return first_owned;
  libmatroska::DataBuffer* middle = frame;
  // The content handler's output is passed on; if the codec handler replaces it and the content
  // handler had made it, that intermediate buffer is released here.
  const bool second_owned = codec_->ProcessFrame(frame, timecode_ns);
  if (!second_owned) return first_owned;
  if (first_owned) ReleaseDataBuffer(middle);
  return true;
}

bool FrameHandlerChain::EndStream() {
  return codec_->EndStream();
}

void FrameHandlerChain::Restart() {
  content_->Restart();
  codec_->Restart();
  state_ = codec_->State();
}

int32_t SplitVorbisHeaders(const Bytes& data, Bytes (&packets)[3]) {
  // -10 when the data does not hold three Xiph-laced packets, -11 when the lacing or sizes overrun
  // it. Each size sums bytes until one is below 255: 255 then 30 gives 285.
  if (data.empty() || data[0] != 2) return -10;
  size_t pos = 1;
  uint64_t sizes[2] = {0, 0};
  for (auto& size : sizes) {
    for (;;) {
      // Lacing that reaches the last byte leaves no room for the packets.
      if (pos >= data.size() - 1) return -11;
      const uint8_t v = data[pos++];
      size += v;
      if (v != 255) break;
    }
  }
  const uint64_t rest = data.size() - pos;
  if (sizes[0] > rest || sizes[1] > rest - sizes[0]) return -11;
  const uint8_t* p = data.data() + pos;
  packets[0].assign(p, p + sizes[0]);
  packets[1].assign(p + sizes[0], p + sizes[0] + sizes[1]);
  // The third packet, the set-up header, takes all remaining bytes.
  packets[2].assign(p + sizes[0] + sizes[1], data.data() + data.size());
  return 0;
}

FrameHandlerOGGVorbis::FrameHandlerOGGVorbis(uint32_t sampling_rate, const Bytes* codec_private)
    : FrameHandlerOGGBase(sampling_rate, codec_private) {}

void FrameHandlerOGGVorbis::Restart() {
  FrameHandlerOGGBase::Restart();
  if (state_ != 0) return;
  Bytes packets[3];
  const int32_t r = SplitVorbisHeaders(private_, packets);
  if (r != 0) {
    state_ = r;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    ogg_packet packet{};
    packet.packet = packets[i].data();
    packet.bytes = static_cast<long>(packets[i].size());
    packet.b_o_s = i == 0 ? 1 : 0;
    packet.e_o_s = 0;
    packet.granulepos = 0;
    packet.packetno = i;
    ogg_stream_packetin(&stream_, &packet);
    // The identification packet is flushed onto a page of its own; the comment and set-up packets
    // share the next pages.
    if (i == 0 || i == 2) QueuePages();
  }
  // Data packets are numbered after the three headers.
  packet_number_ = 3;
}

}  // namespace koa::mkv
