/*
 * Tests drive and mount lookups against fake inputs. Temporary directories hold a mountinfo file
 * and a fake sysfs tree, and ScopedDriveSources points the code at them in the order mountinfo,
 * sysfs root, device directory. Device numbers are taken from stat of the temporary directory, so
 * real paths resolve to fake mounts through their device. The tests cover parsing, finding the
 * mount of a path, optical drives, drive types, folder identity and ISO volume labels.
 */
#include "platform/win32/system/drives.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace koa::sys {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX of t's buffer in place, and the whole tree is removed on
// destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "koa_drives_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Gives "major:minor" of the device holding p, in the form of mountinfo's third field.
std::string MajMin(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// A fake sysfs drive.
void AddDrive(const fs::path& sysfs, const std::string& name, const std::string& majmin, const char* type,
              const std::string& vendor, const std::string& model) {
  // Builds class/block/<name>/dev and the device files. The trailing spaces on vendor and model
  // check that they are trimmed, and a null type leaves the type file out.
  const fs::path d = sysfs / "class" / "block" / name;
  Write(d / "dev", majmin + "\n");
  if (type) Write(d / "device" / "type", std::string(type) + "\n");
  Write(d / "device" / "vendor", vendor + "    \n");
  Write(d / "device" / "model", model + "   \n");
  Write(d / "device" / "rev", "1.00\n");
}

TEST(Drives, MountInfoParsesEscapesOptionalFieldsAndSkipsJunk) {
  // Only three lines survive. The first has an escaped space (\040) and an optional field, and the
  // second has two optional fields. The garbage line, the non-numeric major and the relative mount
  // point are dropped, and the last line has no trailing newline.
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/my\\040disc rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "37 35 11:0 / /media/cd ro shared:5 propagation:x - iso9660 /dev/sr0 ro\n"
      "garbage line\n"
      "38 35 x:0 / /bad rw - ext4 /dev/sda1 rw\n"
      "39 35 0:50 / relative rw - tmpfs tmpfs rw\n"
      "40 35 0:51 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw";
  auto m = ParseMountInfo(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mount_point, "/mnt/my disc");
  EXPECT_EQ(m[0].root, "/mnt1");
  EXPECT_EQ(m[0].major, 98u);
  EXPECT_EQ(m[1].fs_type, "iso9660");
  EXPECT_EQ(m[1].source, "/dev/sr0");
  EXPECT_EQ(m[2].mount_point, "/run/user/1000");
  EXPECT_EQ(m[2].minor, 51u);
  // This machine's own table holds /proc (its root need not be a mount point, as under chroot).
  auto proc = ReadMountTable().OfPath("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->mount_point, "/proc");
  EXPECT_EQ(proc->fs_type, "proc");
}

TEST(Drives, DriveOfPathIsFoundByDeviceNotByText) {
  TempDir t;
  fs::create_directories(t.path / "disc" / "VIDEO_TS");
  fs::create_symlink(t.path / "disc", t.path / "link");
  const std::string mm = MajMin(t.path);
  // Two mounts of the same device (a bind mount): the one holding the path wins.
  Write(t.path / "mountinfo", "1 0 " + mm + " / /elsewhere rw - ext4 /dev/x rw\n" + "2 0 " + mm + " / " +
                                  t.path.string() + " rw - ext4 /dev/x rw\n" +
                                  "3 0 250:250 / / rw - ext4 /dev/other rw\n");
  ScopedDriveSources s({(t.path / "mountinfo").string(), (t.path / "sys").string(), "/dev"});
  auto mounts = ReadMountTable();
  // A direct spelling, one through a symlink and one with "..", each resolve to the mount at
  // t.path rather than /elsewhere, or / on device 250:250.
  for (const char* sub : {"disc/VIDEO_TS", "link/VIDEO_TS", "disc/../disc"}) {
    auto m = mounts.OfPath((t.path / sub).string());
    ASSERT_TRUE(m) << sub;
    EXPECT_EQ(m->mount_point, t.path.string()) << sub;
  }
  EXPECT_FALSE(mounts.OfPath((t.path / "missing").string()));
}

TEST(Drives, OpticalDrivesFromSysfsWithVendorModelAndMountPoint) {
  TempDir t;
  const fs::path sys = t.path / "sys";
  fs::create_directories(t.path / "media");
  const std::string mm = MajMin(t.path / "media");
  // The expected order is sr2, sr3, sr10, so numbers in names sort by value. sda (type 0) is left
  // out and the untyped sr3 is kept by its name. Only sr2 shares the media folder's device, so it
  // alone gets a mount point.
  AddDrive(sys, "sr10", "11:10", "5", "PIONEER", "DVD-RW DVR-221");
  AddDrive(sys, "sr2", mm, "5", "HL-DT-ST", "BD-RE  WH16NS40");
  AddDrive(sys, "sda", "8:0", "0", "ATA", "Disk");                // not optical
  AddDrive(sys, "sr3", "11:3", nullptr, "", "");                    // no type: the name tells
  Write(t.path / "mountinfo", "1 0 " + mm + " / " + (t.path / "media").string() + " ro - udf /dev/sr2 ro\n");
  ScopedDriveSources s({(t.path / "mountinfo").string(), sys.string(), "/dev"});
  auto drives = ReadOpticalDrives();
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].device, "/dev/sr2");
  EXPECT_EQ(drives[0].Caption(), "/dev/sr2 (HL-DT-ST BD-RE  WH16NS40)");
  EXPECT_EQ(drives[0].firmware, "1.00");
  EXPECT_EQ(drives[0].mount_point, (t.path / "media").string());
  EXPECT_EQ(drives[1].device, "/dev/sr3");
  // With empty vendor and model, the caption is the device alone, without parentheses.
  EXPECT_EQ(drives[1].Caption(), "/dev/sr3");
  EXPECT_EQ(drives[2].device, "/dev/sr10");
  EXPECT_EQ(drives[2].mount_point, "");
  auto d = OpticalDriveOfPath((t.path / "media").string());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->device, "/dev/sr2");
}

TEST(Drives, DriveTypeOfPath) {
  TempDir t;
  fs::create_directories(t.path / "f");
  const std::string mm = MajMin(t.path);
  const auto [maj, min] = std::pair(mm.substr(0, mm.find(':')), mm.substr(mm.find(':') + 1));
  const struct {
    const char* fs_type;
    const char* removable;  // of the fake block device, nullptr for none
    bool optical_drive;
    DriveType want;
  } cases[] = {
      {"ext4", "0", false, DriveType::kFixed},      {"ext4", nullptr, false, DriveType::kFixed},
      {"vfat", "1", false, DriveType::kRemovable},  {"tmpfs", nullptr, false, DriveType::kRam},
      {"nfs4", nullptr, false, DriveType::kRemote}, {"fuse.sshfs", nullptr, false, DriveType::kRemote},
      {"udf", nullptr, true, DriveType::kOptical},  {"iso9660", nullptr, false, DriveType::kOptical},
  };
  // Each case rebuilds sys and mountinfo. An ext4 mount stays fixed with or without a removable
  // file, vfat with removable 1 is removable, and tmpfs is RAM. nfs4 and fuse.sshfs are remote,
  // udf on the same device as an optical drive is optical, and so is iso9660 even without a drive.
  for (const auto& c : cases) {
    fs::remove_all(t.path / "sys");
    Write(t.path / "mountinfo",
          "1 0 " + mm + " / " + t.path.string() + " rw - " + c.fs_type + " /dev/x rw\n");
    if (c.removable) Write(t.path / "sys" / "dev" / "block" / mm / "removable", std::string(c.removable) + "\n");
    if (c.optical_drive) AddDrive(t.path / "sys", "sr0", mm, "5", "V", "M");
    ScopedDriveSources s({(t.path / "mountinfo").string(), (t.path / "sys").string(), "/dev"});
    EXPECT_EQ(DriveTypeOf((t.path / "f").string()), c.want) << c.fs_type;
    // A missing path and an empty string both give kNoRoot.
    EXPECT_EQ(DriveTypeOf((t.path / "missing" / "x").string()), DriveType::kNoRoot);
    EXPECT_EQ(DriveTypeOf(""), DriveType::kNoRoot);
  }
}

TEST(Drives, FolderIdentityIgnoresSpellingAndLinks) {
  TempDir t;
  fs::create_directories(t.path / "dvd" / "VIDEO_TS");
  fs::create_directories(t.path / "other");
  fs::create_symlink(t.path / "dvd", t.path / "alias");
  const std::string dvd = (t.path / "dvd").string();
  EXPECT_TRUE(SameFolder(dvd, (t.path / "alias").string()));
  EXPECT_TRUE(SameFolder(dvd, (t.path / "other" / ".." / "dvd/").string()));
  EXPECT_FALSE(SameFolder(dvd, (t.path / "other").string()));
  EXPECT_FALSE(SameFolder(dvd, (t.path / "missing").string()));
  // A folder that holds the DVD, however spelt.
  EXPECT_TRUE(IsSameOrInside(dvd, t.path.string()));
  EXPECT_TRUE(IsSameOrInside((t.path / "alias" / "VIDEO_TS").string(), dvd));
  EXPECT_TRUE(IsSameOrInside(dvd, (t.path / "alias").string()));
  EXPECT_FALSE(IsSameOrInside(t.path.string(), dvd));
  EXPECT_FALSE(IsSameOrInside((t.path / "other").string(), dvd));
  // The nearest existing folder climbs past the missing parts and drops a trailing slash.
  EXPECT_EQ(NearestExistingFolder((t.path / "dvd" / "a" / "b").string()), dvd);
  EXPECT_EQ(NearestExistingFolder(dvd + "/"), dvd);
}

// Seventeen 2048-byte sectors. Sector 16 gets type 1, the "CD001" signature at offset 1, and a
// 32-byte space-padded volume identifier at offset 40, which comes back trimmed.
TEST(Drives, VolumeLabelFromThePrimaryVolumeDescriptor) {
  TempDir t;
  std::string image(17 * 2048, '\0');
  image[16 * 2048] = 1;
  image.replace(16 * 2048 + 1, 5, "CD001");
  image.replace(16 * 2048 + 40, 32, "MY_MOVIE                        ");
  Write(t.path / "img.iso", image);
  EXPECT_EQ(VolumeLabel((t.path / "img.iso").string()), "MY_MOVIE");
  // A file without the signature, and a missing file, both give no label.
  Write(t.path / "plain", std::string(17 * 2048, 'x'));
  EXPECT_FALSE(VolumeLabel((t.path / "plain").string()));
  EXPECT_FALSE(VolumeLabel((t.path / "short").string()));
}

}  // namespace
}  // namespace koa::sys
