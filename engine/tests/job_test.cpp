// The copy job's control paths: stop, pause, a full disk through a sink standing in for the disk,
// and a source that cannot be read everywhere.
#include "engine/dvd/job.h"

#include <dvdread/dvd_reader.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/com/dvd_compactor3.h"
#include "engine/dvd/disc_probe.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/structure_check.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"
#include "platform/win32/system/folder_handoff.h"

namespace fs = std::filesystem;

namespace koa::engine::test {
namespace {

// Fails like a full disk once `limit` bytes are written, until `room` is set; can hold the job at
// its first write until released; fails the close of the file named `failClose` as a delayed write
// error would (the descriptor is closed all the same).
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
  int Close(int fd) override {
    std::error_code ec;
    const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    const int r = OutputSink::Close(fd);
    if (r != 0 || failClose.empty() || file.filename() != failClose) return r;
    errno = EIO;
    return -1;
  }
  std::string failClose;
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
  bool Ended() {
    std::lock_guard lock(m);
    return !states.empty() && IsEndState(states.back());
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

std::string Pal(std::string* why = nullptr) {
  return DvdFixture("pal", why);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Job, StopWhilePausedEndsWith201AndLeavesNothing) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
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
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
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
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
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
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  const std::string out = ScratchDir("occupied");
  fs::create_directories(out + "/VIDEO_TS");
  WriteFile(out + "/VIDEO_TS/keep.txt", {1, 2, 3});
  JobRun run(Pal(), out, nullptr);
  EXPECT_EQ(run.Finish(), std::vector<long>{kStateCopyError});
  EXPECT_EQ(Entries(out), std::vector<std::string>{"VIDEO_TS"});
  EXPECT_EQ(ReadFile(out + "/VIDEO_TS/keep.txt"), (std::vector<uint8_t>{1, 2, 3}));
}

// Whoever may write in the work folder can put a folder of its own in the place of the staging
// folder between its making and its opening: one of another user, of other permissions than it was
// made with, or holding something is refused by name, nothing of the copy goes into it, and it
// stays as it was put there.
TEST(Job, AStagingFolderPutInThePlaceOfTheOneMadeIsRefusedAndLeftAlone) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  const struct {
    const char* what;
    mode_t mode;
    bool otherUser, holdsAFile;
    const char* why;
  } cases[] = {
      {"another user's", 0700, true, false, "it belongs to another user (uid 65534)"},
      {"world-writable", 0777, false, false, "its mode is 0777, not the 0700 it was made with"},
      {"not empty", 0700, false, true, "it is not empty"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherUser && geteuid() != 0) continue;  // only root can give a folder away
    const std::string out = ScratchDir("staging-swap-" + std::to_string(n++));
    std::string taken;
    JobRun run(Pal(), out, nullptr, [&](JobSettings& js) {
      js.stagingMade = [&](int dir, const std::string& name) {
        taken = name;
        ASSERT_EQ(renameat(dir, name.c_str(), dir, "ours"), 0);
        ASSERT_EQ(mkdirat(dir, name.c_str(), 0700), 0);
        ASSERT_EQ(fchmodat(dir, name.c_str(), c.mode, 0), 0);
        if (c.otherUser) {
          ASSERT_EQ(fchownat(dir, name.c_str(), 65534, 65534, 0), 0);
        }
        if (c.holdsAFile) WriteFile(out + "/" + name + "/theirs", {7});
      };
    });
    EXPECT_EQ(run.Finish(), std::vector<long>{kStateCopyError});
    EXPECT_EQ(run.job->ErrorText(),
              "the folder made for the copy, " + out + "/" + taken + ", was replaced: " + c.why);
    EXPECT_EQ(Entries(out + "/" + taken),
              c.holdsAFile ? std::vector<std::string>{"theirs"} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out + "/VIDEO_TS"));
  }
}

uint64_t InputKBytes(const std::string& dvd) {
  uint64_t n = 0;
  for (auto& f : fs::directory_iterator(dvd + "/VIDEO_TS")) n += f.file_size();
  return n / 1024;
}

// The work folder is resolved once: a folder on the way to it swapped for a link while the copy is
// written (as another user who owns that folder can do in a shared sticky one) moves no write. The
// swap comes at the copy's first write, when its staging folder is there: a mirror of the staging
// folder whose VIDEO_TS holds links named like the copy's files, to files they must not reach,
// takes the folder's place. The copy goes on where it began and comes out whole; the files the
// links lead to stay as they were, and nothing is written into the mirror. Straight and squeezed.
TEST(Job, AFolderSwappedForALinkDuringTheCopyMovesNoWrite) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  for (int percent : {100, 80}) {
    SCOPED_TRACE(std::to_string(percent) + " % of the source");
    const std::string s = ScratchDir("swap-" + std::to_string(percent));
    const std::string out = s + "/mdir/out";
    fs::create_directories(out);
    fs::create_directories(s + "/victims");
    auto sink = std::make_shared<TestSink>();
    sink->hold = true;
    JobRun run(Pal(), out, sink, [&](JobSettings& js) {
      js.outputKBytes = InputKBytes(Pal()) * static_cast<uint64_t>(percent) / 100;
    });
    {
      std::unique_lock lock(sink->m);
      ASSERT_TRUE(sink->cv.wait_for(lock, std::chrono::seconds(60), [&] { return sink->writes > 0; }));
    }
    const std::vector<std::string> staging = Entries(out);
    ASSERT_EQ(staging.size(), 1u);
    const fs::path mirror = fs::path(s) / "mirror" / "out" / staging[0];
    std::vector<std::string> planted;
    for (const char* folder : {"VIDEO_TS", "AUDIO_TS"}) fs::create_directories(mirror / folder);
    for (const std::string& name : Entries(Pal() + "/VIDEO_TS")) {
      WriteFile(s + "/victims/" + name, {'v', 'i', 'c', 't', 'i', 'm'});
      fs::create_symlink(s + "/victims/" + name, mirror / "VIDEO_TS" / name);
      planted.push_back(name);
    }
    fs::rename(s + "/mdir", s + "/mdir.old");
    fs::create_directory_symlink(s + "/mirror", s + "/mdir");
    {
      std::lock_guard lock(sink->m);
      sink->hold = false;
      sink->cv.notify_all();
    }
    const auto states = run.Finish();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateDone) << run.job->ErrorText();
    for (const std::string& name : planted)
      EXPECT_EQ(ReadFile(s + "/victims/" + name), (std::vector<uint8_t>{'v', 'i', 'c', 't', 'i', 'm'}))
          << name;
    // The mirror holds what was planted, nothing more (and lost nothing).
    const auto list = [](const fs::path& dir) {
      std::vector<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    EXPECT_EQ(list(mirror / "VIDEO_TS"), planted);
    EXPECT_EQ(list(fs::path(s) / "mirror" / "out"), staging);
    for (const std::string& name : planted) EXPECT_TRUE(fs::is_symlink(mirror / "VIDEO_TS" / name)) << name;
    // The copy is where the job began, whole.
    EXPECT_EQ(list(s + "/mdir.old/out"), (std::vector<std::string>{"AUDIO_TS", "VIDEO_TS"}));
    EXPECT_EQ(CheckDvdStructure(s + "/mdir.old/out"), "");
  }
}

// A caller that holds the work folder hands it over by its descriptor: the job works in the folder
// held, whatever the name it was held by leads to when the job starts, and messages name the folder.
TEST(Job, AHandedWorkFolderIsTheOneWrittenWhateverItsNameLeadsToMeanwhile) {
  if (Pal().empty()) GTEST_SKIP() << "no fixture tools";
  const std::string s = ScratchDir("handed");
  fs::create_directories(s + "/work");
  fs::create_directories(s + "/theirs/VIDEO_TS");
  WriteFile(s + "/theirs/VIDEO_TS/keep", {'k'});
  const int held = open((s + "/work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The name swapped after the hold, before the job starts.
  fs::rename(s + "/work", s + "/held");
  fs::rename(s + "/theirs", s + "/work");
  JobRun run(Pal(), sys::HandOffName(held), nullptr);
  const auto states = run.Finish();
  close(held);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kStateDone) << run.job->ErrorText();
  EXPECT_EQ(Entries(s + "/held"), (std::vector<std::string>{"AUDIO_TS", "VIDEO_TS"}));
  EXPECT_EQ(CheckDvdStructure(s + "/held"), "");
  EXPECT_EQ(Entries(s + "/work"), (std::vector<std::string>{"VIDEO_TS"}));
  EXPECT_EQ(Entries(s + "/work/VIDEO_TS"), (std::vector<std::string>{"keep"}));
  // An occupied target is named by its path, not by the descriptor's name.
  const int again = open((s + "/held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  JobRun occupied(Pal(), sys::HandOffName(again), nullptr);
  const auto refused = occupied.Finish();
  close(again);
  EXPECT_EQ(refused.back(), kStateCopyError);
  EXPECT_NE(occupied.job->ErrorText().find(s + "/held/VIDEO_TS is in the way"), std::string::npos)
      << occupied.job->ErrorText();
}

// A close that fails (a delayed write error, a quota, a network file system) may have lost bytes:
// the straight copy and the squeeze end with a copy error that says so, never with success, and
// leave nothing of the copy behind, whichever of their files it is.
TEST(Job, AFailedCloseOfAnyOutputIsACopyErrorAndLeavesNothing) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const struct {
    int percent;  // of the source's size: 100 a straight copy, below a squeeze
    const char* file;
  } cases[] = {
      // The title VOBs, an information file, the menus.
      {100, "VTS_01_1.VOB"}, {100, "VTS_01_0.BUP"}, {100, "VIDEO_TS.VOB"},
      {80, "VTS_01_1.VOB"},  {80, "VTS_02_0.BUP"},  {80, "VIDEO_TS.VOB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.percent) + " %");
    ASSERT_TRUE(fs::exists(Pal() + "/VIDEO_TS/" + c.file));
    const std::string out = ScratchDir("close-" + std::to_string(c.percent) + "-" + c.file);
    auto sink = std::make_shared<TestSink>();
    sink->failClose = c.file;
    JobRun run(Pal(), out, sink, [&](JobSettings& s) {
      s.outputKBytes = InputKBytes(Pal()) * static_cast<uint64_t>(c.percent) / 100;
    });
    const auto states = run.Finish();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateCopyError);
    EXPECT_EQ(run.job->ErrorText(), "cannot close an output file: " + std::string(std::strerror(EIO)));
    EXPECT_TRUE(Entries(out).empty());
  }
}

// An information file missing on the source is made from its pair: the straight copy holds both,
// the same bytes, as the source's sound one.
TEST(Job, AMissingInformationFileIsMadeFromItsPair) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  for (const char* file : {"VTS_01_0.IFO", "VTS_01_0.BUP", "VIDEO_TS.BUP"}) {
    SCOPED_TRACE(file);
    const std::string src = ScratchDir(std::string("no-") + file) + "/dvd";
    fs::copy(Pal(), src, fs::copy_options::recursive);
    fs::remove(src + "/VIDEO_TS/" + file);
    const std::string out = ScratchDir(std::string("no-") + file + "-out");
    JobRun run(src, out, nullptr);
    const auto states = run.Finish();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateDone) << run.job->ErrorText();
    EXPECT_EQ(ReadFile(out + "/VIDEO_TS/" + file), ReadFile(Pal() + "/VIDEO_TS/" + file));
  }
}

// One damage, one message: the straight copy (a size above the input) and the squeeze (70 %) of
// the same source end with the same state and reason. Addresses the squeeze writes anew (a NAV
// pack's own sector, its unit's end and its reference pictures' ends, cells and time map entries off
// the units) are the source's damage for it as well, never put right in silence. A source removed
// while the job reads it is noticed at once, not once everything else is read.
TEST(Job, OneDamageGivesOneErrorWhicheverWayTheCopyGoes) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  // The place: the file and the byte of a damaged unit, the IFO of a damaged table.
  const std::string damaged = "the source DVD is damaged: VTS_1 titles, ";
  const struct {
    const char* what;
    const char* remove;  // before the job, in VIDEO_TS
    const char* damage;  // before the job, a kind of the damage-dvd script
    std::string reason;  // SRC stands for the source's folder
  } cases[] = {
      // (An information file removed is read from its backup: Job.AMissingInformationFileIsMadeFromItsPair.)
      // Refused by the walk of the source before the copy begins.
      {"title VOB removed", "VTS_02_1.VOB", nullptr,
       "the source DVD is damaged: VTS_2 titles, VTS_02_0.IFO: cells without VOBs"},
      {"NAV pack naming another sector", nullptr, "nav-sector",
       damaged + "VTS_01_1.VOB at byte 292864: VOBU 1 at sector 143: the NAV pack names sector 144"},
      // The title VOBs in two files: the unit lies 5 sectors into the second.
      {"NAV pack naming another sector in the second VOB file", nullptr, "split-nav-sector",
       damaged + "VTS_01_2.VOB at byte 10240: VOBU 3 at sector 518: the NAV pack names sector 519"},
      {"unit ending a sector early", nullptr, "vobu-end",
       damaged + "VTS_01_1.VOB at byte 679936: VOBU 2 at sector 332: the chain expected sector 331"},
      {"wrong reference-picture end", nullptr, "ref-end",
       damaged + "VTS_01_1.VOB at byte 292864: VOBU 1 at sector 143: reference picture 1 ends at pack 24 but "
                 "the NAV "
                 "pack says 64"},
      {"flipped cell address", nullptr, "flipped-cadt",
       damaged + "VTS_01_0.IFO: cell 1/2 does not lie on VOBU bounds"},
      {"cell starting inside a unit", nullptr, "cell-start",
       damaged + "VTS_01_0.IFO: program chain 1 cell 2 does not lie on VOBU starts"},
      {"time map entry inside a unit", nullptr, "time-map",
       damaged + "VTS_01_0.IFO: time map 1 entry 1 is not a VOBU start"},
      {"source removed during the copy", nullptr, nullptr,
       "the source DVD is gone: SRC/VIDEO_TS no longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool gone = !c.remove && !c.damage;
    // The straight copy and the squeeze of a case run side by side, each on a source of its own.
    struct Way {
      std::string src, out;
      std::shared_ptr<std::atomic<int>> readsAfter = std::make_shared<std::atomic<int>>(-1);
      std::unique_ptr<JobRun> run;
    };
    Way ways[2];
    for (const bool squeeze : {false, true}) {
      Way& w = ways[squeeze];
      const std::string root = ScratchDir(std::string("damage-") +
                                          (c.remove   ? c.remove
                                           : c.damage ? c.damage
                                                      : "gone") +
                                          (squeeze ? "-squeeze" : "-copy"));
      w.src = root + "/dvd";
      w.out = root + "/out";
      if (c.damage) {
        const RunResult made = RunProgram({KOA_DAMAGE_DVD_SCRIPT, c.damage, Pal(), w.src});
        ASSERT_EQ(made.status, 0) << made.err;
      } else {
        fs::copy(Pal(), w.src, fs::copy_options::recursive);
      }
      uint64_t inputKBytes = 0;
      for (auto& f : fs::directory_iterator(w.src + "/VIDEO_TS")) inputKBytes += f.file_size() / 1024;
      if (c.remove) fs::remove(w.src + "/VIDEO_TS/" + c.remove);
      // The source goes once the job writes the copy (its progress has begun): reads after that
      // are counted.
      auto job = std::make_shared<std::atomic<Job*>>(nullptr);
      w.run = std::make_unique<JobRun>(Pal(), w.out, nullptr, [&](JobSettings& s) {
        s.source = w.src;
        s.threads = 1;
        s.outputKBytes = squeeze ? inputKBytes * 70 / 100 : inputKBytes * 2;
        if (!gone) return;
        s.readFault = [job, readsAfter = w.readsAfter, src = w.src](int, int domain, uint32_t, uint32_t) {
          if (*readsAfter >= 0) {
            ++*readsAfter;
          } else if (Job* j = job->load(); domain == DVD_READ_TITLE_VOBS && j && j->Progress() > 0) {
            fs::remove_all(src);
            *readsAfter = 0;
          }
          return false;
        };
      });
      *job = w.run->job.get();
    }
    for (const bool squeeze : {false, true}) {
      SCOPED_TRACE(squeeze ? "squeezed" : "straight");
      Way& w = ways[squeeze];
      const auto states = w.run->Finish();
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back(), kStateReadError);
      std::string reason = c.reason;
      if (const size_t at = reason.find("SRC"); at != std::string::npos) reason.replace(at, 3, w.src);
      EXPECT_EQ(w.run->job->ErrorText(), reason);
      if (gone) {
        EXPECT_LE(w.readsAfter->load(), 1);
      }
      // A source refused before the copy begins leaves not even the target folder made.
      EXPECT_TRUE(!fs::exists(w.out) || Entries(w.out).empty());
    }
  }
}

// Each unit's squeeze depends on the unit and on units finished a fixed number of units before it:
// the copy is the same bytes whatever the number of threads. Its progress meanwhile only grows and
// reaches 100 at the end, and the copy is written once (no staging copies, no passes written again).
TEST(Job, TheCopyIsTheSameWhateverTheNumberOfThreads) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  std::vector<std::string> outs;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    outs.push_back(ScratchDir("threads-" + std::to_string(threads)));
    auto sink = std::make_shared<TestSink>();
    JobRun run(Pal(), outs.back(), sink, [&](JobSettings& s) {
      s.outputKBytes = InputKBytes(Pal()) * 80 / 100;
      s.threads = threads;
      s.steerLag = 4;
    });
    // Progress, read while the passes home in on the size: never back, 100 only once the copy is in place.
    double last = 0;
    bool back = false, early = false;
    while (!run.Ended()) {
      const double p = run.job->Progress();
      back = back || p < last;
      early = early || (p >= 100 && !fs::exists(outs.back() + "/VIDEO_TS"));
      last = p;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_FALSE(back);
    EXPECT_FALSE(early);
    const auto states = run.Finish();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateDone);
    uint64_t copy = 0;
    for (auto& f : fs::directory_iterator(outs.back() + "/VIDEO_TS")) copy += f.file_size();
    EXPECT_LE(static_cast<double>(sink->written), 1.05 * static_cast<double>(copy));
  }
  for (auto& f : fs::directory_iterator(outs[0] + "/VIDEO_TS"))
    EXPECT_EQ(ReadFile(f.path()), ReadFile(outs[1] + "/VIDEO_TS/" + f.path().filename().string()))
        << f.path();
}

// Every mode fills its budget to within 1 % under it, also where the titles it leaves out lie in
// the title set of a title it copies (the menus disc: title 2 follows title 1 in title set 1). The
// budget is 70 % of what the mode's copy takes unsqueezed. (A fresh title table is planned at the
// most dvdauthor may write, 16 KB over what it wrote here: no matter on a disc, 1 % on this one.)
TEST(Job, EveryModeFillsItsBudget) {
  std::string why;
  const std::string src = DvdFixture("menus", &why);
  if (src.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  for (const int mode : {kCopyEntire, kCopyNoExtras, kCopyMovieOnly}) {
    SCOPED_TRACE(mode);
    auto run = [&](uint64_t kb, const std::string& name) {
      const std::string out = ScratchDir(name);
      JobRun job(src, out, nullptr, [&](JobSettings& s) {
        s.mode = mode;
        s.outputKBytes = kb;
        s.steerLag = 2;
        // Movie only: title 1 alone.
        for (size_t t = 1; mode == kCopyMovieOnly && t < s.titles.size(); ++t) s.titles[t].used = false;
      });
      const auto states = job.Finish();
      EXPECT_FALSE(states.empty());
      EXPECT_EQ(states.empty() ? 0 : states.back(), kStateDone);
      uint64_t bytes = 0;
      for (auto& f : fs::directory_iterator(out + "/VIDEO_TS")) bytes += f.file_size();
      return bytes;
    };
    const uint64_t whole = run(InputKBytes(src) * 2, "fill-whole-" + std::to_string(mode));
    const uint64_t kb = whole * 70 / 100 / 1024;
    const double got = static_cast<double>(run(kb, "fill-" + std::to_string(mode))) / 1024;
    EXPECT_LE(got, static_cast<double>(kb));
    EXPECT_GE(got, 0.99 * static_cast<double>(kb) - (mode == kCopyMovieOnly ? 32 : 0));
  }
}

std::string Tool(const char* name) {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

// Unreadable sectors are padded, reported once each, and the copy goes on; only a unit whose NAV
// pack cannot be read ends a squeeze (with a read error, nothing left behind).
TEST(Job, BadSectorsArePaddedReportedAndTheCopyGoesOn) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  // Which packs of the movie's title VOB are video or NAV.
  const std::vector<uint8_t> vob = ReadFile(Pal() + "/VIDEO_TS/VTS_01_1.VOB");
  std::vector<uint32_t> video, nav;
  for (uint32_t s = 0; s < vob.size() / kSectorSize; ++s) {
    const PackKind k = ParsePack(vob.data() + size_t{s} * kSectorSize).kind;
    if (k == PackKind::kVideo) video.push_back(s);
    if (k == PackKind::kNav) nav.push_back(s);
  }
  ASSERT_GT(video.size(), 300u);
  ASSERT_GT(nav.size(), 3u);
  const std::vector<uint32_t> badVideo = {video[40], video[41], video[300]};

  struct Case {
    const char* what;
    int percent;
    bool badNav;
    long end;
  };
  for (const Case& c : {Case{"straight copy", 100, false, kStateDone}, Case{"squeeze", 80, false, kStateDone},
                        Case{"squeeze, a NAV pack unreadable", 80, true, kStateReadError}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> bad = badVideo;
    if (c.badNav) bad.push_back(nav[3]);
    const std::string out =
        ScratchDir(std::string("scratched-") + std::to_string(c.percent) + (c.badNav ? "-nav" : ""));
    JobRun run(Pal(), out, nullptr, [&](JobSettings& s) {
      s.outputKBytes = InputKBytes(Pal()) * static_cast<uint64_t>(c.percent) / 100;
      s.readFault = [bad](int vts, int domain, uint32_t block, uint32_t count) {
        return vts == 1 && domain == DVD_READ_TITLE_VOBS &&
               std::any_of(bad.begin(), bad.end(),
                           [&](uint32_t s) { return s >= block && s < block + count; });
      };
    });
    const auto states = run.Finish();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), c.end);
    if (c.end != kStateDone) {
      EXPECT_TRUE(Entries(out).empty());
      continue;
    }
    int reported = 0;
    for (long st : states)
      if (st & kStateBadSectors) reported += static_cast<int>(st & 0xFFF);
    EXPECT_EQ(reported, static_cast<int>(bad.size()));
    EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), out}).out, "ok\n");
    if (c.percent == 100) {
      // The same bytes, but for padding where the source could not be read.
      std::vector<uint8_t> got = ReadFile(out + "/VIDEO_TS/VTS_01_1.VOB");
      ASSERT_EQ(got.size(), vob.size());
      for (uint32_t s : bad) {
        EXPECT_EQ(ParsePack(got.data() + size_t{s} * kSectorSize).kind, PackKind::kPadding) << s;
        std::memcpy(got.data() + size_t{s} * kSectorSize, vob.data() + size_t{s} * kSectorSize, kSectorSize);
      }
      EXPECT_TRUE(got == vob);
    } else {
      uint64_t bytes = 0;
      for (auto& f : fs::directory_iterator(out + "/VIDEO_TS")) bytes += f.file_size();
      EXPECT_LE(bytes, InputKBytes(Pal()) * static_cast<uint64_t>(c.percent) / 100 * 1024);
    }
  }
}

// A title set whose end sector falls short of its files (here: its backup IFO left out) plays:
// players and libdvdread find the files by name and the set by the title table. The checker, the
// probe, the straight copy and the squeeze all take it: the straight copy keeps the source's bytes,
// the squeeze writes the end of the files it wrote.
TEST(Job, AnEndSectorShortOfTheFilesIsNoDamage) {
  if (std::string why; Pal(&why).empty()) GTEST_SKIP() << why;
  const std::string root = ScratchDir("end-sector");
  const std::string src = root + "/dvd";
  const RunResult made = RunProgram({KOA_DAMAGE_DVD_SCRIPT, "end-sector", Pal(), src});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), src}).out, "ok\n");
  EXPECT_EQ(ProbeDisc(src).why, "");
  auto endSector = [](const std::vector<uint8_t>& ifo) {
    return uint32_t{ifo[0x0C]} << 24 | uint32_t{ifo[0x0D]} << 16 | uint32_t{ifo[0x0E]} << 8 | ifo[0x0F];
  };
  for (const bool squeeze : {false, true}) {
    SCOPED_TRACE(squeeze ? "squeezed" : "straight");
    const std::string out = root + (squeeze ? "/squeezed" : "/straight");
    JobRun run(src, out, nullptr,
               [&](JobSettings& s) { s.outputKBytes = InputKBytes(src) * (squeeze ? 70 : 200) / 100; });
    const auto states = run.Finish();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateDone) << run.job->ErrorText();
    const std::vector<uint8_t> ifo = ReadFile(out + "/VIDEO_TS/VTS_01_0.IFO");
    ASSERT_GT(ifo.size(), 0x10u);
    if (!squeeze) {
      EXPECT_TRUE(ifo == ReadFile(src + "/VIDEO_TS/VTS_01_0.IFO"));
      continue;
    }
    uint64_t sectors = 0;
    for (auto& f : fs::directory_iterator(out + "/VIDEO_TS"))
      if (f.path().filename().string().rfind("VTS_01_", 0) == 0) sectors += f.file_size() / kSectorSize;
    EXPECT_EQ(endSector(ifo), sectors - 1);
    EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), out}).out, "ok\n");
  }
}

}  // namespace
}  // namespace koa::engine::test
