#include "mkvstore/reader/window_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace koa::mkv {

namespace {

// Reads up to n bytes at offset; fewer only at the end of the file or on an error.
size_t ReadAt(int fd, uint8_t* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

}  // namespace

WindowFile::WindowFile(const std::string& path) : windows_(kWindows) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot open " + path);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

WindowFile::~WindowFile() {
  close();
}

void WindowFile::HoldClusters(const std::vector<uint64_t>& positions) {
  uint64_t largest = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    const uint64_t next = i + 1 < positions.size() ? positions[i + 1] : size_;
    if (next > positions[i]) largest = std::max(largest, next - positions[i]);
  }
  // A sweep's windows start where the last one ended, so a cluster spans one window more than its size;
  // the megabyte more serves a reader that lags behind into the cluster before.
  const uint64_t count = std::min<uint64_t>((largest + (uint64_t{1} << 20)) / kMaxWindow + 3, kMaxWindows);
  if (count > windows_.size()) windows_.resize(static_cast<size_t>(count));
}

void WindowFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WindowFile::setFilePointer(int64 offset, libebml::seek_mode mode) {
  const int64_t base = mode == libebml::seek_current ? static_cast<int64_t>(position_)
                       : mode == libebml::seek_end   ? static_cast<int64_t>(size_)
                                                     : 0;
  if (base + offset < 0) throw std::runtime_error("seek before the start of the file");
  position_ = static_cast<uint64_t>(base + offset);
}

WindowFile::Window* WindowFile::Load(uint64_t position) {
  size_t want = kMinWindow;
  uint64_t start = position;
  // Reading on past the end of a window, or skipping less than its length beyond it (a reader passing
  // over another track's blocks), is a sweep: the next window is larger and starts where that one ends,
  // so that the reader of the other track finds its blocks in one window or the other.
  for (const Window& w : windows_) {
    const uint64_t end = w.start + w.length;
    if (w.used != 0 && position >= end && position - end < w.length && 2 * w.length > want) {
      want = std::min(2 * w.length, kMaxWindow);
      start = end;
    }
  }
  want = static_cast<size_t>(std::min<uint64_t>(want, size_ - start));
  Window* victim = &windows_[0];
  for (Window& w : windows_)
    if (w.used < victim->used) victim = &w;
  victim->used = 0;
  victim->length = 0;
  if (victim->capacity < want) {
    victim->bytes.reset();
    victim->bytes.reset(new uint8_t[want]);
    victim->capacity = want;
  }
  bytes_read_ += want;
  victim->length = ReadAt(fd_, victim->bytes.get(), want, start);
  if (victim->length == 0 || !(position - start < victim->length)) return nullptr;
  victim->start = start;
  victim->used = ++clock_;
  return victim;
}

uint32 WindowFile::read(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size && fd_ >= 0 && position_ < size_) {
    Window* hit = windows_[last_hit_].Holds(position_) ? &windows_[last_hit_] : nullptr;
    for (size_t i = 0; hit == nullptr && i < windows_.size(); ++i)
      if (windows_[i].Holds(position_)) hit = &windows_[i];
    if (hit == nullptr) {
      if (size - done >= kMaxWindow) {  // large reads go straight to the caller
        bytes_read_ += size - done;
        const size_t n = ReadAt(fd_, out + done, size - done, position_);
        done += n;
        position_ += n;
        break;
      }
      hit = Load(position_);
      if (hit == nullptr) break;
    }
    last_hit_ = static_cast<size_t>(hit - windows_.data());
    const size_t at = static_cast<size_t>(position_ - hit->start);
    const size_t n = std::min(size - done, hit->length - at);
    std::memcpy(out + done, hit->bytes.get() + at, n);
    hit->used = ++clock_;
    done += n;
    position_ += n;
  }
  // What lies past the end reads as zeros: libebml reads an element's head a byte at a time into
  // its own buffer and decodes it whether the byte came or not, so a file cut inside a head would be
  // read from whatever that buffer held, differently from run to run.
  if (done < size) std::memset(out + done, 0, size - done);
  return static_cast<uint32>(done);
}

}  // namespace koa::mkv
