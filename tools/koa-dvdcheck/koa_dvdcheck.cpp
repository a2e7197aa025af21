// koa-dvdcheck DVD
//
// Checks the structure of a DVD-Video folder or image (the walk the squeeze engine runs over every
// copy it writes; see engine/dvd/structure_check.h for what it checks). Prints "ok" or the first
// fault with its place, and exits 0 or 1.
#include <cstdio>
#include <string>

#include "engine/dvd/structure_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: koa-dvdcheck DVD\n");
    return 2;
  }
  const std::string fault = koa::engine::CheckDvdStructure(argv[1]);
  std::printf("%s\n", fault.empty() ? "ok" : fault.c_str());
  return fault.empty() ? 0 : 1;
}
