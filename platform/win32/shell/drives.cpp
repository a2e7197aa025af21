/*
 * Keeps a replaceable drive source under a mutex, with "/" as the only default drive. It maps a
 * path to the listed drive whose root is the path's longest whole-component prefix.
 */
#include "platform/win32/shell/drives.h"

#include <mutex>

namespace koa::shell {
namespace {

std::mutex g_mutex;
DriveSource g_source;

std::vector<ShellDrive> DefaultDrives() { return {ShellDrive{"/", DRIVE_FIXED, false}}; }

bool HoldsPath(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  // Root "/mnt/a" holds "/mnt/a" and "/mnt/a/x", but not "/mnt/ab".
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

void SetDriveSource(DriveSource source) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(source);
}

std::vector<ShellDrive> Drives() {
  DriveSource source;
  {
    std::lock_guard lock(g_mutex);
    // The source is copied under the lock and called after the lock is released, so a slow source
    // never holds the mutex.
    source = g_source;
  }
  return source ? source() : DefaultDrives();
}

std::optional<ShellDrive> DriveOfPath(const std::string& path) {
  std::optional<ShellDrive> best;
  for (auto& d : Drives()) {
    if (HoldsPath(d.root, path) && (!best || d.root.size() > best->root.size())) best = std::move(d);
  }
  return best;
}

unsigned GetDriveType(const std::string& path) {
  const auto d = DriveOfPath(path);
  return d ? d->type : DRIVE_NO_ROOT_DIR;
}

}  // namespace koa::shell
