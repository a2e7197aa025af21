// The file being written: created under a temporary name beside its final name, written through a
// buffer, renamed into place when finished and removed when abandoned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkvstore/writer/cluster_writer.h"

namespace koa::mkvw {

class OutputFile : public ByteSink {
 public:
  ~OutputFile() override;
  // Creates the temporary file; false when the folder cannot take it.
  bool Create(const std::string& path);
  bool Write(const uint8_t* data, size_t size) override;
  uint64_t Position() const override { return position_; }
  // Writes at an earlier offset and comes back to the end.
  bool Overwrite(uint64_t offset, const uint8_t* data, size_t size);
  // Flushes, closes and renames into place; on failure the temporary file is removed.
  bool Commit();
  // Closes and removes the temporary file.
  void Abort();
  bool IsOpen() const { return fd_ >= 0; }
  bool Failed() const { return failed_; }

 private:
  bool FlushBuffer();
  int fd_ = -1;
  std::string path_, temp_;
  std::vector<uint8_t> buffer_;
  uint64_t position_ = 0;  // of the next byte at the end
  bool failed_ = false;
};

}  // namespace koa::mkvw
