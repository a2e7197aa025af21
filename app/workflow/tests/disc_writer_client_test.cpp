// The disc writer's component over the real writer object: drives, an operation's error, and media
// changes delivered through the message loop.
#include "app/workflow/clients/disc_writer_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Root of the build tree that holds bin/koa-regsvr and lib/KoaOutside.so. When KOA_BUILD_DIR is
// unset it falls back to the current directory.
std::string BuildDir() {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return b ? b : ".";
}

class DataWriter : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The registry directory carries the process id, so separate runs
  // do not share it. The library is registered by a child running koa-regsvr with stdout silenced,
  // which leaves its stderr visible. The child exits with 127 if exec fails. The result is stored,
  // not asserted, so that each test fails in SetUp with a message.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("koa-dw-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "registry");
    setenv("KOA_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    std::string tool = BuildDir() + "/bin/koa-regsvr", lib = BuildDir() + "/lib/KoaOutside.so";
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execl(tool.c_str(), tool.c_str(), lib.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    registered_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    image_ = dir_ / "disc.iso";
    // The file beside the image describes the medium that the stdio drive reports.
    // KOA_WRITER_DRIVES then names that image as a drive before any test creates a writer.
    std::ofstream(image_.string() + ".media") << "profile=0x11\nstate=blank\ncapacity=2298496\n";
    setenv("KOA_WRITER_DRIVES", ("stdio:" + image_.string()).c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    ASSERT_TRUE(registered_) << "koa-regsvr could not register KoaOutside.so (its errors are above)";
  }
  // Polls every 5 ms until the writer's operation is back to 0, or until 10 s have passed. On a
  // timeout it returns quietly, and the expectations that follow report the failure.
  static void Wait(TDataWriter4& w) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.operation() != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static inline fs::path dir_, image_;
  static inline bool registered_ = false;
};

TEST_F(DataWriter, DrivesErrorsAndMediaChangesThroughTheLoop) {
  int argc = 1;
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  // The QCoreApplication gives the writer's media-change notices a loop to be queued on.
  // processEvents drains that loop later in the test.
  QCoreApplication app(argc, argv);
  TDataWriter4 w(nullptr);
  w.logFileEnabled = -1;
  w.logFileName = (dir_ / "writer.log").string();
  w.DetectDrives();
  ASSERT_NE(w.DefaultInterface(), nullptr);
  int pseudo = -1;
  // SetDriveNum changes the current drive while scanning. So the drive whose letter is the image
  // path is selected again once the scan ends.
  for (int i = 0; i < w.driveCount(); ++i) {
    w.SetDriveNum(i);
    if (w.driveLetter() == "stdio:" + image_.string()) pseudo = i;
  }
  ASSERT_GE(pseudo, 0);
  w.SetDriveNum(pseudo);
  EXPECT_EQ(w.driveVendor() + " " + w.driveModel(), "YOYODYNE WARP DRIVE");
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.discType(), 256);
  EXPECT_EQ(w.cdState(), 0);
  EXPECT_EQ(w.cdATIPEnabled(), 1);
  EXPECT_EQ(w.cdATIPVolumeMaxSizeBytes(), 2298496);
  EXPECT_EQ(w.sectorSizeBytes(), 2048);

  // An empty tree: the write fails with the writer's code, and nothing was written.
  w.ItemDeleteAll();
  // A folder path that does not exist, with a trailing slash. It adds nothing, so the write that
  // follows has an empty tree.
  w.ItemAdd((dir_ / "missing/").string());
  EXPECT_EQ(w.operationLastError(), 3850);
  EXPECT_EQ(w.itemSize(), 0);
  w.WriteStart();
  Wait(w);
  EXPECT_EQ(w.operationLastError(), 3844);

  // The tray opened: the handler runs from the message loop, not inside Eject or the wait.
  int changes = 0;
  w.OnMediaChange = [&](koa::vcl::TObject* sender) {
    EXPECT_EQ(sender, &w);
    ++changes;
  };
  // The handler is only queued by Eject, so the count stays 0 through the wait and rises to 1
  // inside processEvents.
  w.Eject();
  Wait(w);
  EXPECT_EQ(changes, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(changes, 1);
  w.Refresh();
  Wait(w);
  EXPECT_EQ(w.discType(), 0);
  // The writer's log, at the path set above, must record the tray opening for the image's drive.
  std::ifstream log(dir_ / "writer.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("Tray opened: stdio:"), std::string::npos) << text;
}

}  // namespace
