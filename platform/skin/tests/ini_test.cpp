/*
 * Exercises TMemIniFile: how ReadInteger and ReadBool read stored text, how sections and keys
 * match regardless of case while keeping their first spelling and order, and how text and files
 * round-trip, including a write into a missing directory.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "platform/skin/inifiles.h"

namespace koa::skin {
namespace {

// The table pins decimal with surrounding spaces, hex with 0x, 0X or $, 32-bit wraparound for
// 0xFFFFFFFF, and the default for anything past int range or with trailing text.
TEST(Ini, IntegerReadingTable) {
  struct Case {
    const char* text;
    int expected;  // default is -7
  };
  const Case cases[] = {
      {"42", 42},         {"-3", -3},
      {" 12 ", 12},       {"0x1F", 31},
      {"0X1f", 31},       {"$ff", 255},
      {"0xFFFFFFFF", -1}, {"2147483647", 2147483647},
      {"2147483648", -7}, {"-2147483648", INT32_MIN},
      {"12abc", -7},      {"", -7},
      {"0x", -7},         {"abc", -7},
      {"1.5", -7},        {"99999999999", -7},
  };
  TMemIniFile ini;
  for (const Case& c : cases) {
    ini.WriteString("S", "k", c.text);
    EXPECT_EQ(ini.ReadInteger("S", "k", -7), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(ini.ReadInteger("S", "missing", 5), 5);
  ini.WriteString("S", "b", "2");
  // A nonzero number reads as true, and "no" with default true stays true, so that text is not
  // read as false.
  EXPECT_TRUE(ini.ReadBool("S", "b", false));
  ini.WriteString("S", "b", "no");
  EXPECT_TRUE(ini.ReadBool("S", "b", true));
}

TEST(Ini, CaseInsensitiveOrderedAndRoundTrips) {
  TMemIniFile ini;
  // The text opens with a byte-order mark, a comment and a key before any section, which no
  // section owns; spaces around names and values are trimmed.
  ini.SetText(
      "\xEF\xBB\xBF; comment\r\norphan=1\n[Button]\nFontName = Tahoma \nfontheight=13\n[panel]\nx=1\n"
      "[BUTTON]\nFONTNAME=Arial\nextra=yes\n");
  EXPECT_EQ(ini.ReadString("button", "fontname", ""), "Tahoma");  // the first of two equal keys
  EXPECT_EQ(ini.ReadString("BUTTON", "EXTRA", ""), "yes");        // a repeated section goes on
  EXPECT_FALSE(ini.ValueExists("button", "orphan"));
  koa::vcl::TStringList names;
  ini.ReadSections(&names);
  EXPECT_EQ(names.CommaText(), "Button,panel");
  ini.ReadSection("Button", &names);
  EXPECT_EQ(names.CommaText(), "FontName,fontheight,extra");
  // Writes and erasures match sections regardless of case; Text ends each section with a blank
  // line.
  ini.WriteString("PANEL", "X", "2");
  ini.EraseSection("button");
  EXPECT_EQ(ini.Text(), "[panel]\nx=2\n\n");
  TMemIniFile copy;
  copy.SetText(ini.Text());
  EXPECT_EQ(copy.Text(), ini.Text());
}

TEST(Ini, UpdateFileWritesAndReadsBack) {
  QTemporaryDir dir;
  std::string path = dir.filePath("skin.ini").toStdString();
  {
    TMemIniFile ini(path);  // not there yet: empty
    ini.WriteInteger("SKINCONTROLS", "count", 3);
    ini.UpdateFile();
  }
  TMemIniFile again(path);
  EXPECT_EQ(again.ReadInteger("skincontrols", "COUNT", 0), 3);
  // UpdateFile does not create missing directories; it throws instead.
  TMemIniFile bad(dir.filePath("no/such/dir/x.ini").toStdString());
  bad.WriteString("a", "b", "c");
  EXPECT_THROW(bad.UpdateFile(), std::runtime_error);
}

}  // namespace
}  // namespace koa::skin
