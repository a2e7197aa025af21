#include "pictureio/formats/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace Pictavo::IO {

namespace {
constexpr size_t kWriteBuffer = size_t{1} << 20;
}

bool MappedFile::Open(const std::string& path, Reading reading) {
  Close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // A small file is read in one go: cheaper than mapping it and unmapping it again. A file whose
  // tables are followed is mapped unless it is smaller than what one read brings in anyway, so that
  // only the pages its tables lie on are read.
  if (size <= (reading == Reading::kScattered ? kReadScatteredWhole : kReadWhole)) {
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    size_t got = 0;
    while (bytes && got < size) {
      const ssize_t n = ::read(fd, bytes.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!bytes || got == 0) return false;
    owned_ = std::move(bytes);
    data_ = owned_.get();
    size_ = got;  // a file that shrank as it was read is what was there
    return true;
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  // Read ahead, a table near the end of a large file would bring in megabytes around it.
  if (reading == Reading::kScattered) ::madvise(p, size, MADV_RANDOM);
  data_ = static_cast<const uint8_t*>(p);
  size_ = size;
  return true;
}

void MappedFile::Close() {
  if (owned_) {
    owned_.reset();
  } else if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  data_ = nullptr;
  size_ = 0;
}

FileWriter::~FileWriter() {
  Discard();
}

bool FileWriter::Open(const std::string& path) {
  Discard();
  failed_ = false;
  written_ = 0;
  if (!out_.Open(path)) {
    failed_ = true;
    return false;
  }
  fd_ = out_.fd();
  buffer_.reserve(kWriteBuffer);
  return true;
}

bool FileWriter::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool FileWriter::Write(const void* bytes, size_t count) {
  if (fd_ < 0 || failed_) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (count >= kWriteBuffer) {
    // A block as large as the buffer goes out as it is, after what is buffered.
    if (!Flush()) return false;
    for (size_t done = 0; done < count;) {
      const ssize_t n = ::write(fd_, p + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    written_ += count;
    return true;
  }
  while (count > 0) {
    if (buffer_.size() == kWriteBuffer && !Flush()) return false;
    const size_t take = std::min(count, kWriteBuffer - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + take);
    p += take;
    count -= take;
    written_ += take;
  }
  return true;
}

bool FileWriter::Put16le(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return Write(b, 2);
}

bool FileWriter::Put32le(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  return Write(b, 4);
}

bool FileWriter::Put32be(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Write(b, 4);
}

bool FileWriter::Fill(uint8_t value, size_t count) {
  uint8_t block[256];
  std::memset(block, value, sizeof block);
  while (count > 0) {
    const size_t take = std::min(count, sizeof block);
    if (!Write(block, take)) return false;
    count -= take;
  }
  return true;
}

bool FileWriter::Commit() {
  if (fd_ < 0) return false;
  const bool ok = !failed_ && Flush() && out_.Commit();
  fd_ = -1;
  if (!ok) {
    out_.Abandon();
    failed_ = true;
  }
  buffer_.clear();
  return ok;
}

void FileWriter::Discard() {
  fd_ = -1;
  out_.Abandon();
  buffer_.clear();
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FileWriter out;
  return out.Open(path) && out.Write(bytes.data(), bytes.size()) && out.Commit();
}

}  // namespace Pictavo::IO
