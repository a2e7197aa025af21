// Replacing an output file safely: what the command-line tools and the picture writer share.
//
// The new contents go to a temporary file beside the target and are renamed over it only once they
// are complete, so a failure or an interruption never leaves a partial file under the target's name.
// Targets are checked first:
//   - an existing target must be a regular file: a device node, a FIFO, a socket or a folder is
//     refused, never replaced;
//   - an existing file keeps its permission bits (a private 0600 file stays private); a new one gets
//     the usual 0666 less the umask;
//   - a symbolic link is followed: the file it names is replaced and the link stays. A link that names
//     nothing, or something other than a regular file, is refused; so is a link another user made
//     in a shared sticky folder, there or as a folder on the way to the file (see ResolveOutput).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace koa::sys {

// Every path written to is resolved by one walk: one name at a time from the root (or the working
// folder), each name opened without following a link relative to the folder held before it. A
// symbolic link met on the way or at the end is judged by the folder that holds it: in a
// world-writable sticky folder (as /tmp) a link that belongs to neither the folder's owner nor this
// process's user is not followed, the rule by which the kernel refuses an ordinary open through such
// a link, kept whatever fs.protected_symlinks says and for root too. A link that may be followed is
// walked on from its folder (from the root when its target is absolute), 40 links at most.

// Opens path as a folder to write into, by the walk above. Folders that are missing are made (0777
// less the umask) when create. The descriptor (O_RDONLY | O_DIRECTORY) is the folder that was
// checked: a name on the way swapped for a link afterwards moves nothing made relative to it. -1
// with *why set (a sentence without the path) on refusal: a link another user planted, on the way
// ("leads through L, which ...") or as the folder itself; a link that leads nowhere; not a folder.
int OpenOutputFolder(const std::string& path, bool create, std::string* why);

// Removes the temporary files an earlier run that was killed outright (SIGKILL, a crash) left
// beside the file `name` in the folder open as dir (see OutputFile): NAME.tmp.PID[.N] of a process
// that no longer exists, owned by this user and plain files. Gives the names removed.
std::vector<std::string> RemoveDeadTemporaries(int dir, const std::string& name);
// Opens path to append to it (a log), checked as ResolveOutput checks an output: a regular file or
// nothing (then made, 0666 less the umask), links followed by the same rule. Never blocks on a
// FIFO. -1 with *why set on refusal.
int OpenForAppend(const std::string& path, std::string* why);

// Opens an existing file for reading, checked as an output is: symbolic links followed only where
// the walk above allows, and nothing but a regular file (a FIFO or a device is refused without
// blocking). -1 on refusal, with *why set (errno ENOENT when nothing is there).
int OpenRegularFile(const std::string& path, std::string* why);

// Reads the whole of a small file opened by OpenRegularFile; a file larger than maxBytes is refused
// unread. False with *why set (errno ENOENT when nothing is there).
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* text, std::string* why);

// What a file of this mode is, as the refusals above say it ("is a FIFO, not a regular file").
std::string FileKindText(mode_t mode);

// Owns a file descriptor: closed when it goes, unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int f);
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// name in folder, with one slash between them.
std::string JoinedPath(const std::string& folder, const std::string& name);

// The names in the folder open as dir, "." and ".." left out, sorted: read from the start of the
// listing through a descriptor of its own (dir's place in a listing is left as it is). Empty, with
// errno set, when the folder cannot be read; errno 0 for an empty folder.
std::vector<std::string> NamesIn(int dir);

// Removes `name` in the folder dir and everything in it, relative to descriptors and never through a
// link (a link is removed itself). True when nothing of that name is left. With keepFolder only
// what the folder holds goes (true when it is empty then, or not there).
bool RemoveTreeAt(int dir, const std::string& name, bool keepFolder = false);

// Where an output really goes.
struct OutputTarget {
  std::string path;  // the file to replace or create (symbolic links followed)
  bool exists = false;
  mode_t mode = 0;  // permission bits the new file gets
};

// Checks path as an output by the walk above: it must end at a regular file or at a name where
// nothing is, in a folder that is there. On refusal answers false and says why in *why (a sentence
// without the path, e.g. "is a FIFO, not a regular file").
bool ResolveOutput(const std::string& path, OutputTarget* target, std::string* why);
// The same, holding what was resolved: gives the folder that holds the file (a descriptor the
// caller closes; O_RDONLY | O_DIRECTORY, or O_PATH when the folder may not be listed) and the
// file's name in it (*name). -1 on refusal.
int ResolveOutputAt(const std::string& path, OutputTarget* target, std::string* name, std::string* why);

// Removes the temporary files of this process's open OutputFile objects when SIGINT, SIGTERM or
// SIGHUP arrives, then lets the signal end the process as it would have. Programs call it once; a
// library leaves signals to its host.
void RemoveTempFilesOnSignals();

// Removes the temporary files of this process's open OutputFile objects at once; safe in a signal
// handler. For a program that must end while a thread of its own still writes one.
void RemoveTempFilesNow();

// One output written through a temporary file.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Abandon(); }

  // Checks path and creates the temporary file. False with Error() set when path is refused or the
  // temporary file cannot be made.
  bool Open(const std::string& path);
  // The same for the file `name` in the folder open as dir (held by the caller; this object holds
  // a descriptor of its own): nothing is resolved by path. What stands at the name must be a
  // regular file or nothing (a link is refused, not followed). `shown` names it in messages.
  bool OpenAt(int dir, const std::string& name, const std::string& shown);
  int fd() const { return fd_; }
  // The target's folder, held open from Open to Commit or Abandon.
  int Dir() const { return dir_; }
  // The temporary file's name, for writers that take a name rather than a descriptor: they may
  // replace it (by rename) before Commit. It reaches the file through the folder held
  // (/proc/self/fd/N/NAME), never by the folders' names, so it is this process's alone.
  const std::string& TempPath() const { return temp_; }
  // Writes all of data; false on a write error.
  bool Write(const void* data, size_t size);
  // Gives the temporary file the target's permission bits and renames it over the target.
  bool Commit();
  // Removes the temporary file (also done by the destructor when Commit was not reached).
  void Abandon();
  const std::string& Error() const { return error_; }
  const std::string& TargetPath() const { return target_.path; }
  // The temporary files of runs that were killed, removed by Open (paths).
  const std::vector<std::string>& RemovedTemporaries() const { return removed_; }

 private:
  void CloseFolder();
  bool MakeTemporary();
  OutputTarget target_;
  std::string temp_, error_;
  std::string folder_, name_, tempName_;  // the target's folder and name, the temporary's name
  std::vector<std::string> removed_;
  int dir_ = -1;  // the target's folder, held from Open to Commit or Abandon
  int fd_ = -1;
  int slot_ = -1;
};

// Writes data to the file `name` in the folder open as dir through an OutputFile (OpenAt), with
// signals held back as WriteWholeFile holds them. False with *why set on failure.
bool WriteWholeFileAt(int dir, const std::string& name, const void* data, size_t size, std::string* why);

// Reads the whole of the small regular file `name` in the folder open as dir, never through a link
// (a link there is refused: "is a symbolic link: not followed") and never blocking on a FIFO; a
// file larger than maxBytes is refused unread. False with *why set (errno ENOENT when nothing is
// there).
bool ReadSmallFileAt(int dir, const std::string& name, size_t maxBytes, std::string* text, std::string* why);

// An output's place resolved once: the folder that holds the file path names (links on the way,
// and the file's own link, followed by the rule of every output, as ResolveOutput follows them),
// held open, and the file's name in it. What is made, written, renamed or removed for the output
// afterwards is made relative to the folder held, so that a name on the way swapped for a link
// meanwhile moves nothing.
class HeldOutput {
 public:
  HeldOutput() = default;
  ~HeldOutput() { Release(); }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  // False with *why set (a sentence without the path) when path is refused or its folder cannot be
  // opened; nothing is made.
  bool Hold(const std::string& path, std::string* why);
  void Release();
  bool Held() const { return dir_ >= 0; }
  int Dir() const { return dir_; }
  const std::string& Name() const { return name_; }
  // The file as resolved, for messages.
  const std::string& Path() const { return path_; }

 private:
  int dir_ = -1;
  std::string name_, path_;
};

// A folder opened by OpenOutputFolder's rule and held until this goes (or Release).
class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder() { Release(); }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // False with *why set as OpenOutputFolder sets it.
  bool Open(const std::string& path, bool create, std::string* why);
  void Release();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes data to path through an OutputFile with every signal that ends a process held back until the
// file is in place or removed, so no interruption leaves the temporary file behind. False with *why
// set on failure.
bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* why);

}  // namespace koa::sys
