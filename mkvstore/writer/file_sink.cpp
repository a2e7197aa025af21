/*
 * Buffers appends to the temporary file opened through out_, and sends large writes and large
 * piece lists straight to the file with writev behind what the buffer holds, so bytes reach the
 * file in the order given. position_ counts every byte accepted, buffered or not, and is what
 * Position reports. The first failure sets failed_, keeps its errno in error_ and makes later
 * writes refuse; Commit then abandons the file and hands that errno back.
 */
#include "mkvstore/writer/file_sink.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace koa::mkvw {

namespace {
// The buffer is flushed before it would pass this size.
constexpr size_t kBufferSize = 4u << 20;
// Larger writes (a cluster's body) go straight to the file, together with what the buffer holds, instead
// of being copied into the buffer first.
constexpr size_t kDirectSize = 64u << 10;

// Writes a then b, whole.
bool WriteAll(int fd, const uint8_t* a, size_t an, const uint8_t* b = nullptr, size_t bn = 0) {
  // Partial writes resume: the count written is taken first from a, the rest from b.
  while (an + bn > 0) {
    iovec v[2] = {{const_cast<uint8_t*>(a), an}, {const_cast<uint8_t*>(b), bn}};
    const ssize_t w = an > 0 ? ::writev(fd, v, bn > 0 ? 2 : 1) : ::write(fd, b, bn);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = static_cast<size_t>(w);
    const size_t from_a = std::min(done, an);
    a += from_a;
    an -= from_a;
    done -= from_a;
    b += done;
    bn -= done;
  }
  return true;
}
}  // namespace

FileSink::~FileSink() {
  // Abort abandons a file that was never committed.
  Abort();
}

bool FileSink::Create(const std::string& path) {
  Abort();
  if (!out_.Open(path)) return false;
  fd_ = out_.fd();
  // The buffer grows with what is written, up to kBufferSize: a small file does not take (and, under a
  // memory checker, clear and poison) megabytes it never uses.
  buffer_.clear();
  position_ = 0;
  failed_ = false;
  error_ = 0;
  return true;
}

bool FileSink::FlushBuffer() {
  if (fd_ < 0) return false;
  // The buffer is dropped even when writing it failed; an earlier failure still makes this return
  // false.
  if (!buffer_.empty() && !WriteAll(fd_, buffer_.data(), buffer_.size())) Fail();
  buffer_.clear();
  return !failed_;
}

bool FileSink::Write(const uint8_t* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  if (size >= kDirectSize) {
    // The buffered bytes go ahead of data in the same call, which keeps their order without
    // copying data.
    if (!WriteAll(fd_, buffer_.data(), buffer_.size(), data, size)) Fail();
    buffer_.clear();
    position_ += size;
    return !failed_;
  }
  if (buffer_.size() + size > kBufferSize && !FlushBuffer()) return false;
  buffer_.insert(buffer_.end(), data, data + size);
  position_ += size;
  return true;
}

bool FileSink::WritePieces(const std::vector<Piece>& pieces) {
  if (fd_ < 0 || failed_) return false;
  size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  // Below kDirectSize each piece goes through Write, so a small cluster lands in the buffer.
  if (total < kDirectSize) return ByteSink::WritePieces(pieces);
  std::vector<iovec> v;
  v.reserve(pieces.size() + 1);
  if (!buffer_.empty()) v.push_back({buffer_.data(), buffer_.size()});
  for (const Piece& p : pieces)
    if (p.size > 0) v.push_back({const_cast<uint8_t*>(p.data), p.size});
  size_t first = 0;
  while (first < v.size()) {
    // writev takes at most IOV_MAX vectors per call, so a long list goes out in rounds.
    const int count = static_cast<int>(std::min<size_t>(v.size() - first, IOV_MAX));
    const ssize_t w = ::writev(fd_, v.data() + first, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      Fail();
      buffer_.clear();
      return false;
    }
    // Past what was written: whole pieces, then into the next one.
    size_t done = static_cast<size_t>(w);
    while (first < v.size() && done >= v[first].iov_len) done -= v[first++].iov_len;
    // With vectors of 100, 50 and 200 bytes and 120 written, the first is skipped and the second
    // resumes 20 bytes in with 30 to go.
    if (first < v.size()) {
      v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + done;
      v[first].iov_len -= done;
    }
  }
  buffer_.clear();
  // The buffer's bytes were counted when buffered, so only the pieces are added.
  position_ += total;
  return true;
}

bool FileSink::Overwrite(uint64_t offset, const uint8_t* data, size_t size) {
  // Only bytes already given can be replaced.
  if (fd_ < 0 || failed_ || offset + size > position_) return false;
  // Flushing first puts the bytes at offset on disk; otherwise a later flush would write old bytes
  // over the patch. pwrite leaves the file offset alone, so appends still go to the end.
  if (!FlushBuffer()) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      Fail();
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

bool FileSink::Commit() {
  if (fd_ < 0) return false;
  const bool written = FlushBuffer();
  fd_ = -1;
  if (!written) {
    out_.Abandon();
    // errno is set back to the first failed write's, so the caller sees its cause.
    errno = error_;
    return false;
  }
  if (out_.Commit()) return true;
  error_ = errno;
  return false;
}

void FileSink::Fail() {
  failed_ = true;
  // Only the first failure's errno is kept.
  if (error_ == 0) error_ = errno;
}

void FileSink::Abort() {
  fd_ = -1;
  out_.Abandon();
  buffer_.clear();
}

}  // namespace koa::mkvw
