// What a copy job is asked to do: the source, the work folder, the copy mode, the size and each
// title's selection, as the engine's COM object hands them over. Shared by the job and the squeeze.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/dvd/disc.h"

namespace koa::engine {

struct TitleSelection {
  bool used = true;
  int shrinkMode = 0;           // 0 copied, 2 a stub
  std::vector<bool> audioUsed;  // per track of TitleInfo::audio
};

struct JobSettings {
  std::string source;  // what OpenFromFolder was given
  std::string workFolder;
  int mode = 0;  // CopyMode
  int languageRemoveMode = 0;
  uint64_t outputKBytes = 0;
  std::vector<TitleSelection> titles;  // one per TitleInfo
  int threads = 0;                     // squeeze threads; 0 = one per core
  int steerLag = 0;                    // units between a unit and those steering its squeeze; 0 = the default
  ReadFault readFault;                 // tests: reads that fail as on a damaged disc
  // Tests: runs between making the staging folder `name` in the work folder open as workFd and
  // opening it.
  std::function<void(int workFd, const std::string& name)> stagingMade;
};

// The threads a job works with: JobSettings::threads, else KOA_SQUEEZE_THREADS (1 to 256), else
// one per core.
int JobThreads(const JobSettings& settings);

}  // namespace koa::engine
