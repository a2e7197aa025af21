#include "engine/dvd/job.h"

#include <dvdread/dvd_reader.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "engine/dvd/core_count.h"
#include "engine/dvd/disc_probe.h"
#include "engine/dvd/dvd_files.h"
#include "engine/dvd/ifo.h"
#include "engine/dvd/job_states.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/squeeze.h"
#include "engine/dvd/structure_check.h"
#include "platform/win32/system/folder_handoff.h"
#include "platform/win32/system/output_file.h"

namespace fs = std::filesystem;

namespace koa::engine {
namespace {

struct CopyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The source went away while the job read it: a read error of its own, never blamed on damage.
struct SourceGone : ReadError {
  using ReadError::ReadError;
};

}  // namespace

ssize_t OutputSink::Write(int fd, const void* data, size_t size) {
  return ::write(fd, data, size);
}

int OutputSink::Close(int fd) {
  return ::close(fd);
}

int OutputSink::Unlink(int dir, const char* name) {
  return ::unlinkat(dir, name, 0);
}

Job::Job(JobSettings settings, std::shared_ptr<const DiscInfo> disc, Report report,
         std::shared_ptr<OutputSink> sink)
    : settings_(std::move(settings)),
      disc_(std::move(disc)),
      report_(std::move(report)),
      sink_(sink ? std::move(sink) : std::make_shared<OutputSink>()) {}

Job::~Job() = default;

std::string Job::ErrorText() const {
  std::lock_guard lock(errorMutex_);
  return errorText_;
}

void Job::Command(long command) {
  std::lock_guard lock(mutex_);
  if (command == kProcessStop) {
    stopped_ = true;
  } else if (command == kProcessPause) {
    paused_ = true;
  } else if (command == kProcessGoOn) {
    paused_ = false;
  }
  if (asking_) {
    answered_ = true;
    answer_ = command;
  }
  changed_.notify_all();
}

void Job::Checkpoint() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !paused_; });
    if (stopped_) throw Stopped{};
  }
  CheckSource();
}

namespace {

int64_t ChangeTime(const struct stat& st) {
  return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

void Job::WatchSource() {
  std::lock_guard lock(watchMutex_);
  watched_.clear();
  sourceFiles_.clear();
  std::error_code ec;
  for (const fs::path& p : {fs::path(settings_.source) / "VIDEO_TS", fs::path(settings_.source) / "video_ts",
                            fs::path(settings_.source)}) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;
    watched_ = p.string();
    watchedIsFolder_ = S_ISDIR(st.st_mode);
    watchedChange_ = ChangeTime(st);
    if (!watchedIsFolder_) {
      sourceFiles_.push_back({p.string(), st.st_dev, st.st_ino});
      return;
    }
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat f;
      if (stat(it->path().c_str(), &f) == 0 && S_ISREG(f.st_mode))
        sourceFiles_.push_back({it->path().string(), f.st_dev, f.st_ino});
    }
    return;
  }
}

// One look at the folder each time; its files only once it has changed (a file removed, added or
// renamed changes the folder).
void Job::CheckSource() {
  std::unique_lock lock(watchMutex_, std::try_to_lock);
  if (!lock.owns_lock() || watched_.empty()) return;  // another thread is looking
  struct stat st;
  if (stat(watched_.c_str(), &st) != 0)
    throw SourceGone("the source DVD is gone: " + watched_ + " no longer exists");
  if (watchedIsFolder_ && ChangeTime(st) == watchedChange_) return;
  for (const SourceFile& f : sourceFiles_) {
    struct stat now;
    if (stat(f.path.c_str(), &now) != 0)
      throw SourceGone("the source DVD is gone: " + f.path + " was removed during the copy");
    if (now.st_dev != f.dev || now.st_ino != f.ino)
      throw SourceGone("the source DVD changed: " + f.path + " was replaced during the copy");
  }
  watchedChange_ = ChangeTime(st);
}

bool Job::Ask(long state) {
  std::lock_guard one(askMutex_);
  {
    std::lock_guard lock(mutex_);
    asking_ = true;
    answered_ = false;
  }
  report_(state);
  std::unique_lock lock(mutex_);
  // A pause that comes with the question is part of asking; only 0 or 1 answer it.
  changed_.wait(lock, [&] { return stopped_ || (answered_ && answer_ != kProcessPause); });
  asking_ = false;
  if (stopped_) throw Stopped{};
  paused_ = false;
  return true;
}

void Job::WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = sink_->Write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) {
      Ask(kStateDiskFull);
      continue;
    }
    if (n <= 0) throw CopyError(std::string("write failed: ") + std::strerror(n < 0 ? errno : EIO));
    p += n;
    size -= static_cast<size_t>(n);
    outputBytes_ += static_cast<uint64_t>(n);
  }
}

void Job::CloseOutput(OutputFile& file) {
  // Not retried on EINTR: the descriptor is gone whatever close(2) returns.
  const int fd = file.Release();
  if (fd >= 0 && sink_->Close(fd) != 0)
    throw CopyError(std::string("cannot close an output file: ") + std::strerror(errno));
}

bool Job::RemoveOutput(const OutputPath& path) {
  return sink_->Unlink(path.Dir(), path.Name().c_str()) == 0 || errno == ENOENT;
}

void Job::ReportBadSectors(int vts, int domain, const std::vector<uint32_t>& sectors) {
  int fresh = 0;
  {
    std::lock_guard lock(badMutex_);
    for (uint32_t s : sectors)
      fresh += badSectors_
                   .insert(uint64_t{static_cast<uint32_t>(vts)} << 40 |
                           uint64_t{static_cast<uint8_t>(domain)} << 32 | s)
                   .second;
  }
  if (fresh) ReportState(kStateBadSectors | std::min(fresh, 0xFFF));
}

void Job::AddDone(uint64_t bytes) {
  const uint64_t done = done_ += bytes;
  // Passes that home in on the size read units again: the share is capped below 100 until the
  // job is finished, and a thread that computed a smaller share later does not move it back.
  const uint64_t total = total_.load();
  const double share =
      std::min(99.9, 100.0 * static_cast<double>(done) / static_cast<double>(total ? total : 1));
  double now = progress_.load();
  while (share > now && !progress_.compare_exchange_weak(now, share)) {
  }
}

namespace {

constexpr char kStagingPrefix[] = ".koa-squeeze-";

// A staging folder's name: the prefix and mkdtemp's six characters.
bool IsStagingName(const std::string& name) {
  const size_t n = sizeof kStagingPrefix - 1;
  if (name.size() != n + 6 || name.compare(0, n, kStagingPrefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(n), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

int64_t Nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

// Staging folders of runs that died (killed, or the machine went down) stay behind with all they
// held. A running job keeps its own locked; one that is older than this job, ours, and that
// nobody holds is left over, and goes. Nothing else in the work folder is touched.
void Job::RemoveDeadStaging() {
  for (const std::string& name : sys::NamesIn(work_.Fd())) {
    if (!IsStagingName(name)) continue;
    struct stat st;
    if (fstatat(work_.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || Nanoseconds(st.st_mtim) >= startedNs_)
      continue;
    const OutputFolder dead = work_.OpenFolder(name);
    if (dead.Fd() >= 0 && flock(dead.Fd(), LOCK_EX | LOCK_NB) == 0) RemoveTreeAt(work_.Fd(), name);
  }
}

namespace {

// The dev and inode of a file, to tell one file by two names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdOf(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino};
}

// Whether the folder open as fd holds nothing.
bool IsEmptyFolder(int folder) {
  errno = 0;
  return sys::NamesIn(folder).empty() && errno == 0;
}

// Whether the folder `name` in the folder open as dir holds nothing.
bool IsEmptyFolder(int dir, const std::string& name) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool empty = IsEmptyFolder(fd);
  close(fd);
  return empty;
}

// Why the folder open as fd is not one this process has just made with mkdir mode 0700: another
// user's, other permissions than it was made with (the umask only takes bits away), or not
// empty. An empty string for the folder made.
std::string NotTheFolderMade(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (st.st_uid != geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 07077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode is ") + mode + ", not the 0700 it was made with";
  }
  if (!IsEmptyFolder(fd)) return "it is not empty";
  return {};
}

std::string StagingName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string name = kStagingPrefix;
  for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name;
}

}  // namespace

// The work folder is resolved once, by the rule of every file the system writes (no link another
// user planted in a shared folder is followed, on the way to the folder or as the folder itself),
// and held open: the staging folder, the copy's files and the final renames are all made relative
// to descriptors, so that no name on the way swapped afterwards moves a write.
// A caller that holds the work folder itself hands it over (sys::HandOffName): the job then works in
// that very folder, never in whatever its name leads to by now.
void Job::MakeStaging() {
  std::string why, path;
  int fd = sys::TakeHandedFolder(settings_.workFolder, &path);
  if (fd < 0) {
    fd = sys::OpenOutputFolder(settings_.workFolder, true, &why);
    if (fd < 0) throw CopyError("the target folder " + settings_.workFolder + " " + why);
    path = settings_.workFolder.size() > 1 && settings_.workFolder.back() == '/'
               ? settings_.workFolder.substr(0, settings_.workFolder.size() - 1)
               : settings_.workFolder;
  }
  work_ = OutputFolder(fd, path);
  settings_.workFolder = path;
  // The target must not be the source DVD itself.
  struct stat st;
  std::optional<FileId> work, target;
  if (fstat(work_.Fd(), &st) == 0) work = IdOf(st);
  if (fstatat(work_.Fd(), "VIDEO_TS", &st, 0) == 0) target = IdOf(st);
  for (const fs::path& src : {fs::path(settings_.source), fs::path(settings_.source) / "VIDEO_TS",
                              fs::path(settings_.source) / "video_ts"})
    if (stat(src.c_str(), &st) == 0 && (IdOf(st) == work || IdOf(st) == target))
      throw CopyError("the target folder " + settings_.workFolder + " holds the source DVD");
  for (const char* name : {"VIDEO_TS", "AUDIO_TS"}) {
    if (fstatat(work_.Fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || !IsEmptyFolder(work_.Fd(), name))
      throw CopyError((work_ / name).Shown() + " is in the way");
  }
  RemoveDeadStaging();
  for (int attempt = 0; stagingName_.empty(); ++attempt) {
    std::string name = StagingName();
    if (mkdirat(work_.Fd(), name.c_str(), 0700) == 0) {
      stagingName_ = std::move(name);
    } else if (errno != EEXIST || attempt == 100) {
      throw CopyError("cannot create a folder in " + settings_.workFolder + ": " + std::strerror(errno));
    }
  }
  if (settings_.stagingMade) settings_.stagingMade(work_.Fd(), stagingName_);
  // Whoever may write in the work folder can put a folder of its own in the place of the one just
  // made: what is opened there must be the folder made, or nothing of the copy goes into it (and
  // nothing there is removed: it is not ours).
  staging_ = work_.OpenFolder(stagingName_);
  const std::string shown = (work_ / stagingName_).Shown();
  if (staging_.Fd() < 0) {
    stagingName_.clear();
    throw CopyError("cannot open " + shown + ": " + std::strerror(errno));
  }
  if (const std::string why = NotTheFolderMade(staging_.Fd()); !why.empty()) {
    stagingName_.clear();
    staging_ = OutputFolder();
    throw CopyError("the folder made for the copy, " + shown + ", was replaced: " + why);
  }
  flock(staging_.Fd(), LOCK_EX | LOCK_NB);
  videoTs_ = staging_.MakeFolder("VIDEO_TS");
  staging_.MakeFolder("AUDIO_TS");
}

int JobThreads(const JobSettings& s) {
  if (s.threads > 0) return s.threads;
  if (const char* e = std::getenv("KOA_SQUEEZE_THREADS")) {
    const int n = std::atoi(e);
    if (n > 0 && n <= 256) return n;
  }
  return CoreCount();
}

// The copy is checked with the structure walk before it is reported as done (with the job's
// threads). A fault the source has as well is the source's damage (a read error, with its place);
// else the copy is at fault.
void Job::CheckOutput() {
  // libdvdread turns a folder's path into the folder's name of the moment (it changes into it and
  // asks for the working folder) and then opens the files by that name, so that a folder on the way
  // renamed meanwhile would fail a sound copy. It is given a private folder of this process's,
  // which only its user may rename, whose VIDEO_TS is a link to the copy's through the descriptor
  // held. (The folder's own path where that cannot be made.)
  std::string fault;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  std::string tmpl = (temp / "koa-check-XXXXXX").string();
  const std::string via = ReadPath(staging_);
  if (via != staging_.Path() && ::mkdtemp(tmpl.data()) &&
      ::symlink((via + "/VIDEO_TS").c_str(), (tmpl + "/VIDEO_TS").c_str()) == 0) {
    fault = CheckDvdStructure(tmpl, JobThreads(settings_));
    ::unlink((tmpl + "/VIDEO_TS").c_str());
    ::rmdir(tmpl.c_str());
  } else {
    if (tmpl.find("XXXXXX") == std::string::npos) ::rmdir(tmpl.c_str());
    fault = CheckDvdStructure(via, JobThreads(settings_));
  }
  if (fault.empty()) return;
  ThrowIfSourceDamaged();
  throw CopyError("the copy fails its check: " + fault);
}

// The source's damage, named by the structure walk, so that one damage gives one message whichever
// way the copy went (straight or squeezed) and wherever it met the damage first. The addresses the
// files fix are left out: the copy writes them anew from its own files.
// The walk waits while the job is paused and ends when it is stopped.
void Job::ThrowIfSourceDamaged() {
  const auto goOn = [this] {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !paused_; });
    return !stopped_;
  };
  const std::string inSource =
      CheckDvdStructure(settings_.source, JobThreads(settings_), nullptr, goOn, false);
  Checkpoint();
  if (!inSource.empty()) throw ReadError("the source DVD is damaged: " + inSource);
}

// The staging folder's VIDEO_TS and AUDIO_TS take the place of the work folder's (empty, checked
// before), each renamed from descriptor to descriptor.
void Job::Finish() {
  for (const char* name : {"VIDEO_TS", "AUDIO_TS"})
    if (renameat(staging_.Fd(), name, work_.Fd(), name) != 0)
      throw CopyError("cannot move the copy into " + (work_ / name).Shown() + ": " + std::strerror(errno));
  RemoveStaging();
}

// The staging folder goes: its contents through its own descriptor, and its name in the work
// folder only while that name is still the folder made (whoever may write in the work folder may
// have put a folder of its own there meanwhile, which is not ours to remove).
void Job::RemoveStaging() {
  if (stagingName_.empty() || work_.Fd() < 0) return;
  struct stat made, there;
  if (staging_.Fd() >= 0 && fstat(staging_.Fd(), &made) == 0) {
    for (const std::string& name : sys::NamesIn(staging_.Fd())) RemoveTreeAt(staging_.Fd(), name);
    if (fstatat(work_.Fd(), stagingName_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == made.st_dev && there.st_ino == made.st_ino)
      unlinkat(work_.Fd(), stagingName_.c_str(), AT_REMOVEDIR);
  }
  stagingName_.clear();
}

// A path that reaches a folder open as a descriptor, for readers that take a path (libdvdread, the
// disc probe's own process): through this process's descriptor, so that it names the folder opened,
// not whatever takes its name meanwhile. The folder's own path where /proc is not mounted.
std::string Job::ReadPath(const OutputFolder& folder) {
  const std::string viaFd = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(folder.Fd());
  struct stat a, b;
  if (stat(viaFd.c_str(), &a) == 0 && fstat(folder.Fd(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return viaFd;
  return folder.Path();
}

void Job::StraightCopy(const OutputFolder& videoTs) {
  Dvd dvd(settings_.source);
  dvd_reader_t* r = dvd.Reader();
  struct Piece {
    int vts;
    dvd_read_domain_t domain;
    FileStat stat;
  };
  std::vector<Piece> pieces;
  for (int v = 0; v <= disc_->titleSets; ++v)
    for (dvd_read_domain_t d :
         {DVD_READ_INFO_FILE, DVD_READ_INFO_BACKUP_FILE, DVD_READ_MENU_VOBS, DVD_READ_TITLE_VOBS}) {
      if (v == 0 && d == DVD_READ_TITLE_VOBS) continue;
      FileStat s = StatFile(r, v, d);
      // A title set without its title VOBs cannot be copied: opening them names the file.
      if (s.size || d != DVD_READ_MENU_VOBS) pieces.push_back({v, d, std::move(s)});
    }
  uint64_t total = 0;
  for (const Piece& p : pieces) total += p.stat.size;
  SetTotal(total);
  // The copy's files lie as the source's do: the addresses they fix are written from them.
  const dvd::DiscLayout layout = dvd::ReadDiscLayout(r, disc_->titleSets);

  std::vector<uint8_t> buf(512 * kSectorSize);
  for (const Piece& p : pieces) {
    Checkpoint();
    if (p.domain == DVD_READ_INFO_FILE || p.domain == DVD_READ_INFO_BACKUP_FILE) {
      // The same name on the source and on the copy.
      const std::string name = p.vts == 0
                                   ? SetName(0, p.domain == DVD_READ_INFO_FILE ? "IFO" : "BUP")
                                   : SetName(p.vts, p.domain == DVD_READ_INFO_FILE ? "0.IFO" : "0.BUP");
      DvdFile f(r, p.vts, p.domain);
      if (!f.Get()) throw ReadError("cannot read " + name);
      std::vector<uint8_t> bytes(p.stat.size);
      if (DVDReadBytes(f.Get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw ReadError("cannot read " + name);
      WriteDiscLayout(bytes, p.vts, layout);
      OutputFile out(videoTs / name, OutputFile::Mode::kNew);
      WriteAll(out.Get(), bytes.data(), bytes.size());
      CloseOutput(out);
      AddDone(bytes.size());
      continue;
    }
    DvdFile f(r, p.vts, p.domain);
    if (!f.Get()) throw ReadError("cannot read " + DomainFileName(p.vts, p.domain));
    std::vector<uint64_t> parts = p.stat.parts;
    if (p.domain == DVD_READ_MENU_VOBS || parts.empty()) parts = {p.stat.size};
    uint32_t block = 0;
    for (size_t part = 0; part < parts.size(); ++part) {
      const std::string name = p.domain == DVD_READ_MENU_VOBS
                                   ? (p.vts == 0 ? SetName(0, "VOB") : SetName(p.vts, "0.VOB"))
                                   : SetName(p.vts, std::to_string(part + 1) + ".VOB");
      OutputFile out(videoTs / name, OutputFile::Mode::kNew);
      uint64_t left = parts[part] / kSectorSize;
      while (left) {
        Checkpoint();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size() / kSectorSize));
        // What cannot be read becomes padding, reported.
        std::vector<uint32_t> bad;
        if (ReadSectorsPadded(f.Get(), p.vts, p.domain, block, static_cast<uint32_t>(want), buf.data(), &bad,
                              settings_.readFault))
          ReportBadSectors(p.vts, p.domain, bad);
        WriteAll(out.Get(), buf.data(), want * kSectorSize);
        AddDone(want * kSectorSize);
        block += static_cast<uint32_t>(want);
        left -= want;
      }
      CloseOutput(out);
    }
  }
}

void Job::Run() {
  long end = kStateCopyError;
  std::string why;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  startedNs_ = Nanoseconds(now);
  try {
    if (disc_->isProtected) {
      end = kStateProtected;
    } else {
      ProbeDiscOrThrow(settings_.source);  // the source as it is now (a drive's disc may have changed)
      // A damaged source is refused before anything is written, not once the work is done.
      ThrowIfSourceDamaged();
      MakeStaging();
      WatchSource();
      end = RunJob();
    }
  } catch (const Stopped&) {
    end = kStateCopyError;
  } catch (const ReadError& e) {
    end = kStateReadError;
    why = e.what();
  } catch (const DiscError& e) {
    end = kStateOpenError;
    why = e.what();
  } catch (const std::exception& e) {
    end = kStateCopyError;
    why = e.what();
  }
  // What is left of the staging folder (all of it unless the copy was moved into place) goes.
  RemoveStaging();
  videoTs_ = OutputFolder();
  staging_ = OutputFolder();  // its lock goes with it
  work_ = OutputFolder();
  {
    std::lock_guard lock(errorMutex_);
    errorText_ = why;
  }
  report_(end);
}

long Job::RunJob() {
  const uint64_t target =
      settings_.outputKBytes * 1024 - std::min(kFileSystemMargin, settings_.outputKBytes * 1024);
  bool allAudio = settings_.languageRemoveMode != 0;
  if (!allAudio) {
    allAudio = true;
    for (const TitleSelection& t : settings_.titles)
      for (bool used : t.audioUsed) allAudio = allAudio && used;
  }
  const bool fits = settings_.mode == kCopyEntire && allAudio && disc_->inputBytes <= target;
  try {
    if (fits) {
      StraightCopy(videoTs_);
    } else {
      JobSettings s = settings_;
      s.outputKBytes = target / 1024;
      const long state = SqueezeDisc(*this, s, *disc_, videoTs_);
      if (state != kStateDone) return state;
    }
  } catch (const DiscError&) {
    // What did not hold together on the way: the source gone, or its damage when the walk finds
    // it there.
    CheckSource();
    ThrowIfSourceDamaged();
    throw;
  }
  Checkpoint();
  CheckOutput();
  Checkpoint();
  uint64_t bytes = 0;
  {
    errno = 0;
    const std::vector<std::string> names = sys::NamesIn(videoTs_.Fd());
    if (names.empty() && errno != 0)
      throw CopyError("cannot list " + videoTs_.Path() + ": " + std::strerror(errno));
    struct stat st;
    for (const std::string& name : names)
      if (fstatat(videoTs_.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        bytes += static_cast<uint64_t>(st.st_size);
  }
  outputBytes_.store(bytes);
  Finish();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      // Stopped at the very end: the finished copy goes as well.
      RemoveTreeAt(work_.Fd(), "VIDEO_TS");
      RemoveTreeAt(work_.Fd(), "AUDIO_TS");
      return kStateCopyError;
    }
  }
  // What the copy holds of the disc's damage, as the disc has it.
  for (const std::string& why : disc_->kept)
    Tell("the copy keeps the disc's damage as it is: " + why + "; players may stop there");
  progress_.store(100);
  return bytes > settings_.outputKBytes * 1024 ? kStateTooLarge : kStateDone;
}

}  // namespace koa::engine
