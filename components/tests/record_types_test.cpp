/*
 * Checks the registry of the program's skin record types and the skin container that relies on it.
 * RegisterSkinRecordTypes fills the shared TspSkinRecordTypes instance, whose reading and writing
 * orders are compared with fixed lists. TspSkinData then parses the SKINCONTROLS section of an ini
 * text into typed records, writes them out, and reads its own output back. The last test loads the
 * default stored skin and checks that the program's records sit at fixed indexes with the expected
 * types and field values. Each test registers the types before it uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/skin_records.h"
#include "platform/skin/skin.h"
#include "platform/skin/skinctrls.h"

namespace koa::components {
namespace {

using koa::skin::TMemIniFile;
using koa::skin::TspCompressedStoredSkin;
using koa::skin::TspSkinData;
using koa::skin::TspSkinRecordTypes;

// Returns the run of v from the first match of from to the first match of to, both ends included.
// It gives an empty vector if either name is absent or to comes before from. With from equal to
// to, the result has one element.
std::vector<std::string> Slice(const std::vector<std::string>& v, const std::string& from, const std::string& to) {
  auto a = std::find(v.begin(), v.end(), from);
  auto b = std::find(v.begin(), v.end(), to);
  if (a == v.end() || b == v.end() || b < a) return {};
  return {a, b + 1};
}

TEST(RecordTypes, ReadingAndWritingOrders) {
  RegisterSkinRecordTypes();
  RegisterSkinRecordTypes();  // a second call changes nothing
  auto& t = TspSkinRecordTypes::Instance();
  const auto read = t.ReadingOrder();
  const auto write = t.WritingOrder();
  const std::vector<std::string> first = {
      "timeline", "envelope", "maskspin", "traffgraphic", "storyboard", "videodevice",
      "relationTV", "diskinfoview", "thumbnailbrowser", "multytrim", "diskinfo", "scaleslider3",
      "scaleslider", "selection", "audioselection", "groupline", "formshadow", "line", "slider"};
  const std::vector<std::string> last = {"richedit", "boundlessslider", "exttreeview", "koaslider",
                                         "panellistview", "simplediagram", "zuttreeview",
                                         "treecombobox", "woxitemview"};
  // Only the two ends of the reading order are pinned; the middle is checked through the total
  // size alone.
  EXPECT_EQ(std::vector<std::string>(read.begin(), read.begin() + 19), first);
  EXPECT_EQ(std::vector<std::string>(read.end() - 9, read.end()), last);
  EXPECT_EQ(read.size(), 33u + 26u);

  // The same first 19 names as the reading order, except that "selection" moves from fourteenth
  // place to eighteenth, after "line".
  const std::vector<std::string> wfirst = {
      "timeline", "envelope", "maskspin", "traffgraphic", "storyboard", "videodevice",
      "relationTV", "diskinfoview", "thumbnailbrowser", "multytrim", "diskinfo", "scaleslider3",
      "scaleslider", "audioselection", "groupline", "formshadow", "line", "selection", "slider"};
  EXPECT_EQ(std::vector<std::string>(write.begin(), write.begin() + 19), wfirst);
  // In the writing order "exttreeview", "treeview" and "listview" sit between "scrollbox" and
  // "richedit". "richedit" is also left out of the last seven names, unlike the reading order's
  // last nine.
  EXPECT_EQ(Slice(write, "scrollbox", "richedit"),
            (std::vector<std::string>{"scrollbox", "exttreeview", "treeview", "listview", "richedit"}));
  EXPECT_EQ(std::vector<std::string>(write.end() - 7, write.end()),
            (std::vector<std::string>{"boundlessslider", "koaslider", "panellistview", "simplediagram",
                                      "zuttreeview", "treecombobox", "woxitemview"}));
  // Both orders list the same number of names.
  EXPECT_EQ(write.size(), read.size());
}

TEST(RecordTypes, ContainerReadsAndWritesTheWords) {
  RegisterSkinRecordTypes();
  TMemIniFile in;
  // Twelve entries name records as name:type. R1's lowercase "relationtv", "x:y:z" and "nocolon"
  // yield no record, so nine remain. The [M] and [Shadow2] sections give field values to the
  // record of that name.
  in.SetText(
      "[SKINCONTROLS]\ncount=12\n"
      "0=R1:relationtv\n1=R2:relationTV\n2=T1:exttreeview\n3=T2:zuttreeview\n4=M:multytrim\n"
      "5=S:maskspin\n6=G:groupline\n7=A:audioselection\n8=x:y:z\n9=nocolon\n"
      "10=Shadow1:formshadow\n11=Shadow2:formshadow\n"
      "[M]\nYForMarker=7\n[Shadow2]\nLeftSpacing=4\n");
  TspSkinData data(nullptr);
  data.ReadCtrls(&in);
  ASSERT_EQ(data.ControlCount(), 9);
  // The type name is matched with its case. "exttreeview" builds TZUTTreeViewSkinData, while
  // "zuttreeview" builds TZUTExtTreeViewSkinData.
  EXPECT_NE(dynamic_cast<TZUTRelationTVSkinData*>(data.GetControl("R2")), nullptr);
  EXPECT_EQ(data.GetControl("R1"), nullptr);
  EXPECT_EQ(typeid(*data.GetControl("T1")), typeid(TZUTTreeViewSkinData));
  EXPECT_EQ(typeid(*data.GetControl("T2")), typeid(TZUTExtTreeViewSkinData));
  EXPECT_EQ(static_cast<TZUTMultyTrimSkinData*>(data.GetControl("M"))->YForMarker, 7);
  // Shadow2 takes 4 from its section. Shadow1 has no section, so its LeftSpacing keeps the default
  // 0.
  EXPECT_EQ(static_cast<TZUTFormShadowSkinData*>(data.GetControl("Shadow2"))->LeftSpacing, 4);
  EXPECT_EQ(static_cast<TZUTFormShadowSkinData*>(data.GetControl("Shadow1"))->LeftSpacing, 0);

  // Writing numbers the kept records from 0 in the order they were read, with the same name:type
  // text, and sets count to 9.
  TMemIniFile out;
  data.WriteCtrls(&out);
  const std::vector<std::string> want = {"R2:relationTV", "T1:exttreeview", "T2:zuttreeview",
                                         "M:multytrim",   "S:maskspin",     "G:groupline",
                                         "A:audioselection", "Shadow1:formshadow", "Shadow2:formshadow"};
  EXPECT_EQ(out.ReadInteger("SKINCONTROLS", "count", 0), 9);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(out.ReadString("SKINCONTROLS", std::to_string(i), ""), want[i]) << i;
  // Field values go back under each record's own section.
  EXPECT_EQ(out.ReadString("M", "YForMarker", ""), "7");

  // Read back: the same records.
  TspSkinData again(nullptr);
  // Reading the written text again yields the same record types at the same positions.
  again.ReadCtrls(&out);
  ASSERT_EQ(again.ControlCount(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(typeid(*again.Controls(i)), typeid(*data.Controls(i))) << i;
}

// The default skin holds 126 entries, and the program's records must sit at fixed indexes with
// fixed types. Several names share one type, such as FormShadow and FormNoShadow, or
// ZUTBoundlessSlider and ZUTProgressBar.
TEST(RecordTypes, DefaultSkinCarriesTheProgramsRecords) {
  RegisterSkinRecordTypes();
  TspCompressedStoredSkin stored(nullptr);
  stored.LoadFromCompressedFile(koa::skin::DefaultStoredSkinPath());
  TspSkinData data(nullptr);
  data.SetCompressedStoredSkin(&stored);
  struct Entry {
    int index;
    const char* name;
    const std::type_info* cls;
  };
  const std::vector<Entry> own = {
      {65, "ZUTDiskInfoView", &typeid(TZUTDiskInfoViewSkinData)},
      {67, "ZUTDiscInfo", &typeid(TZUTDiskInfoSkinData)},
      {68, "StoryBoard", &typeid(TZUTStoryBoardSkinData)},
      {69, "ZUTThumbnailItems", &typeid(TZUTThumbnailBrowserData)},
      {70, "KOASelection", &typeid(TKOASelectionSkinData)},
      {71, "KOALine", &typeid(TKOALineSkinData)},
      {72, "KOAGroupLine", &typeid(TKOAGroupLineSkinData)},
      {73, "KOAAudioSelection", &typeid(TKOAAudioSelectionSkinData)},
      {74, "KOAScaleSlider", &typeid(TKOAScaleSliderSkinData)},
      {75, "ZUTMultyTrim", &typeid(TZUTMultyTrimSkinData)},
      {78, "KOATimeline", &typeid(TKOATimelineSkinData)},
      {79, "KOAScaleSlider3", &typeid(TKOAScaleSliderSkinData3)},
      {80, "ZUTBoundlessSlider", &typeid(TZUTBoundlessSliderSkinData)},
      {81, "ZUTTreeView", &typeid(TZUTTreeViewSkinData)},
      {82, "FormShadow", &typeid(TZUTFormShadowSkinData)},
      {83, "FormNoShadow", &typeid(TZUTFormShadowSkinData)},
      {84, "ZUTPanelListView", &typeid(TZUTPanelListViewSkinData)},
      {95, "ZUTProgressBar", &typeid(TZUTBoundlessSliderSkinData)},
      {103, "ZUTMaskSpin", &typeid(TZUTMaskSpinSkinData)},
      {112, "rb_maskSpin", &typeid(TZUTMaskSpinSkinData)},
      {119, "ZUTExtTreeView", &typeid(TZUTExtTreeViewSkinData)},
  };
  EXPECT_EQ(data.Ini().ReadInteger("SKINCONTROLS", "count", 0), 126);
  for (const auto& e : own) {
    const std::string entry = data.Ini().ReadString("SKINCONTROLS", std::to_string(e.index), "");
    // Only the text before the first colon is compared with the record name.
    EXPECT_EQ(entry.substr(0, entry.find(':')), e.name) << e.index;
    auto* r = data.GetControl(e.name);
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ(typeid(*r), *e.cls) << e.name;
  }
  // The FormShadow record read from the default skin carries picture index 15, form image index 14
  // and a spacing of 33 on every side.
  auto* shadow = dynamic_cast<TZUTFormShadowSkinData*>(data.GetControl("FormShadow"));
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->PictureIndex, 15);
  EXPECT_EQ(shadow->FormImageIndex, 14);
  EXPECT_EQ(shadow->LeftSpacing, 33);
  EXPECT_EQ(shadow->TopSpacing, 33);
  EXPECT_EQ(shadow->RightSpacing, 33);
  EXPECT_EQ(shadow->BottomSpacing, 33);
}

}  // namespace
}  // namespace koa::components
