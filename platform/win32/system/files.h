// Files, folders, special folders and disk space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koa::sys {

enum class PathKind { kNone, kFile, kDirectory, kSymlink, kOther };

// What is at path. With follow_links false a symbolic link answers kSymlink.
PathKind KindOf(const std::string& path, bool follow_links = true);

// The real path of the running executable ("" when it cannot be read).
std::string ExecutablePath();

// Writes data to a temporary file beside path, flushes it and renames it into place. A failure leaves
// no partial file and answers false.
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Bytes available to an unprivileged caller on the file system holding path.
std::optional<std::uint64_t> FreeBytes(const std::string& path);

// $TMPDIR, else /tmp; never with a trailing '/'.
std::string TempDirectory();

// The per-user runtime folder ($XDG_RUNTIME_DIR, else a private folder under the temporary folder that
// is created with mode 0700 and must belong to this user). "" when no safe folder is available.
std::string UserRuntimeDirectory();

enum class SpecialFolder {
  kHome,
  kConfig,
  kData,
  kDocuments,
  kVideos,
  kDesktop,
  kDownload,
  kMusic,
  kPictures
};
// The folder, from the XDG environment and user-dirs.dirs, with the XDG defaults; never a trailing '/'.
std::string SpecialFolderPath(SpecialFolder which);
// Reads one XDG_*_DIR entry from the text of a user-dirs.dirs file ("$HOME/" expanded with home).
std::optional<std::string> ParseUserDir(std::string_view text, std::string_view key, const std::string& home);

}  // namespace koa::sys
