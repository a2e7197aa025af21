#include "platform/win32/system/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace koa::sys {
namespace {

// Temporary files the signal handler removes: fixed storage, so the handler touches no allocator.
constexpr int kSlots = 16;
char g_names[kSlots][PATH_MAX];
// 0: free, 1: being filled in, 2: a name the handler removes.
std::atomic<int> g_state[kSlots];
std::atomic<unsigned> g_counter{0};

int Claim(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_state[i].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_names[i], name.c_str(), name.size() + 1);
    g_state[i].store(2);
    return i;
  }
  return -1;  // more open outputs than slots: still written safely, just not removed on a signal
}

void Release(int slot) {
  if (slot >= 0) g_state[slot].store(0);
}

void UnlinkTemps() {
  for (int i = 0; i < kSlots; ++i)
    if (g_state[i].load() == 2) ::unlink(g_names[i]);
}

extern "C" void RemoveTempsAndDie(int sig) {
  UnlinkTemps();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered when the handler returns, with the default action
}

const char* KindText(mode_t m) {
  if (S_ISDIR(m)) return "is a folder, not a regular file";
  if (S_ISCHR(m)) return "is a character device, not a regular file";
  if (S_ISBLK(m)) return "is a block device, not a regular file";
  if (S_ISFIFO(m)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(m)) return "is a socket, not a regular file";
  return "is not a regular file";
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool MayFollowLink(const std::string& link, uid_t linkOwner, std::string* why) {
  // What the kernel allows an ordinary open (fs.protected_symlinks): in a world-writable sticky
  // folder (/tmp), a link is followed only when its owner is the folder's owner or the user.
  struct stat folder;
  if (::stat(FolderOf(link).c_str(), &folder) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (shared && linkOwner != folder.st_uid && linkOwner != ::geteuid()) {
    *why = "is a symbolic link another user made in a shared folder: not followed";
    return false;
  }
  return true;
}

namespace {

// Follows path's symbolic links one at a time (each checked by MayFollowLink) to the name they end
// at, left unresolved in its folders. *st: lstat of that name; false with *why set on refusal;
// *missing when nothing is there (only answered for path itself, never for a link's end).
bool FollowLinks(const std::string& path, std::string* end, struct stat* st, bool* missing,
                 std::string* why) {
  *end = path;
  *missing = false;
  for (int links = 0;; ++links) {
    if (::lstat(end->c_str(), st) != 0) {
      if (links > 0) {
        *why = "is a symbolic link to nothing that can be written";
      } else if (errno == ENOENT) {
        *missing = true;
        return true;
      } else {
        *why = std::strerror(errno);
      }
      return false;
    }
    if (!S_ISLNK(st->st_mode)) return true;
    if (links == 40) {  // the kernel's own bound
      *why = "is a symbolic link in a loop";
      return false;
    }
    if (!MayFollowLink(*end, st->st_uid, why)) return false;
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(end->c_str(), to.data(), to.size());
    if (n <= 0 || n >= static_cast<ssize_t>(to.size())) {
      *why = "is a symbolic link to nothing that can be written";
      return false;
    }
    to.resize(static_cast<size_t>(n));
    *end = to[0] == '/' ? to : FolderOf(*end) + "/" + to;
  }
}

// The components of path, the last first (for a stack of names still to walk).
void PushComponents(const std::string& path, std::vector<std::string>* rest) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  rest->insert(rest->end(), parts.rbegin(), parts.rend());
}

}  // namespace

bool LinksOnPathMayBeFollowed(const std::string& path, bool lastToo, std::string* why) {
  // The walk the kernel makes, one name at a time from the root, with each link checked before it
  // is followed: `done` never holds a link, so ".." after it is its parent.
  std::string done;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      *why = std::strerror(errno);
      return false;
    }
    done = std::strcmp(cwd, "/") == 0 ? "" : cwd;
  }
  std::vector<std::string> rest;
  PushComponents(path, &rest);
  for (int links = 0; !rest.empty();) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      done.resize(std::min(done.size(), done.rfind('/')));
      continue;
    }
    if (rest.empty() && !lastToo) return true;
    const std::string next = done + "/" + name;
    struct stat st;
    // Nothing there: the rest is made or refused by the caller's own open, with no link on the way.
    if (::lstat(next.c_str(), &st) != 0) return true;
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    const bool last = rest.empty() && links == 0;
    if (++links > 40) {
      *why = "is a symbolic link in a loop";
      return false;
    }
    if (!MayFollowLink(next, st.st_uid, why)) {
      if (!last) *why = "leads through " + next + ", which " + *why;
      return false;
    }
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), to.data(), to.size());
    if (n <= 0 || n >= static_cast<ssize_t>(to.size())) return true;  // gone meanwhile
    to.resize(static_cast<size_t>(n));
    if (to[0] == '/') done.clear();
    PushComponents(to, &rest);
  }
  return true;
}

bool OutputFolderMayBeUsed(const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = "is an empty name";
    return false;
  }
  if (!LinksOnPathMayBeFollowed(path, true, why)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    const std::string kind = S_ISREG(st.st_mode) ? "is a file" : KindText(st.st_mode);
    *why = kind.substr(0, kind.find(", not")) + ", not a folder";
    return false;
  }
  return true;
}

int OpenForAppend(const std::string& path, std::string* why) {
  OutputTarget target;
  if (!ResolveOutput(path, &target, why)) return -1;
  // O_NOFOLLOW and O_NONBLOCK: what is opened is what was checked, and a FIFO put there meanwhile
  // neither blocks the open nor is written to.
  const int fd = ::open(target.path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    *why = std::string("cannot be written: ") + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = KindText(st.st_mode);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);  // writes to a regular file may wait for the disk
  return fd;
}

namespace {

std::string SpecialFileUnder(const std::string& path, int depth, bool brokenLinks) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const bool link = S_ISLNK(st.st_mode);
  if (link && ::stat(path.c_str(), &st) != 0) {
    if (!brokenLinks) return {};
    return path + (errno == ELOOP ? " is a symbolic link in a loop" : " is a symbolic link to nothing");
  }
  if (S_ISREG(st.st_mode)) return {};
  if (!S_ISDIR(st.st_mode)) return path + (link ? " (a link) " : " ") + KindText(st.st_mode);
  if (depth > 32) return {};  // a loop of links
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string found =
        SpecialFileUnder(path.back() == '/' ? path + name : path + "/" + name, depth + 1, brokenLinks);
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

std::string SpecialFileIn(const std::string& path, bool brokenLinks) {
  return path.empty() ? std::string() : SpecialFileUnder(path, 0, brokenLinks);
}

bool ResolveOutput(const std::string& path, OutputTarget* target, std::string* why) {
  *target = OutputTarget{};
  if (path.empty()) {
    *why = "is an empty name";
    return false;
  }
  struct stat st;
  bool missing = false;
  if (!FollowLinks(path, &target->path, &st, &missing, why)) return false;
  // The folders on the way to the file are followed by the same rule as the file's own links.
  if (!LinksOnPathMayBeFollowed(target->path, false, why)) return false;
  if (missing) {
    target->mode = NewFileMode();
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = KindText(st.st_mode);
    return false;
  }
  target->exists = true;
  target->mode = st.st_mode & 07777;
  return true;
}

int OpenRegularFile(const std::string& path, std::string* why) {
  std::string end;
  struct stat st;
  bool missing = false;
  if (path.empty() || !FollowLinks(path, &end, &st, &missing, why) || missing) {
    if (path.empty() || missing) *why = std::strerror(ENOENT);
    errno = path.empty() || missing ? ENOENT : EPERM;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {  // a device is not even opened: opening some has effects
    *why = KindText(st.st_mode);
    errno = EPERM;
    return -1;
  }
  // O_NOFOLLOW and O_NONBLOCK: what is opened is what was checked, even if another file takes its
  // name meanwhile, and a FIFO put there does not block the open.
  const int fd = ::open(end.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    *why = err == ELOOP ? "is a symbolic link to nothing that can be read" : std::strerror(err);
    errno = err;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = KindText(st.st_mode);
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* text, std::string* why) {
  text->clear();
  const int fd = OpenRegularFile(path, why);
  if (fd < 0) return false;
  // One byte more than allowed tells a file that grew after its size was looked at.
  std::string bytes(maxBytes + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have > maxBytes) {
    *why = "is too large (more than " + std::to_string(maxBytes) + " bytes)";
    errno = EFBIG;
    return false;
  }
  bytes.resize(have);
  *text = std::move(bytes);
  return true;
}

void RemoveTempFilesNow() {
  UnlinkTemps();
}

void RemoveTempFilesOnSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = RemoveTempsAndDie;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal the caller's parent chose to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

namespace {

// Temporary files of an earlier run that was killed outright (SIGKILL, a crash) stay beside the
// target as TARGET.tmp.PID[.N] (and TARGET.tmp.PID.tmp.PID... when a library wrote into the tool's
// temporary through one of its own). Those of a process that no longer exists, owned by this user and
// plain files, are removed; a live process's, or anything else, is left alone.
void RemoveDeadTemporaries(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp.";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* p = name.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || pid <= 0 || pid > INT_MAX || !std::isdigit(static_cast<unsigned char>(*p)))
      continue;
    if (std::strncmp(end, ".tmp.", 5) == 0) {
      // The temporary of a writer that was given this temporary as its target (the same process).
    } else if (*end == '.') {
      const char* n = end + 1;
      if (!*n) continue;
      while (std::isdigit(static_cast<unsigned char>(*n))) ++n;
      if (*n) continue;
    } else if (*end) {
      continue;
    }
    if (static_cast<pid_t>(pid) == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    unlinkat(dirfd(d), name.c_str(), 0);
  }
  closedir(d);
}

}  // namespace

bool OutputFile::Open(const std::string& path) {
  Abandon();
  error_.clear();
  std::string why;
  if (!ResolveOutput(path, &target_, &why)) {
    error_ = why;
    return false;
  }
  RemoveDeadTemporaries(target_.path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target_.path + ".tmp." + std::to_string(::getpid());
    if (const unsigned n = g_counter.fetch_add(1)) name += "." + std::to_string(n);
    slot_ = Claim(name);
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      return true;
    }
    const int err = errno;
    Release(slot_);
    slot_ = -1;
    if (err != EEXIST) {
      error_ = std::string("cannot be written: ") + std::strerror(err);
      return false;
    }
  }
  error_ = "cannot be written: no free temporary name beside it";
  return false;
}

bool OutputFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("cannot be written: ") + (n < 0 ? std::strerror(errno) : "no space");
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::Commit() {
  if (temp_.empty()) return false;
  bool ok = true;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) {
      ok = false;
      error_ = std::string("cannot be written: ") + std::strerror(errno);
    }
    fd_ = -1;
  }
  // By name: a writer given TempPath may have put another file in its place.
  if (ok && ::chmod(temp_.c_str(), target_.mode) != 0) {
    ok = false;
    error_ = std::string("cannot be written: ") + std::strerror(errno);
  }
  if (ok && ::rename(temp_.c_str(), target_.path.c_str()) != 0) {
    ok = false;
    error_ = std::string("cannot be replaced: ") + std::strerror(errno);
  }
  if (!ok) {
    Abandon();
    return false;
  }
  Release(slot_);
  slot_ = -1;
  temp_.clear();
  return true;
}

void OutputFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  Release(slot_);
  slot_ = -1;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* why) {
  sigset_t hold, old;
  sigemptyset(&hold);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&hold, sig);
  pthread_sigmask(SIG_BLOCK, &hold, &old);
  bool ok;
  {
    OutputFile out;
    ok = out.Open(path) && out.Write(data, size) && out.Commit();
    if (!ok) *why = out.Error();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace koa::sys
