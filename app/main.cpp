#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "app/bundled_servers.h"
#include "app/program.h"

int main(int, char** argv) {
  // The servers the program ships beside itself are registered for the user on the first start
  // (and again when their registered files are gone); whatever stays missing is named here and
  // again when it is needed.
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  for (const std::string& problem : RegisterMissingServers(n > 0 ? self : argv[0]))
    std::fprintf(stderr, "KoaDiscTwin: %s\n", problem.c_str());
  return KoaMain(argv[0]);
}
