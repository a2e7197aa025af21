// The application title every running instance of the program publishes, so that a new instance can
// find one that is shutting down ("KOA Disc Twin - Terminating...") and end it.
//
// Each instance keeps one file <runtime>/koa/titles/<pid> holding its process start time and title.
// A marked process is only ever ended when it is still the process that wrote the file (same start
// time), runs the same executable as we do and belongs to this user; and it is first given a bounded
// time to end by itself, so that it can finish saving its settings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/system/clock.h"

namespace koa::sys {

class TitleRegistry {
 public:
  // folder: where the title files live; "" for <UserRuntimeDirectory()>/koa/titles.
  explicit TitleRegistry(std::string folder = {});
  ~TitleRegistry();  // removes this process's file

  const std::string& Folder() const { return folder_; }
  // Publishes (or replaces) this process's title. False when it could not be written.
  bool Publish(const std::string& title);
  void Withdraw();

  // Processes other than this one whose published title is exactly title and that pass every check
  // above. Stale files of ended processes are removed on the way.
  std::vector<pid_t> Find(const std::string& title) const;

  // Ends every process that Find(title) gives: waits up to grace of the clock's time for each to end
  // by itself, then kills it through a pidfd (checked again after opening it). Answers how many
  // processes ended. Failures are silent.
  int EndProcessesWithTitle(const std::string& title, std::chrono::milliseconds grace,
                            Clock& clock = CurrentClock());

  // The start time of a process (field 22 of /proc/<pid>/stat), empty when it does not exist.
  static std::optional<unsigned long long> StartTime(pid_t pid);

 private:
  bool Matches(pid_t pid, unsigned long long start) const;
  std::string folder_;
  bool published_ = false;
};

}  // namespace koa::sys
