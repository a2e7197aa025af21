/*
 * Exercises the language-file reader. ParseSil turns text into per-form string and property tables
 * indexed by language number, and counts the lines it drops. LanguageFileFor derives the file name
 * from the executable path. LoadSil refuses paths that are missing, are directories or are over
 * kMaxSilBytes.
 */
#include "platform/i18n/sil_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace koa::i18n {
namespace {

TEST(SilFile, ParsesSectionsEscapesAndExactKeys) {
  // Covers a leading byte-order mark, a ';' comment, CRLF and LF endings, and a header that names
  // its language either by name or by number 3. It also covers escapes and '@' lines, which go to
  // properties as "Component.Property".
  const auto f = ParseSil(
      "\xEF\xBB\xBF; comment\r\n"
      "[TfrmAbout German]\r\n"
      "msgIrish =Irisch\r\n"
      "msgDeutsch=Deutsch\r\n"
      "msgEmpty=\r\n"
      "[TfrmMsgDlg 3]\n"
      "msgInfoCancel=Abbrechen\n"
      "IDS_8=zwei\\nZeilen\\tund \\\\ Strich\n"
      "@Label1.Caption= Text mit Blank \n"
      "[TfrmMsgDlg English]\n"
      "msgInfoCancel=Cancel\n");
  EXPECT_EQ(f.skipped_lines, 0u);
  const auto& about = f.forms.at("TfrmAbout").strings;
  // Keys are kept exactly, so the space before '=' stays part of "msgIrish ".
  EXPECT_EQ(about.at("msgIrish ")[3], "Irisch");
  EXPECT_EQ(about.count("msgIrish"), 0u);
  EXPECT_EQ(about.at("msgDeutsch")[3], "Deutsch");
  // A language with no line for a key reads as an empty string.
  EXPECT_EQ(about.at("msgDeutsch")[1], "");
  EXPECT_EQ(about.at("msgEmpty")[3], "");
  const auto& dlg = f.forms.at("TfrmMsgDlg");
  EXPECT_EQ(dlg.strings.at("msgInfoCancel")[3], "Abbrechen");
  EXPECT_EQ(dlg.strings.at("msgInfoCancel")[1], "Cancel");
  EXPECT_EQ(dlg.strings.at("IDS_8")[3], "zwei\nZeilen\tund \\ Strich");
  // Property values keep their surrounding blanks.
  EXPECT_EQ(dlg.properties.at("Label1.Caption")[3], " Text mit Blank ");
}

TEST(SilFile, BadLinesAreSkippedAndTheRestKept) {
  struct Case {
    const char* line;
  };
  // Each bad line sits between two good ones; only the bad one goes.
  const Case bad[] = {{"no equals sign"},
                      {"=no key"},
                      {"bad=escape \\q"},
                      {"bad=trailing backslash\\"},
                      {"bad=\xC3(invalid utf-8"},
                      {"bad=\xC0\xAF overlong"},
                      {"bad=\xED\xA0\x80 surrogate"},
                      {"@NoDot=x"},
                      {"@.Caption=x"},
                      {"@Label1.=x"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    // A fresh text per case checks that exactly one line is counted as skipped and that both
    // neighbours survive.
    const auto f = ParseSil(std::string("[F German]\na=1\n") + c.line + "\nb=2\n");
    EXPECT_EQ(f.skipped_lines, 1u);
    EXPECT_EQ(f.forms.at("F").strings.at("a")[3], "1");
    EXPECT_EQ(f.forms.at("F").strings.at("b")[3], "2");
    EXPECT_EQ(f.forms.at("F").strings.size(), 2u);
    EXPECT_TRUE(f.forms.at("F").properties.empty());
  }
  // Lines under an unknown language or a broken header are dropped up to the next good header.
  const char* headers[] = {"[F Klingon]", "[F German", "[F]",  "[F German extra]",
                           "[ German]",   "[F 7]",     "[F 0]"};
  for (const char* h : headers) {
    SCOPED_TRACE(h);
    // The bad header and its "x=1" line are both counted, giving 2. "[F 7]" and "[F 0]" fail
    // because only numbers 1..6 name languages.
    const auto f = ParseSil(std::string(h) + "\nx=1\n[G Italian]\ny=2\n");
    EXPECT_EQ(f.forms.count("F"), 0u);
    EXPECT_EQ(f.forms.at("G").strings.at("y")[6], "2");
    EXPECT_EQ(f.skipped_lines, 2u);
  }
  // A very long line is refused rather than stored.
  const auto f = ParseSil("[F German]\nk=" + std::string(70000, 'x') + "\n");
  EXPECT_EQ(f.skipped_lines, 1u);
}

TEST(SilFile, LanguageFileFollowsTheExecutableName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/koa/KoaDiscTwin", "/opt/koa/KoaDiscTwin.sil"},
      {"/opt/koa.d/KoaDiscTwin", "/opt/koa.d/KoaDiscTwin.sil"},
      {"/opt/koa/Twin.bin", "/opt/koa/Twin.sil"},
      {"/opt/koa/.hidden", "/opt/koa/.hidden.sil"},
      {"KoaDiscTwin.exe", "KoaDiscTwin.sil"},
  };
  // Only a dot in the last path component starts an extension. A leading dot, as in ".hidden",
  // does not count and ".sil" is appended instead.
  for (const auto& [exe, sil] : cases) EXPECT_EQ(LanguageFileFor(exe), sil) << exe;
}

TEST(SilFile, LoadRefusesWhatIsNotAReadableSmallFile) {
  // The directory name includes the process id, so concurrent test runs do not share files.
  const auto dir = std::filesystem::temp_directory_path() / ("koa_sil_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SilFile f;
  EXPECT_FALSE(LoadSil((dir / "missing.sil").string(), f));
  EXPECT_FALSE(LoadSil(dir.string(), f));
  { std::ofstream(dir / "big.sil") << "[F German]\na=1\n"; }
  // The file is one byte over the limit. The refusal must come from the size alone, and f stays
  // without forms.
  std::filesystem::resize_file(dir / "big.sil", kMaxSilBytes + 1);  // sparse, costs nothing
  EXPECT_FALSE(LoadSil((dir / "big.sil").string(), f));
  EXPECT_TRUE(f.forms.empty());
  { std::ofstream(dir / "ok.sil") << "[F German]\na=1\n"; }
  ASSERT_TRUE(LoadSil((dir / "ok.sil").string(), f));
  EXPECT_EQ(f.forms.at("F").strings.at("a")[3], "1");
  // Removes the temporary directory and everything in it.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace koa::i18n
