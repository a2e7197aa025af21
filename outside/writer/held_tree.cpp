#include "outside/writer/held_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace koa::writer {
namespace {

namespace fs = std::filesystem;

// Folders below the tree's own further than this are taken for a loop of links.
constexpr int kMaxDepth = 32;

std::string Cannot(const std::string& shown, const char* what, int err) {
  return shown + " cannot be " + what + ": " + std::strerror(err);
}

// The text of the link held by fd (opened with O_PATH | O_NOFOLLOW); empty when it cannot be read.
std::string LinkText(int fd) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
  if (n <= 0 || static_cast<size_t>(n) >= text.size()) return {};
  text.resize(static_cast<size_t>(n));
  return text;
}

// A DVD has up to a thousand files or so, all held at once: the soft limit on open files goes up
// to the hard one when it is reached.
bool RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return false;
  r.rlim_cur = r.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

std::vector<std::string> NamesIn(DIR* d) {
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

// The process that made the mirror folder name ("koa-image-<pid>-XXXXXX"); 0 when it is no mirror.
pid_t MakerOf(const std::string& name) {
  static const std::string kPrefix = "koa-image-";
  if (name.rfind(kPrefix, 0) != 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(name.c_str() + kPrefix.size(), &end, 10);
  return pid > 0 && end && *end == '-' ? static_cast<pid_t>(pid) : 0;
}

// Mirrors of this user's that a process which has ended left behind (killed outright, or ended by a
// signal before it could remove its own) go before a new one is made.
void RemoveDeadMirrors(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  for (const std::string& name : NamesIn(d)) {
    const pid_t maker = MakerOf(name);
    if (maker <= 0 || maker == ::getpid() || ::kill(maker, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    sys::RemoveTreeAt(::dirfd(d), name);
  }
  ::closedir(d);
}

}  // namespace

HeldTree::~HeldTree() {
  for (int fd : held_) ::close(fd);
  if (rootFd_ >= 0) {
    ::close(rootFd_);
    sys::RemoveTreeAt(AT_FDCWD, root_);  // ours, 0700: nobody else can have put anything in its place
  }
}

bool HeldTree::MakeRoot(std::string* why) {
  if (rootFd_ >= 0) return true;
  std::error_code ec;
  const std::string folder = fs::temp_directory_path(ec).string();
  RemoveDeadMirrors(folder);
  std::string tmpl = folder + "/koa-image-" + std::to_string(::getpid()) + "-XXXXXX";
  if (ec || !::mkdtemp(tmpl.data())) {
    *why = Cannot("the image's private folder in " + folder, "made", errno);
    return false;
  }
  root_ = tmpl;
  rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd_ < 0) *why = Cannot(root_, "opened", errno);
  return rootFd_ >= 0;
}

// The file or folder pathFd was opened for (with O_PATH), opened again for reading.
int HeldTree::Reopen(int pathFd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
  int fd = ::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == EMFILE && RaiseOpenFileLimit()) fd = ::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  return fd;
}

bool HeldTree::Add(const std::string& path, bool contents, const sys::TreeRules& rules, std::string* why) {
  rules_ = rules;
  if (!MakeRoot(why)) return false;
  if (contents) return Take(AT_FDCWD, path, path, 0, rootFd_, std::string(), why);
  const std::string name = fs::path(path).lexically_normal().filename().string();
  const std::string own = name.empty() ? fs::path(path).lexically_normal().parent_path().filename().string() : name;
  if (own.empty() || own == "." || own == "..") {
    *why = path + " has no name to put on the image";
    return false;
  }
  return Take(AT_FDCWD, path, path, 0, rootFd_, own, why);
}

// Takes the entry name of the folder dirFd (at the top: the path given, dirFd AT_FDCWD) into the
// mirror folder mirrorFd as mirrorName; an empty mirrorName puts a folder's contents there itself.
bool HeldTree::Take(int dirFd, const std::string& name, const std::string& shown, int depth, int mirrorFd,
                    const std::string& mirrorName, std::string* why) {
  sys::Fd entry(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.fd < 0 && depth > 0 && errno == ENOENT) return true;  // gone since its folder was listed
  if (entry.fd < 0) {
    *why = Cannot(shown, "read", errno);
    return false;
  }
  struct stat st {};
  if (::fstat(entry.fd, &st) != 0) {
    *why = Cannot(shown, "read", errno);
    return false;
  }
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    if (rules_.othersLinks && st.st_uid != ::geteuid() && st.st_uid != 0) {
      *why = shown + " is a symbolic link another user (uid " + std::to_string(st.st_uid) + ") made: not followed";
      return false;
    }
    // The link as it was when opened leads on (the name given at the top is the user's own choice).
    const std::string to = depth == 0 ? name : LinkText(entry.fd);
    const int target = to.empty() ? -1 : ::openat(dirFd, to.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0) {
      if (!rules_.brokenLinks) return true;
      *why = shown + (errno == ELOOP ? " is a symbolic link in a loop" : " is a symbolic link to nothing");
      return false;
    }
    entry.Reset(target);
    if (::fstat(entry.fd, &st) != 0) {
      *why = Cannot(shown, "read", errno);
      return false;
    }
  }
  if (S_ISREG(st.st_mode) && !mirrorName.empty()) return TakeFile(entry.fd, shown, st, mirrorFd, mirrorName, why);
  if (S_ISREG(st.st_mode)) {
    *why = shown + " is a file, not a folder";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = shown + (link ? " (a link) " : " ") + sys::FileKindText(st.st_mode);
    return false;
  }
  if (depth > kMaxDepth) {
    *why = shown + " lies more than " + std::to_string(kMaxDepth) + " folders deep (a loop of links?)";
    return false;
  }
  if (mirrorName.empty()) return TakeFolder(entry.fd, shown, depth, mirrorFd, why);
  if (::mkdirat(mirrorFd, mirrorName.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = Cannot(shown, "held", errno);
    return false;
  }
  // A folder of the same name from another part of the tree is merged with this one.
  sys::Fd sub(::openat(mirrorFd, mirrorName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.fd < 0) {
    *why = shown + " has the name of another entry at the same place on the image";
    return false;
  }
  return TakeFolder(entry.fd, shown, depth, sub.fd, why);
}

bool HeldTree::TakeFolder(int fd, const std::string& shown, int depth, int mirrorFd, std::string* why) {
  const int dirFd = Reopen(fd, O_RDONLY | O_DIRECTORY);
  DIR* d = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
  if (!d) {
    *why = Cannot(shown, "read", errno);
    if (dirFd >= 0) ::close(dirFd);
    return false;
  }
  bool ok = true;
  for (const std::string& name : NamesIn(d))
    if (!(ok = Take(::dirfd(d), name, sys::JoinedPath(shown, name), depth + 1, mirrorFd, name, why))) break;
  ::closedir(d);
  return ok;
}

bool HeldTree::TakeFile(int fd, const std::string& shown, const struct stat& st, int mirrorFd,
                        const std::string& mirrorName, std::string* why) {
  if (rules_.maxFileBytes && static_cast<uint64_t>(st.st_size) > rules_.maxFileBytes) {
    *why = shown + " is " + std::to_string(st.st_size) + " bytes, more than the " +
           std::to_string(rules_.maxFileBytes) + " bytes a file may have";
    return false;
  }
  sys::Fd held(Reopen(fd, O_RDONLY));
  if (held.fd < 0) {
    *why = Cannot(shown, "read", errno);
    return false;
  }
  const std::string to = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.fd);
  if (::symlinkat(to.c_str(), mirrorFd, mirrorName.c_str()) != 0) {
    *why = errno == EEXIST ? shown + " has the name of another entry at the same place on the image"
                           : Cannot(shown, "held", errno);
    return false;
  }
  held_.push_back(held.Release());
  return true;
}

}  // namespace koa::writer
