/*
 * Implements the standard controls on Qt widgets: each windowed control creates its widget, hands
 * it to SetWidget, sets default bounds and connects widget signals to its own events through
 * Guarded. Each control keeps its own state (state_, checked_, item_index_, position_) and sets
 * syncing_ while code pushes that state into the widget, so the signal handlers skip changes the
 * code made itself. The label and group box paint themselves; the label sizes itself from text
 * metrics in AdjustBounds. Combo and list boxes rebuild their widget's entries from a TStringList
 * each time its OnChange fires.
 */
#include "platform/vcl/stdctrls.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <algorithm>

#include "platform/vcl/bridge_p.h"
#include "platform/vcl/forms.h"

namespace koa::vcl {

namespace detail {
void HandleCallbackException(TObject* sender);
}
using detail::QStr;
using detail::StdStr;

namespace {
// Runs f and passes any exception to HandleCallbackException with the sender, so an exception
// thrown by a user handler does not propagate out of a Qt signal or a Qt virtual override.
template <class F>
void Guarded(TObject* sender, F&& f) {
  try {
    f();
  } catch (...) {
    detail::HandleCallbackException(sender);
  }
}
}  // namespace

// ---- TCustomLabel ----

TCustomLabel::TCustomLabel(TComponent* AOwner) : TGraphicControl(AOwner) {
  SetBounds(0, 0, 65, 17);
  // Fits the label to its text at once, so an auto-sized label never keeps the 65 x 17 default.
  AdjustBounds();
}

void TCustomLabel::SetCaption(const std::string& s) {
  TControl::SetCaption(s);
  AdjustBounds();
  // Keeps the named control's accessible name equal to the new text.
  if (focus_control_) focus_control_->SetAccessibleLabel(s);
}

void TCustomLabel::SetFocusControl(TWinControl* Control) {
  // Re-setting the same control skips this, so its name and free notification are not removed and
  // then added again.
  if (focus_control_ && focus_control_ != Control) {
    focus_control_->SetAccessibleLabel("");
    focus_control_->RemoveFreeNotification(this);
  }
  focus_control_ = Control;
  if (focus_control_) {
    // Lets Notification clear focus_control_ if that control is destroyed first, so SetCaption
    // never reaches a freed control.
    focus_control_->FreeNotification(this);
    focus_control_->SetAccessibleLabel(Caption());
  }
}

void TCustomLabel::Notification(TComponent* AComponent, TOperation Operation) {
  TGraphicControl::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == focus_control_) focus_control_ = nullptr;
}

void TCustomLabel::SetBounds(int l, int t, int w, int h) {
  // Taken before TControl::SetBounds changes Width().
  const bool width_changed = w != Width();
  TControl::SetBounds(l, t, w, h);
  // Only a wrapped auto-size label depends on its width: at 60 px "aaaa bbbb cccc dddd" takes two
  // 13 px lines (26), at 30 px four (52).
  if (width_changed && auto_size_ && word_wrap_) AdjustBounds();
}

void TCustomLabel::SetAutoSize(bool v) {
  auto_size_ = v;
  AdjustBounds();
}
void TCustomLabel::SetWordWrap(bool v) {
  word_wrap_ = v;
  AdjustBounds();
}
void TCustomLabel::SetBreakLongWords(bool v) {
  break_long_words_ = v;
  AdjustBounds();
}
void TCustomLabel::SetLayout(TTextLayout v) {
  layout_ = v;
  Invalidate();
}
void TCustomLabel::SetAlignment(TAlignment v) {
  alignment_ = v;
  Invalidate();
}

std::vector<std::string> TCustomLabel::Lines() const {
  // Font() is not const, so the const method casts to reach it.
  auto* self = const_cast<TCustomLabel*>(this);
  if (word_wrap_) return WrapText(*self->Font(), Caption(), Width(), break_long_words_);
  // Without wrapping the width is made huge, so a line breaks only at the caption's own line
  // breaks: "one\ntwo lines" gives two lines.
  return WrapText(*self->Font(), Caption(), INT32_MAX / 2);
}

void TCustomLabel::AdjustBounds() {
  // adjusting_ stops re-entry while the bounds set below are applied.
  if (!auto_size_ || adjusting_) return;
  adjusting_ = true;
  std::vector<std::string> lines = Lines();
  const int lh = TextMetrics().LineHeight(*Font());
  // Line height times line count: two 13 px lines give 26.
  int h = lh * static_cast<int>(lines.size());
  int w = Width();
  int l = Left();
  if (!word_wrap_) {
    int mw = 0;
    for (auto& s : lines) mw = std::max(mw, TextMetrics().TextWidth(*Font(), s));
    // A right-justified label keeps its right edge: Left 100, Width 30 and a 54 px text give Left
    // 76.
    if (alignment_ == taRightJustify) l = Left() + Width() - mw;
    w = mw;
  }
  // With WordWrap w is still Width(), so only the height changes.
  TControl::SetBounds(l, Top(), w, h);
  adjusting_ = false;
  Invalidate();
}

void TCustomLabel::Paint() {
  TCanvas* c = Canvas();
  if (!Transparent) {
    c->Brush()->Color = Color();
    c->Brush()->Style = bsSolid;
    c->FillRect(ClientRect());
  }
  std::vector<std::string> lines = Lines();
  const int lh = TextMetrics().LineHeight(*Font());
  const int total = lh * static_cast<int>(lines.size());
  // Centre layout: a label 85 high with one 13 px line draws it at y 36; bottom layout at 72.
  int y = layout_ == tlCenter ? (Height() - total) / 2 : layout_ == tlBottom ? Height() - total : 0;
  c->Brush()->Style = bsClear;
  if (!Enabled()) c->Font()->SetColor(clGrayText);
  for (auto& s : lines) {
    int w = c->TextWidth(s);
    int x = alignment_ == taCenter ? (Width() - w) / 2 : alignment_ == taRightJustify ? Width() - w : 0;
    c->TextOut(x, y, s);
    y += lh;
  }
  // Raised after the text, so the handler draws over it.
  if (OnPaint) OnPaint(this);
}

// ---- TButton ----

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner) {
  auto* b = new QPushButton;
  // Stops Qt from making the button a default button when it takes focus.
  b->setAutoDefault(false);
  SetWidget(b);
  click_on_mouse_up_ = false;
  TabStop = true;
  b->setFocusPolicy(Qt::StrongFocus);
  SetBounds(0, 0, 75, 25);
  // The clicked signal drives Click, covering mouse and keyboard presses alike.
  QObject::connect(b, &QPushButton::clicked, [this] { Guarded(this, [this] { Click(); }); });
}

void TButton::SetCaption(const std::string& s) {
  TControl::SetCaption(s);
  static_cast<QPushButton*>(widget_)->setText(QStr(s));
}

void TButton::Click() {
  // The form's modal result is set before OnClick runs, so the handler can read it.
  if (TCustomForm* f = GetParentForm(); f && ModalResult != mrNone) f->SetModalResult(ModalResult);
  TControl::Click();
}

// ---- TCheckBox ----

TCheckBox::TCheckBox(TComponent* AOwner) : TWinControl(AOwner) {
  auto* b = new QCheckBox;
  SetWidget(b);
  click_on_mouse_up_ = false;
  TabStop = true;
  b->setFocusPolicy(Qt::StrongFocus);
  SetBounds(0, 0, 97, 17);
  QObject::connect(b, &QCheckBox::stateChanged, [this](int st) {
    // SetState pushes states with syncing_ set and raises Click itself, so this skips them to
    // avoid a second click.
    if (syncing_) return;
    state_ = st == Qt::Checked ? cbChecked : st == Qt::PartiallyChecked ? cbGrayed : cbUnchecked;
    Guarded(this, [this] { Click(); });
  });
}

void TCheckBox::SetCaption(const std::string& s) {
  TControl::SetCaption(s);
  static_cast<QCheckBox*>(widget_)->setText(QStr(s));
}

void TCheckBox::SetState(TCheckBoxState s) {
  if (s == state_) return;
  state_ = s;
  auto* b = static_cast<QCheckBox*>(widget_);
  syncing_ = true;
  // The widget is tristate when AllowGrayed is set, or when code asks for cbGrayed, which it could
  // not show otherwise.
  b->setTristate(AllowGrayed || s == cbGrayed);
  b->setCheckState(s == cbChecked ? Qt::Checked : s == cbGrayed ? Qt::PartiallyChecked : Qt::Unchecked);
  syncing_ = false;
  // Raised outside Guarded, so an exception from OnClick reaches the caller of SetState.
  Click();
}

// ---- TRadioButton ----

TRadioButton::TRadioButton(TComponent* AOwner) : TWinControl(AOwner) {
  auto* b = new QRadioButton;
  SetWidget(b);
  click_on_mouse_up_ = false;
  TabStop = true;
  SetBounds(0, 0, 113, 17);
  QObject::connect(b, &QRadioButton::toggled, [this](bool on) {
    if (syncing_) return;
    checked_ = on;
    // Only the button being turned on raises a click; the one a group turns off just records
    // false.
    if (on) Guarded(this, [this] { Click(); });
  });
}

void TRadioButton::SetCaption(const std::string& s) {
  TControl::SetCaption(s);
  static_cast<QRadioButton*>(widget_)->setText(QStr(s));
}

void TRadioButton::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  syncing_ = true;
  static_cast<QRadioButton*>(widget_)->setChecked(v);
  syncing_ = false;
  if (v) Click();
}

// ---- TComboBox ----

class ComboBridge : public QComboBox {
 public:
  explicit ComboBridge(TComboBox* c) : combo_(c) {}
  void showPopup() override {
    // DropDown runs before the list opens, so OnDropDown can still fill Items; CloseUp runs after
    // it has closed.
    Guarded(combo_, [this] { combo_->DropDown(); });
    QComboBox::showPopup();
  }
  void hidePopup() override {
    QComboBox::hidePopup();
    Guarded(combo_, [this] { combo_->CloseUp(); });
  }

 private:
  TComboBox* combo_;
};

TComboBox::TComboBox(TComponent* AOwner) : TWinControl(AOwner), items_(std::make_unique<TStringList>()) {
  auto* cb = new ComboBridge(this);
  SetWidget(cb);
  if (auto* b = bridge_) b->Watch(cb->view()->viewport());
  click_on_mouse_up_ = false;
  TabStop = true;
  cb->setFocusPolicy(Qt::StrongFocus);
  cb->setEditable(true);
  cb->setMaxVisibleItems(drop_down_count_);
  SetBounds(0, 0, 145, 21);
  // Every change to Items rebuilds the widget's entries.
  items_->OnChange = [this](TObject*) { SyncItems(); };
  QObject::connect(cb, QOverload<int>::of(&QComboBox::activated), [this](int i) {
    if (syncing_) return;
    item_index_ = i;
    // An index outside Items, such as -1 when nothing is chosen, gives an empty caption.
    TControl::SetCaption(i >= 0 && i < items_->Count() ? items_->Strings(i) : std::string());
    Guarded(this, [this] {
      Select();
      Click();
      Change();
    });
  });
  QObject::connect(cb, &QComboBox::editTextChanged, [this](const QString& t) {
    // Typed text counts only in csDropDown; csSimple is editable but does not update the caption
    // here.
    if (syncing_ || style_ != csDropDown) return;
    TControl::SetCaption(StdStr(t));
    Guarded(this, [this] { Change(); });
  });
}

TComboBox::~TComboBox() {
  // Cleared so no later change to the list calls SyncItems once this combo is being destroyed.
  items_->OnChange = nullptr;
}

void TComboBox::SyncItems() {
  auto* cb = static_cast<QComboBox*>(widget_);
  syncing_ = true;
  cb->clear();
  for (int i = 0; i < items_->Count(); ++i) cb->addItem(QStr(items_->Strings(i)));
  // Names apply by index up to the shorter of the two lists; an empty name leaves the entry named
  // by its text.
  for (int i = 0; i < cb->count() && i < static_cast<int>(item_names_.size()); ++i)
    if (!item_names_[i].empty()) cb->setItemData(i, QStr(item_names_[i]), Qt::AccessibleTextRole);
  // An index past the rebuilt list becomes -1: index 5 after the list shrinks to three entries.
  if (item_index_ >= items_->Count()) item_index_ = -1;
  cb->setCurrentIndex(item_index_);
  syncing_ = false;
}

void TComboBox::SetItemAccessibleNames(std::vector<std::string> Names) {
  item_names_ = std::move(Names);
  SyncItems();
}

void TComboBox::SetItemIndex(int index) {
  // Anything outside -1..Count()-1 becomes -1, e.g. 7 with three entries; Click is raised even
  // when the index is unchanged.
  if (index < -1 || index >= items_->Count()) index = -1;
  item_index_ = index;
  syncing_ = true;
  static_cast<QComboBox*>(widget_)->setCurrentIndex(index);
  syncing_ = false;
  TControl::SetCaption(index >= 0 ? items_->Strings(index) : std::string());
  Click();
}

void TComboBox::SetCaption(const std::string& s) {
  TControl::SetCaption(s);
  auto* cb = static_cast<QComboBox*>(widget_);
  syncing_ = true;
  // Edit styles show the text as given even when no entry matches it; the list styles only select
  // a matching entry.
  if (style_ == csDropDown || style_ == csSimple) {
    cb->setEditText(QStr(s));
    item_index_ = items_->IndexOf(s);
  } else {
    item_index_ = items_->IndexOf(s);
    cb->setCurrentIndex(item_index_);
  }
  syncing_ = false;
}

void TComboBox::SetStyle(TComboBoxStyle s) {
  style_ = s;
  auto* cb = static_cast<QComboBox*>(widget_);
  syncing_ = true;
  // Only csDropDown and csSimple take typed text.
  cb->setEditable(s == csDropDown || s == csSimple);
  cb->setCurrentIndex(item_index_);
  syncing_ = false;
}

void TComboBox::SetDropDownCount(int n) {
  drop_down_count_ = n;
  // The stored value is kept as given; Qt gets at least 1.
  static_cast<QComboBox*>(widget_)->setMaxVisibleItems(std::max(1, n));
}

bool TComboBox::DroppedDown() const {
  auto* cb = static_cast<QComboBox*>(widget_);
  return cb->view() && cb->view()->isVisible();
}

void TComboBox::SetDroppedDown(bool v) {
  auto* cb = static_cast<QComboBox*>(widget_);
  // Nothing happens when the list is already in the asked state, so DropDown and CloseUp fire only
  // on a real change.
  if (v == DroppedDown()) return;
  if (v)
    cb->showPopup();
  else
    cb->hidePopup();
}

void TComboBox::Change() {
  if (OnChange) OnChange(this);
}
void TComboBox::Select() {
  if (OnSelect) OnSelect(this);
}
void TComboBox::DropDown() {
  if (OnDropDown) OnDropDown(this);
}
void TComboBox::CloseUp() {
  if (OnCloseUp) OnCloseUp(this);
}

// ---- TEdit ----

TEdit::TEdit(TComponent* AOwner) : TWinControl(AOwner) {
  auto* e = new QLineEdit;
  SetWidget(e);
  TabStop = true;
  e->setFocusPolicy(Qt::StrongFocus);
  SetBounds(0, 0, 121, 21);
  QObject::connect(e, &QLineEdit::textChanged, [this](const QString& t) {
    if (syncing_) return;
    TControl::SetCaption(StdStr(t));
    Guarded(this, [this] {
      if (OnChange) OnChange(this);
    });
  });
}

void TEdit::SetCaption(const std::string& s) {
  // The same text raises no OnChange.
  if (s == Caption()) return;
  auto* e = static_cast<QLineEdit*>(widget_);
  syncing_ = true;
  // The limit is set before the text, so the widget cuts text beyond it; MaxLength 0 or less means
  // 32767.
  e->setMaxLength(MaxLength > 0 ? MaxLength : 32767);
  e->setText(QStr(s));
  syncing_ = false;
  TControl::SetCaption(s);
  if (OnChange) OnChange(this);
}

void TEdit::SetReadOnly(bool v) {
  read_only_ = v;
  static_cast<QLineEdit*>(widget_)->setReadOnly(v);
}

// ---- TGroupBox ----

TGroupBox::TGroupBox(TComponent* AOwner) : TCustomControl(AOwner) {
  SetBounds(0, 0, 185, 105);
}

TRect TGroupBox::AdjustClientRect() const {
  TRect r = ClientRect();
  auto* self = const_cast<TGroupBox*>(this);
  // The client area starts below one line of caption text and is inset 2 px on the other sides.
  r.Top += TextMetrics().LineHeight(*self->Font());
  r.Left += 2;
  r.Right -= 2;
  r.Bottom -= 2;
  return r;
}

void TGroupBox::Paint() {
  TCanvas* c = Canvas();
  c->Brush()->Color = Color();
  c->Brush()->Style = bsSolid;
  c->FillRect(ClientRect());
  const int lh = c->TextHeight("0");
  c->Pen()->Color = clBtnShadow;
  c->Brush()->Style = bsClear;
  // The frame's top sits at half the text height, so the caption line crosses its middle.
  c->Rectangle(Rect(0, lh / 2, Width(), Height()));
  if (!Caption().empty()) {
    // A solid brush of the box colour hides the frame behind the caption text.
    c->Brush()->Style = bsSolid;
    c->Brush()->Color = Color();
    c->TextOut(8, 0, Caption());
  }
  if (OnPaint) OnPaint(this);
}

// ---- TScrollBar ----

TScrollBar::TScrollBar(TComponent* AOwner) : TWinControl(AOwner) {
  auto* sb = new QScrollBar(Qt::Horizontal);
  SetWidget(sb);
  click_on_mouse_up_ = false;
  SetBounds(0, 0, 121, 17);
  Sync();
  QObject::connect(sb, &QScrollBar::actionTriggered, [this, sb](int action) {
    if (syncing_) return;
    TScrollCode code = scPosition;
    switch (action) {
      case QAbstractSlider::SliderSingleStepAdd:
        code = scLineDown;
        break;
      case QAbstractSlider::SliderSingleStepSub:
        code = scLineUp;
        break;
      case QAbstractSlider::SliderPageStepAdd:
        code = scPageDown;
        break;
      case QAbstractSlider::SliderPageStepSub:
        code = scPageUp;
        break;
      case QAbstractSlider::SliderToMinimum:
        code = scTop;
        break;
      case QAbstractSlider::SliderToMaximum:
        code = scBottom;
        break;
      case QAbstractSlider::SliderMove:
        code = scTrack;
        break;
      default:
        break;
    }
    // pos goes to OnScroll by reference; if the handler changes it, the slider is moved to the new
    // value.
    int pos = sb->sliderPosition();
    Guarded(this, [&] {
      if (OnScroll) OnScroll(this, code, pos);
    });
    if (pos != sb->sliderPosition()) sb->setSliderPosition(pos);
  });
  QObject::connect(sb, &QScrollBar::valueChanged, [this](int v) {
    // A value equal to position_ raises no OnChange.
    if (syncing_ || v == position_) return;
    position_ = v;
    Guarded(this, [this] {
      if (OnChange) OnChange(this);
    });
  });
}

void TScrollBar::Sync() {
  auto* sb = static_cast<QScrollBar*>(widget_);
  syncing_ = true;
  sb->setOrientation(kind_ == sbHorizontal ? Qt::Horizontal : Qt::Vertical);
  const int page = std::max(0, page_size_);
  // The top of the range is cut by the page less one: min 0, max 100, page 10 give 0..91, so a
  // full page ends at 100; the top never drops below min_.
  sb->setRange(min_, std::max(min_, max_ - std::max(0, page - 1)));
  // The page step is PageSize, or LargeChange when PageSize is 0, and at least 1.
  sb->setPageStep(std::max(1, page > 0 ? page : LargeChange));
  sb->setSingleStep(std::max(1, SmallChange));
  sb->setValue(position_);
  syncing_ = false;
}

void TScrollBar::SetKind(TScrollBarKind k) {
  if (k == kind_) return;
  kind_ = k;
  // Width and height swap, so a 121 x 17 horizontal bar becomes 17 x 121.
  SetBounds(Left(), Top(), Height(), Width());
  Sync();
}

void TScrollBar::SetParams(int position, int min, int max) {
  // Throws before any field changes, so a bad range leaves the bar as it was.
  if (max < min) throw EInvalidOperation("Scroll bar property out of range");
  // Position 150 in 0..100 becomes 100; OnChange is raised only if the clamped value differs from
  // the old one.
  position = std::clamp(position, min, max);
  const bool changed = position != position_;
  min_ = min;
  max_ = max;
  position_ = position;
  Sync();
  if (changed && OnChange) OnChange(this);
}

void TScrollBar::SetPageSize(int v) {
  page_size_ = std::max(0, v);
  Sync();
}

// ---- TListBox ----

TListBox::TListBox(TComponent* AOwner) : TWinControl(AOwner), items_(std::make_unique<TStringList>()) {
  auto* lw = new QListWidget;
  SetWidget(lw);
  if (auto* b = bridge_) b->Watch(lw->viewport());
  TabStop = true;
  lw->setFocusPolicy(Qt::StrongFocus);
  SetBounds(0, 0, 121, 97);
  items_->OnChange = [this](TObject*) { SyncItems(); };
}

TListBox::~TListBox() {
  items_->OnChange = nullptr;
}

void TListBox::SyncItems() {
  auto* lw = static_cast<QListWidget*>(widget_);
  syncing_ = true;
  lw->clear();
  for (int i = 0; i < items_->Count(); ++i) lw->addItem(QStr(items_->Strings(i)));
  syncing_ = false;
}

int TListBox::ItemIndex() const {
  // Read from the widget, so it follows the user's selection with no stored copy.
  return static_cast<QListWidget*>(widget_)->currentRow();
}

void TListBox::SetItemIndex(int i) {
  // Out of range becomes -1, as in TComboBox::SetItemIndex.
  if (i < -1 || i >= items_->Count()) i = -1;
  static_cast<QListWidget*>(widget_)->setCurrentRow(i);
}

int TListBox::ItemAtPos(TPoint p) const {
  auto* lw = static_cast<QListWidget*>(widget_);
  // p is in the list widget's coordinates, but itemAt takes viewport coordinates, so the frame
  // offset is removed first.
  QPoint vp = lw->viewport()->mapFrom(lw, QPoint(p.X, p.Y));
  QListWidgetItem* it = lw->itemAt(vp);
  return it ? lw->row(it) : -1;
}

}  // namespace koa::vcl
