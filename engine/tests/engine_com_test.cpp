// The squeeze engine as its callers meet it: created by ProgID, DVDs authored at test time.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/dvd/pack.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"

namespace fs = std::filesystem;

namespace koa::engine::test {
namespace {

// Returns the fixture's folder through DvdFixture. When it cannot be had, it records a non-fatal
// failure with DvdFixture's reason and returns an empty path, so the test goes on and its later
// opens fail instead of stopping here.
std::string Fixture(const char* kind) {
  std::string why;
  std::string dir = DvdFixture(kind, &why);
  if (dir.empty()) ADD_FAILURE() << why;
  return dir;
}

// Skips the calling test, with DvdFixture's reason, when the "pal" fixture cannot be had.
// GTEST_SKIP returns from the function it is written in, so this has to be a macro that expands
// inside the test body; do/while(0) makes it a single statement.
#define NEED_TOOLS()                                          \
  do {                                                        \
    std::string why;                                          \
    if (DvdFixture("pal", &why).empty()) GTEST_SKIP() << why; \
  } while (0)

// A language code packs two letters as high byte then low byte: 0x656E gives "en". A code of 0
// gives "--".
std::string Lang(SHORT c) {
  return c ? std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)} : "--";
}

// "en/AC3,fr/MPEG" for a title.
std::string AudioOf(IDVDTitle3* t) {
  LONG n = 0;
  // The language and codec getters take no index, so each track is selected with
  // put_audioTrackNumber before it is read. The codec BSTR is freed once it has been turned into
  // UTF-8.
  t->get_audioTracksCount(&n);
  std::string s;
  for (LONG j = 0; j < n; ++j) {
    EXPECT_EQ(S_OK, t->put_audioTrackNumber(j));
    SHORT code = 0;
    BSTR codec = nullptr;
    t->get_audioLanguageCode(&code);
    t->get_audioCodecName(&codec);
    s += (j ? "," : "") + Lang(code) + "/" + com::Utf8FromBstr(codec);
    SysFreeString(codec);
  }
  return s;
}

// Each fixture's titles are checked in the order TitleGetAt gives them. "ntsc" is opened through
// its VIDEO_TS folder and "pal" through the disc folder, so both forms must open with S_OK.
TEST(EngineOpen, TitlesInTableOrderWithTheirStreams) {
  NEED_TOOLS();
  struct Want {
    double seconds;
    LONG chapters;
    const char* audio;
    LONG subpictures;
    bool used;
  };
  const struct {
    const char* kind;
    const char* folder;  // what OpenFromFolder is given, under the fixture
    std::vector<Want> titles;
  } cases[] = {
      {"pal", "", {{6, 3, "en/AC3,fr/MPEG,de/LPCM", 1, true}, {2, 1, "en/AC3", 0, false}}},
      {"ntsc", "VIDEO_TS", {{4, 2, "en/AC3", 0, true}, {2, 1, "en/AC3", 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Engine eng;
    const std::string dir = Fixture(c.kind);
    ASSERT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr((fs::path(dir) / c.folder).string())));
    LONG count = 0, movies = 0, index = -1, kb = 0;
    eng.e->get_TitlesCount(&count);
    ASSERT_EQ(count, static_cast<LONG>(c.titles.size()));
    eng.e->get_MovieTitlesCount(&movies);
    // Exactly one title is the movie, and it is index 0; in each Want list only that title is
    // expected to be used.
    ASSERT_EQ(movies, 1);
    eng.e->MovieTitleIndexGetAt(0, &index);
    EXPECT_EQ(index, 0);
    eng.e->get_InputSize(&kb);
    uint64_t bytes = 0;
    for (auto& f : fs::directory_iterator(fs::path(dir) / "VIDEO_TS")) bytes += f.file_size();
    // InputSize is the VIDEO_TS bytes in kilobytes, rounded up: 2049 bytes give (2049 + 1023) /
    // 1024 = 3.
    EXPECT_EQ(kb, static_cast<LONG>((bytes + 1023) / 1024));
    for (LONG i = 0; i < count; ++i) {
      com::ComPtr<IDVDTitle3> t;
      ASSERT_EQ(S_OK, eng.e->TitleGetAt(i, t.Put()));
      const Want& w = c.titles[static_cast<size_t>(i)];
      double seconds = 0;
      LONG chapters = 0, subs = 0, shrink = -1;
      VARIANT_BOOL used = 0, audioUsed = 0;
      t->get_Duration(&seconds);
      t->get_chaptersCount(&chapters);
      t->get_subpicturesCount(&subs);
      t->get_Used(&used);
      t->get_ShrinkMode(&shrink);
      EXPECT_NEAR(seconds, w.seconds, 0.05);
      EXPECT_EQ(chapters, w.chapters);
      EXPECT_EQ(AudioOf(t.Get()), w.audio);
      EXPECT_EQ(subs, w.subpictures);
      EXPECT_EQ(used != 0, w.used);
      EXPECT_EQ(shrink, 0);
      // This reads the track that AudioOf selected last, so it checks only the last audio track of
      // each title.
      t->get_audioTrackUsed(&audioUsed);
      EXPECT_EQ(audioUsed, VARIANT_TRUE);
    }
    com::ComPtr<IDVDTitle3> none;
    // An index equal to the count is one past the end: it must fail and leave the out pointer
    // null.
    EXPECT_TRUE(FAILED(eng.e->TitleGetAt(count, none.Put())));
    EXPECT_FALSE(none);
    // Opening reports its progress, up to 100 %.
    const auto states = eng.sink.All();
    // States come from All(), which keeps every state reported, so this check does not depend on
    // what Next has already taken off the queue.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateOpening + 100);
  }
}

// A title's used flag and track 1's used flag are cleared, then the same folder is opened again.
// Both must read as used afterwards, so choices made before a reopen do not carry over.
TEST(EngineOpen, ReopeningResetsTheSelection) {
  NEED_TOOLS();
  Engine eng;
  const std::string dir = Fixture("pal");
  ASSERT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr(dir)));
  com::ComPtr<IDVDTitle3> t;
  eng.e->TitleGetAt(0, t.Put());
  t->put_Used(VARIANT_FALSE);
  t->put_audioTrackNumber(1);
  t->put_audioTrackUsed(VARIANT_FALSE);
  ASSERT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr(dir)));
  com::ComPtr<IDVDTitle3> again;
  eng.e->TitleGetAt(0, again.Put());
  VARIANT_BOOL used = 0;
  again->get_Used(&used);
  EXPECT_EQ(used, VARIANT_TRUE);
  again->put_audioTrackNumber(1);
  again->get_audioTrackUsed(&used);
  EXPECT_EQ(used, VARIANT_TRUE);
}

TEST(EngineOpen, WhatIsNoDvdIsAnOpenError) {
  NEED_TOOLS();
  // Four folders that are not DVDs: one never created, one empty, one with damaged title-set
  // tables, and one with a cut VMG. Each must fail to open, leave zero titles, and make a later
  // save fail.
  const std::string scratch = ScratchDir("open-errors");
  fs::create_directories(scratch + "/empty");
  CopyTree(Fixture("pal"), scratch + "/damaged");
  // A title-set IFO whose tables point past its end.
  auto ifo = ReadFile(scratch + "/damaged/VIDEO_TS/VTS_01_0.IFO");
  ASSERT_GT(ifo.size(), 0xD0u);
  for (size_t at : {0xC8, 0xCC, 0xD0}) PutBe32(&ifo[at], 0x7FFFFFF0);
  WriteFile(scratch + "/damaged/VIDEO_TS/VTS_01_0.IFO", ifo);
  // The backup gets the same damaged bytes, so the open cannot fall back to a sound copy.
  WriteFile(scratch + "/damaged/VIDEO_TS/VTS_01_0.BUP", ifo);
  CopyTree(Fixture("pal"), scratch + "/truncated");
  fs::resize_file(scratch + "/truncated/VIDEO_TS/VIDEO_TS.IFO", 100);
  // The VMG and its backup are both cut to 100 bytes, for the same reason.
  fs::resize_file(scratch + "/truncated/VIDEO_TS/VIDEO_TS.BUP", 100);
  for (const char* sub : {"missing", "empty", "damaged", "truncated"}) {
    SCOPED_TRACE(sub);
    Engine eng;
    EXPECT_TRUE(FAILED(eng.e->OpenFromFolder(com::Bstr(scratch + "/" + sub))));
    LONG count = -1;
    eng.e->get_TitlesCount(&count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(FAILED(eng.e->SaveToFolder(com::Bstr(scratch + "/out"))));
  }
}

TEST(EngineSave, AmpleSizeGivesByteIdenticalFiles) {
  NEED_TOOLS();
  const std::string src = Fixture("pal");
  const std::string out = ScratchDir("straight");
  Engine eng;
  ASSERT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr(src)));
  // This drains the states left from opening without waiting (Next returns -1 once the queue is
  // empty), so UntilEnd below sees only the save's states.
  while (eng.sink.Next(std::chrono::milliseconds(0)) >= 0) {
  }
  eng.e->SetMode(kCopyEntire);
  eng.e->put_OutputSize(4370 * 1024);
  ASSERT_EQ(S_OK, eng.e->SaveToFolder(com::Bstr(out)));
  const auto states = eng.sink.UntilEnd();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kStateDone);
  double p = 0;
  eng.e->get_ProgressState(&p);
  EXPECT_EQ(p, 100);
  size_t files = 0;
  for (auto& f : fs::directory_iterator(fs::path(src) / "VIDEO_TS")) {
    ++files;
    EXPECT_EQ(ReadFile(f.path()), ReadFile(fs::path(out) / "VIDEO_TS" / f.path().filename())) << f.path();
  }
  // The same file count on both sides means the output's VIDEO_TS holds nothing beyond the
  // source's files.
  EXPECT_EQ(files,
            static_cast<size_t>(std::distance(fs::directory_iterator(fs::path(out) / "VIDEO_TS"), {})));
  EXPECT_TRUE(fs::is_directory(fs::path(out) / "AUDIO_TS"));
  // Nothing else: the staging folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2);
}

TEST(EngineSave, ProtectedContentEndsWith209AndWritesNothing) {
  NEED_TOOLS();
  const std::string scratch = ScratchDir("protected");
  CopyTree(Fixture("pal"), scratch + "/dvd");
  // Scrambling bits on the first video pack of the movie.
  auto vob = ReadFile(scratch + "/dvd/VIDEO_TS/VTS_01_1.VOB");
  bool marked = false;
  // Only whole sectors are parsed, and the loop stops at the first video pack. One marked pack is
  // enough for the open to report DVD_PROTECTED.
  for (size_t at = 0; at + kSectorSize <= vob.size() && !marked; at += kSectorSize) {
    const PackInfo p = ParsePack(&vob[at]);
    if (p.kind != PackKind::kVideo) continue;
    vob[at + p.first.offset + 6] |= 0x10;
    marked = true;
  }
  ASSERT_TRUE(marked);
  WriteFile(scratch + "/dvd/VIDEO_TS/VTS_01_1.VOB", vob);
  Engine eng;
  ASSERT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr(scratch + "/dvd")));
  VARIANT v;
  ASSERT_EQ(S_OK, eng.e->GetAdditionalParam(com::Bstr("DVD_PROTECTED"), &v));
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  // The save call itself returns S_OK. The refusal arrives as the final state, kStateProtected,
  // and no VIDEO_TS folder is written.
  ASSERT_EQ(S_OK, eng.e->SaveToFolder(com::Bstr(scratch + "/out")));
  const auto states = eng.sink.UntilEnd();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kStateProtected);
  EXPECT_FALSE(fs::exists(scratch + "/out/VIDEO_TS"));

  Engine clean;
  // The untouched fixture reports DVD_PROTECTED as false, so the flag comes from the marked pack.
  ASSERT_EQ(S_OK, clean.e->OpenFromFolder(com::Bstr(Fixture("pal"))));
  ASSERT_EQ(S_OK, clean.e->GetAdditionalParam(com::Bstr("DVD_PROTECTED"), &v));
  EXPECT_EQ(v.boolVal, VARIANT_FALSE);
}

TEST(EngineSave, DispatchReachesTheSameMembers) {
  // Both members are reached through IDispatch names instead of the vtable. The lowercase
  // "titlescount" must also resolve to the TitlesCount property, and the ntsc fixture must give 2.
  NEED_TOOLS();
  Engine eng;
  DISPID ids[2] = {};
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"OpenFromFolder")};
  ASSERT_EQ(S_OK, eng.e->GetIDsOfNames(GUID_NULL, names, 1, 0, ids));
  com::Bstr path(Fixture("ntsc"));
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = path.Get();
  // One positional argument and no named ones. The BSTR stays owned by path, so arg is not
  // cleared.
  DISPPARAMS params{&arg, nullptr, 1, 0};
  ASSERT_EQ(S_OK, eng.e->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  LPOLESTR count[] = {const_cast<LPOLESTR>(u"titlescount")};
  ASSERT_EQ(S_OK, eng.e->GetIDsOfNames(GUID_NULL, count, 1, 0, ids));
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(S_OK,
            eng.e->Invoke(ids[0], GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 2);
}

TEST(KoaSqueezeTool, InfoLines) {
  NEED_TOOLS();
  // The tool runs as a separate program, so the engine is registered first.
  RegisterEngine();
  const char* b = std::getenv("KOA_BUILD_DIR");
  // The tool's path comes from KOA_BUILD_DIR, or from the current folder when that is unset.
  const RunResult r = RunProgram({std::string(b ? b : ".") + "/bin/koa-squeeze", "--info", Fixture("pal")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The authored size depends on the encoder and fonts of the machine: it is every file of VIDEO_TS.
  uint64_t bytes = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(Fixture("pal")) / "VIDEO_TS"))
    bytes += e.file_size();
  EXPECT_EQ(r.out, "input_kb=" + std::to_string((bytes + 1023) / 1024) +
                       " region_mask=0x00 protected=0\n"
                       "title 1 seconds=6.000 chapters=3 audio=en/AC3,fr/MPEG,de/LPCM\n"
                       "title 2 seconds=2.000 chapters=1 audio=en/AC3\n");
  const RunResult missing =
      RunProgram({std::string(b ? b : ".") + "/bin/koa-squeeze", "--info", "/nonexistent"});
  // A missing source must fail, with an error that names the "opening" step and the path.
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("opening /nonexistent"), std::string::npos) << missing.err;
}

// File names are bytes: a source and an output folder whose names are not UTF-8 are read and
// written under those very names (never as U+FFFD's bytes).
TEST(KoaSqueezeTool, NamesThatAreNotUtf8AreTheSameBytesOnDisk) {
  NEED_TOOLS();
  RegisterEngine();
  const char* b = std::getenv("KOA_BUILD_DIR");
  const std::string tool = std::string(b ? b : ".") + "/bin/koa-squeeze";
  const std::string scratch = ScratchDir("names-bytes");
  // A lone 0xFF byte is never valid UTF-8, so both names go through byte for byte. The last check
  // looks for a folder named with U+FFFD's UTF-8 bytes, EF BF BD.
  const std::string src = scratch + "/src\xFF", out = scratch + "/o2\xFF";
  CopyTree(Fixture("ntsc"), src);
  std::filesystem::create_directory(out);
  const RunResult info = RunProgram({tool, "--info", src});
  EXPECT_EQ(info.status, 0) << info.err;
  const RunResult copy = RunProgram({tool, src, out, "--size", "100000"});
  // The size asked for is large enough that the title VOB must come out identical to the source's.
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(out + "/VIDEO_TS/VTS_01_1.VOB"));
  EXPECT_EQ(ReadFile(out + "/VIDEO_TS/VTS_01_1.VOB"), ReadFile(src + "/VIDEO_TS/VTS_01_1.VOB"));
  EXPECT_FALSE(std::filesystem::exists(scratch + "/o2\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace koa::engine::test
