// Child processes: started from an argument vector (never through a shell), held by a pidfd so that
// only the process we started can ever be signalled, and reaped.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/system/clock.h"

namespace koa::sys {

class Process {
 public:
  Process() = default;
  ~Process();  // closes the handle; a still-running child keeps running (like a closed Windows handle)
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (searched on PATH when it holds no '/') with argv. Empty when it cannot start.
  static std::optional<Process> Start(const std::vector<std::string>& argv);
  // The same with this process's environment changed for the child by "NAME=value" entries, each
  // replacing a variable of the same name.
  static std::optional<Process> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env);
  // The same with the child's standard output and error appended to the file output (made with
  // mode 0600 when missing); empty when that file cannot be opened either.
  static std::optional<Process> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, const std::string& output);

  bool Valid() const { return pidfd_ >= 0; }
  pid_t Pid() const { return pid_; }
  // True until the process has ended.
  bool Running();
  // Ends the process (SIGKILL through the pidfd). False when it had already ended or was never started.
  bool Terminate();
  // Waits up to timeout of the clock's time for the end; answers whether it ended. The exit status
  // (as from waitpid) is kept in Status().
  bool Wait(std::chrono::milliseconds timeout, Clock& clock = CurrentClock());
  std::optional<int> Status() const { return status_; }
  // Hands the child to a background reaper: it keeps running and leaves no zombie when it ends.
  void Detach();

 private:
  void Reap(bool block);
  void Close();
  int pidfd_ = -1;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// posix_spawn attributes under which a child starts with default signal handling and an empty
// signal mask, whatever this process changed for itself (handlers it installed, signals it blocks).
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Opens a link (web page, mailto:) in the user's preferred program through xdg-open. The link is one
// argument; it never passes through a shell.
bool OpenLink(const std::string& link);

// Signals through a pidfd; wraps the system calls glibc may lack.
int PidfdOpen(pid_t pid);
bool PidfdKill(int pidfd, int sig);

}  // namespace koa::sys
