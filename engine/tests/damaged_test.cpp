// Damaged sources and unusable targets as a user meets them through koa-squeeze: never a success,
// always the engine's reason with its place, and nothing of ours left in the target; a stop by a
// signal removes the unfinished copy, and a run that died leaves nothing for long.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/com/dvd_compactor3.h"
#include "engine/dvd/disc.h"
#include "engine/dvd/job.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"

namespace fs = std::filesystem;
extern char** environ;

namespace koa::engine::test {
namespace {

std::string Tool(const char* name) {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

uint64_t InputKBytes(const std::string& dvd) {
  uint64_t n = 0;
  for (auto& f : fs::directory_iterator(dvd + "/VIDEO_TS")) n += f.file_size();
  return n / 1024;
}

// A damaged copy of a fixture, made by the damage-dvd script.
std::string Damaged(const std::string& kind, const std::string& fixture) {
  const std::string out = ScratchDir("damaged-" + kind) + "/dvd";
  const RunResult r = RunProgram({KOA_DAMAGE_DVD_SCRIPT, kind, DvdFixture(fixture), out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// Names in a folder that are ours: the copy's folders and staging folders.
std::vector<std::string> Ours(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n == "VIDEO_TS" || n == "AUDIO_TS" || n.rfind(".koa-squeeze-", 0) == 0) names.push_back(n);
  }
  return names;
}

// The last line koa-squeeze writes on stderr (progress lines end with a carriage return).
std::string LastLine(const std::string& err) {
  std::string s = err;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const size_t cut = s.find_last_of("\r\n");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

// The most progress koa-squeeze showed ("\rkoa-squeeze:  42.0%"), in percent; 0 when none.
double MostProgress(const std::string& err) {
  double most = 0;
  for (size_t at = 0; (at = err.find('%', at)) != std::string::npos; ++at) {
    const size_t from = err.rfind(':', at);
    if (from != std::string::npos)
      most = std::max(most, std::atof(err.substr(from + 1, at - from - 1).c_str()));
  }
  return most;
}

// A source with a truncated VOB, a zeroed sector range, a wrong reference-picture end, a unit out
// of time, a flipped cell address, a table length past its IFO, a first-play or shared program
// chain that cannot be read or a chapter cell that leads into another title: the straight copy
// (size above the input) and the squeeze (70 %) both end with the same error, whose reason names
// the file and the place, never with success, and leave nothing. (The squeeze writes cell addresses
// and NAV pack fields anew; where the source's are wrong, that is its damage all the same.)
TEST(DamagedSource, EndsWithTheReasonAndThePlaceNeverWithSuccess) {
  std::string why;
  if (DvdFixture("pal", &why).empty() || DvdFixture("ntsc", &why).empty() || DvdFixture("join", &why).empty())
    GTEST_SKIP() << why;
  RegisterEngine();
  const struct {
    const char* kind;
    const char* fixture;
    std::string message;  // koa-squeeze's last line, SRC standing for the source's folder
  } cases[] = {
      // A title VOB cut short: its cells run past the VOB file, which the preview refuses as well.
      {"truncated", "pal",
       "koa-squeeze: opening SRC failed (0x80004005): the DVD is damaged: VTS_1 title program chain 1, cell "
       "2: lies outside its VOB file"},
      {"zeroed", "pal",
       "koa-squeeze: read error: the source DVD is damaged: VTS_1 titles, VTS_01_1.VOB at byte 1060864: VOBU "
       "3 at sector 518: not a NAV pack (state 204)"},
      {"flipped-cadt", "pal",
       "koa-squeeze: read error: the source DVD is damaged: VTS_1 titles, VTS_01_0.IFO: cell 1/2 does not "
       "lie "
       "on VOBU bounds (state 204)"},
      {"ref-end", "pal",
       "koa-squeeze: read error: the source DVD is damaged: VTS_1 titles, VTS_01_1.VOB at byte 292864: VOBU "
       "1 at sector 143: reference picture 1 ends at pack 24 but the NAV pack says 64 (state 204)"},
      // A unit 2 s late inside a cell (a step of a few frames where parts were joined is sound,
      // below).
      {"time-gap", "join",
       "koa-squeeze: read error: the source DVD is damaged: VTS_1 titles, VTS_01_1.VOB at byte 626688: cell "
       "1/1 unit at sector 306 starts at 3.040 s where the unit before ended at 1.040 s (state 204)"},
      // A cell address table claiming 3 GB, or less than its header: refused before libdvdread
      // would allocate what it claims.
      {"cadt-length", "pal",
       "koa-squeeze: opening SRC failed (0x80004005): the DVD is damaged: VTS_01_0.IFO: a table lies outside "
       "the file"},
      {"cadt-short", "pal",
       "koa-squeeze: opening SRC failed (0x80004005): the DVD is damaged: VTS_01_0.IFO: a table is shorter "
       "than its header"},
      // A first-play chain libdvdread cannot read (it would free its command table twice).
      {"first-play", "pal",
       "koa-squeeze: opening SRC failed (0x80004005): the DVD is damaged: VIDEO_TS.IFO: the first-play "
       "program chain cannot be read"},
      // Two search pointers to one chain that libdvdread cannot read (it would take a reference on
      // the chain it left out: a null pointer).
      {"shared-chain", "ntsc",
       "koa-squeeze: opening SRC failed (0x80004005): the DVD is damaged: VTS_01_0.IFO: a program chain "
       "that several entries share cannot be read"},
      // A menu language unit whose search pointers run past the file (libdvdread would free
      // pointers it never read), and a title claiming more chapters than its title set lists
      // (which the preview refuses as well).
      {"menu-chains", "pal",
       "koa-squeeze: opening SRC failed (0x80004005): the DVD is damaged: VIDEO_TS.IFO: menu language unit "
       "1's program chain table lies outside the file"},
      {"chapters", "pal",
       "koa-squeeze: opening SRC failed (0x80004005): the DVD is damaged: title 1: more chapters than its "
       "title set lists"},
      {"flipped-cell", "ntsc",
       "koa-squeeze: read error: the source DVD is damaged: VTS_1 titles, VTS_01_0.IFO: program chain 1 cell "
       "2: plays sectors 1384-2046 but VOB 1 cell 2 lies at 631-1383 (state 204)"},
  };
  for (const auto& c : cases) {
    const std::string src = Damaged(c.kind, c.fixture);
    // The checker finds the damage in the source as well; a disc the engine does not open is
    // damaged in the checker's words too.
    const RunResult check = RunProgram({Tool("koa-dvdcheck"), src});
    EXPECT_EQ(check.status, 1) << c.kind;
    if (const size_t at = c.message.find("the DVD is damaged: "); at != std::string::npos) {
      EXPECT_EQ(check.out, c.message.substr(at + 20) + "\n") << c.kind;
    }
    std::string message = c.message;
    if (const size_t at = message.find("SRC"); at != std::string::npos) message.replace(at, 3, src);
    for (const int percent : {110, 70}) {
      SCOPED_TRACE(std::string(c.kind) + " at " + std::to_string(percent) + " %");
      const std::string out = ScratchDir(std::string("out-") + c.kind + "-" + std::to_string(percent));
      const RunResult r =
          RunProgram({Tool("koa-squeeze"), src, out, "--size",
                      std::to_string(InputKBytes(src) * static_cast<uint64_t>(percent) / 100)});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(LastLine(r.err), message);
      EXPECT_EQ(r.out, "");  // no "in_kb=... out_kb=..." success line
      EXPECT_TRUE(Ours(out).empty());
      // The source is refused before the copy begins: no progress was shown.
      EXPECT_EQ(MostProgress(r.err), 0) << r.err;
    }
  }
}

// An IFO zeroed, missing or with its attributes zeroed beside a sound backup, or a backup damaged
// beside a sound IFO, in a DVD folder or in a disc image made of it (read as a drive is): the
// sound one is read, the checker finds nothing, and the straight copy and the squeeze (its threads
// each with a reader of their own) both succeed with the sound one as the copy's IFO and backup:
// the copy has the source's titles with their audio.
TEST(DamagedSource, AnIfoOrBackupDamagedAloneIsReadFromTheOtherOne) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  auto titles = [](const std::string& dvd) {
    const RunResult info = RunProgram({Tool("koa-squeeze"), "--info", dvd});
    EXPECT_EQ(info.status, 0) << info.err;
    return info.out.substr(info.out.find('\n') + 1);  // the title lines
  };
  const std::string expected = titles(pal);
  const std::vector<uint8_t> sound = ReadFile(pal + "/VIDEO_TS/VTS_01_0.IFO");
  for (const char* kind : {"ifo-zeroed", "ifo-missing", "ifo-attributes", "bup-attributes"}) {
    const std::string folder = Damaged(kind, "pal");
    std::vector<std::string> sources = {folder};
    // An image as a drive shows it (UDF, the files where the folder has them); for the copy an IFO
    // zeroed there is one with its attributes zeroed.
    if (std::string(kind) != "ifo-zeroed") {
      sources.push_back(fs::path(folder).parent_path().string() + "/dvd.iso");
      const RunResult made = RunProgram({"genisoimage", "-quiet", "-udf", "-o", sources.back(), folder});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    for (const std::string& src : sources) {
      SCOPED_TRACE(std::string(kind) + " " + src);
      EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), src}).out, "ok\n");
      EXPECT_EQ(titles(src), expected);
      // The squeeze reads the IFO as the straight copy does, from a folder as from an image: one
      // source is enough for it.
      for (const int percent : {110, 70}) {
        if (percent == 70 && (std::string(kind) != "ifo-attributes" || src == folder)) continue;
        SCOPED_TRACE(percent);
        const std::string out = ScratchDir(std::string("out-") + kind + "-" + std::to_string(percent) +
                                           (src == folder ? "" : "-iso"));
        const RunResult r =
            RunProgram({Tool("koa-squeeze"), src, out, "--size",
                        std::to_string(InputKBytes(pal) * static_cast<uint64_t>(percent) / 100)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> ifo = ReadFile(out + "/VIDEO_TS/VTS_01_0.IFO");
        EXPECT_EQ(ifo, ReadFile(out + "/VIDEO_TS/VTS_01_0.BUP"));
        if (percent == 110) {
          EXPECT_EQ(ifo, sound);
        }
        EXPECT_EQ(titles(out), expected);
        EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), out}).out, "ok\n");
      }
    }
  }
}

// Titles authored from separately encoded parts, where the time inside a cell steps at a join: two
// files joined by dvdauthor (the last unit before the join starts a frame late), clips joined by
// ffmpeg's concat into one stream (units a few frames after the one before, not at a cell's end),
// and units that start 1.5 frames before the one before ended. Players play them: such a disc is
// sound, the checker notes the joins, and its straight copy (the same bytes) and its squeeze succeed,
// pass the checker and play through in libdvdnav.
TEST(DamagedSource, StepsInTimeWherePartsWereJoinedAreSound) {
  std::string why;
  if (DvdFixture("join", &why).empty() || DvdFixture("concat", &why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const struct {
    std::string src;
    const char* joins;  // what the checker notes of the first join
  } sources[] = {
      {DvdFixture("join"), "VTS_01_1.VOB at byte 1282048: cell 1/1 unit at sector 626 starts 0.040 s after"},
      {DvdFixture("concat"), "VTS_01_1.VOB at byte 860160: cell 1/1 unit at sector 420 starts 0.136 s after"},
      {Damaged("join-overlap", "join"),
       "VTS_01_1.VOB at byte 626688: cell 1/1 unit at sector 306 starts 0.060 s before"},
  };
  for (const auto& [src, joins] : sources) {
    SCOPED_TRACE(src);
    const RunResult check = RunProgram({Tool("koa-dvdcheck"), src});
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_NE(check.err.find(joins), std::string::npos) << check.err;
    for (const int percent : {110, 70}) {
      SCOPED_TRACE(std::to_string(percent) + " %");
      const std::string out = ScratchDir("out-joined-" + fs::path(src).parent_path().filename().string() +
                                         fs::path(src).filename().string() + "-" + std::to_string(percent));
      const RunResult r =
          RunProgram({Tool("koa-squeeze"), src, out, "--size",
                      std::to_string(InputKBytes(src) * static_cast<uint64_t>(percent) / 100)});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), out}).out, "ok\n");
      if (percent == 110) {
        EXPECT_EQ(ReadFile(out + "/VIDEO_TS/VTS_01_1.VOB"), ReadFile(src + "/VIDEO_TS/VTS_01_1.VOB"));
      }
      const RunResult walk = RunProgram({Tool("koa_dvdnav_walk"), out});
      EXPECT_EQ(walk.status, 0) << walk.out << walk.err;
      EXPECT_NE(walk.out.find("titles 1"), std::string::npos) << walk.out;
    }
  }
}

// A target the copy cannot go to: the engine's reason reaches the user and the user's files stay.
TEST(DamagedSource, TargetsInTheWayAreNamedAndLeftAsTheyWere) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const std::string root = ScratchDir("targets");
  const std::string src = root + "/source";
  CopyTree(DvdFixture("pal"), src);
  fs::create_directories(root + "/file/VIDEO_TS");
  WriteFile(root + "/file/VIDEO_TS/notes.txt", {'m', 'i', 'n', 'e'});
  fs::create_directories(root + "/elsewhere");
  fs::create_directories(root + "/link");
  fs::create_directory_symlink(root + "/elsewhere", root + "/link/VIDEO_TS");
  fs::create_directories(root + "/plain");
  WriteFile(root + "/plain/VIDEO_TS", {'x'});
  struct Case {
    std::string out, message;
  };
  std::vector<Case> cases = {
      {root + "/file", "koa-squeeze: copy error: " + root + "/file/VIDEO_TS is in the way (state 201)"},
      {root + "/link", "koa-squeeze: copy error: " + root + "/link/VIDEO_TS is in the way (state 201)"},
      {root + "/plain", "koa-squeeze: copy error: " + root + "/plain/VIDEO_TS is in the way (state 201)"},
      {src, "koa-squeeze: copy error: the target folder " + src + " holds the source DVD (state 201)"},
  };
  // A link another user made in a shared sticky folder (as /tmp), as the target or a folder on the
  // way to it, is not followed (giving a link to another user takes root).
  const std::string shared = root + "/shared", planted = shared + "/copy";
  if (geteuid() == 0) {
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_directory_symlink(root + "/elsewhere", planted);
    ASSERT_EQ(lchown(planted.c_str(), 4242, 4242), 0);
    const std::string refused = "is a symbolic link another user made in a shared folder: not followed";
    cases.push_back(
        {planted, "koa-squeeze: copy error: the target folder " + planted + " " + refused + " (state 201)"});
    cases.push_back({planted + "/sub", "koa-squeeze: copy error: the target folder " + planted +
                                           "/sub leads through " + planted + ", which " + refused +
                                           " (state 201)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const RunResult r = RunProgram({Tool("koa-squeeze"), src, c.out, "--size", "9000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.err), c.message);
  }
  EXPECT_EQ(ReadFile(root + "/file/VIDEO_TS/notes.txt"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  EXPECT_EQ(ReadFile(root + "/plain/VIDEO_TS"), std::vector<uint8_t>{'x'});
  EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), src}).out, "ok\n");  // the source is untouched
  // The same link the user made is the user's to follow.
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
    const RunResult r = RunProgram({Tool("koa-squeeze"), src, planted, "--size", "9000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(root + "/elsewhere/VIDEO_TS/VIDEO_TS.IFO"));
  }
}

// The info koa-squeeze prints is its result: one that cannot be written is an error.
TEST(SqueezeOutput, AResultThatCannotBeWrittenIsAnError) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  RegisterEngine();
  const RunResult r = RunProgram(
      {"/bin/sh", "-c", "exec \"$0\" --info \"$1\" >/dev/full", Tool("koa-squeeze"), DvdFixture("pal")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LastLine(r.err), "koa-squeeze: cannot write the standard output: No space left on device");
}

// A copy onto a full disk stops, says which disk is full and leaves nothing of ours. The disk is a
// small file system of its own in a private mount namespace, which takes root.
TEST(SqueezeOutput, AFullDiskIsNamed) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  if (geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a mount namespace";
  RegisterEngine();
  const std::string disk = ScratchDir("full-disk");
  // 2 MB: the copy of the 6.8 MB fixture cannot fit, squeezed or not.
  const RunResult r =
      RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=2m tmpfs \"$2\" && \"$0\" \"$1\" \"$2/out\" --size 9000; rc=$?; "
                  "ls -A \"$2/out\"; exit $rc",
                  Tool("koa-squeeze"), DvdFixture("pal"), disk});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastLine(r.err), "koa-squeeze: copy stopped: the disk of " + disk + "/out (mounted at " + disk +
                                 ") is full; the unfinished copy is removed (state 201)");
  EXPECT_EQ(r.out, "") << "left on the disk";
}

// SIGTERM, SIGINT or SIGHUP while koa-squeeze works: the job is stopped, its staging folder goes,
// and the tool ends with 128 + the signal.
TEST(SqueezeStop, ASignalRemovesTheUnfinishedCopy) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string out = ScratchDir("signal-" + std::to_string(sig));
    std::vector<std::string> args = {Tool("koa-squeeze"),
                                     DvdFixture("pal"),
                                     out,
                                     "--size",
                                     std::to_string(InputKBytes(DvdFixture("pal")) * 55 / 100),
                                     "--threads",
                                     "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The job is under way once its staging folder is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Ours(out).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(Ours(out).empty());
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_TRUE(Ours(out).empty());
  }
}

// Staging folders left by runs that died go when the next job starts in the same folder; one a
// running job holds, anything not named like ours and anything a symbolic link leads to stay.
TEST(SqueezeStop, StagingLeftByADeadRunIsRemovedAndNothingElse) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const std::string root = ScratchDir("dead-runs");
  const std::string out = root + "/out";
  auto old = [](const std::string& path) {
    const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    utimensat(AT_FDCWD, path.c_str(), hourAgo, AT_SYMLINK_NOFOLLOW);
  };
  for (const char* name : {".koa-squeeze-Dead01", ".koa-squeeze-Live02", ".koa-squeeze-x"}) {
    fs::create_directories(out + "/" + name + "/.parts");
    WriteFile(out + "/" + name + "/.parts/vts1-0-0", std::vector<uint8_t>(4096, 7));
    old(out + "/" + name + "/.parts");
    old(out + "/" + name);
  }
  fs::create_directories(root + "/elsewhere");
  WriteFile(root + "/elsewhere/keep", {1});
  fs::create_directory_symlink(root + "/elsewhere", out + "/.koa-squeeze-Link03");
  old(out + "/.koa-squeeze-Link03");
  // A job of another process still running holds its folder.
  const int live = open((out + "/.koa-squeeze-Live02").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX | LOCK_NB), 0);
  const RunResult r = RunProgram({Tool("koa-squeeze"), DvdFixture("pal"), out, "--size", "9000"});
  close(live);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(out + "/.koa-squeeze-Dead01"));
  EXPECT_TRUE(fs::exists(out + "/.koa-squeeze-Live02/.parts/vts1-0-0"));
  EXPECT_TRUE(fs::exists(out + "/.koa-squeeze-x/.parts/vts1-0-0"));
  EXPECT_TRUE(fs::is_symlink(out + "/.koa-squeeze-Link03"));
  EXPECT_EQ(ReadFile(root + "/elsewhere/keep"), std::vector<uint8_t>{1});
  EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), out}).out, "ok\n");
}

}  // namespace
}  // namespace koa::engine::test
