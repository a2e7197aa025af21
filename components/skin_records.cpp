/*
 * Defines the program's own skin record types and registers their type words with the skin's
 * record registry. Most records declare every key in their constructor through the KEY, INT, COLOR
 * and STR macros. Each macro adds a field with its default to the table the base class reads and
 * writes, and ResetFields then sets every field to that default. WoxSkinData instead reads and
 * writes its keys by hand, including a space-separated list of named rectangles.
 * RegisterSkinRecordTypes adds all the type words once per process.
 */
#include "components/skin_records.h"

#include <mutex>

namespace koa::components {

using koa::skin::ReadFontStyles;
using koa::skin::ReadRect;
using koa::skin::TspSkinRecordTypes;
using koa::skin::WriteFontStyles;
using koa::skin::WriteRect;

// Every key is read and written by the field table of the root record, in the order added here
// (after the keys of the bases), and starts at the value a missing key reads as.
#define KEY(f) AddField(#f, &f)
// INT, COLOR and STR pass the value a missing key reads as; KEY passes none and leaves the default
// to AddField.
#define INT(f, d) AddField(#f, &f, d)
#define COLOR(f, d) AddColor(#f, &f, d)
// Wrapping the literal in std::string makes the string overload of AddField the one chosen.
#define STR(f, d) AddField(#f, &f, std::string(d))

// Each statement chains several adds with the comma operator. They run left to right, so the key
// order is the order written.
TKOATimelineSkinData::TKOATimelineSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  COLOR(CursorColor, 0), COLOR(MoveCursorColor, 0), COLOR(FullLineColor, 0), COLOR(MarkerColor, 0);
  COLOR(ActivedMarkerColor, 0), COLOR(FixedMarkerColor, 0), COLOR(MoveRectColor, 0);
  // ResetFields has to follow the last add so that it reaches every field.
  ResetFields();
}

TKOAEnvelopeSkinData::TKOAEnvelopeSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  COLOR(LineColor, 0), COLOR(DisabledLineColor, 0), COLOR(SelectedLineColor, 0);
  COLOR(PointColor, 0), COLOR(DisabledPointColor, 0), COLOR(SelectedPointColor, 0);
  ResetFields();
}

TZUTStoryBoardSkinData::TZUTStoryBoardSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(EmptyTransImage), KEY(FrameRect), KEY(TransRect), KEY(CaptionRect), KEY(ActFrameRect);
  KEY(ActTransRect), KEY(ActCaptionRect), KEY(SelFrameRect), KEY(SelTransRect), KEY(SelCaptionRect);
  KEY(DisFrameRect), KEY(DisTransRect), KEY(DisCaptionRect);
  KEY(FrameLTPoint), KEY(FrameRBPoint), KEY(TransLTPoint), KEY(TransRBPoint), KEY(CaptionLTPoint);
  KEY(CaptionRBPoint), KEY(ActFrameLTPoint), KEY(ActFrameRBPoint), KEY(ActTransLTPoint);
  KEY(ActTransRBPoint), KEY(ActCaptionLTPoint), KEY(ActCaptionRBPoint), KEY(SelFrameLTPoint);
  KEY(SelFrameRBPoint), KEY(SelTransLTPoint), KEY(SelTransRBPoint), KEY(SelCaptionLTPoint);
  KEY(SelCaptionRBPoint), KEY(DisFrameLTPoint), KEY(DisFrameRBPoint), KEY(DisTransLTPoint);
  KEY(DisTransRBPoint), KEY(DisCaptionLTPoint), KEY(DisCaptionRBPoint);
  STR(TextFontName, "Arial"), STR(CaptionFontName, "Arial");
  KEY(TextFontStyle), KEY(CaptionFontStyle);
  INT(TextFontHeight, 14), INT(CaptionFontHeight, 14);
  COLOR(TextFontColor, 0), COLOR(CaptionFontColor, 0), COLOR(TransparentColor, 0);
  ResetFields();
}

// Not derived from TKOAScaleSliderSkinData: it repeats all of that record's keys in another order
// and adds its own, so the two share key names but not a base.
TKOAScaleSliderSkinData3::TKOAScaleSliderSkinData3(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(SelectAreaRect), KEY(ClSARect), KEY(BigSelectAreaRect), KEY(ClBSRect), KEY(CriticalSelectAreaRect);
  KEY(ClCSRect), KEY(CriticalLabelRect), KEY(CursorRect), KEY(SmallCursorRect), KEY(MoveCursorRect);
  KEY(SmallMoveCursorRect), KEY(MarkerRect), KEY(ActivedMarkerRect), KEY(FixedMarkerRect);
  KEY(LTSAPoint), KEY(RTSAPoint), KEY(LBSAPoint), KEY(RBSAPoint), KEY(LTBSPoint), KEY(RTBSPoint);
  KEY(LBBSPoint), KEY(RBBSPoint), KEY(LTCSPoint), KEY(RTCSPoint), KEY(LBCSPoint), KEY(RBCSPoint);
  INT(YForSmallCursor, 0), INT(YForMoveCursor, 0), INT(YForMarker, 0);
  COLOR(TransparentColor, 0);
  ResetFields();
}

TKOAScaleSliderSkinData::TKOAScaleSliderSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(SelectAreaRect), KEY(ClSARect), KEY(CursorRect), KEY(MoveCursorRect), KEY(MarkerRect);
  KEY(ActivedMarkerRect), KEY(FixedMarkerRect);
  KEY(LTSAPoint), KEY(RTSAPoint), KEY(LBSAPoint), KEY(RBSAPoint);
  COLOR(TransparentColor, 0);
  ResetFields();
}

// Key names are the field names as written, so this record's keys are lower case.
TZUTDiskInfoSkinData::TZUTDiskInfoSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  STR(fontname, "Arial");
  INT(fontheight, 14);
  KEY(fontstyle);
  COLOR(fontcolor, 0);
  KEY(UsedLRect), KEY(UsedMRect), KEY(UsedRRect), KEY(FreeLRect), KEY(FreeMRect), KEY(FreeRRect);
  KEY(RemainingLRect), KEY(RemainingMRect), KEY(RemainingRRect), KEY(LegendUsedRect);
  KEY(LegendFreeRect), KEY(LegendRemainingRect);
  ResetFields();
  fontheight = 12;  // a new record's height; a missing key reads 14
}

// Built on the track bar's record, so these keys follow the track bar's keys in the table and in a
// written section.
TZUTMultyTrimSkinData::TZUTMultyTrimSkinData(const std::string& id) : TspDataSkinTrackBarControl(id) {
  KEY(SmallButtonRect), KEY(ActiveSmallButtonRect), KEY(ResizeBorderRect), KEY(SelectionRect);
  KEY(ClSelRect), KEY(FadeRect), KEY(ClFadeRect), KEY(LeftBoundaryRect), KEY(RightBoundaryRect);
  KEY(ZoomRectLeft), KEY(ZoomRectRight), KEY(ZoomMoveRect), KEY(ClZMRect), KEY(MarkerRect);
  KEY(ActiveMarkerRect), KEY(FixedMarkerRect);
  INT(YForThumb, 0), INT(YForChangeZoomArea, 0), INT(YForMarker, 0), INT(YBetweenScale, 0);
  KEY(LTSelPoint), KEY(RTSelPoint), KEY(LBSelPoint), KEY(RBSelPoint), KEY(LTFadePoint);
  KEY(RTFadePoint), KEY(LBFadePoint), KEY(RBFadePoint), KEY(LTZMPoint), KEY(RTZMPoint);
  KEY(LBZMPoint), KEY(RBZMPoint);
  COLOR(TriangleColor, 0), COLOR(TriangleBorderColor, 0), COLOR(TransparentColor, 0);
  ResetFields();
}

TKOASelectionSkinData::TKOASelectionSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(ActivedRect), KEY(DisabledRect);
  COLOR(FadeColor, 0), COLOR(SelectFadeColor, 0), COLOR(DisabledFadeColor, 0);
  ResetFields();
}

// A record whose data fails CheckDataCorrect skips the base's SaveToFile entirely, so none of its
// table's keys are written and reading the skin back gives every field its default.
void TKOASelectionSkinData::SaveToFile(TCustomIniFile* ini) {
  if (!CheckDataCorrect()) return;
  TspDataSkinCustomControl::SaveToFile(ini);
}

// Built on TKOASelectionSkinData, so these keys follow ActivedRect, DisabledRect and the three
// fade colours.
TKOAAudioSelectionSkinData::TKOAAudioSelectionSkinData(const std::string& id) : TKOASelectionSkinData(id) {
  KEY(LeftOpenRect), KEY(LeftOpenClientRect), KEY(LeftOpenSelectedRect), KEY(LeftOpenDisabledRect);
  KEY(ClosedRect), KEY(ClosedClientRect), KEY(ClosedSelectedRect), KEY(ClosedDisabledRect);
  KEY(RightOpenRect), KEY(RightOpenClientRect), KEY(RightOpenSelectedRect), KEY(RightOpenDisabledRect);
  KEY(LTLOPoint), KEY(RTLOPoint), KEY(LBLOPoint), KEY(RBLOPoint), KEY(LTCPoint), KEY(RTCPoint);
  KEY(LBCPoint), KEY(RBCPoint), KEY(LTROPoint), KEY(RTROPoint), KEY(LBROPoint), KEY(RBROPoint);
  COLOR(WaveColor, 0);
  ResetFields();
}

// Shares key names such as HeaderRect and DrawOffset with TKOAGroupLineSkinData, but the two are
// separate classes on the same base.
TKOALineSkinData::TKOALineSkinData(const std::string& id) : TKOASelectionSkinData(id) {
  KEY(HeaderRect), KEY(HeaderClientRect), KEY(HeaderSelectedRect), KEY(HeaderDisabledRect);
  KEY(LeftLineRect), KEY(DisLeftLineRect), KEY(SelLeftLineRect), KEY(RightLineRect);
  KEY(DisRightLineRect), KEY(SelRightLineRect);
  KEY(LTHPoint), KEY(RTHPoint), KEY(LBHPoint), KEY(RBHPoint), KEY(LLLTPoint), KEY(LLRBPoint);
  KEY(RLLTPoint), KEY(RLRBPoint);
  INT(TopSelectionOffset, 0), INT(BottomSelectionOffset, 0), INT(DrawOffset, 0);
  ResetFields();
}

TKOAGroupLineSkinData::TKOAGroupLineSkinData(const std::string& id) : TKOASelectionSkinData(id) {
  KEY(HeaderRect), KEY(HeaderSelectedRect), KEY(HeaderDisabledRect), KEY(OpenHeaderRect);
  KEY(OpenHeaderSelectedRect), KEY(OpenHeaderDisabledRect);
  INT(DrawOffset, 0);
  ResetFields();
}

TZUTRelationTVSkinData::TZUTRelationTVSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(LeftRect), KEY(LeftClRect), KEY(TopRect), KEY(TopClRect), KEY(RightRect), KEY(RightClRect);
  KEY(BottomRect), KEY(BottomClRect), KEY(FootRect);
  KEY(LTLPoint), KEY(RTLPoint), KEY(LBLPoint), KEY(RBLPoint), KEY(LTTPoint), KEY(RTTPoint);
  KEY(LBTPoint), KEY(RBTPoint), KEY(LTRPoint), KEY(RTRPoint), KEY(LBRPoint), KEY(RBRPoint);
  KEY(LTBPoint), KEY(RTBPoint), KEY(LBBPoint), KEY(RBBPoint);
  COLOR(TransparentColor, 0);
  ResetFields();
}

TZUTDeviceSkinData::TZUTDeviceSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(DeviceRect), KEY(ScreenRect);
  INT(AspectX, 0), INT(AspectY, 0);
  COLOR(TransparentColor, 0);
  ResetFields();
}

TZUTThumbnailBrowserData::TZUTThumbnailBrowserData(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(PTItemRect), KEY(PTSelectItemRect), KEY(PTActiveItemRect), KEY(PTTextRect), KEY(PTSelectTextRect);
  KEY(PTActiveTextRect), KEY(PLItemRect), KEY(PLSelectItemRect), KEY(PLActiveItemRect), KEY(PLTextRect);
  KEY(PLSelectTextRect), KEY(PLActiveTextRect), KEY(PWIItemRect), KEY(PWISelectItemRect);
  KEY(PWIActiveItemRect);
  KEY(PTLTIPoint), KEY(PTRBIPoint), KEY(PTLTSIPoint), KEY(PTRBSIPoint), KEY(PTLTSAPoint);
  KEY(PTRBSAPoint), KEY(PTLTTPoint), KEY(PTRBTPoint), KEY(PTLTSTPoint), KEY(PTRBSTPoint);
  KEY(PTLTATPoint), KEY(PTRBATPoint), KEY(PLLTIPoint), KEY(PLRBIPoint), KEY(PLLTSIPoint);
  KEY(PLRBSIPoint), KEY(PLLTSAPoint), KEY(PLRBSAPoint), KEY(PLLTTPoint), KEY(PLRBTPoint);
  KEY(PLLTSTPoint), KEY(PLRBSTPoint), KEY(PLLTATPoint), KEY(PLRBATPoint), KEY(PWILTIPoint);
  KEY(PWIRBIPoint), KEY(PWILTSIPoint), KEY(PWIRBSIPoint), KEY(PWILTSAPoint), KEY(PWIRBSAPoint);
  STR(PTFontName, "Arial"), STR(PLFontName, "Arial"), STR(PLFontName1, "Arial");
  INT(PTFontHeight, 14), INT(PLFontHeight, 14), INT(PLFontHeight1, 14);
  KEY(PTFontStyle), KEY(PLFontStyle), KEY(PLFontStyle1);
  COLOR(PTFontColor, 0), COLOR(PLFontColor, 0), COLOR(PLFontColor1, 0);
  INT(FirstTextInterval, 0), INT(SecondTextInterval, 0);
  STR(LeftButtonSkinDataName, "button"), STR(RightButtonSkinDataName, "button");
  ResetFields();
}

TZUTDiskInfoViewSkinData::TZUTDiskInfoViewSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  KEY(FreeRect), KEY(UsedRect);
  ResetFields();
}

TZUTTraffGraphicSkinData::TZUTTraffGraphicSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  STR(FontName, "Arial");
  KEY(FontStyle);
  INT(FontHeight, 14);
  COLOR(FontColor, 0), COLOR(AxisColor, 32768);
  INT(AxisWidth, 1), INT(GridWidth, 1);
  COLOR(GridColor, 8421504);
  ResetFields();
}

TZUTBoundlessSliderSkinData::TZUTBoundlessSliderSkinData(const std::string& id)
    : TspDataSkinCustomControl(id) {
  KEY(ThumbRect), KEY(ProgressArea), KEY(ThumbLT), KEY(ThumbRB);
  ResetFields();
}

// Built on the pack's tree-view record, so these keys come after the tree view's own.
TZUTTreeViewSkinData::TZUTTreeViewSkinData(const std::string& id) : TspDataSkinTreeView(id) {
  STR(SkinHeaderName, "resizebutton"), STR(SkinVScrollName, "vscrollbar"), STR(SkinHScrollName, "hscrollbar");
  COLOR(LineColor, 8421504), COLOR(ActiveLineColor, -16777197);
  COLOR(GridColor, 0), COLOR(LevelDrawColor, 0), COLOR(FontSelectedColor, 0);
  COLOR(Transparent, 16711935), COLOR(FontActiveColor, 16711680);
  KEY(Expand), KEY(NotExpand), KEY(SelectExpand), KEY(SelectNotExpand), KEY(NotChecked), KEY(AllChecked);
  KEY(Checked), KEY(ClickNotChecked), KEY(ClickAllChecked), KEY(ClickChecked), KEY(ActiveNotChecked);
  KEY(ActiveAllChecked), KEY(ActiveChecked);
  ResetFields();
}

TZUTPanelListViewSkinData::TZUTPanelListViewSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  STR(SkinHeaderName, "resizebutton"), STR(SkinCheckBoxName, "checkbox"), STR(SkinVScrollName, "vscrollbar");
  STR(FontName, "Arial");
  INT(FontHeight, 12);
  KEY(FontStyle);
  COLOR(FontColor, 0), COLOR(GridColor, 0);
  COLOR(ItemColor, 16777215), COLOR(ItemSecondColor, 8421504), COLOR(ItemActiveColor, -16777197);
  ResetFields();
}

TKOASliderSkinData::TKOASliderSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  INT(MaskButtonPicture, -1), INT(OrientationType, -1);
  KEY(LeftTrackFrame), KEY(RightTrackFrame), KEY(ButtonRect), KEY(DisabledLeftTrackFrame);
  KEY(DisabledRightTrackFrame), KEY(DisabledButtonRect);
  INT(FrameSize, 0);
  ResetFields();
}

// Built on the pack's edit record and adds just two string keys.
TZUTMaskSpinSkinData::TZUTMaskSpinSkinData(const std::string& id) : TspDataSkinEditControl(id) {
  STR(SkinUpDownName, "vupdown"), STR(SkinButtonName, "resizebutton");
  ResetFields();
}

TZUTSimpleDiagramSkinData::TZUTSimpleDiagramSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  STR(FontName, "Arial");
  KEY(FontStyle);
  INT(FontHeight, 12);
  COLOR(FontColor, 16777215), COLOR(BGColor, 0), COLOR(GridColor, 8421504), COLOR(AxisColor, 65535);
  COLOR(ActiveSectionColor, 3289650), COLOR(LineSectionColor, 12632256);
  ResetFields();
}

// Built on TspDataSkinControl rather than TspDataSkinCustomControl, as are
// TZUTTreeComboBoxSkinData and WoxSkinData.
TZUTExtTreeViewSkinData::TZUTExtTreeViewSkinData(const std::string& id) : TspDataSkinControl(id) {
  STR(FontName, "Arial"), STR(RootItemFontName, "Arial");
  KEY(FontStyle), KEY(RootItemFontStyle);
  INT(FontHeight, 12), INT(RootItemFontHeight, 12);
  COLOR(FontColor, 0), COLOR(RootItemFontColor, 0), COLOR(GridColor, 0), COLOR(LevelDrawColor, 0);
  COLOR(SelectedFontColor, 0), COLOR(DisabledFontColor, 0);
  STR(SkinHeaderName, "resizebutton"), STR(SkinCheckBoxName, "checkbox");
  STR(SkinVScrollName, "vscrollbar"), STR(SkinHScrollName, "hscrollbar");
  COLOR(ItemColor, 16777215), COLOR(ItemSecondColor, 8421504), COLOR(ItemActiveColor, -16777197);
  COLOR(TransparentColor, 16711935), COLOR(ActiveFontColor, 16711680);
  KEY(Expand), KEY(NotExpand);
  ResetFields();
  DisabledFontColor = -16777200;  // a new record's colour (button shadow); a missing key reads 0
}

TZUTTreeComboBoxSkinData::TZUTTreeComboBoxSkinData(const std::string& id) : TspDataSkinControl(id) {
  KEY(LTPoint), KEY(RBPoint);
  KEY(FocusedSkinRect), KEY(DisabledSkinRect), KEY(TriangleSkinRect);
  STR(SkinExtTreeViewName, "ZUTExtTreeView"), STR(SkinPanelName, "panel"), STR(SkinButtonName, "button");
  STR(FontName, "Arial"), STR(EmptyFontName, "Arial");
  KEY(FontStyle), KEY(EmptyFontStyle);
  INT(FontHeight, 12), INT(EmptyFontHeight, 12);
  COLOR(FontColor, 0), COLOR(EmptyFontColor, 0);
  INT(LeftOffset, 1);
  COLOR(TriangleTransparentColor, 16711935);
  ResetFields();
}

TZUTFormShadowSkinData::TZUTFormShadowSkinData(const std::string& id) : TspDataSkinCustomControl(id) {
  INT(FormImageIndex, -1), INT(LeftSpacing, 0), INT(TopSpacing, 0), INT(RightSpacing, 0);
  INT(BottomSpacing, 0);
  ResetFields();
}

#undef KEY
#undef INT
#undef COLOR
#undef STR

// ---- the item view's named rectangles ----

namespace {

// A hostile skin could list names without end; each costs a look-up in the section.
constexpr int kMaxRectNames = 4096;

// Any byte up to the space counts, so tabs, line breaks and other control bytes are trimmed as
// well.
bool Blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// This record keeps its keys out of the field table; LoadFromFile and SaveToFile handle them by
// hand, and these are a new record's values.
WoxSkinData::WoxSkinData(const std::string& id) : TspDataSkinControl(id) {
  FontName = "Arial";
  FontHeight = 12;
  FontColor = 0;
}

WoxSkinData::~WoxSkinData() = default;

// Example: RectNames "  Item  Check Box " is trimmed to "Item  Check Box" and gives the entries
// Item, Check and Box. Each entry reads the key of its name and the key with .Client appended.
// Only spaces separate names, so a tab stays part of a name, and names past kMaxRectNames are
// ignored.
void WoxSkinData::LoadFromFile(TCustomIniFile* ini) {
  TspDataSkinControl::LoadFromFile(ini);
  FontName = ini->ReadString(IDName, "FontName", "Arial");
  FontStyle = ReadFontStyles(ini, IDName, "FontStyle");
  FontHeight = ini->ReadInteger(IDName, "FontHeight", 12);
  FontColor = ini->ReadInteger(IDName, "FontColor", 0);
  RectNames = ini->ReadString(IDName, "RectNames", "");
  std::string rest = Trim(RectNames);
  int added = 0;
  auto add = [&](const std::string& name) {
    AddRect(name, ReadRect(ini, IDName, name), ReadRect(ini, IDName, name + ".Client"));
    ++added;
  };
  // sp is never 0 here, because rest is trimmed and has no leading blank.
  for (std::size_t sp = rest.find(' '); sp != std::string::npos && sp >= 1 && added < kMaxRectNames;
       sp = rest.find(' ')) {
    add(rest.substr(0, sp));
    rest = Trim(rest.substr(sp + 1));
  }
  // Takes the name after the last space, or the only name of a one-name list.
  if (!rest.empty() && added < kMaxRectNames) add(rest);
}

// RectNames is rebuilt from the entries, so the list written always matches the rectangles
// written, whatever was read.
void WoxSkinData::SaveToFile(TCustomIniFile* ini) {
  TspDataSkinControl::SaveToFile(ini);
  RectNames.clear();
  for (const auto& r : rects_) {
    if (!RectNames.empty()) RectNames += ' ';
    RectNames += r->Name;
  }
  for (const auto& r : rects_) {
    WriteRect(ini, IDName, r->Name, r->Rect);
    WriteRect(ini, IDName, r->Name + ".Client", r->ClientRect);
  }
  // The record's own keys last, so that an entry named like one of them cannot replace it.
  ini->WriteString(IDName, "FontName", FontName);
  ini->WriteInteger(IDName, "FontHeight", FontHeight);
  WriteFontStyles(ini, IDName, "FontStyle", FontStyle);
  ini->WriteInteger(IDName, "FontColor", FontColor);
  ini->WriteString(IDName, "RectNames", RectNames);
}

// The first entry whose name, or name plus .Client, matches wins. With entries A and A.Client,
// asking for A.Client returns A's client rectangle. An unknown name gives an empty TRect.
TRect WoxSkinData::GetRect(const std::string& name) const {
  for (const auto& r : rects_) {
    if (name == r->Name) return r->Rect;
    if (name == r->Name + ".Client") return r->ClientRect;
  }
  return TRect{};
}

// Entries keep their insertion order, which is both the order GetRect searches and the order
// SaveToFile writes.
void WoxSkinData::AddRect(const std::string& name, const TRect& rect, const TRect& client) {
  auto e = std::make_unique<WoxItemViewRectInfo>();
  e->Name = name;
  e->Rect = rect;
  e->ClientRect = client;
  rects_.push_back(std::move(e));
}

// ---- type words ----

void RegisterSkinRecordTypes() {
  // call_once makes repeated calls register nothing twice, such as the records fuzzer's call for
  // every input, even when they come from several threads.
  static std::once_flag once;
  std::call_once(once, [] {
    auto& t = TspSkinRecordTypes::Instance();
    // Read before the pack's words and written before them; a derived class is always written
    // before its base ("is a" holds for both): maskspin before edit, multytrim before trackbar,
    // exttreeview before treeview, and the selection family before selection.
    t.Register<TKOATimelineSkinData>("timeline", "slider", "slider");
    t.Register<TKOAEnvelopeSkinData>("envelope", "slider", "slider");
    t.Register<TZUTMaskSpinSkinData>("maskspin", "slider", "slider");
    t.Register<TZUTTraffGraphicSkinData>("traffgraphic", "slider", "slider");
    t.Register<TZUTStoryBoardSkinData>("storyboard", "slider", "slider");
    t.Register<TZUTDeviceSkinData>("videodevice", "slider", "slider");
    t.Register<TZUTRelationTVSkinData>("relationTV", "slider", "slider");
    t.Register<TZUTDiskInfoViewSkinData>("diskinfoview", "slider", "slider");
    t.Register<TZUTThumbnailBrowserData>("thumbnailbrowser", "slider", "slider");
    t.Register<TZUTMultyTrimSkinData>("multytrim", "slider", "slider");
    t.Register<TZUTDiskInfoSkinData>("diskinfo", "slider", "slider");
    t.Register<TKOAScaleSliderSkinData3>("scaleslider3", "slider", "slider");
    t.Register<TKOAScaleSliderSkinData>("scaleslider", "slider", "slider");
    t.Register<TKOASelectionSkinData>("selection", "slider", "slider");
    t.Register<TKOAAudioSelectionSkinData>("audioselection", "slider", "selection");
    t.Register<TKOAGroupLineSkinData>("groupline", "slider", "selection");
    t.Register<TZUTFormShadowSkinData>("formshadow", "slider", "selection");
    t.Register<TKOALineSkinData>("line", "slider", "selection");
    // After the pack's words.
    t.Register<TZUTBoundlessSliderSkinData>("boundlessslider", "", "");
    t.Register<TZUTTreeViewSkinData>("exttreeview", "", "treeview");
    t.Register<TKOASliderSkinData>("koaslider", "", "");
    t.Register<TZUTPanelListViewSkinData>("panellistview", "", "");
    t.Register<TZUTSimpleDiagramSkinData>("simplediagram", "", "");
    t.Register<TZUTExtTreeViewSkinData>("zuttreeview", "", "");
    t.Register<TZUTTreeComboBoxSkinData>("treecombobox", "", "");
    t.Register<WoxSkinData>("woxitemview", "", "");
  });
}

}  // namespace koa::components
