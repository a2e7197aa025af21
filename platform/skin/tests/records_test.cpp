/*
 * Tests the skin record layer: the readers that turn an INI value into a rect, point, font-style
 * set or boolean; a record's load and save of its own section; and the registry of record kinds
 * that TspSkinData uses to read and write the control list. Records load with LoadFromFile and
 * save with SaveToFile on a TMemIniFile. The type test registers two probe kinds through
 * TspSkinRecordTypes::Instance() before reading the list that names them.
 */
#include "platform/skin/records.h"

#include <gtest/gtest.h>

#include "platform/skin/skin.h"

namespace koa::skin {
namespace {

TEST(RecordValues, KindsReadAsTheSkinFormatSays) {
  TMemIniFile ini;
  ini.SetText(
      "[r]\nskinrect=-5,1a0, 3\nlefttoppoint=7\nfontstyle=fsBold,fsitalic,xfsunderlinex\n"
      "stretcheffect=2\nleftstretch=1\n");
  // The expected rect shows how numbers are read: the minus of -5 is dropped, the letter inside
  // 1a0 is skipped to give 10, the space before 3 is ignored, and the absent fourth number becomes
  // 0.
  EXPECT_EQ(ReadRect(&ini, "r", "skinrect"), (TRect{5, 10, 3, 0}));
  // A missing key gives an all-zero rect rather than an error.
  EXPECT_EQ(ReadRect(&ini, "r", "missing"), (TRect{0, 0, 0, 0}));
  // With only one number the second coordinate is 0.
  EXPECT_EQ(ReadPoint(&ini, "r", "lefttoppoint"), (TPoint{7, 0}));
  TFontStyles st = ReadFontStyles(&ini, "r", "fontstyle");
  EXPECT_FALSE(st.Contains(koa::vcl::fsBold));  // case-sensitive words
  EXPECT_TRUE(st.Contains(koa::vcl::fsItalic));
  EXPECT_TRUE(st.Contains(koa::vcl::fsUnderline));        // found anywhere in the value
  EXPECT_FALSE(ReadBoolean(&ini, "r", "stretcheffect"));  // only 1 is true
  EXPECT_TRUE(ReadBoolean(&ini, "r", "leftstretch"));
  TMemIniFile out;
  // The written words are lower case and in a fixed order, whatever order the set was built in:
  // bold comes before strikeout.
  WriteFontStyles(&out, "w", "s", TFontStyles{koa::vcl::fsStrikeOut, koa::vcl::fsBold});
  EXPECT_EQ(out.ReadString("w", "s", ""), "fsbold,fsstrikeout");
}

TEST(Records, BaseKeysDefaultsAndSaveReplacesTheSection) {
  TMemIniFile ini;
  ini.SetText("[btn]\nskinrect=0,0,60,25\nfontcolor=255\nstale=1\n");
  TspDataSkinButtonControl b("btn");
  b.LoadFromFile(&ini);
  // The section has no pictureindex key, so the record keeps its default of -1.
  EXPECT_EQ(b.PictureIndex, -1);
  EXPECT_EQ(b.SkinRect, (TRect{0, 0, 60, 25}));
  EXPECT_EQ(b.Font.FontColor, 255);
  // Font name, disabled colour and stretch type are defaults, since the section has no keys for
  // them.
  EXPECT_EQ(b.Font.FontName, "Tahoma");
  EXPECT_EQ(b.DisabledFontColor, 8421504);
  EXPECT_EQ(b.StretchType(), spstFull);
  b.PictureIndex = 3;
  // Saving rewrites the whole section, so the unknown key stale does not survive.
  b.SaveToFile(&ini);
  EXPECT_FALSE(ini.ValueExists("btn", "stale"));
  // A fresh record loaded from the saved section must match the first one.
  TspDataSkinButtonControl again("btn");
  again.LoadFromFile(&ini);
  EXPECT_EQ(again.PictureIndex, 3);
  EXPECT_EQ(again.SkinRect, b.SkinRect);
  EXPECT_EQ(again.Font.FontColor, 255);
}

// A kind of the program's own, added to the table as the program adds its record kinds.
class ProbeRecord : public TspDataSkinCustomControl {
 public:
  explicit ProbeRecord(const std::string& id) : TspDataSkinCustomControl(id) {
    // AddField adds a key with its default, so the base load reads it from the record's own
    // section.
    AddField("FormImageIndex", &image, -1);
  }
  int image = -1;
};
class ProbeEditRecord : public TspDataSkinEditControl {
 public:
  using TspDataSkinEditControl::TspDataSkinEditControl;
};

TEST(RecordTypes, ReadingAndWritingTheControlList) {
  auto& types = TspSkinRecordTypes::Instance();
  // Both kinds are placed before slider. The second derives from the edit record, which is why the
  // writing order below is checked against edit.
  types.Register<ProbeRecord>("probeshadow", "slider", "slider");
  types.Register<ProbeEditRecord>("probespin", "slider", "slider");
  TMemIniFile ini;
  // Entries 1 to 3 are malformed and are dropped. The other six keep their order, so sh ends up at
  // index 1.
  ini.SetText(
      "[SKINCONTROLS]\ncount=9\n0=b1:button\n1=B2:Button\n2=nocolon\n3=x:y:button\n4=sh:probeshadow\n"
      "5=sp:probespin\n6=m:menubutton\n7=ex:expanel\n8=cl:checklistbox\n"
      "[sh]\nFormImageIndex=14\npictureindex=15\n");
  TspSkinData data(nullptr);
  data.ReadCtrls(&ini);
  ASSERT_EQ(data.ControlCount(), 6);  // "Button" (case), no colon and a second colon add nothing
  // Lookup by name ignores case: SH finds the record stored as sh.
  EXPECT_EQ(data.GetControlIndex("SH"), 1);
  auto* sh = dynamic_cast<ProbeRecord*>(data.GetControl("sh"));
  ASSERT_NE(sh, nullptr);
  // The added field and the inherited picture index are both read from the same [sh] section.
  EXPECT_EQ(sh->image, 14);
  EXPECT_EQ(sh->PictureIndex, 15);
  TMemIniFile out;
  data.WriteCtrls(&out);
  // Writing numbers the kept entries from 0, so the count is 6, not the 9 that was read.
  EXPECT_EQ(out.ReadInteger("SKINCONTROLS", "count", 0), 6);
  // Each record writes back under its own word, never under a base's.
  const char* expected[] = {"b1:button",    "sh:probeshadow", "sp:probespin",
                            "m:menubutton", "ex:expanel",     "cl:checklistbox"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.ReadString("SKINCONTROLS", std::to_string(i), ""), expected[i]);
  EXPECT_EQ(out.ReadInteger("sh", "FormImageIndex", 0), 14);
  // Reading what was written gives the same list.
  TspSkinData again(nullptr);
  again.ReadCtrls(&out);
  ASSERT_EQ(again.ControlCount(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(again.Controls(i)->IDName, data.Controls(i)->IDName);
  // A missing count reads as 0.
  TMemIniFile empty;
  // Reading replaces the earlier list instead of appending to it.
  again.ReadCtrls(&empty);
  EXPECT_EQ(again.ControlCount(), 0);
  // Registration places: before "slider" when reading and writing.
  auto order = types.ReadingOrder();
  EXPECT_LT(std::find(order.begin(), order.end(), "probeshadow"),
            std::find(order.begin(), order.end(), "slider"));
  auto wo = types.WritingOrder();
  EXPECT_LT(std::find(wo.begin(), wo.end(), "probespin"), std::find(wo.begin(), wo.end(), "edit"));
}

}  // namespace
}  // namespace koa::skin
