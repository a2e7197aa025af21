// Words for a write that failed for want of room, shared by the tools that write copies.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace koa::tools {

// The folder a path lies in ("." for a bare name).
inline std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// "the disk of FOLDER (mounted at MOUNT)": the mount point is the last folder on the way up from
// the nearest existing one that lies on the same file system.
inline std::string DiskOf(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec) p = folder;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0 && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  fs::path mount = p;
  for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
    struct stat ust {};
    if (::stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) break;
    mount = up;
    if (up == up.parent_path()) break;
  }
  return "the disk of " + folder + " (mounted at " + mount.string() + ")";
}

// Whether a failed write into folder failed for want of room: the error of the last write says so,
// or the file system holding the folder has no block left for us.
inline bool DiskIsFull(const std::string& folder, int err) {
  if (err == ENOSPC || err == EDQUOT) return true;
  struct statvfs fs {};
  return ::statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0;
}

}  // namespace koa::tools
