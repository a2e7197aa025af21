// The disc writer on libburn's file-backed pseudo-drives: a DVD-Video folder made at test time is
// written as an image that libdvdread reads back; media states, erase, tray and cancel; koa-burn;
// the files a burn writes (image, description, log) checked as every output is.
#include "outside/writer/disc_writer.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/testing/missing_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace koa::writer;

std::string BuildDir() {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return b ? b : ".";
}

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs argv, returns the exit code; stdout and stderr go to the given files.
int RunTool(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
            const std::string& err = "/dev/null", const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a tool like RunTool without waiting for it; its process id.
pid_t StartTool(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// The wait status of a tool started by StartTool, which has `seconds` to end; killed after that.
int WaitForTool(pid_t pid, int seconds = 30) {
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the tool still running after " << seconds << " s";
  }
  return status;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Writer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("koa-writer-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!OnPath("ffmpeg") || !OnPath("dvdauthor") || !OnPath("genisoimage")) return;
    // A one-title PAL DVD of two seconds.
    fs::path mpg = dir_ / "t1.mpg";
    if (RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f",
                 "lavfi", "-i", "sine=f=440", "-t", "2", "-target", "pal-dvd", "-aspect", "4:3",
                 mpg.string()}) != 0) {
      fixture_failure_ = "ffmpeg could not make the test title (its errors are above)";
      return;
    }
    std::string envFormat = "VIDEO_FORMAT=PAL";
    fs::path dvd = dir_ / "My DVD";
    if (RunTool({"dvdauthor", "-o", dvd.string(), "-t", mpg.string()}, "/dev/null", "/dev/null",
                {envFormat}) != 0 ||
        RunTool({"dvdauthor", "-o", dvd.string(), "-T"}, "/dev/null", "/dev/null", {envFormat}) != 0) {
      fixture_failure_ = "dvdauthor could not author the test DVD from " + mpg.string();
      return;
    }
    fixture_ = dvd;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ASSERT_EQ(fixture_failure_, "");
    if (fixture_.empty()) KOA_MISSING_TOOL("ffmpeg, dvdauthor or genisoimage missing (scripts/packages.txt)");
    image_ = dir_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".iso");
    fs::remove(image_);
    fs::remove(image_.string() + ".media");
    drives_ = "KOA_WRITER_DRIVES=stdio:" + image_.string();
    putenv(drives_.data());
  }

  // Registers the writer object in a registry of the test's; *env points the tools to it.
  void Register(std::vector<std::string>* env) {
    const fs::path reg = dir_ / "registry";
    fs::create_directories(reg);
    *env = {"KOA_REGISTRY_DIR=" + reg.string()};
    ASSERT_EQ(RunTool({BuildDir() + "/bin/koa-regsvr", BuildDir() + "/lib/KoaOutside.so"}, "/dev/null",
                      "/dev/null", *env),
              0);
  }

  void Describe(const std::string& text) { std::ofstream(image_.string() + ".media") << text; }

  static void Wait(DiscWriter& w) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (w.Operation() != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(w.Operation(), 0);
  }

  // A writer on the test's pseudo-drive with the fixture in its tree.
  void Prepare(DiscWriter& w) {
    w.DetectDrives();
    for (int i = 0; i < w.DriveCount(); ++i) {
      w.SetDriveNum(i);
      if (w.CurrentDrive().address == "stdio:" + image_.string()) break;
    }
    ASSERT_EQ(w.CurrentDrive().address, "stdio:" + image_.string());
    w.SetLogFileName((dir_ / "writer.log").string());
    w.SetLogEnabled(true);
    w.ItemDeleteAll();
    w.ItemAdd(fixture_.string() + "/");
    ASSERT_EQ(w.LastError(), 0);
    w.SetVolumeLabel("My dvd-Vidéo");
    w.Refresh();
    Wait(w);
  }

  static inline fs::path dir_, fixture_;
  static inline std::string fixture_failure_;  // why the test DVD could not be made, its tools there
  fs::path image_;
  std::string drives_;
};

TEST(WriterCodes, ProfilesAndLabels) {
  const std::pair<int, int> profiles[] = {
      {0x00, kDiscNone},     {0x08, kDiscCdRom},       {0x09, kDiscCdR},    {0x0a, kDiscCdRw},
      {0x10, kDiscDvdRom},   {0x11, kDiscDvdR},        {0x12, kDiscDvdRam}, {0x13, kDiscDvdRw},
      {0x14, kDiscDvdRw},    {0x15, kDiscDvdDl},       {0x2b, kDiscDvdDl},  {0x1a, kDiscDvdPlusRw},
      {0x1b, kDiscDvdPlusR}, {0x2a, kDiscDvdPlusRwDl}, {0x40, kDiscBdRom},  {0x41, kDiscBdR},
      {0x43, kDiscBdRe},     {0xffff, kDiscUnknown}};
  for (auto [profile, type] : profiles) EXPECT_EQ(DiscTypeOfProfile(profile), type) << profile;
  const std::pair<const char*, const char*> labels[] = {
      {"My dvd", "MY_DVD"},
      {"Vidéo", "VID_O"},  // a two-byte character is one '_'
      {"", ""},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"}};
  for (auto [in, out] : labels) EXPECT_EQ(VolumeLabelOf(in), out) << in;
}

TEST_F(Writer, BlankDvdRIsWrittenAndReadsBack) {
  Describe("profile=0x11\nstate=blank\ncapacity=2298496\n");
  DiscWriter w;
  Prepare(w);
  DiscInfo d = w.Disc();
  EXPECT_EQ(d.type, kDiscDvdR);
  EXPECT_EQ(d.state, kStateBlank);
  EXPECT_TRUE(d.capacityKnown);
  EXPECT_EQ(d.capacitySectors, 2298496);
  EXPECT_EQ(d.usedBytes, 0);
  int64_t sectors = w.VolumeImageSizeSectors();
  ASSERT_GT(sectors, 0);
  EXPECT_GT(w.ItemSize(), 0);

  w.WriteStart();
  Wait(w);
  EXPECT_EQ(w.LastError(), 0);
  EXPECT_EQ(w.SectorsEstimated(), sectors);
  EXPECT_EQ(w.SectorsWritten(), sectors);
  EXPECT_NE(w.WritePhase(), kPhaseStopped);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(image_)), sectors * 2048);

  // The image is a DVD-Video disc: libdvdread finds its title and its label.
  dvd_reader_t* dvd = DVDOpen(image_.c_str());
  ASSERT_NE(dvd, nullptr);
  char volid[33] = {};
  unsigned char setid[128];
  EXPECT_EQ(DVDUDFVolumeInfo(dvd, volid, sizeof volid, setid, sizeof setid), 0);
  EXPECT_STREQ(volid, "MY_DVD_VID_O");
  ifo_handle_t* vmg = ifoOpen(dvd, 0);
  ASSERT_NE(vmg, nullptr);
  EXPECT_EQ(vmg->tt_srpt->nr_of_srpts, 1);
  ifoClose(vmg);
  DVDClose(dvd);

  // The disc is now full: a second write is refused, and the log holds the run.
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.Disc().state, kStateFull);
  EXPECT_EQ(w.Disc().usedBytes, sectors * 2048);
  w.WriteStart();
  Wait(w);
  EXPECT_EQ(w.LastError(), kErrIncompatibleDisc);
  std::string log = ReadFile(dir_ / "writer.log");
  EXPECT_NE(log.find("Write finished: " + std::to_string(sectors) + " sectors"), std::string::npos) << log;
}

TEST_F(Writer, MediaDescriptionsEraseAndRefusals) {
  struct Row {
    const char* description;  // empty: none
    int type, state;
    bool capacityKnown;
    int eraseError;  // after EraseStart: 0 and blank, or the error
    int writeError;  // WriteStart afterwards
  };
  const Row rows[] = {
      {"profile=0x1a\nstate=full\ncapacity=2295104\n", kDiscDvdPlusRw, kStateFull, true, 0, 0},
      {"profile=0x14\nstate=appendable\n", kDiscDvdRw, kStateAppendable, false, 0, 0},
      {"profile=0x11\nstate=full\ncapacity=2298496\n", kDiscDvdR, kStateFull, true, kErrIncompatibleDisc,
       kErrIncompatibleDisc},
      {"profile=0x11\nstate=blank\ncapacity=100\n", kDiscDvdR, kStateBlank, true, kErrIncompatibleDisc,
       kErrIncompatibleDisc},  // too small for the image
      {"profile=0x11\nstate=none\n", kDiscNone, kStateUnusable, false, kErrIncompatibleDisc,
       kErrIncompatibleDisc},
      {"", kDiscUnknown, kStateBlank, false, kErrIncompatibleDisc, 0},  // libburn's plain "stdio file"
      // A damaged description counts as none.
      {"profile=0x11\nstate=blank\ncapacity=-1\n", kDiscUnknown, kStateBlank, false, kErrIncompatibleDisc, 0},
      {"profile=-17\nstate=full\n", kDiscUnknown, kStateBlank, false, kErrIncompatibleDisc, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.description);
    fs::remove(image_.string() + ".media");
    if (*r.description) Describe(r.description);
    std::ofstream(image_) << (r.state == kStateBlank ? "" : "old data");
    DiscWriter w;
    Prepare(w);
    DiscInfo d = w.Disc();
    EXPECT_EQ(d.type, r.type);
    EXPECT_EQ(d.state, r.state);
    EXPECT_EQ(d.capacityKnown, r.capacityKnown);
    if (r.state != kStateBlank) {
      w.EraseStart(true);
      Wait(w);
      EXPECT_EQ(w.LastError(), r.eraseError);
      if (r.eraseError == 0) {
        EXPECT_EQ(w.Disc().state, kStateBlank);
        EXPECT_EQ(fs::file_size(image_), 0u);
      }
    }
    w.WriteStart();
    Wait(w);
    EXPECT_EQ(w.LastError(), r.writeError);
  }
}

TEST_F(Writer, TreeAndImageErrors) {
  Describe("profile=0x11\nstate=blank\n");
  DiscWriter w;
  Prepare(w);
  w.ItemDeleteAll();
  EXPECT_EQ(w.ItemSize(), 0);
  w.WriteStart();
  Wait(w);
  EXPECT_EQ(w.LastError(), kErrTreeEmpty);

  w.ItemAdd((dir_ / "missing/").string());
  EXPECT_EQ(w.LastError(), kErrNothingAdded);
  w.ItemAdd("");
  EXPECT_EQ(w.LastError(), kErrNothingAdded);

  // The folder itself (no slash) puts VIDEO_TS one level down: no DVD-Video image can be made.
  w.ItemAdd(fixture_.string());
  EXPECT_EQ(w.LastError(), 0);
  int64_t size = w.ItemSize();
  EXPECT_GT(size, 0);
  EXPECT_EQ(w.VolumeImageSizeSectors(), 0);
  EXPECT_EQ(w.LastError(), kErrImage);
  w.WriteStart();
  Wait(w);
  EXPECT_EQ(w.LastError(), kErrImage);

  w.ItemDeleteAll();
  w.ItemAdd(fixture_.string() + "/");
  EXPECT_EQ(w.ItemSize(), size);
  w.SetVolumeFileSystem(1);
  w.WriteStart();
  Wait(w);
  EXPECT_EQ(w.LastError(), kErrFileSystem);
}

TEST_F(Writer, TrayCyclesRaiseMediaChangeAndRefreshDoesNot) {
  Describe("profile=0x11\nstate=blank\n");
  DiscWriter w;
  std::atomic<int> changes{0};
  w.SetOnMediaChange([&] { ++changes; });
  Prepare(w);
  EXPECT_EQ(changes, 0);
  w.Eject();
  Wait(w);
  w.Eject();  // already open: no change
  Wait(w);
  EXPECT_EQ(changes, 1);
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.Disc().type, kDiscNone);
  w.TrayClose();
  Wait(w);
  w.Refresh();
  Wait(w);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(w.Disc().type, kDiscDvdR);
}

TEST_F(Writer, AChangedMediaDescriptionIsANewDiscButTheWritersOwnUpdateIsNot) {
  Describe("profile=0x11\nstate=blank\n");
  DiscWriter w;
  std::atomic<int> changes{0};
  w.SetOnMediaChange([&] { ++changes; });
  Prepare(w);
  auto settle = [&](int want) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (changes < want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Nothing more follows: a burst is raised once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(changes, want);
  };
  // Another disc put in: a closed DVD-R, then a used DVD+RW.
  Describe("profile=0x11\nstate=full\n");
  settle(1);
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.Disc().state, kStateFull);
  Describe("profile=0x1a\nstate=full\ncapacity=2295104\n");
  settle(2);
  // Erasing rewrites the description: the same disc, no change.
  w.EraseStart(true);
  Wait(w);
  EXPECT_EQ(w.LastError(), 0);
  settle(2);
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.Disc().type, kDiscDvdPlusRw);
  EXPECT_EQ(w.Disc().state, kStateBlank);
  // With the tray open a changed description goes unseen; closing the tray reports the disc once.
  w.Eject();
  Wait(w);
  settle(3);
  Describe("profile=0x11\nstate=blank\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  w.TrayClose();
  Wait(w);
  settle(4);
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.Disc().type, kDiscDvdR);
}

// What cannot be a media description is refused in words, by the writer (the program's drive
// cannot be read) and by koa-burn, without blocking on it or reading it to its end; the file a
// refused link names is left as it was.
TEST_F(Writer, ADescriptionThatIsNotASmallRegularFileIsRefused) {
  // The image lies in a shared sticky folder like /tmp, where another user may plant a link.
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  image_ = shared / "disc.iso";
  drives_ = "KOA_WRITER_DRIVES=stdio:" + image_.string();
  putenv(drives_.data());
  const std::string media = image_.string() + ".media", target = (dir_ / "kept.media").string();
  const std::string kept = "profile=0x1a\nstate=full\n";
  struct Row {
    const char* name;
    std::function<bool()> make;
    const char* why;
  } rows[] = {
      {"folder", [&] { return mkdir(media.c_str(), 0700) == 0; }, "is a folder"},
      {"fifo", [&] { return mkfifo(media.c_str(), 0600) == 0; }, "is a FIFO"},
      {"link to /dev/zero", [&] { return symlink("/dev/zero", media.c_str()) == 0; },
       "is a character device"},
      {"too large",
       [&] {
         std::ofstream(media) << std::string(MediaDescription::kMaxBytes, '#') << "\nprofile=0x11\n";
         return true;
       },
       "is too large"},
      // Only root can give a link to another user.
      {"another user's link",
       [&] { return symlink(target.c_str(), media.c_str()) == 0 && lchown(media.c_str(), 4242, 4242) == 0; },
       "is a symbolic link another user made"},
  };
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path err = dir_ / "refused.err";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ofstream(target) << kept;
    fs::remove_all(media);
    std::ofstream(image_) << "";
    if (!r.make()) {
      std::printf("[  SKIPPED ] %s: cannot make one here (%s)\n", r.name, std::strerror(errno));
      continue;
    }
    {
      DiscWriter w;
      w.DetectDrives();
      for (int i = 0; i < w.DriveCount() && w.CurrentDrive().address != "stdio:" + image_.string(); ++i)
        w.SetDriveNum(i);
      w.SetLogFileName((dir_ / "writer.log").string());
      w.SetLogEnabled(true);
      w.Refresh();
      Wait(w);
      EXPECT_EQ(w.LastError(), kErrOpenDrive);
      w.EraseStart(true);
      Wait(w);
      EXPECT_EQ(w.LastError(), kErrOpenDrive);
    }
    const pid_t pid = StartTool({BuildDir() + "/bin/koa-burn", fixture_.string(), "stdio:" + image_.string()},
                                "/dev/null", err.string(), env);
    const int status = WaitForTool(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(ReadFile(err).find("media description " + media + " " + r.why), std::string::npos)
        << ReadFile(err);
    EXPECT_EQ(ReadFile(target), kept);
  }
  fs::remove_all(media);
}

// A caller scales its burn progress by the estimate it reads before WriteStart: that is the size of
// the tree it is about to write, never nothing nor the last write's.
TEST_F(Writer, EstimateIsTheTreesBeforeEachWrite) {
  Describe("profile=0x11\nstate=blank\n");
  DiscWriter w;
  Prepare(w);
  const int64_t first = w.SectorsEstimated();
  ASSERT_GT(first, 0);
  w.WriteStart();
  Wait(w);
  ASSERT_EQ(w.LastError(), 0);
  EXPECT_EQ(w.SectorsWritten(), first);
  // The next job's tree holds the DVD and 4 MiB more: its estimate is its own from the start.
  w.ItemDeleteAll();
  EXPECT_EQ(w.SectorsEstimated(), 0);
  const fs::path extra = dir_ / "extra.bin";
  std::ofstream(extra) << std::string(4 << 20, 'x');
  w.ItemAdd(fixture_.string() + "/");
  w.ItemAdd(extra.string());
  const int64_t second = w.SectorsEstimated();
  EXPECT_GE(second, first + 2048);
  EXPECT_EQ(second, w.VolumeImageSizeSectors());
}

TEST_F(Writer, CancelStopsTheWriteAndLeavesNothing) {
  // 40 kB/s: the two-second fixture takes half a minute, so the cancel comes while data flows.
  Describe("profile=0x11\nstate=blank\nrate=40\n");
  DiscWriter w;
  Prepare(w);
  w.WriteStart();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.SectorsWritten() < 16 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(w.Operation(), kOpWrite);
  EXPECT_EQ(w.WritePhase(), kPhaseWriting);
  w.WriteCancel();
  Wait(w);
  EXPECT_EQ(w.WritePhase(), kPhaseStopped);
  EXPECT_EQ(w.LastError(), 0);
  EXPECT_LT(w.SectorsWritten(), w.SectorsEstimated());
  EXPECT_EQ(fs::file_size(image_), 0u);
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.Disc().state, kStateBlank);
}

TEST_F(Writer, KoaBurnWritesAndReportsErrors) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  fs::path out = dir_ / "burn.out", err = dir_ / "burn.err";
  std::string burn = BuildDir() + "/bin/koa-burn";

  Describe("profile=0x1a\nstate=full\ncapacity=2295104\n");
  std::ofstream(image_) << "old data";
  EXPECT_EQ(RunTool({burn, fixture_.string(), "stdio:" + image_.string()}, out, err, env), 1);
  EXPECT_NE(ReadFile(err).find("not empty"), std::string::npos) << ReadFile(err);

  EXPECT_EQ(RunTool({burn, fixture_.string(), "stdio:" + image_.string(), "--erase", "--label", "abc"}, out,
                    err, env),
            0)
      << ReadFile(err);
  std::string last = ReadFile(out);
  EXPECT_EQ(last.rfind("bytes=", 0), 0u) << last;
  EXPECT_NE(last.find(" seconds="), std::string::npos);
  dvd_reader_t* dvd = DVDOpen(image_.c_str());
  ASSERT_NE(dvd, nullptr);
  DVDClose(dvd);

  // The disc is full now and write-once media cannot be erased: the writer's message.
  Describe("profile=0x11\nstate=full\n");
  EXPECT_EQ(RunTool({burn, fixture_.string(), "stdio:" + image_.string(), "--erase"}, out, err, env), 1);
  EXPECT_NE(ReadFile(err).find("Operation can not be performed with current disc type. (code 55)"),
            std::string::npos)
      << ReadFile(err);
  EXPECT_EQ(RunTool({burn, (dir_ / "nothing").string(), "stdio:" + image_.string()}, out, err, env), 1);
  EXPECT_EQ(RunTool({burn}, out, err, env), 2);

  // The result line is what a caller reads: a burn that cannot write it is no success.
  Describe("profile=0x1a\nstate=blank\n");
  EXPECT_EQ(RunTool({burn, fixture_.string(), "stdio:" + image_.string()}, "/dev/full", err, env), 1);
  EXPECT_NE(ReadFile(err).find("koa-burn: cannot write the standard output: No space left on device"),
            std::string::npos)
      << ReadFile(err);
}

// Two runs into one drive: the second is told the drive is busy while the first writes, and the
// first, stopped by a signal, leaves an empty blank disc and no temporary file.
TEST_F(Writer, ASecondBurnFindsTheDriveBusyAndASignalLeavesNothing) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const std::string burn = BuildDir() + "/bin/koa-burn", drive = "stdio:" + image_.string();
  const fs::path err1 = dir_ / "burn1.err", err2 = dir_ / "burn2.err";
  // 40 kB/s: the write takes half a minute, long enough for the second run to meet it.
  Describe("profile=0x11\nstate=blank\nrate=40\n");
  const pid_t first = StartTool({burn, fixture_.string(), drive}, "/dev/null", err1.string(), env);
  ASSERT_GT(first, 0);
  // While the image is written, its description says so.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(image_.string() + ".media").find("state=writing") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(ReadFile(image_.string() + ".media").find("state=writing"), std::string::npos) << ReadFile(err1);

  EXPECT_EQ(RunTool({burn, fixture_.string(), drive}, "/dev/null", err2.string(), env), 1);
  EXPECT_NE(ReadFile(err2).find("Drive busy."), std::string::npos) << ReadFile(err2);

  ASSERT_EQ(kill(first, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status)) << ReadFile(err1);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << ReadFile(err1);
  EXPECT_EQ(fs::file_size(image_), 0u);
  EXPECT_NE(ReadFile(image_.string() + ".media").find("state=blank"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(image_.filename().string() + ".media."), std::string::npos)
        << e.path();
}

// A burn killed outright (SIGKILL) leaves its temporary image beside the image, and the disc
// described as being written. The next run on that drive removes it first and says so, whether it
// then writes or not: koa-burn, and the writer itself (the program's burns, its erase).
TEST_F(Writer, ATemporaryImageOfAKilledBurnIsRemovedByTheNextRun) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const std::string burn = BuildDir() + "/bin/koa-burn", drive = "stdio:" + image_.string();
  const fs::path err = dir_ / "killed.err", log = dir_ / "killed.log", tmp = dir_ / "killed.tmp";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  env.push_back("TMPDIR=" + tmp.string());
  // The private folder of links a killed burn gave its image maker: none left once a tree is held again.
  auto mirrorsOf = [&](pid_t pid) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp))
      n += e.path().filename().string().rfind("koa-image-" + std::to_string(pid) + "-", 0) == 0;
    return n;
  };
  std::vector<pid_t> killedBurns;
  for (bool erase : {false, true}) {
    SCOPED_TRACE(erase ? "an erase" : "a burn");
    // 40 kB/s: the write is under way when it is killed.
    Describe("profile=0x1a\nstate=blank\nrate=40\n");
    const pid_t killed = StartTool({burn, fixture_.string(), drive}, "/dev/null", "/dev/null", env);
    ASSERT_GT(killed, 0);
    const std::string temp = image_.string() + ".tmp." + std::to_string(killed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fs::exists(temp) && fs::file_size(temp) > 0) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(temp));
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(fs::exists(temp));
    if (!erase) {
      EXPECT_EQ(mirrorsOf(killed), 1);
      killedBurns.push_back(killed);
      // Refused (the disc is described as being written), but the dead run's file goes first.
      EXPECT_EQ(RunTool({burn, fixture_.string(), drive}, "/dev/null", err.string(), env), 1);
      EXPECT_EQ(ReadFile(err).rfind("koa-burn: removed " + temp + ", left by a burn that was killed\n", 0),
                0u)
          << ReadFile(err);
    } else {
      fs::remove(log);
      DiscWriter w;
      Prepare(w);
      w.SetLogFileName(log.string());
      w.EraseStart(true);
      Wait(w);
      EXPECT_EQ(w.LastError(), 0);
      EXPECT_NE(ReadFile(log).find("Removed " + temp + ", left by a write that was killed"),
                std::string::npos)
          << ReadFile(log);
    }
    EXPECT_FALSE(fs::exists(temp));
  }
  setenv("TMPDIR", tmp.c_str(), 1);
  {
    DiscWriter w;
    w.ItemAdd(fixture_.string() + "/");
    EXPECT_GT(w.VolumeImageSizeSectors(), 0);
  }
  unsetenv("TMPDIR");
  for (pid_t pid : killedBurns) EXPECT_EQ(mirrorsOf(pid), 0) << pid;
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A file of /proc, or "" when it cannot be read: the process may end between the open and the
// read, which then fails (a stream would throw).
std::string ReadProcFile(const fs::path& p) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : text;
}

// The processes running `command` whose parent is `pid`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid, const std::string& command) {
  std::vector<pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadProcFile(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        stat.compare(open + 1, close - open - 1, command) != 0)
      continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      children.push_back(std::stoi(name));
  }
  return children;
}

// Whether a process still runs (a zombie that nobody reaps has ended).
bool Running(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// koa-burn waiting before it changes the disc (here on an image maker that never answers):
// SIGTERM and SIGINT end it at once with 128 + the signal, and nothing of the run goes on: no image
// maker left waiting, no image, no temporary file.
TEST_F(Writer, ASignalWhileKoaBurnWaitsEndsItAndLeavesNothing) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path bin = dir_ / "never-answers";
  fs::create_directories(bin);
  std::ofstream(bin / "genisoimage") << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  fs::permissions(bin / "genisoimage", fs::perms::owner_all);
  env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  const fs::path source = fixture_;
  Describe("profile=0x1a\nstate=blank\n");
  const std::string description = ReadFile(image_.string() + ".media");
  const fs::path err = dir_ / "waits.err";
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const pid_t pid = StartTool({BuildDir() + "/bin/koa-burn", source.string(), "stdio:" + image_.string()},
                                "/dev/null", err.string(), env);
    ASSERT_GT(pid, 0);
    std::vector<pid_t> children;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         children.empty() && std::chrono::steady_clock::now() < end;)
      if ((children = ChildrenOf(pid, "genisoimage")).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(children.empty()) << "koa-burn started no image maker: " << ReadFile(err);
    ASSERT_EQ(kill(pid, sig), 0);
    const int status = WaitForTool(pid, 10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status << ": " << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("stopped by signal " + std::to_string(sig)), std::string::npos)
        << ReadFile(err);
    for (const pid_t child : children) {
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           Running(child) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(Running(child)) << "koa-burn's child " << child << " goes on";
      if (Running(child)) kill(child, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(image_));
    EXPECT_EQ(ReadFile(image_.string() + ".media"), description);
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.rfind(image_.filename().string(), 0) != 0 ||
                  name == image_.filename().string() + ".media")
          << e.path();
    }
  }
}

// A folder holding something other than files and folders is refused before any image maker
// starts, the entry named: by koa-burn at once, and by the writer itself (the program's burns) with
// "Image not generated." and the entry in its log. The image maker would wait on a FIFO for ever.
TEST_F(Writer, SpecialFilesInTheFolderAreRefusedAndNamed) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path fifo = dir_ / "a-fifo";
  if (!fs::exists(fifo)) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  auto socketAt = [](const fs::path& p) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  struct Case {
    const char* name;
    std::string entry;  // inside the copy of the fixture
    std::function<bool(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO as VIDEO_TS.IFO", "VIDEO_TS/VIDEO_TS.IFO",
       [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"socket beside VIDEO_TS", "control", socketAt},
      {"link to a character device", "VIDEO_TS/VTS_01_1.VOB",
       [](const fs::path& p) { return symlink("/dev/null", p.c_str()) == 0; }},
      {"link to a FIFO in a subfolder", "AUDIO_TS/x/VIDEO_TS.BUP",
       [&](const fs::path& p) {
         return fs::create_directories(p.parent_path()) && symlink(fifo.c_str(), p.c_str()) == 0;
       }},
      // The image maker would leave these out: a disc without its VOB.
      {"link to nothing as a VOB", "VIDEO_TS/VTS_01_1.VOB",
       [](const fs::path& p) { return symlink("/nonexistent/VTS_01_1.VOB", p.c_str()) == 0; }},
      {"link in a loop as a VOB", "VIDEO_TS/VTS_01_1.VOB",
       [](const fs::path& p) { return symlink("VTS_01_1.VOB", p.c_str()) == 0; }},
  };
  const fs::path err = dir_ / "special.err";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir_ / "special";
    fs::remove_all(source);
    fs::copy(fixture_, source, fs::copy_options::recursive);
    fs::remove(source / c.entry);
    ASSERT_TRUE(c.make(source / c.entry));
    const std::string named = (source / c.entry).string();

    const pid_t pid = StartTool({BuildDir() + "/bin/koa-burn", source.string(), "stdio:" + image_.string()},
                                "/dev/null", err.string(), env);
    ASSERT_GT(pid, 0);
    const int status = WaitForTool(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("cannot write " + named), std::string::npos) << ReadFile(err);
    EXPECT_FALSE(fs::exists(image_));

    fs::remove(dir_ / "special.log");
    DiscWriter w;
    w.SetLogFileName((dir_ / "special.log").string());
    w.SetLogEnabled(true);
    w.ItemAdd(source.string() + "/");
    std::atomic<int64_t> sectors{-1};
    std::thread sizing([&] { sectors = w.VolumeImageSizeSectors(); });
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         sectors < 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sectors < 0) {
      for (pid_t child : ChildrenOf(getpid(), "genisoimage")) kill(child, SIGKILL);
      ADD_FAILURE() << "the writer still sizing the image after 30 s";
    }
    sizing.join();
    EXPECT_EQ(sectors, 0);
    EXPECT_EQ(w.LastError(), kErrImage);
    EXPECT_NE(ReadFile(dir_ / "special.log").find(named), std::string::npos)
        << ReadFile(dir_ / "special.log");
  }
}

// The title VOB's size in sectors as libdvdread reads it on a disc image; 0 when it is not there.
int64_t TitleVobSectors(const fs::path& image) {
  dvd_reader_t* dvd = DVDOpen(image.c_str());
  if (!dvd) return 0;
  int64_t sectors = 0;
  if (dvd_file_t* f = DVDOpenFile(dvd, 1, DVD_READ_TITLE_VOBS)) {
    sectors = DVDFileSize(f);
    DVDCloseFile(f);
  }
  DVDClose(dvd);
  return sectors;
}

// A sound link in the folder is burned as the file it names: the image maker left every link out,
// so a folder whose VOB is a link made a disc without it.
TEST_F(Writer, ALinkToAVobPutsTheVobOnTheDisc) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path source = dir_ / "linked", vob = dir_ / "the.vob";
  fs::remove_all(source);
  fs::copy(fixture_, source, fs::copy_options::recursive);
  fs::remove(vob);
  fs::rename(source / "VIDEO_TS/VTS_01_1.VOB", vob);
  fs::create_symlink(vob, source / "VIDEO_TS/VTS_01_1.VOB");
  const fs::path err = dir_ / "linked.err";
  EXPECT_EQ(RunTool({BuildDir() + "/bin/koa-burn", source.string(), "stdio:" + image_.string()}, "/dev/null",
                    err.string(), env),
            0)
      << ReadFile(err);
  EXPECT_EQ(TitleVobSectors(image_), static_cast<int64_t>(fs::file_size(vob) / 2048));
}

// A link in the tree that another user made (one who could write in the folder burnt, pointing at a
// private file of ours) is not followed into the image, nor is a file larger than the image's file
// system holds left to the image maker's refusal: koa-burn and the writer the program uses both
// name the entry and why, and no image is made. (The user's own link is followed: above.)
TEST_F(Writer, ALinkAnotherUserMadeAndAFileTooLargeForTheImageAreRefusedByName) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path secret = dir_ / "private.txt";
  std::ofstream(secret) << "our secret\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path source = dir_ / "foreign", vob = source / "VIDEO_TS" / "VTS_03_1.VOB";
  std::string deep = "AUDIO_TS";
  for (int level = 1; level <= 32; ++level) deep += "/d";  // the 33rd folder below the tree's own
  const struct {
    const char* what;
    std::function<bool(const fs::path&)> make;
    std::string why, where;
    fs::path entry;
  } cases[] = {
      // 36 folders deep: taken for a loop of links, and said so (not "the image maker refused it").
      {"a tree 36 folders deep",
       [](const fs::path& p) { return fs::create_directories(p / "d" / "d" / "d"); },
       " lies more than 32 folders deep (a loop of links?)", "", source / deep},
      {"another user's link",
       [&](const fs::path& p) {
         return symlink(secret.c_str(), p.c_str()) == 0 && lchown(p.c_str(), 65534, 65534) == 0;
       },
       " is a symbolic link another user (uid 65534) made: not followed", "", vob},
      {"a 20 GiB sparse file",
       [](const fs::path& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         const bool ok = fd >= 0 && ftruncate(fd, int64_t{20} << 30) == 0;
         if (fd >= 0) close(fd);
         return ok;
       },
       " is 21474836480 bytes, more than the 4294967294 bytes a file may have",
       " on a DVD-Video image (ISO 9660)", vob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.why.find("uid") != std::string::npos && geteuid() != 0) continue;  // only root gives a link away
    const fs::path& entry = c.entry;
    fs::remove_all(source);
    fs::copy(fixture_, source, fs::copy_options::recursive);
    ASSERT_TRUE(c.make(entry));
    fs::remove(image_);
    const fs::path err = dir_ / "foreign.err";
    EXPECT_EQ(RunTool({BuildDir() + "/bin/koa-burn", source.string(), "stdio:" + image_.string()},
                      "/dev/null", err.string(), env),
              1);
    EXPECT_EQ(ReadFile(err), "koa-burn: cannot write " + entry.string() + c.why + c.where + "\n");
    EXPECT_FALSE(fs::exists(image_));

    fs::remove(dir_ / "foreign.log");
    DiscWriter w;
    w.SetLogFileName((dir_ / "foreign.log").string());
    w.SetLogEnabled(true);
    w.ItemAdd(source.string() + "/");
    EXPECT_EQ(w.VolumeImageSizeSectors(), 0);
    EXPECT_EQ(w.LastError(), kErrImage);
    EXPECT_NE(ReadFile(dir_ / "foreign.log").find("No image: " + entry.string() + c.why), std::string::npos)
        << ReadFile(dir_ / "foreign.log");
  }
}

// A burn holds the tree once and sizes its image once: the image maker runs twice, once to size the
// image and once to make it (a burn held the tree twice and sized it twice, and koa-burn walked it
// three times more for reasons).
TEST_F(Writer, ABurnHoldsTheTreeOnceAndSizesItsImageOnce) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path bin = dir_ / "counting", runs = dir_ / "counting.runs";
  fs::create_directories(bin);
  fs::remove(runs);
  env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  std::ofstream(bin / "genisoimage") << "#!/bin/sh\nPATH=" << std::getenv("PATH")
                                     << "\ncase \" $* \" in *\" -print-size \"*) echo size >>'"
                                     << runs.string() << "';; *) echo image >>'" << runs.string()
                                     << "';; esac\nexec genisoimage \"$@\"\n";
  fs::permissions(bin / "genisoimage", fs::perms::owner_all);
  Describe("profile=0x11\nstate=blank\n");
  const fs::path err = dir_ / "counting.err";
  EXPECT_EQ(RunTool({BuildDir() + "/bin/koa-burn", fixture_.string(), "stdio:" + image_.string()},
                    "/dev/null", err.string(), env),
            0)
      << ReadFile(err);
  EXPECT_EQ(ReadFile(runs), "size\nimage\n");
  EXPECT_GT(TitleVobSectors(image_), 0);
}

// Every file of the tree is held open at once: a DVD folder with an extra folder of 999 files and a
// subfolder burns at the usual soft limit of 1024 open files (the limit goes up to the hard one),
// and where even the hard limit is too low the refusal says so, not that two entries share a name.
TEST_F(Writer, ATreeOfAThousandFilesBurnsAtTheUsualOpenFileLimit) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path source = dir_ / "thousand";
  fs::remove_all(source);
  fs::copy(fixture_, source, fs::copy_options::recursive);
  fs::create_directories(source / "EXTRA" / "SUB");
  for (int i = 0; i < 999; ++i)
    std::ofstream(source / "EXTRA" / ("F" + std::to_string(1000 + i) + ".TXT")) << i;
  std::ofstream(source / "EXTRA" / "SUB" / "LAST.TXT") << "last";
  const struct {
    const char* limits;  // ulimit options
    int exit;
    std::string said;  // in what koa-burn says (stderr)
  } cases[] = {
      {"-S -n 1024", 0, ""},
      {"-n 512", 1, "Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    Describe("profile=0x11\nstate=blank\n");
    fs::remove(image_);
    const fs::path err = dir_ / "thousand.err";
    EXPECT_EQ(RunTool({"sh", "-c", std::string("ulimit ") + c.limits + " && exec \"$0\" \"$@\"",
                       BuildDir() + "/bin/koa-burn", source.string(), "stdio:" + image_.string()},
                      "/dev/null", err.string(), env),
              c.exit)
        << ReadFile(err);
    if (c.exit != 0) {
      EXPECT_NE(ReadFile(err).find(c.said), std::string::npos) << ReadFile(err);
      EXPECT_EQ(ReadFile(err).find("has the name of another entry"), std::string::npos) << ReadFile(err);
      continue;
    }
    const auto list = [&] {
      const fs::path out = dir_ / "thousand.list";
      RunTool({"isoinfo", "-f", "-i", image_.string()}, out.string());
      return ReadFile(out);
    }();
    size_t extra = 0;
    for (size_t at = list.find("/EXTRA/"); at != std::string::npos; at = list.find("/EXTRA/", at + 1))
      ++extra;
    EXPECT_EQ(extra, 1001u);  // 999 files, SUB and the file in it
  }
}

// The tree burnt is the tree checked: once koa-burn has looked at the folder, a VOB swapped for a
// link to a private file of ours (a link another user made, where we are root), or the whole
// VIDEO_TS swapped for another folder, just before the image maker reads it, changes nothing on
// the disc. The image maker read the tree by its names, so the swap went onto the disc.
TEST_F(Writer, ATreeSwappedAfterItsCheckPutsNothingOfTheSwapOnTheDisc) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path bin = dir_ / "swapper", secret = dir_ / "private.vob", source = dir_ / "swapped";
  fs::create_directories(bin);
  env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  std::string marker;
  for (int i = 0; i < 2048; ++i) marker += "our secret ";
  std::ofstream(secret) << marker;
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path vob = source / "VIDEO_TS" / "VTS_01_1.VOB";
  const struct {
    const char* what;
    std::string swap;  // shell commands run by the image maker's wrapper before it reads the tree
  } cases[] = {
      {"the VOB swapped for a link to a private file",
       "rm -f '" + vob.string() + "'; ln -s '" + secret.string() + "' '" + vob.string() + "'" +
           (geteuid() == 0 ? "; chown -h 65534:65534 '" + vob.string() + "'" : std::string())},
      {"VIDEO_TS swapped for another folder",
       "mv '" + (source / "VIDEO_TS").string() + "' '" + (dir_ / "swapped.old").string() + "'; mkdir '" +
           (source / "VIDEO_TS").string() + "'; for f in '" + (dir_ / "swapped.old").string() +
           "'/*; do cp \"$f\" '" + (source / "VIDEO_TS").string() + "'/; done; cp '" + secret.string() +
           "' '" + vob.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(source);
    fs::remove_all(dir_ / "swapped.old");
    fs::copy(fixture_, source, fs::copy_options::recursive);
    const int64_t vobSectors = static_cast<int64_t>(fs::file_size(vob) / 2048);
    // The swap comes once the image is sized, as the image maker starts to read the tree.
    std::ofstream(bin / "genisoimage")
        << "#!/bin/sh\nPATH=" << std::getenv("PATH")
        << "\ncase \" $* \" in *\" -print-size \"*) exec genisoimage \"$@\";; esac\n"
        << c.swap << "\nexec genisoimage \"$@\"\n";
    fs::permissions(bin / "genisoimage", fs::perms::owner_all);
    fs::remove(image_);
    fs::remove(image_.string() + ".media");
    const fs::path err = dir_ / "swapped.err";
    EXPECT_EQ(RunTool({BuildDir() + "/bin/koa-burn", source.string(), "stdio:" + image_.string()},
                      "/dev/null", err.string(), env),
              0)
        << ReadFile(err);
    EXPECT_EQ(ReadFile(image_).find("our secret"), std::string::npos);
    EXPECT_EQ(TitleVobSectors(image_), vobSectors);
  }
}

// A pseudo-drive is a regular file, or none yet: anything else (a FIFO held the write for ever at
// 1 %, /dev/null swallowed the disc) is refused by name, by koa-burn and by the writer the program
// uses, without opening it. A log that is a FIFO is refused the same way, before anything starts.
TEST_F(Writer, PseudoDrivesAndLogsThatAreNotRegularFilesAreRefused) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path fifo = dir_ / "drive-fifo", folder = dir_ / "drive-folder";
  if (!fs::exists(fifo)) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  fs::create_directories(folder);
  const struct {
    std::string drive, log, message;
  } cases[] = {
      {fifo.string(), "", "the pseudo-drive " + fifo.string() + " is a FIFO, not a regular file"},
      {"/dev/null", "", "the pseudo-drive /dev/null is a character device, not a regular file"},
      {"/dev/zero", "", "the pseudo-drive /dev/zero is a character device, not a regular file"},
      {folder.string(), "", "the pseudo-drive " + folder.string() + " is a folder, not a regular file"},
      {image_.string(), fifo.string(), "the log " + fifo.string() + " is a FIFO, not a regular file"},
  };
  const fs::path err = dir_ / "drives.err";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive + " " + c.log);
    std::vector<std::string> argv = {BuildDir() + "/bin/koa-burn", fixture_.string(), "stdio:" + c.drive};
    if (!c.log.empty()) argv.insert(argv.end(), {"--log", c.log});
    const int status = WaitForTool(StartTool(argv, "/dev/null", err.string(), env));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << ReadFile(err);
    EXPECT_EQ(ReadFile(err), "koa-burn: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(image_));
    if (!c.log.empty()) continue;

    const std::string drives = "KOA_WRITER_DRIVES=stdio:" + c.drive;
    putenv(const_cast<char*>(drives.c_str()));
    {
      DiscWriter w;
      w.DetectDrives();
      for (int i = 0; i < w.DriveCount() && w.CurrentDrive().address != "stdio:" + c.drive; ++i)
        w.SetDriveNum(i);
      ASSERT_EQ(w.CurrentDrive().address, "stdio:" + c.drive);
      w.SetLogFileName((dir_ / "drives.log").string());
      w.SetLogEnabled(true);
      w.ItemAdd(fixture_.string() + "/");
      for (const int op : {kOpRefresh, kOpWrite, kOpErase}) {
        SCOPED_TRACE(op);
        op == kOpRefresh ? w.Refresh() : op == kOpWrite ? w.WriteStart() : w.EraseStart(true);
        Wait(w);
        EXPECT_EQ(w.LastError(), kErrOpenDrive);
      }
      EXPECT_NE(ReadFile(dir_ / "drives.log").find(c.message.substr(std::strlen("the pseudo-drive "))),
                std::string::npos)
          << ReadFile(dir_ / "drives.log");
    }
    putenv(drives_.data());
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

// Each file a burn writes, reached through a link another user made in a shared sticky folder (as
// /tmp): the image, the log, or a folder on the way to the image. Refused, the file the link names
// left as it was; the user's own link is followed. (The media description's links: above.) Giving
// a link to another user takes root.
TEST_F(Writer, LinksAnotherUserMadeInASharedFolderAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path shared = dir_ / "planted", elsewhere = dir_ / "elsewhere";
  fs::remove_all(shared);
  fs::create_directories(shared);
  fs::create_directories(elsewhere);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string precious = "precious";
  const std::string image = (shared / "d.iso").string(), log = (shared / "burn.log").string();
  const std::string refused = " is a symbolic link another user made in a shared folder: not followed";
  struct Case {
    const char* name;
    std::string link, to, drive, log, message;
    uid_t owner;
  } cases[] = {
      {"the image", image, (elsewhere / "file").string(), image, "", "the pseudo-drive " + image + refused,
       4242},
      {"the log", log, (elsewhere / "file").string(), (dir_ / "d.iso").string(), log,
       "the log " + log + refused, 4242},
      {"a folder on the way", (shared / "dir").string(), elsewhere.string(), (shared / "dir/file").string(),
       "",
       "the pseudo-drive " + (shared / "dir/file").string() + " leads through " + (shared / "dir").string() +
           ", which" + refused,
       4242},
      {"the user's own link", image, (elsewhere / "file").string(), image, "", "", 0},
      // Such a folder on the way that leads to a link (elsewhere/img, elsewhere/burn.log).
      {"a folder on the way to a link", (shared / "dir").string(), elsewhere.string(),
       (shared / "dir/img").string(), "",
       "the pseudo-drive " + (shared / "dir/img").string() + " leads through " + (shared / "dir").string() +
           ", which" + refused,
       4242},
      {"a folder on the way to the log's link", (shared / "dir").string(), elsewhere.string(),
       (dir_ / "d.iso").string(), (shared / "dir/burn.log").string(),
       "the log " + (shared / "dir/burn.log").string() + " leads through " + (shared / "dir").string() +
           ", which" + refused,
       4242},
  };
  ASSERT_EQ(symlink((elsewhere / "file").c_str(), (elsewhere / "img").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "file").c_str(), (elsewhere / "burn.log").c_str()), 0);
  const fs::path out = dir_ / "planted.out", err = dir_ / "planted.err";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(c.link);
    fs::remove(c.drive);
    std::ofstream(elsewhere / "file") << precious;
    ASSERT_EQ(symlink(c.to.c_str(), c.link.c_str()), 0);
    ASSERT_EQ(lchown(c.link.c_str(), c.owner, c.owner), 0);
    // A blank disc as far as its description goes, so that a followed link is written over.
    std::ofstream(c.drive + ".media") << "profile=0x1a\nstate=blank\n";
    std::vector<std::string> argv = {BuildDir() + "/bin/koa-burn", fixture_.string(), "stdio:" + c.drive};
    if (!c.log.empty()) argv.insert(argv.end(), {"--log", c.log});
    const int status = WaitForTool(StartTool(argv, out.string(), err.string(), env));
    if (c.message.empty()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << ReadFile(err);
      EXPECT_GT(TitleVobSectors(elsewhere / "file"), 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << ReadFile(err);
      EXPECT_EQ(ReadFile(err), "koa-burn: " + c.message + "\n");
      EXPECT_EQ(ReadFile(elsewhere / "file"), precious);
    }
    EXPECT_TRUE(fs::is_symlink(c.link));
    fs::remove(c.drive + ".media");
  }
}

// A full disk (a small file system of its own in a private mount namespace, which takes root): a
// burn onto it fails and leaves the image as it was, with a description and without one (a partial
// image was left under the image's name, as if written); a log on it that cannot be written fails
// the run, which went on in silence.
TEST_F(Writer, AFullDiskIsAnErrorAndLeavesTheImageAsItWas) {
  if (geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a mount namespace";
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path disk = dir_ / "small-disk";
  fs::create_directories(disk);
  const std::string burn = BuildDir() + "/bin/koa-burn", image = (disk / "d.iso").string();
  for (const char* description : {"", "profile=0x1a\nstate=blank\n"}) {
    SCOPED_TRACE(description);
    // The fixture's image takes 1.3 MB; the disk holds 600 kB. A blank described disc may hold old
    // bytes: they stay.
    const std::string before = *description ? "old bytes" : "";
    const std::string script =
        "mount -t tmpfs -o size=600k tmpfs \"$3\" || exit 99; printf \"$4\" > \"$2\"; [ -z \"$5\" ] || "
        "printf \"$5\" > \"$2.media\"; \"$0\" \"$1\" \"stdio:$2\" --log \"$6\"; rc=$?;"
        "echo; ls -A \"$3\"; cat \"$2\"; echo; cat \"$2.media\" 2>/dev/null; exit $rc";
    const fs::path out = dir_ / "full.out", err = dir_ / "full.err", log = dir_ / "full.log";
    fs::remove(log);
    EXPECT_EQ(RunTool({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, burn,
                       fixture_.string(), image, disk.string(), before, description, log.string()},
                      out.string(), err.string(), env),
              1)
        << ReadFile(err);
    // The full disk is named, by koa-burn and in the writer's log.
    EXPECT_NE(ReadFile(err).find("koa-burn: the disk of " + disk.string() + " (mounted at " + disk.string() +
                                 ") is full: the image takes "),
              std::string::npos)
        << ReadFile(err);
    EXPECT_NE(ReadFile(log).find("Write failed, error 59: the disk holding " + image + " is full"),
              std::string::npos)
        << ReadFile(log);
    // What is left on the disk: the image as it was, its description as it was, nothing else.
    const std::string files = *description ? "d.iso\nd.iso.media\n" : "d.iso\n";
    EXPECT_EQ(ReadFile(out), "\n" + files + before + "\n" + description) << ReadFile(err);
  }
  const std::string fill =
      "mount -t tmpfs -o size=64k tmpfs \"$3\" || exit 99; cat /dev/zero > \"$3/fill\" 2>/dev/null; : > "
      "\"$3/burn.log\"; \"$0\" \"$1\" \"stdio:$2\" --log \"$3/burn.log\"";
  const fs::path err = dir_ / "full-log.err";
  EXPECT_EQ(RunTool({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", fill, burn,
                     fixture_.string(), image_.string(), disk.string()},
                    "/dev/null", err.string(), env),
            1)
      << ReadFile(err);
  EXPECT_NE(
      ReadFile(err).find("koa-burn: the log " + disk.string() + "/burn.log could not be written in full"),
      std::string::npos)
      << ReadFile(err);
}

// A signal while the write waits on an image maker that stalls (libburn's thread held in a read):
// the run ends with 128 + the signal within a bound, the image and its description as they were
// and no temporary file left. Before, the run waited for ever. The maker ends at the cancel; where
// that does not end the wait (a process of its own holds its output), the run ends after 10 s.
TEST_F(Writer, ASignalEndsABurnWhoseImageMakerStalls) {
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(Register(&env));
  const fs::path bin = dir_ / "stalls", holder = dir_ / "stalls.holder", stalled = dir_ / "stalls.ready";
  fs::create_directories(bin);
  env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  // Once the maker has delivered 300 kB of the image it does `after`, which writes `ready` when the
  // stall is in place: the signal comes only then.
  const struct {
    const char* name;
    std::string after;
    fs::path ready;
    const char* said;  // in what koa-burn says
  } cases[] = {
      {"the maker stalls", "echo 1 > '" + stalled.string() + "'; exec sleep 1000", stalled,
       "stopped by signal 15"},
      {"a process of the maker's holds its output",
       "sleep 1000 & echo $! > '" + holder.string() + "'; exec sleep 1000", holder,
       "the write did not stop within 10 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sizes the image as genisoimage does, then delivers 300 kB of it and waits.
    std::ofstream(bin / "genisoimage")
        << "#!/bin/sh\nPATH=" << std::getenv("PATH")
        << "\ncase \" $* \" in *\" -print-size \"*) exec genisoimage \"$@\";; esac\n"
           "genisoimage \"$@\" | head -c 300000\n"
        << c.after << "\n";
    fs::permissions(bin / "genisoimage", fs::perms::owner_all);
    Describe("profile=0x1a\nstate=blank\n");
    const std::string description = ReadFile(image_.string() + ".media");
    std::ofstream(image_) << "old bytes";
    const fs::path err = dir_ / "stalls.err";
    const pid_t pid = StartTool({BuildDir() + "/bin/koa-burn", fixture_.string(), "stdio:" + image_.string()},
                                "/dev/null", err.string(), env);
    ASSERT_GT(pid, 0);
    // The write has begun: the description says so.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ReadFile(image_.string() + ".media").find("state=writing") == std::string::npos &&
         std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(ReadFile(image_.string() + ".media").find("state=writing"), std::string::npos) << ReadFile(err);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ReadFile(c.ready).empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(ReadFile(c.ready).empty()) << "the maker never stalled: " << ReadFile(err);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = WaitForTool(pid, 25);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << ": " << ReadFile(err);
    EXPECT_NE(ReadFile(err).find(c.said), std::string::npos) << ReadFile(err);
    EXPECT_EQ(ReadFile(image_), "old bytes");
    EXPECT_EQ(ReadFile(image_.string() + ".media"), description);
    const std::string base = image_.filename().string();
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.rfind(base + ".", 0) != 0 || name == base + ".media") << e.path();
    }
    if (const std::string held = ReadFile(holder); !held.empty()) kill(std::stoi(held), SIGKILL);
    fs::remove(holder);
    fs::remove(stalled);
  }
}

}  // namespace

namespace {

// The folder a pseudo-drive's image, description and log lie in is resolved once, when the drives
// are found, and held: swapped afterwards for a link to a mirror whose links bear the names of the
// files the writer writes (as another user who owns a folder on the way can do), it moves nothing.
// The erase, the write, the description's updates and every log line go where the writer began;
// the files the links lead to stay as they were and nothing is added to the mirror.
TEST_F(Writer, AFolderSwappedAfterTheDrivesWereFoundMovesNoWrite) {
  const fs::path s = dir_ / "swap";
  fs::remove_all(s);
  fs::create_directories(s / "b" / "img");
  fs::create_directories(s / "b" / "mirror");
  fs::create_directories(s / "victims");
  const char* names[] = {"disc.iso", "disc.iso.media", "burn.log"};
  for (const char* n : names) {
    std::ofstream(s / "victims" / n) << "victim " << n << "\n";
    fs::create_symlink(s / "victims" / n, s / "b" / "mirror" / n);
  }
  const fs::path image = s / "b" / "img" / "disc.iso";
  std::ofstream(image) << "old data";
  std::ofstream(image.string() + ".media") << "profile=0x1a\nstate=full\ncapacity=2298496\n";
  const std::string drives = "KOA_WRITER_DRIVES=stdio:" + image.string();
  putenv(const_cast<char*>(drives.c_str()));
  {
    DiscWriter w;
    w.DetectDrives();
    ASSERT_EQ(w.CurrentDrive().address, "stdio:" + image.string());
    w.SetLogFileName(image.parent_path() / "burn.log");
    w.SetLogEnabled(true);
    w.Refresh();
    Wait(w);
    fs::rename(s / "b" / "img", s / "b" / "img.old");
    fs::create_directory_symlink("mirror", s / "b" / "img");
    w.ItemAdd(fixture_.string() + "/");
    w.EraseStart(true);
    Wait(w);
    EXPECT_EQ(w.LastError(), 0);
    w.WriteStart();
    Wait(w);
    EXPECT_EQ(w.LastError(), 0);
    EXPECT_TRUE(w.LogEnabled());
  }
  putenv(drives_.data());
  for (const char* n : names) {
    EXPECT_TRUE(ReadFile(s / "victims" / n) == std::string("victim ") + n + "\n") << n << " was written";
    EXPECT_TRUE(fs::is_symlink(s / "b" / "mirror" / n)) << n;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(s / "b" / "mirror"), fs::directory_iterator()), 3);
  // Everything went where the writer began.
  const fs::path old = s / "b" / "img.old";
  EXPECT_GT(fs::file_size(old / "disc.iso"), 1000000u);
  EXPECT_NE(ReadFile(old / "disc.iso.media").find("state=full"), std::string::npos);
  const std::string log = ReadFile(old / "burn.log");
  EXPECT_NE(log.find("Erase finished"), std::string::npos) << log;
  EXPECT_NE(log.find("Write finished"), std::string::npos) << log;
}

}  // namespace
