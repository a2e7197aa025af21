// A temporary home with XDG folders, and drives that are temporary folders.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/shell/shell_drives.h"

namespace koa::shell::testing {

namespace fs = std::filesystem;

// Each instance creates a fresh temporary root, points HOME and the XDG config and data variables
// into it, and installs a drive source; the destructor undoes all three and deletes the tree.
class ShellFixture {
 public:
  ShellFixture() {
    std::string t = (fs::temp_directory_path() / "koa_shell_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so t must be a writable buffer; root is taken
    // from its result.
    root = ::mkdtemp(t.data());
    home = root + "/home";
    fs::create_directories(home + "/.config");
    fs::create_directories(home + "/Desktop");
    fs::create_directories(home + "/.local/share/Trash/files");
    // The user-dirs file names the Desktop relative to $HOME, so the code under test has to expand
    // it to the fixture's home.
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
    fs::create_directories(root + "/disk");
    fs::create_directories(root + "/cd");
    Save("HOME", home);
    Save("XDG_CONFIG_HOME", home + "/.config");
    Save("XDG_DATA_HOME", home + "/.local/share");
    // Root is captured by value, so the source lists the filesystem root, the fixture's disk as a
    // fixed drive and its cd folder as a CD-ROM drive for as long as it stays installed.
    SetDriveSource([r = root] {
      return std::vector<ShellDrive>{{"/", DRIVE_FIXED, false},
                                     {r + "/disk", DRIVE_FIXED, false},
                                     {r + "/cd", DRIVE_CDROM, true}};
    });
  }
  ~ShellFixture() {
    SetDriveSource(nullptr);
    // A variable that was unset or empty before is unset again, since Save records both cases as
    // an empty string.
    for (auto& [k, v] : saved_) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    std::error_code ec;
    // Owner permissions are added back first so remove_all can enter and empty anything a test
    // made read-only; every error is absorbed into ec.
    for (auto& p : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec))
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  void Touch(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

  std::string root, home;

 private:
  void Save(const char* key, const std::string& value) {
    const char* old = getenv(key);
    // Records the prior value before overwriting, once per call, so the destructor can restore
    // each variable.
    saved_.emplace_back(key, old ? old : "");
    setenv(key, value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace koa::shell::testing
