// The copy job's control paths: stop, pause and a full disk, through a sink standing in for the disk.
#include "engine/dvd/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/com/dvd_shrink3.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"

namespace fs = std::filesystem;

namespace koa::engine::test {
namespace {

// Fails like a full disk once `limit` bytes are written, until `room` is set; can hold the job at
// its first write until released.
class TestSink : public OutputSink {
 public:
  ssize_t Write(int fd, const void* data, size_t size) override {
    {
      std::unique_lock lock(m);
      ++writes;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      if (!room && written + size > limit) {
        ++refused;
        cv.notify_all();
        errno = ENOSPC;
        return -1;
      }
    }
    const ssize_t n = OutputSink::Write(fd, data, size);
    if (n > 0) written += static_cast<uint64_t>(n);
    return n;
  }
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, room = true;
  uint64_t limit = UINT64_MAX, written = 0;
  int writes = 0, refused = 0;
};

struct JobRun {
  JobRun(const std::string& src, const std::string& out, std::shared_ptr<OutputSink> sink,
         const std::function<void(JobSettings&)>& adjust = {}) {
    Dvd dvd(src);
    auto disc = std::make_shared<DiscInfo>(AnalyseDisc(dvd));
    JobSettings s;
    s.source = src;
    s.workFolder = out;
    s.outputKBytes = 4370 * 1024;
    for (const auto& t : disc->titles) s.titles.push_back({true, 0, std::vector<bool>(t.audio.size(), true)});
    if (adjust) adjust(s);
    job = std::make_unique<Job>(
        s, disc,
        [this](long st) {
          std::lock_guard lock(m);
          states.push_back(st);
          cv.notify_all();
        },
        sink);
    thread = std::thread([this] { job->Run(); });
  }
  ~JobRun() {
    if (thread.joinable()) thread.join();
  }
  bool WaitFor(long state) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::count(states.begin(), states.end(), state) > 0; });
  }
  std::vector<long> Finish() {
    thread.join();
    std::lock_guard lock(m);
    return states;
  }
  std::unique_ptr<Job> job;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  std::vector<long> states;
};

std::string Pal() {
  std::string why;
  return DvdFixture("pal", &why);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Job, StopWhilePausedEndsWith201AndLeavesNothing) {
  if (Pal().empty()) GTEST_SKIP() << "no fixture tools";
  const std::string out = ScratchDir("stop");
  auto sink = std::make_shared<TestSink>();
  sink->hold = true;
  JobRun run(Pal(), out, sink);
  {
    std::unique_lock lock(sink->m);
    ASSERT_TRUE(sink->cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink->writes > 0; }));
  }
  run.job->Command(kProcessPause);
  run.job->Command(kProcessStop);
  {
    std::lock_guard lock(sink->m);
    sink->hold = false;
    sink->cv.notify_all();
  }
  const auto states = run.Finish();
  EXPECT_EQ(states, std::vector<long>{kStateCopyError});
  EXPECT_TRUE(Entries(out).empty());
}

TEST(Job, FullDiskAsksAndARetryCompletes) {
  if (Pal().empty()) GTEST_SKIP() << "no fixture tools";
  const std::string out = ScratchDir("full");
  auto sink = std::make_shared<TestSink>();
  sink->room = false;
  sink->limit = 3 * 1024 * 1024;
  JobRun run(Pal(), out, sink);
  ASSERT_TRUE(run.WaitFor(kStateDiskFull));
  // Paused by the caller's question, then room is made and the answer is "go on".
  run.job->Command(kProcessPause);
  {
    std::lock_guard lock(sink->m);
    sink->room = true;
  }
  run.job->Command(kProcessGoOn);
  const auto states = run.Finish();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kStateDone);
  EXPECT_EQ(std::count(states.begin(), states.end(), kStateDiskFull), 1);
  for (auto& f : fs::directory_iterator(Pal() + "/VIDEO_TS"))
    EXPECT_EQ(ReadFile(f.path()), ReadFile(out + "/VIDEO_TS/" + f.path().filename().string())) << f.path();
  EXPECT_EQ(Entries(out), (std::vector<std::string>{"AUDIO_TS", "VIDEO_TS"}));
}

TEST(Job, FullDiskAnsweredWithStopEndsWith201) {
  if (Pal().empty()) GTEST_SKIP() << "no fixture tools";
  const std::string out = ScratchDir("full-stop");
  auto sink = std::make_shared<TestSink>();
  sink->room = false;
  sink->limit = 1024 * 1024;
  JobRun run(Pal(), out, sink);
  ASSERT_TRUE(run.WaitFor(kStateDiskFull));
  run.job->Command(kProcessStop);
  const auto states = run.Finish();
  EXPECT_EQ(states, (std::vector<long>{kStateDiskFull, kStateCopyError}));
  EXPECT_TRUE(Entries(out).empty());
}

TEST(Job, AnOccupiedTargetIsACopyErrorAndStaysUntouched) {
  if (Pal().empty()) GTEST_SKIP() << "no fixture tools";
  const std::string out = ScratchDir("occupied");
  fs::create_directories(out + "/VIDEO_TS");
  WriteFile(out + "/VIDEO_TS/keep.txt", {1, 2, 3});
  JobRun run(Pal(), out, nullptr);
  EXPECT_EQ(run.Finish(), std::vector<long>{kStateCopyError});
  EXPECT_EQ(Entries(out), std::vector<std::string>{"VIDEO_TS"});
  EXPECT_EQ(ReadFile(out + "/VIDEO_TS/keep.txt"), (std::vector<uint8_t>{1, 2, 3}));
}

uint64_t InputKBytes(const std::string& dvd) {
  uint64_t n = 0;
  for (auto& f : fs::directory_iterator(dvd + "/VIDEO_TS")) n += f.file_size();
  return n / 1024;
}

// The requantiser runs over chunks of units fixed by the units alone: the copy is the same bytes
// whatever the number of threads.
TEST(Job, TheCopyIsTheSameWhateverTheNumberOfThreads) {
  if (Pal().empty()) GTEST_SKIP() << "no fixture tools";
  RegisterEngine();  // the requantiser is created through the registry
  std::vector<std::string> outs;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    outs.push_back(ScratchDir("threads-" + std::to_string(threads)));
    JobRun run(Pal(), outs.back(), nullptr, [&](JobSettings& s) {
      s.outputKBytes = InputKBytes(Pal()) * 80 / 100;
      s.threads = threads;
      s.chunkUnits = 4;
    });
    const auto states = run.Finish();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateDone);
  }
  for (auto& f : fs::directory_iterator(outs[0] + "/VIDEO_TS"))
    EXPECT_EQ(ReadFile(f.path()), ReadFile(outs[1] + "/VIDEO_TS/" + f.path().filename().string())) << f.path();
}

}  // namespace
}  // namespace koa::engine::test
