/*
 * Wraps file and folder queries for Linux: path kinds through stat or lstat, the running
 * executable through /proc/self/exe, atomic replacement of a file, free space, and the locations
 * of the temporary, runtime and XDG user folders. The folder functions share Env, StripSlash and
 * Home, falling back to defaults when a variable is unset or relative, and strip trailing slashes
 * throughout. UserRuntimeDirectory builds on KindOf and TempDirectory, and SpecialFolderPath
 * builds on ParseUserDir.
 */
#include "platform/win32/system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace koa::sys {

PathKind KindOf(const std::string& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return PathKind::kNone;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return PathKind::kSymlink;
  return PathKind::kOther;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the length it returns bounds the string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary name carries the pid and 24 random bits, e.g. "conf.tmp1234_5678". O_EXCL with
  // O_NOFOLLOW makes open fail rather than reuse an existing file or follow a link at that name,
  // and mode is still reduced by the process umask.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(rng() & 0xFFFFFF);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried. A write of zero bytes counts as a failure, so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // fsync before rename puts the data on disk before the new name points to it. rename then
  // replaces path in one step, and on any failure the temporary file is removed.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs vfs {};
  if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // Multiplies the blocks free to unprivileged users by the fragment size: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
std::string Home() {
  std::string h = Env("HOME");
  return h.empty() ? std::string("/") : StripSlash(h);
}
}  // namespace

std::string TempDirectory() {
  std::string t = Env("TMPDIR");
  // A relative TMPDIR is ignored, just like an unset one.
  if (t.empty() || t[0] != '/') t = "/tmp";
  return StripSlash(t);
}

std::string UserRuntimeDirectory() {
  std::string dir = Env("XDG_RUNTIME_DIR");
  // Calling KindOf with follow_links false rejects a symbolic link standing where the folder
  // should be.
  if (!dir.empty() && dir[0] == '/' && KindOf(dir, false) == PathKind::kDirectory) return StripSlash(dir);
  dir = TempDirectory() + "/koa-runtime-" + std::to_string(::getuid());
  // An existing folder is accepted here and checked below. It must be a real directory owned by
  // this user with no group or other permission bits, so mode 0700 passes and 0755 fails.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // Someone else's folder, or a link planted in its place, is never used.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
    return {};
  return dir;
}

std::optional<std::string> ParseUserDir(std::string_view text, std::string_view key,
                                        const std::string& home) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::optional<std::string> found;
  // Each matching line replaces the previous match, so the last one wins. Leading blanks and tabs
  // are skipped, and the key must be followed directly by =".
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.substr(0, key.size()) != key || l.substr(key.size(), 2) != "=\"") continue;
    l.remove_prefix(key.size() + 2);
    const std::size_t end = l.find('"');
    if (end == std::string_view::npos) continue;
    std::string_view v = l.substr(0, end);
    // "$HOME/Videos" with home "/home/u" gives "/home/u/Videos". A value that neither starts with
    // $HOME nor is absolute leaves the earlier match in place.
    if (v.substr(0, 5) == "$HOME") {
      found = home + std::string(v.substr(5));
    } else if (!v.empty() && v[0] == '/') {
      found = std::string(v);
    }
  }
  if (found) found = StripSlash(*found);
  return found;
}

std::string SpecialFolderPath(SpecialFolder which) {
  const std::string home = Home();
  // XDG_CONFIG_HOME and XDG_DATA_HOME count only when they are absolute; otherwise the default
  // under home is used.
  auto xdg = [&](const char* env, const char* fallback) {
    std::string v = Env(env);
    return (!v.empty() && v[0] == '/') ? StripSlash(v) : home + fallback;
  };
  const char* key = nullptr;
  const char* fallback = nullptr;
  switch (which) {
    case SpecialFolder::kHome:
      return home;
    case SpecialFolder::kConfig:
      return xdg("XDG_CONFIG_HOME", "/.config");
    case SpecialFolder::kData:
      return xdg("XDG_DATA_HOME", "/.local/share");
    case SpecialFolder::kDocuments:
      key = "XDG_DOCUMENTS_DIR", fallback = "/Documents";
      break;
    case SpecialFolder::kVideos:
      key = "XDG_VIDEOS_DIR", fallback = "/Videos";
      break;
    case SpecialFolder::kDesktop:
      key = "XDG_DESKTOP_DIR", fallback = "/Desktop";
      break;
    case SpecialFolder::kDownload:
      key = "XDG_DOWNLOAD_DIR", fallback = "/Downloads";
      break;
    case SpecialFolder::kMusic:
      key = "XDG_MUSIC_DIR", fallback = "/Music";
      break;
    case SpecialFolder::kPictures:
      key = "XDG_PICTURES_DIR", fallback = "/Pictures";
      break;
  }
  // For the user folders, the environment variable named by key comes first. Next comes the last
  // matching line in user-dirs.dirs under the config folder, and finally the default under home.
  const std::string env = Env(key);
  if (!env.empty() && env[0] == '/') return StripSlash(env);
  std::ifstream f(xdg("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    if (auto v = ParseUserDir(ss.str(), key, home)) return *v;
  }
  return home + fallback;
}

}  // namespace koa::sys
