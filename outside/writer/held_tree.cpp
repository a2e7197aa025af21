#include "outside/writer/held_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Why an entry cannot be taken: errno said as it is; running out of descriptors is no fault of
// the entry's, and is said so.
bool Cannot(const std::string& shown, const char* what, int err, TreeRefusal* refused) {
  *refused = {shown, std::string("cannot be ") + what + ": " + std::strerror(err)};
  if (err == EMFILE || err == ENFILE) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    refused->reason += " (every file of the tree is held open at once: the tree has more files than the " +
                       std::to_string(r.rlim_cur) + " this process may open)";
  }
  return false;
}

bool Refuse(const std::string& shown, const std::string& reason, TreeRefusal* refused) {
  *refused = {shown, reason};
  return false;
}

// The text of the link held by fd (opened with O_PATH | O_NOFOLLOW); empty when it cannot be read.
std::string LinkText(int fd) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
  if (n <= 0 || static_cast<size_t>(n) >= text.size()) return {};
  text.resize(static_cast<size_t>(n));
  return text;
}

// A DVD has up to a thousand files or so, all held at once (with the folders on the way, the
// mirror's and the process's own): the soft limit on open files goes up to the hard one before the
// first is taken.
void RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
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
  const sys::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;
  for (const std::string& name : sys::NamesIn(dir.fd)) {
    const pid_t maker = MakerOf(name);
    if (maker <= 0 || maker == ::getpid() || ::kill(maker, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    sys::RemoveTreeAt(dir.fd, name);
  }
}

// The file or folder pathFd was opened for (with O_PATH), opened again for reading.
int Reopen(int pathFd, int flags) {
  return ::open(("/proc/self/fd/" + std::to_string(pathFd)).c_str(), flags | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

HeldTree::~HeldTree() {
  for (int fd : held_) ::close(fd);
  if (rootFd_ >= 0) {
    ::close(rootFd_);
    sys::RemoveTreeAt(AT_FDCWD, root_);  // ours, 0700: nobody else can have put anything in its place
  }
}

bool HeldTree::MakeRoot(TreeRefusal* refused) {
  if (rootFd_ >= 0) return true;
  RaiseOpenFileLimit();
  std::error_code ec;
  const std::string folder = fs::temp_directory_path(ec).string();
  RemoveDeadMirrors(folder);
  std::string tmpl = folder + "/koa-image-" + std::to_string(::getpid()) + "-XXXXXX";
  if (ec || !::mkdtemp(tmpl.data()))
    return Cannot("the image's private folder in " + folder, "made", errno, refused);
  root_ = tmpl;
  rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return rootFd_ >= 0 || Cannot(root_, "opened", errno, refused);
}

bool HeldTree::Add(const std::string& path, bool contents, const TreeRules& rules, TreeRefusal* refused) {
  rules_ = rules;
  if (!MakeRoot(refused)) return false;
  if (contents) return Take(AT_FDCWD, path, path, 0, rootFd_, std::string(), refused);
  const std::string name = fs::path(path).lexically_normal().filename().string();
  const std::string own =
      name.empty() ? fs::path(path).lexically_normal().parent_path().filename().string() : name;
  if (own.empty() || own == "." || own == "..")
    return Refuse(path, "has no name to put on the image", refused);
  return Take(AT_FDCWD, path, path, 0, rootFd_, own, refused);
}

// Takes the entry name of the folder dirFd (at the top: the path given, dirFd AT_FDCWD) into the
// mirror folder mirrorFd as mirrorName; an empty mirrorName puts a folder's contents there itself.
bool HeldTree::Take(int dirFd, const std::string& name, const std::string& shown, int depth, int mirrorFd,
                    const std::string& mirrorName, TreeRefusal* refused) {
  sys::Fd entry(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.fd < 0 && depth > 0 && errno == ENOENT) return true;  // gone since its folder was listed
  struct stat st {};
  if (entry.fd < 0 || ::fstat(entry.fd, &st) != 0) return Cannot(shown, "read", errno, refused);
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    if (rules_.othersLinks && st.st_uid != ::geteuid() && st.st_uid != 0)
      return Refuse(
          shown, "is a symbolic link another user (uid " + std::to_string(st.st_uid) + ") made: not followed",
          refused);
    // The link as it was when opened leads on (the name given at the top is the user's own choice).
    const std::string to = depth == 0 ? name : LinkText(entry.fd);
    const int target = to.empty() ? -1 : ::openat(dirFd, to.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0 && (errno == EMFILE || errno == ENFILE)) return Cannot(shown, "read", errno, refused);
    if (target < 0) {
      if (!rules_.brokenLinks) return true;
      return Refuse(shown, errno == ELOOP ? "is a symbolic link in a loop" : "is a symbolic link to nothing",
                    refused);
    }
    entry.Reset(target);
    if (::fstat(entry.fd, &st) != 0) return Cannot(shown, "read", errno, refused);
  }
  if (S_ISREG(st.st_mode) && !mirrorName.empty())
    return TakeFile(entry.fd, shown, st, mirrorFd, mirrorName, refused);
  if (S_ISREG(st.st_mode)) return Refuse(shown, "is a file, not a folder", refused);
  // The image maker would wait on a FIFO for ever, or read a device without end.
  if (!S_ISDIR(st.st_mode))
    return Refuse(shown,
                  std::string(link ? "(a link) " : "") + sys::FileKindText(st.st_mode) +
                      "; a disc holds only files and folders",
                  refused);
  if (depth > kMaxDepth)
    return Refuse(shown, "lies more than " + std::to_string(kMaxDepth) + " folders deep (a loop of links?)",
                  refused);
  if (mirrorName.empty()) return TakeFolder(entry.fd, shown, depth, mirrorFd, refused);
  if (::mkdirat(mirrorFd, mirrorName.c_str(), 0700) != 0 && errno != EEXIST)
    return Cannot(shown, "held", errno, refused);
  // A folder of the same name from another part of the tree is merged with this one.
  sys::Fd sub(::openat(mirrorFd, mirrorName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.fd < 0 && (errno == ENOTDIR || errno == ELOOP))
    return Refuse(shown, "has the name of another entry at the same place on the image", refused);
  if (sub.fd < 0) return Cannot(shown, "held", errno, refused);
  return TakeFolder(entry.fd, shown, depth, sub.fd, refused);
}

bool HeldTree::TakeFolder(int fd, const std::string& shown, int depth, int mirrorFd, TreeRefusal* refused) {
  const sys::Fd dir(Reopen(fd, O_RDONLY | O_DIRECTORY));
  errno = 0;
  const std::vector<std::string> names = dir.fd >= 0 ? sys::NamesIn(dir.fd) : std::vector<std::string>();
  if (dir.fd < 0 || (names.empty() && errno != 0)) return Cannot(shown, "read", errno, refused);
  for (const std::string& name : names)
    if (!Take(dir.fd, name, sys::JoinedPath(shown, name), depth + 1, mirrorFd, name, refused)) return false;
  return true;
}

bool HeldTree::TakeFile(int fd, const std::string& shown, const struct stat& st, int mirrorFd,
                        const std::string& mirrorName, TreeRefusal* refused) {
  if (rules_.maxFileBytes && static_cast<uint64_t>(st.st_size) > rules_.maxFileBytes)
    return Refuse(shown,
                  "is " + std::to_string(st.st_size) + " bytes, more than the " +
                      std::to_string(rules_.maxFileBytes) +
                      " bytes a file may have on a DVD-Video image (ISO 9660)",
                  refused);
  sys::Fd held(Reopen(fd, O_RDONLY));
  if (held.fd < 0) return Cannot(shown, "read", errno, refused);
  const std::string to = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.fd);
  if (::symlinkat(to.c_str(), mirrorFd, mirrorName.c_str()) != 0)
    return errno == EEXIST
               ? Refuse(shown, "has the name of another entry at the same place on the image", refused)
               : Cannot(shown, "held", errno, refused);
  held_.push_back(held.Release());
  bytes_ += static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace koa::writer
