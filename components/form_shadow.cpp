/*
 * Draws a drop shadow for the owner form in a separate borderless, input-disabled, layered window
 * stacked directly below the form. The picture comes from a skin record or from SetShadowParam as
 * a mask and a colour image. BuildShadowBuffer premultiplies them into a bottom-up ARGB buffer,
 * and RenderShadow stretches that buffer to the form's frame plus four spacings by repeating one
 * middle row and column. All initialized shadows share one pair of window-message hooks, installed
 * by the first Initialize and removed by the last Deinitialize. A window property routes each
 * hooked message to its shadow, a shadow whose form has no window yet waits in a shared list for
 * the form's WM_CREATE, and the form's move, size, activation and show messages drive UpdateShadow
 * directly or through a 5 ms timer.
 */
#include "components/form_shadow.h"

#include <QWidget>
#include <algorithm>

#include "components/desktop_windows.h"
#include "components/skin_records.h"

using namespace koa::vcl;

namespace koa::components {

// ---- pixels ----

ShadowBuffer BuildShadowBuffer(const QImage& mask_in, const QImage& colour_in, int alpha, bool hide_opaque) {
  ShadowBuffer b;
  // Without two pictures of one size the buffer stays empty, and UpdateShadow then keeps the
  // shadow hidden.
  if (mask_in.isNull() || colour_in.isNull() || mask_in.size() != colour_in.size()) return b;
  const QImage mask = mask_in.convertToFormat(QImage::Format_RGB32);
  const QImage colour = colour_in.convertToFormat(QImage::Format_RGB32);
  b.width = mask.width();
  b.height = mask.height();
  b.pixels.resize(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height));
  for (int row = 0; row < b.height; ++row) {
    // Buffer rows run bottom-up.
    const auto* m = reinterpret_cast<const QRgb*>(mask.constScanLine(b.height - 1 - row));
    const auto* c = reinterpret_cast<const QRgb*>(colour.constScanLine(b.height - 1 - row));
    std::uint32_t* out = b.pixels.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(b.width);
    for (int x = 0; x < b.width; ++x) {
      // The mask's blue channel is the opacity, so black is fully transparent.
      std::uint32_t a = static_cast<std::uint32_t>(qBlue(m[x]));
      // With hide_opaque, fully opaque mask pixels become transparent holes.
      if (hide_opaque && a == 255) {
        out[x] = 0;
        continue;
      }
      // 64-bit product: any Alpha, only the low 8 bits of the result count.
      if (alpha != 255) a = static_cast<std::uint32_t>((static_cast<std::int64_t>(alpha) * a) >> 8) & 0xFFu;
      // Each colour channel is premultiplied by the opacity: red 200 at opacity 100 gives 200 x
      // 100 >> 8 = 78.
      const std::uint32_t blue = (static_cast<std::uint32_t>(qBlue(c[x])) * a) >> 8;
      const std::uint32_t green = (static_cast<std::uint32_t>(qGreen(c[x])) * a) >> 8;
      const std::uint32_t red = (static_cast<std::uint32_t>(qRed(c[x])) * a) >> 8;
      out[x] = (a << 24) | (red << 16) | (green << 8) | blue;
    }
  }
  return b;
}

QImage RenderShadow(const ShadowBuffer& b, int lx, int ly, int rw, int bh, int w, int h) {
  // Zero size or an empty buffer gives a null image, which UpdateShadow takes as nothing to show.
  if (w < 1 || h < 1 || b.pixels.empty()) return {};
  QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return {};
  // Source column of each target column (shared by every row).
  std::vector<int> cols(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) {
    // Three bands: columns up to lx copy themselves, columns up to w - rw repeat column lx + 1,
    // and the rest take the source's right edge. Source width 60, lx 20, rw 20, target 200: 0-20
    // copy, 21-180 use 21, 181-199 use 41-59. The right band is tested first, so it wins on narrow
    // targets.
    long long sx = x > w - rw ? static_cast<long long>(x) + (b.width - w) : x > lx ? lx + 1LL : x;
    // Clamping keeps every column inside the source when the target is small or the bands overlap.
    cols[static_cast<std::size_t>(x)] = static_cast<int>(std::clamp<long long>(sx, 0, b.width - 1));
  }
  for (int y = 0; y < h; ++y) {  // y counts from the bottom
    // Rows use the same three bands with ly and bh, counted from the bottom.
    long long sy = y > h - bh ? static_cast<long long>(y) + (b.height - h) : y > ly ? ly + 1LL : y;
    const int src_row = static_cast<int>(std::clamp<long long>(sy, 0, b.height - 1));
    const std::uint32_t* src = b.pixels.data() + static_cast<std::size_t>(src_row) * static_cast<std::size_t>(b.width);
    // Bottom-up y goes to image row h - 1 - y, so the picture comes out upright.
    auto* dst = reinterpret_cast<std::uint32_t*>(out.scanLine(h - 1 - y));
    for (int x = 0; x < w; ++x) dst[x] = src[cols[static_cast<std::size_t>(x)]];
  }
  return out;
}

// ---- shared hooks ----

namespace {

// Shared by every shadow: whether the hooks are installed, their ids for removal, the number of
// initialized shadows, and the shadows waiting for their form's window.
bool g_hooks = false;
int g_hook_id = 0;
int g_ret_hook_id = 0;
int g_ref_count = 0;
std::vector<TZUTFormShadow*>* g_unhandled = nullptr;

void Unlist(TZUTFormShadow* s) {
  // Removes every entry of s; with no list it does nothing.
  if (g_unhandled) g_unhandled->erase(std::remove(g_unhandled->begin(), g_unhandled->end(), s), g_unhandled->end());
}

}  // namespace

int TZUTFormShadow::HookRefCount() {
  return g_ref_count;
}
bool TZUTFormShadow::HooksInstalled() {
  return g_hooks;
}
int TZUTFormShadow::UnhandledFormCount() {
  return g_unhandled ? static_cast<int>(g_unhandled->size()) : 0;
}

void TZUTFormShadow::WndProcHookProc(TWinControl* window, TMessage& m) {
  if (!g_hooks || !window) return;
  // The property HandleForm sets on the form and on the shadow window picks the shadow; windows
  // without it are ignored.
  if (auto* s = static_cast<TZUTFormShadow*>(window->GetProp(ShadowControlPropName)))
    s->ProcessFormMessage(window, m);
}

void TZUTFormShadow::WndProcRetHookProc(TWinControl* window, TMessage& m) {
  if (!g_hooks || !window) return;
  if (auto* s = static_cast<TZUTFormShadow*>(window->GetProp(ShadowControlPropName))) {
    s->ProcessFormRetMessage(window, m);
    return;
  }
  // A window with no shadow property that was created with a zero result may be a waiting shadow's
  // form; only the first waiting shadow with that form is attached.
  if (m.Msg == WM_CREATE && m.Result == 0 && g_unhandled) {
    for (TZUTFormShadow* s : *g_unhandled) {
      TCustomForm* f = s->GetTargetForm();
      if (f && f == window && f->HandleAllocated()) {
        s->HandleForm();
        break;
      }
    }
  }
}

// ---- the component ----

TZUTFormShadow::TZUTFormShadow(TComponent* AOwner) : TspSkinComponent(AOwner) {
  timer_ = new TTimer(this);
  timer_->SetEnabled(false);
  // The delay of deferred updates; OnUpdateTimer disables the timer on each tick.
  timer_->SetInterval(5);
  timer_->OnTimer = [this](TObject* s) { OnUpdateTimer(s); };
  // The first dynamic skin form among the owner's components supplies the window state.
  if (auto* f = GetTargetForm()) {
    for (int i = 0; i < f->ComponentCount() && !skin_form_; ++i)
      skin_form_ = dynamic_cast<koa::skin::TspDynamicSkinForm*>(f->Components(i));
  }
  // Resources, then buffer, then hooks: Initialize's UpdateShadow needs the buffer when the form
  // already has a window.
  InitializeResources();
  UpdateShadowData();
  Initialize();
}

TZUTFormShadow::~TZUTFormShadow() {
  Deinitialize();
  // The owner form may have gone already (UnhandleForm then found none): the window is ours.
  delete shadow_window_;
  shadow_window_ = nullptr;
  delete timer_;
  timer_ = nullptr;
}

TCustomForm* TZUTFormShadow::GetTargetForm() const {
  // Only an owner that is a form is a target; any other owner gives null and the shadow never
  // attaches.
  return dynamic_cast<TCustomForm*>(Owner());
}

void TZUTFormShadow::SetSkinData(koa::skin::TspSkinData* Value) {
  TspSkinComponent::SetSkinData(Value);
  ChangeSkinData();
}

void TZUTFormShadow::SetSkinDataName(const std::string& Value) {
  if (Value == skin_data_name_) return;
  skin_data_name_ = Value;
  ChangeSkinData();
}

void TZUTFormShadow::ChangeSkinData() {
  // Pictures given through SetShadowParam take precedence over the skin until ReleasePictures.
  if (own_pictures_) return;
  InitializeResources();
  UpdateShadowData();
  UpdateShadow(uaRefresh);
}

void TZUTFormShadow::SetEnabled(bool Value) {
  if (Value == enabled_) return;
  enabled_ = Value;
  if (Value)
    Initialize();
  else
    Deinitialize();
}

void TZUTFormShadow::SetHideOpaquePixels(bool Value) {
  if (Value == hide_opaque_) return;
  hide_opaque_ = Value;
  UpdateShadowData();
  UpdateShadow(uaRefresh);
}

void TZUTFormShadow::SetAlpha(int Value) {
  if (Value == alpha_) return;
  alpha_ = Value;
  UpdateShadowData();
  UpdateShadow(uaRefresh);
}

void TZUTFormShadow::ReleasePictures() {
  // Only the images and the flag are cleared; the buffer and the shown shadow stay until resources
  // are loaded again.
  colour_ = QImage();
  mask_ = QImage();
  own_pictures_ = false;
}

void TZUTFormShadow::SetShadowParam(const TBitmap* Color, const TBitmap* Mask, TPoint LeftTop, TPoint RightBottom,
                                    int LeftSpacing, int TopSpacing, int RightSpacing, int BottomSpacing) {
  ReleasePictures();
  // Accepted only with both bitmaps, a non-empty colour and equal sizes; anything else falls back
  // to the skin record.
  if (Color && Mask && !Color->Empty() && Color->Width() == Mask->Width() && Color->Height() == Mask->Height()) {
    own_pictures_ = true;
    // copy() makes deep copies, so later changes to the caller's bitmaps do not reach the shadow.
    colour_ = Color->Image().copy();
    mask_ = Mask->Image().copy();
    left_spacing_ = LeftSpacing;
    top_spacing_ = TopSpacing;
    right_spacing_ = RightSpacing;
    bottom_spacing_ = BottomSpacing;
    lx_ = LeftTop.X;
    ly_ = LeftTop.Y;
    // rw_ and bh_ are the right and bottom band sizes: a 60-wide mask with RightBottom.X 40 gives
    // rw_ 20.
    rw_ = Mask->Width() - RightBottom.X;
    bh_ = Mask->Height() - RightBottom.Y;
    image_width_ = Mask->Width();
    image_height_ = Mask->Height();
  } else {
    InitializeResources();
  }
  UpdateShadowData();
  UpdateShadow(uaRefresh);
}

void TZUTFormShadow::InitializeResources() {
  colour_ = QImage();
  mask_ = QImage();
  // No skin data, an empty skin or an unknown name gives -1 and leaves both images null, so
  // UpdateShadowData keeps the previous buffer.
  skin_index_ = (skin_data_ && !skin_data_->Empty()) ? skin_data_->GetControlIndex(skin_data_name_) : -1;
  if (skin_index_ < 0) return;
  auto* rec = dynamic_cast<TZUTFormShadowSkinData*>(skin_data_->Controls(skin_index_));
  if (!rec) return;
  // The mask: the record's rectangle of its picture, cut to the picture.
  const TRect r = rec->SkinRect;
  if (TBitmap* pic = skin_data_->Pictures(rec->PictureIndex)) {
    const QRect want(r.Left, r.Top, std::max(0, r.Width()), std::max(0, r.Height()));
    const QRect cut = want.intersected(pic->Image().rect());
    if (!cut.isEmpty()) {
      // Parts of the rectangle outside the picture stay black, full transparency in the mask.
      mask_ = QImage(want.size(), QImage::Format_RGB32);
      mask_.fill(Qt::black);
      for (int y = cut.top(); y <= cut.bottom(); ++y)
        for (int x = cut.left(); x <= cut.right(); ++x)
          mask_.setPixel(x - want.left(), y - want.top(), pic->Image().pixel(x, y));
    }
  }
  if (rec->FormImageIndex >= 0)
    if (TBitmap* c = skin_data_->Pictures(rec->FormImageIndex)) colour_ = c->Image();
  image_width_ = mask_.width();
  image_height_ = mask_.height();
  left_spacing_ = rec->LeftSpacing;
  top_spacing_ = rec->TopSpacing;
  right_spacing_ = rec->RightSpacing;
  bottom_spacing_ = rec->BottomSpacing;
  lx_ = rec->LTPoint.X;
  ly_ = rec->LTPoint.Y;
  rw_ = r.Width() - rec->RBPoint.X;
  bh_ = r.Height() - rec->RBPoint.Y;
}

void TZUTFormShadow::UpdateShadowData() {
  // Rebuilt only when both images exist and match each other and the recorded size; otherwise the
  // previous buffer stays.
  if (mask_.isNull() || colour_.isNull() || mask_.width() != image_width_ || mask_.height() != image_height_ ||
      colour_.size() != mask_.size())
    return;
  buffer_ = BuildShadowBuffer(mask_, colour_, alpha_, hide_opaque_);
}

TRect TZUTFormShadow::ShadowRect(TCustomForm* f) const {
  // The form's whole window: its frame where the window system draws one.
  const QRect g = f->Widget()->frameGeometry();
  // Right and bottom lie one past the frame (left + width, top + height), each pushed out by its
  // spacing.
  return TRect{g.left() - left_spacing_, g.top() - top_spacing_, g.left() + g.width() + right_spacing_,
               g.top() + g.height() + bottom_spacing_};
}

void TZUTFormShadow::UpdateShadow(std::uint8_t action) {
  if (!initialized_ || !shadow_window_) return;
  TCustomForm* f = GetTargetForm();
  if (!f) return;
  QWidget* sw = shadow_window_->Widget();
  // 1 is minimised and 2 maximised; the skin form's state is used when there is one.
  const int state = skin_form_ ? skin_form_->WindowState()
                               : (f->WindowState() == wsMinimized ? 1 : f->WindowState() == wsMaximized ? 2 : 0);
  // Hidden with its form, while minimised or maximised, and where translucent windows would show
  // opaque; never shown before it has a picture.
  if (!f->Visible() || !f->Widget()->isVisible() || state != 0 || buffer_.pixels.empty() ||
      !TranslucentWindowsComposited()) {
    if (sw->isVisible()) shadow_window_->Hide();
    return;
  }
  // The shadow never keeps the focus (platforms that activate every window they show give it).
  if (sw->isActiveWindow()) f->Widget()->activateWindow();
  const TRect r = ShadowRect(f);
  const bool hidden = !sw->isVisible();
  switch (action) {
    case uaMove:
      // A visible shadow that only moves keeps its picture: no new render.
      if (!hidden) {
        shadow_window_->SetBounds(r.Left, r.Top, shadow_window_->Width(), shadow_window_->Height());
        StackDirectlyBelow(sw, f->Widget());
        return;
      }
      [[fallthrough]];  // a hidden shadow gets its picture before it shows
    case uaRedraw:
    case uaRefresh: {
      // Rendered at the shadow rectangle's size, so a size change stretches the middle bands.
      QImage img = RenderShadow(buffer_, lx_, ly_, rw_, bh_, r.Width(), r.Height());
      if (img.isNull()) return;
      ++render_count_;
      shadow_window_->UpdateLayered(img, r);
      // Shown only once its first picture is set, then restacked below the form.
      if (hidden) shadow_window_->Show();
      StackDirectlyBelow(sw, f->Widget());
      return;
    }
    case uaDeferred:
    case uaDeferredActivate:
      // Deferred requests only enable the timer; several before it fires lead to one refresh.
      timer_->SetEnabled(true);
      return;
    default:
      return;
  }
}

void TZUTFormShadow::OnUpdateTimer(TObject*) {
  timer_->SetEnabled(false);
  UpdateShadow(uaRefresh);
}

bool TZUTFormShadow::Initialize() {
  // Nothing happens while designing, when disabled, when already initialized or without a form
  // owner.
  if (ComponentState().Contains(csDesigning) || !enabled_ || initialized_) return false;
  TCustomForm* f = GetTargetForm();
  if (!f) return false;
  // The first shadow installs the two hooks for all of them.
  if (!g_hooks) {
    g_hook_id = AddCallWndProcHook(&TZUTFormShadow::WndProcHookProc);
    g_ret_hook_id = AddCallWndProcRetHook(&TZUTFormShadow::WndProcRetHookProc);
    g_hooks = true;
  }
  if (!g_unhandled) g_unhandled = new std::vector<TZUTFormShadow*>;
  // A form with a window is attached now; otherwise the shadow waits, listed once, for the form's
  // WM_CREATE.
  if (f->HandleAllocated())
    HandleForm();
  else if (std::find(g_unhandled->begin(), g_unhandled->end(), this) == g_unhandled->end())
    g_unhandled->push_back(this);
  initialized_ = true;
  ++g_ref_count;
  UpdateShadow(uaRefresh);
  return true;
}

void TZUTFormShadow::Deinitialize() {
  if (!initialized_ || g_ref_count == 0) return;
  TCustomForm* f = GetTargetForm();
  // After the first call clears attached_, the second does nothing; it alone detaches when the
  // form's window is already gone.
  if (f && f->HandleAllocated()) UnhandleForm();
  if (attached_) UnhandleForm();  // the form is going away: detach all the same
  // UnhandleForm lists the shadow again as waiting, so it must be dropped afterwards.
  Unlist(this);
  // The last initialized shadow removes the hooks and the list.
  if (g_ref_count == 1) {
    RemoveWndProcHook(g_hook_id);
    RemoveWndProcHook(g_ret_hook_id);
    g_hooks = false;
    delete g_unhandled;
    g_unhandled = nullptr;
  }
  initialized_ = false;
  --g_ref_count;
  timer_->SetEnabled(false);
}

void TZUTFormShadow::HandleForm() {
  TCustomForm* f = GetTargetForm();
  if (!f || !f->HandleAllocated()) return;
  if (!shadow_window_) {
    // Created once and owned by this component; disabled so it takes no input, layered for
    // per-pixel alpha.
    shadow_window_ = new TForm(this);
    shadow_window_->SetBorderStyle(bsNone);
    shadow_window_->SetEnabled(false);
    shadow_window_->SetColor(clBlack);
    shadow_window_->SetLayered(true);
  }
  // The property on both windows lets the hooks route their messages to this shadow.
  f->SetProp(ShadowControlPropName, this);
  shadow_window_->SetProp(ShadowControlPropName, this);
  Unlist(this);
  if (!skin_form_)
    for (int i = 0; i < f->ComponentCount() && !skin_form_; ++i)
      skin_form_ = dynamic_cast<koa::skin::TspDynamicSkinForm*>(f->Components(i));
  attached_ = true;
}

void TZUTFormShadow::UnhandleForm() {
  TCustomForm* f = GetTargetForm();
  if (!attached_) return;
  if (f) f->RemoveProp(ShadowControlPropName);
  if (shadow_window_) {
    TCustomForm* w = shadow_window_;
    // The pointer is cleared before the delete, so nothing reaches the deleted window through it.
    shadow_window_ = nullptr;
    w->RemoveProp(ShadowControlPropName);
    delete w;
  }
  // The shadow waits to be attached again when the form's window is created anew.
  if (g_unhandled && f && std::find(g_unhandled->begin(), g_unhandled->end(), this) == g_unhandled->end())
    g_unhandled->push_back(this);
  skin_form_ = nullptr;
  attached_ = false;
}

void TZUTFormShadow::Notification(TComponent* AComponent, TOperation Operation) {
  TspSkinComponent::Notification(AComponent, Operation);
  if (Operation == opRemove) {
    if (AComponent == Owner()) UnhandleForm();
    if (AComponent == skin_form_) skin_form_ = nullptr;
    if (AComponent == shadow_window_) shadow_window_ = nullptr;
  } else if (Operation == opInsert && !skin_form_) {
    skin_form_ = dynamic_cast<koa::skin::TspDynamicSkinForm*>(AComponent);
  }
}

bool TZUTFormShadow::ProcessFormMessage(TWinControl*, TMessage&) {
  // Messages are used only after the form has handled them.
  return false;
}

bool TZUTFormShadow::ProcessFormRetMessage(TWinControl* window, TMessage& m) {
  TCustomForm* f = GetTargetForm();
  if (!initialized_ || !shadow_window_ || !f) return false;
  if (window != f) return false;  // the shadow window's own messages
  switch (m.Msg) {
    case WM_DESTROY:
      // The form's window ends: the shadow detaches and waits for a new one.
      UnhandleForm();
      return true;
    case WM_MOVE:
    case WM_MOVING:
    case WM_EXITSIZEMOVE: {
      const bool was_active = f->Active();
      UpdateShadow(uaMove);
      // Restacking must not cost the form its activation.
      if (was_active && !f->Active()) f->SetFocus();
      return true;
    }
    case WM_SIZE:
    case WM_SIZING:
      // A new size needs a new picture at once, not after the timer.
      UpdateShadow(uaRedraw);
      return true;
    case WM_ACTIVATE:
    case WM_NCACTIVATE:
      UpdateShadow(uaDeferredActivate);
      return true;
    case WM_SHOWWINDOW:
      // Hidden: the deferred redraw hides the shadow. Shown: drawn 5 ms later as well, so that a
      // form shown without being activated gets its shadow too.
      UpdateShadow(uaDeferredActivate);
      return true;
    default:
      return false;
  }
}

}  // namespace koa::components
