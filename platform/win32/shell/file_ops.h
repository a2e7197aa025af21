// Folder operations that never lose data: a rename never replaces an existing name, a delete never
// follows a symbolic link nor enters another mounted file system, and drive roots, mount points, the
// home, desktop and trash folders are never deleted. No name ever reaches a shell.
#pragma once

#include <string>
#include <string_view>

namespace koa::shell {

enum class OpResult {
  kOk,
  kBadName,      // a name with '/' or NUL, empty, "." or ".."
  kNotAPath,     // not an absolute file-system path
  kExists,       // the new name is taken
  kNotFound,
  kProtected,    // a drive root, mount point, home, desktop or trash folder, or the root
  kReadOnly,     // a file whose owner write bit is clear is kept
  kOtherDevice,  // a folder on another file system is not entered
  kUnsupported,  // the file system cannot rename without the risk of replacing
  kFailed,       // the system refused (errno kept by the caller's message)
  kIncomplete,   // a folder delete left entries behind (dot-folders, read-only files, mounts)
};

// A user-facing sentence for a result.
std::string OpResultText(OpResult r);

// Whether a name typed by the user may name an entry: not empty, not "." or "..", no '/' or NUL.
bool IsValidEntryName(std::string_view name);

// Collapses every run of '/' to one.
std::string CollapseSlashes(std::string_view path);

// Whether a folder must never be deleted: "/", a mount point (its device differs from its parent's,
// or a listed drive root), the home, desktop or trash folder.
bool IsProtectedFolder(const std::string& path);

// mkdir(path) with mode 0777 (the umask applies); kExists when the name is taken.
OpResult CreateFolder(const std::string& path);

// Renames within one folder: from and to are full paths whose last components differ; never replaces.
OpResult RenameEntry(const std::string& from, const std::string& to);

// Deletes a file or a link (never its target); a file whose owner write bit is clear is kept.
OpResult DeleteEntry(const std::string& path);

// Deletes a folder and what it holds, walking by descriptor: links are unlinked, never followed
// (also when path itself is a link); folders on another file system are not entered; folders whose
// names begin with '.' are kept, as are read-only files. kOk only when the folder itself is gone.
OpResult DeleteFolderTree(const std::string& path);

}  // namespace koa::shell
