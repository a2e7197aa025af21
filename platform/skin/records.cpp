/*
 * Turns ini text into typed skin records and back. Free helpers convert rectangles, points, font
 * styles and booleans to and from their text forms. Each record constructor registers its extra
 * keys as Field entries that point at its own members, and the root LoadFromFile, SaveToFile and
 * ResetFields walk that list after the four root keys. TspSkinRecordTypes keeps two ordered lists
 * of type words, each entry with a factory and an is-a test. The reading list picks the class to
 * build for a word, and the writing list picks the word to store for a record.
 */
#include "platform/skin/records.h"

#include <algorithm>

namespace koa::skin {

namespace {

// The numbers of a "a,b,c,d" value, keeping only the digits of each part.
std::vector<int> Numbers(const std::string& text, std::size_t count) {
  // Parts absent from the text stay 0, and the loop stops once count parts are filled. Example
  // with count 4: "10,-5,x3" gives 10, 5, 3, 0. The minus and the x are dropped, and the missing
  // fourth part keeps its 0.
  std::vector<int> out(count, 0);
  std::size_t part = 0;
  long long v = 0;
  // i runs one past the end so that the last part is stored by the same branch as a comma, without
  // needing a trailing comma in the text.
  for (std::size_t i = 0; i <= text.size() && part < count; ++i) {
    if (i == text.size() || text[i] == ',') {
      out[part++] = static_cast<int>(v);
      v = 0;
      continue;
    }
    char c = text[i];
    // Capping at 2147483647 keeps v in int range for the cast above and keeps v*10 far inside long
    // long, so "99999999999" reads as 2147483647. Other characters are skipped, so "1.5" reads as
    // 15.
    if (c >= '0' && c <= '9') v = std::min<long long>(v * 10 + (c - '0'), 0x7FFFFFFF);
  }
  return out;
}

void AddStyle(std::string& out, const char* w) {
  // Commas go only between words, never before the first one.
  if (!out.empty()) out += ",";
  out += w;
}

}  // namespace

TRect ReadRect(const TCustomIniFile* ini, const std::string& section, const std::string& key) {
  // A missing key reads the default "0,0,0,0", so an absent rectangle comes back all zero. A short
  // value such as "5,6" leaves Right and Bottom at 0.
  auto n = Numbers(ini->ReadString(section, key, "0,0,0,0"), 4);
  return TRect{n[0], n[1], n[2], n[3]};
}

void WriteRect(TCustomIniFile* ini, const std::string& section, const std::string& key, const TRect& r) {
  // Written in the same Left,Top,Right,Bottom order that ReadRect parses.
  ini->WriteString(section, key,
                   std::to_string(r.Left) + "," + std::to_string(r.Top) + "," + std::to_string(r.Right) +
                       "," + std::to_string(r.Bottom));
}

TPoint ReadPoint(const TCustomIniFile* ini, const std::string& section, const std::string& key) {
  // A missing key reads "0,0". As with ReadRect, only the first two parts count.
  auto n = Numbers(ini->ReadString(section, key, "0,0"), 2);
  return TPoint{n[0], n[1]};
}

void WritePoint(TCustomIniFile* ini, const std::string& section, const std::string& key, const TPoint& p) {
  ini->WriteString(section, key, std::to_string(p.X) + "," + std::to_string(p.Y));
}

TFontStyles ReadFontStyles(const TCustomIniFile* ini, const std::string& section, const std::string& key) {
  // A missing key reads as an empty value, which gives an empty style set.
  std::string v = ini->ReadString(section, key, "");
  TFontStyles s;
  // These are substring tests, so the words may come in any order with any separator. "fsbold
  // fsitalic" and "fsitalic,fsbold" read alike.
  if (v.find("fsbold") != std::string::npos) s.Include(koa::vcl::fsBold);
  if (v.find("fsitalic") != std::string::npos) s.Include(koa::vcl::fsItalic);
  if (v.find("fsunderline") != std::string::npos) s.Include(koa::vcl::fsUnderline);
  if (v.find("fsstrikeout") != std::string::npos) s.Include(koa::vcl::fsStrikeOut);
  return s;
}

void WriteFontStyles(TCustomIniFile* ini, const std::string& section, const std::string& key, TFontStyles s) {
  // Words go out in a fixed order: bold, italic, underline, strikeout. An empty set writes an
  // empty value, which ReadFontStyles reads back as empty.
  std::string out;
  if (s.Contains(koa::vcl::fsBold)) AddStyle(out, "fsbold");
  if (s.Contains(koa::vcl::fsItalic)) AddStyle(out, "fsitalic");
  if (s.Contains(koa::vcl::fsUnderline)) AddStyle(out, "fsunderline");
  if (s.Contains(koa::vcl::fsStrikeOut)) AddStyle(out, "fsstrikeout");
  ini->WriteString(section, key, out);
}

bool ReadBoolean(const TCustomIniFile* ini, const std::string& section, const std::string& key) {
  // A missing key reads 0, which is false. Values such as 2 or -1 also read false.
  return ini->ReadInteger(section, key, 0) == 1;
}

void WriteBoolean(TCustomIniFile* ini, const std::string& section, const std::string& key, bool v) {
  ini->WriteInteger(section, key, v ? 1 : 0);
}

// ---- root ----

TspDataSkinControl::TspDataSkinControl(const std::string& AIDName) : IDName(AIDName) {}

// Each target is the address of one of this record's own members, taken when its constructors
// called AddField or AddColor. That is why each cast below matches the kind the field was added
// with. Integer, Color and String fields return to the default given when they were added.
// Rectangles, points, font styles and booleans return to their value-initialised state, because
// Field stores no default for them.
void TspDataSkinControl::ResetFields() {
  for (auto& f : fields_) {
    switch (f.kind) {
      case Kind::Integer:
      case Kind::Color:
        *static_cast<int*>(f.target) = f.int_default;
        break;
      case Kind::Rect:
        *static_cast<TRect*>(f.target) = TRect{};
        break;
      case Kind::Point:
        *static_cast<TPoint*>(f.target) = TPoint{};
        break;
      case Kind::String:
        *static_cast<std::string*>(f.target) = f.str_default;
        break;
      case Kind::FontStyles:
        *static_cast<TFontStyles*>(f.target) = TFontStyles{};
        break;
      case Kind::Boolean:
        *static_cast<bool*>(f.target) = false;
        break;
    }
  }
}

void TspDataSkinControl::LoadFromFile(TCustomIniFile* ini) {
  // The four root keys come first in every section. Missing indexes read -1, and a missing
  // skinrect reads as a zero rectangle.
  PictureIndex = ini->ReadInteger(IDName, "pictureindex", -1);
  MaskPictureIndex = ini->ReadInteger(IDName, "maskpictureindex", -1);
  CursorIndex = ini->ReadInteger(IDName, "cursorindex", -1);
  SkinRect = ReadRect(ini, IDName, "skinrect");
  // The added fields follow in the order they were added. Base constructors run before derived
  // ones, so base keys come first. A missing key gives the Field default for integers, colours and
  // strings, and the helper's zero value for the other kinds.
  for (auto& f : fields_) {
    switch (f.kind) {
      case Kind::Integer:
      case Kind::Color:
        *static_cast<int*>(f.target) = ini->ReadInteger(IDName, f.key, f.int_default);
        break;
      case Kind::Rect:
        *static_cast<TRect*>(f.target) = ReadRect(ini, IDName, f.key);
        break;
      case Kind::Point:
        *static_cast<TPoint*>(f.target) = ReadPoint(ini, IDName, f.key);
        break;
      case Kind::String:
        *static_cast<std::string*>(f.target) = ini->ReadString(IDName, f.key, f.str_default);
        break;
      case Kind::FontStyles:
        *static_cast<TFontStyles*>(f.target) = ReadFontStyles(ini, IDName, f.key);
        break;
      case Kind::Boolean:
        *static_cast<bool*>(f.target) = ReadBoolean(ini, IDName, f.key);
        break;
    }
  }
}

void TspDataSkinControl::SaveToFile(TCustomIniFile* ini) {
  // Erasing first drops every key this record does not write, including any other key a skin
  // author put in this section.
  ini->EraseSection(IDName);
  ini->WriteInteger(IDName, "pictureindex", PictureIndex);
  ini->WriteInteger(IDName, "maskpictureindex", MaskPictureIndex);
  ini->WriteInteger(IDName, "cursorindex", CursorIndex);
  WriteRect(ini, IDName, "skinrect", SkinRect);
  // Keys are written in the same order that LoadFromFile reads them.
  for (auto& f : fields_) {
    switch (f.kind) {
      case Kind::Integer:
      case Kind::Color:
        ini->WriteInteger(IDName, f.key, *static_cast<int*>(f.target));
        break;
      case Kind::Rect:
        WriteRect(ini, IDName, f.key, *static_cast<TRect*>(f.target));
        break;
      case Kind::Point:
        WritePoint(ini, IDName, f.key, *static_cast<TPoint*>(f.target));
        break;
      case Kind::String:
        ini->WriteString(IDName, f.key, *static_cast<std::string*>(f.target));
        break;
      case Kind::FontStyles:
        WriteFontStyles(ini, IDName, f.key, *static_cast<TFontStyles*>(f.target));
        break;
      case Kind::Boolean:
        WriteBoolean(ini, IDName, f.key, *static_cast<bool*>(f.target));
        break;
    }
  }
}

// ---- bases ----

TspDataSkinCustomControl::TspDataSkinCustomControl(const std::string& AIDName) : TspDataSkinControl(AIDName) {
  // These keys are added before any derived class adds its own, so they are read and written
  // straight after the root keys.
  AddField("lefttoppoint", &LTPoint);
  AddField("righttoppoint", &RTPoint);
  AddField("leftbottompoint", &LBPoint);
  AddField("rightbottompoint", &RBPoint);
  AddField("clientrect", &ClRect);
  AddField("leftstretch", &LeftStretch);
  AddField("topstretch", &TopStretch);
  AddField("rightstretch", &RightStretch);
  AddField("bottomstretch", &BottomStretch);
  AddField("stretcheffect", &StretchEffect);
  // This "full" is only the default used when the key is missing or when ResetFields runs. The
  // next line sets the member itself, which would otherwise start as an empty string.
  AddField("stretchtype", &StretchTypeWord, "full");
  StretchTypeWord = "full";
}

TspStretchType TspDataSkinCustomControl::StretchType() const {
  // The comparison is exact and case-sensitive. Any other word, including an empty one, gives
  // spstFull.
  if (StretchTypeWord == "horizontal") return spstHorz;
  if (StretchTypeWord == "vertical") return spstVert;
  return spstFull;
}

namespace {
// This is a macro, so the surrounding namespace has no effect on it. It expands to four
// registrations on the record being constructed, so it only compiles where AddField and AddColor
// are visible. The defaults Tahoma, 13 and 0 apply only when a key is missing or on ResetFields.
#define KOA_FONT_FIELDS(f)                       \
  AddField("fontname", &(f).FontName, "Tahoma"); \
  AddField("fontheight", &(f).FontHeight, 13);   \
  AddField("fontstyle", &(f).FontStyle);         \
  AddColor("fontcolor", &(f).FontColor, 0)
}  // namespace

TspDataSkinTrackBarControl::TspDataSkinTrackBarControl(const std::string& id) : TspDataSkinCustomControl(id) {
  AddField("activeskinrect", &ActiveSkinRect);
  AddField("disableskinrect", &DisableSkinRect);
  AddField("trackarea", &TrackArea);
  AddField("buttonrect", &ButtonRect);
  AddField("activebuttonrect", &ActiveButtonRect);
  AddField("disablebuttonrect", &DisableButtonRect);
  AddField("vertical", &Vertical);
  AddField("buttontransparent", &ButtonTransparent);
  AddColor("buttontransparentcolor", &ButtonTransparentColor);
}

TspDataSkinEditControl::TspDataSkinEditControl(const std::string& id) : TspDataSkinCustomControl(id) {
  AddField("activeskinrect", &ActiveSkinRect);
  KOA_FONT_FIELDS(Font);
  AddColor("disabledfontcolor", &DisabledFontColor);
  AddColor("activefontcolor", &ActiveFontColor);
  AddField("buttonrect", &ButtonRect);
  AddField("activebuttonrect", &ActiveButtonRect);
  AddField("downbuttonrect", &DownButtonRect);
  AddField("unenabledbuttonrect", &UnEnabledButtonRect);
  AddField("ButtonSkin", &ButtonSkin);
}

TspDataSkinTreeView::TspDataSkinTreeView(const std::string& id) : TspDataSkinControl(id) {
  KOA_FONT_FIELDS(Font);
  AddColor("bgcolor", &BGColor, 0xFFFFFF);
}

TspDataSkinSlider::TspDataSkinSlider(const std::string& id) : TspDataSkinCustomControl(id) {
  AddField("thumbrect", &ThumbRect);
  AddField("activethumbrect", &ActiveThumbRect);
  AddField("trackarea", &TrackArea);
  AddField("vertical", &Vertical);
}

TspDataSkinBevel::TspDataSkinBevel(const std::string& id) : TspDataSkinControl(id) {
  AddColor("lightcolor", &LightColor, 0xFFFFFF);
  AddColor("darkcolor", &DarkColor, 0x808080);
}

TspDataSkinPanelControl::TspDataSkinPanelControl(const std::string& id) : TspDataSkinCustomControl(id) {
  KOA_FONT_FIELDS(Font);
  AddField("captionrect", &CaptionRect);
  AddField("alignment", &Alignment, 0);
  AddColor("bgcolor", &BGColor, 0xC8D0D4);
}

// The panel keys come first, then these two. dynamic_cast treats this class as a panel, which is
// why the writing order must test expanel before panel.
TspDataSkinExPanelControl::TspDataSkinExPanelControl(const std::string& id) : TspDataSkinPanelControl(id) {
  AddField("closebuttonrect", &CloseButtonRect);
  AddField("rollupbuttonrect", &RollUpButtonRect);
}

TspDataSkinButtonControl::TspDataSkinButtonControl(const std::string& id) : TspDataSkinCustomControl(id) {
  KOA_FONT_FIELDS(Font);
  AddColor("activefontcolor", &ActiveFontColor);
  AddColor("downfontcolor", &DownFontColor);
  AddColor("disabledfontcolor", &DisabledFontColor, 0x808080);
  AddField("activeskinrect", &ActiveSkinRect);
  AddField("downskinrect", &DownSkinRect);
  AddField("disabledskinrect", &DisabledSkinRect);
  AddField("focusedskinrect", &FocusedSkinRect);
}

TspDataSkinMenuButtonControl::TspDataSkinMenuButtonControl(const std::string& id)
    : TspDataSkinButtonControl(id) {
  AddField("trackbuttonrect", &TrackButtonRect);
}

TspDataSkinCheckRadioControl::TspDataSkinCheckRadioControl(const std::string& id)
    : TspDataSkinCustomControl(id) {
  KOA_FONT_FIELDS(Font);
  AddColor("activefontcolor", &ActiveFontColor);
  AddColor("disabledfontcolor", &DisabledFontColor, 0x808080);
  AddField("checkimagerect", &CheckImageRect);
  AddField("uncheckimagerect", &UnCheckImageRect);
  AddField("activecheckimagerect", &ActiveCheckImageRect);
  AddField("activeuncheckimagerect", &ActiveUnCheckImageRect);
  AddField("framerect", &FrameRect);
}

TspDataSkinGaugeControl::TspDataSkinGaugeControl(const std::string& id) : TspDataSkinCustomControl(id) {
  AddField("progressrect", &ProgressRect);
  AddField("progressarea", &ProgressArea);
  AddField("beginoffset", &BeginOffset, 0);
  AddField("endoffset", &EndOffset, 0);
  AddField("vertical", &Vertical);
  KOA_FONT_FIELDS(Font);
}

TspDataSkinLabelControl::TspDataSkinLabelControl(const std::string& id) : TspDataSkinCustomControl(id) {
  KOA_FONT_FIELDS(Font);
}

TspDataSkinStdLabelControl::TspDataSkinStdLabelControl(const std::string& id) : TspDataSkinControl(id) {
  KOA_FONT_FIELDS(Font);
  AddColor("activefontcolor", &ActiveFontColor);
}

TspDataSkinScrollBarControl::TspDataSkinScrollBarControl(const std::string& id)
    : TspDataSkinCustomControl(id) {
  AddField("trackarea", &TrackArea);
  AddField("upbuttonrect", &UpButtonRect);
  AddField("activeupbuttonrect", &ActiveUpButtonRect);
  AddField("downupbuttonrect", &DownUpButtonRect);
  AddField("downbuttonrect", &DownButtonRect);
  AddField("activedownbuttonrect", &ActiveDownButtonRect);
  AddField("downdownbuttonrect", &DownDownButtonRect);
  AddField("thumbrect", &ThumbRect);
  AddField("activethumbrect", &ActiveThumbRect);
  AddField("downthumbrect", &DownThumbRect);
  AddField("thumboffset1", &ThumbOffset1, 0);
  AddField("thumboffset2", &ThumbOffset2, 0);
}

TspDataSkinListBox::TspDataSkinListBox(const std::string& id) : TspDataSkinCustomControl(id) {
  AddField("itemrect", &ItemRect);
  AddField("activeitemrect", &ActiveItemRect);
  AddField("focusitemrect", &FocusItemRect);
  KOA_FONT_FIELDS(Font);
  AddColor("activefontcolor", &ActiveFontColor, 0xFFFFFF);
  AddField("vscrollbarname", &VScrollBarName);
  AddField("hscrollbarname", &HScrollBarName);
}

// checklistbox comes before listbox in the reading list, and the writing list is copied from it.
// So WordOf reaches this class's entry before the listbox entry.
TspDataSkinCheckListBox::TspDataSkinCheckListBox(const std::string& id) : TspDataSkinListBox(id) {
  AddField("checkimagerect", &CheckImageRect);
  AddField("uncheckimagerect", &UnCheckImageRect);
}

TspDataSkinComboBox::TspDataSkinComboBox(const std::string& id) : TspDataSkinCustomControl(id) {
  AddField("activeskinrect", &ActiveSkinRect);
  AddField("itemrect", &ItemRect);
  AddField("activeitemrect", &ActiveItemRect);
  AddField("focusitemrect", &FocusItemRect);
  AddField("buttonrect", &ButtonRect);
  AddField("activebuttonrect", &ActiveButtonRect);
  AddField("downbuttonrect", &DownButtonRect);
  KOA_FONT_FIELDS(Font);
  AddColor("activefontcolor", &ActiveFontColor);
  AddColor("focusfontcolor", &FocusFontColor, 0xFFFFFF);
  AddField("listboxname", &ListBoxName);
}

TspDataSkinListView::TspDataSkinListView(const std::string& id) : TspDataSkinControl(id) {
  KOA_FONT_FIELDS(Font);
  AddColor("bgcolor", &BGColor, 0xFFFFFF);
  AddField("headername", &HeaderName);
  AddField("checkboxname", &CheckBoxName);
  AddField("vscrollbarname", &VScrollBarName);
  AddField("hscrollbarname", &HScrollBarName);
}

TspDataSkinRichEdit::TspDataSkinRichEdit(const std::string& id) : TspDataSkinControl(id) {
  KOA_FONT_FIELDS(Font);
  AddColor("bgcolor", &BGColor, 0xFFFFFF);
}

// Only the pointer is kept, not a copy. The type table passes string literals here, and those last
// for the whole program.
TspDataSkinGenericControl::TspDataSkinGenericControl(const std::string& id, const char* word)
    : TspDataSkinCustomControl(id), word_(word) {}

// ---- the table of types ----

namespace {
// Builds a table entry for class T. The factory constructs a T with the section name. The is-a
// test uses dynamic_cast, so it also accepts any subclass of T.
template <class T>
TspSkinRecordTypes::Entry Make(const char* word) {
  return {word, [](const std::string& id) { return std::make_unique<T>(id); },
          [](const TspDataSkinControl* r) { return dynamic_cast<const T*>(r) != nullptr; }};
}
// All generic kinds share one class, so the is-a test also compares the stored word. A "memo"
// record never matches the "grid" entry.
TspSkinRecordTypes::Entry Generic(const char* word) {
  return {word,
          [word](const std::string& id) { return std::make_unique<TspDataSkinGenericControl>(id, word); },
          [word](const TspDataSkinControl* r) {
            auto* g = dynamic_cast<const TspDataSkinGenericControl*>(r);
            return g && std::string(g->Word()) == word;
          }};
}
}  // namespace

TspSkinRecordTypes::TspSkinRecordTypes() {
  // This is the reading order. The words here are all distinct, so the first match Create finds is
  // the only one.
  read_ = {Make<TspDataSkinSlider>("slider"),
           Make<TspDataSkinBevel>("bevel"),
           Make<TspDataSkinPanelControl>("panel"),
           Make<TspDataSkinExPanelControl>("expanel"),
           Make<TspDataSkinMenuButtonControl>("menubutton"),
           Make<TspDataSkinButtonControl>("button"),
           Make<TspDataSkinCheckRadioControl>("checkradio"),
           Make<TspDataSkinGaugeControl>("gauge"),
           Generic("splitter"),
           Make<TspDataSkinTrackBarControl>("trackbar"),
           Make<TspDataSkinLabelControl>("label"),
           Make<TspDataSkinStdLabelControl>("stdlabel"),
           Generic("bitlabel"),
           Generic("frameregulator"),
           Generic("framegauge"),
           Generic("animate"),
           Generic("updown"),
           Generic("switch"),
           Generic("grid"),
           Generic("tab"),
           Generic("mainmenubar"),
           Generic("controlbar"),
           Generic("memo"),
           Make<TspDataSkinEditControl>("edit"),
           Make<TspDataSkinCheckListBox>("checklistbox"),
           Make<TspDataSkinListBox>("listbox"),
           Make<TspDataSkinComboBox>("combobox"),
           Make<TspDataSkinScrollBarControl>("scrollbar"),
           Generic("spinedit"),
           Generic("scrollbox"),
           Make<TspDataSkinTreeView>("treeview"),
           Make<TspDataSkinListView>("listview"),
           Make<TspDataSkinRichEdit>("richedit")};
  // Subclasses come before their bases when writing: expanel before panel.
  write_ = read_;
  // pos is called again for each use because erase invalidates iterators into write_. "panel" is
  // looked up only after expanel has been removed.
  auto pos = [&](const char* w) {
    return std::find_if(write_.begin(), write_.end(), [&](const Entry& e) { return e.word == w; });
  };
  // The entry is copied before erase destroys the original. The writing order then starts slider,
  // bevel, expanel, panel, menubutton.
  Entry expanel = *pos("expanel");
  write_.erase(pos("expanel"));
  write_.insert(pos("panel"), expanel);
}

TspSkinRecordTypes& TspSkinRecordTypes::Instance() {
  // A function-local static, built once on the first call; C++11 makes that initialisation
  // thread-safe. Later Register calls modify this single table.
  static TspSkinRecordTypes types;
  return types;
}

void TspSkinRecordTypes::Register(Entry e, const std::string& read_before, const std::string& write_before) {
  // Applied to each list separately, each with its own before word.
  auto place = [&](std::vector<Entry>& list, const std::string& before) {
    auto same = std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.word == e.word; });
    // Replacing keeps the old position and ignores the before word, so registering a known word
    // again never reorders it.
    if (same != list.end()) {
      *same = e;
      return;
    }
    // An empty before word, or one that is not in the list, leaves the iterator at end, so the
    // entry is appended.
    auto it = before.empty()
                  ? list.end()
                  : std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.word == before; });
    list.insert(it, e);
  };
  place(read_, read_before);
  place(write_, write_before);
}

std::unique_ptr<TspDataSkinControl> TspSkinRecordTypes::Create(const std::string& word,
                                                               const std::string& IDName) const {
  // Linear scan of the reading list with an exact, case-sensitive word match.
  for (auto& e : read_)
    if (e.word == word) return e.create(IDName);
  return nullptr;
}

std::string TspSkinRecordTypes::WordOf(const TspDataSkinControl* record) const {
  // The first entry whose is-a test accepts the record wins, so subclasses must come before their
  // bases here. If an expanel record were tested against the panel entry first, it would be
  // written as "panel".
  for (auto& e : write_)
    if (e.is(record)) return e.word;
  return {};
}

std::vector<std::string> TspSkinRecordTypes::ReadingOrder() const {
  // Returns copies of the words, so callers cannot change the table through them.
  std::vector<std::string> r;
  for (auto& e : read_) r.push_back(e.word);
  return r;
}

std::vector<std::string> TspSkinRecordTypes::WritingOrder() const {
  std::vector<std::string> r;
  for (auto& e : write_) r.push_back(e.word);
  return r;
}

}  // namespace koa::skin
