// The drives the shell namespace shows: mounted file systems, each with its root (mount point) and
// kind. The list comes from a replaceable source, so tests show folders of their own as drives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace koa::shell {

// Drive kinds, numbered as the platform's drive-type query answers them.
enum : unsigned {
  DRIVE_UNKNOWN = 0,
  DRIVE_NO_ROOT_DIR = 1,
  DRIVE_REMOVABLE = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
  DRIVE_RAMDISK = 6,
};

struct ShellDrive {
  ShellDrive(std::string root_ = {}, unsigned type_ = DRIVE_FIXED, bool read_only_ = false,
             std::string device_ = {})
      : root(std::move(root_)), type(type_), read_only(read_only_), device(std::move(device_)) {}
  // Mount point, absolute, no trailing '/' except for "/" itself; for an optical drive without a
  // mounted disc, its device node (a drive that opens empty).
  std::string root;
  unsigned type = DRIVE_FIXED;
  bool read_only = false;
  std::string device;  // an optical drive's device node ("/dev/sr0"); empty for other drives
};

using DriveSource = std::function<std::vector<ShellDrive>()>;
// Replaces where the drives come from; an empty function restores the default: "/", the file
// systems mounted under /media, /mnt and /run/media, from the program's mount table, and every
// optical drive the system reports (sysfs), with or without a disc.
void SetDriveSource(DriveSource source);
std::vector<ShellDrive> Drives();
// Whether a drive root is an optical drive's device node: the drive has no disc mounted.
bool IsEmptyDriveRoot(const std::string& root);

// The drive holding an absolute path: the listed drive whose root is the longest prefix, in whole
// components, of the path's real form (links resolved). None when no listed drive holds it.
std::optional<ShellDrive> DriveOfPath(const std::string& path);
// The kind of the drive holding path; DRIVE_NO_ROOT_DIR when no listed drive holds it.
unsigned GetDriveType(const std::string& path);

}  // namespace koa::shell
