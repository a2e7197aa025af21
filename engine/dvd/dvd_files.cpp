/*
 * Opens and stats a title set's source files through libdvdread, names them as they appear in a
 * VIDEO_TS folder, and creates the copy's folders and files relative to folder descriptors. The
 * IFO and BUP domains are read from the reader returned by dvd::InfoReaderOf, and the other
 * domains from the DVD reader itself. Each open and stat runs under dvd::FileLookupLock.
 * OutputFolder and OutputFile each own a descriptor that they close on destruction, and a
 * moved-from folder holds -1.
 */
#include "engine/dvd/dvd_files.h"

#include <dirent.h>
#include <dvdread/dvd_reader.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/dvd/ifo_check.h"
#include "common/dvd/sound_info.h"

namespace koa::engine {

namespace {

// The reader a domain's file is read from: the information files from the reader of the DVD's
// sound information files.
dvd_reader_s* ReaderOf(dvd_reader_s* dvd, int domain) {
  return domain == DVD_READ_INFO_FILE || domain == DVD_READ_INFO_BACKUP_FILE ? dvd::InfoReaderOf(dvd) : dvd;
}

}  // namespace

DvdFile::DvdFile(dvd_reader_s* dvd, int vts, int domain) : f_(nullptr) {
  if (!dvd) return;
  dvd_reader_s* from = ReaderOf(dvd, domain);
  // The lookup is serialised with every other open and stat that takes this lock.
  const std::lock_guard lock(dvd::FileLookupLock());
  f_ = DVDOpenFile(from, vts, static_cast<dvd_read_domain_t>(domain));
}

DvdFile::~DvdFile() {
  if (f_) DVDCloseFile(f_);
}

std::string SetName(int vts, std::string_view suffix) {
  char name[32];
  const int n = static_cast<int>(suffix.size());
  // For example, vts 3 with "0.IFO" gives "VTS_03_0.IFO", and vts 0 with "IFO" gives
  // "VIDEO_TS.IFO"; snprintf cuts off anything past the 32-byte buffer.
  if (vts == 0)
    std::snprintf(name, sizeof name, "VIDEO_TS.%.*s", n, suffix.data());
  else
    std::snprintf(name, sizeof name, "VTS_%02d_%.*s", vts, n, suffix.data());
  return name;
}

std::string DomainFileName(int vts, int domain) {
  switch (domain) {
    case DVD_READ_INFO_FILE:
      return SetName(vts, vts ? "0.IFO" : "IFO");
    case DVD_READ_INFO_BACKUP_FILE:
      return SetName(vts, vts ? "0.BUP" : "BUP");
    case DVD_READ_MENU_VOBS:
      return SetName(vts, vts ? "0.VOB" : "VOB");
    // Any other domain is the title VOBs, which are named by their first part.
    default:
      return SetName(vts, "1.VOB");
  }
}

FileStat StatFile(dvd_reader_s* dvd, int vts, int domain) {
  FileStat s;
  dvd_stat_t st;
  if (!dvd) return s;
  dvd_reader_s* from = ReaderOf(dvd, domain);
  const std::lock_guard lock(dvd::FileLookupLock());
  // A failed stat or a size of zero or less returns size 0 with no parts.
  if (DVDFileStat(from, vts, static_cast<dvd_read_domain_t>(domain), &st) != 0 || st.size <= 0) return s;
  s.size = static_cast<uint64_t>(st.size);
  // At most nine part sizes are copied, however many parts the stat reports.
  for (int i = 0; i < st.nr_parts && i < 9; ++i) s.parts.push_back(static_cast<uint64_t>(st.parts_size[i]));
  return s;
}

namespace {

int OpenFlags(OutputFile::Mode mode) {
  // With kNew, an existing file fails through O_EXCL; with kReadWrite, it is emptied. O_NOFOLLOW
  // makes a link in place of the name fail.
  return (mode == OutputFile::Mode::kNew ? O_WRONLY | O_CREAT | O_EXCL : O_RDWR | O_CREAT | O_TRUNC) |
         O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
}

// A name in a folder, never a path: nothing of the copy is reached through another folder.
void CheckName(const std::string& name, const std::string& shown) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    throw OutputError("cannot create " + shown + ": not a name in its folder");
}

}  // namespace

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) close(fd_);
}

OutputFolder& OutputFolder::operator=(OutputFolder&& o) noexcept {
  if (this != &o) {
    // The self-move check keeps the descriptor from being closed and then adopted.
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

OutputPath OutputFolder::operator/(const std::string& name) const {
  return OutputPath(*this, name);
}

OutputFolder OutputFolder::MakeFolder(const std::string& name, unsigned mode) const {
  const std::string shown = Joined(path_, name);
  CheckName(name, shown);
  if (mkdirat(fd_, name.c_str(), static_cast<mode_t>(mode)) != 0)
    throw OutputError("cannot create " + shown + ": " + std::strerror(errno));
  // The folder is reopened by name with O_NOFOLLOW, so a link put in its place after mkdirat fails
  // to open and throws.
  OutputFolder made = OpenFolder(name);
  if (made.Fd() < 0) throw OutputError("cannot open " + shown + ": " + std::strerror(errno));
  return made;
}

OutputFolder OutputFolder::OpenFolder(const std::string& name) const {
  const int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? OutputFolder() : OutputFolder(fd, Joined(path_, name));
}

OutputFolder OutputFolder::Parent() const {
  const int fd = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OutputError("cannot open the folder holding " + path_ + ": " + std::strerror(errno));
  const size_t slash = path_.rfind('/');
  // The message path for "/a/b" is "/a", for "/a" it is "/", and for "b" it is "b/..".
  return OutputFolder(fd, slash == std::string::npos ? path_ + "/.." : path_.substr(0, slash ? slash : 1));
}

OutputFile::OutputFile(const OutputPath& where, Mode mode) : fd_(-1) {
  CheckName(where.Name(), where.Shown());
  fd_ = openat(where.Dir(), where.Name().c_str(), OpenFlags(mode), 0644);
  if (fd_ < 0) throw OutputError("cannot create " + where.Shown() + ": " + std::strerror(errno));
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
}

int OutputFile::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace koa::engine
