// koa-dvdprobe DVD: reads the tables of a DVD in a process of its own, for the squeeze engine and
// its checker (see engine/dvd/disc_probe.h): whatever a damaged table does to the reading here
// cannot take the caller along. Writes its steps and its verdict on standard output.
#include <cstdio>

#include "engine/dvd/disc_probe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: koa-dvdprobe DVD\n"
                 "reads the tables of a DVD for the squeeze engine; prints \"sound\", \"refused: WHY\" or "
                 "\"damaged: WHY\"\n");
    return 2;
  }
  return koa::engine::RunDiscProbe(argv[1], 1);
}
