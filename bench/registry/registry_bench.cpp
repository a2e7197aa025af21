// Times settings writes into the registry: a registry folder is filled to about SIZE_KB kilobytes of
// values, then WRITES single-value writes are made as the program makes them (one transaction
// each) and the median wall and processor time of one write is printed as one JSON line.
//
// Usage: koa-registry-bench FOLDER SIZE_KB WRITES   (FOLDER must not exist; it is removed at the end)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/registry/registry.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace koa::registry;
  if (argc != 4) {
    std::fprintf(stderr, "usage: koa-registry-bench FOLDER SIZE_KB WRITES\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int sizeKb = std::atoi(argv[2]), writes = std::atoi(argv[3]);
  if (std::filesystem::exists(folder) || sizeKb < 0 || writes < 1) {
    std::fprintf(stderr, "koa-registry-bench: FOLDER must not exist; SIZE_KB >= 0, WRITES >= 1\n");
    return 2;
  }
  setenv("KOA_REGISTRY_DIR", folder.c_str(), 1);
  // The fill: recent-folder-like strings of about 100 bytes, 50 to a key, in one transaction per key.
  const std::string text(80, 'x');
  for (int k = 0; k * 50 * 120 < sizeKb * 1024; ++k) {
    std::vector<StringValue> values;
    for (int v = 0; v < 50; ++v)
      values.push_back({"Software\\Bench\\Fill" + std::to_string(k), "Value" + std::to_string(v), text});
    if (SetStrings(Root::CurrentUser, values) != Status::Ok) return 1;
  }
  std::vector<double> wall, cpu;
  for (int i = 0; i < writes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuSeconds();
    if (SetString(Root::CurrentUser, "Software\\Bench", "Setting" + std::to_string(i % 20), text) !=
        Status::Ok)
      return 1;
    cpu.push_back((CpuSeconds() - c0) * 1e3);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("{\"size_kb\": %ju, \"writes\": %d, \"write_ms\": %.3f, \"write_cpu_ms\": %.3f}\n",
              bytes / 1024, writes, Median(wall), Median(cpu));
  std::filesystem::remove_all(folder);
  return 0;
}
