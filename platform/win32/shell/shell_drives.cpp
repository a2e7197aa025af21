#include "platform/win32/shell/shell_drives.h"

#include <stdlib.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/win32/system/drives.h"

namespace koa::shell {
namespace {

std::mutex g_mutex;
DriveSource g_source;

bool Under(const std::string& path, std::string_view folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The mounts a user thinks of as drives: the root file system, and what is mounted under /media, /mnt
// or /run/media (disks, sticks, discs, network shares, RAM disks). Pseudo file systems, system
// folders and file bind mounts are not drives.
std::vector<ShellDrive> DefaultDrives() {
  std::vector<ShellDrive> out{ShellDrive{"/", DRIVE_FIXED, false}};
  const sys::MountTable mounts = sys::ReadMountTable();
  for (const auto& m : mounts.Entries()) {
    if (m.mount_point == "/") continue;
    if (!Under(m.mount_point, "/media") && !Under(m.mount_point, "/mnt") &&
        !Under(m.mount_point, "/run/media"))
      continue;
    if (m.root != "/") continue;  // a bind mount of a folder or file
    ShellDrive d{m.mount_point, DRIVE_FIXED, false};
    // Network shares are classified by their source, never touched: a dead server would hang us.
    const bool remote =
        m.source.find(':') != std::string::npos || m.source.rfind("//", 0) == 0 || m.fs_type == "fuse.sshfs";
    if (remote) {
      d.type = DRIVE_REMOTE;
    } else {
      d.type = static_cast<unsigned>(sys::DriveTypeOf(m.mount_point));
      struct statvfs vfs;
      d.read_only = statvfs(m.mount_point.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
    }
    bool seen = false;
    for (auto& e : out)
      if (e.root == d.root) e = d, seen = true;  // the last mount on a folder is the one seen
    if (!seen) out.push_back(std::move(d));
  }
  // Every optical drive: one with a disc is the disc's mount, wherever it is mounted; one without
  // has its device node for a root.
  for (const auto& o : sys::ReadOpticalDrives(mounts)) {
    const std::string root = o.mount_point.empty() ? o.device : o.mount_point;
    auto it = std::find_if(out.begin(), out.end(), [&](const ShellDrive& e) { return e.root == root; });
    if (it == out.end()) it = out.insert(out.end(), ShellDrive{root, DRIVE_CDROM, true, {}});
    it->type = DRIVE_CDROM;
    it->device = o.device;
    if (o.mount_point.empty()) it->read_only = true;
  }
  return out;
}

// The real path of an existing path, so that a link into a drive finds that drive.
std::string RealPathOf(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : path;
}

bool HoldsPath(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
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
    source = g_source;
  }
  return source ? source() : DefaultDrives();
}

std::optional<ShellDrive> DriveOfPath(const std::string& given) {
  const std::string path = RealPathOf(given);
  std::optional<ShellDrive> best;
  for (auto& d : Drives()) {
    if (HoldsPath(d.root, path) && (!best || d.root.size() > best->root.size())) best = std::move(d);
  }
  return best;
}

bool IsEmptyDriveRoot(const std::string& root) {
  const std::string& dev = sys::CurrentDriveSources().dev;
  return root.size() > dev.size() + 1 && root.compare(0, dev.size(), dev) == 0 && root[dev.size()] == '/';
}

unsigned GetDriveType(const std::string& path) {
  const auto d = DriveOfPath(path);
  return d ? d->type : DRIVE_NO_ROOT_DIR;
}

}  // namespace koa::shell
