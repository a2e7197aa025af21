#include "platform/win32/system/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
char g_names[kSlots][PATH_MAX];  // a name in the folder g_dirs[i] holds open
int g_dirs[kSlots];
// 0: free, 1: being filled in, 2: a name the handler removes.
std::atomic<int> g_state[kSlots];
std::atomic<unsigned> g_counter{0};

int Claim(int dir, const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_state[i].compare_exchange_strong(expected, 1)) continue;
    g_dirs[i] = dir;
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
    if (g_state[i].load() == 2) ::unlinkat(g_dirs[i], g_names[i], 0);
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

namespace {

// Whether a symbolic link owned by linkOwner in the folder open as dir may be followed: not when the
// folder is world-writable and sticky (as /tmp) and the link belongs to neither the folder's owner
// nor this process's user, the rule by which the kernel refuses an ordinary open through such a
// link (fs.protected_symlinks), kept here whatever that setting says and for root too.
bool MayFollowLinkIn(int dir, uid_t linkOwner, std::string* why) {
  struct stat folder;
  if (::fstat(dir, &folder) != 0) {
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

// The kernel's own links (/proc/self/fd/N) name what a process holds, not a path: they are followed
// by the kernel, never by their text.
bool OnProcFs(int dir) {
  struct statfs fs;
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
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

// Where a walk ends.
struct WalkEnd {
  Fd dir{-1};           // the folder walked to, or the folder that holds the file (O_PATH)
  std::string name;     // a file: its name in dir
  std::string shown;    // the folder or the file as walked, for messages
  bool exists = false;  // a file: a regular file stands at name (else nothing does)
  mode_t mode = 0;      // a file: the permission bits it has, or that a new one gets
};

enum class WalkTo { kFolder, kFile };

// The one walk of every path written to: one name at a time from the root (or the working folder),
// each opened without following a link (O_PATH | O_NOFOLLOW) relative to the folder held before it.
// A symbolic link, on the way or at the end, is judged by the folder that holds it
// (MayFollowLinkIn), then its target is walked from that folder (from the root when absolute), at
// most 40 links in all. kFolder ends at a folder, made when missing and create (a link's target
// is never made); kFile ends at a regular file or a name where nothing is, in a folder that is
// there. False with *why set (a sentence without the path).
bool Walk(const std::string& path, WalkTo to, bool create, WalkEnd* end, std::string* why) {
  if (path.empty()) {
    *why = "is an empty name";
    errno = ENOENT;
    return false;
  }
  const bool file = to == WalkTo::kFile;
  const bool absolute = path[0] == '/';
  Fd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  std::string shown = "/";  // the folder open as dir, for messages
  if (!absolute) {
    char cwd[PATH_MAX];
    shown = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  // Names still to walk, the next one last, each with the link it came from (empty: from path).
  struct Name {
    std::string name, link;
    bool linkIsPath = false;  // the link is path's own last name (path itself is a link)
  };
  std::vector<Name> rest;
  {
    std::vector<std::string> parts;
    PushComponents(path, &parts);
    for (auto& p : parts) rest.push_back({std::move(p), {}, false});
  }
  // A file's name ends the path: "out/" or "out/." names a folder.
  if (file && (path.back() == '/' || rest.empty() || rest.front().name == "." || rest.front().name == "..")) {
    *why = "is not a file name";
    errno = EISDIR;
    return false;
  }
  int links = 0, made = 0;
  while (!rest.empty()) {
    const Name next = rest.back();
    rest.pop_back();
    const bool last = rest.empty();
    if (next.name == "." || next.name == "..") {
      if (file && last) {  // a link's target that ends at a folder
        *why = KindText(S_IFDIR);
        errno = EISDIR;
        return false;
      }
      if (next.name == ".") continue;
      // The folder's real parent, as the kernel takes it (never a link's folder).
      dir.Reset(::openat(dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd < 0) {
        *why = std::strerror(errno);
        return false;
      }
      const size_t slash = shown.find_last_of('/');
      shown = slash == std::string::npos ? shown + "/.." : slash == 0 ? "/" : shown.substr(0, slash);
      continue;
    }
    const std::string here = JoinedPath(shown, next.name);
    Fd at(::openat(dir.fd, next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (at.fd < 0 || ::fstat(at.fd, &st) != 0) {
      if (errno != ENOENT) {
        *why = std::strerror(errno);
        return false;
      }
      if (file && last) {
        if (next.linkIsPath) {
          *why = "is a symbolic link to nothing that can be written";
          errno = ENOENT;
          return false;
        }
        end->dir.Reset(dir.Release());
        end->name = next.name;
        end->shown = here;
        end->exists = false;
        end->mode = NewFileMode();
        return true;
      }
      if (!next.link.empty()) {
        // A link to a folder that is not there: made by none (mkdir does not follow a link).
        *why = next.linkIsPath ? "is a symbolic link that leads nowhere (" + here + " does not exist)"
                               : "leads through " + next.link + ", a symbolic link that leads nowhere (" +
                                     here + " does not exist)";
        errno = ENOENT;
        return false;
      }
      if (!create || file) {
        *why = file ? "cannot be written: its folder " + here + " does not exist" : "does not exist";
        errno = ENOENT;
        return false;
      }
      if ((::mkdirat(dir.fd, next.name.c_str(), 0777) != 0 && errno != EEXIST) || ++made > 100) {
        *why = "cannot be made: cannot create a folder in " + shown + ": " + std::strerror(errno);
        return false;
      }
      rest.push_back(next);  // made (or made meanwhile by another): opened as it is
      continue;
    }
    if (S_ISLNK(st.st_mode) && OnProcFs(dir.fd)) {
      at.Reset(::openat(dir.fd, next.name.c_str(), O_PATH | O_CLOEXEC));
      if (at.fd < 0 || ::fstat(at.fd, &st) != 0) {
        *why = std::strerror(errno);
        return false;
      }
      if (!S_ISDIR(st.st_mode)) {
        *why = "leads through " + here + ", which names an open file, not a folder";
        errno = ENOTDIR;
        return false;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) {
        *why = "is a symbolic link in a loop";
        errno = ELOOP;
        return false;
      }
      if (!MayFollowLinkIn(dir.fd, st.st_uid, why)) {
        if (!(last && next.link.empty())) *why = "leads through " + here + ", which " + *why;
        errno = EPERM;
        return false;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(at.fd, "", target.data(), target.size());
      if (n <= 0 || n >= static_cast<ssize_t>(target.size())) {
        *why = "leads through " + here + ", a symbolic link that cannot be read";
        errno = EIO;
        return false;
      }
      target.resize(static_cast<size_t>(n));
      if (file && last && target.back() == '/') {
        *why = KindText(S_IFDIR);
        errno = EISDIR;
        return false;
      }
      if (target[0] == '/') {
        dir.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown = "/";
      }
      std::vector<std::string> parts;
      PushComponents(target, &parts);
      const std::string from = next.link.empty() ? here : next.link;
      const bool isPath = next.link.empty() ? last : next.linkIsPath;
      for (auto& p : parts) rest.push_back({std::move(p), from, isPath});
      if (file && last && parts.empty()) {  // a link to "/"
        *why = KindText(S_IFDIR);
        errno = EISDIR;
        return false;
      }
      continue;
    }
    if (file && last) {
      if (!S_ISREG(st.st_mode)) {
        *why = KindText(st.st_mode);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        return false;
      }
      end->dir.Reset(dir.Release());
      end->name = next.name;
      end->shown = here;
      end->exists = true;
      end->mode = st.st_mode & 07777;
      return true;
    }
    if (!S_ISDIR(st.st_mode)) {
      const std::string kind = S_ISREG(st.st_mode) ? "is a file" : KindText(st.st_mode);
      const std::string what = kind.substr(0, kind.find(", not")) + ", not a folder";
      *why = last && !file ? what : "leads through " + here + ", which " + what;
      errno = ENOTDIR;
      return false;
    }
    dir.Reset(at.Release());
    shown = here;
  }
  if (file) {  // path, or the link it ended at, named "/"
    *why = KindText(S_IFDIR);
    errno = EISDIR;
    return false;
  }
  end->dir.Reset(dir.Release());
  end->shown = shown;
  return true;
}

// The folder of a walk's end opened for what a folder held is used for (making, listing, renaming
// and removing in it); held as walked (O_PATH) when it may not be listed.
int Reopened(int dir, bool pathOnly) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || !pathOnly || errno != EACCES) return fd;
  return ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
}

// Resolves path as an output file: its folder held (-1 with *why set on refusal).
int ResolveFile(const std::string& path, OutputTarget* target, std::string* name, std::string* why) {
  *target = OutputTarget{};
  WalkEnd end;
  if (!Walk(path, WalkTo::kFile, false, &end, why)) return -1;
  const int dir = Reopened(end.dir.fd, true);
  if (dir < 0) {
    *why = std::string("cannot be written: ") + std::strerror(errno);
    return -1;
  }
  target->path = end.shown;
  target->exists = end.exists;
  target->mode = end.mode;
  *name = end.name;
  return dir;
}

}  // namespace

int OpenOutputFolder(const std::string& path, bool create, std::string* why) {
  WalkEnd end;
  if (!Walk(path, WalkTo::kFolder, create, &end, why)) return -1;
  const int fd = Reopened(end.dir.fd, false);
  if (fd < 0) *why = std::strerror(errno);
  return fd;
}

int ResolveOutputAt(const std::string& path, OutputTarget* target, std::string* name, std::string* why) {
  return ResolveFile(path, target, name, why);
}

bool ResolveOutput(const std::string& path, OutputTarget* target, std::string* why) {
  std::string name;
  const int dir = ResolveFile(path, target, &name, why);
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

int OpenForAppend(const std::string& path, std::string* why) {
  OutputTarget target;
  std::string name;
  Fd dir(ResolveFile(path, &target, &name, why));
  if (dir.fd < 0) return -1;
  // O_NOFOLLOW and O_NONBLOCK in the folder as resolved: what is opened is what was checked, and a
  // FIFO put there meanwhile neither blocks the open nor is written to.
  const int fd =
      ::openat(dir.fd, name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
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

std::string FileKindText(mode_t mode) {
  return KindText(mode);
}

int OpenRegularFile(const std::string& path, std::string* why) {
  OutputTarget target;
  std::string name;
  Fd dir(ResolveFile(path, &target, &name, why));
  if (dir.fd < 0) {
    if (errno != ENOENT) errno = EPERM;
    return -1;
  }
  if (!target.exists) {
    *why = std::strerror(ENOENT);
    errno = ENOENT;
    return -1;
  }
  // O_NOFOLLOW and O_NONBLOCK: what is opened is what was checked, even if another file takes its
  // name meanwhile, and a FIFO put there does not block the open.
  const int fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    *why = err == ELOOP ? "is a symbolic link to nothing that can be read" : std::strerror(err);
    errno = err;
    return -1;
  }
  struct stat st;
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

std::vector<std::string> RemoveDeadTemporaries(int dir, const std::string& name) {
  std::vector<std::string> removed;
  const std::string prefix = name + ".tmp.";
  for (const std::string& entry : NamesIn(dir)) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const char* p = entry.c_str() + prefix.size();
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
    if (fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    if (unlinkat(dir, entry.c_str(), 0) == 0) removed.push_back(entry);
  }
  return removed;
}

bool OutputFile::Open(const std::string& path) {
  Abandon();
  error_.clear();
  removed_.clear();
  std::string why;
  // The folder is resolved once and held: the temporary file is made, and renamed into place,
  // relative to it, so that a folder on the way swapped for a link meanwhile moves nothing.
  dir_ = ResolveFile(path, &target_, &name_, &why);
  if (dir_ < 0) {
    error_ = why;
    return false;
  }
  folder_ = FolderOf(target_.path);
  return MakeTemporary();
}

bool OutputFile::OpenAt(int dir, const std::string& name, const std::string& shown) {
  Abandon();
  error_.clear();
  removed_.clear();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    error_ = "is not a file name";
    return false;
  }
  struct stat st;
  target_ = OutputTarget{};
  target_.path = shown;
  target_.mode = NewFileMode();
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      error_ = "is a symbolic link: not followed";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error_ = KindText(st.st_mode);
      return false;
    }
    target_.exists = true;
    target_.mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    error_ = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }
  folder_ = FolderOf(shown);
  name_ = name;
  dir_ = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
  if (dir_ < 0) {
    error_ = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }
  return MakeTemporary();
}

// Removes what runs that were killed left beside the target, then makes the temporary file in the
// folder held.
bool OutputFile::MakeTemporary() {
  for (const std::string& dead : RemoveDeadTemporaries(dir_, name_))
    removed_.push_back(folder_ == "/" ? "/" + dead : folder_ + "/" + dead);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = name_ + ".tmp." + std::to_string(::getpid());
    if (const unsigned n = g_counter.fetch_add(1)) name += "." + std::to_string(n);
    slot_ = Claim(dir_, name);
    // Read and write: a disc writer handed the descriptor reads back what it wrote.
    fd_ = ::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      tempName_ = name;
      // Through the folder held, for writers that take a name: a folder on the way renamed or
      // swapped meanwhile moves nothing they write.
      temp_ = "/proc/self/fd/" + std::to_string(dir_) + "/" + name;
      return true;
    }
    const int err = errno;
    Release(slot_);
    slot_ = -1;
    if (err != EEXIST) {
      error_ = std::string("cannot be written: ") + std::strerror(err);
      CloseFolder();
      return false;
    }
  }
  error_ = "cannot be written: no free temporary name beside it";
  CloseFolder();
  return false;
}

void OutputFile::CloseFolder() {
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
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
  // By name in the folder held: a writer given TempPath may have put another file in its place.
  if (ok) {
    const int fd =
        ::openat(dir_, tempName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, target_.mode) != 0) {
      ok = false;
      error_ = std::string("cannot be written: ") + std::strerror(fd < 0 ? errno : EPERM);
    }
    if (fd >= 0) ::close(fd);
  }
  if (ok && ::renameat(dir_, tempName_.c_str(), dir_, name_.c_str()) != 0) {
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
  tempName_.clear();
  CloseFolder();
  return true;
}

void OutputFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The signal handler's slot goes before the folder it names is closed.
  Release(slot_);
  slot_ = -1;
  if (!tempName_.empty() && dir_ >= 0) ::unlinkat(dir_, tempName_.c_str(), 0);
  temp_.clear();
  tempName_.clear();
  CloseFolder();
}

bool WriteWholeFileAt(int dir, const std::string& name, const void* data, size_t size, std::string* why) {
  sigset_t hold, old;
  sigemptyset(&hold);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&hold, sig);
  pthread_sigmask(SIG_BLOCK, &hold, &old);
  bool ok;
  {
    OutputFile out;
    ok = out.OpenAt(dir, name, name) && out.Write(data, size) && out.Commit();
    if (!ok) *why = out.Error();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool ReadSmallFileAt(int dir, const std::string& name, size_t maxBytes, std::string* text, std::string* why) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    *why = err == ELOOP ? "is a symbolic link: not followed" : std::strerror(err);
    errno = err;
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *why = KindText(st.st_mode);
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *why = "is too large (more than " + std::to_string(maxBytes) + " bytes)";
    ok = false;
  } else {
    text->clear();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        ok = false;
      }
      if (n <= 0) break;
      text->append(buf, static_cast<size_t>(n));
      if (text->size() > maxBytes) {
        *why = "is too large (more than " + std::to_string(maxBytes) + " bytes)";
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  errno = ok ? 0 : EINVAL;
  return ok;
}

bool HeldOutput::Hold(const std::string& path, std::string* why) {
  Release();
  OutputTarget target;
  std::string name;
  const int dir = ResolveFile(path, &target, &name, why);
  if (dir < 0) return false;
  dir_ = dir;
  name_ = name;
  path_ = target.path;
  return true;
}

void HeldOutput::Release() {
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
  name_.clear();
  path_.clear();
}

bool HeldFolder::Open(const std::string& path, bool create, std::string* why) {
  Release();
  fd_ = OpenOutputFolder(path, create, why);
  return fd_ >= 0;
}

void HeldFolder::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

void Fd::Reset(int f) {
  if (fd >= 0) ::close(fd);
  fd = f;
}

std::string JoinedPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() != '/' ? folder + "/" + name : folder + name;
}

std::vector<std::string> NamesIn(int dir) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return names;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  const int err = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  errno = err;
  return names;
}

namespace {

// Folders below the one removed further than this are left (and the removal fails).
constexpr int kMaxRemoveDepth = 512;

// Empties the folder open as fd (closed here), never through a link.
bool RemoveContents(int fd, int depth) {
  const Fd dir(fd);
  bool ok = true;
  for (const std::string& name : NamesIn(dir.fd)) {
    if (::unlinkat(dir.fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if ((errno != EISDIR && errno != EPERM) || depth >= kMaxRemoveDepth) {
      ok = false;
      continue;
    }
    // A folder (unlink of a folder fails with EISDIR, or EPERM on some file systems); O_NOFOLLOW:
    // a folder swapped for a link meanwhile is not entered.
    const int sub = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 || !RemoveContents(sub, depth + 1) || ::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) != 0)
      ok = false;
  }
  return ok;
}

}  // namespace

bool RemoveTreeAt(int dir, const std::string& name, bool keepFolder) {
  if (!keepFolder && (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)) return true;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return keepFolder && errno == ENOENT;
  const bool emptied = RemoveContents(fd, 0);
  return (keepFolder || ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && emptied;
}

}  // namespace koa::sys
