/*
 * Implements the file-system helpers over POSIX calls: path tests and wildcard lookup, tree sizes
 * and counts, free space, file and tree copying, descriptor-based folder deletion, version-block
 * lookup, drive-string parsing, name generation and the shut-down request. The tree walkers get
 * their entries from List, which returns sorted names, and the recursive ones stop at kMaxDepth
 * levels. CopyDirectory fills a thread-local progress record at level 0 and sends every nested
 * file copy through CopyProgressRelay, so one caller routine sees byte counts for the whole tree.
 * The shut-down command runs through a replaceable function held in a function-local static.
 */
#include "app/koa_utils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "app/version_block.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/output_file.h"
#include "platform/win32/system/process.h"

namespace KOAUTILS {
namespace sys = koa::sys;
namespace {

// Deepest level the recursive walkers and CopyDirectory descend to; below it SizeBelow and
// CountBelow add nothing and CopyDirectory fails.
constexpr int kMaxDepth = 512;

// Appends one '/' unless one is already there; an empty path becomes "/".
std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// Strips trailing slashes but keeps a lone "/", so the root stays the root.
std::string WithoutSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// '*' any run, '?' any one byte; everything else literal.
bool WildMatch(const char* pattern, const char* name) {
  // star holds the last '*' seen and resume the name position it was matched from; on a mismatch
  // the star absorbs one more byte and matching restarts after it. For "a*c" on "abbc" the star
  // first takes nothing and 'c' fails on 'b', then it takes "b" and fails again, then it takes
  // "bb" and 'c' matches the last byte.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '?' || (*pattern != '*' && *pattern == *name)) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // Trailing stars match the empty rest; any other pattern left over means no match.
  return *pattern == '\0';
}

// The entries of a folder except "." and "..", sorted; empty when it cannot be listed.
std::vector<std::string> List(const std::string& folder) {
  // A folder that cannot be opened, or a path that is not a folder (O_DIRECTORY), yields an empty
  // list, which callers treat like an empty folder.
  const koa::sys::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.fd >= 0 ? koa::sys::NamesIn(dir.fd) : std::vector<std::string>();
}

// The first entry matching Path (with wildcards in its last component), followed through links.
bool FirstMatch(const std::string& path_in, struct stat& st) {
  if (path_in.empty()) return false;
  const std::string path = WithoutSlash(path_in);
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Without a wildcard the path is looked up directly, and stat follows links, so a link to
  // nothing counts as no match.
  if (name.find_first_of("*?") == std::string::npos) return ::stat(path.c_str(), &st) == 0;
  // A bare pattern searches the current folder and "/x*" searches the root.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // List is sorted, so the first match is first in that order; an entry that matches but cannot be
  // stat'ed is passed over for the next one.
  for (const auto& entry : List(folder)) {
    if (WildMatch(name.c_str(), entry.c_str()) && ::stat((WithSlash(folder) + entry).c_str(), &st) == 0)
      return true;
  }
  return false;
}

std::uint64_t SizeBelow(const std::string& folder, int depth) {
  if (depth > kMaxDepth) return 0;
  std::uint64_t total = 0;
  for (const auto& name : List(folder)) {
    const std::string p = WithSlash(folder) + name;
    struct stat st {};
    // lstat does not follow links: a link to a folder is neither descended into nor sized, and an
    // entry that vanished or cannot be read is skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += SizeBelow(p, depth + 1);
    else if (S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

int CountBelow(const std::string& folder, bool recursive, int depth) {
  if (depth > kMaxDepth) return 0;
  int count = 0;
  for (const auto& name : List(folder)) {
    const std::string p = WithSlash(folder) + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Everything that is not a folder, links and special files included, counts as one file;
    // folders themselves are never counted.
    if (!S_ISDIR(st.st_mode))
      ++count;
    else if (recursive)
      count += CountBelow(p, true, depth + 1);
  }
  return count;
}

// Progress of the tree copy running on this thread.
struct TreeProgress {
  // Bytes of the files already finished in the current tree copy; total is the tree size measured
  // before copying starts.
  std::int64_t copied = 0;
  std::int64_t total = 0;
  CopyProgressRoutine routine = nullptr;
};
// Copies on different threads keep separate records; nested CopyDirectory calls on one thread
// share the record set by their level-0 call.
thread_local TreeProgress g_tree;

std::uint32_t CopyProgressRelay(std::int64_t, std::int64_t transferred, std::int64_t stream_size,
                                std::int64_t stream_transferred, std::uint32_t stream, std::uint32_t reason,
                                int src, int dst, void* data) {
  // Adds the bytes of finished files to the current file's count, so the caller sees progress
  // through the whole tree: with 300 bytes finished and 50 of the next file done, it reports 350
  // against the total.
  if (g_tree.routine)
    g_tree.routine(g_tree.total, g_tree.copied + transferred, stream_size, stream_transferred, stream, reason,
                   src, dst, data);
  return PROGRESS_CONTINUE;  // cancelling goes through the cancel flag
}

bool MakeFolders(const std::string& path) {
  std::string p = WithoutSlash(path);
  // An existing folder ends the recursion; otherwise the parent chain is created first, from the
  // top down.
  if (sys::KindOf(p) == sys::PathKind::kDirectory) return true;
  const std::size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(p.substr(0, slash))) return false;
  // EEXIST is accepted only when the path is now a folder, so a folder made meanwhile by someone
  // else counts as success but a file of that name does not.
  return ::mkdir(p.c_str(), 0777) == 0 || (errno == EEXIST && sys::KindOf(p) == sys::PathKind::kDirectory);
}

bool CopyLink(const std::string& source, const std::string& dest, std::uint32_t flags) {
  std::vector<char> target(4096);
  // One byte is kept free for the terminator, which readlink does not write.
  const ssize_t n = ::readlink(source.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  target[static_cast<std::size_t>(n)] = '\0';
  if (::symlink(target.data(), dest.c_str()) == 0) return true;
  // With COPY_FILE_FAIL_IF_EXISTS an existing destination is an error; otherwise a non-folder in
  // the way is removed and the link made again, while an existing folder is never replaced.
  if (errno != EEXIST || (flags & COPY_FILE_FAIL_IF_EXISTS)) return false;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ::unlink(dest.c_str()) != 0) return false;
  return ::symlink(target.data(), dest.c_str()) == 0;
}

ShutdownRunner& Runner() {
  // Built once on first use; ShutdownWindows and SetShutdownRunner both reach it through this
  // reference, so a replacement lasts for the rest of the run.
  static ShutdownRunner runner = [](const std::vector<std::string>& argv) {
    auto p = koa::sys::Process::Start(argv);
    // Success only when the command started, ended within 60 seconds and exited normally with
    // status 0.
    if (!p || !p->Wait(std::chrono::seconds(60))) return false;
    return p->Status() && WIFEXITED(*p->Status()) && WEXITSTATUS(*p->Status()) == 0;
  };
  return runner;
}

}  // namespace

std::int16_t FileExists(const std::string& Path) {
  struct stat st {};
  // The match is resolved through links, so a link to a folder reports 2.
  if (!FirstMatch(Path, st)) return 0;
  return S_ISDIR(st.st_mode) ? 2 : 1;
}

bool IsFile(const std::string& Path) {
  return sys::KindOf(Path) == sys::PathKind::kFile;
}

bool DirectoryExists(const std::string& Path) {
  return sys::KindOf(Path) == sys::PathKind::kDirectory;
}

std::uint64_t FileSize(const std::string& Path) {
  struct stat st {};
  return FirstMatch(Path, st) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t DirectorySize(const std::string& Path) {
  return SizeBelow(Path, 0);
}

bool IsDirectoryEmpty(const std::string& Path) {
  // A missing folder counts as empty.
  if (!DirectoryExists(Path)) return true;
  return List(Path).empty();
}

int FileCount(const std::string& Path, bool Recursive) {
  return CountBelow(Path, Recursive, 0);
}

std::int64_t DiskFree(std::string Path) {
  if (Path.empty()) return 0;
  // A path starting with a backslash is taken as a network path and gets a fixed value without any
  // file system being asked.
  if (Path[0] == '\\') return 209715200;
  // The file system that holds Path: that of its nearest existing folder.
  while (sys::KindOf(Path) == sys::PathKind::kNone) {
    // "/mnt/d/new/file.iso" with only "/mnt/d" present steps to "/mnt/d/new" and then to "/mnt/d";
    // a relative name with no slash falls back to ".", and "/x" steps to "/".
    const std::size_t slash = WithoutSlash(Path).rfind('/');
    if (slash == std::string::npos) {
      Path = ".";
      break;
    }
    Path = slash == 0 ? "/" : Path.substr(0, slash);
  }
  const auto free = sys::FreeBytes(Path);
  // -1 when the free-space query fails.
  return free ? static_cast<std::int64_t>(*free) : -1;
}

bool GetDiskFreeSpaceA(const std::string& Path, std::int64_t& FreeBytes) {
  // Unlike DiskFree, no parent folder is tried, and FreeBytes is left unchanged on failure.
  const auto free = sys::FreeBytes(Path);
  if (!free) return false;
  FreeBytes = static_cast<std::int64_t>(*free);
  return true;
}

bool CopyFileA(const std::string& Source, const std::string& Dest, CopyProgressRoutine Progress, int* Cancel,
               std::uint32_t Flags) {
  // The source stays open for the whole copy, and its descriptor is passed to Progress.
  const int in = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  // Only a regular source is copied; with COPY_FILE_FAIL_IF_EXISTS an existing Dest fails before
  // any data is written, and the final rename checks again.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) ||
      ((Flags & COPY_FILE_FAIL_IF_EXISTS) && sys::KindOf(Dest, false) != sys::PathKind::kNone)) {
    ::close(in);
    return false;
  }
  std::string tmp = Dest + ".partXXXXXX";
  // mkostemp replaces the six X with a unique suffix and creates the file exclusively; it lies in
  // Dest's folder, so the final rename stays within one file system.
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return false;
  }
  const std::int64_t size = st.st_size;
  std::int64_t done = 0;
  bool ok = true, quiet = !Progress;
  // A quiet copy reports nothing and always continues; PROGRESS_QUIET from the routine silences it
  // for the rest of this file, and cancel or stop ends the copy.
  auto report = [&](std::uint32_t reason) {
    if (quiet) return true;
    const std::uint32_t r = Progress(size, done, size, done, 1, reason, in, out, nullptr);
    if (r == PROGRESS_QUIET) quiet = true;
    return r != PROGRESS_CANCEL && r != PROGRESS_STOP;
  };
  // The routine is told once that the single stream begins, with 0 bytes done.
  ok = report(CALLBACK_STREAM_SWITCH);
  std::vector<char> buf(1 << 20);
  while (ok) {
    // The flag is checked before each chunk, so a cancel takes effect within one 1 MiB read.
    if (Cancel && *Cancel) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(in, buf.data(), buf.size());
    // Interrupted reads are retried; a read of 0 bytes is end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A short write resumes where it stopped until the whole chunk is out.
    for (ssize_t w = 0; ok && w < n;) {
      const ssize_t k = ::write(out, buf.data() + w, static_cast<std::size_t>(n - w));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0)
        ok = false;
      else
        w += k;
    }
    done += n;
    if (ok) ok = report(CALLBACK_CHUNK_FINISHED);
  }
  // Permission bits are copied and the data flushed before the rename, so the file appears under
  // Dest only with its content on disk.
  if (ok && (::fchmod(out, st.st_mode & 07777) != 0 || ::fdatasync(out) != 0)) ok = false;
  // A failing close also counts as a failed copy.
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (ok) {
    // RENAME_NOREPLACE makes the rename fail if Dest appeared since the first check; without the
    // flag an existing Dest is replaced in one step.
    const unsigned rename_flags = (Flags & COPY_FILE_FAIL_IF_EXISTS) ? RENAME_NOREPLACE : 0;
    ok = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, Dest.c_str(), rename_flags) == 0;
  }
  // On any failure the temporary file is removed and Dest is left as it was.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool CopyDirectory(const std::string& Source, const std::string& Dest, CopyProgressRoutine Progress,
                   int* Cancel, std::uint32_t Flags, int Level) {
  try {
    const std::string source = WithSlash(Source), dest = WithSlash(Dest);
    // Dest and its parents are created as needed; an existing Dest folder is copied into.
    if (Level > kMaxDepth || !DirectoryExists(Source) || !MakeFolders(dest)) return false;
    // Only the outermost call resets the progress record and measures the tree; nested calls keep
    // adding to it.
    if (Level == 0) {
      g_tree = TreeProgress{0, static_cast<std::int64_t>(DirectorySize(Source)), Progress};
    }
    // Hidden entries are included because List drops only "." and ".."; the first entry that fails
    // stops the copy, and entries already copied stay.
    for (const auto& name : List(Source)) {
      if (Cancel && *Cancel) return false;
      struct stat st {};
      const std::string from = source + name, to = dest + name;
      if (::lstat(from.c_str(), &st) != 0) return false;
      if (S_ISDIR(st.st_mode)) {
        // Nested folders and files report through CopyProgressRelay rather than Progress; the
        // relay forwards to the routine stored at level 0.
        if (!CopyDirectory(from, to, CopyProgressRelay, Cancel, Flags, Level + 1)) return false;
      } else if (S_ISLNK(st.st_mode)) {
        if (!CopyLink(from, to, Flags)) return false;
      } else if (S_ISREG(st.st_mode)) {
        if (!CopyFileA(from, to, CopyProgressRelay, Cancel, Flags)) return false;
        // copied grows only after the whole file succeeded, so a file's bytes are never counted
        // twice.
        g_tree.copied += st.st_size;
      } else {
        return false;  // devices, pipes and sockets cannot be copied as files
      }
    }
    return true;
  } catch (const std::exception&) {
    // Exceptions from string or vector allocation end in false, so the function does not throw.
    return false;
  }
}

bool DeleteDirectoryAt(int Dir, const std::string& Name, bool KeepFolder) {
  // Name must be a single path component, so nothing outside Dir is reached.
  if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos) return false;
  struct stat st {};
  // A missing Name counts as already deleted; AT_SYMLINK_NOFOLLOW makes a link be seen as a link.
  if (::fstatat(Dir, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;  // a link or a file is not a folder to empty
  return koa::sys::RemoveTreeAt(Dir, Name, KeepFolder);
}

bool DeleteDirectories(const std::string& Parent, const std::vector<std::string>& Names, bool KeepFolder) {
  try {
    // The folder holding them is resolved once, by the rule of every output (no link another user
    // planted in a shared folder is followed), and the deletions work from its descriptor: a folder
    // on the way swapped for a link meanwhile leads no deletion anywhere else.
    std::string why;
    const int dir = koa::sys::OpenOutputFolder(Parent.empty() ? "." : Parent, false, &why);
    // A missing parent leaves nothing to delete, so true; any other failure to open it is false.
    if (dir < 0) return errno == ENOENT;
    bool ok = true;
    // Every name is attempted even after one fails; ok reports whether all of them went.
    for (const std::string& name : Names)
      if (!DeleteDirectoryAt(dir, name, KeepFolder)) ok = false;
    ::close(dir);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

bool DeleteDirectory(const std::string& Folder, bool KeepFolder) {
  const std::string folder = WithoutSlash(Folder);
  const size_t slash = folder.find_last_of('/');
  // "/data/out/" gives parent "/data" and name "out"; "x" gives "." and "x"; "/" leaves an empty
  // name, which is refused.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  return DeleteDirectories(parent, {name}, KeepFolder);
}

std::string GetVersionInfo(const std::string& File, const std::string& Key) {
  static const char* const kKeys[] = {"LegalCopyright", "ProductName",  "FileVersion",     "FileDescription",
                                      "CompanyName",    "InternalName", "LegalTrademarks", "OriginalFileName",
                                      "ProductVersion", "Comments"};
  // Every failure, an unknown Key included, yields this text.
  const std::string fail = "0.0.0.0";
  if (FileExists(File) == 0) return fail;
  const auto text = koa::version::ReadElfSection(File, koa::version::kSectionName);
  if (!text || text->empty()) return fail;
  const auto block = koa::version::ParseVersionBlock(*text);
  if (!block || block->translations.empty()) return fail;
  // Only the first translation of the block is used.
  const auto [language, code_page] = block->translations.front();
  char table[40];
  // The table path ends in eight hex digits: the language, then the code page, each zero-padded to
  // four.
  std::snprintf(table, sizeof table, "\\StringFileInfo\\%04x%04x", language, code_page);
  if (Key == "Language") {
    // The language's name, cut to at most 7 characters; an empty name counts as failure.
    const std::string name = koa::version::LanguageNameOf(language).substr(0, 7);
    return name.empty() ? fail : name;
  }
  // Only the listed keys are queried; any other Key gets the failure text even if the block holds
  // it.
  for (const char* k : kKeys) {
    if (Key == k) return block->Query(table, Key).value_or(fail);
  }
  return fail;
}

std::string FileVersion(const std::string& File) {
  return GetVersionInfo(File, "FileVersion");
}

std::string VersionParts(const std::string& Version, int Parts) {
  long n[4] = {0, 0, 0, 0};
  // Parts that are not in the text stay 0: "5" with Parts 3 gives "5.0.0"; text that does not
  // start with a number, or Parts outside 1..3, returns Version unchanged.
  const int got = std::sscanf(Version.c_str(), "%ld.%ld.%ld.%ld", &n[0], &n[1], &n[2], &n[3]);
  if (got < 1 || Parts < 1 || Parts > 3) return Version;
  std::string out = std::to_string(n[0]);
  for (int i = 1; i < Parts; ++i) out += "." + std::to_string(n[i]);
  return out;
}

std::string FileVersion(const std::string& File, int Parts) {
  return VersionParts(FileVersion(File), Parts);
}

char FirstDriveFromMask(std::uint32_t Mask) {
  // Bit 0 stands for 'A', so mask 0x0C, with bits 2 and 3 set, gives 'C'.
  for (int i = 0; i < 26; ++i) {
    if (Mask & (1u << i)) return static_cast<char>('A' + i);
  }
  // With none of the low 26 bits set, the character after 'Z' is returned.
  return 'Z' + 1;
}

namespace {
// The drive part of a Windows-form path: "C:" or "\\server\share"; "" when there is none.
std::string DrivePart(const std::string& p) {
  // "C:\dir" gives "C:" and "\\srv\share\dir" gives "\\srv\share"; a UNC path with no backslash
  // after the share is returned whole.
  if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2);
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    const std::size_t server_end = p.find('\\', 2);
    if (server_end == std::string::npos) return p;
    const std::size_t share_end = p.find('\\', server_end + 1);
    return share_end == std::string::npos ? p : p.substr(0, share_end);
  }
  return {};
}
}  // namespace

std::string ExtractDrive(const std::string& FileName) {
  const std::string d = DrivePart(FileName);
  // Only the first character is kept: "C" for "C:\x", a backslash for a UNC path.
  return d.empty() ? std::string() : d.substr(0, 1);
}

std::string ExcludeDrive(const std::string& FileName) {
  // "C:\x\y" gives "\x\y"; a path with no drive part is returned whole.
  return FileName.substr(DrivePart(FileName).size());
}

bool CheckFileName(const std::string& Name) {
  // An empty name passes.
  return Name.find_first_of("\\/:*?\"<>|") == std::string::npos;
}

std::string GenerateFileName(const std::string& Folder, const std::string& Base, const std::string& Ext) {
  try {
    // n = 7 gives "_007"; the buffer fits every suffix up to "_099".
    for (int n = 1; n <= 99; ++n) {
      char num[8];
      std::snprintf(num, sizeof num, "_%03d", n);
      // The number goes after the whole base name, dots and all ("clip.v2" -> "clip.v2_001.mpg").
      const std::string candidate = WithSlash(Folder) + Base + num + Ext;
      if (FileExists(candidate) == 0) return candidate;
    }
  } catch (const std::exception&) {
    // A name that cannot be made or looked at gives no name, as when all 99 are taken.
  }
  return {};
}

std::string MinimizeFileSize(std::int64_t Size) {
  char buf[64];
  auto scaled = [&](std::int64_t unit, const char* suffix) {
    // Hundredths are truncated, not rounded: 1,572,864 bytes gives whole 1 and 524,288 × 100 /
    // 1,048,576 = 50, so "1.50 Mb".
    const std::int64_t whole = Size / unit;
    const std::int64_t hundredths = (Size - whole * unit) * 100 / unit;
    std::snprintf(buf, sizeof buf, "%" PRId64 ".%02" PRId64 " %s", whole, hundredths, suffix);
    return std::string(buf);
  };
  if (Size < 1024) return std::to_string(Size) + " bytes";
  // This range shows whole kilobytes only: 2,560 bytes gives "2 kb".
  if (Size < 1048576) return std::to_string(Size / 1024) + " kb";
  if (Size < 1073741824) return scaled(1048576, "Mb");
  return scaled(1073741824, "Gb");
}

bool ValidFileTime(const FILETIME& Time) {
  // Either non-zero half makes the time valid.
  return Time.dwLowDateTime != 0 || Time.dwHighDateTime != 0;
}

bool GetTempPathA(std::string& Path) {
  // Always succeeds; the path ends with '/'.
  Path = sys::TempDirectory() + "/";
  return true;
}

bool GetTempFileNameA(std::string& Name) {
  std::string t = sys::TempDirectory() + "/KOAXXXXXX";
  // The file is created and closed but not removed, so it stays on disk and the name stays taken.
  const int fd = ::mkostemp(t.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  Name = t;
  return true;
}

bool ShutdownWindows(bool Reboot, bool Force) {
  std::vector<std::string> argv = {"systemctl", Reboot ? "reboot" : "poweroff"};
  // --ignore-inhibitors lets a forced request go ahead despite inhibitor locks.
  if (Force) argv.push_back("--ignore-inhibitors");
  // An empty runner makes the request fail instead of throwing std::bad_function_call.
  return Runner() ? Runner()(argv) : false;
}

void SetShutdownRunner(ShutdownRunner runner) {
  // Every later ShutdownWindows call uses the new runner.
  Runner() = std::move(runner);
}

}  // namespace KOAUTILS
