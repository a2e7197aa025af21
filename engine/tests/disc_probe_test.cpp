// The disc probe: a probe that crashes, hangs or ends without a verdict is a damaged disc named by
// the step it was at, never the caller's crash or hang; a sound disc and a damaged one read by the
// real probe get its verdict in the checker's words.
#include "engine/dvd/disc_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
