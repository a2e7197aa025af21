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
#include <string>
#include <vector>

#include "engine/dvd/disc.h"
#include "engine/dvd/dvd_files.h"
#include "engine/dvd/job_control.h"
#include "engine/dvd/job_settings.h"

namespace koa::engine {

// Where the job's bytes go; tests put a sink in its place that fails like a full disk or a
// failed close.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // As write(2): bytes written or -1 with errno.
  virtual ssize_t Write(int fd, const void* data, size_t size);
  // As close(2): 0 or -1 with errno; the descriptor is gone either way.
  virtual int Close(int fd);
  // As unlinkat(2) of a file `name` in the folder dir: 0 or -1 with errno.
  virtual int Unlink(int dir, const char* name);
};

// Bytes kept back from the target (the disc image's file system is the writer's to fit).
inline constexpr uint64_t kFileSystemMargin = 0;

class Job final : public JobControl {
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

  // A question the job must wait for: reports state, waits for 0 (true) or 1 (false).
  bool Ask(long state);

  // JobControl: what the straight copy and the squeeze call.
  void Checkpoint() override;
  void WriteAll(int fd, const void* data, size_t size) override;
  void CloseOutput(OutputFile& file) override;
  bool RemoveOutput(const OutputPath& path) override;
  void SetTotal(uint64_t bytes) override { total_.store(bytes ? bytes : 1); }
  void AddDone(uint64_t bytes) override;
  void ReportState(long state) override { report_(state); }
  void ReportBadSectors(int vts, int domain, const std::vector<uint32_t>& sectors) override;

 private:
  long RunJob();
  void MakeStaging();
  void RemoveDeadStaging();
  void CheckOutput();
  static std::string ReadPath(const OutputFolder& folder);
  void ThrowIfSourceDamaged();
  void WatchSource();
  void CheckSource();
  void StraightCopy(const OutputFolder& videoTs);
  void Finish();
  void RemoveStaging();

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
  // The work folder, the staging folder in it (locked while the job runs, by name stagingName_
  // until it is gone) and the staging folder's VIDEO_TS, each opened once.
  OutputFolder work_, staging_, videoTs_;
  std::string stagingName_;
  int64_t startedNs_ = 0;
  std::set<uint64_t> badSectors_;

  // The source as the job found it: its VIDEO_TS folder (or image) and the files in it, so that a
  // source removed while the job reads it is noticed at the next checkpoint.
  struct SourceFile {
    std::string path;
    uint64_t dev = 0, ino = 0;
  };
  std::mutex watchMutex_;
  std::string watched_;  // empty: not watched
  bool watchedIsFolder_ = false;
  int64_t watchedChange_ = 0;  // the folder's change time when its files were last found whole
  std::vector<SourceFile> sourceFiles_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false, stopped_ = false, answered_ = false;
  long answer_ = 0;
  bool asking_ = false;
};

}  // namespace koa::engine
