/*
 * Checks the translation lookup of TsiLangDispatcher and TsiLang. The dispatcher lists six
 * languages, numbered from 1 with English first. A TsiLang looks up an id in the active language,
 * then in English, then in its own string list, and an empty text counts as missing. The tests
 * also cover applying property texts to components, and how a component learns of language changes
 * and of the dispatcher going away.
 */
#include "platform/i18n/lang.h"

#include <gtest/gtest.h>

#include <map>

namespace koa::i18n {
namespace {

TEST(Dispatcher, SixLanguagesEnglishFirst) {
  TsiLangDispatcher d;
  EXPECT_EQ(d.LangNames(),
            (std::vector<std::string>{"English", "Russian", "German", "French", "Spanish", "Italian"}));
  EXPECT_EQ(d.ActiveLanguage(), 1);
  EXPECT_EQ(d.Language(), "English");
  d.SetActiveLanguage(3);
  EXPECT_EQ(d.Language(), "German");
  // An index outside 1..6 is stored as given, but Language() then answers as for English.
  d.SetActiveLanguage(8);
  EXPECT_EQ(d.ActiveLanguage(), 8);
  EXPECT_EQ(d.Language(), "English");
}

TEST(TranslationChain, ActiveThenDefaultThenOwnListAndEmptyCountsAsMissing) {
  TsiLangDispatcher d;
  d.SetTexts(
      ParseSil("[TfrmX English]\n"
               "both=Both\n"
               "enOnly=English only\n"
               "emptyDe=English text\n"
               "[TfrmX German]\n"
               "both=Beide\n"
               "deOnly=Nur deutsch\n"
               "emptyDe=\n"
               "[TfrmOther German]\n"
               "own=fremd\n"));
  // The form name selects the sections to read. The German "own=fremd" belongs to TfrmOther, so it
  // never answers here and "own" falls through to the own list.
  TsiLang lang("TfrmX", &d);
  lang.AddString("own", "Own text");
  lang.AddString("both", "Own both");
  lang.AddString("emptyOwn", "");
  struct Row {
    int language;
    const char* id;
    const char* expected;
  };
  // Example for language 2 (Russian), "both": there is no Russian text, so English "Both" is used.
  // The own "Own both" is never reached because English already answered. Indexes 8, -1 and 0
  // behave the same way, while "deOnly" stays empty because German is not the active language.
  const Row rows[] = {
      {3, "both", "Beide"},
      {3, "enOnly", "English only"},
      {3, "emptyDe", "English text"},
      {3, "own", "Own text"},
      {3, "missing", ""},
      {3, "emptyOwn", ""},
      {1, "both", "Both"},
      {1, "deOnly", ""},
      {2, "both", "Both"},
      {8, "both", "Both"},
      {-1, "deOnly", ""},
      {0, "own", "Own text"},
  };
  for (const auto& r : rows) {
    d.SetActiveLanguage(r.language);
    EXPECT_EQ(lang.GetTextOrDefault(r.id), r.expected) << r.language << " " << r.id;
  }
  // Without a dispatcher only the own list answers.
  TsiLang alone("TfrmX");
  alone.AddString("own", "Own text");
  EXPECT_EQ(alone.GetTextOrDefault("own"), "Own text");
  EXPECT_EQ(alone.GetTextOrDefault("both"), "");
}

TEST(TranslationChain, PropertiesTranslatedExceptExcludedComponents) {
  TsiLangDispatcher d;
  d.SetTexts(
      ParseSil("[TfrmRegion English]\n"
               "@lblInfo1.Caption=Your drive\n"
               "@btnYes.Caption=Yes\n"
               "[TfrmRegion German]\n"
               "@lblInfo1.Caption=Ihr Laufwerk\n"
               "@btnYes.Caption=\n"
               "@Panel.Caption=Panel text\n"
               "@ghost.Hint=nobody\n"));
  d.SetActiveLanguage(3);
  TsiLang lang("TfrmRegion", &d);
  lang.AddNotTranslated("Panel");
  std::map<std::string, std::string> set;
  // The callback receives component, property and text, and its result says whether the text was
  // applied. Only true results are counted. Panel is excluded up front, ghost is refused by the
  // callback, and btnYes's empty German falls back to English "Yes", which gives 2.
  const int applied =
      lang.TranslateProperties([&](const std::string& c, const std::string& p, const std::string& t) {
        if (c == "ghost") return false;
        set[c + "." + p] = t;
        return true;
      });
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(set, (std::map<std::string, std::string>{{"lblInfo1.Caption", "Ihr Laufwerk"},
                                                     {"btnYes.Caption", "Yes"}}));
}

TEST(TranslationChain, ComponentsHearLanguageChangesAndSurviveTheDispatcher) {
  int heard = 0;
  auto d = std::make_unique<TsiLangDispatcher>();
  TsiLang lang("TfrmX");
  lang.OnChangeLanguage = [&] { ++heard; };
  // Attaching a dispatcher fires the handler once.
  lang.SetDispatcher(d.get());
  EXPECT_EQ(heard, 1);
  d->SetActiveLanguage(3);
  // Setting the same language a second time does not notify again, so the count is 2 and not 3.
  d->SetActiveLanguage(3);
  EXPECT_EQ(heard, 2);
  // Destroying the dispatcher detaches it from the component, and lookups then find nothing.
  d.reset();
  EXPECT_EQ(lang.Dispatcher(), nullptr);
  EXPECT_EQ(lang.GetTextOrDefault("x"), "");
}

}  // namespace
}  // namespace koa::i18n
