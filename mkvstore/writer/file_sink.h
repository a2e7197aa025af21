// FileSink: the Matroska file being written, created under a temporary name beside its final name,
// written through a buffer, renamed into place when finished and removed when abandoned. The final
// name is checked as every writer of this system checks it (see platform/win32/system/output_file.h):
// an existing one must be a regular file and keeps its permission bits, a symbolic link has the file
// it names replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkvstore/writer/cluster_writer.h"
#include "platform/win32/system/output_file.h"

namespace koa::mkvw {

class FileSink : public ByteSink {
 public:
  ~FileSink() override;
  // Creates the temporary file; false when path is refused or the folder cannot take it.
  bool Create(const std::string& path);
  bool Write(const uint8_t* data, size_t size) override;
  // Small pieces go through the buffer; once they reach kDirectSize, everything goes out in writev
  // calls that take the pieces where they lie.
  bool WritePieces(const std::vector<Piece>& pieces) override;
  uint64_t Position() const override { return position_; }
  // Writes at an earlier offset and comes back to the end.
  bool Overwrite(uint64_t offset, const uint8_t* data, size_t size);
  // Flushes, closes and renames into place; on failure the temporary file is removed.
  bool Commit();
  // Closes and removes the temporary file.
  void Abort();
  bool IsOpen() const { return fd_ >= 0; }
  bool Failed() const { return failed_; }
  // The errno of the write or commit that failed (0 when none did): ENOSPC for a full disk.
  int Error() const { return error_; }

 private:
  bool FlushBuffer();
  void Fail();  // notes a failed write and its errno
  koa::sys::OutputFile out_;
  int fd_ = -1;  // out_'s while it is open
  std::vector<uint8_t> buffer_;
  uint64_t position_ = 0;  // of the next byte at the end
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace koa::mkvw
