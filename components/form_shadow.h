// A soft drop shadow around a form, drawn outside it: a separate click-through window that never
// takes the focus, kept directly below the form and filled with a picture stretched from the two
// shadow pictures of the skin's "FormShadow" record (a colour picture and a mask whose blue channel
// is the shadow's opacity). All shadows of the program share one pair of window-procedure hooks
// and find their component through a window property.
//
// Translucent windows need a compositing desktop: on X11 without a compositing manager, and on
// Wayland, the shadow window stays hidden.
#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/skin/skin.h"
#include "platform/skin/skinctrls.h"

namespace koa::components {

// The shadow's pixels: width x height, rows bottom-up, each 0xAARRGGBB with the colour multiplied
// by the alpha (bytes blue, green, red, alpha in memory).
struct ShadowBuffer {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Builds the buffer from a mask (the blue channel is the opacity) and a colour picture of the same
// size. With hide_opaque an opacity of 255 becomes fully transparent (the form covers it); an
// alpha other than 255 scales the opacity: (alpha x a) >> 8, keeping the low 8 bits. Pictures of
// different sizes, or none, give an empty buffer.
ShadowBuffer BuildShadowBuffer(const QImage& mask, const QImage& colour, int alpha, bool hide_opaque);

// Stretches the buffer over w x h pixels as a nine-slice picture: the columns up to and including
// lx and the last rw - 1 come from the picture's edges, the columns between repeat column lx + 1;
// rows likewise, counted from the bottom, with ly and bh. Source positions outside the picture are
// clamped to its edge. The result is top-down, premultiplied; null when w or h is below 1 or the
// buffer is empty.
QImage RenderShadow(const ShadowBuffer& buffer, int lx, int ly, int rw, int bh, int w, int h);

class TZUTFormShadow : public koa::skin::TspSkinComponent {
 public:
  explicit TZUTFormShadow(vcl::TComponent* AOwner);
  ~TZUTFormShadow() override;

  void SetSkinData(koa::skin::TspSkinData* Value) override;
  void ChangeSkinData() override;
  const std::string& SkinDataName() const { return skin_data_name_; }
  void SetSkinDataName(const std::string& Value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value);
  bool HideOpaquePixels() const { return hide_opaque_; }
  void SetHideOpaquePixels(bool Value);
  int Alpha() const { return alpha_; }
  void SetAlpha(int Value);
  // Pictures of the caller's in place of the skin's. Pictures of different sizes, or none, go back
  // to the skin's.
  void SetShadowParam(const vcl::TBitmap* Color, const vcl::TBitmap* Mask, vcl::TPoint LeftTop,
                      vcl::TPoint RightBottom, int LeftSpacing, int TopSpacing, int RightSpacing,
                      int BottomSpacing);

  // What the shadow does now, for tests and diagnostics.
  vcl::TCustomForm* ShadowWindow() const { return shadow_window_; }
  bool Attached() const { return attached_; }
  bool Initialized() const { return initialized_; }
  const ShadowBuffer& Buffer() const { return buffer_; }
  // How often the shadow picture was rendered.
  int RenderCount() const { return render_count_; }
  static int HookRefCount();
  static bool HooksInstalled();
  static int UnhandledFormCount();

  static constexpr const char* ShadowControlPropName = "PROP_SHADOW_PTR";

  // What UpdateShadow does: redraw now (0, 4), move only (1), or redraw from the timer (2, 3).
  enum UpdateAction : std::uint8_t {
    uaRedraw = 0,
    uaMove = 1,
    uaDeferred = 2,
    uaDeferredActivate = 3,
    uaRefresh = 4
  };

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
  vcl::TCustomForm* GetTargetForm() const;
  void InitializeResources();
  bool Initialize();
  void Deinitialize();
  void HandleForm();
  void UnhandleForm();
  void UpdateShadow(std::uint8_t Action);
  bool ProcessFormMessage(vcl::TWinControl* Window, vcl::TMessage& Message);
  bool ProcessFormRetMessage(vcl::TWinControl* Window, vcl::TMessage& Message);
  void UpdateShadowData();

 private:
  static void WndProcHookProc(vcl::TWinControl* Window, vcl::TMessage& Message);
  static void WndProcRetHookProc(vcl::TWinControl* Window, vcl::TMessage& Message);
  void OnUpdateTimer(vcl::TObject* Sender);
  void ReleasePictures();
  vcl::TRect ShadowRect(vcl::TCustomForm* form) const;

  bool initialized_ = false;
  bool enabled_ = true;
  bool attached_ = false;
  bool own_pictures_ = false;
  bool hide_opaque_ = true;
  int image_width_ = 0, image_height_ = 0;
  int left_spacing_ = 0, top_spacing_ = 0, right_spacing_ = 0, bottom_spacing_ = 0;
  int lx_ = 0, ly_ = 0, rw_ = 0, bh_ = 0;
  int skin_index_ = -1;
  std::string skin_data_name_ = "FormShadow";
  koa::skin::TspDynamicSkinForm* skin_form_ = nullptr;
  vcl::TCustomForm* shadow_window_ = nullptr;
  int alpha_ = 255;
  ShadowBuffer buffer_;
  // Copies: the skin's pictures may go away with their container.
  QImage colour_;
  QImage mask_;
  vcl::TTimer* timer_ = nullptr;
  int render_count_ = 0;
};

}  // namespace koa::components
