// Every copy mode's copy of a disc with menus plays as a viewer meets it: libdvdnav starts it at
// its first play, every menu button reached is pressed, and the titles the copy holds play.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"

namespace koa::engine::test {
namespace {

std::string Tool(const char* name) {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

// Sets Used (and, with menus, ShrinkMode) of the source's titles (0-based): `whole` are copied,
// the others left out.
std::function<void(IDVDCompactor3*)> Titles(std::vector<int> whole, bool menus) {
  return [=](IDVDCompactor3* e) {
    if (!menus) e->SetMode(kCopyMovieOnly);  // as the program does for a choice without the menus
    LONG count = 0;
    e->get_TitlesCount(&count);
    for (LONG i = 0; i < count; ++i) {
      com::ComPtr<IDVDTitle3> t;
      e->TitleGetAt(i, t.Put());
      const bool in = std::find(whole.begin(), whole.end(), i) != whole.end();
      t->put_Used(in || menus ? VARIANT_TRUE : VARIANT_FALSE);
      t->put_ShrinkMode(in ? kShrinkNone : kShrinkStub);
    }
  };
}

struct Mode {
  const char* name;
  LONG mode;
  std::function<void(IDVDCompactor3*)> select;
  // What the walk prints: its first run (first play, nothing pressed) and the titles played.
  const char* firstPlay;
  const char* played;
};

// The fixture "menus": the VMG menu (3 buttons) plays title 1 or shows the menus of title sets 1
// and 2; title set 1 has no root menu. Stubs (titles left out in the copy) still play as a still.
const Mode kModes[] = {
    {"entire", kCopyEntire, {}, "run : titles, menu of 3 buttons", "titles 1 2 3"},
    {"noextras", kCopyNoExtras, {}, "run : titles, menu of 3 buttons", "titles 1 2 3"},
    {"movie", kCopyMovieOnly, {}, "run : titles 1, stop", "titles 1"},
    {"custom", kCopyCustom, Titles({0, 2}, true), "run : titles, menu of 3 buttons", "titles 1 2 3"},
    // Titles 1 and 3 without the menus: title set 1 keeps title 2 as a stub, so title 3 is the
    // copy's title 3, played on from title 1.
    {"custom_without_menus", kCopyCustom, Titles({0, 2}, false), "run : titles 1 3, stop", "titles 1 3"},
};

class MenuWalk : public ::testing::TestWithParam<std::tuple<int, double>> {};

TEST_P(MenuWalk, TheCopyPlaysFromItsFirstPlayThroughEveryMenu) {
  const Mode& m = kModes[std::get<0>(GetParam())];
  const double share = std::get<1>(GetParam());
  std::string why;
  const std::string src = DvdFixture("menus", &why);
  if (src.empty()) GTEST_SKIP() << why;
  const std::string out = ScratchDir(std::string("walk-") + m.name);
  {
    Engine eng;
    ASSERT_EQ(S_OK, eng.e->OpenFromFolder(com::Bstr(src)));
    while (eng.sink.Next(std::chrono::milliseconds(0)) >= 0) {
    }
    LONG kb = 0;
    eng.e->get_InputSize(&kb);
    eng.e->SetMode(m.mode);
    eng.e->put_OutputSize(static_cast<LONG>(kb * share));
    if (m.select) m.select(eng.e.Get());
    ASSERT_EQ(S_OK, eng.e->SaveToFolder(com::Bstr(out)));
    long state = -1;
    for (;;) {
      state = eng.sink.Next();
      ASSERT_GE(state, 0) << "no end state";
      if (state == kStateQualityWarning) eng.e->SetProcessState(kProcessGoOn);
      if (IsEndState(state)) break;
    }
    ASSERT_EQ(state, kStateDone);
  }
  EXPECT_EQ(RunProgram({Tool("koa-dvdcheck"), out}).out, "ok\n");
  const RunResult walk = RunProgram({Tool("koa_dvdnav_walk"), out});
  ASSERT_EQ(walk.status, 0) << "libdvdnav failed or aborted:\n" << walk.out << walk.err;
  EXPECT_EQ(walk.err, "");  // libdvdnav warns of commands it does not know
  EXPECT_EQ(walk.out.substr(0, walk.out.find('\n')), m.firstPlay) << walk.out;
  const std::string last = walk.out.substr(walk.out.rfind('\n', walk.out.size() - 2) + 1);
  EXPECT_EQ(last, std::string(m.played) + "\n") << walk.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, MenuWalk,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kModes))),
                                            ::testing::Values(0.5, 0.7, 1.1)),
                         [](const auto& info) {
                           return std::string(kModes[std::get<0>(info.param)].name) + "_" +
                                  std::to_string(static_cast<int>(std::get<1>(info.param) * 100));
                         });

}  // namespace
}  // namespace koa::engine::test
