/*
 * Finds mounts, optical drives and drive kinds on Linux by reading the mount table and the sysfs
 * block tree, at the locations held in the swappable DriveSources. ReadMountTable parses mountinfo
 * into a MountTable, and ReadOpticalDrives scans class/block in sysfs and attaches each drive's
 * whole-file-system mount from that table. OpticalDriveOfPath and DriveTypeOf both start from
 * MountTable::OfPath, which matches a path's st_dev against the mount entries, and then compare
 * the result against the drive list. VolumeLabel reads the ISO 9660 descriptor straight from the
 * device or image, and the identity helpers compare paths by device and inode rather than by
 * spelling.
 */
#include "platform/win32/system/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace koa::sys {
namespace {

namespace fs = std::filesystem;

// These function-local statics are built on first use. The mutex is taken only by
// ScopedDriveSources when it swaps sources in and out; readers call Sources() without it.
std::mutex& SourcesMutex() {
  static std::mutex m;
  return m;
}
DriveSources& Sources() {
  static DriveSources s;
  return s;
}

// Reads at most limit bytes; the buffer grows with what the file holds, not with the limit (the mount
// table is read several times per DVD open and is a few kilobytes).
std::string ReadSmallFile(const std::string& path, std::size_t limit = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string s;
  char chunk[4096];
  // Each read asks for no more than the bytes still allowed, so with a limit of 64 a longer file
  // yields exactly 64 bytes. A missing file gives an empty string, which callers treat like an
  // absent attribute.
  while (s.size() < limit) {
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, limit - s.size())));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    s.append(chunk, static_cast<std::size_t>(got));
    if (!in) break;  // the end of the file
  }
  return s;
}

std::string Trim(std::string s) {
  // NUL counts as blank as well as whitespace, so a sysfs value such as "5" followed by a newline
  // trims to "5", and padded inquiry strings lose their padding.
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash becomes one byte only when three octal digits follow it, the first in 0-3 so the
    // value fits in a byte. For example, "\040" gives 0*64+4*8+0 = 32, a blank. Any other
    // backslash is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ParseMajorMinor(std::string_view s, unsigned& major, unsigned& minor) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return false;
  unsigned long a = 0, b = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    // The check before each step keeps a at or below 268435455 before it is multiplied, so a*10+9
    // stays below 2^32 and the cast to unsigned loses nothing. "11:0" gives 11 and 0, while ":0",
    // "11:" and "1a:0" fail.
    if (s[i] < '0' || s[i] > '9' || a > 0xFFFFFFF) return false;
    a = a * 10 + static_cast<unsigned>(s[i] - '0');
  }
  for (std::size_t i = colon + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9' || b > 0xFFFFFFF) return false;
    b = b * 10 + static_cast<unsigned>(s[i] - '0');
  }
  major = static_cast<unsigned>(a);
  minor = static_cast<unsigned>(b);
  return true;
}

// Splits on single spaces only and drops empty fields, so runs of blanks collapse; a tab stays
// inside its field.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// Compares whole path components: "/home" holds "/home" and "/home/me" but not "/homework", and
// the root holds every absolute path.
bool IsAncestorOrSelf(const std::string& folder, const std::string& path) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

dev_t MountEntry::Device() const { return makedev(major, minor); }

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto f = Split(line);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // Requires at least six fields before the "-" separator and two after it (fstype and source).
    // There may be any number of optional fields in between, so the separator is searched for
    // rather than taken at a fixed index.
    if (f.size() < 7 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    MountEntry e;
    if (!ParseMajorMinor(f[2], e.major, e.minor)) continue;
    e.root = Unescape(f[3]);
    e.mount_point = Unescape(f[4]);
    e.fs_type = Unescape(dash[1]);
    e.source = Unescape(dash[2]);
    // Entries whose unescaped mount point is not absolute are dropped, so OfPath only ever
    // compares absolute mount points.
    if (e.mount_point.empty() || e.mount_point[0] != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<MountEntry> MountTable::OfPath(const std::string& path) const {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  const std::string canon = fs::weakly_canonical(path, ec).string();
  const unsigned maj = ::major(st.st_dev), min = ::minor(st.st_dev);
  const MountEntry* best = nullptr;
  std::size_t best_len = 0;
  // Only entries of the path's own device compete. A mount point that holds the canonical path
  // scores its length plus one, so the root scores 2 rather than 0, and all other entries score 0.
  // With "/" and "/home" on one device and the path "/home/me/film", "/home" wins with 6. Ties,
  // including the case where every entry scores 0 because canonicalizing failed, go to the later
  // entry through >=.
  for (const auto& e : entries_) {
    if (e.major != maj || e.minor != min) continue;
    const bool holds = !ec && IsAncestorOrSelf(e.mount_point, canon);
    const std::size_t len = holds ? e.mount_point.size() + 1 : 0;
    if (!best || len >= best_len) {
      best = &e;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<MountEntry> MountTable::OfDevice(unsigned major, unsigned minor) const {
  std::vector<MountEntry> out;
  for (const auto& e : entries_)
    if (e.major == major && e.minor == minor) out.push_back(e);
  return out;
}

// Saves the sources in force and installs s; the destructor puts the saved ones back, so nested
// scopes restore in reverse order of creation.
ScopedDriveSources::ScopedDriveSources(DriveSources s) {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  old_ = Sources();
  Sources() = std::move(s);
}
ScopedDriveSources::~ScopedDriveSources() {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  Sources() = std::move(old_);
}
const DriveSources& CurrentDriveSources() { return Sources(); }

// The mount table is capped at 8 MiB (8 << 20 bytes).
MountTable ReadMountTable() { return MountTable(ParseMountInfo(ReadSmallFile(Sources().mountinfo, 8 << 20))); }

std::string OpticalDrive::Caption() const {
  std::string vm = Trim(vendor + " " + model);
  return vm.empty() ? device : device + " (" + vm + ")";
}

std::vector<OpticalDrive> ReadOpticalDrives(const MountTable& mounts) {
  std::vector<OpticalDrive> out;
  const fs::path block = fs::path(Sources().sysfs) / "class" / "block";
  std::error_code ec;
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const fs::path dir = it->path();
    const std::string type = Trim(ReadSmallFile((dir / "device" / "type").string(), 64));
    // A device/type of "5" marks an optical drive. Only when that file is missing or empty does an
    // "sr" name count instead, so a device reporting any other type is skipped even if it is named
    // sr.
    const bool optical = type == "5" || (type.empty() && name.rfind("sr", 0) == 0);
    if (!optical) continue;
    OpticalDrive d;
    d.name = name;
    d.device = Sources().dev + "/" + name;
    // The dev attribute holds "major:minor"; a drive without a parsable one is left out of the
    // list.
    if (!ParseMajorMinor(Trim(ReadSmallFile((dir / "dev").string(), 64)), d.major, d.minor)) continue;
    d.vendor = Trim(ReadSmallFile((dir / "device" / "vendor").string(), 256));
    d.model = Trim(ReadSmallFile((dir / "device" / "model").string(), 256));
    d.firmware = Trim(ReadSmallFile((dir / "device" / "rev").string(), 256));
    auto m = mounts.OfDevice(d.major, d.minor);
    // Only a mount whose root is "/" sets mount_point, meaning the whole disc rather than a bind
    // mount of one of its folders. The first such mount in mount order is taken, and if there is
    // none, mount_point stays empty.
    for (const auto& e : m)
      if (e.root == "/") {
        d.mount_point = e.mount_point;
        break;
      }
    out.push_back(std::move(d));
  }
  // Shorter device names sort first, then by text, so "/dev/sr2" (8 characters) comes before
  // "/dev/sr10" (9).
  std::sort(out.begin(), out.end(), [](const OpticalDrive& a, const OpticalDrive& b) {
    // sr2 before sr10
    if (a.device.size() != b.device.size()) return a.device.size() < b.device.size();
    return a.device < b.device;
  });
  return out;
}

std::vector<OpticalDrive> ReadOpticalDrives() { return ReadOpticalDrives(ReadMountTable()); }

std::optional<OpticalDrive> OpticalDriveOfPath(const std::string& path) {
  // A single mount table read serves both the path lookup and the drive scan, so both work from
  // the same snapshot.
  MountTable mounts = ReadMountTable();
  auto m = mounts.OfPath(path);
  if (!m) return std::nullopt;
  for (auto& d : ReadOpticalDrives(mounts))
    if (d.major == m->major && d.minor == m->minor) return d;
  return std::nullopt;
}

DriveType DriveTypeOf(const std::string& path) {
  if (path.empty()) return DriveType::kNoRoot;
  MountTable mounts = ReadMountTable();
  auto m = mounts.OfPath(path);
  // When no mount matches the device, a path that stat cannot reach is kNoRoot and an existing one
  // is kUnknown.
  if (!m) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 ? DriveType::kNoRoot : DriveType::kUnknown;
  }
  // The tests run in order: drive match, RAM file systems, network file systems, disc file
  // systems, then the removable flag. The first one that fits decides the result.
  for (auto& d : ReadOpticalDrives(mounts))
    if (d.major == m->major && d.minor == m->minor) return DriveType::kOptical;
  static const char* const kRam[] = {"tmpfs", "ramfs"};
  static const char* const kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "afs",
                                        "ceph", "glusterfs", "davfs", "fuse.davfs2"};
  for (auto* t : kRam)
    if (m->fs_type == t) return DriveType::kRam;
  for (auto* t : kRemote)
    if (m->fs_type == t) return DriveType::kRemote;
  if (m->fs_type == "iso9660" || m->fs_type == "udf") {
    // a disc image mounted through a loop device counts as the optical medium it holds
    return DriveType::kOptical;
  }
  // removable flag: on the block device, or on the disk a partition belongs to
  const fs::path dev = fs::path(Sources().sysfs) / "dev" / "block" /
                       (std::to_string(m->major) + ":" + std::to_string(m->minor));
  std::string rem = Trim(ReadSmallFile((dev / "removable").string(), 16));
  // When the device's own node gives nothing, the removable file of its parent directory is read
  // instead; for a partition, that parent is the whole disk. Any value other than "1" counts as
  // fixed.
  if (rem.empty()) rem = Trim(ReadSmallFile((dev / ".." / "removable").string(), 16));
  if (rem == "1") return DriveType::kRemovable;
  return DriveType::kFixed;
}

std::optional<std::string> VolumeLabel(const std::string& device_or_image) {
  int fd = ::open(device_or_image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  unsigned char pvd[72];
  // Sector 16, with 2048-byte sectors, starts at byte 32768. The 72 bytes read cover the type
  // byte, the identifier at bytes 1-5 and the label at bytes 40-71. A short read gives nothing.
  const ssize_t n = ::pread(fd, pvd, sizeof pvd, 16 * 2048);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof pvd)) return std::nullopt;
  // primary volume descriptor: type 1, "CD001", version 1
  if (pvd[0] != 1 || std::string_view(reinterpret_cast<const char*>(pvd + 1), 5) != "CD001") return std::nullopt;
  // The 32-byte label field is padded, and Trim removes trailing blanks and NULs.
  return Trim(std::string(reinterpret_cast<const char*>(pvd + 40), 32));
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool SameFolder(const std::string& a, const std::string& b) {
  auto x = IdentityOf(a), y = IdentityOf(b);
  return x && y && *x == *y;
}

bool IsSameOrInside(const std::string& inner, const std::string& folder) {
  auto target = IdentityOf(folder);
  if (!target) return false;
  std::error_code ec;
  fs::path p = fs::canonical(inner, ec);
  if (ec) return false;
  // Walks up from the canonical inner path, comparing each level's device and inode with those of
  // folder. For "/a/b" it tries "/a/b", then "/a", then "/"; at "/" has_relative_path is false and
  // the walk ends.
  for (;;) {
    auto id = IdentityOf(p.string());
    if (id && *id == *target) return true;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

std::string NearestExistingFolder(const std::string& path) {
  if (path.empty()) return {};
  fs::path p = fs::path(path).lexically_normal();
  // lexically_normal first resolves "." and ".." by text alone. Each level is then stat'ed until a
  // directory turns up: "/media/disc/VIDEO_TS/x" gives "/media/disc" when only that level exists.
  // Trailing slashes are stripped, but "/" stays as it is.
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string s = p.string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    }
    if (!p.has_relative_path()) return {};
    p = p.parent_path();
  }
}

}  // namespace koa::sys
