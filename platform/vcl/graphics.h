// Colours, fonts, pens and brushes, bitmaps and the canvas that draws on them, and the text
// measuring that labels and dialogs lay themselves out with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/classes.h"

class QFont;
class QImage;
class QPainter;
class QPaintDevice;
class QColor;

namespace koa::vcl {

// 0x00BBGGRR for a red-green-blue colour; a system colour has 0xFF in its top byte and the
// system-colour index in its low byte.
using TColor = std::int32_t;

constexpr TColor RGB(int r, int g, int b) {
  return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(TColor c) {
  return c & 0xFF;
}
constexpr int GetGValue(TColor c) {
  return (c >> 8) & 0xFF;
}
constexpr int GetBValue(TColor c) {
  return (c >> 16) & 0xFF;
}

constexpr TColor SystemColor(int index) {
  return static_cast<TColor>(0xFF000000u | unsigned(index));
}

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clDefault = 0x20000000;
inline constexpr TColor clScrollBar = SystemColor(0);
inline constexpr TColor clBackground = SystemColor(1);
inline constexpr TColor clActiveCaption = SystemColor(2);
inline constexpr TColor clInactiveCaption = SystemColor(3);
inline constexpr TColor clMenu = SystemColor(4);
inline constexpr TColor clWindow = SystemColor(5);
inline constexpr TColor clWindowFrame = SystemColor(6);
inline constexpr TColor clMenuText = SystemColor(7);
inline constexpr TColor clWindowText = SystemColor(8);
inline constexpr TColor clCaptionText = SystemColor(9);
inline constexpr TColor clHighlight = SystemColor(13);
inline constexpr TColor clHighlightText = SystemColor(14);
inline constexpr TColor clBtnFace = SystemColor(15);
inline constexpr TColor clBtnShadow = SystemColor(16);
inline constexpr TColor clGrayText = SystemColor(17);
inline constexpr TColor clBtnText = SystemColor(18);
inline constexpr TColor clInactiveCaptionText = SystemColor(19);
inline constexpr TColor clBtnHighlight = SystemColor(20);
inline constexpr TColor clInfoText = SystemColor(23);
inline constexpr TColor clInfoBk = SystemColor(24);

// The red-green-blue value of a colour; system colours resolve through the fixed palette below.
TColor ColorToRGB(TColor c);
QColor ToQColor(TColor c);
TColor FromQColor(const QColor& c);

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = Set<TFontStyle>;

class TFont : public TObject {
 public:
  TFont();
  const std::string& Name() const { return name_; }
  void SetName(const std::string& v);
  // Size in points; Height is the negative pixel height at 96 dpi (Height = -Size * 96 / 72).
  int Size() const { return size_; }
  void SetSize(int v);
  int Height() const;
  void SetHeight(int v);
  TColor Color() const { return color_; }
  void SetColor(TColor v);
  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles v);
  void Assign(const TFont& other);
  QFont ToQFont() const;
  TNotifyEvent OnChange;
  friend bool operator==(const TFont& a, const TFont& b) {
    return a.name_ == b.name_ && a.height_ == b.height_ && a.color_ == b.color_ && a.style_ == b.style_;
  }

 private:
  void Changed();
  std::string name_;
  int size_ = 8;
  int height_ = -11;
  TColor color_ = clWindowText;
  TFontStyles style_;
};

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear };
class TPen : public TObject {
 public:
  TColor Color = clBlack;
  int Width = 1;
  TPenStyle Style = psSolid;
};

enum TBrushStyle { bsSolid, bsClear };
class TBrush : public TObject {
 public:
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

// How text is measured. Production code uses the GUI's font metrics; tests install a fake so that
// layouts come out the same on every machine.
class TTextMetrics {
 public:
  virtual ~TTextMetrics() = default;
  virtual int TextWidth(const TFont& font, const std::string& text) = 0;
  virtual int LineHeight(const TFont& font) = 0;
};
// The metrics in use; SetTextMetrics(nullptr) returns to the GUI's.
TTextMetrics& TextMetrics();
void SetTextMetrics(TTextMetrics* metrics);

// Splits text into lines no wider than width: at line breaks, then between words; a word wider than
// the width stands alone on its line, or with break_words is broken into pieces that fit (after its
// last "/" that leaves a piece at least half the width, else after the last character that fits).
std::vector<std::string> WrapText(const TFont& font, const std::string& text, int width, bool break_words = false);

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

class TCanvas;

// A picture in memory.
class TBitmap : public TObject {
 public:
  TBitmap();
  TBitmap(int width, int height);
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const;
  int Height() const;
  void SetWidth(int w);
  void SetHeight(int h);
  void SetSize(int w, int h);
  bool Empty() const;
  TPixelFormat PixelFormat() const { return format_; }
  void SetPixelFormat(TPixelFormat f);
  bool Transparent = false;
  TColor TransparentColor = clNone;

  // Reads BMP, PNG, JPEG and the other formats the GUI reads; throws EInvalidGraphic on failure.
  void LoadFromFile(const std::string& path);
  void LoadFromMemory(const void* data, std::size_t size);
  // Writes the picture (format from the extension) to a temporary name and renames it into place.
  void SaveToFile(const std::string& path) const;
  void Assign(const TBitmap& other);
  void Assign(const QImage& image);

  TCanvas* Canvas();
  QImage& Image();
  const QImage& Image() const;
  TColor Pixel(int x, int y) const;

 private:
  void Resize(int w, int h);
  std::unique_ptr<QImage> image_;
  std::unique_ptr<TCanvas> canvas_;
  TPixelFormat format_ = pf32bit;
};

class EInvalidGraphic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A picture holder (for image controls).
class TPicture : public TObject {
 public:
  TBitmap* Bitmap() { return &bitmap_; }
  void LoadFromFile(const std::string& path) {
    bitmap_.LoadFromFile(path);
    Changed();
  }
  void Assign(const TBitmap* b);
  int Width() const { return bitmap_.Width(); }
  int Height() const { return bitmap_.Height(); }
  TNotifyEvent OnChange;
  void Changed() {
    if (OnChange) OnChange(this);
  }

 private:
  TBitmap bitmap_;
};

// DrawText flags.
enum : unsigned {
  DT_LEFT = 0x0,
  DT_CENTER = 0x1,
  DT_RIGHT = 0x2,
  DT_VCENTER = 0x4,
  DT_BOTTOM = 0x8,
  DT_WORDBREAK = 0x10,
  DT_SINGLELINE = 0x20,
  DT_NOCLIP = 0x100,
  DT_CALCRECT = 0x400,
  DT_NOPREFIX = 0x800,
  DT_END_ELLIPSIS = 0x8000,
};

// Drawing surface of a bitmap or of a control while it paints. Text measuring goes through
// TextMetrics(), so it answers the same with or without a device.
class TCanvas : public TObject {
 public:
  TCanvas();
  ~TCanvas() override;
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TFont* Font() { return &font_; }
  TPen* Pen() { return &pen_; }
  TBrush* Brush() { return &brush_; }

  int TextWidth(const std::string& text);
  int TextHeight(const std::string& text);
  TSize TextExtent(const std::string& text);
  void TextOut(int x, int y, const std::string& text);
  void TextRect(const TRect& rect, int x, int y, const std::string& text);
  // Draws (or with DT_CALCRECT measures, changing rect's right and bottom) text in rect.
  int DrawText(const std::string& text, TRect& rect, unsigned flags);
  void FillRect(const TRect& rect);
  void FrameRect(const TRect& rect);
  void Rectangle(const TRect& rect);
  void Ellipse(const TRect& rect);
  void MoveTo(int x, int y);
  void LineTo(int x, int y);
  void Polygon(const std::vector<TPoint>& points);
  void Draw(int x, int y, const TBitmap* bitmap);
  void StretchDraw(const TRect& rect, const TBitmap* bitmap);
  void CopyRect(const TRect& dest, TCanvas* source, const TRect& src);
  TColor Pixel(int x, int y);
  void SetPixel(int x, int y, TColor c);
  TPoint PenPos() const { return pen_pos_; }

  // Binding to a device (used by bitmaps and by controls while they paint).
  void BeginPaint(QPaintDevice* device);
  void EndPaint();
  // Draws through a painter that is already open (owner drawing inside a view); not owned.
  void AttachPainter(QPainter* painter);
  bool Painting() const { return painter_ != nullptr; }
  QPainter* Painter();

 private:
  void Prepare(bool fill, bool stroke);
  TFont font_;
  TPen pen_;
  TBrush brush_;
  TPoint pen_pos_;
  QPaintDevice* device_ = nullptr;
  std::unique_ptr<QPainter> painter_;
  QPainter* external_ = nullptr;
  QImage* image_ = nullptr;  // when bound to a bitmap: for pixel reads
  friend class TBitmap;
};

// A path shortened to fit MaxLen pixels of Canvas's font: leading folders give way one by one to
// ".../", as in "/home/.../VIDEO_TS/VIDEO_TS.IFO", down to ".../" + the file name and at last the
// file name alone.
std::string MinimizeName(const std::string& FileName, TCanvas* Canvas, int MaxLen);

}  // namespace koa::vcl
