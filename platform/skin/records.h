// Skin-data records: one per look of a skinned control, each read from and written to the ini
// section named by its IDName. The root and the customisable-control bases carry the keys every
// record has; the pack's own record kinds add theirs; further kinds join through the table of
// record types (TspSkinRecordTypes) under type words of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/skin/inifiles.h"
#include "platform/vcl/graphics.h"

namespace koa::skin {

using koa::vcl::TColor;
using koa::vcl::TFontStyles;
using koa::vcl::TPoint;
using koa::vcl::TRect;

// Value kinds of record keys.
// Rectangles "Left,Top,Right,Bottom" and points "X,Y": only the digits of each number count (no
// sign survives); missing parts read 0.
TRect ReadRect(const TCustomIniFile* ini, const std::string& section, const std::string& key);
void WriteRect(TCustomIniFile* ini, const std::string& section, const std::string& key, const TRect& r);
TPoint ReadPoint(const TCustomIniFile* ini, const std::string& section, const std::string& key);
void WritePoint(TCustomIniFile* ini, const std::string& section, const std::string& key, const TPoint& p);
// "fsbold", "fsitalic", "fsunderline", "fsstrikeout" anywhere in the value (case-sensitive).
TFontStyles ReadFontStyles(const TCustomIniFile* ini, const std::string& section, const std::string& key);
void WriteFontStyles(TCustomIniFile* ini, const std::string& section, const std::string& key, TFontStyles s);
// An integer read where only 1 is true; written as 1 or 0.
bool ReadBoolean(const TCustomIniFile* ini, const std::string& section, const std::string& key);
void WriteBoolean(TCustomIniFile* ini, const std::string& section, const std::string& key, bool v);

enum TspStretchType { spstFull, spstHorz, spstVert };

// The root record.
class TspDataSkinControl : public koa::vcl::TObject {
 public:
  explicit TspDataSkinControl(const std::string& AIDName);
  TspDataSkinControl(const TspDataSkinControl&) = delete;
  TspDataSkinControl& operator=(const TspDataSkinControl&) = delete;
  // Reads the record's keys from the section IDName.
  virtual void LoadFromFile(TCustomIniFile* IniFile);
  // Erases the section IDName and writes the record's keys to it.
  virtual void SaveToFile(TCustomIniFile* IniFile);

  std::string IDName;
  int PictureIndex = -1;
  int MaskPictureIndex = -1;
  int CursorIndex = -1;
  TRect SkinRect;

 protected:
  // Keys that a record kind adds, read and written in the order they are added, after the keys
  // of its bases. Kinds may also override LoadFromFile/SaveToFile instead.
  enum class Kind { Integer, Color, Rect, Point, String, FontStyles, Boolean };
  struct Field {
    std::string key;
    Kind kind;
    void* target;
    int int_default;
    std::string str_default;
  };
  void AddField(const std::string& key, int* v, int def = 0) {
    fields_.push_back({key, Kind::Integer, v, def, {}});
  }
  void AddColor(const std::string& key, TColor* v, TColor def = 0) {
    fields_.push_back({key, Kind::Color, v, def, {}});
  }
  void AddField(const std::string& key, TRect* v) { fields_.push_back({key, Kind::Rect, v, 0, {}}); }
  void AddField(const std::string& key, TPoint* v) { fields_.push_back({key, Kind::Point, v, 0, {}}); }
  void AddField(const std::string& key, std::string* v, const std::string& def = {}) {
    fields_.push_back({key, Kind::String, v, 0, def});
  }
  void AddField(const std::string& key, TFontStyles* v) {
    fields_.push_back({key, Kind::FontStyles, v, 0, {}});
  }
  void AddField(const std::string& key, bool* v) { fields_.push_back({key, Kind::Boolean, v, 0, {}}); }
  // Puts every added field to its default.
  void ResetFields();

 private:
  std::vector<Field> fields_;
};

class TspDataSkinCustomControl : public TspDataSkinControl {
 public:
  explicit TspDataSkinCustomControl(const std::string& AIDName);
  TPoint LTPoint, RTPoint, LBPoint, RBPoint;
  TRect ClRect;
  bool LeftStretch = false, TopStretch = false, RightStretch = false, BottomStretch = false;
  bool StretchEffect = false;
  std::string StretchTypeWord;  // "full", "horizontal" or "vertical"
  TspStretchType StretchType() const;
};

// Font keys shared by many kinds: fontname, fontheight, fontstyle, fontcolor.
struct TspSkinFont {
  std::string FontName = "Tahoma";
  int FontHeight = 13;
  TFontStyles FontStyle;
  TColor FontColor = 0;
};

class TspDataSkinTrackBarControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinTrackBarControl(const std::string& AIDName);
  TRect ActiveSkinRect, DisableSkinRect, TrackArea, ButtonRect, ActiveButtonRect, DisableButtonRect;
  bool Vertical = false, ButtonTransparent = false;
  TColor ButtonTransparentColor = 0;
};

class TspDataSkinEditControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinEditControl(const std::string& AIDName);
  TRect ActiveSkinRect;
  TspSkinFont Font;
  TColor DisabledFontColor = 0, ActiveFontColor = 0;
  TRect ButtonRect, ActiveButtonRect, DownButtonRect, UnEnabledButtonRect;
  std::string ButtonSkin;
};

class TspDataSkinTreeView : public TspDataSkinControl {
 public:
  explicit TspDataSkinTreeView(const std::string& AIDName);
  TspSkinFont Font;
  TColor BGColor = 0xFFFFFF;
};

// The pack's own kinds.
class TspDataSkinSlider : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinSlider(const std::string& AIDName);
  TRect ThumbRect, ActiveThumbRect, TrackArea;
  bool Vertical = false;
};

class TspDataSkinBevel : public TspDataSkinControl {
 public:
  explicit TspDataSkinBevel(const std::string& AIDName);
  TColor LightColor = 0xFFFFFF, DarkColor = 0x808080;
};

class TspDataSkinPanelControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinPanelControl(const std::string& AIDName);
  TspSkinFont Font;
  TRect CaptionRect;
  int Alignment = 0;
  TColor BGColor = 0xC8D0D4;
};

class TspDataSkinExPanelControl : public TspDataSkinPanelControl {
 public:
  explicit TspDataSkinExPanelControl(const std::string& AIDName);
  TRect CloseButtonRect, RollUpButtonRect;
};

class TspDataSkinButtonControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinButtonControl(const std::string& AIDName);
  TspSkinFont Font;
  TColor ActiveFontColor = 0, DownFontColor = 0, DisabledFontColor = 0x808080;
  TRect ActiveSkinRect, DownSkinRect, DisabledSkinRect, FocusedSkinRect;
};

class TspDataSkinMenuButtonControl : public TspDataSkinButtonControl {
 public:
  explicit TspDataSkinMenuButtonControl(const std::string& AIDName);
  TRect TrackButtonRect;
};

class TspDataSkinCheckRadioControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinCheckRadioControl(const std::string& AIDName);
  TspSkinFont Font;
  TColor ActiveFontColor = 0, DisabledFontColor = 0x808080;
  TRect CheckImageRect, UnCheckImageRect, ActiveCheckImageRect, ActiveUnCheckImageRect, FrameRect;
};

class TspDataSkinGaugeControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinGaugeControl(const std::string& AIDName);
  TRect ProgressRect, ProgressArea;
  int BeginOffset = 0, EndOffset = 0;
  bool Vertical = false;
  TspSkinFont Font;
};

class TspDataSkinLabelControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinLabelControl(const std::string& AIDName);
  TspSkinFont Font;
};

class TspDataSkinStdLabelControl : public TspDataSkinControl {
 public:
  explicit TspDataSkinStdLabelControl(const std::string& AIDName);
  TspSkinFont Font;
  TColor ActiveFontColor = 0;
};

class TspDataSkinScrollBarControl : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinScrollBarControl(const std::string& AIDName);
  TRect TrackArea, UpButtonRect, ActiveUpButtonRect, DownUpButtonRect, DownButtonRect, ActiveDownButtonRect,
      DownDownButtonRect, ThumbRect, ActiveThumbRect, DownThumbRect;
  int ThumbOffset1 = 0, ThumbOffset2 = 0;
};

class TspDataSkinListBox : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinListBox(const std::string& AIDName);
  TRect ItemRect, ActiveItemRect, FocusItemRect;
  TspSkinFont Font;
  TColor ActiveFontColor = 0xFFFFFF;
  std::string VScrollBarName, HScrollBarName;
};

class TspDataSkinCheckListBox : public TspDataSkinListBox {
 public:
  explicit TspDataSkinCheckListBox(const std::string& AIDName);
  TRect CheckImageRect, UnCheckImageRect;
};

class TspDataSkinComboBox : public TspDataSkinCustomControl {
 public:
  explicit TspDataSkinComboBox(const std::string& AIDName);
  TRect ActiveSkinRect, ItemRect, ActiveItemRect, FocusItemRect, ButtonRect, ActiveButtonRect, DownButtonRect;
  TspSkinFont Font;
  TColor ActiveFontColor = 0, FocusFontColor = 0xFFFFFF;
  std::string ListBoxName;
};

class TspDataSkinListView : public TspDataSkinControl {
 public:
  explicit TspDataSkinListView(const std::string& AIDName);
  TspSkinFont Font;
  TColor BGColor = 0xFFFFFF;
  std::string HeaderName, CheckBoxName, VScrollBarName, HScrollBarName;
};

class TspDataSkinRichEdit : public TspDataSkinControl {
 public:
  explicit TspDataSkinRichEdit(const std::string& AIDName);
  TspSkinFont Font;
  TColor BGColor = 0xFFFFFF;
};

// Kinds the pack knows by word whose looks need no keys beyond their base's.
class TspDataSkinGenericControl : public TspDataSkinCustomControl {
 public:
  TspDataSkinGenericControl(const std::string& AIDName, const char* word);
  const char* Word() const { return word_; }

 private:
  const char* word_;
};

// The table of record types the skin container knows, by type word. Reading compares words
// exactly, in reading order; writing gives a record the word of the first class it "is a", in
// writing order. The pack's own 33 words are in the table from the start.
class TspSkinRecordTypes {
 public:
  using Factory = std::function<std::unique_ptr<TspDataSkinControl>(const std::string& IDName)>;
  using IsA = std::function<bool(const TspDataSkinControl*)>;
  struct Entry {
    std::string word;
    Factory create;
    IsA is;
  };
  static TspSkinRecordTypes& Instance();
  // Adds a word: in reading order before read_before and in writing order before write_before
  // (an empty name: at the end). A word already known is replaced in place.
  void Register(Entry e, const std::string& read_before, const std::string& write_before);
  template <class T>
  void Register(const std::string& word, const std::string& read_before, const std::string& write_before) {
    Register(Entry{word, [](const std::string& id) { return std::make_unique<T>(id); },
                   [](const TspDataSkinControl* r) { return dynamic_cast<const T*>(r) != nullptr; }},
             read_before, write_before);
  }
  // The record for a word, or null when the word is unknown.
  std::unique_ptr<TspDataSkinControl> Create(const std::string& word, const std::string& IDName) const;
  // The word a record is written under, or "" when no class matches.
  std::string WordOf(const TspDataSkinControl* record) const;
  std::vector<std::string> ReadingOrder() const;
  std::vector<std::string> WritingOrder() const;

 private:
  TspSkinRecordTypes();
  std::vector<Entry> read_;
  std::vector<Entry> write_;
};

}  // namespace koa::skin
