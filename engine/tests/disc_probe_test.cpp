// The disc probe: a probe that crashes, hangs or ends without a verdict is a damaged disc named by
// the step it was at, never the caller's crash or hang; a sound disc and a damaged one read by the
// real probe get its verdict in the checker's words.
#include "engine/dvd/disc_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/dvd/disc.h"
#include "engine/tests/fixtures/dvd_fixture.h"

namespace koa::engine::test {
namespace {

namespace fs = std::filesystem;

// A stand-in probe: a shell script.
std::string Script(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

TEST(DiscProbe, ACrashAHangOrAnEndWithoutVerdictIsADamagedDiscAtItsStep) {
  const std::string dir = ScratchDir("probe-stand-ins");
  const struct {
    const char* name;
    const char* body;
    ProbeVerdict::Kind kind;
    std::string why;
  } cases[] = {
      {"crash", "echo 'at: VIDEO_TS.IFO'; echo 'at: VTS_01_0.IFO'; kill -SEGV $$", ProbeVerdict::kDamaged,
       "VTS_01_0.IFO: reading it crashed the DVD reader (signal 11, SIGSEGV)"},
      {"hang", "echo 'at: VTS_02_0.IFO'; exec sleep 60", ProbeVerdict::kDamaged,
       "reading VTS_02_0.IFO did not finish within 400 ms"},
      {"silent", "exit 3", ProbeVerdict::kDamaged,
       "the disc's tables: reading it ended the DVD reader (status 3)"},
      {"cut", "printf 'at: the titles\\nsoun'", ProbeVerdict::kDamaged,
       "the titles: reading it ended the DVD reader (status 0)"},
      {"damaged",
       "echo 'at: VIDEO_TS.IFO'; echo 'damaged: VIDEO_TS.IFO: a table lies outside the file'; exit 1",
       ProbeVerdict::kDamaged, "VIDEO_TS.IFO: a table lies outside the file"},
      {"refused", "echo 'refused: cannot open /x'", ProbeVerdict::kRefused, "cannot open /x"},
      {"not-loaded", "exit 127", ProbeVerdict::kRefused,
       "the disc probe " + dir + "/not-loaded cannot be started (status 127)"},
      {"sound", "echo 'at: the titles'; echo sound", ProbeVerdict::kSound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeOptions options;
    options.program = Script(dir, c.name, c.body);
    options.timeout = std::chrono::milliseconds(400);
    const auto t0 = std::chrono::steady_clock::now();
    const ProbeVerdict v = ProbeDisc(dir, options);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.why, c.why);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  }
  ProbeOptions missing;
  missing.program = dir + "/none";
  const ProbeVerdict v = ProbeDisc(dir, missing);
  EXPECT_EQ(v.kind, ProbeVerdict::kRefused);
  EXPECT_EQ(v.why, "the disc probe " + dir + "/none cannot be started: No such file or directory");
  EXPECT_THROW(ProbeDiscOrThrow(dir, missing), DiscError);
}

// A sound verdict stands for the source as the probe found it: the same source unchanged is not
// probed again, a source changed since is, and so is one changed so recently that its files' times
// may not show the next change. Only a sound verdict is kept.
TEST(DiscProbe, ASoundVerdictIsKeptUntilTheSourceChanges) {
  const std::string dir = ScratchDir("probe-kept");
  const std::string src = dir + "/dvd", ifo = src + "/VIDEO_TS/VIDEO_TS.IFO";
  fs::create_directories(src + "/VIDEO_TS");
  std::ofstream(ifo) << "DVDVIDEO-VMG";
  std::ofstream(src + "/VIDEO_TS/VIDEO_TS.VOB") << "";
  ProbeOptions sound, damaged;
  sound.program = Script(dir, "sound", "echo run >> " + dir + "/sound-runs; echo sound");
  damaged.program =
      Script(dir, "damaged", "echo run >> " + dir + "/damaged-runs; echo 'damaged: VIDEO_TS.IFO'");
  auto runs = [&](const char* name) {
    std::ifstream in(dir + "/" + name);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // Until the files are two seconds old.
  auto settle = [&] {
    const auto until = std::chrono::system_clock::now() + std::chrono::seconds(20);
    for (;;) {
      bool settled = true;
      for (const std::string& p : {src, src + "/VIDEO_TS", ifo, src + "/VIDEO_TS/VIDEO_TS.VOB"}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
        settled = settled && std::chrono::system_clock::now() - changed > std::chrono::milliseconds(2100);
      }
      if (settled) return;
      ASSERT_LT(std::chrono::system_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ProbeDisc(src, sound).kind, ProbeVerdict::kSound);
    EXPECT_EQ(ProbeDisc(src, damaged).kind, ProbeVerdict::kDamaged);
  }
  EXPECT_EQ(runs("sound-runs"), 1);
  EXPECT_EQ(runs("damaged-runs"), 3);
  // Changed: probed, and again while the change is recent.
  std::ofstream(ifo, std::ios::app) << "x";
  EXPECT_EQ(ProbeDisc(src, sound).kind, ProbeVerdict::kSound);
  EXPECT_EQ(ProbeDisc(src, sound).kind, ProbeVerdict::kSound);
  EXPECT_EQ(runs("sound-runs"), 3);
  // Settled again: kept once more; a file added is a change too.
  settle();
  ProbeDisc(src, sound);
  ProbeDisc(src, sound);
  EXPECT_EQ(runs("sound-runs"), 4);
  std::ofstream(src + "/VIDEO_TS/VTS_01_0.IFO") << "DVDVIDEO-VTS";
  settle();
  ProbeDisc(src, sound);
  EXPECT_EQ(runs("sound-runs"), 5);
}

// The real probe, found beside this code: a sound fixture is sound; a menu table whose search
// pointers run past its IFO (on which libdvdread crashes) is damaged in the table checks' words; a
// FIFO among the DVD's files is refused at once instead of waited on.
TEST(DiscProbe, TheRealProbeReadsTheFixtureAndRefusesDamage) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(FindDiscProbe().empty());
  EXPECT_EQ(ProbeDisc(pal).kind, ProbeVerdict::kSound) << ProbeDisc(pal).why;

  const std::string root = ScratchDir("probe-real");
  // The first menu language unit claims 1600 program chains: in the IFO alone (its backup is read
  // instead), then in both.
  CopyTree(pal, root + "/menus");
  for (const char* file : {"VIDEO_TS.IFO", "VIDEO_TS.BUP"}) {
    std::fstream f(root + "/menus/VIDEO_TS/" + file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x1010);
    f.write("\x06\x40", 2);
    f.close();
    const ProbeVerdict menus = ProbeDisc(root + "/menus");
    if (std::string(file) == "VIDEO_TS.IFO") {
      EXPECT_EQ(menus.kind, ProbeVerdict::kSound) << menus.why;
    } else {
      EXPECT_EQ(menus.kind, ProbeVerdict::kDamaged);
      EXPECT_EQ(menus.why, "VIDEO_TS.IFO: menu language unit 1's program chain table lies outside the file");
    }
  }

  CopyTree(pal, root + "/fifo");
  fs::remove(root + "/fifo/VIDEO_TS/VTS_01_0.IFO");
  ASSERT_EQ(mkfifo((root + "/fifo/VIDEO_TS/VTS_01_0.IFO").c_str(), 0600), 0);
  ProbeOptions bounded;
  bounded.timeout = std::chrono::seconds(20);
  const ProbeVerdict fifo = ProbeDisc(root + "/fifo", bounded);
  EXPECT_EQ(fifo.kind, ProbeVerdict::kRefused);
  EXPECT_EQ(fifo.why,
            "cannot open " + root + "/fifo: " + root + "/fifo/VIDEO_TS/VTS_01_0.IFO is not a regular file");
  EXPECT_THROW(Dvd{root + "/fifo"}, DiscError);
}

}  // namespace
}  // namespace koa::engine::test
