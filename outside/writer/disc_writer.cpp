#include "outside/writer/disc_writer.h"

#include <fcntl.h>
#include <libburn/libburn.h>
#include <libudev.h>
#include <linux/cdrom.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "outside/writer/held_tree.h"
#include "platform/win32/system/output_file.h"
#include "platform/win32/system/process.h"

extern char** environ;

namespace koa::writer {
namespace fs = std::filesystem;
using namespace burn;  // libburn declares itself in this namespace for C++
using Clock = std::chrono::steady_clock;

namespace {

// libburn keeps process-wide state: it is set up once, and drives are scanned and grabbed one at a
// time in the whole process.
std::mutex& BurnMutex() {
  static std::mutex m;
  return m;
}

void EnsureBurn() {
  static std::once_flag once;
  std::call_once(once, [] {
    burn_initialize();
    // Messages are queued for the log instead of printed.
    burn_msgs_set_severities(const_cast<char*>("ALL"), const_cast<char*>("NEVER"),
                             const_cast<char*>("koa-writer"));
  });
}

bool IsPseudo(const std::string& address) {
  return address.rfind("stdio:", 0) == 0;
}
std::string PseudoPath(const std::string& address) {
  return address.substr(6);
}
std::string DescriptionPath(const std::string& address) {
  return PseudoPath(address) + ".media";
}

// Empties a pseudo-drive's image (a missing one is empty) in its folder as held, never through a
// link.
bool EmptyImage(const sys::HeldOutput& image) {
  const int fd =
      openat(image.Dir(), image.Name().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0;
  close(fd);
  return ok;
}

bool IsRewritableProfile(int p) {
  return p == 0x0a || p == 0x12 || p == 0x13 || p == 0x14 || p == 0x1a || p == 0x2a || p == 0x43;
}
bool IsOverwriteableProfile(int p) {
  return p == 0x12 || p == 0x13 || p == 0x1a || p == 0x2a || p == 0x43;
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A child started from an argument vector with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

std::optional<Child> SpawnReading(const std::vector<std::string>& argv, int errFd) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::string exe;
  if (argv[0].find('/') != std::string::npos) {
    exe = argv[0];
  } else if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (exe.empty() && std::getline(dirs, dir, ':'))
      if (!dir.empty() && access((dir + "/" + argv[0]).c_str(), X_OK) == 0) exe = dir + "/" + argv[0];
  }
  if (exe.empty()) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The child ends with the thread that started it, which waits for it: a caller ended by a signal
    // or killed leaves no image maker behind, waiting on its input or writing to nobody.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    dup2(devNull, 0);
    dup2(fds[1], 1);
    dup2(errFd >= 0 ? errFd : devNull, 2);
    execve(exe.c_str(), args.data(), environ);
    _exit(127);
  }
  close(fds[1]);
  if (devNull >= 0) close(devNull);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }
  return Child{pid, fds[0]};
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The image as libburn reads it: genisoimage's output, a sector at a time, at the pseudo-drive's
// rate when it has one. Short input is a failure, never padding.
struct PipeSource {
  int fd = -1;
  off_t size = 0;
  int rateKBps = 0;
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> failed{false};
  Clock::time_point start = Clock::now();

  static int Read(burn_source* src, unsigned char* buf, int size) {
    auto* self = static_cast<PipeSource*>(src->data);
    int got = 0;
    while (got < size) {
      ssize_t n = read(self->fd, buf + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    if (got < size && self->delivered + got < self->size) self->failed = true;
    self->delivered += got;
    if (self->rateKBps > 0) {
      auto due = self->start + std::chrono::microseconds(self->delivered.load() * 1000 / self->rateKBps);
      std::this_thread::sleep_until(due);
    }
    if (got == 0) return self->failed ? -1 : 0;
    return got;
  }
  static off_t GetSize(burn_source* src) { return static_cast<PipeSource*>(src->data)->size; }
  static int SetSize(burn_source* src, off_t size) {
    static_cast<PipeSource*>(src->data)->size = size;
    return 1;
  }
  static void FreeData(burn_source*) {}
};

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

int DiscTypeOfProfile(int profile) {
  switch (profile) {
    case 0x00:
      return kDiscNone;
    case 0x08:
      return kDiscCdRom;
    case 0x09:
      return kDiscCdR;
    case 0x0a:
      return kDiscCdRw;
    case 0x10:
      return kDiscDvdRom;
    case 0x11:
      return kDiscDvdR;
    case 0x12:
      return kDiscDvdRam;
    case 0x13:
    case 0x14:
      return kDiscDvdRw;
    case 0x15:
    case 0x16:
    case 0x2b:
      return kDiscDvdDl;
    case 0x1a:
      return kDiscDvdPlusRw;
    case 0x1b:
      return kDiscDvdPlusR;
    case 0x2a:
      return kDiscDvdPlusRwDl;
    case 0x40:
      return kDiscBdRom;
    case 0x41:
      return kDiscBdR;
    case 0x43:
      return kDiscBdRe;
    default:
      return kDiscUnknown;
  }
}

std::string VolumeLabelOf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < 32;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 1 && std::isalnum(c))
      out += static_cast<char>(std::toupper(c));
    else
      out += '_';
    i += len;
  }
  return out;
}

namespace {

// The description's text as it stands (none: no description). Whatever cannot be one is refused
// unread, with *refused saying why: the monitor and the writer never block on a FIFO, never read a
// device to its end, and follow a link only where an ordinary open would.
std::optional<std::string> ReadDescription(const std::string& path, std::string* refused) {
  std::string text, why;
  if (sys::ReadSmallFile(path, MediaDescription::kMaxBytes, &text, &why)) return text;
  if (errno != ENOENT && refused) *refused = why;
  return std::nullopt;
}

// The same in the description's folder as held.
std::optional<std::string> ReadDescription(const sys::HeldOutput& held, std::string* refused) {
  std::string text, why;
  if (sys::ReadSmallFileAt(held.Dir(), held.Name(), MediaDescription::kMaxBytes, &text, &why)) return text;
  if (errno != ENOENT && refused) *refused = why;
  return std::nullopt;
}

}  // namespace

std::optional<MediaDescription> MediaDescription::Load(const std::string& path, std::string* refused) {
  if (refused) refused->clear();
  auto text = ReadDescription(path, refused);
  return text ? Parse(*text) : std::nullopt;
}

std::optional<MediaDescription> MediaDescription::Parse(const std::string& text) {
  std::istringstream in(text);
  MediaDescription d;
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    try {
      if (key == "profile")
        d.profile = std::stoi(value, nullptr, 0);
      else if (key == "state")
        d.state = value;
      else if (key == "capacity")
        d.capacitySectors = std::stoll(value);
      else if (key == "rate")
        d.rateKBps = std::stoi(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // A profile is a 16-bit number; sizes and rates are not negative. Anything else is damage.
    if (d.profile < 0 || d.profile > 0xffff || d.capacitySectors.value_or(0) < 0 || d.rateKBps < 0)
      return std::nullopt;
  }
  return d;
}

std::string MediaDescription::Text() const {
  std::ostringstream out;
  char prof[16];
  std::snprintf(prof, sizeof prof, "0x%02x", profile);
  out << "profile=" << prof << "\nstate=" << state << "\n";
  if (capacitySectors) out << "capacity=" << *capacitySectors << "\n";
  if (rateKBps > 0) out << "rate=" << rateKBps << "\n";
  return out.str();
}

bool MediaDescription::Save(const std::string& path) const {
  // Through a temporary file of its own (created exclusively, never through a link planted there),
  // renamed into place: a reader sees the old text or the new one.
  const std::string text = Text();
  std::string why;
  return sys::WriteWholeFile(path, text.data(), text.size(), &why);
}

namespace {

// Holds a drive for one erase or write, across processes: an advisory lock on the device node or on
// the pseudo-drive's image file, released when the operation ends (or its process does). A second
// writer, in this process or another, finds the drive held.
class DriveLock {
 public:
  // A real drive's device node.
  DriveLock(const std::string& device, bool* holding = nullptr) : holding_(holding) {
    fd_ = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Lock();
  }
  // A pseudo-drive's image, in its folder as held, never through a link. The probe of a refresh
  // (holding == nullptr) makes no image file where there is none.
  DriveLock(const sys::HeldOutput& image, bool* holding = nullptr) : holding_(holding) {
    fd_ = openat(image.Dir(), image.Name().c_str(),
                 O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (holding ? O_CREAT : 0), 0666);
    struct stat st;
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd_);
      fd_ = -1;
    }
    Lock();
  }
  ~DriveLock() {
    if (fd_ >= 0) close(fd_);
    if (holding_) *holding_ = false;
  }
  DriveLock(const DriveLock&) = delete;
  DriveLock& operator=(const DriveLock&) = delete;
  // Another operation holds the drive.
  bool HeldElsewhere() const { return held_; }

 private:
  void Lock() {
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      held_ = errno == EWOULDBLOCK;
      close(fd_);
      fd_ = -1;
    }
    if (holding_) *holding_ = !held_;
  }
  int fd_ = -1;
  bool held_ = false;
  bool* holding_ = nullptr;
};

}  // namespace

struct DiscWriter::PseudoPlace {
  sys::HeldOutput image, description;
  std::string imageRefused, descriptionRefused;  // why one cannot be held
};

std::shared_ptr<DiscWriter::PseudoPlace> DiscWriter::PlaceOf(const std::string& address) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<PseudoPlace>& place = places_[address];
  if (place && (place->image.Held() || place->description.Held())) return place;
  // Not yet resolved, or not resolvable before (a folder that was not there): resolved now, and
  // what could be resolved is held from then on.
  auto fresh = std::make_shared<PseudoPlace>();
  fresh->image.Hold(PseudoPath(address), &fresh->imageRefused);
  fresh->description.Hold(DescriptionPath(address), &fresh->descriptionRefused);
  place = fresh;
  return place;
}

std::optional<MediaDescription> DiscWriter::LoadDescription(const PseudoPlace& place, std::string* refused) {
  refused->clear();
  if (!place.description.Held()) {
    *refused = place.descriptionRefused;
    return std::nullopt;
  }
  auto text = ReadDescription(place.description, refused);
  return text ? MediaDescription::Parse(*text) : std::nullopt;
}

DiscWriter::DiscWriter() {
  EnsureBurn();
  worker_ = std::thread([this] { WorkerLoop(); });
  monitorWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (monitorWake_ >= 0) monitor_ = std::thread([this] { MonitorLoop(); });
}

DiscWriter::~DiscWriter() {
  cancel_ = true;
  {
    std::lock_guard lock(jobMutex_);
    stop_ = true;
  }
  jobCv_.notify_all();
  worker_.join();
  if (monitorWake_ >= 0) {
    uint64_t one = 1;
    (void)!write(monitorWake_, &one, sizeof one);
    monitor_.join();
    close(monitorWake_);
  }
  if (logFd_ >= 0) close(logFd_);
}

// ---- Drives -------------------------------------------------------------------------------------

void DiscWriter::DetectDrives() {
  std::vector<DriveInfo> found;
  {
    std::lock_guard burn(BurnMutex());
    burn_drive_info* infos = nullptr;
    unsigned int count = 0;
    // The scan runs on a thread of libburn's: it answers 0 until it has finished.
    int done = 0;
    while ((done = burn_drive_scan(&infos, &count)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done > 0) {
      for (unsigned int i = 0; i < count; ++i) {
        char adr[BURN_DRIVE_ADR_LEN] = {};
        if (burn_drive_get_adr(&infos[i], adr) <= 0) continue;
        found.push_back({adr, Trim(infos[i].vendor), Trim(infos[i].product), Trim(infos[i].revision), false});
      }
      burn_drive_info_free(infos);
    }
  }
  if (const char* env = std::getenv("KOA_WRITER_DRIVES")) {
    std::stringstream list(env);
    std::string adr;
    while (std::getline(list, adr, ';')) {
      adr = Trim(adr);
      if (!IsPseudo(adr) || PseudoPath(adr).empty() || PseudoPath(adr)[0] != '/') continue;
      // libburn names every file-backed drive alike.
      found.push_back({adr, "YOYODYNE", "WARP DRIVE", "FX01", true});
    }
  }
  size_t count = found.size();
  std::vector<std::string> pseudo;
  for (const DriveInfo& d : found)
    if (d.pseudo) pseudo.push_back(d.address);
  {
    std::lock_guard lock(mutex_);
    drives_ = std::move(found);
    driveNum_ = drives_.empty() ? -1 : 0;
    disc_ = DiscInfo{};
    places_.clear();
  }
  // Each pseudo-drive's files are resolved now, once, and their folders held.
  for (const std::string& address : pseudo) PlaceOf(address);
  {
    std::lock_guard lock(watchMutex_);
    watchedAddress_.clear();
  }
  DescriptionChanged();  // the first drive's description now is where changes count from
  Log("Drives found: " + std::to_string(count));
}

int DiscWriter::DriveCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(drives_.size());
}

int DiscWriter::DriveNum() const {
  std::lock_guard lock(mutex_);
  return driveNum_;
}

bool DiscWriter::SetDriveNum(int n) {
  {
    std::lock_guard lock(mutex_);
    if (n < 0 || n >= static_cast<int>(drives_.size())) {
      error_ = kErrInvalidParam;
      return false;
    }
    if (n == driveNum_) return true;
    disc_ = DiscInfo{};
    driveNum_ = n;
  }
  DescriptionChanged();  // a new current drive: its description now is where changes count from
  return true;
}

DriveInfo DiscWriter::CurrentDrive() const {
  std::lock_guard lock(mutex_);
  return driveNum_ >= 0 ? drives_[driveNum_] : DriveInfo{};
}

DiscInfo DiscWriter::Disc() const {
  std::lock_guard lock(mutex_);
  return disc_;
}

// ---- The worker ---------------------------------------------------------------------------------

bool DiscWriter::Post(int op, Job job) {
  int idle = kOpIdle;
  if (!op_.compare_exchange_strong(idle, op)) {
    error_ = kErrDriveBusy;
    return false;
  }
  error_ = kErrNone;
  {
    std::lock_guard lock(jobMutex_);
    jobs_.push_back(std::move(job));
  }
  jobCv_.notify_one();
  return true;
}

void DiscWriter::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobMutex_);
      jobCv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    DrainBurnMessages();
    op_ = kOpIdle;
  }
}

void DiscWriter::Refresh() {
  Post(kOpRefresh, [this] { DoRefresh(); });
}
void DiscWriter::Eject() {
  Post(kOpEject, [this] { MoveTray(true); });
}
void DiscWriter::TrayClose() {
  Post(kOpTrayClose, [this] { MoveTray(false); });
}
void DiscWriter::TrayUnlock() {
  Post(kOpTrayUnlock, [this] { DoTrayUnlock(); });
}
void DiscWriter::EraseStart(bool fast) {
  Post(kOpErase, [this, fast] { DoErase(fast); });
}

int64_t DiscWriter::SectorsEstimated() {
  if (op_ == kOpWrite) {
    const int64_t running = estimated_.load();
    if (running > 0) return running;
  }
  return VolumeImageSizeSectors();
}

void DiscWriter::WriteStart() {
  phase_ = kPhaseWriting;
  written_ = 0;
  estimated_ = 0;  // the running write's figure, once it has made its image plan
  cancel_ = false;
  if (!Post(kOpWrite, [this] { DoWrite(); })) phase_ = kPhaseNone;
}

void DiscWriter::WriteCancel() {
  if (op_ == kOpWrite) cancel_ = true;
}

void DiscWriter::DoRefresh() {
  DriveInfo drive = CurrentDrive();
  DiscInfo d;
  const std::shared_ptr<PseudoPlace> place = drive.pseudo ? PlaceOf(drive.address) : nullptr;
  // A drive another operation holds (another program's write) is busy; what it holds is still read.
  if (!holdingDrive_ && !drive.address.empty() &&
      (place ? place->image.Held() && DriveLock(place->image).HeldElsewhere()
             : DriveLock(drive.address).HeldElsewhere()))
    error_ = kErrDriveBusy;
  if (drive.address.empty()) {
    error_ = kErrInvalidParam;
  } else if (place && !place->image.Held()) {
    // Not an image this writer writes: the drive cannot be looked at until it is mended.
    error_ = kErrOpenDrive;
    Log("Pseudo-drive refused: " + PseudoPath(drive.address) + " " + place->imageRefused);
    d.type = kDiscNone;
  } else if (place) {
    struct stat st;
    const uint64_t fileSize =
        fstatat(place->image.Dir(), place->image.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)
            ? static_cast<uint64_t>(st.st_size)
            : 0;
    std::string refused;
    auto desc = LoadDescription(*place, &refused);
    if (!refused.empty()) {
      // Not a description this writer reads: the drive cannot be looked at until it is mended.
      error_ = kErrOpenDrive;
      Log("Media description refused: " + DescriptionPath(drive.address) + " " + refused);
      d.type = kDiscNone;
    } else if (drive.trayOpen) {
      d.type = kDiscNone;
    } else if (!desc) {
      d.type = kDiscUnknown;
      d.state = fileSize == 0 ? kStateBlank : kStateFull;
      d.usedBytes = static_cast<int64_t>(fileSize);
    } else if (desc->state == "none") {
      d.type = kDiscNone;
    } else {
      d.type = DiscTypeOfProfile(desc->profile);
      const std::string& s = desc->state;
      d.state = s == "blank"         ? kStateBlank
                : s == "appendable"  ? kStateAppendable
                : s == "full"        ? kStateFull
                : s == "unformatted" ? kStateUnformatted
                                     : kStateUnusable;
      d.capacityKnown = desc->capacitySectors.has_value();
      d.capacitySectors = desc->capacitySectors.value_or(0);
      d.usedBytes =
          d.state == kStateBlank || d.state == kStateUnformatted ? 0 : static_cast<int64_t>(fileSize);
    }
  } else {
    std::lock_guard burn(BurnMutex());
    burn_drive_info* info = nullptr;
    if (burn_drive_scan_and_grab(&info, const_cast<char*>(drive.address.c_str()), 0) <= 0) {
      error_ = kErrOpenDrive;
    } else {
      burn_drive* bd = info[0].drive;
      enum burn_disc_status st = burn_disc_get_status(bd);
      int profile = 0;
      char pname[80] = {};
      burn_disc_get_profile(bd, &profile, pname);
      if (st == BURN_DISC_EMPTY) {
        d.type = kDiscNone;
      } else {
        d.type = DiscTypeOfProfile(profile);
        d.state = st == BURN_DISC_BLANK        ? kStateBlank
                  : st == BURN_DISC_APPENDABLE ? kStateAppendable
                  : st == BURN_DISC_FULL       ? kStateFull
                                               : kStateUnusable;
        int fmtStatus = 0, numFormats = 0;
        off_t fmtSize = 0;
        unsigned fmtBlocks = 0;
        if (IsOverwriteableProfile(profile) &&
            burn_disc_get_formats(bd, &fmtStatus, &fmtSize, &fmtBlocks, &numFormats) > 0 &&
            fmtStatus == BURN_FORMAT_IS_UNFORMATTED)
          d.state = kStateUnformatted;
        // Overwriteable media always look blank to libburn: a file system on them means data.
        if (IsOverwriteableProfile(profile) && d.state == kStateBlank) {
          char buf[2048];
          off_t got = 0;
          if (burn_read_data(bd, 16 * 2048, buf, sizeof buf, &got, 1) > 0 &&
              std::memcmp(buf + 1, "CD001", 5) == 0)
            d.state = kStateFull;
          else if (burn_read_data(bd, 256 * 2048, buf, sizeof buf, &got, 1) > 0 && buf[0] == 2 && buf[1] == 0)
            d.state = kStateFull;  // a UDF anchor volume descriptor
        }
        if (d.state == kStateBlank || d.state == kStateUnformatted) {
          burn_write_opts* o = burn_write_opts_new(bd);
          off_t avail = burn_disc_available_space(bd, o);
          burn_write_opts_free(o);
          d.capacitySectors = avail / 2048;
          d.capacityKnown = avail > 0;
        } else {
          int cap = 0;
          if (burn_get_read_capacity(bd, &cap, 0) > 0) {
            d.capacitySectors = cap;
            d.capacityKnown = true;
            d.usedBytes = static_cast<int64_t>(cap) * 2048;
          }
        }
      }
      burn_drive_release(bd, 0);
      burn_drive_info_free(info);
    }
  }
  std::lock_guard lock(mutex_);
  disc_ = d;
}

void DiscWriter::MoveTray(bool open) {
  DriveInfo drive = CurrentDrive();
  if (drive.address.empty()) {
    error_ = kErrInvalidParam;
    return;
  }
  const std::string done = (open ? "Tray opened: " : "Tray closed: ") + drive.address;
  if (drive.pseudo) {
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      changed = drives_[driveNum_].trayOpen != open;
      drives_[driveNum_].trayOpen = open;
      if (open) disc_ = DiscInfo{};
    }
    Log(done);
    if (changed) RaiseMediaChange();
    return;
  }
  if (open) {
    // A mounted disc would keep the tray shut: unmount it first (failures do not matter).
    if (auto c = SpawnReading({"udisksctl", "unmount", "--no-user-interaction", "-b", drive.address}, -1)) {
      close(c->out);
      WaitChild(c->pid);
    }
  }
  // Grabbing with load closes the tray; releasing with eject opens it.
  std::lock_guard burn(BurnMutex());
  burn_drive_info* info = nullptr;
  if (burn_drive_scan_and_grab(&info, const_cast<char*>(drive.address.c_str()), open ? 0 : 1) <= 0) {
    error_ = kErrOpenDrive;
    return;
  }
  burn_drive_release(info[0].drive, open ? 1 : 0);
  burn_drive_info_free(info);
  Log(done);
}

void DiscWriter::DoTrayUnlock() {
  DriveInfo drive = CurrentDrive();
  if (drive.address.empty() || drive.pseudo) return;
  int fd = open(drive.address.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = kErrOpenDrive;
    return;
  }
  ioctl(fd, CDROM_LOCKDOOR, 0);
  close(fd);
}

void DiscWriter::DoErase(bool fast) {
  DriveInfo drive = CurrentDrive();
  if (drive.address.empty()) {
    error_ = kErrInvalidParam;
    return;
  }
  const std::shared_ptr<PseudoPlace> place = drive.pseudo ? PlaceOf(drive.address) : nullptr;
  if (place && !place->image.Held()) {
    error_ = kErrOpenDrive;
    Log("Erase refused: " + PseudoPath(drive.address) + " " + place->imageRefused);
    return;
  }
  std::optional<DriveLock> held;
  if (place)
    held.emplace(place->image, &holdingDrive_);
  else
    held.emplace(drive.address, &holdingDrive_);
  if (held->HeldElsewhere()) {
    error_ = kErrDriveBusy;
    Log("Erase refused: " + drive.address + " is in use by another operation");
    return;
  }
  Log(std::string("Erase started (") + (fast ? "fast" : "full") + "): " + drive.address);
  if (place) {
    const std::string folder = fs::path(place->image.Path()).parent_path().string();
    for (const std::string& dead : sys::RemoveDeadTemporaries(place->image.Dir(), place->image.Name()))
      Log("Removed " + (fs::path(folder) / dead).string() + ", left by a write that was killed");
    std::string refused;
    auto desc = LoadDescription(*place, &refused);
    DiscInfo d = Disc();
    if (!refused.empty()) {
      error_ = kErrOpenDrive;
      Log("Media description refused: " + DescriptionPath(drive.address) + " " + refused);
    } else if (!desc || d.type == kDiscNone || !IsRewritableProfile(desc->profile)) {
      error_ = kErrIncompatibleDisc;
    } else if (!EmptyImage(place->image)) {
      error_ = kErrFormat;
    } else {
      desc->state = "blank";
      if (!SaveDescription(drive.address, *desc)) error_ = kErrFormat;
    }
  } else {
    std::lock_guard burn(BurnMutex());
    burn_drive_info* info = nullptr;
    if (burn_drive_scan_and_grab(&info, const_cast<char*>(drive.address.c_str()), 1) <= 0) {
      error_ = kErrOpenDrive;
    } else {
      burn_drive* bd = info[0].drive;
      int profile = 0;
      char pname[80] = {};
      burn_disc_get_profile(bd, &profile, pname);
      int fmtStatus = 0, numFormats = 0;
      off_t fmtSize = 0;
      unsigned fmtBlocks = 0;
      bool unformatted = burn_disc_get_formats(bd, &fmtStatus, &fmtSize, &fmtBlocks, &numFormats) > 0 &&
                         fmtStatus == BURN_FORMAT_IS_UNFORMATTED;
      auto waitIdle = [&] {
        burn_progress p;
        while (burn_drive_get_status(bd, &p) != BURN_DRIVE_IDLE)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      };
      if (!IsRewritableProfile(profile)) {
        error_ = kErrIncompatibleDisc;
      } else if (unformatted) {
        burn_disc_format(bd, 0, 0);
        waitIdle();
        if (!burn_drive_wrote_well(bd)) error_ = kErrFormat;
      } else if (IsOverwriteableProfile(profile)) {
        // Overwriteable media have no blank state: wiping the file systems' descriptors (the first
        // 64 KiB and the UDF anchor at sector 256) makes the disc read as empty.
        std::vector<char> zeros(32 * 2048, 0);
        if (burn_random_access_write(bd, 0, zeros.data(), static_cast<off_t>(zeros.size()), 1) <= 0 ||
            burn_random_access_write(bd, 256 * 2048, zeros.data(), 16 * 2048, 1) <= 0)
          error_ = kErrFormat;
      } else {
        burn_disc_erase(bd, fast ? 1 : 0);
        waitIdle();
        if (burn_disc_get_status(bd) != BURN_DISC_BLANK) error_ = kErrFormat;
      }
      burn_drive_release(bd, 0);
      burn_drive_info_free(info);
    }
  }
  Log(error_ ? "Erase failed, error " + std::to_string(error_.load()) : std::string("Erase finished"));
  DoRefresh();
}

// ---- The tree and the image ---------------------------------------------------------------------

void DiscWriter::ItemDeleteAll() {
  {
    std::lock_guard lock(mutex_);
    tree_.clear();
  }
  ForgetHeldTree(false);
}

void DiscWriter::ItemMoveToRoot() {}

void DiscWriter::ItemAdd(const std::string& path) {
  bool contents = !path.empty() && path.back() == '/';
  std::string source = path;
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  std::error_code ec;
  fs::path abs = fs::absolute(source, ec);
  auto st = fs::status(abs, ec);
  if (source.empty() || ec || !(fs::is_directory(st) || fs::is_regular_file(st)) ||
      (contents && !fs::is_directory(st)) || access(abs.c_str(), R_OK) != 0) {
    error_ = kErrNothingAdded;
    Log("Nothing added: " + path);
    return;
  }
  error_ = kErrNone;
  {
    std::lock_guard lock(mutex_);
    tree_.push_back({abs.lexically_normal().string(), contents});
  }
  ForgetHeldTree(false);
}

int64_t DiscWriter::ItemSize() {
  std::lock_guard lock(treeMutex_);
  const std::shared_ptr<HeldTree> held = HeldTreeLocked();
  return held ? static_cast<int64_t>(held->Bytes()) : 0;
}

void DiscWriter::SetVolumeLabel(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    label_ = label;
  }
  ForgetHeldTree(true);
}

std::string DiscWriter::VolumeLabel() const {
  std::lock_guard lock(mutex_);
  return label_;
}

// The items changed (or, sizeOnly, the label): the tree is held and sized again when next needed.
void DiscWriter::ForgetHeldTree(bool sizeOnly) {
  std::lock_guard lock(treeMutex_);
  imageSectors_.reset();
  if (sizeOnly) return;
  heldTree_.reset();
  treeRefused_.reset();
}

TreeRefusal DiscWriter::TreeRefused() const {
  std::lock_guard lock(treeMutex_);
  return treeRefused_ ? *treeRefused_ : TreeRefusal{};
}

// The tree as the image maker will read it: held, its entries checked (links another user made
// are not followed, and a file the image's file system cannot hold is named rather than left to the
// image maker's refusal), once for the items as they stand. Null, with the reason logged and kept,
// when an entry is refused.
std::shared_ptr<HeldTree> DiscWriter::HeldTreeLocked() {
  if (heldTree_ || treeRefused_) return heldTree_;
  std::vector<TreeItem> tree;
  {
    std::lock_guard lock(mutex_);
    tree = tree_;
  }
  auto held = std::make_shared<HeldTree>();
  for (const auto& item : tree) {
    TreeRefusal refused;
    if (!held->Add(item.source, item.contents, TreeRules{true, true, kMaxImageFileBytes}, &refused)) {
      Log("No image: " + refused.Text());
      treeRefused_ = std::make_shared<TreeRefusal>(std::move(refused));
      return nullptr;
    }
  }
  heldTree_ = held;
  return heldTree_;
}

// The tree held and the size of its image, sized once; 0 (and *tree null when it was refused)
// when there is no image.
int64_t DiscWriter::HeldImageSectorsLocked(std::shared_ptr<HeldTree>* tree) {
  *tree = HeldTreeLocked();
  if (!*tree) return 0;
  if (!imageSectors_) {
    const int64_t sectors = ImageSectors(**tree);
    if (sectors <= 0) return 0;
    imageSectors_ = sectors;
  }
  return *imageSectors_;
}

std::vector<std::string> DiscWriter::ImageArguments(bool printSize, const HeldTree& tree) const {
  std::lock_guard lock(mutex_);
  // The held tree's links lead to the files held open: followed, so the files go on the disc.
  std::vector<std::string> argv = {"genisoimage", "-quiet", "-input-charset", "utf-8", "-dvd-video", "-udf"};
  argv.push_back("-follow-links");
  std::string label = VolumeLabelOf(label_);
  if (!label.empty()) {
    argv.push_back("-V");
    argv.push_back(label);
  }
  if (printSize) argv.push_back("-print-size");
  argv.push_back("-graft-points");
  // The path is absolute, so it never reads as an option; '=' and '\' are escaped for graft points.
  std::string escaped;
  for (char c : tree.Root()) {
    if (c == '=' || c == '\\') escaped += '\\';
    escaped += c;
  }
  argv.push_back("/=" + escaped);
  return argv;
}

// The image's size in sectors as genisoimage makes it of the held tree; 0 when it cannot.
int64_t DiscWriter::ImageSectors(const HeldTree& tree) const {
  int64_t sectors = 0;
  if (auto c = SpawnReading(ImageArguments(true, tree), -1)) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(c->out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out.append(buf, n);
    close(c->out);
    int status = WaitChild(c->pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) sectors = std::strtoll(out.c_str(), nullptr, 10);
  }
  return std::max<int64_t>(sectors, 0);
}

int64_t DiscWriter::VolumeImageSizeSectors() {
  {
    std::lock_guard lock(mutex_);
    if (tree_.empty()) return 0;
  }
  std::lock_guard lock(treeMutex_);
  std::shared_ptr<HeldTree> held;
  const int64_t sectors = HeldImageSectorsLocked(&held);
  if (sectors <= 0) error_ = kErrImage;
  return sectors;
}

// ---- Writing ------------------------------------------------------------------------------------

// What a write holds from its checks to its end.
struct DiscWriter::WriteRun {
  DriveInfo drive;
  std::shared_ptr<PseudoPlace> place;  // a pseudo-drive's
  std::string image;                   // what is written: the image file's path, or the device
  std::optional<DriveLock> lock;       // the drive, held from the checks to the end of the write
  std::shared_ptr<HeldTree> tree;      // the tree as held and sized
  int64_t sectors = 0;
  std::optional<MediaDescription> desc;
  int rate = 0;
  // A file-backed disc is written to a file of its own beside the image and renamed over it once
  // it is whole: a write that fails (a full disk) or is stopped leaves the image as it was.
  sys::OutputFile imageFile;
  burn_drive_info* info = nullptr;
  burn_drive* bd = nullptr;
  bool ok = false, cancelled = false, imageOk = false, diskFull = false;
  std::string stateBefore;  // the description's state before the write
};

void DiscWriter::WriteFailed(int code, const std::string& why) {
  error_ = code;
  Log("Write failed, error " + std::to_string(code) + ": " + why);
}

void DiscWriter::DoWrite() {
  WriteRun run;
  if (!PrepareWrite(run) || !GrabDrive(run)) return;
  BurnImage(run);
  EndWrite(run);
}

// The drive, the disc and the tree checked; the drive held and the tree held and sized.
bool DiscWriter::PrepareWrite(WriteRun& run) {
  run.drive = CurrentDrive();
  const DriveInfo& drive = run.drive;
  if (drive.address.empty()) return WriteFailed(kErrInvalidParam, "no drive"), false;
  run.place = drive.pseudo ? PlaceOf(drive.address) : nullptr;
  if (run.place && !run.place->image.Held())
    return WriteFailed(kErrOpenDrive, PseudoPath(drive.address) + " " + run.place->imageRefused), false;
  run.image = run.place ? run.place->image.Path() : drive.address;
  if (run.place)
    run.lock.emplace(run.place->image, &holdingDrive_);
  else
    run.lock.emplace(drive.address, &holdingDrive_);
  if (run.lock->HeldElsewhere())
    return WriteFailed(kErrDriveBusy, drive.address + " is in use by another operation"), false;
  if (fileSystem_ != kFileSystemIsoUdf)
    return WriteFailed(kErrFileSystem, "file system " + std::to_string(fileSystem_.load())), false;
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    empty = tree_.empty();
  }
  if (empty) return WriteFailed(kErrTreeEmpty, "the tree is empty"), false;
  // The tree as held and sized before (or now): the image is made of the files checked and sized
  // then, whatever happens to their names meanwhile.
  {
    std::lock_guard lock(treeMutex_);
    run.sectors = HeldImageSectorsLocked(&run.tree);
  }
  if (!run.tree) return WriteFailed(kErrImage, "the tree holds a file the image cannot take"), false;
  if (run.sectors <= 0) return WriteFailed(kErrImage, "genisoimage cannot make the image"), false;
  estimated_ = run.sectors;
  Log("Write started: " + drive.address + ", " + std::to_string(run.sectors) + " sectors, label \"" +
      VolumeLabelOf(VolumeLabel()) + "\"");
  if (!drive.pseudo) return true;
  DoRefresh();
  const DiscInfo d = Disc();
  std::string refused;
  run.desc = LoadDescription(*run.place, &refused);
  if (!refused.empty()) return WriteFailed(kErrOpenDrive, "media description " + refused), false;
  run.rate = run.desc ? run.desc->rateKBps : 0;
  if (d.type == kDiscNone) return WriteFailed(kErrIncompatibleDisc, "no disc"), false;
  if (d.state != kStateBlank && d.state != kStateUnformatted)
    return WriteFailed(kErrIncompatibleDisc, "the disc is not blank"), false;
  if (d.capacityKnown && run.sectors > d.capacitySectors)
    return WriteFailed(kErrIncompatibleDisc, "the image is larger than the disc"), false;
  return true;
}

// libburn's drive: the device, or the file made for the image; a real disc must be blank.
bool DiscWriter::GrabDrive(WriteRun& run) {
  std::string burnAddress = run.drive.address;
  if (run.drive.pseudo) {
    if (!run.imageFile.OpenAt(run.place->image.Dir(), run.place->image.Name(), run.image))
      return WriteFailed(kErrOpenDrive, run.image + " " + run.imageFile.Error()), false;
    for (const std::string& dead : run.imageFile.RemovedTemporaries())
      Log("Removed " + dead + ", left by a write that was killed");
    // Written through the descriptor of the file made, never by its name (libburn takes an open
    // descriptor as /dev/fd/N): a folder on the way swapped meanwhile moves no byte.
    burnAddress = "stdio:/dev/fd/" + std::to_string(run.imageFile.fd());
  }
  {
    std::lock_guard burnLock(BurnMutex());
    if (burn_drive_scan_and_grab(&run.info, const_cast<char*>(burnAddress.c_str()), 1) <= 0)
      return WriteFailed(kErrOpenDrive, "cannot open the drive"), false;
  }
  run.bd = run.info[0].drive;
  if (!run.drive.pseudo && burn_disc_get_status(run.bd) != BURN_DISC_BLANK) {
    std::lock_guard relock(BurnMutex());
    burn_drive_release(run.bd, 0);
    burn_drive_info_free(run.info);
    return WriteFailed(kErrIncompatibleDisc, "the disc is not blank"), false;
  }
  return true;
}

// The image maker's output written to the disc, as one closed session; the drive released.
void DiscWriter::BurnImage(WriteRun& run) {
  burn_drive* bd = run.bd;
  const int64_t sectors = run.sectors;
  const std::optional<MediaDescription>& desc = run.desc;
  auto release = [&] {
    std::lock_guard relock(BurnMutex());
    burn_drive_release(bd, 0);
    burn_drive_info_free(run.info);
  };
  const int errFd = OpenLog();
  auto child = SpawnReading(ImageArguments(false, *run.tree), errFd);
  if (errFd >= 0) close(errFd);
  if (!child) {
    release();
    return WriteFailed(kErrImage, "genisoimage cannot be started");
  }
  PipeSource pipeSrc;
  pipeSrc.fd = child->out;
  pipeSrc.size = static_cast<off_t>(sectors) * 2048;
  pipeSrc.rateKBps = run.rate;
  burn_source src{};
  src.refcount = 1;
  src.read = &PipeSource::Read;
  src.get_size = &PipeSource::GetSize;
  src.set_size = &PipeSource::SetSize;
  src.free_data = &PipeSource::FreeData;
  src.data = &pipeSrc;

  burn_disc* disc = burn_disc_create();
  burn_session* session = burn_session_create();
  burn_disc_add_session(disc, session, BURN_POS_END);
  burn_track* track = burn_track_create();
  burn_track_define_data(track, 0, 0, 1, BURN_MODE1);
  burn_track_set_source(track, &src);
  burn_session_add_track(session, track, BURN_POS_END);
  // The disc holds its session and the session its track: our own references go.
  burn_track_free(track);
  burn_session_free(session);

  burn_write_opts* opts = burn_write_opts_new(bd);
  burn_write_opts_set_perform_opc(opts, 0);
  burn_write_opts_set_underrun_proof(opts, 1);
  // A DVD-Video disc is always closed: an open one plays badly in players.
  burn_write_opts_set_multi(opts, 0);
  char reasons[BURN_REASONS_LEN] = {};
  bool& ok = run.ok;
  ok = burn_write_opts_auto_write_type(opts, disc, reasons, 0) != BURN_WRITE_NONE;
  bool& cancelled = run.cancelled;
  // The image maker ends at a cancel too: libburn's thread may be waiting on it for data (a maker
  // that stalls), and the end of its output ends that wait.
  auto stopImageMaker = [&] {
    const int pidfd = sys::PidfdOpen(child->pid);
    if (pidfd >= 0) {
      sys::PidfdKill(pidfd, SIGKILL);
      close(pidfd);
    }
  };
  // The description says "writing" while the image is written, so that a disc a killed process was
  // writing is never taken for a blank or a full one.
  run.stateBefore = desc ? desc->state : std::string();
  if (ok && run.drive.pseudo && desc) {
    run.desc->state = "writing";
    if (!SaveDescription(run.drive.address, *run.desc)) {
      Log("Cannot update the media description");
      ok = false;
    }
  }
  if (!ok) {
    if (reasons[0]) Log(std::string("No write mode fits the disc: ") + reasons);
  } else {
    burn_disc_write(opts, disc);
    burn_progress p{};
    enum burn_drive_status st;
    while ((st = burn_drive_get_status(bd, &p)) == BURN_DRIVE_SPAWNING)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while ((st = burn_drive_get_status(bd, &p)) != BURN_DRIVE_IDLE) {
      if (p.sectors > 0) written_ = p.sector;
      if (st == BURN_DRIVE_CLOSING_TRACK || st == BURN_DRIVE_CLOSING_SESSION)
        phase_ = kPhaseClosing;
      else if (!cancelled && p.sectors > 0 && p.sector >= p.sectors)
        phase_ = kPhaseLastSector;
      if (cancel_ && !cancelled && phase_ == kPhaseWriting) {
        cancelled = true;
        burn_drive_cancel(bd);
        stopImageMaker();
        phase_ = kPhaseStopped;
        Log("Write cancelled at sector " + std::to_string(written_.load()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = burn_drive_wrote_well(bd);
    if (!cancelled && ok) written_ = sectors;
  }
  // genisoimage is done, or has nobody left to read what it writes.
  close(child->out);
  if (cancelled || !ok) stopImageMaker();
  int status = WaitChild(child->pid);
  run.imageOk = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !pipeSrc.failed &&
                pipeSrc.delivered == static_cast<int64_t>(sectors) * 2048;
  burn_write_opts_free(opts);
  burn_disc_free(disc);
  release();
}

// A file-backed disc keeps nothing of a write that did not end well: its image is as it was, and
// so is its description. The write's end said.
void DiscWriter::EndWrite(WriteRun& run) {
  const bool pseudo = run.drive.pseudo;
  std::optional<MediaDescription>& desc = run.desc;
  const bool whole = !run.cancelled && run.ok && run.imageOk;
  // A write into a file that failed on a disk with no room left: said so while the unfinished image
  // still holds the room it took.
  struct statvfs room {};
  const bool diskFull =
      pseudo && !run.ok && !run.cancelled && fstatvfs(run.imageFile.Dir(), &room) == 0 && room.f_bavail == 0;
  std::string notPlaced;
  if (pseudo && whole && !run.imageFile.Commit()) notPlaced = run.imageFile.Error();
  if (pseudo && (!whole || !notPlaced.empty())) {
    run.imageFile.Abandon();
    if (desc && desc->state != run.stateBefore) {
      desc->state = run.stateBefore;
      if (!SaveDescription(run.drive.address, *desc)) Log("Cannot update the media description");
    }
  }
  if (run.cancelled) {
    phase_ = kPhaseStopped;
    return;
  }
  if (!run.ok && diskFull) return WriteFailed(kErrWriteBuffer, "the disk holding " + run.image + " is full");
  if (!run.ok) return WriteFailed(kErrWriteBuffer, "the drive did not write the disc well");
  if (!run.imageOk) return WriteFailed(kErrImage, "genisoimage did not deliver the whole image");
  if (!notPlaced.empty()) return WriteFailed(kErrWriteBuffer, "the image " + notPlaced);
  if (pseudo && desc) {
    desc->state = "full";
    if (!SaveDescription(run.drive.address, *desc)) Log("Cannot update the media description");
  }
  Log("Write finished: " + std::to_string(run.sectors) + " sectors");
  DoRefresh();
}

// ---- Media changes, log -------------------------------------------------------------------------

void DiscWriter::SetOnMediaChange(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onMediaChange_ = std::move(handler);
}

void DiscWriter::RaiseMediaChange() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = onMediaChange_;
  }
  if (handler) handler();
}

bool DiscWriter::SaveDescription(const std::string& address, const MediaDescription& desc) {
  // The writer's own change of the description is no media change: the watcher learns the new
  // text, and looks again only once the file has it.
  const std::shared_ptr<PseudoPlace> place = PlaceOf(address);
  std::lock_guard lock(watchMutex_);
  if (watchedAddress_ == address) watchedText_ = desc.Text();
  if (!place->description.Held()) return false;
  const std::string text = desc.Text();
  std::string why;
  return sys::WriteWholeFileAt(place->description.Dir(), place->description.Name(), text.data(), text.size(),
                               &why);
}

bool DiscWriter::DescriptionChanged() {
  DriveInfo cur = CurrentDrive();
  const std::shared_ptr<PseudoPlace> place = cur.pseudo ? PlaceOf(cur.address) : nullptr;
  std::lock_guard lock(watchMutex_);
  std::optional<std::string> text;
  if (place && place->description.Held()) text = ReadDescription(place->description, nullptr);
  if (cur.address != watchedAddress_) {
    // Another drive became current: its description as it stands now is the starting point.
    watchedAddress_ = cur.address;
    watchedText_ = text;
    return false;
  }
  if (!cur.pseudo || text == watchedText_) return false;
  watchedText_ = text;
  // With the tray open nobody sees the disc; closing the tray reports it.
  return !cur.trayOpen;
}

void DiscWriter::MonitorLoop() {
  udev* u = udev_new();
  udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
  if (mon && (udev_monitor_filter_add_match_subsystem_devtype(mon, "block", "disk") < 0 ||
              udev_monitor_enable_receiving(mon) < 0)) {
    udev_monitor_unref(mon);
    mon = nullptr;
  }
  // Without udev only the pseudo-drives report media changes (a negative descriptor is not polled).
  pollfd pfs[2] = {{monitorWake_, POLLIN, 0}, {mon ? udev_monitor_get_fd(mon) : -1, POLLIN, 0}};
  using SteadyClock = std::chrono::steady_clock;
  // A burst of events (a disc spinning up sends several; an editor saving a description may write
  // it twice) is raised once, 300 ms after the last.
  std::optional<SteadyClock::time_point> raiseAt;
  // A pseudo-drive's description is looked at four times a second: a changed text is a new disc.
  constexpr auto kDescriptionPoll = std::chrono::milliseconds(250);
  SteadyClock::time_point nextLook = SteadyClock::now();
  for (;;) {
    // The loop wakes at least at each look: the current drive may become a pseudo-drive any time.
    int timeout = -1;
    auto now = SteadyClock::now();
    auto until = [&](SteadyClock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = static_cast<int>(std::max<int64_t>(0, ms));
      timeout = timeout < 0 ? v : std::min(timeout, v);
    };
    if (raiseAt) until(*raiseAt);
    until(nextLook);
    int n = poll(pfs, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (pfs[0].revents) break;
    now = SteadyClock::now();
    if (pfs[1].revents && mon) {
      if (udev_device* dev = udev_monitor_receive_device(mon)) {
        const char* action = udev_device_get_action(dev);
        const char* node = udev_device_get_devnode(dev);
        const char* media = udev_device_get_property_value(dev, "DISK_MEDIA_CHANGE");
        DriveInfo cur = CurrentDrive();
        if (action && std::strcmp(action, "change") == 0 && media && std::strcmp(media, "1") == 0 && node &&
            !cur.pseudo && cur.address == node)
          raiseAt = now + std::chrono::milliseconds(300);
        udev_device_unref(dev);
      }
    }
    if (now >= nextLook) {
      nextLook = now + kDescriptionPoll;
      if (DescriptionChanged()) raiseAt = now + std::chrono::milliseconds(300);
    }
    if (raiseAt && now >= *raiseAt) {
      raiseAt.reset();
      RaiseMediaChange();
    }
  }
  if (mon) udev_monitor_unref(mon);
  if (u) udev_unref(u);
}

void DiscWriter::SetLogFileName(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    logName_ = name;
  }
  if (!logEnabled_) return;
  std::lock_guard lock(logMutex_);
  HeldLog();
}

void DiscWriter::SetLogEnabled(bool on) {
  logEnabled_ = on;
  if (!on) return;
  std::lock_guard lock(logMutex_);
  HeldLog();
}

std::string DiscWriter::LogFileName() const {
  std::lock_guard lock(mutex_);
  return logName_;
}

// The log is opened once for its name (checked as every output is) and held: every line goes to
// the file opened then, whatever takes its name or its folder's name meanwhile.
int DiscWriter::HeldLog() {
  const std::string name = LogFileName();
  if (name.empty()) return -1;
  if (logFd_ >= 0 && name == logOpenName_) return logFd_;
  if (logFd_ >= 0) close(logFd_);
  std::string why;
  logFd_ = sys::OpenForAppend(name, &why);
  logOpenName_ = name;
  // A log that cannot be written (refused as every output is, or failing) is given up: logging
  // turns off, which the caller reads.
  if (logFd_ < 0) logEnabled_ = false;
  return logFd_;
}

int DiscWriter::OpenLog() {
  if (!logEnabled_) return -1;
  std::lock_guard lock(logMutex_);
  const int fd = HeldLog();
  return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void DiscWriter::Log(const std::string& line) {
  if (!logEnabled_) return;
  std::lock_guard lock(logMutex_);
  const int fd = HeldLog();
  if (fd < 0) return;
  const std::string text = Now() + " " + line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < text.size()) {
    logEnabled_ = false;
    close(logFd_);
    logFd_ = -1;
  }
}

void DiscWriter::DrainBurnMessages() {
  int code = 0, osErrno = 0;
  char text[BURN_MSGS_MESSAGE_LEN];
  char severity[80];
  while (burn_msgs_obtain(const_cast<char*>("ALL"), &code, text, &osErrno, severity) > 0)
    Log(std::string("libburn ") + severity + ": " + text);
}

}  // namespace koa::writer
