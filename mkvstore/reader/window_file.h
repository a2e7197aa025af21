// A read-only file for libebml that keeps the parts of the file read last in memory.
//
// The track readers of one file take turns: the video reader sweeps a cluster, then the audio reader
// sweeps the same cluster for its own blocks, then the video reader moves on. A stdio file would throw
// its buffer away at every seek and ask the system again each time. Here a seek only sets the position,
// and a read is served from one of a few windows of the file kept in memory, the least recently used of
// which is read again when nothing holds the position:
//   - a read that continues where a window ends, or a little beyond (less than the window's length: a
//     reader passing over another track's blocks), gets a window twice that size (up to kMaxWindow), so
//     a sweep through the clusters costs one system call per quarter megabyte, and the eight windows
//     (two megabytes) are all the memory it keeps;
//   - a read anywhere else gets a small window (kMinWindow, a page): a scan that visits each cluster's
//     head reads a few kilobytes per cluster, not the whole file, and a reader that picks its few small
//     blocks from between another track's large ones (the audio of a film, read alone) reads its blocks
//     and little more;
//   - a read of kMaxWindow or more goes straight into the caller's buffer.
#pragma once

#include <ebml/IOCallback.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace koa::mkv {

class WindowFile final : public libebml::IOCallback {
 public:
  static constexpr size_t kMinWindow = 4 * 1024;
  static constexpr size_t kMaxWindow = 256 * 1024;
  static constexpr size_t kWindows = 8;
  static constexpr size_t kMaxWindows = 256;

  // Throws std::runtime_error when the path cannot be opened for reading or names a folder.
  explicit WindowFile(const std::string& path);
  ~WindowFile() override;
  WindowFile(const WindowFile&) = delete;
  WindowFile& operator=(const WindowFile&) = delete;

  uint32 read(void* buffer, size_t size) override;
  // Throws std::runtime_error for a position before the start of the file.
  void setFilePointer(int64 offset, libebml::seek_mode mode = libebml::seek_beginning) override;
  size_t write(const void*, size_t) override { return 0; }
  uint64 getFilePointer() override { return position_; }
  void close() override;

  uint64_t Size() const { return size_; }
  // Keeps windows enough for the largest of these clusters and a megabyte more (file positions in
  // order; the last runs to the end of the file), at most kMaxWindows of them: readers of several
  // tracks that sweep one cluster after the other then find what the first of them read still in
  // memory, where clusters larger than the usual windows would be read again for each track. No more
  // are kept: each window is memory the process touches for the first time, which costs more than
  // reading the rare block of a lagging reader again.
  void HoldClusters(const std::vector<uint64_t>& positions);
  // Bytes asked of the system so far (for tests of the window rules).
  uint64_t BytesRead() const { return bytes_read_; }

 private:
  struct Window {
    std::unique_ptr<uint8_t[]> bytes;  // never zeroed: every load reads over what it uses
    size_t capacity = 0, length = 0;
    uint64_t start = 0;
    uint64_t used = 0;  // the read counter when it last served a read; 0 = empty
    bool Holds(uint64_t p) const { return used != 0 && p >= start && p - start < length; }
  };
  Window* Load(uint64_t position);

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint64_t clock_ = 0;
  uint64_t bytes_read_ = 0;
  std::vector<Window> windows_;
  size_t last_hit_ = 0;  // most reads fall in the window the previous one did
};

}  // namespace koa::mkv
