// Standard controls: labels, buttons, check boxes, combo boxes, edits, group boxes, scroll bars,
// list boxes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/controls.h"

namespace koa::vcl {

// A text. With AutoSize (the default) the label fits its text: without WordWrap it takes the
// width and height of the text; with WordWrap it keeps its width and takes the height of the
// wrapped lines. Constraints bound the result. Layout places the text vertically.
class TCustomLabel : public TGraphicControl {
 public:
  explicit TCustomLabel(TComponent* AOwner);
  void SetCaption(const std::string& s) override;
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
  bool AutoSize() const { return auto_size_; }
  void SetAutoSize(bool v);
  bool WordWrap() const { return word_wrap_; }
  void SetWordWrap(bool v);
  // With WordWrap: a word wider than the label (a long path) is broken where it reaches the edge,
  // after a "/" when one is near, rather than standing alone and cut off.
  bool BreakLongWords() const { return break_long_words_; }
  void SetBreakLongWords(bool v);
  TTextLayout Layout() const { return layout_; }
  void SetLayout(TTextLayout v);
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment v);
  bool Transparent = true;
  bool ShowAccelChar = true;
  // The control this label names: it takes the label's text as its accessible name.
  TWinControl* FocusControl() const { return focus_control_; }
  void SetFocusControl(TWinControl* Control);
  // Fits the label to its text now (done by every change of text, font, width or wrapping).
  void AdjustBounds();
  // The lines as drawn.
  std::vector<std::string> Lines() const;

 protected:
  void Paint() override;
  void TextChanged() override { AdjustBounds(); }
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  bool auto_size_ = true;
  bool word_wrap_ = false;
  bool break_long_words_ = false;
  bool adjusting_ = false;
  TWinControl* focus_control_ = nullptr;
  TTextLayout layout_ = tlTop;
  TAlignment alignment_ = taLeftJustify;
};

class TLabel : public TCustomLabel {
 public:
  explicit TLabel(TComponent* AOwner) : TCustomLabel(AOwner) {}
};

// A push button. Its ModalResult, when not 0, becomes the form's modal result on a click. A
// Default button is clicked by Enter and a Cancel button by Escape on its form.
class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* AOwner);
  void SetCaption(const std::string& s) override;
  void Click() override;
  int ModalResult = 0;
  bool Default = false;
  bool Cancel = false;
};

enum TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

// A check box. Changing Checked, also by code, raises OnClick.
class TCheckBox : public TWinControl {
 public:
  explicit TCheckBox(TComponent* AOwner);
  void SetCaption(const std::string& s) override;
  bool Checked() const { return state_ == cbChecked; }
  void SetChecked(bool v) { SetState(v ? cbChecked : cbUnchecked); }
  TCheckBoxState State() const { return state_; }
  void SetState(TCheckBoxState s);
  bool AllowGrayed = false;

 private:
  TCheckBoxState state_ = cbUnchecked;
  bool syncing_ = false;
};

class TRadioButton : public TWinControl {
 public:
  explicit TRadioButton(TComponent* AOwner);
  void SetCaption(const std::string& s) override;
  bool Checked() const { return checked_; }
  void SetChecked(bool v);

 private:
  bool checked_ = false;
  bool syncing_ = false;
};

enum TOwnerDrawStateItem {
  odSelected,
  odGrayed,
  odDisabled,
  odChecked,
  odFocused,
  odDefault,
  odHotLight,
  odInactive,
  odNoAccel,
  odNoFocusRect,
  odComboBoxEdit
};
using TOwnerDrawState = Set<TOwnerDrawStateItem>;

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };

// A drop-down list. Setting ItemIndex, also by code and also to the index it has, raises OnClick;
// a choice by the user raises OnClick, then OnChange.
class TComboBox : public TWinControl {
 public:
  explicit TComboBox(TComponent* AOwner);
  ~TComboBox() override;
  TStrings* Items() { return items_.get(); }
  int ItemIndex() const { return item_index_; }
  virtual void SetItemIndex(int index);
  void SetCaption(const std::string& s) override;
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle s);
  int DropDownCount() const { return drop_down_count_; }
  void SetDropDownCount(int n);
  int ItemHeight = 16;
  bool Sorted = false;
  bool DroppedDown() const;
  void SetDroppedDown(bool v);
  // Names screen readers give the entries, by index, where an entry's text is not fit to be read
  // out (an owner-drawn entry of several lines); entries without one are named by their text.
  void SetItemAccessibleNames(std::vector<std::string> Names);
  TNotifyEvent OnChange;
  TNotifyEvent OnSelect;
  TNotifyEvent OnDropDown;
  TNotifyEvent OnCloseUp;

 protected:
  virtual void Change();
  virtual void Select();
  virtual void DropDown();
  virtual void CloseUp();
  void SyncItems();
  std::unique_ptr<TStringList> items_;
  int item_index_ = -1;
  TComboBoxStyle style_ = csDropDown;
  int drop_down_count_ = 8;
  bool syncing_ = false;
  std::vector<std::string> item_names_;
  friend class ComboBridge;
};

class TEdit : public TWinControl {
 public:
  explicit TEdit(TComponent* AOwner);
  void SetCaption(const std::string& s) override;
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v);
  int MaxLength = 0;
  TNotifyEvent OnChange;

 private:
  bool read_only_ = false;
  bool syncing_ = false;
};

class TGroupBox : public TCustomControl {
 public:
  explicit TGroupBox(TComponent* AOwner);

 protected:
  void Paint() override;
  TRect AdjustClientRect() const override;
};

enum TScrollBarKind { sbHorizontal, sbVertical };
enum TScrollCode {
  scLineUp,
  scLineDown,
  scPageUp,
  scPageDown,
  scPosition,
  scTrack,
  scTop,
  scBottom,
  scEndScroll
};
using TScrollEvent = std::function<void(TObject* Sender, TScrollCode ScrollCode, int& ScrollPos)>;

class TScrollBar : public TWinControl {
 public:
  explicit TScrollBar(TComponent* AOwner);
  TScrollBarKind Kind() const { return kind_; }
  void SetKind(TScrollBarKind k);
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  int PageSize() const { return page_size_; }
  void SetParams(int position, int min, int max);
  void SetPosition(int p) { SetParams(p, min_, max_); }
  void SetMin(int v) { SetParams(position_, v, max_); }
  void SetMax(int v) { SetParams(position_, min_, v); }
  void SetPageSize(int v);
  int SmallChange = 1;
  int LargeChange = 1;
  TNotifyEvent OnChange;
  TScrollEvent OnScroll;

 private:
  void Sync();
  TScrollBarKind kind_ = sbHorizontal;
  int min_ = 0, max_ = 100, position_ = 0, page_size_ = 0;
  bool syncing_ = false;
};

class TListBox : public TWinControl {
 public:
  explicit TListBox(TComponent* AOwner);
  ~TListBox() override;
  TStrings* Items() { return items_.get(); }
  int ItemIndex() const;
  void SetItemIndex(int i);
  bool MultiSelect = false;
  int ItemHeight = 16;
  // The entry at a point of the client area, or -1.
  int ItemAtPos(TPoint p) const;

 private:
  void SyncItems();
  std::unique_ptr<TStringList> items_;
  bool syncing_ = false;
};

}  // namespace koa::vcl
