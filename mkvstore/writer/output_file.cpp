/*
 * A buffered file writer over out_: appends collect in a 4 MiB buffer reserved up front, writes of
 * 256 KiB or more go straight to the file after the buffer is flushed, earlier bytes are patched
 * with pwrite, and Commit or Abort ends the file. A failure sets failed_ and refuses later writes;
 * no errno is kept.
 */
#include "mkvstore/writer/output_file.h"

#include <unistd.h>

#include <cerrno>

namespace koa::mkvw {

namespace {
constexpr size_t kBufferSize = 4u << 20;
// Larger writes go straight to the file instead of through the buffer.
constexpr size_t kDirectSize = 256u << 10;

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

OutputFile::~OutputFile() {
  Abort();
}

bool OutputFile::Create(const std::string& path) {
  Abort();
  if (!out_.Open(path)) return false;
  fd_ = out_.fd();
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  position_ = 0;
  failed_ = false;
  return true;
}

bool OutputFile::FlushBuffer() {
  if (fd_ < 0) return false;
  if (!buffer_.empty() && !WriteAll(fd_, buffer_.data(), buffer_.size())) failed_ = true;
  buffer_.clear();
  return !failed_;
}

bool OutputFile::Write(const uint8_t* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  // The buffer is flushed both when data would overflow it and before a direct write, so bytes
  // stay in order.
  if (buffer_.size() + size > kBufferSize || size >= kDirectSize) {
    if (!FlushBuffer()) return false;
    if (size >= kDirectSize) {
      if (!WriteAll(fd_, data, size)) failed_ = true;
      position_ += size;
      return !failed_;
    }
  }
  buffer_.insert(buffer_.end(), data, data + size);
  position_ += size;
  return true;
}

bool OutputFile::Overwrite(uint64_t offset, const uint8_t* data, size_t size) {
  // Only bytes already given can be replaced; flushing first keeps a later flush from writing old
  // bytes over the patch.
  if (fd_ < 0 || failed_ || offset + size > position_) return false;
  if (!FlushBuffer()) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

bool OutputFile::Commit() {
  if (fd_ < 0) return false;
  const bool written = FlushBuffer();
  // The descriptor is given up either way; a failed flush abandons the file instead of committing
  // it.
  fd_ = -1;
  if (!written) {
    out_.Abandon();
    return false;
  }
  return out_.Commit();
}

void OutputFile::Abort() {
  fd_ = -1;
  out_.Abandon();
  buffer_.clear();
}

}  // namespace koa::mkvw
