// For fuzz targets over a DVD-Video folder: arbitrary bytes laid out as a folder's files,
// [4 bytes big-endian n][n bytes VIDEO_TS.IFO][4 bytes m][m bytes VTS_01_0.IFO][the rest:
// VTS_01_1.VOB]. Each IFO is also written as its backup, so a reader cannot fall back on a sound
// one. The folder is made once per process and rewritten for every input.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace koa::dvd::fuzz {

// Writes the input's files into a VIDEO_TS folder under a fresh folder in $TMPDIR (or /tmp) named
// after `prefix` and returns that VIDEO_TS folder, or an empty string when the input is too short
// to hold both IFO parts. The files are rewritten for every input: on a disk shared with other work
// that took most of a run's time, so scripts/fuzz points TMPDIR at memory.
inline std::string UnpackDiscFolder(const uint8_t* data, size_t size, const char* prefix) {
  static const std::string folder = [prefix] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    std::string tmpl = base + "/" + prefix + ".XXXXXX";
    const std::string dir = mkdtemp(tmpl.data()) ? tmpl : base;
    const std::string vts = dir + "/VIDEO_TS";
    mkdir(vts.c_str(), 0700);
    return vts;
  }();
  // Takes a length-prefixed part off the front of the input.
  auto part = [&](const uint8_t** at, size_t* length) {
    if (size < 4) return false;
    const size_t n = size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
    data += 4, size -= 4;
    if (n > size) return false;
    *at = data, *length = n;
    data += n, size -= n;
    return true;
  };
  auto put = [&](const char* name, const uint8_t* bytes, size_t n) {
    FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
    if (!f) return;
    if (n) std::fwrite(bytes, 1, n, f);
    std::fclose(f);
  };
  const uint8_t *vmg = nullptr, *vts = nullptr;
  size_t vmgSize = 0, vtsSize = 0;
  if (!part(&vmg, &vmgSize) || !part(&vts, &vtsSize)) return {};
  put("VIDEO_TS.IFO", vmg, vmgSize);
  put("VIDEO_TS.BUP", vmg, vmgSize);
  put("VTS_01_0.IFO", vts, vtsSize);
  put("VTS_01_0.BUP", vts, vtsSize);
  put("VTS_01_1.VOB", data, size);
  return folder;
}

}  // namespace koa::dvd::fuzz
