// What the pieces of a copy job (the straight copy, the squeeze) need of the job that runs them:
// a place to stop or wait while paused, writes that ask the caller on a full disk, checked closes,
// progress and reported states. The squeeze is written against this and not against Job, so it
// can be read, and driven, without the job's threads and staging folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace koa::engine {

class OutputFile;
class OutputPath;

// The source cannot be read where the copy needs it (ends the job with 204).
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JobControl {
 public:
  struct Stopped {};  // thrown through the job when the caller stops it

  // Called between pieces of work: waits while paused, throws Stopped after a stop.
  virtual void Checkpoint() = 0;
  // Writes all bytes to fd, asking 202 on a full disk until the caller says retry or stop.
  virtual void WriteAll(int fd, const void* data, size_t size) = 0;
  // Closes an output file once all of it is written, checked: throws when the close fails (a
  // delayed write error, a quota, a network file system), for the bytes may not be on the disk.
  virtual void CloseOutput(OutputFile& file) = 0;
  // Removes an output file that is not wanted (a pass thrown away). False, with errno, when it is
  // still there; a file that is already gone counts as removed.
  virtual bool RemoveOutput(const OutputPath& path) = 0;
  // Progress: bytes done of the bytes to do; any thread. Never moves back, stays below 100 until
  // the job is finished.
  virtual void SetTotal(uint64_t bytes) = 0;
  virtual void AddDone(uint64_t bytes) = 0;
  // A state for the caller that needs no answer (a quality warning, how far the opening is).
  virtual void ReportState(long state) = 0;
  // Sectors of a source file (title set vts, libdvdread domain) that could not be read and were
  // padded: reported as a bad-sector state, each sector once per job however often it is read.
  virtual void ReportBadSectors(int vts, int domain, const std::vector<uint32_t>& sectors) = 0;

  // Why a piece of the job ends with the end state it returns (for 207: the smallest size the
  // squeeze reached), for the caller beside that state; and what it read back.
  void ExplainEnd(const std::string& why) {
    std::lock_guard lock(explainMutex_);
    endExplained_ = why;
  }
  std::string EndExplained() const {
    std::lock_guard lock(explainMutex_);
    return endExplained_;
  }
  // What the user is told of how the job went (a stream whose packs stay in a cell that a title
  // leaving it out shares), a line each, in the order told.
  void Tell(const std::string& line) {
    std::lock_guard lock(explainMutex_);
    told_.push_back(line);
  }
  std::vector<std::string> Told() const {
    std::lock_guard lock(explainMutex_);
    return told_;
  }

 protected:
  ~JobControl() = default;

 private:
  mutable std::mutex explainMutex_;
  std::string endExplained_;
  std::vector<std::string> told_;
};

}  // namespace koa::engine
