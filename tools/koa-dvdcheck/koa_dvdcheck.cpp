// koa-dvdcheck [--threads N] DVD
//
// Checks the structure of a DVD-Video folder or image (the walk the squeeze engine runs over every
// copy it writes; see engine/dvd/structure_check.h for what it checks) with N threads (default:
// one per core). Prints "ok" or the first fault with its place, then the fault of each
// information file read as the disc has it for want of a sound backup (one a line), and exits 0
// or 1. An information
// file read in place of the DVD's own (the backup of a damaged IFO) is told on stderr
// ("koa-dvdcheck: VTS_01_0.IFO is damaged (...); its backup VTS_01_0.BUP is read in its place").
// A verdict that cannot be written to stdout is an error (exit 2).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  std::vector<std::string> notes, kept;
  std::string fault = koa::engine::CheckDvdStructure(argv[1], threads, &notes, {}, true, &kept);
  for (const std::string& note : notes) std::fprintf(stderr, "koa-dvdcheck: %s\n", note.c_str());
  // A fault of an information file that no sound backup stands in for is one, whether or not
  // the backup agrees.
  for (const std::string& why : kept) fault += (fault.empty() ? "" : "\n") + why;
  std::printf("%s\n", fault.empty() ? "ok" : fault.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "koa-dvdcheck: cannot write the standard output: %s\n", std::strerror(errno));
    return 2;
  }
  return fault.empty() ? 0 : 1;
}
