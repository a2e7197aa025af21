/*
 * Keeps a per-user registry of running instances by title. Each publisher writes a file named by
 * its pid, holding its start time and title, into a private folder under the runtime directory.
 * Find lists other pids with a given title, deletes files whose pid now shows a different start
 * time, and accepts only processes of this user running the same executable. EndProcessesWithTitle
 * takes a process descriptor for each match, checks the identity again, waits out the grace
 * period, then sends SIGKILL.
 */
#include "platform/win32/system/instance.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/win32/system/files.h"
#include "platform/win32/system/process.h"

namespace koa::sys {
namespace {

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// Parses "<start time>\n<title>\n"; small files only.
bool ReadTitleFile(const std::string& path, unsigned long long& start, std::string& title) {
  std::ifstream f(path);
  if (!f) return false;
  std::string first;
  // The first line may hold at most 20 characters, the number of digits in the largest 64-bit
  // value, and strtoull must consume all of it.
  if (!std::getline(f, first) || !std::getline(f, title) || first.empty() || first.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  start = std::strtoull(first.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

}  // namespace

TitleRegistry::TitleRegistry(std::string folder) : folder_(std::move(folder)) {
  if (folder_.empty()) {
    const std::string runtime = UserRuntimeDirectory();
    if (!runtime.empty() && MakePrivateDir(runtime + "/koa") && MakePrivateDir(runtime + "/koa/titles"))
      folder_ = runtime + "/koa/titles";
  }
}

TitleRegistry::~TitleRegistry() {
  Withdraw();
}

std::optional<unsigned long long> TitleRegistry::StartTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!f || !std::getline(f, s)) return std::nullopt;
  // The command name in brackets may hold blanks and brackets: fields count after the last ')'.
  const std::size_t close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(close + 1));
  std::string field;
  // The twenty tokens after the last ')' are fields 3 through 22; field 22 is the start time in
  // clock ticks after boot, which tells a reused pid apart from the process that wrote the file.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

bool TitleRegistry::Publish(const std::string& title) {
  if (folder_.empty() || title.find('\n') != std::string::npos) return false;
  const auto start = StartTime(::getpid());
  if (!start) return false;
  const bool ok = WriteFileAtomic(folder_ + "/" + std::to_string(::getpid()),
                                  std::to_string(*start) + "\n" + title + "\n", 0600);
  // Once any Publish succeeds, published_ stays true, so Withdraw (also run by the destructor)
  // removes the file.
  published_ = published_ || ok;
  return ok;
}

void TitleRegistry::Withdraw() {
  if (published_ && !folder_.empty()) ::unlink((folder_ + "/" + std::to_string(::getpid())).c_str());
  published_ = false;
}

bool TitleRegistry::Matches(pid_t pid, unsigned long long start) const {
  const auto now = StartTime(pid);
  if (!now || *now != start) return false;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const std::string mine = ReadLink("/proc/self/exe");
  return !mine.empty() && ReadLink(proc + "/exe") == mine;
}

std::vector<pid_t> TitleRegistry::Find(const std::string& title) const {
  std::vector<pid_t> found;
  if (folder_.empty()) return found;
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    // Pids above INT_MAX are skipped, and so is this process's own file.
    if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) continue;
    const std::string path = folder_ + "/" + name;
    unsigned long long start = 0;
    std::string t;
    if (!ReadTitleFile(path, start, t)) continue;
    const auto now = StartTime(static_cast<pid_t>(pid));
    if (!now || *now != start) {
      ::unlink(path.c_str());  // the process that wrote it is gone
      continue;
    }
    if (t == title && Matches(static_cast<pid_t>(pid), start)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

int TitleRegistry::EndProcessesWithTitle(const std::string& title, std::chrono::milliseconds grace,
                                         Clock& clock) {
  int ended = 0;
  for (pid_t pid : Find(title)) {
    const auto start = StartTime(pid);
    // A pid whose stat can no longer be read is counted as ended.
    if (!start) {
      ++ended;
      continue;
    }
    const int fd = PidfdOpen(pid);
    if (fd < 0) continue;
    // The handle is taken; now make sure it still names the marked process of ours.
    if (!Matches(pid, *start)) {
      ::close(fd);
      continue;
    }
    const auto deadline = clock.Now() + grace;
    bool gone = false;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      // A process descriptor reads as ready once the process has exited. With a manual clock, poll
      // returns at once, so the wait advances only through clock.Sleep.
      if (::poll(&pfd, 1, clock.IsManual() ? 0 : 20) > 0) {
        gone = true;
        break;
      }
      if (clock.Now() >= deadline) break;
      clock.Sleep(std::chrono::milliseconds(20));
    }
    // After the grace period the process is killed through its descriptor and given up to 2
    // seconds to go. Only an exit that is actually seen counts toward the result.
    if (!gone && PidfdKill(fd, SIGKILL)) {
      pollfd pfd{fd, POLLIN, 0};
      gone = ::poll(&pfd, 1, 2000) > 0;
    }
    ::close(fd);
    if (gone) ++ended;
  }
  return ended;
}

}  // namespace koa::sys
