// The disc writer's engine: optical drives found by libburn plus file-backed pseudo-drives, the disc
// in the current drive, a file tree made into a DVD-Video image (ISO 9660 + UDF bridge, by
// genisoimage) and written by libburn. Erase, write, eject and tray operations run on the writer's
// own thread; the getters read its state at any time from any thread.
//
// Operation codes: 0 idle, 514 erasing, 515 writing; 1 refreshing, 2 ejecting, 3 closing the tray,
// 4 releasing the tray lock. Write phases: 101 writing, 106 past the last data sector (too late to
// cancel), 107 closing the disc, 110 stopped by WriteCancel. The phase of the last write stays until
// the next write starts, so a poller that sees the writer idle still learns how the write ended.
//
// Pseudo-drives are "stdio:PATH" addresses (libburn's file-backed drive). What libburn cannot say of
// a file, the media description "PATH.media" beside it says (key=value lines):
//   profile=0x11                  the disc's MMC profile (0x11 DVD-R, 0x1a DVD+RW, 0x09 CD-R, ...)
//   state=blank|appendable|full|unformatted|unsuitable|none   ("none": no disc in the drive;
//         "writing": the writer is writing the image, or was killed while it did: an unusable disc)
//   capacity=2298496              the disc's capacity in 2048-byte sectors (absent: unknown)
//   rate=1385                     writing speed in kB/s (absent: as fast as the file takes it)
// Without a description the pseudo-drive holds libburn's "stdio file": an unknown disc type, blank
// while the file is empty, with no known capacity. The writer keeps the description up to date
// (a write makes the disc full, an erase blank, Eject takes the disc out until TrayClose). An erase or
// a write holds the drive (an advisory lock on the device node or the image file): another writer,
// in any process, finds it busy (kErrDriveBusy). A pseudo-drive's image is a regular file, or none
// yet (then made): a FIFO, a device, a folder, or a link another user made in a shared sticky folder
// is refused (kErrOpenDrive, the reason in the log). A write goes to a file beside the image, renamed
// over it once the write has ended well: a write that fails or is stopped leaves the image as it was.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outside/writer/disc_kinds.h"

namespace koa::writer {

class HeldTree;      // the tree as the image maker reads it
struct TreeRefusal;  // why it cannot be held: the entry, and the reason

// Error codes of the last operation (the writer's own numbering, shared with its callers).
enum WriterError : int {
  kErrNone = 0,
  kErrOperation = 2,          // an operation failed
  kErrOpenDrive = 17,         // the drive cannot be opened
  kErrDriveBusy = 18,         // another operation runs, or the drive is held elsewhere
  kErrInvalidParam = 33,      // a bad argument (no such drive, ...)
  kErrIncompatibleDisc = 55,  // the disc cannot take the operation (not blank, no disc, too small)
  kErrWriteBuffer = 59,       // writing failed
  kErrFormat = 61,            // formatting or erasing a rewritable disc failed
  kErrTreeEmpty = 3844,       // nothing in the tree to write
  kErrFileSystem = 3849,      // a file-system kind the writer cannot make
  kErrNothingAdded = 3850,    // ItemAdd found nothing to add
  kErrImage = 3856,           // the image could not be made
};

// The largest file the image's ISO 9660 file system takes (genisoimage refuses 4 GiB less one byte
// and more).
inline constexpr uint64_t kMaxImageFileBytes = 4294967294;

// The one file-system kind of the image (volumeFileSystem): ISO 9660 with a UDF bridge, as DVD-Video
// players read it.
enum : int { kFileSystemIsoUdf = 3 };

// Operation and phase codes.
enum : int {
  kOpIdle = 0,
  kOpRefresh = 1,
  kOpEject = 2,
  kOpTrayClose = 3,
  kOpTrayUnlock = 4,
  kOpErase = 514,
  kOpWrite = 515,
  kPhaseNone = 0,
  kPhaseWriting = 101,
  kPhaseWritingOn = 102,  // writing under way too, for writers that report a second stage (this one does not)
  kPhaseLastSector = 106,
  kPhaseClosing = 107,
  kPhaseStopped = 110,
};

// The disc type code of an MMC profile (-1: no disc).
int DiscTypeOfProfile(int profile);
// At most 32 characters of A-Z, 0-9 and '_': lower case raised, anything else '_', cut by
// characters (a UTF-8 sequence counts as one).
std::string VolumeLabelOf(const std::string& text);

// A pseudo-drive's media description.
struct MediaDescription {
  int profile = 0xffff;
  std::string state = "blank";
  std::optional<int64_t> capacitySectors;
  int rateKBps = 0;
  // The most a description may hold: a few short lines, so anything larger is not one.
  static constexpr size_t kMaxBytes = 64 * 1024;
  // A description read from path: none when there is no file or its text is damaged. A file that
  // cannot be a description (not a regular file, larger than kMaxBytes, a link that is not followed)
  // gives none too, with *refused saying why.
  static std::optional<MediaDescription> Load(const std::string& path, std::string* refused = nullptr);
  static std::optional<MediaDescription> Parse(const std::string& text);
  std::string Text() const;                  // as Save writes it
  bool Save(const std::string& path) const;  // through a temporary file, renamed into place
};

struct DriveInfo {
  std::string address;  // "/dev/sr0", or "stdio:/path/disc.iso"
  std::string vendor, model, firmware;
  bool pseudo = false;
  bool trayOpen = false;  // a pseudo-drive's tray, opened by Eject
};

struct DiscInfo {
  int type = kDiscNone;
  int state = kStateUnusable;
  bool capacityKnown = false;
  int64_t capacitySectors = 0;
  int64_t usedBytes = 0;
};

class DiscWriter {
 public:
  DiscWriter();
  ~DiscWriter();
  DiscWriter(const DiscWriter&) = delete;
  DiscWriter& operator=(const DiscWriter&) = delete;

  // Drives: the optical drives libburn finds, then the pseudo-drives named in KOA_WRITER_DRIVES
  // (addresses separated by ';'). Waits for the scan. The first drive becomes current.
  void DetectDrives();
  int DriveCount() const;
  int DriveNum() const;
  bool SetDriveNum(int n);  // false (and error 33) when there is no such drive
  DriveInfo CurrentDrive() const;

  // Asynchronous operations: each returns at once; Operation() is non-zero until it ends.
  void Refresh();
  void WriteStart();
  void EraseStart(bool fast);
  void Eject();
  void TrayClose();
  void TrayUnlock();
  void WriteCancel();  // stops a write before its last data sector; then phase 110

  int Operation() const { return op_.load(); }
  int WritePhase() const { return phase_.load(); }
  int LastError() const { return error_.load(); }
  DiscInfo Disc() const;
  int64_t SectorsWritten() const { return written_.load(); }
  // The sectors a write of the tree takes: while a write runs, its own figure; otherwise the image
  // size of the tree as it stands (0 for an empty tree), so a caller can scale its progress before
  // WriteStart.
  int64_t SectorsEstimated();

  // The file tree: entries taken from the hard disk, at the root of the disc.
  void ItemDeleteAll();
  void ItemMoveToRoot();
  // "dir/" adds the folder's contents, "dir" the folder itself, a file the file. Error 3850 when the
  // path is not there or cannot be read.
  void ItemAdd(const std::string& path);
  // Bytes of the files under the root, as the tree is held (see VolumeImageSizeSectors); with a tree
  // refused, those held before the entry refused.
  int64_t ItemSize();
  void SetVolumeFileSystem(int kind) { fileSystem_ = kind; }
  int VolumeFileSystem() const { return fileSystem_; }
  // The image's size in 2048-byte sectors as genisoimage plans it; 0 with error 3856 when it cannot.
  // The tree is held (every file opened, checked) once for the entries as they stand, on the first
  // call that needs it (this, ItemSize, the write), and sized once: the write burns the tree held
  // and sized then. A tree with an entry no image may take is refused: TreeRefused says which and
  // why.
  int64_t VolumeImageSizeSectors();
  // Why the tree as held was refused; empty when it was not (or is not held yet).
  TreeRefusal TreeRefused() const;
  void SetVolumeLabel(const std::string& label);
  std::string VolumeLabel() const;
  void SetWriteClosed(int v) { writeClosed_ = v; }
  int WriteClosed() const { return writeClosed_; }

  // A log that cannot be written (not a regular file, a link another user planted in a shared
  // folder, a write error) is given up: LogEnabled reads false from then on.
  // The log is opened (made when missing) once logging is on and it has a name, and held open from
  // then on until its name changes: every line goes to the file opened then.
  void SetLogEnabled(bool on);
  bool LogEnabled() const { return logEnabled_; }
  void SetLogFileName(const std::string& name);
  std::string LogFileName() const;

  // Called (on a writer thread) when the disc in the current drive really changes: a medium
  // inserted or taken out of a real drive, or the pseudo-drive's tray cycled. Never from Refresh.
  void SetOnMediaChange(std::function<void()> handler);

 private:
  struct TreeItem {
    std::string source;  // path on the hard disk
    bool contents;       // the folder's contents go to the root
  };
  using Job = std::function<void()>;
  bool Post(int op, Job job);  // false when an operation already runs (error 18)
  void WorkerLoop();
  void MonitorLoop();
  void Log(const std::string& line);
  int OpenLog();  // a descriptor of the log to append to, or -1 (not enabled, or given up)
  int HeldLog();  // the log held open (logMutex_ held), opened once for its name; -1 as OpenLog
  void DrainBurnMessages();
  void RaiseMediaChange();
  // A pseudo-drive's image and media description: their folders resolved once (for the first
  // operation that can resolve them) and held from then on, so that every file the writer makes,
  // writes, renames or removes for the drive lies where it was resolved.
  struct PseudoPlace;
  std::shared_ptr<PseudoPlace> PlaceOf(const std::string& address);
  std::optional<MediaDescription> LoadDescription(const PseudoPlace& place, std::string* refused);
  bool SaveDescription(const std::string& address, const MediaDescription& desc);
  bool DescriptionChanged();  // the current pseudo-drive's description, since last looked at

  void DoRefresh();
  void DoWrite();
  void DoErase(bool fast);
  void MoveTray(bool open);
  void DoTrayUnlock();
  // The tree held and its image's size (treeMutex_ held); null, with the reason logged and kept,
  // when an entry is refused.
  std::shared_ptr<HeldTree> HeldTreeLocked();
  int64_t HeldImageSectorsLocked(std::shared_ptr<HeldTree>* tree);
  void ForgetHeldTree(bool sizeOnly);
  std::vector<std::string> ImageArguments(bool printSize, const HeldTree& tree) const;
  int64_t ImageSectors(const HeldTree& tree) const;
  // The steps of a write (DoWrite), each with what the write holds so far.
  struct WriteRun;
  void WriteFailed(int code, const std::string& why);
  bool PrepareWrite(WriteRun& run);
  bool GrabDrive(WriteRun& run);
  void BurnImage(WriteRun& run);
  void EndWrite(WriteRun& run);

  mutable std::mutex mutex_;  // drives, disc, tree, label, log name, handler
  std::vector<DriveInfo> drives_;
  int driveNum_ = -1;
  DiscInfo disc_;
  std::vector<TreeItem> tree_;
  mutable std::mutex treeMutex_;  // the three below; held while the tree is held and sized
  std::shared_ptr<HeldTree> heldTree_;
  std::shared_ptr<TreeRefusal> treeRefused_;  // set when the tree as it stands was refused
  std::optional<int64_t> imageSectors_;
  std::string label_;
  std::string logName_;
  std::map<std::string, std::shared_ptr<PseudoPlace>> places_;  // by address
  std::mutex logMutex_;                                         // the log held open, and the writes to it
  int logFd_ = -1;                                              // the log, opened once for logOpenName_
  std::string logOpenName_;                                     // the name logFd_ was opened for
  std::function<void()> onMediaChange_;
  std::mutex watchMutex_;                   // the two below, and the writer's saves of a description
  std::string watchedAddress_;              // the drive whose description the monitor follows
  std::optional<std::string> watchedText_;  // its text as last seen (none: no description)
  std::atomic<bool> logEnabled_{false};
  std::atomic<int> fileSystem_{kFileSystemIsoUdf};
  std::atomic<int> writeClosed_{1};

  std::atomic<int> op_{0};
  std::atomic<int> phase_{0};
  std::atomic<int> error_{0};
  bool holdingDrive_ = false;  // an erase or write of this writer holds the drive (worker thread only)
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> estimated_{0};
  std::atomic<bool> cancel_{false};

  std::mutex jobMutex_;
  std::condition_variable jobCv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread worker_;
  int monitorWake_ = -1;  // eventfd that ends the media monitor
  std::thread monitor_;
};

}  // namespace koa::writer
