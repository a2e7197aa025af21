#include "mkvstore/writer/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  if (path.empty()) return false;
  // The final name must be somewhere we may write a file: not a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  path_ = path;
  std::string pattern = path + ".koa-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  ::fchmod(
      fd_, 0644 & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  temp_ = name.data();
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
  bool ok = FlushBuffer();
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (ok) ok = ::rename(temp_.c_str(), path_.c_str()) == 0;
  if (!ok) ::unlink(temp_.c_str());
  temp_.clear();
  return ok;
}

void OutputFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  buffer_.clear();
}

}  // namespace koa::mkvw
