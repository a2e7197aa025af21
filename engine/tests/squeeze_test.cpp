// The squeeze as a user meets it: a DVD authored at test time, squeezed to a share of its size
// through the engine; the result must be a sound DVD of that size with the same titles.
#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"

namespace fs = std::filesystem;

namespace koa::engine::test {
namespace {

std::string Tool(const char* name) {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

uint64_t FolderBytes(const fs::path& p) {
  uint64_t n = 0;
  for (auto& e : fs::directory_iterator(p)) n += e.file_size();
  return n;
}

// Frames ffprobe counts in a VOB, or -1 when ffmpeg reports a decoding error.
int Frames(const std::string& vob) {
  const RunResult err = RunProgram(
      {"ffmpeg", "-v", "error", "-err_detect", "explode", "-i", vob, "-map", "0:v", "-f", "null", "-"});
  if (err.status != 0 || !err.err.empty()) return -1;
  const RunResult r = RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", vob});
  return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

// What libdvdnav plays after a menu button: the title, the still it holds (its length in seconds,
// 255 for one without end; -1 none), the time its NAV packs cover and its length in the IFO.
struct Played {
  int title = -4;  // 0 when playback stops first, below 0 when libdvdnav fails or no such button shows
  int stillSeconds = -1;
  int64_t navTicks = 0, ifoTicks = -1;  // 90 kHz
};

// Plays the DVD with libdvdnav from its start until a menu of the title table shows buttons,
// activates `button` there, and plays the title it leads to until a still or the title's end.
Played PlayAfterButton(const std::string& dvd, int button) {
  static const dvdnav_logger_cb quiet = {[](void*, dvdnav_logger_level_t, const char*, va_list) {}};
  Played played;
  dvdnav_t* raw = nullptr;
  if (dvdnav_open2(&raw, nullptr, &quiet, dvd.c_str()) != DVDNAV_STATUS_OK) return {-1};
  std::unique_ptr<dvdnav_t, dvdnav_status_t (*)(dvdnav_t*)> nav(raw, &dvdnav_close);
  dvdnav_set_readahead_flag(nav.get(), 0);
  std::vector<uint8_t> block(DVD_VIDEO_LB_LEN);
  bool pressed = false;
  for (int i = 0; i < 20000; ++i) {
    int32_t event = 0, len = 0;
    if (dvdnav_get_next_block(nav.get(), block.data(), &event, &len) != DVDNAV_STATUS_OK) return {-2};
    const bool inTitle = pressed && played.title > 0;
    if (event == DVDNAV_STILL_FRAME) {
      if (inTitle && dvdnav_is_domain_vts(nav.get())) {
        played.stillSeconds = reinterpret_cast<dvdnav_still_event_t*>(block.data())->length;
        return played;
      }
      dvdnav_still_skip(nav.get());
    }
    if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav.get());
    if (event == DVDNAV_STOP) return played.title > 0 ? played : Played{0};
    if (event != DVDNAV_NAV_PACKET) continue;
    if (inTitle && !dvdnav_is_domain_vts(nav.get())) return played;  // the title is over
    pci_t* pci = dvdnav_get_current_nav_pci(nav.get());
    if (!pressed && dvdnav_is_domain_vmgm(nav.get())) {
      if (pci && pci->hli.hl_gi.hli_ss != 0 && pci->hli.hl_gi.btn_ns >= button) {
        if (dvdnav_button_select_and_activate(nav.get(), pci, button) != DVDNAV_STATUS_OK) return {-3};
        pressed = true;
      }
    } else if (pressed && dvdnav_is_domain_vts(nav.get())) {
      if (played.title <= 0) {
        int32_t title = 0, part = 0;
        dvdnav_current_title_info(nav.get(), &title, &part);
        played.title = title;
        uint64_t* times = nullptr;
        uint64_t duration = 0;
        if (dvdnav_describe_title_chapters(nav.get(), title, &times, &duration) > 0)
          played.ifoTicks = static_cast<int64_t>(duration);
        free(times);
      }
      if (pci) played.navTicks += int64_t{pci->pci_gi.vobu_e_ptm} - int64_t{pci->pci_gi.vobu_s_ptm};
    }
  }
  return {-4};
}

// Video packs that end in padding, per unit, over the title VOBs of a DVD folder.
double PaddedVideoPacksPerUnit(const fs::path& videoTs) {
  int padded = 0, units = 0;
  for (auto& e : fs::directory_iterator(videoTs)) {
    const std::string n = e.path().filename().string();
    if (n.size() != 12 || !n.starts_with("VTS_") || !n.ends_with(".VOB") || n[7] == '0') continue;
    const std::vector<uint8_t> b = ReadFile(e.path().string());
    for (size_t at = 0; at + 2048 <= b.size(); at += 2048) {
      const uint8_t* p = b.data() + at;
      const size_t pes = 14 + (p[13] & 7);
      if (pes + 6 > 2048 || p[pes] || p[pes + 1] || p[pes + 2] != 1) continue;
      units += p[pes + 3] == 0xBB;  // a NAV pack
      const size_t end = pes + 6 + (size_t{p[pes + 4]} << 8 | p[pes + 5]);
      padded += p[pes + 3] == 0xE0 && end + 6 <= 2048 && p[end + 3] == 0xBE;
    }
  }
  return units ? static_cast<double>(padded) / units : 0;
}

struct Squeezed {
  std::vector<long> states;
  std::string out;
};

Squeezed Squeeze(const std::string& src, double share,
                 const std::function<void(IDVDCompactor3*)>& select = {}, LONG mode = kCopyEntire) {
  Squeezed s;
  s.out = ScratchDir("squeeze-" + std::to_string(static_cast<int>(share * 1000)));
  Engine eng;
  EXPECT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr(src)));
  while (eng.sink.Next(std::chrono::milliseconds(0)) >= 0) {
  }
  LONG kb = 0;
  eng.e->get_InputSize(&kb);
  eng.e->SetMode(mode);
  eng.e->put_OutputSize(static_cast<LONG>(kb * share));
  if (select) select(eng.e.Get());
  EXPECT_EQ(S_OK, eng.e->SaveToFolder(com::Bstr(s.out)));
  s.states = eng.sink.UntilEnd();
  return s;
}

struct Share {
  const char* kind;
  double share;
};

class SqueezeShare : public ::testing::TestWithParam<Share> {};

TEST_P(SqueezeShare, GivesASoundDvdOfThatSizeWithTheSameTitles) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  const char* kind = GetParam().kind;
  const double share = GetParam().share;
  const std::string src = DvdFixture(kind);
  const Squeezed s = Squeeze(src, share);
  ASSERT_FALSE(s.states.empty());
  ASSERT_EQ(s.states.back(), kStateDone);
  EXPECT_EQ(std::count(s.states.begin(), s.states.end(), kStateDone), 1);
  const RunResult check = RunProgram({Tool("koa-dvdcheck"), s.out});
  EXPECT_EQ(check.out, "ok\n") << check.out;
  const double target = static_cast<double>(FolderBytes(fs::path(src) / "VIDEO_TS")) / 1024 * share;
  const double got = static_cast<double>(FolderBytes(fs::path(s.out) / "VIDEO_TS")) / 1024;
  EXPECT_LE(got, target);
  EXPECT_GE(got, target * 0.99);
  // The same titles, durations, chapters and audio.
  const RunResult before = RunProgram({Tool("koa-squeeze"), "--info", src});
  const RunResult after = RunProgram({Tool("koa-squeeze"), "--info", s.out});
  EXPECT_EQ(before.out.substr(before.out.find('\n')), after.out.substr(after.out.find('\n')));
  for (auto& f : fs::directory_iterator(fs::path(src) / "VIDEO_TS")) {
    const std::string name = f.path().filename().string();
    if (name.size() < 8 || name.substr(name.size() - 6) != "_1.VOB") continue;
    EXPECT_EQ(Frames((fs::path(s.out) / "VIDEO_TS" / name).string()), Frames(f.path().string())) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(s.out), {}), 2);  // VIDEO_TS and AUDIO_TS only
  // The room a squeezed picture leaves in its last pack goes to the next picture: a unit's last
  // video pack is padded, and now and then one whose next picture's time stamp does not fit.
  EXPECT_LE(PaddedVideoPacksPerUnit(fs::path(s.out) / "VIDEO_TS"), 1.25);
  if (std::string(kind) == "pal") {
    // The menu's buttons still jump to their titles.
    for (int button : {1, 2}) EXPECT_EQ(PlayAfterButton(s.out, button).title, button) << "button " << button;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SqueezeShare,
                         ::testing::Values(Share{"pal", 0.9}, Share{"pal", 0.8}, Share{"pal", 0.55},
                                           Share{"ntsc", 0.8}, Share{"ntsc", 0.55}),
                         [](const auto& info) {
                           return std::string(info.param.kind) + "_" +
                                  std::to_string(static_cast<int>(info.param.share * 100));
                         });

// What libdvdread says while it reads each IFO of a DVD (warnings such as "Zero check failed ...
// for pgc->audio_control[i]"), one line each; empty for a DVD whose IFOs it reads without a word.
std::string LibdvdreadWarnings(const std::string& dvd) {
  std::string said;
  const dvd_logger_cb log = {[](void* to, dvd_logger_level_t, const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    *static_cast<std::string*>(to) += std::string(line) + "\n";
  }};
  dvd_reader_t* r = DVDOpen2(&said, &log, dvd.c_str());
  if (!r) return "does not open\n";
  said.clear();  // a folder opened on no device is told so ("Couldn't find device name.")
  ifo_handle_t* vmg = ifoOpen(r, 0);
  if (!vmg) said += "VIDEO_TS.IFO does not open\n";
  for (int v = 1; vmg && v <= vmg->vmgi_mat->vmg_nr_of_title_sets; ++v) {
    if (ifo_handle_t* vts = ifoOpen(r, v))
      ifoClose(vts);
    else
      said += "title set " + std::to_string(v) + " does not open\n";
  }
  if (vmg) ifoClose(vmg);
  DVDClose(r);
  return said;
}

TEST(Squeeze, UnselectedAudioIsGone) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  const Squeezed s = Squeeze(DvdFixture("pal"), 1.0, [](IDVDCompactor3* e) {
    com::ComPtr<IDVDTitle3> t;
    e->TitleGetAt(0, t.Put());
    t->put_audioTrackNumber(1);  // fr/MPEG
    t->put_audioTrackUsed(VARIANT_FALSE);
  });
  ASSERT_FALSE(s.states.empty());
  ASSERT_EQ(s.states.back(), kStateDone);
  EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), s.out}).out, "ok\n");
  EXPECT_EQ(LibdvdreadWarnings(s.out), "");
  const RunResult info = RunProgram({Tool("koa-squeeze"), "--info", s.out});
  EXPECT_NE(info.out.find("title 1 seconds=6.000 chapters=3 audio=en/AC3,de/LPCM\n"), std::string::npos)
      << info.out;
  const RunResult probe = RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=id", "-of",
                                      "csv=p=0", s.out + "/VIDEO_TS/VTS_01_1.VOB"});
  EXPECT_EQ(probe.out.find("0x1c0"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("0x80"), std::string::npos) << probe.out;
  EXPECT_EQ(Frames(s.out + "/VIDEO_TS/VTS_01_1.VOB"), 150);
}

// Packets per stream id ("0x80", "0x1c0") that ffprobe counts in a VOB.
std::map<std::string, int> Packets(const std::string& vob) {
  const RunResult r = RunProgram({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                  "stream=id,nb_read_packets", "-of", "csv=p=0", vob});
  std::map<std::string, int> n;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t comma = line.find(','); comma != std::string::npos)
      n[line.substr(0, comma)] = std::atoi(line.c_str() + comma + 1);
  return n;
}

// Audio packs of one stream (0x80-0x87 AC-3 and 0xA0-0xA7 LPCM in private stream 1; 0xC0-0xC7
// MPEG) in the cells that title `title` (numbered in the title table) plays, read through libdvdread.
int AudioPacksOfTitle(const std::string& dvd, int title, int id) {
  static const dvd_logger_cb quiet = {[](void*, dvd_logger_level_t, const char*, va_list) {}};
  std::unique_ptr<dvd_reader_t, void (*)(dvd_reader_t*)> r(DVDOpen2(nullptr, &quiet, dvd.c_str()), &DVDClose);
  if (!r) return -1;
  std::unique_ptr<ifo_handle_t, void (*)(ifo_handle_t*)> vmg(ifoOpen(r.get(), 0), &ifoClose);
  if (!vmg || title < 1 || title > vmg->tt_srpt->nr_of_srpts) return -1;
  const title_info_t& t = vmg->tt_srpt->title[title - 1];
  std::unique_ptr<ifo_handle_t, void (*)(ifo_handle_t*)> vts(ifoOpen(r.get(), t.title_set_nr), &ifoClose);
  std::unique_ptr<dvd_file_t, void (*)(dvd_file_t*)> vobs(
      DVDOpenFile(r.get(), t.title_set_nr, DVD_READ_TITLE_VOBS), &DVDCloseFile);
  if (!vts || !vobs) return -1;
  const ttu_t& ttu = vts->vts_ptt_srpt->title[t.vts_ttn - 1];
  std::vector<std::pair<uint32_t, uint32_t>> cells;
  for (int c = 0; c < ttu.nr_of_ptts; ++c) {
    const pgc_t* pgc = vts->vts_pgcit->pgci_srp[ttu.ptt[c].pgcn - 1].pgc;
    for (int k = 0; k < pgc->nr_of_cells; ++k)
      cells.emplace_back(uint32_t{pgc->cell_playback[k].first_sector},
                         uint32_t{pgc->cell_playback[k].last_sector});
  }
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  int n = 0;
  std::vector<uint8_t> p(DVD_VIDEO_LB_LEN);
  for (const auto& [first, last] : cells)
    for (uint32_t s = first; s <= last; ++s) {
      if (DVDReadBlocks(vobs.get(), static_cast<int>(s), 1, p.data()) != 1) return -1;
      const size_t pes = 14 + (p[13] & 7);
      if (pes + 9 >= p.size() || p[pes] || p[pes + 1] || p[pes + 2] != 1) continue;
      if (p[pes + 3] == 0xBD) {
        const size_t sub = pes + 9 + p[pes + 8];
        n += sub < p.size() && p[sub] == id;
      } else {
        n += p[pes + 3] == id;
      }
    }
  return n;
}

// The audio streams lsdvd lists for each title of a DVD folder, in title order ("en,fr").
std::vector<std::string> LsdvdAudio(const std::string& dvd) {
  const RunResult r = RunProgram({"lsdvd", "-a", dvd});
  std::vector<std::string> titles;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Title: ")) titles.emplace_back();
    const size_t at = line.find("Language: ");
    if (at != std::string::npos && !titles.empty() && line.find("Audio: ") != std::string::npos)
      titles.back() += (titles.back().empty() ? "" : ",") + line.substr(at + 10, 2);
  }
  return titles;
}

// Each title's audio choice holds for that title, in a title set whose two titles (the "dubbed"
// disc: en/AC-3 and fr/AC-3 in both) choose apart: French unticked on the movie alone leaves the
// movie's chain and its cells without French and the extra with it. A title left out (a stub, a
// still without sound) keeps no words for streams it no longer has. libdvdread reads the copies
// without a word.
TEST(Squeeze, EachTitleKeepsItsOwnAudioChoice) {
  std::string why;
  const std::string src = DvdFixture("dubbed", &why);
  if (src.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(LsdvdAudio(src), (std::vector<std::string>{"en,fr", "en,fr"}));
  ASSERT_GT(AudioPacksOfTitle(src, 1, 0x81), 0);
  const int frenchOfExtra = AudioPacksOfTitle(src, 2, 0x81);
  ASSERT_GT(frenchOfExtra, 0);
  auto untickFrenchOfMovie = [](IDVDCompactor3* e) {
    com::ComPtr<IDVDTitle3> t;
    e->TitleGetAt(0, t.Put());
    t->put_audioTrackNumber(1);
    t->put_audioTrackUsed(VARIANT_FALSE);
  };
  auto stubExtra = [](IDVDCompactor3* e) {
    com::ComPtr<IDVDTitle3> t;
    e->TitleGetAt(1, t.Put());
    t->put_ShrinkMode(kShrinkStub);
  };
  const struct {
    const char* what;
    LONG mode;
    std::function<void(IDVDCompactor3*)> select;
    std::vector<std::string> lsdvd;
    int frenchOfMovie, frenchOfExtra;
  } cases[] = {
      {"entire, French off the movie", kCopyEntire, untickFrenchOfMovie, {"en", "en,fr"}, 0, frenchOfExtra},
      {"custom, the extra a stub", kCopyCustom, stubExtra, {"en,fr", ""}, AudioPacksOfTitle(src, 1, 0x81), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Squeezed s = Squeeze(src, 1.1, c.select, c.mode);
    ASSERT_FALSE(s.states.empty());
    ASSERT_EQ(s.states.back(), kStateDone);
    EXPECT_EQ(LsdvdAudio(s.out), c.lsdvd);
    EXPECT_EQ(AudioPacksOfTitle(s.out, 1, 0x81), c.frenchOfMovie);
    EXPECT_EQ(AudioPacksOfTitle(s.out, 2, 0x81), c.frenchOfExtra);
    EXPECT_GT(AudioPacksOfTitle(s.out, 1, 0x80), 0);
    EXPECT_EQ(LibdvdreadWarnings(s.out), "");
    EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), s.out}).out, "ok\n");
  }
}

// A cell two titles share: the "dubbed" disc with the extra's program chain made to play the
// movie's second cell. French unticked on the movie alone stays in that cell, which the extra plays
// with French; koa-squeeze says so, and the copy lists French for the extra alone.
TEST(Squeeze, ASharedCellKeepingAStreamIsSaid) {
  std::string why;
  const std::string dubbed = DvdFixture("dubbed", &why);
  if (dubbed.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const std::string src = ScratchDir("shared-cell") + "/dvd";
  CopyTree(dubbed, src);
  for (const char* name : {"VTS_01_0.IFO", "VTS_01_0.BUP"}) {
    std::vector<uint8_t> b = ReadFile(src + "/VIDEO_TS/" + name);
    ASSERT_GE(b.size(), 0x1824u);
    // The movie's chain lies at 0x1018 (cell 2's playback entry at 0x112E, its position at 0x114A),
    // the extra's at 0x114E (its cell at 0x124C, position at 0x1264, playback time at 0x1152): the
    // extra plays the movie's cell 2 for as long, and its time map holds no entries.
    std::copy_n(b.begin() + 0x112E, 24, b.begin() + 0x124C);
    std::copy_n(b.begin() + 0x114A, 4, b.begin() + 0x1264);
    std::copy_n(b.begin() + 0x1132, 4, b.begin() + 0x1152);
    b[0x1822] = b[0x1823] = 0;
    WriteFile(src + "/VIDEO_TS/" + name, b);
  }
  ASSERT_EQ(RunProgram({Tool("koa-dvdcheck"), src}).out, "ok\n");
  const std::string out = ScratchDir("shared-cell-copy") + "/dvd";
  const RunResult r = RunProgram({Tool("koa-squeeze"), src, out, "--size",
                                  std::to_string(VideoTsKBytes(src) * 11 / 10), "--audio", "1:en"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("koa-squeeze: title 1 leaves out audio stream 2 (fr/AC3), but its packs stay in the "
                       "cells it shares with title 2, which keeps it\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(LsdvdAudio(out), (std::vector<std::string>{"en", "en,fr"}));
  EXPECT_GT(AudioPacksOfTitle(out, 2, 0x81), 0);
  EXPECT_EQ(LibdvdreadWarnings(out), "");
  EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), out}).out, "ok\n");
}

// Title set 1 of the "menus" disc holds the movie (title 1) and an extra (title 2), both with
// en/AC-3 and de/MPEG. Deutsch unticked on the movie leaves the copy unless a title copied whole
// keeps it: a title left out (a stub) does not. libdvdread opens every mode's copy without a word.
TEST(Squeeze, UntickedAudioStaysOnlyForATitleCopiedWhole) {
  std::string why;
  const std::string src = DvdFixture("menus", &why);
  if (src.empty()) GTEST_SKIP() << why;
  auto untickDeutsch = [](std::function<void(IDVDCompactor3*)> more) {
    return [=](IDVDCompactor3* e) {
      com::ComPtr<IDVDTitle3> t;
      e->TitleGetAt(0, t.Put());
      t->put_audioTrackNumber(1);
      t->put_audioTrackUsed(VARIANT_FALSE);
      if (more) more(e);
    };
  };
  auto stubExtra = [](IDVDCompactor3* e) {
    com::ComPtr<IDVDTitle3> t;
    e->TitleGetAt(1, t.Put());
    t->put_ShrinkMode(kShrinkStub);
  };
  const struct {
    const char* what;
    LONG mode;
    std::function<void(IDVDCompactor3*)> select;
    bool deutsch;  // its packets stay in VTS_01_1.VOB
  } cases[] = {
      {"without extras: the extra is a stub", kCopyNoExtras, untickDeutsch({}), false},
      {"user defined: the extra is a stub", kCopyCustom, untickDeutsch(stubExtra), false},
      {"only the movie: the extra is left out", kCopyMovieOnly, untickDeutsch({}), false},
      {"entire: the extra keeps it in its own cells", kCopyEntire, untickDeutsch({}), true},
  };
  const std::map<std::string, int> source = Packets(src + "/VIDEO_TS/VTS_01_1.VOB");
  ASSERT_GT(source.at("0x1c0"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Squeezed s = Squeeze(src, 1.1, c.select, c.mode);
    ASSERT_FALSE(s.states.empty());
    ASSERT_EQ(s.states.back(), kStateDone);
    std::map<std::string, int> got = Packets(s.out + "/VIDEO_TS/VTS_01_1.VOB");
    EXPECT_GT(got["0x80"], 0);
    if (c.deutsch) {
      // The movie's choice holds for the movie: only the extra's cells keep Deutsch.
      EXPECT_GT(got["0x1c0"], 0);
      EXPECT_LT(got["0x1c0"], source.at("0x1c0"));
      EXPECT_EQ(AudioPacksOfTitle(s.out, 1, 0xC0), 0);
      EXPECT_EQ(AudioPacksOfTitle(s.out, 2, 0xC0), AudioPacksOfTitle(src, 2, 0xC0));
    } else {
      EXPECT_EQ(got["0x1c0"], 0);
    }
    // A stream left out leaves nothing behind in the program chains that libdvdread doubts.
    EXPECT_EQ(LibdvdreadWarnings(s.out), "");
    const RunResult info = RunProgram({Tool("koa-squeeze"), "--info", s.out});
    EXPECT_NE(info.out.find("title 1 seconds=4.000 chapters=2 audio=en/AC3\n"), std::string::npos)
        << info.out;
  }
}

// The "dubbed" disc: a movie and an extra, each with en/AC-3 and fr/AC-3 (streams 0x80 and 0x81,
// the program chains' audio control words 8000 8100). French unticked on both titles, in every
// mode: the copy carries no French packets and lists English alone, and libdvdread reads its IFOs
// without a word (an absent stream's control word holds nothing).
TEST(Squeeze, AStreamUntickedInEveryModeLeavesNothingBehind) {
  std::string why;
  const std::string src = DvdFixture("dubbed", &why);
  if (src.empty()) GTEST_SKIP() << why;
  auto untickFrench = [](IDVDCompactor3* e) {
    for (LONG i = 0; i < 2; ++i) {
      com::ComPtr<IDVDTitle3> t;
      e->TitleGetAt(i, t.Put());
      t->put_audioTrackNumber(1);
      t->put_audioTrackUsed(VARIANT_FALSE);
    }
  };
  ASSERT_GT(Packets(src + "/VIDEO_TS/VTS_01_1.VOB")["0x81"], 0);
  for (const LONG mode : {kCopyEntire, kCopyNoExtras, kCopyMovieOnly, kCopyCustom}) {
    SCOPED_TRACE(mode);
    const Squeezed s = Squeeze(src, 1.1, untickFrench, mode);
    ASSERT_FALSE(s.states.empty());
    ASSERT_EQ(s.states.back(), kStateDone);
    std::map<std::string, int> got = Packets(s.out + "/VIDEO_TS/VTS_01_1.VOB");
    EXPECT_GT(got["0x80"], 0);
    EXPECT_EQ(got["0x81"], 0);
    EXPECT_EQ(LibdvdreadWarnings(s.out), "");
    const RunResult info = RunProgram({Tool("koa-squeeze"), "--info", s.out});
    EXPECT_NE(info.out.find("title 1 seconds=4.000 chapters=2 audio=en/AC3\n"), std::string::npos)
        << info.out;
  }
}

TEST(Squeeze, TargetsBelowTheFloorEndTheJobWithNothingWritten) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  // All of these lie below the planned floor (0.4 of the NTSC titles is reached, in fine steps).
  for (auto [kind, share] : {std::pair{"ntsc", 0.2}, std::pair{"pal", 0.25}, std::pair{"pal", 0.05}}) {
    SCOPED_TRACE(std::string(kind) + " " + std::to_string(share));
    const Squeezed s = Squeeze(DvdFixture(kind), share);
    ASSERT_FALSE(s.states.empty());
    EXPECT_TRUE(s.states.back() == kStateQualityTooLow || s.states.back() == kStateCannotReach)
        << s.states.back();
    EXPECT_EQ(std::distance(fs::directory_iterator(s.out), {}), 0);
  }
}

// Video coded at the coarsest quantiser cannot shrink: a size the plan allows (above the floor)
// ends, once measured, with "cannot be reached" and nothing written.
TEST(Squeeze, VideoThatCannotShrinkEndsWithTheSizeNotReached) {
  std::string why;
  const std::string src = DvdFixture("coarse", &why);
  if (src.empty()) GTEST_SKIP() << why;
  const Squeezed s = Squeeze(src, 0.8);
  ASSERT_FALSE(s.states.empty());
  EXPECT_EQ(s.states.back(), kStateCannotReach);
  EXPECT_EQ(std::count(s.states.begin(), s.states.end(), kStateDone), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.out), {}), 0);
}

// "Cannot be reached" names the smallest size the squeeze reached, and that size can be asked.
TEST(Squeeze, TheSizeNotReachedNamesTheSmallestReached) {
  std::string why;
  const std::string src = DvdFixture("coarse", &why);
  if (src.empty()) GTEST_SKIP() << why;
  RegisterEngine();
  const uint64_t kb = VideoTsKBytes(src);
  const std::string out = ScratchDir("cannot-reach");
  const RunResult r =
      RunProgram({Tool("koa-squeeze"), src, out + "/a", "--size", std::to_string(kb * 8 / 10)});
  EXPECT_NE(r.status, 0);
  const std::string said = "the asked size cannot be reached: the smallest size the squeeze reached is ";
  const size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  const long reached = std::atol(r.err.c_str() + at + said.size());
  EXPECT_NE(r.err.find(std::to_string(reached) + " KB (state 207)"), std::string::npos) << r.err;
  EXPECT_GT(reached, static_cast<long>(kb * 8 / 10));
  EXPECT_LE(reached, static_cast<long>(kb));
  const RunResult again =
      RunProgram({Tool("koa-squeeze"), src, out + "/b", "--size", std::to_string(reached)});
  EXPECT_EQ(again.status, 0) << again.err;
}

// A selection that fits the asked size is copied bit for bit in every mode, also when the ask is
// exactly the disc's size: its title VOBs are the source's. (Without menus, a fresh title table
// planned larger than it comes had a single title requantised at that ask.)
TEST(Squeeze, ASelectionThatFitsIsCopiedBitForBit) {
  std::string why;
  const struct {
    const char* kind;
    LONG mode;
  } cases[] = {{"ntsc", kCopyEntire},  {"ntsc", kCopyCustom},      {"menus", kCopyEntire},
               {"menus", kCopyCustom}, {"coarse", kCopyMovieOnly}, {"join", kCopyMovieOnly}};
  for (const auto& c : cases) {
    const std::string src = DvdFixture(c.kind, &why);
    if (src.empty()) GTEST_SKIP() << why;
    SCOPED_TRACE(std::string(c.kind) + " mode " + std::to_string(c.mode));
    const Squeezed s = Squeeze(src, 1.0, {}, c.mode);
    ASSERT_FALSE(s.states.empty());
    ASSERT_EQ(s.states.back(), kStateDone);
    EXPECT_EQ(std::count(s.states.begin(), s.states.end(), kStateQualityWarning), 0);
    for (auto& e : fs::directory_iterator(fs::path(src) / "VIDEO_TS")) {
      const std::string n = e.path().filename().string();
      if (!n.starts_with("VTS_") || !n.ends_with(".VOB") || n[7] == '0') continue;
      EXPECT_TRUE(ReadFile(e.path().string()) == ReadFile(s.out + "/VIDEO_TS/" + n)) << n;
    }
    EXPECT_LE(FolderBytes(fs::path(s.out) / "VIDEO_TS"), VideoTsKBytes(src) * 1024);
    EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), s.out}).out, "ok\n");
  }
}

// Each share of src squeezes to a copy within 1 % under its size that koa-dvdcheck finds sound.
// (A fresh title table, in the mode without menus, is planned up to 32 KB larger than it comes.)
void ExpectSoundCopiesOnTheSize(const std::string& src, std::initializer_list<double> shares,
                                LONG mode = kCopyEntire) {
  for (double share : shares) {
    SCOPED_TRACE(share);
    const Squeezed s = Squeeze(src, share, {}, mode);
    ASSERT_FALSE(s.states.empty());
    ASSERT_EQ(s.states.back(), kStateDone);
    const double target = static_cast<double>(FolderBytes(fs::path(src) / "VIDEO_TS")) / 1024 * share;
    const double got = static_cast<double>(FolderBytes(fs::path(s.out) / "VIDEO_TS")) / 1024;
    EXPECT_LE(got, target);
    EXPECT_GE(got, target * 0.99 - (mode == kCopyMovieOnly ? 32 : 0));
    EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), s.out}).out, "ok\n");
  }
}

// A title whose end squeezes far unlike the rest (a still picture, then heavy motion): the end of
// the pass is run again on what its own runs show, and the copy lands on the size. (On the plan's
// slope alone this disc at 60 and 62 % ended "cannot be reached" after three whole passes; on the
// slope of a shorter end, 60 % came out 7 % under.)
TEST(Squeeze, AnEndUnlikeTheRestOfTheTitleStillLandsOnTheSize) {
  std::string why;
  const std::string src = DvdFixture("changing", &why);
  if (src.empty()) GTEST_SKIP() << why;
  // 95 %: factors near 1, where the output hardly grows when the factor falls, so a pass planned
  // too far under the size cannot climb back.
  ExpectSoundCopiesOnTheSize(src, {0.60, 0.62, 0.95});
}

// A title set of a steady picture stops shrinking early (every picture takes a pack); beside a set
// of grain that squeezes only at high factors, the cut planned across the sets must not count on
// the steady set shrinking further, and the search on a sample of slices must see its floor.
TEST(Squeeze, ASetThatStopsShrinkingLeavesTheRestToTheOtherSet) {
  std::string why;
  const std::string src = DvdFixture("steady", &why);
  if (src.empty()) GTEST_SKIP() << why;
  // 59.06 %: the steady set lands a step over its part, and the passes planned again at factors
  // a little coarser all give the same bytes.
  ExpectSoundCopiesOnTheSize(src, {0.5906, 0.70, 0.80});
}

// A title set of uneven units: its first half shrinks, its second is at the coarsest quantiser
// already, and six units of that half (among those the search's sample passes over) are 2.5 times
// the size of their neighbours; beside it a light set that shrinks far. The sample has to stand for
// the units it passes over by their bytes, a pass over its size has to be corrected by the units
// before an end that cannot shrink, and the cut planned across the sets may take the light set
// below the share at which a set planned alone is given up. Each of these sizes ended "cannot be
// reached" before; the floors lie at about 63 % of the disc, and 60 % for the movie alone.
TEST(Squeeze, UnevenUnitsAndAnEndThatCannotShrinkStillLandOnTheSize) {
  std::string why;
  const std::string src = DvdFixture("uneven", &why);
  if (src.empty()) GTEST_SKIP() << why;
  ExpectSoundCopiesOnTheSize(src, {0.66});
  ExpectSoundCopiesOnTheSize(src, {0.61, 0.64}, kCopyMovieOnly);
}

// A title whose output falls in a cliff: between factors a few percent apart nearly every slice
// crosses a rounding step at once, and the search ran out of rounds with the target between its
// points. 54 % landed at 91 % of the size (the pass started at the nearer point, under it, and
// its steering could not climb back); the sizes around it landed.
TEST(Squeeze, SizesOnACliffOfTheOutputStillLandOnTheSize) {
  std::string why;
  const std::string src = DvdFixture("cliff", &why);
  if (src.empty()) GTEST_SKIP() << why;
  ExpectSoundCopiesOnTheSize(src, {0.54});
}

TEST(Squeeze, ModesLeaveTitlesOutAsStubsOrWithAFreshTitleTable) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  const std::string src = DvdFixture("pal");
  auto setTitle2 = [](VARIANT_BOOL used, LONG shrink) {
    return [=](IDVDCompactor3* e) {
      com::ComPtr<IDVDTitle3> t1, t2;
      e->TitleGetAt(0, t1.Put());
      e->TitleGetAt(1, t2.Put());
      t1->put_Used(used ? VARIANT_FALSE : VARIANT_TRUE);
      t2->put_Used(used);
      t2->put_ShrinkMode(shrink);
    };
  };
  const struct {
    const char* what;
    LONG mode;
    std::function<void(IDVDCompactor3*)> select;
    std::vector<int> frames;  // per title VOB of the copy
    bool menus;
  } cases[] = {
      {"no extras: title 2 a stub", kCopyNoExtras, {}, {150, 1}, true},
      {"custom: title 2 at shrink mode 2", kCopyCustom, setTitle2(VARIANT_TRUE, kShrinkStub), {150, 1}, true},
      {"movie only: title 2 alone", kCopyMovieOnly, setTitle2(VARIANT_TRUE, kShrinkNone), {50}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Squeezed s = Squeeze(src, 0.75, c.select, c.mode);
    ASSERT_FALSE(s.states.empty());
    ASSERT_EQ(s.states.back(), kStateDone);
    EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), s.out}).out, "ok\n");
    for (size_t v = 0; v < c.frames.size(); ++v) {
      const std::string vob = s.out + "/VIDEO_TS/VTS_0" + std::to_string(v + 1) + "_1.VOB";
      EXPECT_EQ(Frames(vob), c.frames[v]) << vob;
    }
    EXPECT_FALSE(fs::exists(s.out + "/VIDEO_TS/VTS_0" + std::to_string(c.frames.size() + 1) + "_0.IFO"));
    EXPECT_EQ(fs::exists(s.out + "/VIDEO_TS/VIDEO_TS.VOB"), c.menus);
    const RunResult info = RunProgram({Tool("koa-squeeze"), "--info", s.out});
    EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), static_cast<long>(c.frames.size()) + 1)
        << info.out;
    if (c.menus) {
      // The menu and its button commands are the source's.
      EXPECT_EQ(ReadFile(s.out + "/VIDEO_TS/VIDEO_TS.VOB"), ReadFile(src + "/VIDEO_TS/VIDEO_TS.VOB"));
      // And they still jump to their titles, the stub's included: the stub is a still of one
      // picture that stays as long as the extra played (2 s); the time the IFO gives each title
      // is the time its units cover.
      for (int button : {1, 2}) {
        SCOPED_TRACE(button);
        const Played p = PlayAfterButton(s.out, button);
        EXPECT_EQ(p.title, button);
        EXPECT_EQ(p.stillSeconds, button == 2 ? 2 : -1);
        EXPECT_EQ(p.ifoTicks, button == 2 ? 3600 : 6 * 90000);
        if (button == 2) {
          EXPECT_EQ(p.navTicks, p.ifoTicks);
        } else
          EXPECT_NEAR(p.navTicks, p.ifoTicks, 3600);  // the movie's last unit ends with its audio
      }
    }
  }
}

// A title left out whose cells form an angle block (interleaved, so not to be rewritten) keeps
// them as they are. dvdauthor writes no angle blocks: the extra's one cell is marked as one.
TEST(Squeeze, AngleCellsOfATitleLeftOutAreCopiedAsTheyAre) {
  std::string why;
  if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why;
  const std::string src = ScratchDir("angles") + "/dvd";
  fs::copy(DvdFixture("pal"), src, fs::copy_options::recursive);
  for (const char* name : {"VTS_02_0.IFO", "VTS_02_0.BUP"}) {
    const std::string path = src + "/VIDEO_TS/" + name;
    std::vector<uint8_t> ifo = ReadFile(path);
    auto be = [&](size_t at, int n) {
      uint32_t v = 0;
      for (int i = 0; i < n; ++i) v = v << 8 | ifo.at(at + static_cast<size_t>(i));
      return v;
    };
    const size_t pgcit = size_t{be(0xCC, 4)} * 2048;
    const size_t pgc = pgcit + be(pgcit + 8 + 4, 4);                    // the first program chain
    const size_t cell = pgc + be(pgc + 0xE8, 2);                        // its first cell
    ifo.at(cell) = static_cast<uint8_t>((ifo.at(cell) & 0x0F) | 0x50);  // first cell of an angle block
    WriteFile(path, ifo);
  }
  const Squeezed s = Squeeze(src, 0.9, {}, kCopyNoExtras);
  ASSERT_FALSE(s.states.empty());
  ASSERT_EQ(s.states.back(), kStateDone);
  // A block of one cell has no last cell: the check names that on the disc and on the copy alike,
  // which keeps it as the disc has it.
  const std::string onDisc = RunProgram({Tool("koa-dvdcheck"), src}).out;
  EXPECT_NE(onDisc.find("angle block"), std::string::npos) << onDisc;
  EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), s.out}).out, onDisc);
  EXPECT_EQ(Frames(s.out + "/VIDEO_TS/VTS_02_1.VOB"), 50);  // whole, not a stub
}

TEST(Squeeze, AStopEndsWithOne201AndLeavesNothing) {
  std::string why;
  if (DvdFixture("ntsc", &why).empty()) GTEST_SKIP() << why;
  const std::string out = ScratchDir("stopped");
  Engine eng;
  ASSERT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr(DvdFixture("ntsc"))));
  while (eng.sink.Next(std::chrono::milliseconds(0)) >= 0) {
  }
  eng.e->put_OutputSize(2000);
  ASSERT_EQ(S_OK, eng.e->SaveToFolder(com::Bstr(out)));
  eng.e->SetProcessState(kProcessPause);
  eng.e->SetProcessState(kProcessStop);
  const auto states = eng.sink.UntilEnd();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kStateCopyError);
  EXPECT_EQ(eng.sink.Next(std::chrono::milliseconds(300)), -1);  // nothing after the end state
  EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 0);
}

}  // namespace
}  // namespace koa::engine::test
