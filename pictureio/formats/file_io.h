// Files as the own codecs and the metadata readers see them: the whole file, read-only,
// bounded number reads, and a writer that puts its file in place only once it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/system/output_file.h"

namespace Pictavo::IO {

// How a mapped file is read: through, as a decoder reads it (the system reads ahead), or here and
// there, as the metadata readers follow a file's tables (only the pages touched are read).
enum class Reading { kThrough, kScattered };

// A whole file, read-only: read into memory when small, mapped when larger. Empty files, folders and
// anything that cannot be read fail.
class MappedFile {
 public:
  MappedFile() = default;
  explicit MappedFile(const std::string& path) { Open(path); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { Close(); }

  bool Open(const std::string& path, Reading reading = Reading::kThrough);
  void Close();
  bool IsOpen() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kReadWhole = size_t{1} << 20;
  static constexpr size_t kReadScatteredWhole = size_t{64} << 10;
  std::unique_ptr<uint8_t[]> owned_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Number reads from a byte range. Callers check the range first; a read outside it gives 0.
struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool Has(uint64_t at, uint64_t count) const { return at <= size && count <= size - at; }
  uint8_t U8(uint64_t at) const { return Has(at, 1) ? data[at] : 0; }
  uint16_t U16le(uint64_t at) const {
    return Has(at, 2) ? static_cast<uint16_t>(data[at] | data[at + 1] << 8) : 0;
  }
  uint16_t U16be(uint64_t at) const {
    return Has(at, 2) ? static_cast<uint16_t>(data[at] << 8 | data[at + 1]) : 0;
  }
  uint32_t U32le(uint64_t at) const {
    if (!Has(at, 4)) return 0;
    const uint8_t* p = data + at;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  uint32_t U32be(uint64_t at) const {
    if (!Has(at, 4)) return 0;
    const uint8_t* p = data + at;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
  }
  uint16_t U16(uint64_t at, bool big_endian) const { return big_endian ? U16be(at) : U16le(at); }
  uint32_t U32(uint64_t at, bool big_endian) const { return big_endian ? U32be(at) : U32le(at); }
};

// Writes a new file under a temporary name beside the target and renames it over the target on
// Commit, the target checked and its folder held as every writer of this system does it (see
// platform/win32/system/output_file.h). Nothing is left behind when Commit is not reached or fails.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  bool Open(const std::string& path);
  bool Write(const void* bytes, size_t count);
  bool Put8(uint8_t v) { return Write(&v, 1); }
  bool Put16le(uint16_t v);
  bool Put32le(uint32_t v);
  bool Put32be(uint32_t v);
  bool Fill(uint8_t value, size_t count);
  // Bytes written so far.
  uint64_t Size() const { return written_; }
  bool Failed() const { return failed_; }
  // Flushes, closes and renames; false (and no file) after any failure.
  bool Commit();

 private:
  bool Flush();
  void Discard();

  int fd_ = -1;
  koa::sys::OutputFile out_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

// Replaces the file at `path` by `bytes` through FileWriter.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace Pictavo::IO
