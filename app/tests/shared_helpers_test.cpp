/*
 * Checks text translation, browser choice, file links, integer text and language names.
 * TranslateText runs against a dispatcher loaded from SIL text and a TsiLang carrying built-in
 * strings, so each fallback step can be observed. The Browser fixture points the registry at a
 * temporary folder through KOA_REGISTRY_DIR and replaces the shell launch call with Record, which
 * logs each start. TearDown lifts the read-only flag before the folder goes. The last test reads
 * the shipped language file and cross-checks it against LanguageTable.
 */
#include "app/shared_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/languages.h"
#include "platform/win32/registry/registry.h"

namespace {

namespace fs = std::filesystem;
namespace reg = koa::registry;
using koa::i18n::ParseSil;

TEST(TranslateText, ActiveLanguageThenEnglishThenBuiltInThenDefault) {
  TsiLangDispatcher d;
  // The German section leaves "emptyDe" blank, and a blank text counts as absent, so the lookup
  // moves on to the next source.
  d.SetTexts(
      ParseSil("[TfrmX English]\nboth=OK\nenOnly=English file\n"
               "[TfrmX German]\nboth=Gut\nemptyDe=\n"));
  TsiLang lang("TfrmX", &d);
  lang.AddString("builtIn", "Built in");
  lang.AddString("emptyDe", "Built-in English");
  struct Row {
    int language;
    const char* id;
    const char* dflt;
    const char* expected;
  };
  // Language 3 selects the German section here, while 8 and 1 both read the English one. Lookup
  // order: active language, then the English section, then strings added with AddString, then the
  // caller's default.
  const Row rows[] = {
      {3, "both", "d", "Gut"},
      {3, "enOnly", "d", "English file"},
      {3, "emptyDe", "d", "Built-in English"},
      {3, "builtIn", "d", "Built in"},
      {3, "missing", "d", "d"},
      {3, "missing", "", ""},
      {8, "both", "d", "OK"},
      {1, "both", "d", "OK"},
  };
  for (const auto& r : rows) {
    d.SetActiveLanguage(r.language);
    EXPECT_EQ(TranslateText(&lang, r.id, r.dflt), r.expected) << r.language << " " << r.id;
    // The std::string overload must give the same answer as the char pointer one.
    EXPECT_EQ(TranslateText(&lang, std::string(r.id), std::string(r.dflt)), r.expected);
  }
  // With no TsiLang, the default comes back as given.
  EXPECT_EQ(TranslateText(nullptr, "both", "d"), "d");
}

std::vector<std::vector<std::string>> g_calls;
int g_fail_first = 0;
// Mirrors the shell launch call and logs a null verb as "<default>". In the ShellExecute
// convention, results above 32 mean success, so answering 2 for the first call makes that start
// fail, while 42 lets later starts succeed.
int Record(const char* verb, const char* file, const char* params) {
  g_calls.push_back({verb ? verb : "<default>", file, params});
  return g_calls.size() == 1 && g_fail_first ? 2 : 42;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "koa_browser_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    ::setenv("KOA_REGISTRY_DIR", dir_.c_str(), 1);
    SetShellExecuteHook(Record);
    g_calls.clear();
    g_fail_first = 0;
  }
  void TearDown() override {
    SetShellExecuteHook(nullptr);
    // Lifted before the folder is removed, because Register leaves the classes root read-only.
    reg::SetReadOnly(reg::Root::ClassesRoot, false);
    fs::remove_all(dir_);
  }
  // Registers the web protocol as given and makes the classes root read-only, as it is for users.
  void Register(const char* application, const char* command) {
    // Writing needs the root writable. A null argument leaves that value unregistered.
    reg::SetReadOnly(reg::Root::ClassesRoot, false);
    if (application)
      reg::SetString(reg::Root::ClassesRoot, "http\\shell\\open\\ddeexec\\Application", "", application);
    if (command) reg::SetString(reg::Root::ClassesRoot, "http\\shell\\open\\command", "", command);
    reg::SetReadOnly(reg::Root::ClassesRoot, true);
  }
  fs::path dir_;
};

TEST_F(Browser, ChoiceFollowsTheRegistrationInTableOrder) {
  const std::string link = "https://example.org/x";
  struct Case {
    const char* application;
    const char* command;
    int fail_first;
    std::vector<std::vector<std::string>> calls;
  };
  const std::vector<std::string> ie = {"open", "IExplore", link};
  const std::vector<std::string> firefox = {"open", "firefox", link};
  // Each row gives the application value, the command value, whether the first start fails, and
  // the launches expected. A lowercase browser name in the command is not recognised but the
  // uppercase spelling is. With nothing registered, the fallback is used. One registration opens
  // the link with no verb and passes the link as parameters too.
  const Case cases[] = {
      {"Firefox", "x", 0, {firefox}},
      {nullptr, "C:\\Program Files\\firefox.exe", 0, {ie}},  // markers are case-sensitive
      {nullptr, "C:\\PROGRA~1\\FIREFOX.EXE -url \"%1\"", 0, {firefox}},
      {"Firefox", "x", 1, {firefox, ie}},  // a failed start falls back to IExplore
      {"Opera", "", 0, {{"<default>", link, link}}},
      {"Netscape Browser", "", 0, {{"open", "netscape", link}}},
      {"Firefox", "iexplore.exe", 0, {ie}},  // the first browser in table order wins
      {nullptr, nullptr, 0, {ie}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.application ? c.application : "-") + " / " + (c.command ? c.command : "-"));
    // Each row starts from an empty registry folder, so values from the previous row cannot leak
    // in.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Register(c.application, c.command);
    g_calls.clear();
    g_fail_first = c.fail_first;
    OpenUrlInBrowser(link);
    EXPECT_EQ(g_calls, c.calls);
  }
}

// A path becomes a link a browser opens as the same file: blanks, "%", "#", "?" and non-ASCII bytes
// are encoded, path characters are kept.
TEST(FileUrl, EncodesWhatALinkCannotHold) {
  // "%" itself becomes %25, so the link cannot be read back as a different escape. Each non-ASCII
  // byte is written as upper-case hex, while "~", "_", "-" and "/" stay as they are.
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/opt/koa/help/protected.html", "file:///opt/koa/help/protected.html"},
      {"/home/a b/KOA Disc Twin/p.html", "file:///home/a%20b/KOA%20Disc%20Twin/p.html"},
      {"/x/100%#?&.html", "file:///x/100%25%23%3F%26.html"},
      {"/x/\xc3\xa9t\xc3\xa9~_-.html", "file:///x/%C3%A9t%C3%A9~_-.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUrl(c.path), c.url) << c.path;
}

TEST(IntToText, WholeRange) {
  // INT_MIN has no positive counterpart in int, so a conversion that negates first would overflow;
  // the exact text is checked.
  EXPECT_EQ(IntToText(INT_MIN), "-2147483648");
  EXPECT_EQ(IntToText(-1), "-1");
  EXPECT_EQ(IntToText(0), "0");
  EXPECT_EQ(IntToText(INT_MAX), "2147483647");
}

TEST(LanguageName, EveryCodeOfTheTableAndNothingElse) {
  // Each line that is not blank or a comment holds a code, an identifier and an English name,
  // separated by tabs.
  std::ifstream in(std::string(KOA_APP_TEST_DATA) + "/language_names.tsv");
  ASSERT_TRUE(in);
  TsiLang lang("TfrmAbout");
  const LanguageNames names(&lang);
  std::string line;
  std::set<std::string> codes, ids;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    const std::string code = line.substr(0, t1), id = line.substr(t1 + 1, t2 - t1 - 1),
                      name = line.substr(t2 + 1);
    EXPECT_EQ(names.LanguageName(code), name) << code;
    // Codes and identifiers must each be unique across the file.
    EXPECT_TRUE(codes.insert(code).second) << code;
    EXPECT_TRUE(ids.insert(id).second) << id;
    ++rows;
  }
  EXPECT_EQ(rows, 134);
  EXPECT_EQ(LanguageTable().size(), 134u);
  // The identifier for Irish really ends in a blank, and the table must keep it.
  EXPECT_EQ(ids.count("msgIrish "), 1u);
  // Lookups are exact. Upper case, three letters, one letter, the empty string, codes with an
  // embedded NUL and codes absent from the table all give "Unknown".
  const std::string negatives[] = {"EN",  "he", "yi", "", std::string("e\0", 2), std::string("\0n", 2),
                                   "eng", "e"};
  for (const std::string& code : negatives) EXPECT_EQ(names.LanguageName(code), "Unknown") << code;
}

TEST(LanguageName, TranslatedFromTheLanguageFile) {
  TsiLangDispatcher d;
  d.SetTexts(
      ParseSil("[TfrmAbout German]\n"
               "msgDeutsch=Deutsch\n"
               "msgIrish =Irisch\n"
               "msgEnglish=\n"
               "msgUnknownLang=Unbekannt\n"
               "msgFrench=Franz\xC3\xB6sisch\n"
               "msgItalian=Italienisch\n"
               "[TfrmAbout Italian]\n"
               "msgDeutsch=\n"
               "msgIrish=Irlandese\n"));
  // 3 selects the German section, as the expected texts show.
  d.SetActiveLanguage(3);
  TsiLang lang("TfrmAbout", &d);
  const LanguageNames de(&lang);
  EXPECT_EQ(de.LanguageName("de"), "Deutsch");
  EXPECT_EQ(de.LanguageName("ga"), "Irisch");
  // msgEnglish is blank in the German section, so the built-in English name is used. "xx" takes
  // the translated unknown-language text.
  EXPECT_EQ(de.LanguageName("en"), "English");
  EXPECT_EQ(de.LanguageName("fr"), "Franz\xC3\xB6sisch");
  EXPECT_EQ(de.LanguageName("xx"), "Unbekannt");
  d.SetActiveLanguage(6);
  const LanguageNames it(&lang);
  // The Italian section blanks msgDeutsch, so the built-in text "Deutsch(German)" shows.
  EXPECT_EQ(it.LanguageName("de"), "Deutsch(German)");
  EXPECT_EQ(it.LanguageName("ga"), "Irish");  // "msgIrish" without the blank is another text
}

}  // namespace

namespace {

TEST(ShippedLanguageFile, EveryLineCountsAndTheDialogTextsAreComplete) {
  koa::i18n::SilFile sil;
  ASSERT_TRUE(koa::i18n::LoadSil(std::string(KOA_APP_SOURCE_DIR) + "/lang/KoaDiscTwin.sil", sil));
  // Every line of the shipped file must parse, because a skipped line would drop a text without
  // notice.
  EXPECT_EQ(sil.skipped_lines, 0u);
  const auto& dlg = sil.forms.at("TfrmMsgDlg").strings;
  // Each dialog button text must be filled for languages 2 through 6. at throws, failing the test,
  // if a form or an identifier is absent.
  for (const char* id : {"msgInfoCancel", "msgInfoNo", "msgInfoContinue", "msgInfoRetry", "msgOK",
                         "msgInfoYes", "msgSkip", "msgSkipAll", "msgHelp"})
    for (int language = 2; language <= 6; ++language)
      EXPECT_FALSE(dlg.at(id)[language].empty()) << id << language;
  // Every identifier of the language names is one the program asks for.
  for (const auto& [id, texts] : sil.forms.at("TfrmAbout").strings) {
    // msgUnknownLang is asked for although it has no row in the table.
    bool known = id == "msgUnknownLang";
    for (const auto& row : LanguageTable()) known = known || id == row.id;
    EXPECT_TRUE(known) << id;
  }
}

}  // namespace
