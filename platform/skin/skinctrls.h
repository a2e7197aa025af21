// Skinned controls and the skinned form: the library's controls drawing their look from a skin
// container's record (found by SkinDataName). Without a skin, or without the named record, they
// look and behave like the plain controls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/skin/skin.h"
#include "platform/vcl/vcl.h"

namespace koa::skin {

// The skin side of a skinned control: its container, the name of its record, and the font the
// record gives (used when UseSkinFont is set).
class TspSkinControlLink : public TspSkinClient {
 public:
  explicit TspSkinControlLink(vcl::TControl* control, const char* default_name);
  ~TspSkinControlLink() override;
  TspSkinData* SkinData() const { return skin_data_; }
  void SetSkinData(TspSkinData* Value);
  const std::string& SkinDataName() const { return name_; }
  void SetSkinDataName(const std::string& Value);
  bool UseSkinFont() const { return use_skin_font_; }
  void SetUseSkinFont(bool v);
  vcl::TFont* DefaultFont() { return &default_font_; }
  // The record, or null when there is no skin or no record of that name.
  TspDataSkinControl* Record() const;
  // The record's picture, or null.
  vcl::TBitmap* Picture() const;
  void ChangeSkinData() override;
  // The container went away (called from the control's Notification).
  void Forget(vcl::TComponent* c);

 private:
  void Apply();
  vcl::TControl* control_;
  TspSkinData* skin_data_ = nullptr;
  std::string name_;
  bool use_skin_font_ = true;
  vcl::TFont default_font_;
};

// Draws part src of a picture into dest, keeping the four corners given by the left-top and
// right-bottom points (relative to src) and stretching the edges and the middle.
void DrawNineSlice(vcl::TCanvas* canvas, const vcl::TBitmap* picture, const vcl::TRect& src, vcl::TPoint lt,
                   vcl::TPoint rb, const vcl::TRect& dest);

class TspSkinButton : public vcl::TButton, public vcl::TCustomPaint {
 public:
  explicit TspSkinButton(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "button"};
  bool PaintOn(vcl::TCanvas* Canvas) override;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinCheckRadioBox : public vcl::TCheckBox, public vcl::TCustomPaint {
 public:
  explicit TspSkinCheckRadioBox(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "checkbox"};
  bool PaintOn(vcl::TCanvas* Canvas) override;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinStdLabel : public vcl::TLabel {
 public:
  explicit TspSkinStdLabel(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "stdlabel"};

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinLabel : public vcl::TLabel {
 public:
  explicit TspSkinLabel(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "label"};

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinPanel : public vcl::TPanel, public vcl::TCustomPaint {
 public:
  explicit TspSkinPanel(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "panel"};
  bool PaintOn(vcl::TCanvas* Canvas) override;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinBevel : public vcl::TBevel {
 public:
  explicit TspSkinBevel(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "bevel"};
  // 0 box, 1 top line, 2 bottom line (as the plain bevel's shapes).
  vcl::TBevelShape DividerShape() const { return Shape; }

 protected:
  void Paint() override;
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinGauge : public vcl::TProgressBar, public vcl::TCustomPaint {
 public:
  explicit TspSkinGauge(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "gauge"};
  bool PaintOn(vcl::TCanvas* Canvas) override;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinScrollBar : public vcl::TScrollBar, public vcl::TCustomPaint {
 public:
  explicit TspSkinScrollBar(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "hscrollbar"};
  bool PaintOn(vcl::TCanvas* Canvas) override;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinEdit : public vcl::TEdit {
 public:
  explicit TspSkinEdit(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "edit"};

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

// The skinned list and tree views draw their own border: the skin's records have no look for a
// focused view, so the focus is a clear frame two pixels wide in the highlight colour, and
// without the focus a thin line in the shadow colour.
class TspSkinListView : public vcl::TListView, public vcl::TCustomPaint {
 public:
  explicit TspSkinListView(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "listview"};
  bool PaintOn(vcl::TCanvas* Canvas) override;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinTreeView : public vcl::TTreeView, public vcl::TCustomPaint {
 public:
  explicit TspSkinTreeView(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "treeview"};
  bool PaintOn(vcl::TCanvas* Canvas) override;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

// The skinned combo box. Beyond the plain combo box it keeps the state of a mouse click on its
// drop-down list: tracking (a left press opened the list, or landed in the open list; cleared by
// every release) and over-list (the pointer reached the list's rows while tracking, or the press
// was in the list; cleared when the list opens). A release while tracking takes the highlighted
// entry only when over-list is set; otherwise the list stays open and nothing is chosen. The
// wheel moves the selection (list closed) or the highlight (list open) by one entry in the fixed
// style, and does nothing in the edit style.
// Owner drawing of a combo box's face (OnComboBoxDrawItem) and of the rows of its list
// (OnListBoxDrawItem): the canvas, the entry, its rectangle and its state.
using TspDrawSkinItemEvent =
    std::function<void(vcl::TCanvas* Cnvs, int Index, vcl::TRect TextRect, vcl::TOwnerDrawState State)>;

class TspSkinCustomComboBox : public vcl::TComboBox, public vcl::TCustomPaint {
 public:
  explicit TspSkinCustomComboBox(vcl::TComponent* AOwner);
  TspDrawSkinItemEvent OnComboBoxDrawItem;
  TspDrawSkinItemEvent OnListBoxDrawItem;
  // Height of the rows of the drop-down list.
  int ListBoxItemHeight() const { return list_item_height_; }
  void SetListBoxItemHeight(int h);
  bool PaintOn(vcl::TCanvas* Canvas) override;
  TspSkinControlLink Skin{this, "combobox"};
  // Alpha of the drop-down list, 0..255 (200 by default).
  std::uint8_t ListBoxAlphaBlendValueByte() const { return alpha_; }
  void SetListBoxAlphaBlendValueByte(std::uint8_t v);
  bool ListBoxAlphaBlend = false;
  // The entry highlighted in the open list (under the pointer), or -1.
  int ListBoxItemIndex() const;
  int ListBoxDefaultItemHeight = 20;

  void Dispatch(vcl::TMessage& Message) override;

 protected:
  bool Tracking() const { return tracking_; }
  bool OverList() const { return over_list_; }
  void SetOverList(bool v) { over_list_ = v; }
  void DropDown() override;
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

 private:
  bool InList(vcl::TPoint client_point) const;
  bool tracking_ = false;
  bool over_list_ = false;
  std::uint8_t alpha_ = 200;
  int list_item_height_ = 20;
};

class TspSkinComboBox : public TspSkinCustomComboBox {
 public:
  explicit TspSkinComboBox(vcl::TComponent* AOwner) : TspSkinCustomComboBox(AOwner) {}
};

// The skinned-form component of a form: window-state events, the caption double-click, the
// minimum size and the form's shortcut event.
class TspDynamicSkinForm : public TspSkinComponent, public vcl::TFormExtension {
 public:
  explicit TspDynamicSkinForm(vcl::TComponent* AOwner);
  ~TspDynamicSkinForm() override;
  vcl::TCustomForm* Form() const { return form_; }
  int MinHeight() const { return min_height_; }
  void SetMinHeight(int v);
  int MinWidth() const { return min_width_; }
  void SetMinWidth(int v);
  bool Sizeable = true;
  vcl::TBorderIcons BorderIcons{vcl::biSystemMenu, vcl::biMinimize, vcl::biMaximize};
  // 0 normal, 1 minimized, 2 maximized.
  int WindowState() const;
  void MaximizeWindow();
  void RestoreWindow();
  void MinimizeWindow();

  vcl::TShortCutEvent OnShortCut;
  vcl::TNotifyEvent OnMaximize;
  vcl::TNotifyEvent OnRestore;
  vcl::TNotifyEvent OnMinimize;

  bool FormShortCut(vcl::TWMKey& Msg) override;
  bool FormMessage(vcl::TMessage& Msg) override;

 private:
  void ApplyConstraints();
  vcl::TCustomForm* form_;
  int min_height_ = 0;
  int min_width_ = 0;
  int last_state_ = 0;
};

// Where the program's default stored skin lives (a Qt resource).
const char* DefaultStoredSkinPath();

}  // namespace koa::skin
