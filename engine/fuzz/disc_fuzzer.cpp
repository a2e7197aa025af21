// Arbitrary bytes as a DVD-Video folder, analysed as the engine opens a source and checked as the
// player checks a disc: [4 bytes big-endian n][n bytes VIDEO_TS.IFO][4 bytes m][m bytes VTS_01_0.IFO]
// [the rest: VTS_01_1.VOB]. Each IFO is also written as its backup, so the reader cannot fall back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/dvd/ifo_check.h"
#include "engine/dvd/disc.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/koa-disc-fuzz.XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string vts = dir + "/VIDEO_TS";
    mkdir(vts.c_str(), 0700);
    return vts;
  }();
  return folder;
}

void Put(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen((Folder() + "/" + name).c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Takes a length-prefixed part off the front of the input.
bool Part(const uint8_t*& data, size_t& size, const uint8_t** part, size_t* length) {
  if (size < 4) return false;
  const size_t n = size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
  data += 4, size -= 4;
  if (n > size) return false;
  *part = data, *length = n;
  data += n, size -= n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t *vmg = nullptr, *vts = nullptr;
  size_t vmgSize = 0, vtsSize = 0;
  if (!Part(data, size, &vmg, &vmgSize) || !Part(data, size, &vts, &vtsSize)) return 0;
  Put("VIDEO_TS.IFO", vmg, vmgSize);
  Put("VIDEO_TS.BUP", vmg, vmgSize);
  Put("VTS_01_0.IFO", vts, vtsSize);
  Put("VTS_01_0.BUP", vts, vtsSize);
  Put("VTS_01_1.VOB", data, size);
  try {
    koa::engine::Dvd dvd(Folder());
    try {
      koa::engine::AnalyseDisc(dvd);
    } catch (const koa::engine::DiscError&) {
    }
    koa::dvd::CheckDiscForPlayback(dvd.Reader());
  } catch (const koa::engine::DiscError&) {
  }
  return 0;
}
