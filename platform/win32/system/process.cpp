/*
 * Starts child processes with posix_spawn or posix_spawnp, holds each one by a pidfd, and reaps
 * it. Start builds argument and environment arrays that point into the caller's strings and the
 * inherited environ, can redirect standard output and error to a file, and then opens the pidfd.
 * Running polls the pidfd and calls Reap, which records the waitpid status in status_ only once.
 * Wait, Terminate and Close all go through Running or Reap. Detach hands a child that has not
 * ended to a detached thread that blocks in waitpid.
 */
#include "platform/win32/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace koa::sys {

// Calls pidfd_open directly through syscall with flags 0, returning the new descriptor or -1.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool PidfdKill(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

Process::~Process() {
  Close();
}

// The source is left with pidfd_ -1, so its Close neither reaps nor closes the handle that now
// belongs here.
Process::Process(Process&& other) noexcept : pidfd_(other.pidfd_), pid_(other.pid_), status_(other.status_) {
  other.pidfd_ = -1;
  other.pid_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pidfd_ = other.pidfd_;
    pid_ = other.pid_;
    status_ = other.status_;
    other.pidfd_ = -1;
    other.pid_ = 0;
  }
  return *this;
}

void Process::Close() {
  if (pidfd_ >= 0) {
    // Reap a child that has already ended so no zombie stays behind.
    if (!status_) Reap(false);
    ::close(pidfd_);
  }
  pidfd_ = -1;
}

std::optional<Process> Process::Start(const std::vector<std::string>& argv) {
  return Start(argv, {});
}

std::optional<Process> Process::Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env) {
  return Start(argv, env, std::string());
}

std::optional<Process> Process::Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, const std::string& output) {
  // An empty argv or an empty program name fails before anything is spawned.
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes char* const[], hence the const_cast; the pointers stay valid because argv
  // outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child's environment: ours, less the variables env sets, then env.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // True when set holds '=' and entry starts with the same "NAME=". For example, with set
    // "LANG=C" (eq 4), entry "LANG=en_US" matches on "LANG=" and is dropped, but "LANGUAGE=x"
    // differs at index 4 and is kept. An env entry without '=' replaces nothing, yet it is still
    // appended below.
    const auto replaced = [&entry](const std::string& set) {
      const auto eq = set.find('=');
      return eq != std::string::npos && entry.size() > eq && entry.compare(0, eq + 1, set, 0, eq + 1) == 0;
    };
    if (std::none_of(env.begin(), env.end(), replaced)) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const SpawnAttributes attr;
  posix_spawn_file_actions_t actions;
  const bool redirect = !output.empty();
  // In the child, addopen makes fd 1 the output file and dup2 then points fd 2 at the same file.
  // With an empty output no file actions are made and null is passed.
  if (redirect) {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = 0;
  // A name without '/' is searched on PATH by posix_spawnp, while a path is used as it stands.
  const int rc =
      argv[0].find('/') == std::string::npos
          ? ::posix_spawnp(&pid, args[0], redirect ? &actions : nullptr, attr.Get(), args.data(), envp.data())
          : ::posix_spawn(&pid, args[0], redirect ? &actions : nullptr, attr.Get(), args.data(), envp.data());
  // The actions are destroyed whether or not the spawn succeeded.
  if (redirect) ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  Process p;
  p.pid_ = pid;
  // Our own unreaped child cannot be replaced by another process, so the pidfd names it.
  p.pidfd_ = PidfdOpen(pid);
  // Without a pidfd the child could not be held, so it is killed and reaped at once, leaving no
  // zombie.
  if (p.pidfd_ < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return p;
}

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawnattr_destroy(&attr_);
}

// Does nothing once a status is kept. status_ is set only when waitpid returns this child, so a
// WNOHANG call on a running child (which returns 0) or an error records nothing. EINTR is retried.
void Process::Reap(bool block) {
  if (status_ || pid_ <= 0) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = st;
}

bool Process::Running() {
  if (pidfd_ < 0 || status_) return false;
  pollfd pfd{pidfd_, POLLIN, 0};
  // The pidfd becomes readable once the child has exited, so the blocking reap returns at once.
  if (::poll(&pfd, 1, 0) > 0) {
    Reap(true);
    return false;
  }
  return true;
}

bool Process::Terminate() {
  // Running reaps an ended child first, so a signal is sent only while the pidfd still refers to a
  // live process.
  if (!Running()) return false;
  return PidfdKill(pidfd_, SIGKILL);
}

bool Process::Wait(std::chrono::milliseconds timeout, Clock& clock) {
  if (pidfd_ < 0) return false;
  const auto deadline = clock.Now() + timeout;
  for (;;) {
    if (!Running()) return true;
    const auto now = clock.Now();
    if (now >= deadline) return false;
    // Virtual time moves in steps of at most 100 ms until the deadline.
    if (clock.IsManual()) {
      // Virtual time: look again after each step, without waiting for real.
      clock.Sleep(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    } else {
      // duration_cast truncates, so 0.4 ms left becomes 0. The +1 gives poll 1 ms instead of a
      // zero timeout that would spin, and waits are capped at 1 s.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd pfd{pidfd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
    }
  }
}

void Process::Detach() {
  if (pidfd_ < 0) return;
  if (status_) {
    Close();
    return;
  }
  // The pid is copied before the fields are cleared, since the thread alone reaps it from now on
  // and Pid() returns 0 afterwards.
  const pid_t pid = pid_;
  ::close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool OpenLink(const std::string& link) {
  // A link is never taken for an option of xdg-open.
  if (link.empty() || link[0] == '-') return false;
  auto p = Process::Start({"xdg-open", link});
  if (!p) return false;
  // Detaching lets the opener run on without being waited for, and it leaves no zombie.
  p->Detach();
  return true;
}

}  // namespace koa::sys
