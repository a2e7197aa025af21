// The program's own skin-data records: each reads its keys from the skin section named by its
// IDName, after the keys of its base, and writes them back. Every key has a field of its own, named
// as the key. RegisterSkinRecordTypes() makes the skin container know them by their type words.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/skin/records.h"

namespace koa::components {

using koa::skin::TCustomIniFile;
using koa::skin::TspDataSkinControl;
using koa::skin::TspDataSkinCustomControl;
using koa::skin::TspDataSkinEditControl;
using koa::skin::TspDataSkinTrackBarControl;
using koa::skin::TspDataSkinTreeView;
using koa::vcl::TColor;
using koa::vcl::TFontStyles;
using koa::vcl::TPoint;
using koa::vcl::TRect;

// Makes the skin container know the 26 type words of these records (idempotent). Call it before a
// skin is loaded: a registration from a static initialiser would be dropped by the linker.
void RegisterSkinRecordTypes();

// Derives straight from TspDataSkinCustomControl, so its seven colour keys are read after that
// base's keys in the same section.
class TKOATimelineSkinData : public TspDataSkinCustomControl {
 public:
  // AIDName names the skin section that the record reads and writes. Because the constructor is
  // explicit, a bare std::string never turns into a record through implicit conversion.
  explicit TKOATimelineSkinData(const std::string& AIDName);
  TColor CursorColor, MoveCursorColor, FullLineColor, MarkerColor, ActivedMarkerColor, FixedMarkerColor,
      MoveRectColor;
};

class TKOAEnvelopeSkinData : public TspDataSkinCustomControl {
 public:
  explicit TKOAEnvelopeSkinData(const std::string& AIDName);
  // Six colour keys in two sets, Line and Point, each with a plain, a Disabled and a Selected
  // variant.
  TColor LineColor, DisabledLineColor, SelectedLineColor, PointColor, DisabledPointColor, SelectedPointColor;
};

class TZUTStoryBoardSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTStoryBoardSkinData(const std::string& AIDName);
  // Frame, Trans and Caption rectangles come in four parallel sets: unprefixed, Act, Sel and Dis.
  // EmptyTransImage stands outside those sets.
  TRect EmptyTransImage, FrameRect, TransRect, CaptionRect, ActFrameRect, ActTransRect, ActCaptionRect,
      SelFrameRect, SelTransRect, SelCaptionRect, DisFrameRect, DisTransRect, DisCaptionRect;
  // Twenty-four points, an LT and an RB point for each of the twelve rectangles of the four sets
  // above.
  TPoint FrameLTPoint, FrameRBPoint, TransLTPoint, TransRBPoint, CaptionLTPoint, CaptionRBPoint,
      ActFrameLTPoint, ActFrameRBPoint, ActTransLTPoint, ActTransRBPoint, ActCaptionLTPoint,
      ActCaptionRBPoint, SelFrameLTPoint, SelFrameRBPoint, SelTransLTPoint, SelTransRBPoint,
      SelCaptionLTPoint, SelCaptionRBPoint, DisFrameLTPoint, DisFrameRBPoint, DisTransLTPoint,
      DisTransRBPoint, DisCaptionLTPoint, DisCaptionRBPoint;
  // Two font descriptions, Text and Caption. Each is spread over the name, style, height and
  // colour keys declared on this line and the next three.
  std::string TextFontName, CaptionFontName;
  TFontStyles TextFontStyle, CaptionFontStyle;
  int TextFontHeight, CaptionFontHeight;
  TColor TextFontColor, CaptionFontColor, TransparentColor;
};

class TKOAScaleSliderSkinData3 : public TspDataSkinCustomControl {
 public:
  explicit TKOAScaleSliderSkinData3(const std::string& AIDName);
  // Repeats every field of TKOAScaleSliderSkinData and adds more. Both derive straight from
  // TspDataSkinCustomControl, so neither reads the other's keys.
  TRect SelectAreaRect, ClSARect, BigSelectAreaRect, ClBSRect, CriticalSelectAreaRect, ClCSRect,
      CriticalLabelRect, CursorRect, SmallCursorRect, MoveCursorRect, SmallMoveCursorRect, MarkerRect,
      ActivedMarkerRect, FixedMarkerRect;
  // Twelve points in three sets of four, one set for each of the SA, BS and CS suffixes.
  TPoint LTSAPoint, RTSAPoint, LBSAPoint, RBSAPoint, LTBSPoint, RTBSPoint, LBBSPoint, RBBSPoint, LTCSPoint,
      RTCSPoint, LBCSPoint, RBCSPoint;
  int YForSmallCursor, YForMoveCursor, YForMarker;
  TColor TransparentColor;
};

class TKOAScaleSliderSkinData : public TspDataSkinCustomControl {
 public:
  explicit TKOAScaleSliderSkinData(const std::string& AIDName);
  TRect SelectAreaRect, ClSARect, CursorRect, MoveCursorRect, MarkerRect, ActivedMarkerRect, FixedMarkerRect;
  TPoint LTSAPoint, RTSAPoint, LBSAPoint, RBSAPoint;
  TColor TransparentColor;
};

class TZUTDiskInfoSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTDiskInfoSkinData(const std::string& AIDName);
  // Unlike the other records, these field names are lower-case, and their keys are named exactly
  // as the fields.
  std::string fontname;
  int fontheight;
  TFontStyles fontstyle;
  TColor fontcolor;
  // Twelve rectangles: L, M and R parts for each of Used, Free and Remaining, then one Legend
  // rectangle for each of the three.
  TRect UsedLRect, UsedMRect, UsedRRect, FreeLRect, FreeMRect, FreeRRect, RemainingLRect, RemainingMRect,
      RemainingRRect, LegendUsedRect, LegendFreeRect, LegendRemainingRect;
};

// Derives from TspDataSkinTrackBarControl, so the track-bar record's keys come before these.
class TZUTMultyTrimSkinData : public TspDataSkinTrackBarControl {
 public:
  explicit TZUTMultyTrimSkinData(const std::string& AIDName);
  TRect SmallButtonRect, ActiveSmallButtonRect, ResizeBorderRect, SelectionRect, ClSelRect, FadeRect,
      ClFadeRect, LeftBoundaryRect, RightBoundaryRect, ZoomRectLeft, ZoomRectRight, ZoomMoveRect, ClZMRect,
      MarkerRect, ActiveMarkerRect, FixedMarkerRect;
  // Four independent integer keys. YBetweenScale is not grouped with the three YFor keys.
  int YForThumb, YForChangeZoomArea, YForMarker, YBetweenScale;
  // Twelve points in three sets of four, for the Sel, Fade and ZM suffixes.
  TPoint LTSelPoint, RTSelPoint, LBSelPoint, RBSelPoint, LTFadePoint, RTFadePoint, LBFadePoint, RBFadePoint,
      LTZMPoint, RTZMPoint, LBZMPoint, RBZMPoint;
  TColor TriangleColor, TriangleBorderColor, TransparentColor;
};

class TKOASelectionSkinData : public TspDataSkinCustomControl {
 public:
  explicit TKOASelectionSkinData(const std::string& AIDName);
  // The record's data are always usable; saving asks first.
  bool CheckDataCorrect() const { return true; }
  // None of the three records derived from this one declares its own SaveToFile.
  // TKOAAudioSelectionSkinData, TKOALineSkinData and TKOAGroupLineSkinData therefore save through
  // this override.
  void SaveToFile(TCustomIniFile* IniFile) override;
  TRect ActivedRect, DisabledRect;
  TColor FadeColor, SelectFadeColor, DisabledFadeColor;
};

// Derives from TKOASelectionSkinData. Its own keys are therefore read after the custom-control
// keys and after ActivedRect, DisabledRect and the three fade colours.
class TKOAAudioSelectionSkinData : public TKOASelectionSkinData {
 public:
  explicit TKOAAudioSelectionSkinData(const std::string& AIDName);
  // Three groups of four rectangles, LeftOpen, Closed and RightOpen, each with a plain, a Client,
  // a Selected and a Disabled variant.
  TRect LeftOpenRect, LeftOpenClientRect, LeftOpenSelectedRect, LeftOpenDisabledRect, ClosedRect,
      ClosedClientRect, ClosedSelectedRect, ClosedDisabledRect, RightOpenRect, RightOpenClientRect,
      RightOpenSelectedRect, RightOpenDisabledRect;
  // Twelve points, four for each of the LO, C and RO suffixes.
  TPoint LTLOPoint, RTLOPoint, LBLOPoint, RBLOPoint, LTCPoint, RTCPoint, LBCPoint, RBCPoint, LTROPoint,
      RTROPoint, LBROPoint, RBROPoint;
  TColor WaveColor;
};

class TKOALineSkinData : public TKOASelectionSkinData {
 public:
  explicit TKOALineSkinData(const std::string& AIDName);
  TRect HeaderRect, HeaderClientRect, HeaderSelectedRect, HeaderDisabledRect, LeftLineRect, DisLeftLineRect,
      SelLeftLineRect, RightLineRect, DisRightLineRect, SelRightLineRect;
  // Eight points: four with the H suffix, then LT and RB pairs under the LL and RL prefixes.
  TPoint LTHPoint, RTHPoint, LBHPoint, RBHPoint, LLLTPoint, LLRBPoint, RLLTPoint, RLRBPoint;
  int TopSelectionOffset, BottomSelectionOffset, DrawOffset;
};

// Shares the selection base with TKOALineSkinData but none of its fields. Each record declares its
// own DrawOffset.
class TKOAGroupLineSkinData : public TKOASelectionSkinData {
 public:
  explicit TKOAGroupLineSkinData(const std::string& AIDName);
  TRect HeaderRect, HeaderSelectedRect, HeaderDisabledRect, OpenHeaderRect, OpenHeaderSelectedRect,
      OpenHeaderDisabledRect;
  int DrawOffset;
};

class TZUTRelationTVSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTRelationTVSkinData(const std::string& AIDName);
  // Left, Top, Right and Bottom each have a rectangle and a Cl rectangle. FootRect has no pair.
  TRect LeftRect, LeftClRect, TopRect, TopClRect, RightRect, RightClRect, BottomRect, BottomClRect, FootRect;
  // Sixteen points, four for each of the L, T, R and B suffixes.
  TPoint LTLPoint, RTLPoint, LBLPoint, RBLPoint, LTTPoint, RTTPoint, LBTPoint, RBTPoint, LTRPoint, RTRPoint,
      LBRPoint, RBRPoint, LTBPoint, RTBPoint, LBBPoint, RBBPoint;
  TColor TransparentColor;
};

class TZUTDeviceSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTDeviceSkinData(const std::string& AIDName);
  TRect DeviceRect, ScreenRect;
  // AspectX and AspectY are two separate integer keys.
  int AspectX, AspectY;
  TColor TransparentColor;
};

class TZUTThumbnailBrowserData : public TspDataSkinCustomControl {
 public:
  explicit TZUTThumbnailBrowserData(const std::string& AIDName);
  // Fifteen rectangles grouped by the prefixes PT, PL and PWI. PT and PL have six each, with item
  // and text rectangles. PWI has only its three item rectangles.
  TRect PTItemRect, PTSelectItemRect, PTActiveItemRect, PTTextRect, PTSelectTextRect, PTActiveTextRect,
      PLItemRect, PLSelectItemRect, PLActiveItemRect, PLTextRect, PLSelectTextRect, PLActiveTextRect,
      PWIItemRect, PWISelectItemRect, PWIActiveItemRect;
  // Thirty points, twice each prefix's rectangle count: twelve for PT, twelve for PL and six for
  // PWI.
  TPoint PTLTIPoint, PTRBIPoint, PTLTSIPoint, PTRBSIPoint, PTLTSAPoint, PTRBSAPoint, PTLTTPoint, PTRBTPoint,
      PTLTSTPoint, PTRBSTPoint, PTLTATPoint, PTRBATPoint, PLLTIPoint, PLRBIPoint, PLLTSIPoint, PLRBSIPoint,
      PLLTSAPoint, PLRBSAPoint, PLLTTPoint, PLRBTPoint, PLLTSTPoint, PLRBSTPoint, PLLTATPoint, PLRBATPoint,
      PWILTIPoint, PWIRBIPoint, PWILTSIPoint, PWIRBSIPoint, PWILTSAPoint, PWIRBSAPoint;
  // Three font descriptions, PT, PL and PL with suffix 1. Each is split across this line and the
  // three after it, as name, height, style and colour.
  std::string PTFontName, PLFontName, PLFontName1;
  int PTFontHeight, PLFontHeight, PLFontHeight1;
  TFontStyles PTFontStyle, PLFontStyle, PLFontStyle1;
  TColor PTFontColor, PLFontColor, PLFontColor1;
  int FirstTextInterval, SecondTextInterval;
  std::string LeftButtonSkinDataName, RightButtonSkinDataName;
};

class TZUTDiskInfoViewSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTDiskInfoViewSkinData(const std::string& AIDName);
  TRect FreeRect, UsedRect;
};

class TZUTTraffGraphicSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTTraffGraphicSkinData(const std::string& AIDName);
  std::string FontName;
  TFontStyles FontStyle;
  int FontHeight;
  TColor FontColor, AxisColor;
  int AxisWidth, GridWidth;
  TColor GridColor;
};

class TZUTBoundlessSliderSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTBoundlessSliderSkinData(const std::string& AIDName);
  TRect ThumbRect, ProgressArea;
  TPoint ThumbLT, ThumbRB;
};

// Type word "exttreeview".
class TZUTTreeViewSkinData : public TspDataSkinTreeView {
 public:
  // This record's type word is "exttreeview", while TZUTExtTreeViewSkinData has "zuttreeview".
  // Match records by those words, not by the class names.
  explicit TZUTTreeViewSkinData(const std::string& AIDName);
  std::string SkinHeaderName, SkinVScrollName, SkinHScrollName;
  // Transparent is a colour key even though it lacks the Color suffix of its neighbours.
  TColor LineColor, ActiveLineColor, GridColor, LevelDrawColor, FontSelectedColor, Transparent,
      FontActiveColor;
  // Thirteen rectangles: four expand states, then NotChecked, AllChecked and Checked in plain,
  // Click and Active variants.
  TRect Expand, NotExpand, SelectExpand, SelectNotExpand, NotChecked, AllChecked, Checked, ClickNotChecked,
      ClickAllChecked, ClickChecked, ActiveNotChecked, ActiveAllChecked, ActiveChecked;
};

class TZUTPanelListViewSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTPanelListViewSkinData(const std::string& AIDName);
  std::string SkinHeaderName, SkinCheckBoxName, SkinVScrollName, FontName;
  int FontHeight;
  TFontStyles FontStyle;
  TColor FontColor, GridColor, ItemColor, ItemSecondColor, ItemActiveColor;
};

class TKOASliderSkinData : public TspDataSkinCustomControl {
 public:
  explicit TKOASliderSkinData(const std::string& AIDName);
  // Both are read as plain integers, like the other int keys.
  int MaskButtonPicture, OrientationType;
  TRect LeftTrackFrame, RightTrackFrame, ButtonRect, DisabledLeftTrackFrame, DisabledRightTrackFrame,
      DisabledButtonRect;
  int FrameSize;
};

class TZUTMaskSpinSkinData : public TspDataSkinEditControl {
 public:
  // Derives from TspDataSkinEditControl, so the edit-control keys come before SkinUpDownName and
  // SkinButtonName.
  explicit TZUTMaskSpinSkinData(const std::string& AIDName);
  std::string SkinUpDownName, SkinButtonName;
};

class TZUTSimpleDiagramSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTSimpleDiagramSkinData(const std::string& AIDName);
  std::string FontName;
  TFontStyles FontStyle;
  int FontHeight;
  TColor FontColor, BGColor, GridColor, AxisColor, ActiveSectionColor, LineSectionColor;
};

// Type word "zuttreeview".
class TZUTExtTreeViewSkinData : public TspDataSkinControl {
 public:
  // Derives from TspDataSkinControl rather than from TspDataSkinTreeView, so it carries none of
  // the tree-view base's keys.
  explicit TZUTExtTreeViewSkinData(const std::string& AIDName);
  std::string FontName, RootItemFontName;
  TFontStyles FontStyle, RootItemFontStyle;
  int FontHeight, RootItemFontHeight;
  TColor FontColor, RootItemFontColor, GridColor, LevelDrawColor, SelectedFontColor, DisabledFontColor;
  std::string SkinHeaderName, SkinCheckBoxName, SkinVScrollName, SkinHScrollName;
  TColor ItemColor, ItemSecondColor, ItemActiveColor, TransparentColor, ActiveFontColor;
  TRect Expand, NotExpand;
};

class TZUTTreeComboBoxSkinData : public TspDataSkinControl {
 public:
  explicit TZUTTreeComboBoxSkinData(const std::string& AIDName);
  TPoint LTPoint, RBPoint;
  TRect FocusedSkinRect, DisabledSkinRect, TriangleSkinRect;
  // FontName and EmptyFontName each start a font description. The matching style, height and
  // colour fields on the next lines complete it.
  std::string SkinExtTreeViewName, SkinPanelName, SkinButtonName, FontName, EmptyFontName;
  TFontStyles FontStyle, EmptyFontStyle;
  int FontHeight, EmptyFontHeight;
  TColor FontColor, EmptyFontColor;
  int LeftOffset;
  TColor TriangleTransparentColor;
};

// A named rectangle of an item view, with its client rectangle.
class WoxItemViewRectInfo : public koa::vcl::TObject {
 public:
  WoxItemViewRectInfo() = default;
  std::string Name;
  TRect Rect;
  TRect ClientRect;
};

// Type word "woxitemview": a font and a list of named rectangles. "RectNames" lists the names,
// separated by spaces; each name has its rectangle under its own key and its client rectangle under
// the name followed by ".Client".
class WoxSkinData : public TspDataSkinControl {
 public:
  explicit WoxSkinData(const std::string& AIDName);
  // Destroying the record destroys rects_, and with it every entry the record owns.
  ~WoxSkinData() override;
  // Overridden because the rectangle keys are not fixed: they depend on the names listed in
  // RectNames.
  void LoadFromFile(TCustomIniFile* IniFile) override;
  void SaveToFile(TCustomIniFile* IniFile) override;
  // The rectangle of the first entry named Name, or the client rectangle of the first entry whose
  // name followed by ".Client" is Name (case-sensitive); empty when none matches.
  TRect GetRect(const std::string& Name) const;
  void AddRect(const std::string& Name, const TRect& Rect, const TRect& ClientRect);
  int RectCount() const { return static_cast<int>(rects_.size()); }
  // at() checks the index, so anything outside 0..RectCount()-1 throws std::out_of_range. A
  // negative index such as -1 becomes the largest size_t after the cast, so it throws as well.
  const WoxItemViewRectInfo& Rects(int index) const { return *rects_.at(static_cast<std::size_t>(index)); }

  std::string FontName;
  TFontStyles FontStyle;
  int FontHeight;
  TColor FontColor;
  // The raw space-separated list. For the value "a b", the rectangles sit under the keys a,
  // a.Client, b and b.Client.
  std::string RectNames;

 private:
  // Each entry lives on the heap and is owned here, so a reference returned by Rects stays valid
  // when the vector reallocates.
  std::vector<std::unique_ptr<WoxItemViewRectInfo>> rects_;
};

// The form shadow's record: the colour picture and the spacings of the shadow around the form.
class TZUTFormShadowSkinData : public TspDataSkinCustomControl {
 public:
  explicit TZUTFormShadowSkinData(const std::string& AIDName);
  // FormImageIndex and the four spacings are independent integer keys.
  int FormImageIndex, LeftSpacing, TopSpacing, RightSpacing, BottomSpacing;
};

}  // namespace koa::components
