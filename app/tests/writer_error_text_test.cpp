#include "app/workflow/writer_error_text.h"

#include <gtest/gtest.h>

#include <set>

#include "common/writer_errors.h"

namespace {

using koa::i18n::ParseSil;

TEST(WriterErrorText, TableByCodeWithTranslationAndWindow) {
  TsiLangDispatcher d;
  d.SetTexts(
      ParseSil("[TfrmCopyProcess German]\nmsgErrorServoFailure=Servofehler\n"
               "[TfrmMain German]\nmsgErrorServoFailure=Servofehler\n"));
  TsiLang copy("TfrmCopyProcess", &d), main("TfrmMain", &d);
  d.SetActiveLanguage(3);
  const auto Copy = TWriterErrorTexts::CopyJobWindow;
  const auto Main = TWriterErrorTexts::MainWindow;
  struct Row {
    int code;
    TWriterErrorTexts window;
    const char* expected;
  };
  const Row rows[] = {
      // One identifier, two codes: both show the translation.
      {49, Copy, "Servofehler"},
      {59, Main, "Servofehler"},
      // The other shared identifier is not translated: each code keeps its own default, with
      // one backslash between CD and DVD.
      {54, Copy, "CD\\DVD drive can't write the disc in current mode."},
      {56, Main, "Disc next writable sector error."},
      {60, Copy, "Error on close CD\\DVD session."},
      // The fixed group is English in every language; the main window lacks three codes.
      {3843, Copy, "Function not enabled."},
      {3866, Copy, "Session is not adding"},
      {3866, Main, ""},
      {3869, Main, ""},
      {3870, Copy, "Session already added."},
      {8191, Main, "Unexpected error."},
      // No error, and the copy job's own "nothing added" mark, have no text.
      {0, Copy, ""},
      {3850, Copy, ""},
      {3850, Main, ""},
      {-1, Main, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(WriterErrorText(r.window == Copy ? &copy : &main, r.code, r.window), r.expected) << r.code;

  // English: every code gives its own default in the copy-job window; the main window knows all
  // codes but three.
  d.SetActiveLanguage(1);
  std::set<int> codes, mainCodes;
  for (const auto& e : koa::WriterErrorTable()) {
    EXPECT_TRUE(codes.insert(e.code).second) << e.code;
    EXPECT_EQ(WriterErrorText(&copy, e.code, Copy), e.text);
    if (!WriterErrorText(&main, e.code, Main).empty()) mainCodes.insert(e.code);
  }
  EXPECT_EQ(codes.size(), 50u);
  EXPECT_EQ(mainCodes.size(), 47u);
  EXPECT_EQ(WriterErrorText(&copy, 49, Copy), "Track following servo failure.");
  EXPECT_EQ(WriterErrorText(&copy, 59, Copy), "Error writing buffer sectors.");
}

}  // namespace
