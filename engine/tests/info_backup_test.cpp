// A DVD's information files as a user meets them through koa-dvdcheck and koa-squeeze: an IFO
// damaged anywhere in its tables beside a sound backup is read from the backup in every path (the
// checker, the straight copy, the squeeze), which tell that they did; a table damaged in both files
// of the pair is one verdict for all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"

namespace fs = std::filesystem;

namespace koa::engine::test {
namespace {

// One damaged field of an information file: `bytes` big-endian bytes at `at` become `value`.
struct Damage {
  const char* file;
  uint32_t at;
  int bytes;
  uint32_t value;
  const char* what;
};

void Apply(const std::string& videoTs, const Damage& d) {
  std::vector<uint8_t> b = ReadFile(videoTs + "/" + d.file);
  ASSERT_LE(d.at + d.bytes, b.size());
  for (int i = 0; i < d.bytes; ++i) b[d.at + i] = static_cast<uint8_t>(d.value >> (8 * (d.bytes - 1 - i)));
  WriteFile(videoTs + "/" + d.file, b);
}

// The offsets where two files of the same size differ.
std::vector<size_t> Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) at.push_back(i);
  return at;
}

std::string BackupOf(const std::string& ifo) {
  return ifo.substr(0, ifo.size() - 3) + "BUP";
}

// The offset of the category byte of cell 1 of program chain 1 of an information file: of its
// first menu language unit (`menu`), else of its title chains.
uint32_t FirstCellCategory(const std::vector<uint8_t>& ifo, bool menu) {
  auto u32 = [&](size_t at) {
    return uint32_t{ifo.at(at)} << 24 | uint32_t{ifo.at(at + 1)} << 16 | uint32_t{ifo.at(at + 2)} << 8 |
           ifo.at(at + 3);
  };
  const bool vmg = ifo.at(10) == 'M';  // "DVDVIDEO-VMG"
  uint32_t table = u32(menu ? (vmg ? 0xC8 : 0xD0) : 0xCC) * 2048;
  if (menu) table += u32(table + 8 + 4);  // the first language unit's chains
  const uint32_t pgc = table + u32(table + 8 + 4);
  return pgc + (uint32_t{ifo.at(pgc + 0xE8)} << 8 | ifo.at(pgc + 0xE9));
}

// Each damage applied to a copy of `pal` (the IFO alone): koa-dvdcheck finds the disc sound and
// says it read the backup; koa-squeeze copies it straight (110 %) and squeezed (60 %), says so too,
// and writes the sound file under both names; the copies pass the checker.
void ExpectEveryPathReadsTheBackup(const std::string& pal, std::span<const Damage> damages);

// The "pal" disc with one field of VTS_01_0.IFO damaged in each of its tables (header and
// part-of-title here; program chains, program map, cells and their times, cell positions, time
// maps, cell addresses, VOBU map below), its backup untouched. The checker finds the disc sound and says that
// it read the backup; the straight copy writes the source's own IFO under both names and says so
// too, and a squeeze to 60 % succeeds with a copy the checker passes.
TEST(InformationFiles, AnIfoDamagedAnywhereIsReadFromItsSoundBackupInEveryPath) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* V = "VTS_01_0.IFO";
  const Damage damages[] = {
      {V, 0x0C8, 4, 0x77, "part-of-title table sector"},
      {V, 0x0CC, 4, 0, "title chain table sector"},
      {V, 0x0E0, 4, 5, "cell address table sector"},
      {V, 0x0E4, 4, 2, "VOBU address map sector"},
      {V, 0x200, 1, 0x08, "video standard"},
      {V, 0x203, 1, 0, "audio stream count"},
      {V, 0x255, 1, 0, "subpicture stream count"},
      {V, 0x800, 2, 5, "part-of-title count"},
      {V, 0x808, 4, 0xFF, "part-of-title offset of title 1"},
      {V, 0x80C, 2, 9, "part 1 chain number"},
      {V, 0x812, 2, 7, "part 2 program number"},
  };
  ExpectEveryPathReadsTheBackup(pal, damages);
}

// The same for the title set's program chains and cells (its time maps, cell addresses and VOBU
// map below: one table of both ran past the time limit under load).
TEST(InformationFiles, ATitleSetsChainsDamagedAreReadFromTheirSoundBackupInEveryPath) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* V = "VTS_01_0.IFO";
  const Damage damages[] = {
      {V, 0x1000, 2, 4, "title chain count"},        {V, 0x100C, 4, 0x7000, "title chain offset"},
      {V, 0x1012, 1, 9, "chain program count"},      {V, 0x1013, 1, 1, "chain cell count"},
      {V, 0x101C, 2, 0, "chain audio control word"}, {V, 0x10F6, 2, 0x0F00, "chain program map offset"},
      {V, 0x10F8, 2, 0, "chain cell table offset"},  {V, 0x110C, 1, 0, "program map entry 1"},
      {V, 0x110D, 1, 3, "program map entry 2"},      {V, 0x1118, 4, 0x90, "cell 1 first sector"},
      {V, 0x1140, 4, 0x207, "cell 3 category"},      {V, 0x1144, 4, 0x1FFFF, "cell 3 playback time"},
      {V, 0x1158, 2, 9, "cell 1 VOB number"},
  };
  ExpectEveryPathReadsTheBackup(pal, damages);
}

// The same for the title set's time maps, cell addresses and VOBU map.
TEST(InformationFiles, ATitleSetsMapsDamagedAreReadFromTheirSoundBackupInEveryPath) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* V = "VTS_01_0.IFO";
  const Damage damages[] = {
      {V, 0x1800, 2, 0x4232, "time map count"},
      {V, 0x1808, 4, 0x9000, "time map offset"},
      {V, 0x180C, 1, 0, "time unit"},
      {V, 0x180E, 2, 0xFFFF, "time map entry count"},
      {V, 0x1814, 4, 0x91, "time map entry"},
      {V, 0x200C, 4, 0x11, "cell address start"},
      {V, 0x2028, 4, 0x0FFF0000, "cell address end"},
      {V, 0x2800, 4, 0xFFFF, "VOBU map length"},
      {V, 0x2808, 4, 0x90, "VOBU map entry inside a unit"},
      {V, 0x2810, 4, 0x193772C4, "VOBU map entry past the VOBs"},
  };
  ExpectEveryPathReadsTheBackup(pal, damages);
}

// The same for the VMG: its title table, menus, attributes and first play.
TEST(InformationFiles, AVmgDamagedAnywhereIsReadFromItsSoundBackupInEveryPath) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* M = "VIDEO_TS.IFO";
  const Damage damages[] = {
      {M, 0x03F, 1, 7, "title set count"},
      {M, 0x0C4, 4, 0x6F, "title table sector"},
      {M, 0x800, 2, 9, "title count"},
      {M, 0x80A, 2, 9, "title 1 chapter count"},
      {M, 0x80E, 1, 5, "title 1 title set"},
      {M, 0x81B, 1, 7, "title 2 number in its set"},
      {M, 0x1000, 2, 0x30, "menu language unit count"},
      {M, 0x112C, 1, 9, "menu cell playback time"},
      {M, 0x1800, 2, 0x40, "title set attribute count"},
      {M, 0x2004, 4, 0xFFFFFF, "menu cell address length"},
      {M, 0x2804, 4, 0x33, "menu VOBU map entry"},
      {M, 0x084, 4, 0x2FF0, "first-play chain address"},
  };
  ExpectEveryPathReadsTheBackup(pal, damages);
}

// The same for fields the checks compare with the disc as it is (its files' sizes in the disc's
// order) and values readers check: each was found nothing wrong in, copied, and written over the
// backup; the menu cell table of a set without menus ended the squeeze with a read error.
TEST(InformationFiles, AnIfoDamagedInWhatTheDiscFixesIsReadFromItsSoundBackup) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* V = "VTS_01_0.IFO";
  const char* M = "VIDEO_TS.IFO";
  const Damage damages[] = {
      {M, 0x810, 4, 0xFFFFFFFF, "title 1's title set start sector"},
      {M, 0x00C, 4, 0xFFFFFFFF, "the VMG's last sector"},
      {M, 0x102, 2, 0xFFFF, "menu audio stream count"},
      {M, 0x154, 2, 0xFFFF, "menu subpicture stream count"},
      {V, 0x0C4, 4, 1, "title VOB start sector"},
      {V, 0x01C, 4, 0x30, "IFO last sector"},
      {V, 0x254, 2, 0xFFFF, "subpicture stream count"},
      {V, 0x1808, 4, 0xB, "time map offset off its 4 bytes"},
      {"VTS_02_0.IFO", 0x0D8, 4, 2, "menu cell address table sector of a set without menus"},
  };
  ExpectEveryPathReadsTheBackup(pal, damages);
}

// The same for values libdvdread checks deeper in the tables (each copy it was warned of), and for
// what a navigator follows there that no reader checks (each was copied over the sound backup).
TEST(InformationFiles, AnIfoDamagedDeepInItsTablesIsReadFromItsSoundBackup) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* V = "VTS_01_0.IFO";
  const char* M = "VIDEO_TS.IFO";
  const Damage damages[] = {
      {M, 0x400, 2, 0xFFFF, "first-play chain's reserved bytes"},
      {M, 0x1808, 4, 0x11, "title set 1's attribute offset"},
      {V, 0x10FE, 2, 2, "title chain 1's post command count"},
      {V, 0x200B, 1, 0x40, "cell address's reserved byte"},
      {M, 0x804, 4, 0x27, "title table end byte"},
      {V, 0x0D4, 4, 0, "time map table sector"},
      {V, 0x1008, 1, 0x00, "title chain 1's title"},
  };
  ExpectEveryPathReadsTheBackup(pal, damages);
}

// The "pal" disc with a value damaged that only the DVD's virtual machine meets, its backup
// untouched: a command it cannot decode, a link to a chain that does not exist, a command table or
// angle count its own counts or cells contradict, a first-play chain left with nothing to run or
// playing a stream the menus do not list, a version no DVD-Video file has, a title set's category
// that its own file contradicts. Every path reads the backup, as for damage in the tables' ranges.
TEST(InformationFiles, AnIfoDamagedInWhatItsChainsRunIsReadFromItsSoundBackup) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* V = "VTS_01_0.IFO";
  const char* M = "VIDEO_TS.IFO";
  const Damage damages[] = {
      {M, 0x4E4, 2, 0, "first-play chain's command table offset"},
      {M, 0x4F4, 2, 0xFFFF, "first-play pre-command 1's opcode"},
      {M, 0x10BC, 2, 0x8DEB, "menu chain 1's next chain"},
      {V, 0x10FE, 2, 0, "title chain 1's post command count"},
      {V, 0x020, 2, 0, "version"},
      {M, 0x809, 1, 2, "title 1's angle count"},
      {M, 0x41A, 2, 0xFFFF, "first-play chain's audio control of stream 8"},
      {M, 0x1814, 4, 0xFFFFFFFF, "title set 1's category in the attribute table"},
      {M, FirstCellCategory(ReadFile(pal + "/VIDEO_TS/" + M), true), 1, 0x01,
       "menu chain 1's cell 1 marked for a seamless angle change"},
      {V, FirstCellCategory(ReadFile(pal + "/VIDEO_TS/" + V), false), 1, 0x09,
       "title chain 1's cell 1 of a one-angle title marked for a seamless angle change"},
  };
  ExpectEveryPathReadsTheBackup(pal, damages);
}

void ExpectEveryPathReadsTheBackup(const std::string& pal, std::span<const Damage> damages) {
  const std::string sound = pal + "/VIDEO_TS/";
  static int n = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(std::string(d.file) + " " + d.what);
    const std::string src = ScratchDir("ifo-" + std::to_string(n++)) + "/dvd";
    CopyTree(pal, src);
    Apply(src + "/VIDEO_TS", d);
    ASSERT_NE(ReadFile(src + "/VIDEO_TS/" + d.file), ReadFile(sound + d.file));
    const std::string told = std::string(d.file) + " is damaged (";
    const std::string read = "; its backup " + BackupOf(d.file) + " is read in its place\n";
    const RunResult check = RunProgram({BuildTool("koa-dvdcheck"), src});
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_EQ(check.err.rfind("koa-dvdcheck: " + told, 0), 0u) << check.err;
    EXPECT_NE(check.err.find(read), std::string::npos) << check.err;
    for (const int percent : {110, 60}) {
      SCOPED_TRACE(percent);
      const std::string out = src + "-" + std::to_string(percent);
      const RunResult r = RunProgram(
          {BuildTool("koa-squeeze"), src, out, "--size", std::to_string(VideoTsKBytes(pal) * percent / 100)});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.rfind("koa-squeeze: " + told, 0), 0u) << r.err;
      for (const char* file : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_02_0.IFO"}) {
        const std::vector<uint8_t> ifo = ReadFile(out + "/VIDEO_TS/" + file);
        EXPECT_EQ(ifo, ReadFile(out + "/VIDEO_TS/" + BackupOf(file))) << file;
        if (percent == 110) {
          EXPECT_EQ(ifo, ReadFile(sound + file)) << file;
        }
      }
      EXPECT_EQ(RunProgram({BuildTool("koa-dvdcheck"), out}).out, "ok\n");
    }
  }
}

// A table damaged alike in an IFO and its backup: the checker, the straight copy and the squeeze
// all refuse the disc with the same reason, where the checker found it sound and the straight
// copy carried the damage into a copy that a squeeze then refused, or (a title's title set number)
// the copies carried it into copies the checker passed.
TEST(InformationFiles, ATableDamagedInBothFilesIsOneVerdictForEveryPath) {
  std::string why;
  if (DvdFixture("menus", &why).empty() || DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  RegisterEngine();
  // The start sectors of pal's title sets, as its title table gives them to titles 1 and 2.
  const std::vector<uint8_t> vmg = ReadFile(DvdFixture("pal") + "/VIDEO_TS/VIDEO_TS.IFO");
  ASSERT_GE(vmg.size(), 0x820u);
  auto be32 = [&](size_t at) {
    return std::to_string(uint32_t{vmg[at]} << 24 | vmg[at + 1] << 16 | vmg[at + 2] << 8 | vmg[at + 3]);
  };
  const struct {
    const char* fixture;
    Damage damage;
    std::string reason;
  } cases[] = {
      {"menus",
       {"VTS_01_0.IFO", 0x2000, 2, 0x4232, "time map count"},
       "VTS_01_0.IFO: the time map table counts 16946 maps, more than the file holds"},
      {"pal",
       {"VTS_01_0.IFO", 0x180E, 2, 0xFFFF, "time map entry count"},
       "VTS_01_0.IFO: time map 1 counts 65535 entries, more than the file holds"},
      {"pal",
       {"VIDEO_TS.IFO", 0x800, 2, 9, "title count"},
       "VIDEO_TS.IFO: the title table counts 9 titles, more than it holds"},
      // Title 2 put in title set 1 while its start sector is set 2's: copied, it would come out as
      // set 1's title.
      {"pal",
       {"VIDEO_TS.IFO", 0x81A, 1, 1, "title 2's title set number"},
       "VIDEO_TS.IFO: title 2: the start sector of its title set is " + be32(0x81C) +
           ", another title of the set names " + be32(0x810)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage.what);
    const std::string src = ScratchDir("both-" + std::to_string(n++)) + "/dvd";
    CopyTree(DvdFixture(c.fixture), src);
    Apply(src + "/VIDEO_TS", c.damage);
    Damage backup = c.damage;
    const std::string bup = BackupOf(c.damage.file);
    backup.file = bup.c_str();
    Apply(src + "/VIDEO_TS", backup);
    const RunResult check = RunProgram({BuildTool("koa-dvdcheck"), src});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, c.reason + "\n");
    for (const int percent : {110, 60}) {
      SCOPED_TRACE(percent);
      const std::string out = src + "-" + std::to_string(percent);
      const RunResult r = RunProgram(
          {BuildTool("koa-squeeze"), src, out, "--size", std::to_string(VideoTsKBytes(src) * percent / 100)});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "koa-squeeze: opening " + src +
                           " failed (0x80004005): the DVD is damaged: " + c.reason + "\n");
      EXPECT_FALSE(fs::exists(out + "/VIDEO_TS"));
    }
  }
}

// What a navigator meets in the chains, damaged alike in an IFO and its backup (no sound file to
// read): the checker names it; each copy (straight and squeezed) goes on with the disc as it is,
// says what it kept and that players may stop there, and writes the damage under both names.
TEST(InformationFiles, ChainsDamagedInBothFilesAreNamedAndKeptAsTheDiscHasThem) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const char* V = "VTS_01_0.IFO";
  const char* M = "VIDEO_TS.IFO";
  const struct {
    Damage damage;
    std::string reason;  // what the checker says
  } cases[] = {
      {{M, 0x10BC, 2, 0x8DEB, "menu chain 1's next chain"},
       "VIDEO_TS.IFO: VIDEO_TS menus, language unit 1, program chain 1: its linked chain 36331 does not "
       "exist"},
      {{M, FirstCellCategory(ReadFile(pal + "/VIDEO_TS/" + M), true), 1, 0x01, "menu cell marked for angles"},
       "VIDEO_TS.IFO: VIDEO_TS menus, language unit 1, program chain 1: cell 1 is marked as a cell of an "
       "angle block, which menus do not have"},
      {{V, FirstCellCategory(ReadFile(pal + "/VIDEO_TS/" + V), false), 1, 0x09,
        "title cell marked for angles"},
       "VTS_01_0.IFO: VTS_1 titles, program chain 1: cell 1 is marked for a seamless angle change outside an "
       "angle block"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage.what);
    const std::string src = ScratchDir("kept-" + std::to_string(n++)) + "/dvd", bup = BackupOf(c.damage.file);
    CopyTree(pal, src);
    Apply(src + "/VIDEO_TS", c.damage);
    Damage backup = c.damage;
    backup.file = bup.c_str();
    Apply(src + "/VIDEO_TS", backup);
    const RunResult check = RunProgram({BuildTool("koa-dvdcheck"), src});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, c.reason + "\n");
    for (const int percent : {110, 60}) {
      SCOPED_TRACE(percent);
      const std::string out = src + "-" + std::to_string(percent);
      const RunResult r = RunProgram(
          {BuildTool("koa-squeeze"), src, out, "--size", std::to_string(VideoTsKBytes(src) * percent / 100)});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(
          r.err.find("the copy keeps the disc's damage as it is: " + c.reason + "; players may stop there"),
          std::string::npos)
          << r.err;
      const std::vector<uint8_t> ifo = ReadFile(out + "/VIDEO_TS/" + c.damage.file);
      EXPECT_EQ(ifo, ReadFile(out + "/VIDEO_TS/" + bup));
      if (percent == 110) EXPECT_EQ(ifo, ReadFile(src + "/VIDEO_TS/" + c.damage.file));
      EXPECT_EQ(RunProgram({BuildTool("koa-dvdcheck"), out}).out, c.reason + "\n");
    }
  }
}

// Addresses the files fix, damaged alike in an IFO and its backup: the checker names the field,
// and every copy (straight and squeezed) writes it from its own files and comes out sound, which
// libdvdread reads without a word; the copy's IFO and backup are alike. Values no layout gives
// back (a stream count) are refused by name in every path.
TEST(InformationFiles, AddressesTheFilesFixAreWrittenAnewAndOtherValuesRefused) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  const std::string menus = DvdFixture("menus", &why);
  if (menus.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  // The start sector of title set 1 of menus, as its title table gives it to titles 1 and 2.
  const std::vector<uint8_t> vmg = ReadFile(menus + "/VIDEO_TS/VIDEO_TS.IFO");
  ASSERT_GE(vmg.size(), 0x820u);
  const uint32_t setStart = uint32_t{vmg[0x810]} << 24 | vmg[0x811] << 16 | vmg[0x812] << 8 | vmg[0x813];
  const struct {
    Damage damage;
    std::string reason;
    bool rebuilt;
    const std::string& fixture;
  } cases[] = {
      // Title 1's is wrong, not title 2's.
      {{"VIDEO_TS.IFO", 0x810, 4, setStart + 100, "title 1's title set start sector, a set of two titles"},
       "VIDEO_TS.IFO: title 1: the start sector of its title set is " + std::to_string(setStart + 100) +
           ", another title of the set names " + std::to_string(setStart),
       true,
       menus},
      {{"VIDEO_TS.IFO", 0x810, 4, 0x10, "title 1's title set start sector"},
       "VIDEO_TS.IFO: title set 1 starts at sector 16, the files put it at 45",
       true,
       pal},
      {{"VIDEO_TS.IFO", 0x00C, 4, 0xFFFFFFFF, "the VMG's last sector"},
       "VIDEO_TS.IFO: the last sector of its set is 4294967295, the files put it at ",
       true,
       pal},
      {{"VTS_01_0.IFO", 0x0C4, 4, 1, "title VOB start sector"},
       "VTS_01_0.IFO: the start sector of its title VOBs is 1, the files put it at ",
       true,
       pal},
      {{"VTS_02_0.IFO", 0x01C, 4, 0x30, "IFO last sector"},
       "VTS_02_0.IFO: its last sector is 48, the files put it at ",
       true,
       pal},
      {{"VIDEO_TS.IFO", 0x102, 2, 0xFFFF, "menu audio stream count"},
       "VIDEO_TS.IFO: it counts 65535 menu audio streams, more than 1",
       false,
       pal},
      {{"VTS_01_0.IFO", 0x254, 2, 0xFFFF, "subpicture stream count"},
       "VTS_01_0.IFO: it counts 65535 subpicture streams, more than 32",
       false,
       pal},
      {{"VIDEO_TS.IFO", 0x1808, 4, 0x11, "title set 1's attribute offset"},
       "VIDEO_TS.IFO: a value readers check does not hold (libdvdread: Zero check failed for "
       "vts_attributes->",
       false,
       pal},
      {{"VTS_01_0.IFO", 0x115A, 1, 0x80, "cell position's reserved byte"},
       "VTS_01_0.IFO: a value readers check does not hold (libdvdread: Zero check failed for cell_position",
       false,
       pal},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage.what);
    const std::string src = ScratchDir("fixed-" + std::to_string(n++)) + "/dvd";
    CopyTree(c.fixture, src);
    Apply(src + "/VIDEO_TS", c.damage);
    Damage backup = c.damage;
    const std::string bup = BackupOf(c.damage.file);
    backup.file = bup.c_str();
    Apply(src + "/VIDEO_TS", backup);
    const RunResult check = RunProgram({BuildTool("koa-dvdcheck"), src});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out.rfind(c.reason, 0), 0u) << check.out;
    for (const int percent : {110, 60}) {
      SCOPED_TRACE(percent);
      const std::string out = src + "-" + std::to_string(percent);
      const RunResult r = RunProgram(
          {BuildTool("koa-squeeze"), src, out, "--size", std::to_string(VideoTsKBytes(src) * percent / 100)});
      if (!c.rebuilt) {
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out + "/VIDEO_TS"));
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(RunProgram({BuildTool("koa-dvdcheck"), out}).out, "ok\n");
      EXPECT_EQ(ReadFile(out + "/VIDEO_TS/" + c.damage.file), ReadFile(out + "/VIDEO_TS/" + bup));
      if (percent == 110) {  // the straight copy: the disc as it was authored
        EXPECT_EQ(ReadFile(out + "/VIDEO_TS/" + c.damage.file),
                  ReadFile(c.fixture + "/VIDEO_TS/" + c.damage.file));
      }
      const RunResult lsdvd = RunProgram({"lsdvd", out});
      EXPECT_EQ(lsdvd.err.find("CHECK_VALUE"), std::string::npos) << lsdvd.err;
      EXPECT_EQ(lsdvd.err.find("Zero check"), std::string::npos) << lsdvd.err;
    }
  }
}

// An IFO that differs from its backup in a value no check can fault (a colour of a chain's
// palette): the checker and the copy name the difference and read the IFO, as players do; neither
// can tell which of the two is sound, so each copy (straight and squeezed) keeps each as the disc
// has it: its IFO from the IFO, its backup from the backup.
TEST(InformationFiles, AnIfoAndItsBackupDifferingInASoundValueAreEachKeptAsTheDiscHasThem) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  // Colour 0 of the palette of the first title chain, and of the first-play chain.
  const std::vector<uint8_t> vmg = ReadFile(pal + "/VIDEO_TS/VIDEO_TS.IFO");
  const uint32_t firstPlay =
      uint32_t{vmg[0x84]} << 24 | uint32_t{vmg[0x85]} << 16 | vmg[0x86] << 8 | vmg[0x87];
  const Damage cases[] = {
      {"VTS_01_0.IFO", 0x10B4, 4, 0x00FF8080, "palette colour 0 of title chain 1"},
      {"VIDEO_TS.IFO", firstPlay + 0xA4, 4, 0x00FF8080, "palette colour 0 of the first-play chain"},
  };
  int n = 0;
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    const std::string src = ScratchDir("differ-" + std::to_string(n++)) + "/dvd", bup = BackupOf(d.file);
    CopyTree(pal, src);
    Apply(src + "/VIDEO_TS", d);
    const std::string note = std::string(d.file) + " and its backup " + bup + " differ (from byte " +
                             std::to_string(d.at + 1) + ") and neither is damaged; " + d.file +
                             " is read, as players read it, and a copy keeps each as the disc has it\n";
    const RunResult check = RunProgram({BuildTool("koa-dvdcheck"), src});
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_EQ(check.err, "koa-dvdcheck: " + note);
    for (const int percent : {110, 60}) {
      SCOPED_TRACE(percent);
      const std::string out = src + "-" + std::to_string(percent);
      const RunResult r = RunProgram(
          {BuildTool("koa-squeeze"), src, out, "--size", std::to_string(VideoTsKBytes(pal) * percent / 100)});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.rfind("koa-squeeze: " + note, 0), 0u) << r.err;
      const std::vector<uint8_t> ifo = ReadFile(out + "/VIDEO_TS/" + d.file),
                                 backup = ReadFile(out + "/VIDEO_TS/" + bup);
      if (percent == 110) {  // the straight copy: the disc's files as they are
        EXPECT_EQ(ifo, ReadFile(src + "/VIDEO_TS/" + d.file));
        EXPECT_EQ(backup, ReadFile(src + "/VIDEO_TS/" + bup));
      }
      // Each brought to the copy alike: they differ where the disc's do, in the damaged colour.
      EXPECT_EQ(Differences(ifo, backup),
                Differences(ReadFile(src + "/VIDEO_TS/" + d.file), ReadFile(src + "/VIDEO_TS/" + bup)));
      EXPECT_EQ(RunProgram({BuildTool("koa-dvdcheck"), out}).out, "ok\n");
    }
  }
}

// The checker's verdict is its result: one that cannot be written is an error, not a success.
TEST(InformationFiles, ACheckerVerdictThatCannotBeWrittenIsAnError) {
  std::string why;
  const std::string pal = DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const RunResult r =
      RunProgram({"sh", "-c", "exec \"$0\" \"$1\" >/dev/full", BuildTool("koa-dvdcheck"), pal});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("koa-dvdcheck: cannot write the standard output: No space left on device"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace koa::engine::test
