// The damage walk's reads of the file: element heads through a window, block heads and frame bytes
// where the window does not hold them, and the CRC-32 checks made as the walk reads on.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "mkvstore/reader/damage_walk_detail.h"

namespace koa::mkv::walk {

DamageWalk::DamageWalk(int fd, uint64_t file_size, std::vector<WalkTrack> tracks)
    : fd_(fd),
      file_size_(file_size),
      tracks_(std::move(tracks)),
      states_(tracks_.size()),
      read_at_([this](uint64_t at, size_t n, uint8_t* out) { return BytesAt(at, n, out); }) {}

bool DamageWalk::BytesAt(uint64_t at, size_t n, uint8_t* out) {
  if (at >= window_at_ && at + n <= window_at_ + window_len_) {
    std::memcpy(out, WindowAt(at), n);
    return true;
  }
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads [at, at + n) into `out`; false when the file does not hold it.
bool DamageWalk::ReadBytes(uint64_t at, size_t n, std::vector<uint8_t>& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd_, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The layout of what reads as a block at `data` (`size` bytes), its lacing header read whole: the
// window may end inside a long Xiph or EBML size list, and then the head is read from the file.
BlockLayout DamageWalk::LayoutAt(uint64_t data, uint64_t size) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kBlockHeadMax));
  const size_t avail = static_cast<size_t>(std::min<uint64_t>(want, window_at_ + window_len_ - data));
  BlockLayout layout = ReadBlockLayout(WindowAt(data), avail, size);
  if ((layout.lacing == 1 || layout.lacing == 3) && avail < want && ReadBytes(data, want, head_scratch_))
    layout = ReadBlockLayout(head_scratch_.data(), want, size);
  return layout;
}

// The unsigned integer of `size` bytes at `data`, where the window holds it.
bool DamageWalk::SmallUint(uint64_t data, uint64_t size, uint64_t& value) const {
  if (size > 8 || data < window_at_ || !WindowHas(data + size)) return false;
  value = 0;
  for (uint64_t i = 0; i < size; ++i) value = value << 8 | window_[data - window_at_ + i];
  return true;
}

// The bytes of the large window not yet in the check go into it.
void DamageWalk::FeedWindow() {
  if (stream_.depth == 0 || window_ != large_.get()) return;
  if (stream_.pos < window_at_ || stream_.pos >= window_at_ + window_len_) return;
  const uint64_t to = std::min<uint64_t>(window_at_ + window_len_, stream_.end);
  if (to <= stream_.pos) return;
  stream_.crc = crc32_z(stream_.crc, WindowAt(stream_.pos), static_cast<z_size_t>(to - stream_.pos));
  stream_.pos = to;
}

// The bytes of the element up to `to` that the check has not had are read and go into it (the large
// window is used for them and holds nothing after).
void DamageWalk::FeedUpTo(uint64_t to) {
  FeedWindow();
  to = std::min(to, stream_.end);
  while (stream_.pos < to && !stream_.unread) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kLarge, to - stream_.pos));
    window_len_ = 0;
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd_, large_.get() + got, n - got, static_cast<off_t>(stream_.pos + got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < n) stream_.unread = true;
    stream_.crc = crc32_z(stream_.crc, large_.get(), got);
    stream_.pos += got;
  }
}

// The headers at `at` onwards into the window; false when the file has nothing there.
bool DamageWalk::LoadWindow(uint64_t at) {
  if (stream_.depth != 0 && at < stream_.end) {
    FeedUpTo(at);
    const ssize_t n = pread(fd_, large_.get(), kLarge, static_cast<off_t>(at));
    if (n <= 0) return false;
    window_ = large_.get();
    window_at_ = at;
    window_len_ = static_cast<size_t>(n);
    FeedWindow();
    return true;
  }
  window_ = small_;
  const ssize_t n = pread(fd_, small_, sizeof small_, static_cast<off_t>(at));
  if (n <= 0) return false;
  window_at_ = at;
  window_len_ = static_cast<size_t>(n);
  return true;
}

// The check of the element whose CRC-32 stands at `data` (in the window) and which ends at `next`
// starts; it is made as the walk reads on through the element.
void DamageWalk::StartCrc(uint64_t data, uint64_t next) {
  if (!large_) large_.reset(new uint8_t[kLarge]);
  const uint8_t* v = WindowAt(data + 2);
  stream_ = CrcStream{};
  stream_.depth = levels_.size();
  stream_.pos = data + 6;
  stream_.end = next;
  stream_.want = uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;
  stream_.crc = crc32(0L, Z_NULL, 0);
}

// Whether the CRC-32 element at `crc_at` (its 4 bytes of value at crc_at + 2) matches the bytes
// after it up to `end`: the check of an element inside one whose check is under way, read apart.
bool DamageWalk::CrcMatches(uint64_t crc_at, uint64_t end) {
  std::vector<uint8_t> stored;
  if (!ReadBytes(crc_at + 2, 4, stored)) return true;
  const uint32_t want =
      uint32_t{stored[0]} | uint32_t{stored[1]} << 8 | uint32_t{stored[2]} << 16 | uint32_t{stored[3]} << 24;
  uLong crc = crc32(0L, Z_NULL, 0);
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> chunk;
  for (uint64_t at = crc_at + 6; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
    if (!ReadBytes(at, n, chunk)) return true;
    crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
    at += n;
  }
  return static_cast<uint32_t>(crc) == want;
}

}  // namespace koa::mkv::walk
