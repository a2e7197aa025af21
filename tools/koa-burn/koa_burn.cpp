// koa-burn FOLDER DRIVE [--erase] [--label TEXT] [--log FILE]
//
// Writes the DVD-Video folder FOLDER (the folder holding VIDEO_TS) to DRIVE, a device node or
// "stdio:FILE" for a file-backed pseudo-drive, through the disc writer object. Progress goes to
// stderr; the last line, on stdout, is "bytes=N seconds=S". Any writer error ends the run with its message
// and a non-zero exit. A disc holding data is erased first only with --erase. --log appends the writer's log
// of the run to FILE. A drive in use by another run is refused ("Drive busy."). SIGINT, SIGTERM and
// SIGHUP stop the write (a file-backed disc is left as it was) and end the run with 128 + the signal;
// before a write or erase has started they end it at once, and what it started (the image maker)
// ends with it. A write that does not stop within 10 s of the signal ends the run all the same, its
// temporary image removed and its media description put back; a second signal ends it at once. A
// folder holding anything but files and folders (a FIFO, a socket, a device, a link to one or to
// nothing) is refused before the image is made, and so is a link in it that another user made (not
// followed: the user's own links are) and a file larger than the image's file system holds, each
// by name. The files the run writes follow the rule of every
// output: a pseudo-drive's image is a regular file or none yet (a FIFO, a device, a folder is
// refused), and neither it, its media description nor the log is reached through a link another
// user made in a shared sticky folder; a log that cannot be written, like a result that cannot be
// written to stdout, is an error. A write that fails leaves the image as it was; one that fails for
// want of room names the full disk. The temporary image a run killed outright left beside the image
// is removed first, and said so.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/writer_errors.h"
#include "outside/writer/data_writer.h"
#include "outside/writer/disc_writer.h"
#include "platform/com/com.h"
#include "platform/com/errorinfo.h"
#include "platform/win32/system/output_file.h"
#include "tools/common/disk_words.h"

using koa::com::Bstr;
using koa::com::ComPtr;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: koa-burn FOLDER DRIVE [--erase] [--label TEXT] [--log FILE]\n";

int Fail(const std::string& what) {
  std::fprintf(stderr, "koa-burn: %s\n", what.c_str());
  return 1;
}

std::string ErrorMessage(LONG code) {
  const koa::WriterErrorEntry* e = koa::FindWriterError(code);
  return std::string(e ? e->text : "Writer error.") + " (code " + std::to_string(code) + ")";
}

// The pseudo-drive named on the command line ("stdio:FILE"), empty for a real drive.
std::string g_pseudo_drive;

// SIGINT, SIGTERM or SIGHUP: the write is stopped (a file-backed disc is emptied again) and the run
// ends with 128 + the signal's number.
volatile std::sig_atomic_t g_stop_signal = 0;
// Set once an erase or a write starts: from then on a signal stops the operation, which cleans up.
volatile std::sig_atomic_t g_changing_disc = 0;

// A pseudo-drive's media description as it was when the write started (none: no description), put
// back when the run must end while the write still runs: the image is left as it was, so is it.
// Both are resolved once, when the run starts, and their folders held: what the run reads or puts
// back there later lies where it began, whatever takes a name on the way meanwhile.
koa::sys::HeldOutput g_description;
std::optional<std::string> g_description_before;
// The pseudo-drive's image as resolved (links followed); not held for a real drive.
koa::sys::HeldOutput g_image;

bool SameFolder(int a, int b) {
  struct stat x, y;
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The writer resolves a pseudo-drive's image and description again when it finds its drives, and
// when it refuses them says why in its log alone (which may not be asked for, or not be writable):
// the reason is found here by the same rule, so that the refusal is named on stderr.
std::string WhyTheDriveWasRefused() {
  if (g_pseudo_drive.empty()) return {};
  const std::string image = g_pseudo_drive, description = image + ".media";
  koa::sys::HeldOutput now;
  std::string why, text;
  if (!now.Hold(image, &why)) return "the pseudo-drive " + image + " " + why;
  if (g_image.Held() && !SameFolder(now.Dir(), g_image.Dir()))
    return "the pseudo-drive " + image +
           " no longer leads to the folder it led to when the run started "
           "(a folder on its way was changed meanwhile)";
  if (!now.Hold(description, &why)) return "the media description " + description + " " + why;
  if (!koa::sys::ReadSmallFileAt(now.Dir(), now.Name(), koa::writer::MediaDescription::kMaxBytes, &text,
                                 &why) &&
      errno != ENOENT)
    return "the media description " + description + " " + why;
  // Refused as the writer found it, sound now: a name on its way changed meanwhile.
  return "the pseudo-drive " + image +
         " was refused by the writer as it found its drives (a folder on its "
         "way changed meanwhile)";
}

// Ends the run at once with 128 + sig: the writer's children end with it, and the image being
// written (a temporary file beside the pseudo-drive's image) is removed. Safe in a signal handler.
[[noreturn]] void EndNow(int sig) {
  koa::sys::RemoveTempFilesNow();
  char text[] = "\nkoa-burn: stopped by signal 00\n";
  size_t at = sizeof text - 4;
  if (sig >= 10) text[at++] = static_cast<char>('0' + sig / 10 % 10);
  text[at++] = static_cast<char>('0' + sig % 10);
  text[at++] = '\n';
  (void)!write(2, text, at);
  _exit(128 + sig);
}

void OnStopSignal(int sig) {
  // Nothing is being changed yet (whatever the run waits for: the drive scan, a refresh, the image
  // maker), or a second signal while the write stops: the run ends now.
  if (!g_changing_disc || g_stop_signal) EndNow(g_stop_signal ? g_stop_signal : sig);
  g_stop_signal = sig;
}

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int Stopped() {
  std::fprintf(stderr, "\nkoa-burn: stopped by signal %d\n", static_cast<int>(g_stop_signal));
  return 128 + g_stop_signal;
}

// Polls until the writer is idle; false with the writer's message when the operation failed. A stop
// signal cancels a write (an erase runs to its end).
bool Wait(IDataWriter4* w, std::string* error, bool showProgress = false) {
  LONG op = 0, last = -1;
  bool cancelled = false;
  // A write stops within moments of its cancel; one held up past this (a drive that does not answer)
  // ends the run all the same.
  constexpr auto kStopBound = std::chrono::seconds(10);
  std::chrono::steady_clock::time_point cancelledAt;
  for (;;) {
    w->get_operation(&op);
    if (op == 0) break;
    if (g_stop_signal && !cancelled) {
      w->WriteCancel();
      cancelled = true;
      cancelledAt = std::chrono::steady_clock::now();
    }
    if (cancelled && op == 515 && std::chrono::steady_clock::now() - cancelledAt > kStopBound) {
      std::fprintf(stderr, "\nkoa-burn: the write did not stop within %d s",
                   static_cast<int>(kStopBound.count()));
      std::string why;
      if (g_description_before && g_description.Held())
        koa::sys::WriteWholeFileAt(g_description.Dir(), g_description.Name(), g_description_before->data(),
                                   g_description_before->size(), &why);
      EndNow(g_stop_signal);
    }
    if (showProgress) {
      LONG done = 0, total = 0;
      w->get_sectorsWritten(&done);
      w->get_sectorsEsitmated(&total);
      LONG pct = total > 0 ? static_cast<LONG>(static_cast<int64_t>(done) * 100 / total) : 0;
      if (pct != last) {
        std::fprintf(stderr, "\rwriting: %d%% (%d of %d sectors)", static_cast<int>(pct),
                     static_cast<int>(done), static_cast<int>(total));
        last = pct;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (showProgress && last >= 0) std::fprintf(stderr, "\n");
  LONG code = 0;
  w->get_operationLastError(&code);
  if (code != 0) {
    *error = ErrorMessage(code);
    if (code == koa::writer::kErrOpenDrive)
      if (const std::string why = WhyTheDriveWasRefused(); !why.empty()) *error = why + " (" + *error + ")";
    return false;
  }
  return true;
}

// What the command line asks for.
struct Options {
  std::string folder, drive, label, logFile;
  bool erase = false, labelGiven = false;
};

// A step's answer that lets the run go on; any other answer is the run's exit code.
constexpr int kGoOn = -1;

// Reads the arguments: kGoOn, or the exit code after the usage (0 when it was asked for).
int ParseArguments(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--erase") {
      o.erase = true;
    } else if (a == "--label" && i + 1 < argc) {
      o.label = argv[++i];
      o.labelGiven = true;
    } else if (a == "--log" && i + 1 < argc) {
      o.logFile = argv[++i];
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fputs(kUsage, stderr);
      return 2;
    } else if (o.folder.empty()) {
      o.folder = a;
    } else if (o.drive.empty()) {
      o.drive = a;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (o.folder.empty() || o.drive.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return kGoOn;
}

// The folder to write, named absolutely without a trailing slash, and the label it gives the disc
// unless one was given.
int ResolveFolder(Options& o, std::string& base) {
  std::error_code ec;
  if (!fs::is_directory(o.folder, ec)) return Fail("no such folder: " + o.folder);
  fs::path abs = fs::absolute(o.folder, ec).lexically_normal();
  base = abs.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (!o.labelGiven) o.label = fs::path(base).filename().string();
  return kGoOn;
}

// A pseudo-drive is known to the writer through its list; the file is named absolutely, and a media
// description beside it must be one.
int AnnouncePseudoDrive(std::string& drive) {
  if (drive.rfind("stdio:", 0) != 0) return kGoOn;
  std::error_code ec;
  drive = "stdio:" + fs::absolute(drive.substr(6), ec).lexically_normal().string();
  std::string list = drive;
  if (const char* env = std::getenv("KOA_WRITER_DRIVES")) list = std::string(env) + ";" + drive;
  setenv("KOA_WRITER_DRIVES", list.c_str(), 1);
  std::string why;
  g_pseudo_drive = drive.substr(6);
  if (!g_image.Hold(drive.substr(6), &why)) return Fail("the pseudo-drive " + drive.substr(6) + " " + why);
  // What a run that was killed outright (SIGKILL, a crash) left of its write goes first.
  const std::string folder = koa::tools::FolderOf(g_image.Path());
  for (const std::string& dead : koa::sys::RemoveDeadTemporaries(g_image.Dir(), g_image.Name()))
    std::fprintf(stderr, "koa-burn: removed %s, left by a burn that was killed\n",
                 (folder == "/" ? "/" + dead : folder + "/" + dead).c_str());
  const std::string description = drive.substr(6) + ".media";
  if (!g_description.Hold(description, &why)) return Fail("the media description " + description + " " + why);
  std::string text;
  if (!koa::sys::ReadSmallFileAt(g_description.Dir(), g_description.Name(),
                                 koa::writer::MediaDescription::kMaxBytes, &text, &why) &&
      errno != ENOENT)
    return Fail("the media description " + description + " " + why);
  return kGoOn;
}

// The disc writer, with its log when one was asked for, its current drive made the one named.
int OpenWriter(const Options& o, ComPtr<IDataWriter4>& w) {
  HRESULT hr = koa::com::CreateInstanceByName("KoaBurnKit4Lib.DataWriter4", IID_IDataWriter4, w.PutVoid());
  if (FAILED(hr)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(hr));
    return Fail(std::string("cannot create the disc writer (is KoaOutside registered?): ") + buf);
  }
  if (!o.logFile.empty()) {
    std::error_code ec;
    w->put_logFileName(Bstr(fs::absolute(o.logFile, ec).string()));
    w->put_logFileEnabled(-1);
  }
  w->DetectDrives();
  LONG count = 0;
  w->get_driveCount(&count);
  bool found = false;
  for (LONG i = 0; i < count && !found; ++i) {
    w->put_driveNum(i);
    Bstr adr;
    w->get_driveLetter(adr.Put());
    found = adr.Utf8() == o.drive;
  }
  if (!found) return Fail("no such drive: " + o.drive);
  return kGoOn;
}

// The writer's file tree: the folder as the root of a DVD-Video image; its size in sectors. The
// writer holds the tree once, checks each entry as it holds it and burns what it held then: what
// it refuses is said as it found it.
int BuildImage(IDataWriter4* w, const std::string& base, const std::string& label, LONG& sectors) {
  w->ItemDeleteAll();
  w->ItemMoveToRoot();
  w->put_volumeFileSystem(3);
  w->ItemAdd(Bstr(base + "/"));
  LONG code = 0;
  w->get_operationLastError(&code);
  if (code == 3850) return Fail("nothing to write in " + base);
  w->put_volumeLabel(Bstr(label));
  if (FAILED(w->get_volumeImageSizeSectors(&sectors)))
    if (const std::string refused = koa::com::TakeErrorText(); !refused.empty())
      return Fail("cannot write " + refused);
  LONGLONG size = 0;
  w->get_itemSize(&size);
  if (size == 0) return Fail("nothing to write in " + base);
  if (sectors > 0) return kGoOn;
  std::error_code ec;
  if (!fs::is_directory(base + "/VIDEO_TS", ec))
    return Fail("the folder cannot be made into a DVD-Video image (is VIDEO_TS there?)");
  return Fail("the folder cannot be made into a DVD-Video image: the image maker refused it");
}

// A disc that takes the image: present, empty (erased first when that was allowed) and large enough.
int PrepareDisc(IDataWriter4* w, const Options& o, LONG sectors) {
  std::string error;
  w->Refresh();
  if (!Wait(w, &error)) return Fail(error);
  if (g_stop_signal) return Stopped();
  LONG type = 0, state = 0, known = 0, capacity = 0;
  w->get_discType(&type);
  w->get_cdState(&state);
  if (type == 0) return Fail("no disc in " + o.drive);
  if (state != 0 && state != 3) {
    if (!o.erase) return Fail("the disc in " + o.drive + " is not empty (use --erase for a rewritable disc)");
    std::fprintf(stderr, "erasing...\n");
    g_changing_disc = 1;
    if (g_stop_signal) return Stopped();
    w->EraseStart(1);
    if (!Wait(w, &error)) return Fail(error);
    if (g_stop_signal) return Stopped();
    w->get_cdState(&state);
    if (state != 0 && state != 3) return Fail("the disc is still not empty after erasing");
  }
  w->get_cdATIPEnabled(&known);
  w->get_cdATIPVolumeMaxSizeBytes(&capacity);
  if (known && sectors > capacity)
    return Fail("the image (" + std::to_string(sectors) + " sectors) is larger than the disc (" +
                std::to_string(capacity) + " sectors)");
  return kGoOn;
}

// Writes the image; gives the exit code, and in *seconds how long it took.
int WriteImage(IDataWriter4* w, LONG sectors, double* seconds) {
  std::string error;
  auto t0 = std::chrono::steady_clock::now();
  w->put_cdWriteClosed(0);
  std::string text, why;
  if (g_description.Held() &&
      koa::sys::ReadSmallFileAt(g_description.Dir(), g_description.Name(),
                                koa::writer::MediaDescription::kMaxBytes, &text, &why))
    g_description_before = text;
  g_changing_disc = 1;
  if (g_stop_signal) return Stopped();
  w->WriteStart();
  if (!Wait(w, &error, true)) {
    if (g_stop_signal) return Stopped();
    // A file-backed disc on a disk without room for the image: the disk is named. The write's
    // temporary image is gone by now, so the room it took is free again.
    const std::string folder = koa::tools::FolderOf(g_image.Path());
    struct statvfs room {};
    if (g_image.Held() && fstatvfs(g_image.Dir(), &room) == 0 &&
        static_cast<uint64_t>(room.f_bavail) * room.f_frsize < static_cast<uint64_t>(sectors) * 2048)
      return Fail(koa::tools::DiskOf(folder) + " is full: the image takes " +
                  std::to_string(static_cast<uint64_t>(sectors) * 2048) + " bytes (" + error + ")");
    return Fail(error);
  }
  if (g_stop_signal) return Stopped();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 0;
}

// The log asked for must hold the whole run: the writer gives up a log it cannot write.
int LogKept(IDataWriter4* w, const Options& o, int rc) {
  if (o.logFile.empty() || !w) return rc;
  VARIANT_BOOL on = 0;
  w->get_logFileEnabled(&on);
  if (on) return rc;
  // A write that ended well has put its image in place: said, as the run still fails.
  Fail("the log " + o.logFile + " could not be written in full" +
       (rc == 0 ? "; the image was written and is in place" : ""));
  return rc == 0 ? 1 : rc;
}

// Writes the folder to the disc in the drive; gives the exit code.
int Burn(const Options& o, const std::string& base) {
  ComPtr<IDataWriter4> w;
  LONG sectors = 0;
  double seconds = 0;
  int rc;
  if ((rc = OpenWriter(o, w)) == kGoOn && (rc = BuildImage(w.Get(), base, o.label, sectors)) == kGoOn &&
      (rc = PrepareDisc(w.Get(), o, sectors)) == kGoOn)
    rc = WriteImage(w.Get(), sectors, &seconds);
  if ((rc = LogKept(w.Get(), o, rc)) != 0) return rc;
  std::printf("bytes=%lld seconds=%.3f\n", static_cast<long long>(sectors) * 2048, seconds);
  return 0;
}

// The log is checked before anything starts: one that can never be written ends the run at once.
int CheckLog(const Options& o) {
  if (o.logFile.empty()) return kGoOn;
  std::string why;
  const int fd = koa::sys::OpenForAppend(o.logFile, &why);
  if (fd < 0) return Fail("the log " + o.logFile + " " + why);
  close(fd);
  return kGoOn;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string base;
  if (int rc = ParseArguments(argc, argv, options); rc != kGoOn) return rc;
  if (int rc = ResolveFolder(options, base); rc != kGoOn) return rc;
  if (int rc = AnnouncePseudoDrive(options.drive); rc != kGoOn) return rc;
  if (int rc = CheckLog(options); rc != kGoOn) return rc;
  CatchStopSignals();
  CoInitialize(nullptr);
  int rc = Burn(options, base);
  CoUninitialize();
  // The result line that cannot be written is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    rc = Fail(std::string("cannot write the standard output: ") + std::strerror(errno));
  }
  return rc;
}
