// Helpers for the picture layer's tests: a scratch folder, external tools run with an argument
// vector, and small conversions.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gdiplus/gdiplus.h"

// The process environment, passed to posix_spawnp so the tool inherits the test's variables.
extern char** environ;

namespace gdiplus_test {

inline std::u16string U16(const std::string& s) {
  // Each byte becomes one char16_t, so only ASCII text keeps its meaning.
  return std::u16string(s.begin(), s.end());
}

// A uniquely named folder under the system temp directory, deleted with its contents on
// destruction; operator/ joins a file name onto it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "koa-gdip-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the buffer and creates the folder, so it needs
    // writable storage, hence data().
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  std::string path_;
};

// Runs a program (looked up in PATH) and returns its standard output; exit status in *status.
inline std::string RunTool(const std::vector<std::string>& args, int* status = nullptr) {
  // fds[0] stays with the parent for reading; fds[1] becomes the child's stdout.
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the write end as stdout, closes its copy of the read end and sends stderr to
  // /dev/null, so only stdout is captured.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end before reading, or read would never see end of file while
  // a writer remains.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = -1;
  // Reaping comes after draining the pipe; waiting first could block forever on a child stuck
  // writing into a full pipe.
  if (rc == 0) waitpid(pid, &st, 0);
  // -1 when the spawn failed or the child did not exit normally, for instance when killed by a
  // signal.
  if (status) *status = (rc == 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

inline bool HaveTool(const std::string& name) {
  int st = -1;
  // The name goes in as $0 rather than into the script text, so its characters need no quoting;
  // command -v exits 0 only when it finds the name.
  RunTool({"sh", "-c", "command -v \"$0\"", name}, &st);
  return st == 0;
}


// The WMF checks need ImageMagick's extra coders (libmagickcore-6.q16-6-extra) for `identify`, and
// the Ghostscript fonts (gsfonts) without which wmf2svg refuses every file. Both come from
// scripts/packages.txt; where one is missing its check is skipped and says why.
inline std::string ImageMagickWmfMissing() {
  if (!HaveTool("identify")) return "ImageMagick is not installed";
  std::string formats = RunTool({"identify", "-list", "format"});
  // Advancing by 3 moves past the current match to the next occurrence.
  for (size_t at = formats.find("WMF"); at != std::string::npos; at = formats.find("WMF", at + 3)) {
    const size_t eol = formats.find('\n', at);
    const std::string line = formats.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    // Only a line that begins with the WMF coder entry and has " r" in it counts; "" means nothing
    // is missing.
    if (line.rfind("WMF* WMF", 0) == 0 && line.find(" r") != std::string::npos) return "";
  }
  return "ImageMagick cannot read WMF here (libmagickcore-6.q16-6-extra is not installed)";
}
inline std::string Wmf2SvgMissing(const std::string& wmf) {
  if (!HaveTool("wmf2svg")) return "wmf2svg is not installed (libwmf-bin)";
  // The redirection order sends stderr into the pipe and discards stdout, so only the tool's
  // messages are captured.
  const std::string out = RunTool({"sh", "-c", "wmf2svg \"$0\" 2>&1 >/dev/null", wmf});
  if (out.find("font") != std::string::npos) return "wmf2svg has no fonts (gsfonts is not installed)";
  return "";
}
inline bool WmfCheck(const std::string& missing) {
  // Prints the reason so the skip shows in the output; callers use the result to decide whether to
  // run the check.
  if (!missing.empty()) std::printf("[  SKIPPED ] a WMF check: %s\n", missing.c_str());
  return missing.empty();
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Owns a GDI+ image.
struct ImagePtr {
  Gdiplus::GpBitmap* p = nullptr;
  ImagePtr() = default;
  explicit ImagePtr(Gdiplus::GpBitmap* b) : p(b) {}
  ImagePtr(const ImagePtr&) = delete;
  ImagePtr& operator=(const ImagePtr&) = delete;
  ~ImagePtr() {
    // Copies are deleted so each bitmap is disposed once.
    if (p) Gdiplus::GdipDisposeImage(p);
  }
  // For GDI+ functions that store a new bitmap into p; call it only on an empty ImagePtr.
  Gdiplus::GpBitmap** out() { return &p; }
  Gdiplus::GpBitmap* get() const { return p; }
};

inline Gdiplus::GpStatus Load(const std::string& path, ImagePtr* image) {
  std::u16string p = U16(path);
  return Gdiplus::GdipCreateBitmapFromFile(p.c_str(), image->out());
}

// The pixels as R, G, B, A bytes, top row first (the layout of ImageMagick's rgba:-).
inline std::vector<uint8_t> Rgba(Gdiplus::GpBitmap* b) {
  using namespace Gdiplus;
  BitmapData d{};
  std::vector<uint8_t> out;
  // Requests 32bppARGB whatever the stored format; an empty vector when locking fails.
  if (GdipBitmapLockBits(b, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &d) != Ok) return out;
  for (uint32_t y = 0; y < d.Height; ++y) {
    // Rows are addressed through Stride, not Width*4, since rows may be padded; the signed product
    // allows a negative stride.
    const uint8_t* row = static_cast<const uint8_t*>(d.Scan0) + static_cast<ptrdiff_t>(y) * d.Stride;
    for (uint32_t x = 0; x < d.Width; ++x) {
      // 32bppARGB lies in memory as B, G, R, A, so indices 2, 1, 0, 3 reorder it: stored
      // {10,20,30,255} gives {30,20,10,255}.
      out.push_back(row[4 * x + 2]);
      out.push_back(row[4 * x + 1]);
      out.push_back(row[4 * x]);
      out.push_back(row[4 * x + 3]);
    }
  }
  GdipBitmapUnlockBits(b, &d);
  return out;
}

inline std::vector<uint8_t> MagickRgba(const std::string& path) {
  // Raw 8-bit RGBA on stdout, top row first, comparable byte for byte with Rgba; empty when the
  // tool fails.
  std::string out = RunTool({"convert", path, "-depth", "8", "rgba:-"});
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace gdiplus_test
