/*
 * Runs folder and file operations on absolute paths with POSIX calls only, and returns an OpResult
 * that OpResultText turns into a sentence. Every operation first checks the path's shape with
 * IsAbsoluteEntryPath. Deletes and renames check IsProtectedFolder, which draws on the home,
 * desktop and trash paths and on the drive list. A folder delete walks by descriptor through
 * EmptyFolder, which re-checks device and inode at each step. It skips links, dot-folders,
 * read-only files and other file systems, and then removes the folder itself.
 */
#include "platform/win32/shell/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/shell/shell_drives.h"
#include "platform/win32/shell/shell_folder.h"

namespace koa::shell {
namespace {

// "/a/b" gives "/a", "/a" gives "/", and a name without '/' gives "".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}

// With no '/', rfind's npos plus one wraps to 0, so the whole string is the name.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Rejects "/", a trailing '/', and any empty, "." or ".." component, so "/a/./b", "/a//b" and
// "/a/.." all fail.
bool IsAbsoluteEntryPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  return IsValidEntryName(NameOf(path)) && path.find("/./") == std::string::npos &&
         path.find("/../") == std::string::npos && path.find("//") == std::string::npos;
}

// Compares device and inode, so two spellings of one folder match, one through a link included;
// false when either stat fails.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Deletes the entries of an open folder (fd is consumed). Returns false when anything stayed.
bool EmptyFolder(int fd, dev_t dev) {
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link is seen as a link and falls to the unlink branch below, so
    // its target is never touched.
    if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (n[0] == '.' || st.st_dev != dev) {  // dot-folders stay; other file systems are not entered
        ok = false;
        continue;
      }
      const int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ok = false;
        continue;
      }
      struct stat again;
      // The folder is reopened by name without following links, and its device and inode are
      // compared with the fstatat result. A folder replaced between the two calls is therefore
      // skipped.
      if (fstat(sub, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
        close(sub);  // swapped under us
        ok = false;
        continue;
      }
      // The inner call takes ownership of sub. This entry is removed only after it has been
      // emptied, and a failure anywhere below makes this level false too.
      if (!EmptyFolder(sub, dev) || unlinkat(dirfd(d), n, AT_REMOVEDIR) != 0) ok = false;
    } else {
      if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        ok = false;  // read-only files are kept
        continue;
      }
      if (unlinkat(dirfd(d), n, 0) != 0) ok = false;
    }
  }
  // closedir also closes fd, which fdopendir took over.
  closedir(d);
  return ok;
}

}  // namespace

std::string OpResultText(OpResult r) {
  switch (r) {
    case OpResult::kOk: return "Done.";
    case OpResult::kBadName: return "A name cannot be empty, \".\" or \"..\", nor contain \"/\".";
    case OpResult::kNotAPath: return "This item is not a folder or file on disk.";
    case OpResult::kExists: return "An item with this name already exists.";
    case OpResult::kNotFound: return "The item no longer exists.";
    case OpResult::kProtected:
      return "Drive roots, mount points and the home, desktop and trash folders cannot be deleted.";
    case OpResult::kReadOnly: return "The file is read-only.";
    case OpResult::kOtherDevice: return "The folder lies on another drive.";
    case OpResult::kUnsupported: return "This drive cannot rename safely.";
    // errno is read when this runs, so it names the failing call only if nothing has changed errno
    // since.
    case OpResult::kFailed: return std::string("The system refused: ") + std::strerror(errno);
    case OpResult::kIncomplete: return "Some items could not be deleted.";
  }
  return std::string();
}

bool IsValidEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string CollapseSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  return out;
}

bool IsProtectedFolder(const std::string& path) {
  if (path.empty() || path == "/") return true;
  // Empty special paths are skipped; SameFile also catches the same folder reached by another
  // path.
  for (const std::string& p : {HomePath(), DesktopPath(), TrashPath()})
    if (!p.empty() && (p == path || SameFile(p, path))) return true;
  for (const auto& d : Drives())
    if (d.root == path) return true;
  struct stat self, parent;
  // A missing path, or one that is not a directory (a link included, since lstat is used), is not
  // protected. A parent that cannot be stat'ed counts as protected.
  if (lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (stat(ParentOf(path).c_str(), &parent) != 0) return true;
  return self.st_dev != parent.st_dev;  // a mount point
}

OpResult CreateFolder(const std::string& path) {
  // "rel" gives kNotAPath, while "/a/.." gives kBadName because its last name is invalid.
  if (!IsAbsoluteEntryPath(path)) return IsValidEntryName(NameOf(path)) ? OpResult::kNotAPath : OpResult::kBadName;
  if (mkdir(path.c_str(), 0777) == 0) return OpResult::kOk;
  return errno == EEXIST ? OpResult::kExists : OpResult::kFailed;
}

OpResult RenameEntry(const std::string& from, const std::string& to) {
  if (!IsValidEntryName(NameOf(to))) return OpResult::kBadName;
  if (!IsAbsoluteEntryPath(from) || !IsAbsoluteEntryPath(to)) return OpResult::kNotAPath;
  // A move to another folder is refused as a bad name: "/a/x" to "/b/y" has the parents "/a" and
  // "/b".
  if (ParentOf(from) != ParentOf(to)) return OpResult::kBadName;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return OpResult::kNotFound;
  if (S_ISDIR(st.st_mode) && IsProtectedFolder(from)) return OpResult::kProtected;
  // RENAME_NOREPLACE makes the kernel refuse an existing target atomically with EEXIST.
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return OpResult::kOk;
  if (errno == EEXIST) return OpResult::kExists;
  // Without the no-replace flag a rename could overwrite a name taken meanwhile: refuse instead.
  if (errno == EINVAL || errno == ENOSYS) return OpResult::kUnsupported;
  return errno == ENOENT ? OpResult::kNotFound : OpResult::kFailed;
}

OpResult DeleteEntry(const std::string& path) {
  if (!IsAbsoluteEntryPath(path)) return OpResult::kNotAPath;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return OpResult::kNotFound;
  if (S_ISDIR(st.st_mode)) return DeleteFolderTree(path);
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return OpResult::kReadOnly;
  return unlink(path.c_str()) == 0 ? OpResult::kOk : OpResult::kFailed;
}

OpResult DeleteFolderTree(const std::string& path) {
  if (!IsAbsoluteEntryPath(path)) return OpResult::kNotAPath;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return OpResult::kNotFound;
  // A link is unlinked itself before any protection check, and its target is left alone.
  if (S_ISLNK(st.st_mode)) return unlink(path.c_str()) == 0 ? OpResult::kOk : OpResult::kFailed;
  if (!S_ISDIR(st.st_mode)) return OpResult::kNotAPath;
  if (IsProtectedFolder(path)) return OpResult::kProtected;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OpResult::kFailed;
  struct stat opened;
  // Guards against the path being swapped for another folder between lstat and open.
  if (fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    close(fd);
    return OpResult::kFailed;
  }
  const bool emptied = EmptyFolder(fd, st.st_dev);
  // rmdir succeeds only on an empty folder. On failure, emptied tells a refusal of the folder
  // itself (kFailed) apart from entries left behind (kIncomplete).
  if (rmdir(path.c_str()) == 0) return OpResult::kOk;
  return emptied ? OpResult::kFailed : OpResult::kIncomplete;
}

}  // namespace koa::shell
