/*
 * Skinned versions of the usual controls, each drawing itself from a record and a picture of a
 * TspSkinData container. Each control holds a TspSkinControlLink (Skin) that looks up its record
 * by name, registers as a client so skin loads and clears re-apply font and palette, and drops the
 * container when its removal notification arrives. PaintOn returns false without drawing when the
 * record or picture is missing, and otherwise draws mostly through DrawNineSlice. The combo box
 * adds owner-drawn list rows and its own mouse handling, and TspDynamicSkinForm tracks its form's
 * window state so that each change raises one event.
 */
#include "platform/skin/skinctrls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QStyledItemDelegate>
#include <algorithm>

using namespace koa::vcl;

namespace koa::skin {

namespace {

// Returns the font of the record types that carry one, or null for any other type; a null record
// also gives null, since each dynamic_cast of null yields null.
const TspSkinFont* FontOf(const TspDataSkinControl* r) {
  if (auto* x = dynamic_cast<const TspDataSkinButtonControl*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinCheckRadioControl*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinStdLabelControl*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinLabelControl*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinPanelControl*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinGaugeControl*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinEditControl*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinTreeView*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinListView*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinComboBox*>(r)) return &x->Font;
  if (auto* x = dynamic_cast<const TspDataSkinListBox*>(r)) return &x->Font;
  return nullptr;
}

// A rect counts only with positive width and height, so an all-zero rect (a part the skin does not
// define) and an inverted one are both skipped.
bool Valid(const TRect& r) {
  return r.Width() > 0 && r.Height() > 0;
}

}  // namespace

// ---- link ----

TspSkinControlLink::TspSkinControlLink(TControl* control, const char* default_name)
    : control_(control), name_(default_name) {
  // The control's own font, kept so Apply can restore it when the skin offers no font.
  default_font_.Assign(*control->Font());
}

// Leaves the container's client list so a later skin change never calls into this destroyed link.
TspSkinControlLink::~TspSkinControlLink() {
  if (skin_data_) skin_data_->RemoveClient(this);
}

// An unchanged value returns early, so the link is never added to a client list twice. The old
// container's client and free-notification registrations are removed before the new one's are
// made. The free notification sends opRemove to the control, whose Notification calls Forget.
void TspSkinControlLink::SetSkinData(TspSkinData* Value) {
  if (Value == skin_data_) return;
  if (skin_data_) {
    skin_data_->RemoveClient(this);
    skin_data_->RemoveFreeNotification(control_);
  }
  skin_data_ = Value;
  if (Value) {
    Value->FreeNotification(control_);
    Value->AddClient(this);
  }
  Apply();
}

// The record is looked up by this name on each use, so Apply is enough to switch the control to
// the new record.
void TspSkinControlLink::SetSkinDataName(const std::string& Value) {
  if (Value == name_) return;
  name_ = Value;
  Apply();
}

// No early return: Apply runs even when the value is unchanged.
void TspSkinControlLink::SetUseSkinFont(bool v) {
  use_skin_font_ = v;
  Apply();
}

// Called for every removed component; it acts only when that component is the linked container. It
// does not call RemoveClient, because the container is already going away.
void TspSkinControlLink::Forget(TComponent* c) {
  if (c && c == skin_data_) {
    skin_data_ = nullptr;
    Apply();
  }
}

// The record is looked up on every call (case-insensitive, per GetControlIndex), so a reloaded
// skin is seen without any cache. Null when there is no container or no record of that name.
TspDataSkinControl* TspSkinControlLink::Record() const {
  return skin_data_ ? skin_data_->GetControl(name_) : nullptr;
}

// The record's PictureIndex selects the picture, and Pictures gives null for an index out of
// range, so callers only test for null.
TBitmap* TspSkinControlLink::Picture() const {
  TspDataSkinControl* r = Record();
  return r && skin_data_ ? skin_data_->Pictures(r->PictureIndex) : nullptr;
}

void TspSkinControlLink::ChangeSkinData() {
  Apply();
}

// Skipped while the control is being destroyed, because it touches the control's font, widget and
// repaint.
void TspSkinControlLink::Apply() {
  if (control_->Destroying()) return;
  const TspSkinFont* f = use_skin_font_ ? FontOf(Record()) : nullptr;
  if (f) {
    TFont font;
    font.SetName(f->FontName);
    // The height passed is always negative, whatever the sign stored in the record: 13 and -13
    // both give -13.
    font.SetHeight(-std::abs(f->FontHeight));
    font.SetStyle(f->FontStyle);
    font.SetColor(f->FontColor);
    control_->Font()->Assign(font);
  } else {
    control_->Font()->Assign(default_font_);
  }
  // Views take the background colour of their record.
  TspDataSkinControl* rec = Record();
  // Only tree and list view records carry a background. For any other record, or none, clNone
  // falls back to the application's Base colour, which undoes a colour set by an earlier skin.
  TColor bg = clNone;
  if (auto* t = dynamic_cast<TspDataSkinTreeView*>(rec)) bg = t->BGColor;
  if (auto* l = dynamic_cast<TspDataSkinListView*>(rec)) bg = l->BGColor;
  if (QWidget* w = control_->Widget()) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, bg == clNone ? QApplication::palette().color(QPalette::Base) : ToQColor(bg));
    w->setPalette(p);
  }
  // Repaints so that PaintOn uses the new record and picture.
  control_->Invalidate();
}

// Cuts src into a 3×3 grid and draws each cell onto the matching cell of dest. Corners keep their
// size, edges stretch one way and the centre stretches both ways. lt gives the left and top corner
// sizes; rb is measured from src's origin. Example: src 30×20, lt (5,5), rb (25,15) gives
// l=t=r=b=5; onto dest 100×40, dx is {0,5,95,100} and the 20×10 centre fills 90×30.
void DrawNineSlice(TCanvas* canvas, const TBitmap* picture, const TRect& src, TPoint lt, TPoint rb,
                   const TRect& dest) {
  QPainter* p = canvas->Painter();
  if (!p || !picture || picture->Empty() || !Valid(src) || !Valid(dest)) return;
  const QImage& img = picture->Image();
  // Corner sizes, clamped to the source and to half the destination.
  int l = std::clamp(lt.X, 0, src.Width()), t = std::clamp(lt.Y, 0, src.Height());
  int r = std::clamp(src.Width() - rb.X, 0, src.Width() - l),
      b = std::clamp(src.Height() - rb.Y, 0, src.Height() - t);
  // rb (0,0) means the skin has no right or bottom corner. Without this, r would be src.Width()
  // clamped to src.Width()-l and would take up the whole rest of the source.
  if (rb.X == 0 && rb.Y == 0) r = b = 0;
  // The corners may not overlap in a small dest. Example: dest width 6 with l=r=5 gives l=3, then
  // r=min(5,3)=3.
  l = std::min(l, dest.Width() / 2);
  r = std::min(r, dest.Width() - l);
  t = std::min(t, dest.Height() / 2);
  b = std::min(b, dest.Height() - t);
  const int sx[4] = {src.Left, src.Left + l, src.Right - r, src.Right};
  const int sy[4] = {src.Top, src.Top + t, src.Bottom - b, src.Bottom};
  const int dx[4] = {dest.Left, dest.Left + l, dest.Right - r, dest.Right};
  const int dy[4] = {dest.Top, dest.Top + t, dest.Bottom - b, dest.Bottom};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      QRect s(sx[i], sy[j], sx[i + 1] - sx[i], sy[j + 1] - sy[j]);
      QRect d(dx[i], dy[j], dx[i + 1] - dx[i], dy[j + 1] - dy[j]);
      // Empty cells are skipped. With all corners zero, for instance, only the centre cell draws,
      // and it stretches the whole src.
      if (s.width() > 0 && s.height() > 0 && d.width() > 0 && d.height() > 0) p->drawImage(d, img, s);
    }
}

// The focus of a skinned control: a frame two pixels wide in the highlight colour, as the lists
// show theirs, around r.
void DrawFocusFrame(TCanvas* c, const TRect& r) {
  // FrameRect draws in the brush colour. Two nested one-pixel frames make the two-pixel frame.
  c->Brush()->Style = bsSolid;
  c->Brush()->Color = clHighlight;
  c->FrameRect(r);
  c->FrameRect(Rect(r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1));
}

// The arrow of a drop-down list, in the middle of its button (the right-most bw pixels).
void DrawDropDownArrow(TCanvas* c, int width, int height, int bw, TColor color) {
  // A downward triangle 8 pixels wide and 4 high, centred 2 pixels left of the button's middle.
  // Example: width 100 and bw 17 give cx=100-8-2=90.
  const int cx = width - bw / 2 - 2, cy = height / 2;
  c->Brush()->Style = bsSolid;
  c->Pen()->Color = color;
  c->Brush()->Color = color;
  c->Polygon({TPoint{cx - 4, cy - 2}, TPoint{cx + 4, cy - 2}, TPoint{cx, cy + 2}});
}

// ---- controls ----

#define KOA_SKIN_NOTIFICATION(Class, Base)                                 \
  void Class::Notification(TComponent* AComponent, TOperation Operation) { \
    Base::Notification(AComponent, Operation);                             \
    if (Operation == opRemove) Skin.Forget(AComponent);                    \
  }

// Turns on custom painting for the button; its height starts at 25 pixels.
TspSkinButton::TspSkinButton(TComponent* AOwner) : TButton(AOwner) {
  EnableCustomPaint(this);
  SetHeight(25);
}
// The macro calls the base Notification first, then passes every removal to Skin.Forget, so a
// destroyed container is never used for drawing.
KOA_SKIN_NOTIFICATION(TspSkinButton, TButton)

bool TspSkinButton::PaintOn(TCanvas* c) {
  // The state picture is chosen in this order: disabled, then pressed, then hovered or focused,
  // then normal. A state whose rect is not valid falls back to SkinRect and the normal font
  // colour.
  auto* rec = dynamic_cast<TspDataSkinButtonControl*>(Skin.Record());
  TBitmap* pic = Skin.Picture();
  if (!rec || !pic) return false;
  auto* b = static_cast<QPushButton*>(Widget());
  TRect src = rec->SkinRect;
  TColor color = rec->Font.FontColor;
  if (!Enabled() && Valid(rec->DisabledSkinRect)) {
    src = rec->DisabledSkinRect;
    color = rec->DisabledFontColor;
  } else if (b->isDown() && Valid(rec->DownSkinRect)) {
    src = rec->DownSkinRect;
    color = rec->DownFontColor;
  } else if ((b->underMouse() || b->hasFocus()) && Valid(rec->ActiveSkinRect)) {
    src = rec->ActiveSkinRect;
    color = rec->ActiveFontColor;
  }
  DrawNineSlice(c, pic, src, rec->LTPoint, rec->RBPoint, ClientRect());
  if (!Caption().empty()) {
    c->Font()->Assign(*Font());
    // The state's colour replaces the control's font colour only when the skin font is in use.
    if (Skin.UseSkinFont()) c->Font()->SetColor(color);
    c->Brush()->Style = bsClear;
    TRect r = ClientRect();
    std::string text = Caption();
    // Removes every '&', the accelerator marker, before drawing: "&Open" shows as "Open".
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    c->DrawText(text, r, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
  // Inset by 2 pixels, and drawn only on buttons over 8 pixels each way, so both one-pixel frames
  // fit.
  if (b->hasFocus() && Width() > 8 && Height() > 8) DrawFocusFrame(c, Rect(2, 2, Width() - 2, Height() - 2));
  return true;
}

TspSkinCheckRadioBox::TspSkinCheckRadioBox(TComponent* AOwner) : TCheckBox(AOwner) {
  EnableCustomPaint(this);
}
KOA_SKIN_NOTIFICATION(TspSkinCheckRadioBox, TCheckBox)

bool TspSkinCheckRadioBox::PaintOn(TCanvas* c) {
  // The glyph follows Checked(), with the active variant used when the box is hovered or focused
  // and the skin defines that rect. It is drawn at its natural size at the left edge; gw stays 0
  // when the rect is not valid, and the text then starts at x=4.
  auto* rec = dynamic_cast<TspDataSkinCheckRadioControl*>(Skin.Record());
  TBitmap* pic = Skin.Picture();
  if (!rec || !pic) return false;
  const bool active = Widget()->underMouse() || Widget()->hasFocus();
  TRect g = Checked() ? (active && Valid(rec->ActiveCheckImageRect) ? rec->ActiveCheckImageRect
                                                                    : rec->CheckImageRect)
                      : (active && Valid(rec->ActiveUnCheckImageRect) ? rec->ActiveUnCheckImageRect
                                                                      : rec->UnCheckImageRect);
  int gw = 0;
  if (Valid(g)) {
    gw = g.Width();
    // The glyph is centred vertically: Height 20 with a 13-pixel glyph puts its top at
    // (20-13)/2=3.
    TRect d = Bounds(0, (Height() - g.Height()) / 2, g.Width(), g.Height());
    c->Painter()->drawImage(QRect(d.Left, d.Top, d.Width(), d.Height()), pic->Image(),
                            QRect(g.Left, g.Top, g.Width(), g.Height()));
  }
  c->Font()->Assign(*Font());
  if (Skin.UseSkinFont()) c->Font()->SetColor(Enabled() ? rec->Font.FontColor : rec->DisabledFontColor);
  c->Brush()->Style = bsClear;
  TRect r = Rect(gw + 4, 0, Width(), Height());
  c->DrawText(Caption(), r, DT_SINGLELINE | DT_VCENTER);
  // The focus frames the box and its text.
  if (Widget()->hasFocus())
    DrawFocusFrame(c, Rect(0, 0, std::min(Width(), gw + 4 + c->TextWidth(Caption()) + 4), Height()));
  return true;
}

// Neither label kind paints itself here; only the link's Apply (font and palette) follows the
// skin.
TspSkinStdLabel::TspSkinStdLabel(TComponent* AOwner) : TLabel(AOwner) {}
KOA_SKIN_NOTIFICATION(TspSkinStdLabel, TLabel)

TspSkinLabel::TspSkinLabel(TComponent* AOwner) : TLabel(AOwner) {}
KOA_SKIN_NOTIFICATION(TspSkinLabel, TLabel)

TspSkinPanel::TspSkinPanel(TComponent* AOwner) : TPanel(AOwner) {
  EnableCustomPaint(this);
}
KOA_SKIN_NOTIFICATION(TspSkinPanel, TPanel)

bool TspSkinPanel::PaintOn(TCanvas* c) {
  // The panel's frame is drawn from the skin. The caption is centred in AdjustClientRect only when
  // ShowCaption is set, and OnPaint then draws over the skin.
  auto* rec = dynamic_cast<TspDataSkinPanelControl*>(Skin.Record());
  TBitmap* pic = Skin.Picture();
  if (!rec || !pic) return false;
  DrawNineSlice(c, pic, rec->SkinRect, rec->LTPoint, rec->RBPoint, ClientRect());
  if (ShowCaption && !Caption().empty()) {
    c->Font()->Assign(*Font());
    c->Brush()->Style = bsClear;
    TRect r = AdjustClientRect();
    c->DrawText(Caption(), r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  }
  if (OnPaint) OnPaint(this);
  return true;
}

TspSkinBevel::TspSkinBevel(TComponent* AOwner) : TBevel(AOwner) {}
KOA_SKIN_NOTIFICATION(TspSkinBevel, TBevel)

void TspSkinBevel::Paint() {
  // Without a bevel record the bevel paints as usual. Bevel records need no picture. The two line
  // shapes draw a dark line with a light line beneath it; every other shape gets a single dark
  // outline with a clear brush.
  auto* rec = dynamic_cast<TspDataSkinBevel*>(Skin.Record());
  if (!rec) {
    TBevel::Paint();
    return;
  }
  TCanvas* c = Canvas();
  const int w = Width(), h = Height();
  auto line = [&](TColor col, int x1, int y1, int x2, int y2) {
    c->Pen()->Color = col;
    c->MoveTo(x1, y1);
    c->LineTo(x2, y2);
  };
  switch (Shape) {
    case bsTopLine:
      line(rec->DarkColor, 0, 0, w, 0);
      line(rec->LightColor, 0, 1, w, 1);
      break;
    case bsBottomLine:
      line(rec->DarkColor, 0, h - 2, w, h - 2);
      line(rec->LightColor, 0, h - 1, w, h - 1);
      break;
    default:
      c->Brush()->Style = bsClear;
      c->Pen()->Color = rec->DarkColor;
      c->Rectangle(Rect(0, 0, w, h));
      break;
  }
}

TspSkinGauge::TspSkinGauge(TComponent* AOwner) : TProgressBar(AOwner) {
  EnableCustomPaint(this);
}
KOA_SKIN_NOTIFICATION(TspSkinGauge, TProgressBar)

bool TspSkinGauge::PaintOn(TCanvas* c) {
  // The range is at least 1, so Max equal to Min does not divide by zero. Example: Min 0, Max 200,
  // Position 50 gives part 0.25; an area 100 pixels wide between BeginOffset and Width-EndOffset
  // then fills 25 pixels from the left. A vertical gauge fills upward from the bottom.
  auto* rec = dynamic_cast<TspDataSkinGaugeControl*>(Skin.Record());
  TBitmap* pic = Skin.Picture();
  if (!rec || !pic) return false;
  DrawNineSlice(c, pic, rec->SkinRect, rec->LTPoint, rec->RBPoint, ClientRect());
  const int range = std::max(1, Max() - Min());
  const double part = double(Position() - Min()) / range;
  TRect area = Rect(rec->BeginOffset, 2, Width() - rec->EndOffset, Height() - 2);
  if (rec->Vertical) {
    int h = int(area.Height() * part);
    area.Top = area.Bottom - h;
  } else {
    area.Right = area.Left + int(area.Width() * part);
  }
  // A zero fill gives an empty area, and no progress picture is drawn.
  if (Valid(area) && Valid(rec->ProgressRect))
    DrawNineSlice(c, pic, rec->ProgressRect, rec->LTPoint, rec->RBPoint, area);
  return true;
}

TspSkinScrollBar::TspSkinScrollBar(TComponent* AOwner) : TScrollBar(AOwner) {
  EnableCustomPaint(this);
}

bool TspSkinScrollBar::PaintOn(TCanvas* c) {
  auto* rec = dynamic_cast<TspDataSkinScrollBarControl*>(Skin.Record());
  TBitmap* pic = Skin.Picture();
  if (!rec || !pic) return false;
  // The parts where the style puts them: buttons, track and thumb, each from its skin picture.
  auto* sb = static_cast<QScrollBar*>(Widget());
  // The option is filled from the widget, so subControlRect returns the geometry the widget's own
  // style uses for its buttons and thumb.
  QStyleOptionSlider opt;
  opt.initFrom(sb);
  opt.orientation = sb->orientation();
  opt.minimum = sb->minimum();
  opt.maximum = sb->maximum();
  opt.sliderPosition = sb->sliderPosition();
  opt.sliderValue = sb->value();
  opt.singleStep = sb->singleStep();
  opt.pageStep = sb->pageStep();
  opt.upsideDown = sb->invertedAppearance();
  // QStyle reads orientation from State_Horizontal as well, so without it a horizontal bar would
  // get vertical part rects.
  if (opt.orientation == Qt::Horizontal) opt.state |= QStyle::State_Horizontal;
  QStyle* st = sb->style();
  auto part = [&](QStyle::SubControl sc) {
    QRect r = st->subControlRect(QStyle::CC_ScrollBar, &opt, sc, sb);
    return Bounds(r.x(), r.y(), r.width(), r.height());
  };
  const TPoint lt = rec->LTPoint, rb = rec->RBPoint;
  // The track covers the whole client area, from TrackArea when the skin defines it, otherwise
  // from SkinRect. A part without a valid rect is skipped by DrawNineSlice.
  DrawNineSlice(c, pic, Valid(rec->TrackArea) ? rec->TrackArea : rec->SkinRect, lt, rb, ClientRect());
  DrawNineSlice(c, pic, rec->UpButtonRect, lt, rb, part(QStyle::SC_ScrollBarSubLine));
  DrawNineSlice(c, pic, rec->DownButtonRect, lt, rb, part(QStyle::SC_ScrollBarAddLine));
  // A disabled bar shows its track and buttons, but no thumb to take hold of.
  if (sb->isEnabled()) DrawNineSlice(c, pic, rec->ThumbRect, lt, rb, part(QStyle::SC_ScrollBarSlider));
  return true;
}
KOA_SKIN_NOTIFICATION(TspSkinScrollBar, TScrollBar)

TspSkinEdit::TspSkinEdit(TComponent* AOwner) : TEdit(AOwner) {}
KOA_SKIN_NOTIFICATION(TspSkinEdit, TEdit)

namespace {
// A view's border of two pixels: the items lie inside it, the view paints only the border.
void TakeBorder(TWinControl* view) {
  // A plain box frame 2 pixels wide keeps the items inside the border, and custom painting then
  // redraws only that border.
  auto* frame = static_cast<QFrame*>(view->Widget());
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  frame->setLineWidth(2);
  EnableCustomPaint(view);
}
// Focused views get a double highlight frame. Otherwise the outer ring is the shadow colour and
// the inner ring uses the view's Base colour (the BGColor set by Apply), so it blends with the
// background.
bool PaintBorder(TCanvas* c, TWinControl* view) {
  const TRect all = view->ClientRect();
  c->Brush()->Style = bsSolid;
  if (view->Focused()) {
    c->Brush()->Color = clHighlight;
    c->FrameRect(all);
    c->FrameRect(Rect(1, 1, all.Right - 1, all.Bottom - 1));
  } else {
    c->Brush()->Color = clBtnShadow;
    c->FrameRect(all);
    const QColor base = view->Widget()->palette().color(QPalette::Base);
    c->Brush()->Color = RGB(base.red(), base.green(), base.blue());
    c->FrameRect(Rect(1, 1, all.Right - 1, all.Bottom - 1));
  }
  return true;
}
}  // namespace

TspSkinListView::TspSkinListView(TComponent* AOwner) : TListView(AOwner) {
  TakeBorder(this);
}
KOA_SKIN_NOTIFICATION(TspSkinListView, TListView)
bool TspSkinListView::PaintOn(TCanvas* c) {
  return PaintBorder(c, this);
}

TspSkinTreeView::TspSkinTreeView(TComponent* AOwner) : TTreeView(AOwner) {
  TakeBorder(this);
}
KOA_SKIN_NOTIFICATION(TspSkinTreeView, TTreeView)
bool TspSkinTreeView::PaintOn(TCanvas* c) {
  return PaintBorder(c, this);
}

// ---- combo box ----

namespace {
// Rows of a combo box's list, drawn by the owner when it asks to.
class ComboRowDelegate : public QStyledItemDelegate {
 public:
  // Holds the combo without owning it; the delegate's parent is the list view, so it is deleted
  // with the view.
  ComboRowDelegate(TspSkinCustomComboBox* combo, QObject* parent)
      : QStyledItemDelegate(parent), combo_(combo) {}
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    // Without an owner handler, rows keep the delegate's default painting.
    if (!combo_->OnListBoxDrawItem) {
      QStyledItemDelegate::paint(p, opt, index);
      return;
    }
    TCanvas canvas;
    canvas.AttachPainter(p);
    canvas.Font()->Assign(*combo_->Font());
    TOwnerDrawState st;
    if (opt.state & QStyle::State_Selected) st.Include(odSelected);
    if (opt.state & QStyle::State_HasFocus) st.Include(odFocused);
    if (!(opt.state & QStyle::State_Enabled)) st.Include(odDisabled);
    // Selected rows start with the highlight colours and others with the window colours; the owner
    // may change either.
    canvas.Brush()->Color = st.Contains(odSelected) ? clHighlight : clWindow;
    canvas.Font()->SetColor(st.Contains(odSelected) ? clHighlightText : clWindowText);
    const QRect r = opt.rect;
    // save/restore keeps the owner's changes to the painter from carrying over into later rows.
    p->save();
    try {
      // The row's background (the selection colour on the highlighted row) is laid down first, as
      // the list box does for any owner-drawn row; owners draw on it with a clear brush.
      canvas.Brush()->Style = bsSolid;
      canvas.FillRect(Bounds(r.x(), r.y(), r.width(), r.height()));
      combo_->OnListBoxDrawItem(&canvas, index.row(), Bounds(r.x(), r.y(), r.width(), r.height()), st);
    } catch (...) {
      // An owner's drawing that fails leaves the row's background; the painter must be restored and the
      // other rows drawn, and nothing may escape into the toolkit's paint.
    }
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(opt, index);
    // Every row takes the combo's list item height; only the width comes from the default hint.
    return QSize(s.width(), combo_->ListBoxItemHeight());
  }

 private:
  TspSkinCustomComboBox* combo_;
};
}  // namespace

// Starts as a drop-down list with 20-pixel items. The row delegate is installed on the popup view
// and parented to it.
TspSkinCustomComboBox::TspSkinCustomComboBox(TComponent* AOwner) : TComboBox(AOwner) {
  SetStyle(csDropDownList);
  ItemHeight = 20;
  EnableCustomPaint(this);
  auto* cb = static_cast<QComboBox*>(Widget());
  cb->view()->setItemDelegate(new ComboRowDelegate(this, cb->view()));
}

// The height is at least 1. doItemsLayout makes the view ask sizeHint again, so the rows take the
// new height.
void TspSkinCustomComboBox::SetListBoxItemHeight(int h) {
  list_item_height_ = std::max(1, h);
  static_cast<QComboBox*>(Widget())->view()->doItemsLayout();
}

// Two paths. Without OnComboBoxDrawItem the skin's face is drawn, but only with a record, a
// picture and a list style; editable styles return false. With OnComboBoxDrawItem a plain face is
// drawn whatever the skin.
bool TspSkinCustomComboBox::PaintOn(TCanvas* c) {
  if (!OnComboBoxDrawItem) {
    // The skin's face: the frame, the button at the right edge, the chosen entry's text.
    auto* rec = dynamic_cast<TspDataSkinComboBox*>(Skin.Record());
    TBitmap* pic = Skin.Picture();
    if (!rec || !pic || Style() == csDropDown || Style() == csSimple) return false;
    const bool active = Widget()->underMouse() || Widget()->hasFocus();
    TRect face = active && Valid(rec->ActiveSkinRect) ? rec->ActiveSkinRect : rec->SkinRect;
    DrawNineSlice(c, pic, face, rec->LTPoint, rec->RBPoint, ClientRect());
    TRect button = active && Valid(rec->ActiveButtonRect) ? rec->ActiveButtonRect : rec->ButtonRect;
    // The button width comes from the skin's rect, or 0 without one; the text area then reaches to
    // the right edge.
    const int bw = Valid(button) ? button.Width() : 0;
    if (bw > 0) {
      // Zero corners give one cell, so the whole button picture is stretched over the button area.
      DrawNineSlice(c, pic, button, TPoint{0, 0}, TPoint{0, 0}, Rect(Width() - bw, 0, Width(), Height()));
      // The skin's button picture is a plain face: the arrow on it says that the box drops down.
      DrawDropDownArrow(c, Width(), Height(), bw, Enabled() ? clWindowText : clGrayText);
    }
    // With the focus (and the list closed) the chosen entry lies on the skin's focused-item picture
    // in its focus font colour; a skin without one gets the highlight colours.
    const bool focused = Widget()->hasFocus() && !DroppedDown();
    c->Font()->Assign(*Font());
    if (focused) {
      // The focus area runs from the ClRect corner to 1 pixel before the button. Its bottom sits
      // as far above the control's bottom as ClRect.Bottom is above the skin rect's bottom:
      // SkinRect height 22 with ClRect.Bottom 19 lifts it by 3.
      const TRect item = Rect(rec->ClRect.Left, rec->ClRect.Top, Width() - bw - 1,
                              Height() - std::max(0, rec->SkinRect.Height() - rec->ClRect.Bottom));
      if (Valid(rec->FocusItemRect)) {
        DrawNineSlice(c, pic, rec->FocusItemRect, TPoint{0, 0}, TPoint{0, 0}, item);
        c->Font()->SetColor(rec->FocusFontColor);
      } else {
        c->Brush()->Style = bsSolid;
        c->Brush()->Color = clHighlight;
        c->FillRect(item);
        c->Font()->SetColor(clHighlightText);
      }
    } else if (Skin.UseSkinFont() && active) {
      c->Font()->SetColor(rec->ActiveFontColor);
    }
    if (ItemIndex() >= 0) {
      c->Brush()->Style = bsClear;
      // Text is only drawn when an entry is chosen; on the focus area it is indented 2 more
      // pixels.
      TRect r = Rect(rec->ClRect.Left + (focused ? 2 : 0), 0, Width() - bw - 2, Height());
      c->DrawText(Items()->Strings(ItemIndex()), r, DT_SINGLELINE | DT_VCENTER);
    }
    return true;
  }
  // The face: a frame (a double one in the highlight colour while the box has the focus), the
  // drop-down button's arrow, and the owner's drawing of the entry.
  const int bw = std::min(17, Width() / 3);
  c->Brush()->Color = Enabled() ? clWindow : clBtnFace;
  c->Pen()->Color = Focused() ? clHighlight : clBtnShadow;
  // The outline takes the pen colour and the fill takes the brush colour set just above.
  c->Rectangle(ClientRect());
  if (Focused()) {
    c->Brush()->Color = clHighlight;
    c->FrameRect(Rect(1, 1, Width() - 1, Height() - 1));
  }
  DrawDropDownArrow(c, Width(), Height(), bw, clWindowText);
  // odComboBoxEdit tells the owner it draws the closed box rather than a list row; ItemIndex may
  // be -1 when nothing is chosen.
  TOwnerDrawState st{odComboBoxEdit};
  if (Focused()) st.Include(odFocused);
  if (!Enabled()) st.Include(odDisabled);
  c->Brush()->Color = clWindow;
  c->Font()->Assign(*Font());
  try {
    // A throwing owner leaves the face already drawn, and PaintOn still returns true.
    OnComboBoxDrawItem(c, ItemIndex(), Rect(2, 2, Width() - bw - 2, Height() - 2), st);
  } catch (...) {
    // An owner's drawing that fails leaves the plain face; nothing may escape into the toolkit's paint.
  }
  return true;
}
KOA_SKIN_NOTIFICATION(TspSkinCustomComboBox, TComboBox)

void TspSkinCustomComboBox::SetListBoxAlphaBlendValueByte(std::uint8_t v) {
  // Stored only; the popup's opacity is set from it on the next DropDown.
  alpha_ = v;
}

int TspSkinCustomComboBox::ListBoxItemIndex() const {
  // -1 while the list is closed or has no current row.
  if (!DroppedDown()) return -1;
  auto* cb = static_cast<QComboBox*>(Widget());
  QModelIndex i = cb->view()->currentIndex();
  return i.isValid() ? i.row() : -1;
}

bool TspSkinCustomComboBox::InList(TPoint p) const {
  if (!DroppedDown()) return false;
  auto* cb = static_cast<QComboBox*>(Widget());
  QWidget* vp = cb->view()->viewport();
  // The popup is its own window, so the point is mapped from combo coordinates through global
  // coordinates into the viewport.
  QPoint g = cb->mapToGlobal(QPoint(p.X, p.Y));
  return vp->rect().contains(vp->mapFromGlobal(g));
}

void TspSkinCustomComboBox::DropDown() {
  // Cleared on each opening, so a release only counts as taking an entry after the pointer has
  // been over the list.
  over_list_ = false;
  auto* cb = static_cast<QComboBox*>(Widget());
  if (QWidget* popup = cb->view()->window(); popup && popup != cb->window())
    popup->setWindowOpacity(ListBoxAlphaBlend ? alpha_ / 255.0 : 1.0);
  TComboBox::DropDown();
}

void TspSkinCustomComboBox::Dispatch(TMessage& m) {
  // The low and high words of LParam are read as signed, so positions left of or above the control
  // come out negative.
  const TPoint p{LoSigned(static_cast<std::uintptr_t>(m.LParam)),
                 HiSigned(static_cast<std::uintptr_t>(m.LParam))};
  switch (m.Msg) {
    // A press on the closed box always starts tracking. While the list is open, only a press
    // inside the list does, and it also counts as being over the list.
    case WM_LBUTTONDOWN:
      if (DroppedDown()) {
        if (InList(p)) {
          tracking_ = true;
          over_list_ = true;
        }
      } else {
        tracking_ = true;
        over_list_ = false;
      }
      break;
    case WM_MOUSEMOVE:
      if (tracking_ && DroppedDown() && InList(p)) over_list_ = true;
      break;
    case WM_LBUTTONUP: {
      MouseUp(mbLeft, KeysToShiftState(static_cast<WORD>(m.WParam)), p.X, p.Y);
      const bool was_tracking = tracking_;
      tracking_ = false;
      // A release that does not take an entry leaves the open list as it was.
      if (was_tracking && !over_list_ && DroppedDown()) return;
      DefaultHandler(m);
      return;
    }
    case WM_MOUSEWHEEL: {
      // Wheel messages are always handled here and never reach the base class; editable styles and
      // empty lists just swallow them.
      m.Result = 0;
      if (Style() == csDropDown || Style() == csSimple || Items()->Count() == 0) return;
      const int delta = HiSigned(m.WParam);
      // Each message moves exactly one row whatever its delta: a positive delta moves up.
      const int step = delta <= 0 ? 1 : -1;
      if (DroppedDown()) {
        auto* cb = static_cast<QComboBox*>(Widget());
        // While open, only the view's current row moves and ItemIndex is not changed. A row of -1
        // plus 1 gives row 0.
        int row = std::clamp(ListBoxItemIndex() + step, 0, Items()->Count() - 1);
        cb->view()->setCurrentIndex(cb->model()->index(row, 0));
      } else {
        int next = std::clamp(ItemIndex() + step, 0, Items()->Count() - 1);
        // Change fires only on a real move: at index 0, wheeling up clamps back to 0 and nothing
        // happens.
        if (next != ItemIndex()) {
          SetItemIndex(next);
          Change();
        }
      }
      return;
    }
    default:
      break;
  }
  TComboBox::Dispatch(m);
}

// ---- skinned form ----

TspDynamicSkinForm::TspDynamicSkinForm(TComponent* AOwner)
    : TspSkinComponent(AOwner), form_(dynamic_cast<TCustomForm*>(AOwner)) {
  // form_ is the owner only when that owner is a form; every method does nothing when it is null.
  // last_state_ uses 0 normal, 1 minimized, 2 maximized.
  if (form_) last_state_ = WindowState();
}

TspDynamicSkinForm::~TspDynamicSkinForm() = default;

void TspDynamicSkinForm::SetMinHeight(int v) {
  // Negative values become 0.
  min_height_ = std::max(0, v);
  ApplyConstraints();
}

void TspDynamicSkinForm::SetMinWidth(int v) {
  min_width_ = std::max(0, v);
  ApplyConstraints();
}

void TspDynamicSkinForm::ApplyConstraints() {
  if (!form_) return;
  form_->Constraints()->MinHeight = min_height_;
  form_->Constraints()->MinWidth = min_width_;
  // Setting the same bounds again makes the form re-check its current size against the new
  // minimums.
  form_->SetBounds(form_->Left(), form_->Top(), form_->Width(), form_->Height());
}

int TspDynamicSkinForm::WindowState() const {
  if (!form_) return 0;
  switch (form_->WindowState()) {
    case wsMinimized:
      return 1;
    case wsMaximized:
      return 2;
    default:
      return 0;
  }
}

namespace {
void Raise(const TNotifyEvent& e, TObject* sender) {
  if (e) e(sender);
}
}  // namespace

void TspDynamicSkinForm::MaximizeWindow() {
  if (!form_) return;
  form_->SetWindowState(wsMaximized);
  // The event fires only on a change of state, so repeated calls raise it once, and a later
  // WM_SIZE for the same state raises nothing.
  if (last_state_ != 2) {
    last_state_ = 2;
    Raise(OnMaximize, this);
  }
}

void TspDynamicSkinForm::RestoreWindow() {
  if (!form_) return;
  form_->SetWindowState(wsNormal);
  if (last_state_ != 0) {
    last_state_ = 0;
    Raise(OnRestore, this);
  }
}

void TspDynamicSkinForm::MinimizeWindow() {
  if (!form_) return;
  form_->SetWindowState(wsMinimized);
  if (last_state_ != 1) {
    last_state_ = 1;
    Raise(OnMinimize, this);
  }
}

bool TspDynamicSkinForm::FormShortCut(TWMKey& Msg) {
  // With no handler, or a handler that leaves handled false, the shortcut is reported as
  // unhandled.
  if (!OnShortCut) return false;
  bool handled = false;
  OnShortCut(Msg, handled);
  return handled;
}

bool TspDynamicSkinForm::FormMessage(TMessage& m) {
  // A caption double-click toggles maximize and restore only on a sizeable form with the maximize
  // icon. The message counts as handled either way.
  if (m.Msg == WM_NCLBUTTONDBLCLK && m.WParam == HTCAPTION) {
    if (Sizeable && BorderIcons.Contains(biMaximize)) {
      if (WindowState() == 2)
        RestoreWindow();
      else
        MaximizeWindow();
    }
    return true;
  }
  if (m.Msg == WM_SIZE) {
    // Any size kind other than maximized or minimized counts as normal. Returning false lets the
    // form still process WM_SIZE.
    const int st = m.WParam == SIZE_MAXIMIZED ? 2 : m.WParam == SIZE_MINIMIZED ? 1 : 0;
    if (st != last_state_) {
      last_state_ = st;
      Raise(st == 2 ? OnMaximize : st == 1 ? OnMinimize : OnRestore, this);
    }
  }
  return false;
}

const char* DefaultStoredSkinPath() {
  // A Qt resource path, which LoadFromCompressedFile accepts.
  return ":/koa/skin/default.koaskin";
}

}  // namespace koa::skin
