// koa-dvdcheck [--threads N] DVD
//
// Checks the structure of a DVD-Video folder or image (the walk the squeeze engine runs over every
// copy it writes; see engine/dvd/structure_check.h for what it checks) with N threads (default:
// one per core). Prints "ok" or the first fault with its place, and exits 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/dvd/structure_check.h"

int main(int argc, char** argv) {
  int threads = 0;
  if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) {
    char* end = nullptr;
    const long n = std::strtol(argv[2], &end, 10);
    if (*argv[2] == 0 || *end != 0 || n < 1 || n > 256) {
      std::fprintf(stderr, "koa-dvdcheck: --threads takes 1 to 256\n");
      return 2;
    }
    threads = static_cast<int>(n);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: koa-dvdcheck [--threads N] DVD\n");
    return 2;
  }
  const std::string fault = koa::engine::CheckDvdStructure(argv[1], threads);
  std::printf("%s\n", fault.empty() ? "ok" : fault.c_str());
  return fault.empty() ? 0 : 1;
}
