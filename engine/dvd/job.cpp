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
#include <system_error>

#include "engine/dvd/core_count.h"
#include "engine/dvd/disc_probe.h"
#include "engine/dvd/dvd_files.h"
#include "engine/dvd/ifo.h"
#include "engine/dvd/job_states.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/squeeze.h"
#include "engine/dvd/structure_check.h"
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

int OutputSink::Unlink(const char* path) {
  return ::unlink(path);
}

Job::Job(JobSettings settings, std::shared_ptr<const DiscInfo> disc, Report report,
         std::shared_ptr<OutputSink> sink)
    : settings_(std::move(settings)),
      disc_(std::move(disc)),
      report_(std::move(report)),
      sink_(sink ? std::move(sink) : std::make_shared<OutputSink>()) {}

Job::~Job() {
  if (stagingLock_ >= 0) close(stagingLock_);
}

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

bool Job::RemoveOutput(const std::string& path) {
  return sink_->Unlink(path.c_str()) == 0 || errno == ENOENT;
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
  std::error_code ec;
  for (fs::directory_iterator it(settings_.workFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsStagingName(name)) continue;
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        Nanoseconds(st.st_mtim) >= startedNs_)
      continue;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      fs::remove_all(path, rec);  // never follows a symbolic link inside
    }
    close(fd);
  }
}

std::string Job::MakeStaging() {
  // The rule of every file the system writes: no link another user planted in a shared folder is
  // followed, on the way to the folder or as the folder itself.
  if (std::string why; !sys::OutputFolderMayBeUsed(settings_.workFolder, &why))
    throw CopyError("the target folder " + settings_.workFolder + " " + why);
  std::error_code ec;
  fs::create_directories(settings_.workFolder, ec);
  // The target must not be the source DVD itself.
  const fs::path target = fs::path(settings_.workFolder) / "VIDEO_TS";
  for (const fs::path& src : {fs::path(settings_.source), fs::path(settings_.source) / "VIDEO_TS",
                              fs::path(settings_.source) / "video_ts"})
    if (fs::equivalent(src, target, ec) || fs::equivalent(src, settings_.workFolder, ec))
      throw CopyError("the target folder " + settings_.workFolder + " holds the source DVD");
  for (const char* name : {"VIDEO_TS", "AUDIO_TS"}) {
    const fs::path p = fs::path(settings_.workFolder) / name;
    if (fs::is_symlink(p) || (fs::exists(p) && (!fs::is_directory(p) || !fs::is_empty(p))))
      throw CopyError(p.string() + " is in the way");
  }
  RemoveDeadStaging();
  std::string tmpl = (fs::path(settings_.workFolder) / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw CopyError("cannot create a folder in " + settings_.workFolder);
  stagingLock_ = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stagingLock_ >= 0) flock(stagingLock_, LOCK_EX | LOCK_NB);
  fs::create_directory(fs::path(tmpl) / "VIDEO_TS");
  fs::create_directory(fs::path(tmpl) / "AUDIO_TS");
  return tmpl;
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
void Job::CheckOutput(const std::string& staging) {
  const std::string fault = CheckDvdStructure(staging, JobThreads(settings_));
  if (fault.empty()) return;
  ThrowIfSourceDamaged();
  throw CopyError("the copy fails its check: " + fault);
}

// The source's damage, named by the structure walk, so that one damage gives one message whichever
// way the copy went (straight or squeezed) and wherever it met the damage first.
void Job::ThrowIfSourceDamaged() {
  const std::string inSource = CheckDvdStructure(settings_.source, JobThreads(settings_));
  if (!inSource.empty()) throw ReadError("the source DVD is damaged: " + inSource);
}

void Job::Finish(const std::string& staging) {
  for (const char* name : {"VIDEO_TS", "AUDIO_TS"}) {
    const fs::path to = fs::path(settings_.workFolder) / name;
    std::error_code ec;
    if (fs::is_directory(to, ec) && !fs::is_symlink(to)) fs::remove(to, ec);  // empty, checked before
    if (std::rename((fs::path(staging) / name).c_str(), to.c_str()) != 0)
      throw CopyError("cannot move the copy into " + to.string());
  }
  fs::remove(staging);
}

void Job::StraightCopy(const std::string& videoTs) {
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
      OutputFile out(videoTs + "/" + name, OutputFile::Mode::kNew);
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
      OutputFile out(videoTs + "/" + name, OutputFile::Mode::kNew);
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
  std::string staging, why;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  startedNs_ = Nanoseconds(now);
  try {
    if (disc_->isProtected) {
      end = kStateProtected;
    } else {
      ProbeDiscOrThrow(settings_.source);  // the source as it is now (a drive's disc may have changed)
      staging = MakeStaging();
      WatchSource();
      end = RunJob(staging);
      if (end == kStateDone || end == kStateTooLarge) staging.clear();  // moved into place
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
  if (!staging.empty()) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  if (stagingLock_ >= 0) {
    close(stagingLock_);
    stagingLock_ = -1;
  }
  {
    std::lock_guard lock(errorMutex_);
    errorText_ = why;
  }
  report_(end);
}

long Job::RunJob(const std::string& staging) {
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
      StraightCopy(staging + "/VIDEO_TS");
    } else {
      JobSettings s = settings_;
      s.outputKBytes = target / 1024;
      const long state = SqueezeDisc(*this, s, *disc_, staging + "/VIDEO_TS");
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
  CheckOutput(staging);
  Checkpoint();
  uint64_t bytes = 0;
  for (auto& e : fs::directory_iterator(staging + "/VIDEO_TS"))
    if (e.is_regular_file()) bytes += e.file_size();
  outputBytes_.store(bytes);
  Finish(staging);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      // Stopped at the very end: the finished copy goes as well.
      std::error_code ec;
      fs::remove_all(fs::path(settings_.workFolder) / "VIDEO_TS", ec);
      fs::remove_all(fs::path(settings_.workFolder) / "AUDIO_TS", ec);
      return kStateCopyError;
    }
  }
  progress_.store(100);
  return bytes > settings_.outputKBytes * 1024 ? kStateTooLarge : kStateDone;
}

}  // namespace koa::engine
