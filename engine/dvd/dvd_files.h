// The files a copy reads and writes: a title set's files on the source (opened through
// libdvdread, sized by its stat), their names in a VIDEO_TS folder, and the descriptor of an
// output file. The straight copy and the squeeze share them, so both name and size a file alike.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/system/output_file.h"

struct dvd_reader_s;
struct dvd_file_s;

namespace koa::engine {

// A source file of title set `vts` (0 the VMG) in a libdvdread domain (dvd_read_domain_t), closed
// when it goes. Get() is null when the file does not open (or there is no reader).
class DvdFile {
 public:
  DvdFile(dvd_reader_s* dvd, int vts, int domain);
  ~DvdFile();
  DvdFile(const DvdFile&) = delete;
  DvdFile& operator=(const DvdFile&) = delete;
  dvd_file_s* Get() const { return f_; }

 private:
  dvd_file_s* f_;
};

// A file's name in a VIDEO_TS folder: "VIDEO_TS.<suffix>" for title set 0, else
// "VTS_nn_<suffix>" ("VTS_01_0.IFO" from 1 and "0.IFO").
std::string SetName(int vts, std::string_view suffix);

// The file a libdvdread domain of title set vts (0: the VMG) is read from: "VTS_01_0.IFO",
// "VTS_01_0.BUP", "VTS_01_0.VOB" (menus), "VTS_01_1.VOB" (title VOBs, named by their first part),
// "VIDEO_TS.IFO"...; what the errors of the copy name.
std::string DomainFileName(int vts, int domain);

// A source file's size in bytes and, for title VOBs, the size of each of its files (up to nine).
struct FileStat {
  uint64_t size = 0;
  std::vector<uint64_t> parts;
};

// The stat of a source file; size 0 and no parts when it is missing or empty.
FileStat StatFile(dvd_reader_s* dvd, int vts, int domain);
inline uint64_t FileSize(dvd_reader_s* dvd, int vts, int domain) {
  return StatFile(dvd, vts, domain).size;
}

// An output file cannot be created (the job ends with a copy error).
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A folder of the copy, opened once as a descriptor: every file and folder in it is made, renamed
// and removed relative to that descriptor and never followed through a link, so that no later swap
// of a name on the way to it (a folder another user owns, replaced by a link) moves a write. Path()
// names it in messages only. Closed when it goes.
class OutputPath;
class OutputFolder {
 public:
  OutputFolder() = default;
  // Takes fd, a folder's descriptor.
  OutputFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OutputFolder();
  OutputFolder(OutputFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  OutputFolder& operator=(OutputFolder&& o) noexcept;
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // The place of `name` (one name, no '/') in this folder.
  OutputPath operator/(const std::string& name) const;
  // Makes the folder `name` in this one and opens it. Throws OutputError.
  OutputFolder MakeFolder(const std::string& name, unsigned mode = 0777) const;
  // Opens the folder `name` in this one, never through a link; an invalid folder (Fd() -1) when
  // there is none.
  OutputFolder OpenFolder(const std::string& name) const;
  // The folder this one is in, as it is now (not by name). Throws OutputError.
  OutputFolder Parent() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// folder + "/" + name, without a second "/" after the root.
inline std::string Joined(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A file's place: a name in an output folder.
class OutputPath {
 public:
  OutputPath(const OutputFolder& folder, std::string name)
      : dir_(folder.Fd()), name_(std::move(name)), shown_(Joined(folder.Path(), name_)) {}
  int Dir() const { return dir_; }
  const std::string& Name() const { return name_; }
  // The path, for messages.
  const std::string& Shown() const { return shown_; }

 private:
  int dir_;
  std::string name_, shown_;
};

using sys::RemoveTreeAt;  // the tree `name` in the folder dir removed through descriptors

// The descriptor of an output file, closed when it goes. kNew creates a file that must not exist
// yet, for writing; kReadWrite creates or empties one that is read back as well (the title VOBs,
// whose NAV packs are put in place after their units). Never opened through a link.
class OutputFile {
 public:
  enum class Mode { kNew, kReadWrite };
  // Throws OutputError when the file cannot be created.
  OutputFile(const OutputPath& where, Mode mode);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor over to be closed by the caller (JobControl::CloseOutput, which checks
  // the close); -1 once handed over. The destructor closes only what was not handed over, without
  // a check: a copy that is left that way has failed already.
  int Release();

 private:
  int fd_;
};

}  // namespace koa::engine
