// One copy job: plans the copy of an open DVD to a size, then writes it into a hidden staging
// folder inside the work folder and renames the result to VIDEO_TS and AUDIO_TS. Runs on its own
// thread; the caller steers it with Command (go on, stop, pause) and learns of it through the
// reported states and Progress.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dvd/disc.h"

namespace koa::engine {

struct TitleSelection {
  bool used = true;
  int shrinkMode = 0;           // 0 copied, 2 a stub
  std::vector<bool> audioUsed;  // per track of TitleInfo::audio
};

struct JobSettings {
  std::string source;  // what OpenFromFolder was given
  std::string workFolder;
  int mode = 0;  // CopyMode
  int languageRemoveMode = 0;
  uint64_t outputKBytes = 0;
  std::vector<TitleSelection> titles;  // one per TitleInfo
  int threads = 0;                     // squeeze threads; 0 = one per core
  int steerLag = 0;                    // units between a unit and those steering its squeeze; 0 = the default
  ReadFault readFault;                 // tests: reads that fail as on a damaged disc
};

// The threads a job works with: JobSettings::threads, else KOA_SQUEEZE_THREADS (1 to 256), else
// one per core.
int JobThreads(const JobSettings& settings);

// Where the job's bytes go; tests put a sink in its place that fails like a full disk.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // As write(2): bytes written or -1 with errno.
  virtual ssize_t Write(int fd, const void* data, size_t size);
};

// The source cannot be read where the copy needs it (ends the job with 204).
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Planning thresholds of the squeeze: the share of the original video bytes the copy keeps.
inline constexpr double kWarningRatio = 0.55;  // below: 208, a quality warning, and go on
inline constexpr double kFloorRatio = 0.30;    // below: 206, the job ends
// Bytes kept back from the target (the disc image's file system is the writer's to fit).
inline constexpr uint64_t kFileSystemMargin = 0;

class Job {
 public:
  using Report = std::function<void(long state)>;
  Job(JobSettings settings, std::shared_ptr<const DiscInfo> disc, Report report,
      std::shared_ptr<OutputSink> sink = nullptr);
  ~Job();

  // Runs the whole job on the calling thread and reports exactly one end state.
  void Run();
  // 0 go on (also the answer to a question), 1 stop, 2 pause. Any thread.
  void Command(long command);
  double Progress() const { return progress_.load(); }
  // The output's size in bytes once the job is done.
  uint64_t OutputBytes() const { return outputBytes_.load(); }
  // Why the job ended with an error state, with the place where it is known ("title set 1: no NAV
  // pack at sector 15695", ".../VIDEO_TS is in the way"); empty after success or a stop. Set
  // before the end state is reported.
  std::string ErrorText() const;

  struct Stopped {};  // thrown through the job when the caller stops it

  // Called between pieces of work: waits while paused, throws Stopped after a stop.
  void Checkpoint();
  // A question the job must wait for: reports state, waits for 0 (true) or 1 (false).
  bool Ask(long state);
  // Writes all bytes to fd, asking 202 on a full disk until the caller says retry or stop.
  void WriteAll(int fd, const void* data, size_t size);
  // Progress: bytes done of the bytes to do; any thread. Never moves back, stays below 100 until
  // the job is finished.
  void SetTotal(uint64_t bytes) { total_.store(bytes ? bytes : 1); }
  void AddDone(uint64_t bytes);
  void SetDoneBytes(uint64_t) {}
  void ReportState(long state) { report_(state); }
  // Sectors of a source file (title set vts, libdvdread domain) that could not be read and were
  // padded: reported as a bad-sector state, each sector once per job however often it is read.
  void ReportBadSectors(int vts, int domain, const std::vector<uint32_t>& sectors);

 private:
  long RunJob(const std::string& staging);
  std::string MakeStaging();
  void RemoveDeadStaging();
  void CheckOutput(const std::string& staging);
  void StraightCopy(const std::string& videoTs);
  void Finish(const std::string& staging);

  JobSettings settings_;
  std::shared_ptr<const DiscInfo> disc_;
  Report report_;
  std::shared_ptr<OutputSink> sink_;
  std::atomic<double> progress_{0};
  std::atomic<uint64_t> total_{1}, done_{0};
  std::atomic<uint64_t> outputBytes_{0};
  std::mutex askMutex_;  // one question at a time
  std::mutex badMutex_;
  mutable std::mutex errorMutex_;
  std::string errorText_;
  int stagingLock_ = -1;  // the staging folder, locked while the job runs
  int64_t startedNs_ = 0;
  std::set<uint64_t> badSectors_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false, stopped_ = false, answered_ = false;
  long answer_ = 0;
  bool asking_ = false;
};

}  // namespace koa::engine
