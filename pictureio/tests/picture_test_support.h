// Helpers for the library's tests: external tools run with an argument vector, image arrays, the
// servers registered into a private registry, and what of a file is in the page cache.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/com.h"

namespace koa::pictureio::testing {

namespace fs = std::filesystem;

// Lets go of a file's pages in the page cache (written out first).
inline void LetGoOfPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Share of a file's pages that are in the page cache.
inline double ResidentShare(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat st {};
  fstat(fd, &st);
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  const size_t page = size_t(sysconf(_SC_PAGESIZE)), pages = (size_t(st.st_size) + page - 1) / page;
  std::vector<unsigned char> in(pages);
  mincore(map, size_t(st.st_size), in.data());
  munmap(map, size_t(st.st_size));
  size_t resident = 0;
  for (unsigned char c : in) resident += c & 1;
  return double(resident) / double(pages);
}

// Runs a program found on PATH; its standard output goes to `out` when given. The exit status, or -1.
inline int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fd[1], STDOUT_FILENO);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fd[1]);
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(pipe_fd[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveTool(const std::string& name) {
  return RunTool({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

// The WMF checks need ImageMagick's extra coders (libmagickcore-6.q16-6-extra) for `identify`, and
// the Ghostscript fonts (gsfonts) without which wmf2svg refuses every file. Both come from
// scripts/packages.txt; where one is missing its check is skipped and says why.
inline std::string ImageMagickWmfMissing() {
  if (!HaveTool("identify")) return "ImageMagick is not installed";
  std::string formats;
  RunTool({"identify", "-list", "format"}, &formats);
  for (size_t at = formats.find("WMF"); at != std::string::npos; at = formats.find("WMF", at + 3)) {
    const size_t eol = formats.find('\n', at);
    const std::string line = formats.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (line.rfind("WMF* WMF", 0) == 0 && line.find(" r") != std::string::npos) return "";
  }
  return "ImageMagick cannot read WMF here (libmagickcore-6.q16-6-extra is not installed)";
}
inline std::string Wmf2SvgMissing(const std::string& wmf) {
  if (!HaveTool("wmf2svg")) return "wmf2svg is not installed (libwmf-bin)";
  std::string out;
  RunTool({"sh", "-c", "wmf2svg \"$0\" 2>&1 >/dev/null", wmf}, &out);
  if (out.find("font") != std::string::npos) return "wmf2svg has no fonts (gsfonts is not installed)";
  return "";
}
inline bool WmfCheck(const std::string& missing) {
  if (!missing.empty()) std::printf("[  SKIPPED ] a WMF check: %s\n", missing.c_str());
  return missing.empty();
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string BuildDir() {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return b != nullptr ? b : ".";
}

// Registers a server library of the build into the registry of KOA_REGISTRY_DIR.
inline bool Register(const std::string& library) {
  return RunTool({BuildDir() + "/bin/koa-regsvr", BuildDir() + "/lib/" + library}) == 0;
}

// An owned image array [4][width][height] of BGRA pixels, bottom row first.
class Array {
 public:
  Array() = default;
  Array(int width, int height, int channels = 4) {
    const SAFEARRAYBOUND b[3] = {
        {static_cast<ULONG>(channels), 0}, {static_cast<ULONG>(width), 0}, {static_cast<ULONG>(height), 0}};
    array_ = SafeArrayCreate(VT_UI1, 3, b);
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { Reset(); }
  void Reset() {
    if (array_ != nullptr) SafeArrayDestroy(array_);
    array_ = nullptr;
  }
  SAFEARRAY** Put() { return &array_; }
  SAFEARRAY* get() const { return array_; }
  LONG Count(UINT dim) const {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array_, dim, &lo);
    SafeArrayGetUBound(array_, dim, &hi);
    return hi - lo + 1;
  }
  int width() const { return array_ ? Count(2) : 0; }
  int height() const { return array_ ? Count(3) : 0; }
  uint8_t* data() const { return static_cast<uint8_t*>(array_->pvData); }
  // Pixel (x, y) with y counted from the bottom row.
  uint8_t* At(int x, int y) const { return data() + 4 * (static_cast<size_t>(y) * width() + x); }
  void Fill(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) {
        uint8_t* p = At(x, y);
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
      }
  }

 private:
  SAFEARRAY* array_ = nullptr;
};

}  // namespace koa::pictureio::testing
