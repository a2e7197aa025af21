// Helpers of the picture components: BGRA frames in and out, and files written in place.
#pragma once

#include <string>
#include <vector>

#include "common/media.h"
#include "platform/com/com.h"
#include "platform/win32/system/output_file.h"

namespace koa::outside::picture {

// A new uncompressed frame of width x height BGRA pixels in colour space `space` (64, optionally with
// the bottom-up bit); *pixels points at its buffer (stride width x 4).
HRESULT MakeBgraFrame(LONG width, LONG height, LONG space, IUnknown** frame, BYTE** pixels);

// The pixels of a BGRA frame as top-down rows (copied when the frame is bottom-up).
struct BgraPicture {
  LONG width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x 4 bytes a row, top row first
  double duration_ms = 0;
};
HRESULT ReadBgraFrame(IUnknown* frame, BgraPicture* picture);

// Writes under a temporary name beside the path and renames it into place.
bool WriteFileInPlace(const std::string& path, const std::vector<uint8_t>& data);

// A file being made: the temporary file beside the path exists from Open (the path checked and its
// folder held as every output is, see platform/win32/system/output_file.h); Commit fills it and
// renames it into place; a file never committed is removed.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { Discard(); }
  bool Open(const std::string& path);
  bool Commit(const std::vector<uint8_t>& data);
  void Discard();
  bool IsOpen() const { return out_.fd() >= 0; }

 private:
  koa::sys::OutputFile out_;
};

}  // namespace koa::outside::picture
