// Drives, mounts and folder identity.
//
// A drive is keyed by its device node ("/dev/sr0"); its root is its current mount point (none while no
// disc is mounted); the drive of a path is the mounted file system holding it, found by the path's
// st_dev in the mount table. Paths are never compared by their first characters.
//
// Use:
//   koa::sys::MountTable mounts = koa::sys::ReadMountTable();        // /proc/self/mountinfo
//   auto m = mounts.OfPath("/home/me/film");                        // mount holding that folder
//   std::vector<koa::sys::OpticalDrive> drives = koa::sys::ReadOpticalDrives();  // sysfs, with mounts
//   auto d = koa::sys::OpticalDriveOfPath(path);                    // the optical drive holding path
//   koa::sys::DriveType t = koa::sys::DriveTypeOf(path);            // optical / ram / remote / ...
//   koa::sys::SameFolder(a, b), koa::sys::IsSameOrInside(folder, dvd)  // by device and inode
//
// Tests inject the sources: a ScopedDriveSources points the mount table at a mountinfo file of their
// own and the drive scan at a fake sysfs tree (class/block/<name>/{dev,removable,device/{type,vendor,
// model,rev}}), so any number of drives, with or without a mounted disc, can be made in a temp folder.
// The fake mountinfo's major:minor must be the st_dev of real folders for OfPath to find them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koa::sys {

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;         // the folder of the file system mounted here ("/" for a whole one)
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;  // "/dev/sr0", "server:/export", "tmpfs", ...
  dev_t Device() const;
};

// Parses the text of /proc/<pid>/mountinfo; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

class MountTable {
 public:
  MountTable() = default;
  explicit MountTable(std::vector<MountEntry> entries) : entries_(std::move(entries)) {}
  const std::vector<MountEntry>& Entries() const { return entries_; }
  // The mount whose file system holds the existing path (its st_dev), preferring the mount point that
  // contains the path's canonical form, then the last one mounted. Nothing for a missing path.
  std::optional<MountEntry> OfPath(const std::string& path) const;
  // Every mount of the device major:minor, in mount order.
  std::vector<MountEntry> OfDevice(unsigned major, unsigned minor) const;

 private:
  std::vector<MountEntry> entries_;
};

struct DriveSources {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sysfs = "/sys";
  std::string dev = "/dev";
};
// Installs other sources for the lifetime of the object (tests).
class ScopedDriveSources {
 public:
  explicit ScopedDriveSources(DriveSources s);
  ~ScopedDriveSources();
  ScopedDriveSources(const ScopedDriveSources&) = delete;
  ScopedDriveSources& operator=(const ScopedDriveSources&) = delete;

 private:
  DriveSources old_;
};
const DriveSources& CurrentDriveSources();

MountTable ReadMountTable();

struct OpticalDrive {
  std::string device;  // "/dev/sr0": the key
  std::string name;    // "sr0"
  unsigned major = 0, minor = 0;
  std::string vendor, model, firmware;  // trimmed inquiry strings
  std::string mount_point;              // "" when no disc is mounted
  // "/dev/sr0 (Vendor Model)" for lists.
  std::string Caption() const;
};

// Optical drives (SCSI type 5, or sr*), sorted by device node, each with its current mount point.
std::vector<OpticalDrive> ReadOpticalDrives();
std::vector<OpticalDrive> ReadOpticalDrives(const MountTable& mounts);
// The optical drive whose mounted disc holds path.
std::optional<OpticalDrive> OpticalDriveOfPath(const std::string& path);

enum class DriveType : int {
  kUnknown = 0,
  kNoRoot = 1,  // the path does not exist
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kOptical = 5,
  kRam = 6
};
DriveType DriveTypeOf(const std::string& path);

// The volume label of an ISO 9660 (or UDF bridge) image or disc: bytes 40-71 of sector 16, trimmed.
std::optional<std::string> VolumeLabel(const std::string& device_or_image);

// Folder identity by device and inode (follows links).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path);
// Both exist and are the same file system object.
bool SameFolder(const std::string& a, const std::string& b);
// folder is inner itself or one of its ancestors (walking ".." by identity, so links and spelling do
// not matter). False when either does not exist.
bool IsSameOrInside(const std::string& inner, const std::string& folder);

// The deepest existing folder on the way to path (path itself when it exists); "" when none.
std::string NearestExistingFolder(const std::string& path);

}  // namespace koa::sys
