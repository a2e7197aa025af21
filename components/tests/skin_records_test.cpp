/*
 * Tests the registry of skin record types against a table that lists, for each registration word,
 * the class it must create and the base record it extends. The table also gives each own INI key,
 * grouped by value kind with the value a missing key reads as. Helpers turn a row into its
 * expected saved text, read a whole INI section into a map, and collect the keys a bare base
 * record writes. Together these let each test compare a record's saved section exactly with base
 * keys plus own keys. Further tests cover number, colour and font-style parsing, the item view's
 * named rectangles and its cap on names.
 */
#include "components/skin_records.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/skin/skin.h"
#include "platform/skin/skinctrls.h"

namespace koa::components {
namespace {

using koa::skin::TMemIniFile;
using koa::skin::TspSkinRecordTypes;
using koa::vcl::TStringList;

// One group of a record's own keys that share a value kind and a missing value.
struct Row {
  char kind;  // I integer, C colour, R rectangle, P point, S string, F font styles
  // Only used for kinds I, C and S; MissingText gives the fixed empty forms for rectangles, points
  // and font styles.
  const char* missing;  // integers, colours and strings; the others read as empty
  std::vector<const char*> keys;
};
// One registered record type: the word passed to Create, the exact class expected, the base name
// BaseRecord understands, and the own keys.
struct Table {
  const char* word;
  const std::type_info* cls;
  const char* base;
  std::vector<Row> rows;
};

// Every record's own keys, their kinds and the values missing keys read as.
const std::vector<Table>& Tables() {
  // Built once on first call. Row order matters because DistinctValuesRoundTrip numbers the keys
  // in table order, and the entry count is checked to be 26.
  static const std::vector<Table> t = {
    {"timeline", &typeid(TKOATimelineSkinData), "custom", {
        {'C', "0", {"CursorColor", "MoveCursorColor", "FullLineColor", "MarkerColor", "ActivedMarkerColor", "FixedMarkerColor", "MoveRectColor"}},
    }},
    {"envelope", &typeid(TKOAEnvelopeSkinData), "custom", {
        {'C', "0", {"LineColor", "DisabledLineColor", "SelectedLineColor", "PointColor", "DisabledPointColor", "SelectedPointColor"}},
    }},
    {"storyboard", &typeid(TZUTStoryBoardSkinData), "custom", {
        {'R', "", {"EmptyTransImage", "FrameRect", "TransRect", "CaptionRect", "ActFrameRect", "ActTransRect", "ActCaptionRect", "SelFrameRect", "SelTransRect", "SelCaptionRect", "DisFrameRect", "DisTransRect", "DisCaptionRect"}},
        {'P', "", {"FrameLTPoint", "FrameRBPoint", "TransLTPoint", "TransRBPoint", "CaptionLTPoint", "CaptionRBPoint", "ActFrameLTPoint", "ActFrameRBPoint", "ActTransLTPoint", "ActTransRBPoint", "ActCaptionLTPoint", "ActCaptionRBPoint", "SelFrameLTPoint", "SelFrameRBPoint", "SelTransLTPoint", "SelTransRBPoint", "SelCaptionLTPoint", "SelCaptionRBPoint", "DisFrameLTPoint", "DisFrameRBPoint", "DisTransLTPoint", "DisTransRBPoint", "DisCaptionLTPoint", "DisCaptionRBPoint"}},
        {'S', "Arial", {"TextFontName", "CaptionFontName"}},
        {'F', "", {"TextFontStyle", "CaptionFontStyle"}},
        {'I', "14", {"TextFontHeight", "CaptionFontHeight"}},
        {'C', "0", {"TextFontColor", "CaptionFontColor", "TransparentColor"}},
    }},
    {"scaleslider3", &typeid(TKOAScaleSliderSkinData3), "custom", {
        {'R', "", {"SelectAreaRect", "ClSARect", "BigSelectAreaRect", "ClBSRect", "CriticalSelectAreaRect", "ClCSRect", "CriticalLabelRect", "CursorRect", "SmallCursorRect", "MoveCursorRect", "SmallMoveCursorRect", "MarkerRect", "ActivedMarkerRect", "FixedMarkerRect"}},
        {'P', "", {"LTSAPoint", "RTSAPoint", "LBSAPoint", "RBSAPoint", "LTBSPoint", "RTBSPoint", "LBBSPoint", "RBBSPoint", "LTCSPoint", "RTCSPoint", "LBCSPoint", "RBCSPoint"}},
        {'I', "0", {"YForSmallCursor", "YForMoveCursor", "YForMarker"}},
        {'C', "0", {"TransparentColor"}},
    }},
    {"scaleslider", &typeid(TKOAScaleSliderSkinData), "custom", {
        {'R', "", {"SelectAreaRect", "ClSARect", "CursorRect", "MoveCursorRect", "MarkerRect", "ActivedMarkerRect", "FixedMarkerRect"}},
        {'P', "", {"LTSAPoint", "RTSAPoint", "LBSAPoint", "RBSAPoint"}},
        {'C', "0", {"TransparentColor"}},
    }},
    {"diskinfo", &typeid(TZUTDiskInfoSkinData), "custom", {
        {'S', "Arial", {"fontname"}},
        {'I', "14", {"fontheight"}},
        {'F', "", {"fontstyle"}},
        {'C', "0", {"fontcolor"}},
        {'R', "", {"UsedLRect", "UsedMRect", "UsedRRect", "FreeLRect", "FreeMRect", "FreeRRect", "RemainingLRect", "RemainingMRect", "RemainingRRect", "LegendUsedRect", "LegendFreeRect", "LegendRemainingRect"}},
    }},
    {"multytrim", &typeid(TZUTMultyTrimSkinData), "trackbar", {
        {'R', "", {"SmallButtonRect", "ActiveSmallButtonRect", "ResizeBorderRect", "SelectionRect", "ClSelRect", "FadeRect", "ClFadeRect", "LeftBoundaryRect", "RightBoundaryRect", "ZoomRectLeft", "ZoomRectRight", "ZoomMoveRect", "ClZMRect", "MarkerRect", "ActiveMarkerRect", "FixedMarkerRect"}},
        {'I', "0", {"YForThumb", "YForChangeZoomArea", "YForMarker", "YBetweenScale"}},
        {'P', "", {"LTSelPoint", "RTSelPoint", "LBSelPoint", "RBSelPoint", "LTFadePoint", "RTFadePoint", "LBFadePoint", "RBFadePoint", "LTZMPoint", "RTZMPoint", "LBZMPoint", "RBZMPoint"}},
        {'C', "0", {"TriangleColor", "TriangleBorderColor", "TransparentColor"}},
    }},
    {"selection", &typeid(TKOASelectionSkinData), "custom", {
        {'R', "", {"ActivedRect", "DisabledRect"}},
        {'C', "0", {"FadeColor", "SelectFadeColor", "DisabledFadeColor"}},
    }},
    {"audioselection", &typeid(TKOAAudioSelectionSkinData), "selection", {
        {'R', "", {"LeftOpenRect", "LeftOpenClientRect", "LeftOpenSelectedRect", "LeftOpenDisabledRect", "ClosedRect", "ClosedClientRect", "ClosedSelectedRect", "ClosedDisabledRect", "RightOpenRect", "RightOpenClientRect", "RightOpenSelectedRect", "RightOpenDisabledRect"}},
        {'P', "", {"LTLOPoint", "RTLOPoint", "LBLOPoint", "RBLOPoint", "LTCPoint", "RTCPoint", "LBCPoint", "RBCPoint", "LTROPoint", "RTROPoint", "LBROPoint", "RBROPoint"}},
        {'C', "0", {"WaveColor"}},
    }},
    {"line", &typeid(TKOALineSkinData), "selection", {
        {'R', "", {"HeaderRect", "HeaderClientRect", "HeaderSelectedRect", "HeaderDisabledRect", "LeftLineRect", "DisLeftLineRect", "SelLeftLineRect", "RightLineRect", "DisRightLineRect", "SelRightLineRect"}},
        {'P', "", {"LTHPoint", "RTHPoint", "LBHPoint", "RBHPoint", "LLLTPoint", "LLRBPoint", "RLLTPoint", "RLRBPoint"}},
        {'I', "0", {"TopSelectionOffset", "BottomSelectionOffset", "DrawOffset"}},
    }},
    {"groupline", &typeid(TKOAGroupLineSkinData), "selection", {
        {'R', "", {"HeaderRect", "HeaderSelectedRect", "HeaderDisabledRect", "OpenHeaderRect", "OpenHeaderSelectedRect", "OpenHeaderDisabledRect"}},
        {'I', "0", {"DrawOffset"}},
    }},
    {"relationTV", &typeid(TZUTRelationTVSkinData), "custom", {
        {'R', "", {"LeftRect", "LeftClRect", "TopRect", "TopClRect", "RightRect", "RightClRect", "BottomRect", "BottomClRect", "FootRect"}},
        {'P', "", {"LTLPoint", "RTLPoint", "LBLPoint", "RBLPoint", "LTTPoint", "RTTPoint", "LBTPoint", "RBTPoint", "LTRPoint", "RTRPoint", "LBRPoint", "RBRPoint", "LTBPoint", "RTBPoint", "LBBPoint", "RBBPoint"}},
        {'C', "0", {"TransparentColor"}},
    }},
    {"videodevice", &typeid(TZUTDeviceSkinData), "custom", {
        {'R', "", {"DeviceRect", "ScreenRect"}},
        {'I', "0", {"AspectX", "AspectY"}},
        {'C', "0", {"TransparentColor"}},
    }},
    {"thumbnailbrowser", &typeid(TZUTThumbnailBrowserData), "custom", {
        {'R', "", {"PTItemRect", "PTSelectItemRect", "PTActiveItemRect", "PTTextRect", "PTSelectTextRect", "PTActiveTextRect", "PLItemRect", "PLSelectItemRect", "PLActiveItemRect", "PLTextRect", "PLSelectTextRect", "PLActiveTextRect", "PWIItemRect", "PWISelectItemRect", "PWIActiveItemRect"}},
        {'P', "", {"PTLTIPoint", "PTRBIPoint", "PTLTSIPoint", "PTRBSIPoint", "PTLTSAPoint", "PTRBSAPoint", "PTLTTPoint", "PTRBTPoint", "PTLTSTPoint", "PTRBSTPoint", "PTLTATPoint", "PTRBATPoint", "PLLTIPoint", "PLRBIPoint", "PLLTSIPoint", "PLRBSIPoint", "PLLTSAPoint", "PLRBSAPoint", "PLLTTPoint", "PLRBTPoint", "PLLTSTPoint", "PLRBSTPoint", "PLLTATPoint", "PLRBATPoint", "PWILTIPoint", "PWIRBIPoint", "PWILTSIPoint", "PWIRBSIPoint", "PWILTSAPoint", "PWIRBSAPoint"}},
        {'S', "Arial", {"PTFontName", "PLFontName", "PLFontName1"}},
        {'I', "14", {"PTFontHeight", "PLFontHeight", "PLFontHeight1"}},
        {'F', "", {"PTFontStyle", "PLFontStyle", "PLFontStyle1"}},
        {'C', "0", {"PTFontColor", "PLFontColor", "PLFontColor1"}},
        {'I', "0", {"FirstTextInterval", "SecondTextInterval"}},
        {'S', "button", {"LeftButtonSkinDataName", "RightButtonSkinDataName"}},
    }},
    {"diskinfoview", &typeid(TZUTDiskInfoViewSkinData), "custom", {
        {'R', "", {"FreeRect", "UsedRect"}},
    }},
    {"traffgraphic", &typeid(TZUTTraffGraphicSkinData), "custom", {
        {'S', "Arial", {"FontName"}},
        {'F', "", {"FontStyle"}},
        {'I', "14", {"FontHeight"}},
        {'C', "0", {"FontColor"}},
        {'C', "32768", {"AxisColor"}},
        {'I', "1", {"AxisWidth", "GridWidth"}},
        {'C', "8421504", {"GridColor"}},
    }},
    {"boundlessslider", &typeid(TZUTBoundlessSliderSkinData), "custom", {
        {'R', "", {"ThumbRect", "ProgressArea"}},
        {'P', "", {"ThumbLT", "ThumbRB"}},
    }},
    {"exttreeview", &typeid(TZUTTreeViewSkinData), "treeview", {
        {'S', "resizebutton", {"SkinHeaderName"}},
        {'S', "vscrollbar", {"SkinVScrollName"}},
        {'S', "hscrollbar", {"SkinHScrollName"}},
        {'C', "8421504", {"LineColor"}},
        {'C', "-16777197", {"ActiveLineColor"}},
        {'C', "0", {"GridColor", "LevelDrawColor", "FontSelectedColor"}},
        {'C', "16711935", {"Transparent"}},
        {'C', "16711680", {"FontActiveColor"}},
        {'R', "", {"Expand", "NotExpand", "SelectExpand", "SelectNotExpand", "NotChecked", "AllChecked", "Checked", "ClickNotChecked", "ClickAllChecked", "ClickChecked", "ActiveNotChecked", "ActiveAllChecked", "ActiveChecked"}},
    }},
    {"panellistview", &typeid(TZUTPanelListViewSkinData), "custom", {
        {'S', "resizebutton", {"SkinHeaderName"}},
        {'S', "checkbox", {"SkinCheckBoxName"}},
        {'S', "vscrollbar", {"SkinVScrollName"}},
        {'S', "Arial", {"FontName"}},
        {'I', "12", {"FontHeight"}},
        {'F', "", {"FontStyle"}},
        {'C', "0", {"FontColor", "GridColor"}},
        {'C', "16777215", {"ItemColor"}},
        {'C', "8421504", {"ItemSecondColor"}},
        {'C', "-16777197", {"ItemActiveColor"}},
    }},
    {"koaslider", &typeid(TKOASliderSkinData), "custom", {
        {'I', "-1", {"MaskButtonPicture", "OrientationType"}},
        {'R', "", {"LeftTrackFrame", "RightTrackFrame", "ButtonRect", "DisabledLeftTrackFrame", "DisabledRightTrackFrame", "DisabledButtonRect"}},
        {'I', "0", {"FrameSize"}},
    }},
    {"maskspin", &typeid(TZUTMaskSpinSkinData), "edit", {
        {'S', "vupdown", {"SkinUpDownName"}},
        {'S', "resizebutton", {"SkinButtonName"}},
    }},
    {"simplediagram", &typeid(TZUTSimpleDiagramSkinData), "custom", {
        {'S', "Arial", {"FontName"}},
        {'F', "", {"FontStyle"}},
        {'I', "12", {"FontHeight"}},
        {'C', "16777215", {"FontColor"}},
        {'C', "0", {"BGColor"}},
        {'C', "8421504", {"GridColor"}},
        {'C', "65535", {"AxisColor"}},
        {'C', "3289650", {"ActiveSectionColor"}},
        {'C', "12632256", {"LineSectionColor"}},
    }},
    {"zuttreeview", &typeid(TZUTExtTreeViewSkinData), "root", {
        {'S', "Arial", {"FontName", "RootItemFontName"}},
        {'F', "", {"FontStyle", "RootItemFontStyle"}},
        {'I', "12", {"FontHeight", "RootItemFontHeight"}},
        {'C', "0", {"FontColor", "RootItemFontColor", "GridColor", "LevelDrawColor", "SelectedFontColor", "DisabledFontColor"}},
        {'S', "resizebutton", {"SkinHeaderName"}},
        {'S', "checkbox", {"SkinCheckBoxName"}},
        {'S', "vscrollbar", {"SkinVScrollName"}},
        {'S', "hscrollbar", {"SkinHScrollName"}},
        {'C', "16777215", {"ItemColor"}},
        {'C', "8421504", {"ItemSecondColor"}},
        {'C', "-16777197", {"ItemActiveColor"}},
        {'C', "16711935", {"TransparentColor"}},
        {'C', "16711680", {"ActiveFontColor"}},
        {'R', "", {"Expand", "NotExpand"}},
    }},
    {"treecombobox", &typeid(TZUTTreeComboBoxSkinData), "root", {
        {'P', "", {"LTPoint", "RBPoint"}},
        {'R', "", {"FocusedSkinRect", "DisabledSkinRect", "TriangleSkinRect"}},
        {'S', "ZUTExtTreeView", {"SkinExtTreeViewName"}},
        {'S', "panel", {"SkinPanelName"}},
        {'S', "button", {"SkinButtonName"}},
        {'S', "Arial", {"FontName", "EmptyFontName"}},
        {'F', "", {"FontStyle", "EmptyFontStyle"}},
        {'I', "12", {"FontHeight", "EmptyFontHeight"}},
        {'C', "0", {"FontColor", "EmptyFontColor"}},
        {'I', "1", {"LeftOffset"}},
        {'C', "16711935", {"TriangleTransparentColor"}},
    }},
    {"woxitemview", &typeid(WoxSkinData), "root", {
        {'S', "Arial", {"FontName"}},
        {'F', "", {"FontStyle"}},
        {'I', "12", {"FontHeight"}},
        {'C', "0", {"FontColor"}},
        {'S', "", {"RectNames"}},
    }},
    {"formshadow", &typeid(TZUTFormShadowSkinData), "custom", {
        {'I', "-1", {"FormImageIndex"}},
        {'I', "0", {"LeftSpacing", "TopSpacing", "RightSpacing", "BottomSpacing"}},
    }},
  };
  return t;
}

// For example, a missing rectangle saves as "0,0,0,0", a missing point as "0,0", missing font
// styles as an empty string, and any other kind as the row's own missing text.
std::string MissingText(const Row& r) {
  switch (r.kind) {
    case 'R':
      return "0,0,0,0";
    case 'P':
      return "0,0";
    case 'F':
      return "";
    default:
      return r.missing;
  }
}

// Reads every key that ReadSection lists for the section into a sorted map of key to text. "?"
// would only appear if a listed key then failed to read.
std::map<std::string, std::string> Section(const TMemIniFile& ini, const std::string& name) {
  TStringList keys;
  ini.ReadSection(name, &keys);
  std::map<std::string, std::string> out;
  for (int i = 0; i < keys.Count(); ++i) out[keys.Strings(i)] = ini.ReadString(name, keys.Strings(i), "?");
  return out;
}

// Maps a base name to a fresh record of that base class with section "S". "root" and any name not
// listed fall through to TspDataSkinControl. "selection" uses TKOASelectionSkinData itself, so its
// keys count as base keys for the records built on it.
std::unique_ptr<TspDataSkinControl> BaseRecord(const std::string& base) {
  if (base == "custom") return std::make_unique<TspDataSkinCustomControl>("S");
  if (base == "trackbar") return std::make_unique<TspDataSkinTrackBarControl>("S");
  if (base == "edit") return std::make_unique<TspDataSkinEditControl>("S");
  if (base == "treeview") return std::make_unique<TspDataSkinTreeView>("S");
  if (base == "selection") return std::make_unique<TKOASelectionSkinData>("S");
  return std::make_unique<TspDataSkinControl>("S");
}

// The keys the record's bases write.
std::set<std::string> BaseKeys(const std::string& base) {
  // Saves a new base record into an empty INI and keeps only the key names, so a derived record is
  // expected to write exactly these keys plus its own.
  TMemIniFile ini;
  BaseRecord(base)->SaveToFile(&ini);
  std::set<std::string> keys;
  for (auto& [k, v] : Section(ini, "S")) keys.insert(k);
  return keys;
}

class Records : public ::testing::Test {
 protected:
  // Runs before each test so Create and WordOf can find every word in the table.
  void SetUp() override { RegisterSkinRecordTypes(); }
};

TEST_F(Records, EveryWordMakesItsClass) {
  ASSERT_EQ(Tables().size(), 26u);
  for (const auto& t : Tables()) {
    auto r = TspSkinRecordTypes::Instance().Create(t.word, "Sec");
    ASSERT_NE(r, nullptr) << t.word;
    // typeid on the dereferenced pointer gives the record's dynamic type, so a base class or
    // sibling class fails the check.
    EXPECT_EQ(typeid(*r), *t.cls) << t.word;
    EXPECT_EQ(r->IDName, "Sec");
    // WordOf must map the created record back to the word it came from, so each word names a
    // distinct class.
    EXPECT_EQ(TspSkinRecordTypes::Instance().WordOf(r.get()), t.word);
  }
}

// A section with only base keys: every own key reads as its missing value, and saving writes
// exactly the base keys and the own keys.
TEST_F(Records, MissingKeysReadAsTheirTableValues) {
  for (const auto& t : Tables()) {
    SCOPED_TRACE(t.word);
    TMemIniFile in;
    // The section holds only base keys, so every own key is missing when the record loads.
    in.SetText("[Sec]\npictureindex=3\nskinrect=1,2,3,4\n");
    auto r = TspSkinRecordTypes::Instance().Create(t.word, "Sec");
    r->LoadFromFile(&in);
    EXPECT_EQ(r->PictureIndex, 3);
    TMemIniFile out;
    r->SaveToFile(&out);
    auto saved = Section(out, "Sec");
    // Base keys plus every own key; the set comparison below fails on any extra key that is
    // written.
    std::set<std::string> expected_keys = BaseKeys(t.base);
    for (const auto& row : t.rows)
      for (const char* k : row.keys) {
        expected_keys.insert(k);
        // The map's operator[] gives an empty string for a key that was not written.
        EXPECT_EQ(saved[k], MissingText(row)) << k;
      }
    std::set<std::string> saved_keys;
    for (auto& [k, v] : saved) saved_keys.insert(k);
    EXPECT_EQ(saved_keys, expected_keys);
    // The base rectangle text passes through load and save unchanged.
    EXPECT_EQ(saved["skinrect"], "1,2,3,4");
  }
}

// A new record holds the missing values, except the two documented starting values.
TEST_F(Records, NewRecordsHoldTheTableValues) {
  // Keyed as "word/key". A new diskinfo record starts with font height 12 but reads 14 when the
  // key is missing. A new zuttreeview record starts DisabledFontColor at -16777200 rather than 0.
  const std::map<std::string, std::string> exceptions = {{"diskinfo/fontheight", "12"},
                                                         {"zuttreeview/DisabledFontColor", "-16777200"}};
  for (const auto& t : Tables()) {
    SCOPED_TRACE(t.word);
    auto r = TspSkinRecordTypes::Instance().Create(t.word, "Sec");
    TMemIniFile out;
    r->SaveToFile(&out);
    for (const auto& row : t.rows)
      for (const char* k : row.keys) {
        auto e = exceptions.find(std::string(t.word) + "/" + k);
        // "?" can only come back if the key was not written, which makes the check fail.
        EXPECT_EQ(out.ReadString("Sec", k, "?"), e != exceptions.end() ? e->second : MissingText(row)) << k;
      }
  }
}

// Every own key with a value of its own: load, save and load again keep each value under its own
// key, and a key the record does not read is gone after a save.
TEST_F(Records, DistinctValuesRoundTrip) {
  // Indexed by i % 5, so style values cycle through one bit, two or four set bits and an empty
  // set. Each list is already in the order that saving produces.
  const char* styles[] = {"fsbold", "fsitalic,fsunderline", "fsbold,fsstrikeout", "",
                          "fsbold,fsitalic,fsunderline,fsstrikeout"};
  for (const auto& t : Tables()) {
    SCOPED_TRACE(t.word);
    TMemIniFile in;
    std::map<std::string, std::string> want;
    // i runs across all rows of a record, so no two own keys share a value. With i = 3, an integer
    // is "1003", a colour is -16777000 + 3·7919 = -16753243, a rectangle is "3,4,5,6" and a point
    // is "3,4".
    int i = 1;
    for (const auto& row : t.rows)
      for (const char* k : row.keys) {
        std::string v;
        switch (row.kind) {
          case 'I':
            v = std::to_string(1000 + i);
            break;
          case 'C':
            v = std::to_string(-16777000 + i * 7919);
            break;
          case 'R':
            v = std::to_string(i) + "," + std::to_string(i + 1) + "," + std::to_string(i + 2) + "," +
                std::to_string(i + 3);
            break;
          case 'P':
            v = std::to_string(i) + "," + std::to_string(i + 1);
            break;
          case 'S':
            // RectNames stays empty because any names there would add rectangle keys of their own
            // to the saved section, as ItemViewNamedRectangles shows.
            v = std::string(k) == "RectNames" ? "" : "text" + std::to_string(i);
            break;
          case 'F':
            v = styles[i % 5];
            break;
        }
        in.WriteString("Sec", k, v);
        want[k] = v;
        ++i;
      }
    // A key that the test expects to be absent after saving, for every word; the record drops it.
    in.WriteString("Sec", "ButtonSkinDataName", "stale");
    auto a = TspSkinRecordTypes::Instance().Create(t.word, "Sec");
    a->LoadFromFile(&in);
    TMemIniFile once;
    a->SaveToFile(&once);
    auto saved = Section(once, "Sec");
    // Each distinct value must come back under the same key, so two fields swapped between keys
    // would fail here.
    for (auto& [k, v] : want) EXPECT_EQ(saved[k], v) << k;
    EXPECT_EQ(saved.count("ButtonSkinDataName"), 0u);
    // A second record loads the first record's output, and its own output must match exactly. This
    // shows that saving and loading reach a stable form after one pass.
    auto b = TspSkinRecordTypes::Instance().Create(t.word, "Sec");
    b->LoadFromFile(&once);
    TMemIniFile twice;
    b->SaveToFile(&twice);
    EXPECT_EQ(Section(twice, "Sec"), saved);
  }
}

// Checks value parsing. "0x10" reads as colour 16. "wide" is not a number, so AxisWidth falls back
// to its missing value 1. Styles save in a fixed order whatever order they were read in. Uppercase
// "FSBOLD" is not recognised and gives no styles.
TEST_F(Records, ValueKinds) {
  TMemIniFile in;
  in.SetText(
      "[T]\nAxisColor=0x10\nAxisWidth=wide\nFontStyle=fsitalic,fsbold\n"
      "[U]\nFontStyle=FSBOLD\n[D]\nUsedLRect=-5,2,30,40\n");
  TZUTTraffGraphicSkinData t("T");
  t.LoadFromFile(&in);
  EXPECT_EQ(t.AxisColor, 16);
  EXPECT_EQ(t.AxisWidth, 1);  // no number: the missing value
  TMemIniFile out;
  t.SaveToFile(&out);
  EXPECT_EQ(out.ReadString("T", "FontStyle", ""), "fsbold,fsitalic");
  TZUTTraffGraphicSkinData u("U");
  u.LoadFromFile(&in);
  EXPECT_TRUE(u.FontStyle == TFontStyles{});
  TZUTDiskInfoSkinData d("D");
  d.LoadFromFile(&in);
  EXPECT_EQ(d.UsedLRect, (TRect{5, 2, 30, 40}));
  // A missing fontheight reads as 14, not the 12 that a new diskinfo record starts with.
  EXPECT_EQ(d.fontheight, 14);
}

// RectNames is split on whitespace, and each name reads its own key and the matching ".Client"
// key. Lookup by name is case sensitive, so "BODY" and unknown names give an empty rectangle.
// Saving joins the names with single spaces. Loading again appends rather than replaces, which
// takes the count from 2 to 4. A duplicate name adds another entry, but GetRect returns the first
// entry with that name.
TEST_F(Records, ItemViewNamedRectangles) {
  TMemIniFile in;
  in.SetText(
      "[W]\nRectNames=  head   body  \nhead=1,2,3,4\nhead.Client=5,6,7,8\nbody=9,10,11,12\n"
      "body.Client=13,14,15,16\n"
      "[Twice]\nRectNames=head head\nhead=1,1,1,1\n"
      "[Mine]\nRectNames=FontName x\nFontName=1,2,3,4\nFontHeight=9\n");
  WoxSkinData w("W");
  w.LoadFromFile(&in);
  ASSERT_EQ(w.RectCount(), 2);
  EXPECT_EQ(w.Rects(0).Name, "head");
  EXPECT_EQ(w.Rects(1).Name, "body");
  EXPECT_EQ(w.GetRect("head"), (TRect{1, 2, 3, 4}));
  EXPECT_EQ(w.GetRect("body.Client"), (TRect{13, 14, 15, 16}));
  EXPECT_EQ(w.GetRect("BODY"), TRect{});
  EXPECT_EQ(w.GetRect("nobody"), TRect{});
  TMemIniFile out;
  w.SaveToFile(&out);
  EXPECT_EQ(out.ReadString("W", "RectNames", ""), "head body");
  EXPECT_EQ(out.ReadString("W", "body.Client", ""), "13,14,15,16");
  // Loading adds to what is held.
  w.LoadFromFile(&in);
  EXPECT_EQ(w.RectCount(), 4);

  WoxSkinData twice("Twice");
  twice.AddRect("head", TRect{7, 7, 7, 7}, TRect{});
  twice.LoadFromFile(&in);
  EXPECT_EQ(twice.RectCount(), 3);
  EXPECT_EQ(twice.GetRect("head"), (TRect{7, 7, 7, 7}));  // the first entry of that name

  // An empty RectNames, an absent one and one of only blanks and tabs all give no rectangles.
  for (const char* text : {"[E]\nRectNames=\n", "[E]\nFontName=x\n", "[E]\nRectNames=  \t \n"}) {
    TMemIniFile e;
    e.SetText(text);
    WoxSkinData none("E");
    none.LoadFromFile(&e);
    EXPECT_EQ(none.RectCount(), 0) << text;
  }

  // A rectangle named like one of the record's own keys does not replace that key on save.
  WoxSkinData mine("Mine");
  mine.LoadFromFile(&in);
  // FontName is still read as a plain string, even though a rectangle of the same name is listed.
  EXPECT_EQ(mine.FontName, "1,2,3,4");
  TMemIniFile saved;
  mine.SaveToFile(&saved);
  EXPECT_EQ(saved.ReadString("Mine", "FontName", ""), "1,2,3,4");
  EXPECT_EQ(saved.ReadString("Mine", "FontHeight", ""), "9");
  EXPECT_EQ(saved.ReadString("Mine", "RectNames", ""), "FontName x");
}

TEST_F(Records, ItemViewNamesAreCapped) {
  std::string names;
  // 5000 distinct names are offered, and only 4096 rectangles are kept.
  for (int i = 0; i < 5000; ++i) names += "n" + std::to_string(i) + " ";
  TMemIniFile in;
  in.WriteString("W", "RectNames", names);
  WoxSkinData w("W");
  w.LoadFromFile(&in);
  EXPECT_EQ(w.RectCount(), 4096);
}

}  // namespace
}  // namespace koa::components
