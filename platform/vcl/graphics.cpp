/*
 * Puts the colour, font, bitmap and canvas layer on top of Qt. Colour values pass through
 * ColorToRGB, which resolves system colours from a fixed palette, before they become QColors.
 * Every text measurement goes through TextMetrics(), which the wrapping helpers, DrawText and
 * MinimizeName all build on, so installing other metrics changes all layouts at once. A TBitmap
 * owns one QImage and, on first request, a TCanvas that points at that same QImage; the canvas
 * opens its QPainter only when drawing starts. Every path that reads or replaces the image's
 * pixels ends that painter first.
 */
#include "platform/vcl/graphics.h"

#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSaveFile>
#include <cstdio>
#include <cstdlib>

namespace koa::vcl {

namespace {

// The fixed palette system colours resolve to (the classic light desktop scheme).
constexpr TColor kSystemColors[] = {
    RGB(200, 200, 200),  // 0 scroll bar
    RGB(0, 0, 0),        // 1 background
    RGB(10, 36, 106),    // 2 active caption
    RGB(128, 128, 128),  // 3 inactive caption
    RGB(212, 208, 200),  // 4 menu
    RGB(255, 255, 255),  // 5 window
    RGB(0, 0, 0),        // 6 window frame
    RGB(0, 0, 0),        // 7 menu text
    RGB(0, 0, 0),        // 8 window text
    RGB(255, 255, 255),  // 9 caption text
    RGB(212, 208, 200),  // 10 active border
    RGB(212, 208, 200),  // 11 inactive border
    RGB(128, 128, 128),  // 12 app workspace
    RGB(10, 36, 106),    // 13 highlight
    RGB(255, 255, 255),  // 14 highlight text
    RGB(212, 208, 200),  // 15 button face
    RGB(128, 128, 128),  // 16 button shadow
    RGB(128, 128, 128),  // 17 grey text
    RGB(0, 0, 0),        // 18 button text
    RGB(212, 208, 200),  // 19 inactive caption text
    RGB(255, 255, 255),  // 20 button highlight
    RGB(64, 64, 64),     // 21 3D dark shadow
    RGB(212, 208, 200),  // 22 3D light
    RGB(0, 0, 0),        // 23 info text
    RGB(255, 255, 225),  // 24 info background
};

// Measures text with the real fonts through QFontMetrics; it is the fallback TextMetrics() returns
// whenever nothing has been installed.
class QtTextMetrics final : public TTextMetrics {
 public:
  int TextWidth(const TFont& font, const std::string& text) override {
    // The byte length is passed along with the data, so the whole UTF-8 string is measured.
    return QFontMetrics(font.ToQFont()).horizontalAdvance(QString::fromUtf8(text.data(), int(text.size())));
  }
  int LineHeight(const TFont& font) override { return QFontMetrics(font.ToQFont()).height(); }
};

// The metrics set through SetTextMetrics. It is not owned, and null selects the Qt metrics.
TTextMetrics* g_metrics = nullptr;

// Only pf32bit keeps an alpha channel. Every other pixel format, pfDevice and pf24bit included, is
// stored as opaque RGB32.
QImage::Format FormatOf(TPixelFormat f) {
  return f == pf32bit ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

}  // namespace

TColor ColorToRGB(TColor c) {
  std::uint32_t u = static_cast<std::uint32_t>(c);
  // A top byte of 0xFF marks a system colour; for example clHighlight, 0xFF00000D, gives index 13
  // and so RGB(10, 36, 106). Indexes past the palette's 25 entries give black. For any other value
  // the top byte is dropped, so clNone, 0x1FFFFFFF, comes out as 0xFFFFFF.
  if ((u & 0xFF000000u) == 0xFF000000u) {
    unsigned idx = u & 0xFF;
    if (idx < std::size(kSystemColors)) return kSystemColors[idx];
    return clBlack;
  }
  return static_cast<TColor>(u & 0x00FFFFFFu);
}

QColor ToQColor(TColor c) {
  TColor rgb = ColorToRGB(c);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

TColor FromQColor(const QColor& c) {
  // Alpha is not kept: every TColor is opaque.
  return RGB(c.red(), c.green(), c.blue());
}

TTextMetrics& TextMetrics() {
  // Built on first use and kept for the program's life, so the reference returned stays valid.
  static QtTextMetrics qt_metrics;
  return g_metrics ? *g_metrics : qt_metrics;
}

void SetTextMetrics(TTextMetrics* metrics) {
  // The caller keeps ownership and must keep the object alive until it is replaced or reset to
  // null.
  g_metrics = metrics;
}

namespace {

// The length of the longest start of word, whole UTF-8 characters, that fits width (one character
// at least), moved back to just after a "/" when that keeps at least half the width filled.
std::size_t FittingPiece(TTextMetrics& m, const TFont& font, const std::string& word, int width) {
  std::size_t fit = 0;
  for (std::size_t i = 1; i <= word.size(); ++i) {
    // Skips prefix ends that fall on a UTF-8 continuation byte (10xxxxxx), so a piece never splits
    // a character.
    if (i < word.size() && (static_cast<unsigned char>(word[i]) & 0xC0) == 0x80) continue;
    // The scan stops at the first prefix that is too wide, which relies on widths growing as the
    // prefix grows.
    if (m.TextWidth(font, word.substr(0, i)) > width) break;
    fit = i;
  }
  // Not even one character fits, so the first whole character is returned to make sure a caller
  // cutting pieces always moves forward.
  if (fit == 0) {
    fit = 1;
    while (fit < word.size() && (static_cast<unsigned char>(word[fit]) & 0xC0) == 0x80) ++fit;
    return fit;
  }
  // Width 100 and a fit of "abcdef/gh": the slash prefix "abcdef/" measuring 70 gives 140 >= 100,
  // so the cut is at 7. If it measured 40, the cut would stay at 9. No cut happens when the whole
  // word fits or the slash is its last fitting byte.
  const std::size_t slash = word.rfind('/', fit - 1);
  if (fit < word.size() && slash != std::string::npos && slash + 1 < fit &&
      m.TextWidth(font, word.substr(0, slash + 1)) * 2 >= width)
    return slash + 1;
  return fit;
}

}  // namespace

std::vector<std::string> WrapText(const TFont& font, const std::string& text, int width, bool break_words) {
  std::vector<std::string> lines;
  TTextMetrics& m = TextMetrics();
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    // Each "\n" starts a new paragraph, and a "\r" before it is dropped. Empty text, or a trailing
    // "\n", yields an empty line.
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!para.empty() && para.back() == '\r') para.pop_back();
    // Greedy fill, breaking at blanks.
    std::string line;
    std::size_t i = 0;
    bool any = false;
    while (i <= para.size()) {
      std::size_t sp = para.find(' ', i);
      std::string word = para.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
      // Words are split at single blanks, so runs of blanks give empty words and the extra spaces
      // are kept. The first word of a paragraph is taken whatever its width.
      std::string candidate = line.empty() && !any ? word : line + " " + word;
      // Adding the word overflows, so the finished line is emitted and the word begins the next
      // one.
      if (any && m.TextWidth(font, candidate) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
      // A line that is still too wide holds a word wider than the width: its pieces that fit go on
      // lines of their own, the rest stays to be filled on.
      if (break_words && width > 0)
        while (m.TextWidth(font, line) > width) {
          const std::size_t piece = FittingPiece(m, font, line, width);
          // Only possible when a single character is wider than the width; the line is then left
          // as it is.
          if (piece >= line.size()) break;
          lines.push_back(line.substr(0, piece));
          line = line.substr(piece);
        }
      // Set after the first word, so even an empty first word counts and later words are joined
      // with a blank.
      any = true;
      if (sp == std::string::npos) break;
      i = sp + 1;
    }
    // Each paragraph emits its last line, even when it is empty.
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// ---- TFont ----

TFont::TFont() : name_("Tahoma") {}

void TFont::Changed() {
  // Every setter that changes a value ends here, so OnChange fires once per real change and never
  // for an equal value.
  if (OnChange) OnChange(this);
}
void TFont::SetName(const std::string& v) {
  if (v == name_) return;
  name_ = v;
  Changed();
}
void TFont::SetSize(int v) {
  if (v == size_) return;
  size_ = v;
  // Points to pixels at 96 dpi, rounded to nearest: size 8 gives (768 + 36) / 72 = 11, so the
  // height is -11.
  height_ = -((v * 96 + 36) / 72);
  Changed();
}
int TFont::Height() const {
  return height_;
}
void TFont::SetHeight(int v) {
  if (v == height_) return;
  height_ = v;
  const int px = v < 0 ? -v : v;
  // The reverse of SetSize, rounded to nearest: 11 px gives (792 + 48) / 96 = 8 pt. The sign of v
  // is kept as given.
  size_ = (px * 72 + 48) / 96;
  Changed();
}
void TFont::SetColor(TColor v) {
  if (v == color_) return;
  color_ = v;
  Changed();
}
void TFont::SetStyle(TFontStyles v) {
  if (v == style_) return;
  style_ = v;
  Changed();
}
void TFont::Assign(const TFont& other) {
  // Equality compares name, height, colour and style, so assigning an equal font neither copies
  // nor fires OnChange.
  if (*this == other) return;
  name_ = other.name_;
  size_ = other.size_;
  height_ = other.height_;
  color_ = other.color_;
  style_ = other.style_;
  Changed();
}

QFont TFont::ToQFont() const {
  QFont f(QString::fromUtf8(name_.c_str()));
  // The pixel height works for either sign of Height and never drops below 1.
  f.setPixelSize(std::max(1, std::abs(Height())));
  f.setBold(style_.Contains(fsBold));
  f.setItalic(style_.Contains(fsItalic));
  f.setUnderline(style_.Contains(fsUnderline));
  f.setStrikeOut(style_.Contains(fsStrikeOut));
  return f;
}

// ---- TBitmap ----

TBitmap::TBitmap() : image_(std::make_unique<QImage>()) {}
TBitmap::TBitmap(int width, int height) : TBitmap() {
  SetSize(width, height);
}
TBitmap::~TBitmap() = default;

int TBitmap::Width() const {
  return image_->width();
}
int TBitmap::Height() const {
  return image_->height();
}
void TBitmap::SetWidth(int w) {
  SetSize(w, Height());
}
void TBitmap::SetHeight(int h) {
  SetSize(Width(), h);
}
bool TBitmap::Empty() const {
  return image_->isNull();
}

void TBitmap::Resize(int w, int h) {
  // The canvas's painter is open on this same QImage, so it has to end before the image is
  // replaced.
  if (canvas_) canvas_->EndPaint();
  if (w <= 0 || h <= 0) {
    *image_ = QImage();
    return;
  }
  QImage n(w, h, FormatOf(format_));
  // New area is transparent for pf32bit and white otherwise. The old picture is copied to the
  // top-left, so growing keeps it and shrinking crops it.
  n.fill(format_ == pf32bit ? QColor(0, 0, 0, 0) : QColor(255, 255, 255));
  if (!image_->isNull()) {
    QPainter p(&n);
    // Source mode copies alpha as it is, where the default would blend transparent pixels over the
    // fill.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, *image_);
  }
  *image_ = std::move(n);
}

void TBitmap::SetSize(int w, int h) {
  // Comparing first avoids ending painting and copying when nothing changes; SetSize(0, 0) on an
  // empty bitmap does nothing.
  if (w == Width() && h == Height()) return;
  Resize(w, h);
}

void TBitmap::SetPixelFormat(TPixelFormat f) {
  if (f == format_) return;
  format_ = f;
  // Existing pixels are converted at once; an empty bitmap just records the format for the next
  // Resize.
  if (!image_->isNull()) *image_ = image_->convertToFormat(FormatOf(f));
}

void TBitmap::LoadFromFile(const std::string& path) {
  QImageReader reader(QString::fromUtf8(path.c_str()));
  // Pictures larger than this are refused before any pixel memory is taken.
  reader.setAllocationLimit(256);
  QImage img = reader.read();
  if (img.isNull()) throw EInvalidGraphic("Cannot read the picture " + path);
  Assign(img);
}

void TBitmap::LoadFromMemory(const void* data, std::size_t size) {
  QImage img;
  // loadFromData takes an int length, so larger buffers are refused before the cast.
  if (size > static_cast<std::size_t>(INT32_MAX) ||
      !img.loadFromData(static_cast<const uchar*>(data), static_cast<int>(size)))
    throw EInvalidGraphic("Cannot read the picture");
  Assign(img);
}

void TBitmap::SaveToFile(const std::string& path) const {
  // QSaveFile writes to a temporary file; if saving or commit fails, it throws before the target
  // is replaced.
  QSaveFile f(QString::fromUtf8(path.c_str()));
  if (!f.open(QIODevice::WriteOnly)) throw EInvalidGraphic("Cannot write " + path);
  QString suffix = QFileInfo(QString::fromUtf8(path.c_str())).suffix().toLower();
  // The format comes from the upper-cased extension, so "a.png" saves as PNG, and a name without
  // an extension saves as BMP.
  QByteArray fmt = suffix.isEmpty() ? QByteArray("BMP") : suffix.toUpper().toLatin1();
  if (!image_->save(&f, fmt.constData()) || !f.commit()) throw EInvalidGraphic("Cannot write " + path);
}

void TBitmap::Assign(const TBitmap& other) {
  if (&other == this) return;
  if (canvas_) canvas_->EndPaint();
  // The QImage is replaced in place, and copy() detaches its pixels from the other bitmap's. The
  // canvas keeps pointing at this same object, so it stays valid.
  format_ = other.format_;
  *image_ = other.image_->copy();
  Transparent = other.Transparent;
  TransparentColor = other.TransparentColor;
}

void TBitmap::Assign(const QImage& image) {
  if (canvas_) canvas_->EndPaint();
  // The pixel format follows the source: an alpha channel gives pf32bit, and anything else gives
  // pf24bit stored as RGB32.
  format_ = image.hasAlphaChannel() ? pf32bit : pf24bit;
  *image_ = image.convertToFormat(FormatOf(format_));
}

TCanvas* TBitmap::Canvas() {
  if (!canvas_) {
    canvas_ = std::make_unique<TCanvas>();
    // The canvas reads and paints this bitmap's own QImage; it opens no painter until something is
    // drawn.
    canvas_->image_ = image_.get();
  }
  return canvas_.get();
}

QImage& TBitmap::Image() {
  // Ending painting first lets callers see every finished drawing and touch the pixels with no
  // painter open.
  if (canvas_) canvas_->EndPaint();
  return *image_;
}
const QImage& TBitmap::Image() const {
  if (canvas_) canvas_->EndPaint();
  return *image_;
}

TColor TBitmap::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return clNone;
  // Goes through Image(), which ends the canvas's painting so the read sees all drawing; the alpha
  // is dropped.
  return FromQColor(QColor(Image().pixel(x, y)));
}

void TPicture::Assign(const TBitmap* b) {
  // A null bitmap empties the picture; OnChange fires in both cases.
  if (b)
    bitmap_.Assign(*b);
  else
    bitmap_.SetSize(0, 0);
  Changed();
}

// ---- TCanvas ----

TCanvas::TCanvas() = default;
TCanvas::~TCanvas() {
  // Ends an owned painter so it never outlives the canvas; an attached painter is only forgotten.
  EndPaint();
}

void TCanvas::BeginPaint(QPaintDevice* device) {
  // Only one painter is active at a time: any earlier painter, owned or attached, is released
  // first.
  EndPaint();
  device_ = device;
  painter_ = std::make_unique<QPainter>(device);
}

void TCanvas::AttachPainter(QPainter* painter) {
  EndPaint();
  external_ = painter;
}

void TCanvas::EndPaint() {
  // An attached painter belongs to its caller, so it is dropped without end().
  external_ = nullptr;
  if (painter_) {
    painter_->end();
    painter_.reset();
  }
  device_ = nullptr;
}

QPainter* TCanvas::Painter() {
  // An attached painter comes first. Otherwise a bitmap's canvas opens a painter on its image the
  // first time one is needed. With neither, null is returned, and every drawing method then does
  // nothing.
  if (external_) return external_;
  if (!painter_ && image_ && !image_->isNull()) {
    device_ = image_;
    painter_ = std::make_unique<QPainter>(image_);
  }
  return painter_.get();
}

void TCanvas::Prepare(bool fill, bool stroke) {
  QPainter* p = Painter();
  if (!p) return;
  // Only a solid brush fills; bsClear leaves shapes hollow.
  if (fill && brush_.Style == bsSolid)
    p->setBrush(ToQColor(brush_.Color));
  else
    p->setBrush(Qt::NoBrush);
  if (stroke && pen_.Style != psClear) {
    QPen pen(ToQColor(pen_.Color));
    pen.setWidth(std::max(1, pen_.Width));
    // Listed in TPenStyle order so the enum indexes it directly. psClear is handled above and
    // never reaches the table.
    static const Qt::PenStyle styles[] = {Qt::SolidLine,   Qt::DashLine,       Qt::DotLine,
                                          Qt::DashDotLine, Qt::DashDotDotLine, Qt::NoPen};
    pen.setStyle(styles[pen_.Style]);
    p->setPen(pen);
  } else {
    p->setPen(Qt::NoPen);
  }
}

int TCanvas::TextWidth(const std::string& text) {
  return TextMetrics().TextWidth(font_, text);
}
// Every string, even an empty one, is one line high.
int TCanvas::TextHeight(const std::string&) {
  return TextMetrics().LineHeight(font_);
}
TSize TCanvas::TextExtent(const std::string& text) {
  return TSize{TextWidth(text), TextHeight(text)};
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
  QPainter* p = Painter();
  if (!p) return;
  TSize ext = TextExtent(text);
  // A solid brush paints the background behind exactly the measured text extent first.
  if (brush_.Style == bsSolid) p->fillRect(x, y, ext.cx, ext.cy, ToQColor(brush_.Color));
  p->setFont(font_.ToQFont());
  p->setPen(ToQColor(font_.Color()));
  // Two extra pixels and TextDontClip keep glyphs that overhang their advance from being cut off.
  p->drawText(QRect(x, y, std::max(ext.cx, 1) + 2, ext.cy), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip,
              QString::fromUtf8(text.c_str()));
  // The pen position moves to the end of the text, so the next output can continue from there.
  pen_pos_ = TPoint{x + ext.cx, y};
}

void TCanvas::TextRect(const TRect& rect, int x, int y, const std::string& text) {
  QPainter* p = Painter();
  if (!p) return;
  // save and restore keep the clip, font and pen set here from reaching later drawing.
  p->save();
  QRect r(rect.Left, rect.Top, rect.Width(), rect.Height());
  if (brush_.Style == bsSolid) p->fillRect(r, ToQColor(brush_.Color));
  p->setClipRect(r);
  p->setFont(font_.ToQFont());
  p->setPen(ToQColor(font_.Color()));
  // The text starts at (x, y), which may lie outside rect; the clip above limits what shows. The
  // wide box only keeps the text on one line.
  p->drawText(QRect(x, y, 100000, TextHeight(text)), Qt::AlignLeft | Qt::AlignTop,
              QString::fromUtf8(text.c_str()));
  p->restore();
}

int TCanvas::DrawText(const std::string& text, TRect& rect, unsigned flags) {
  std::vector<std::string> lines;
  // With DT_SINGLELINE, line breaks are not split out: the whole text is one line.
  if (flags & DT_SINGLELINE) {
    lines.push_back(text);
  } else if (flags & DT_WORDBREAK) {
    lines = WrapText(font_, text, rect.Width());
  } else {
    // A width this large means only line breaks split the text.
    lines = WrapText(font_, text, INT32_MAX / 2);
  }
  const int lh = TextMetrics().LineHeight(font_);
  const int total = lh * static_cast<int>(lines.size());
  if (flags & DT_CALCRECT) {
    int w = 0;
    for (auto& l : lines) w = std::max(w, TextWidth(l));
    // Without DT_WORDBREAK the right edge always becomes the widest line. With it, the edge only
    // grows when an unbreakable word is wider than rect. The result is the total height, for
    // example 3 lines of 13 px give 39.
    if (!(flags & DT_WORDBREAK) || w > rect.Width()) rect.Right = rect.Left + w;
    rect.Bottom = rect.Top + total;
    return total;
  }
  QPainter* p = Painter();
  if (!p) return total;
  int y = rect.Top;
  if ((flags & DT_SINGLELINE) && (flags & DT_VCENTER)) y = rect.Top + (rect.Height() - lh) / 2;
  if ((flags & DT_SINGLELINE) && (flags & DT_BOTTOM)) y = rect.Bottom - lh;
  p->save();
  if (!(flags & DT_NOCLIP)) p->setClipRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()));
  p->setFont(font_.ToQFont());
  p->setPen(ToQColor(font_.Color()));
  for (auto& l : lines) {
    int w = TextWidth(l);
    int x = rect.Left;
    if (flags & DT_CENTER) x = rect.Left + (rect.Width() - w) / 2;
    // Checked after DT_CENTER, so DT_RIGHT wins when both are set. Centring a 40-wide line in a
    // 100-wide rect gives Left + 30.
    if (flags & DT_RIGHT) x = rect.Right - w;
    p->drawText(QRect(x, y, w + 2, lh), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip,
                QString::fromUtf8(l.c_str()));
    y += lh;
  }
  p->restore();
  return total;
}

void TCanvas::FillRect(const TRect& rect) {
  QPainter* p = Painter();
  if (!p || brush_.Style == bsClear) return;
  p->fillRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), ToQColor(brush_.Color));
}

void TCanvas::FrameRect(const TRect& rect) {
  QPainter* p = Painter();
  if (!p) return;
  p->save();
  // The frame is drawn in the brush colour, not the pen's.
  p->setPen(ToQColor(brush_.Color));
  p->setBrush(Qt::NoBrush);
  // With a one-pixel pen, QPainter outlines a QRect one pixel wider and higher than its size. The
  // -1 keeps the frame on Left..Right-1 and Top..Bottom-1.
  p->drawRect(QRect(rect.Left, rect.Top, rect.Width() - 1, rect.Height() - 1));
  p->restore();
}

void TCanvas::Rectangle(const TRect& rect) {
  QPainter* p = Painter();
  if (!p) return;
  Prepare(true, true);
  p->drawRect(QRect(rect.Left, rect.Top, rect.Width() - 1, rect.Height() - 1));
}

void TCanvas::Ellipse(const TRect& rect) {
  QPainter* p = Painter();
  if (!p) return;
  Prepare(true, true);
  p->drawEllipse(QRect(rect.Left, rect.Top, rect.Width() - 1, rect.Height() - 1));
}

void TCanvas::MoveTo(int x, int y) {
  pen_pos_ = TPoint{x, y};
}

void TCanvas::LineTo(int x, int y) {
  QPainter* p = Painter();
  if (p) {
    Prepare(false, true);
    p->drawLine(pen_pos_.X, pen_pos_.Y, x, y);
  }
  // The pen position moves even when there is no painter.
  pen_pos_ = TPoint{x, y};
}

void TCanvas::Polygon(const std::vector<TPoint>& points) {
  QPainter* p = Painter();
  if (!p || points.empty()) return;
  Prepare(true, true);
  QPolygon poly;
  for (auto& pt : points) poly << QPoint(pt.X, pt.Y);
  // drawPolygon joins the last point back to the first.
  p->drawPolygon(poly);
}

void TCanvas::Draw(int x, int y, const TBitmap* bitmap) {
  QPainter* p = Painter();
  if (!p || !bitmap || bitmap->Empty()) return;
  const QImage& img = bitmap->Image();
  // Pixels whose RGB equals the key become fully transparent in a copy, and alpha is ignored when
  // comparing. The bitmap itself is left as it is.
  if (bitmap->Transparent && bitmap->TransparentColor != clNone) {
    QImage masked = img.convertToFormat(QImage::Format_ARGB32);
    QRgb key = ToQColor(bitmap->TransparentColor).rgb() & 0xFFFFFF;
    for (int yy = 0; yy < masked.height(); ++yy) {
      QRgb* row = reinterpret_cast<QRgb*>(masked.scanLine(yy));
      for (int xx = 0; xx < masked.width(); ++xx)
        if ((row[xx] & 0xFFFFFF) == key) row[xx] = 0;
    }
    p->drawImage(x, y, masked);
  } else {
    p->drawImage(x, y, img);
  }
}

void TCanvas::StretchDraw(const TRect& rect, const TBitmap* bitmap) {
  QPainter* p = Painter();
  if (!p || !bitmap || bitmap->Empty()) return;
  // The whole bitmap is scaled to fill rect.
  p->drawImage(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), bitmap->Image());
}

void TCanvas::CopyRect(const TRect& dest, TCanvas* source, const TRect& src) {
  QPainter* p = Painter();
  if (!p || !source || !source->image_) return;
  // The source's painter is ended so its finished drawing is in the image that is read.
  source->EndPaint();
  // drawImage scales when src and dest differ in size.
  p->drawImage(QRect(dest.Left, dest.Top, dest.Width(), dest.Height()), *source->image_,
               QRect(src.Left, src.Top, src.Width(), src.Height()));
}

TColor TCanvas::Pixel(int x, int y) {
  if (!image_) return clNone;
  // Ending painting first makes every finished drawing visible to the read. Off-image points and
  // canvases without a bitmap give clNone.
  EndPaint();
  if (x < 0 || y < 0 || x >= image_->width() || y >= image_->height()) return clNone;
  return FromQColor(QColor(image_->pixel(x, y)));
}

void TCanvas::SetPixel(int x, int y, TColor c) {
  // Without a bitmap the point is drawn with whatever painter is active; with a bitmap the pixel
  // is written straight into the image, and points outside it are ignored.
  if (!image_) {
    if (QPainter* p = Painter()) {
      p->setPen(ToQColor(c));
      p->drawPoint(x, y);
    }
    return;
  }
  EndPaint();
  if (x < 0 || y < 0 || x >= image_->width() || y >= image_->height()) return;
  image_->setPixel(x, y, ToQColor(c).rgb());
}

namespace {

// Replaces the first folder of Dir (after the root "/" and a ".../" left by an earlier cut) by
// ".../"; the last folder gives way to nothing.
void CutFirstDirectory(std::string& Dir) {
  if (Dir == "/") {
    Dir.clear();
    return;
  }
  // "/home/user/docs/" becomes "/.../user/docs/", then "/.../docs/", then "/.../". A relative
  // "a/b/" becomes ".../b/", then ".../", then empty.
  const bool root = !Dir.empty() && Dir[0] == '/';
  if (root) Dir.erase(0, 1);
  // Drops the marker left by an earlier cut, so the next folder is removed rather than the marker.
  if (Dir.compare(0, 4, ".../") == 0) Dir.erase(0, 4);
  const auto slash = Dir.find('/');
  Dir = slash == std::string::npos ? std::string() : ".../" + Dir.substr(slash + 1);
  if (root) Dir.insert(0, "/");
}

}  // namespace

std::string MinimizeName(const std::string& FileName, TCanvas* Canvas, int MaxLen) {
  const auto slash = FileName.rfind('/');
  // dir keeps its trailing "/", so dir + name gives back the full path.
  std::string dir = slash == std::string::npos ? std::string() : FileName.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
  std::string result = FileName;
  // Folders are dropped one at a time until the result fits or none are left. With an empty dir
  // the name is returned as it is, even when it is too wide. Canvas is used whenever the path
  // contains "/".
  while (!dir.empty() && Canvas->TextWidth(result) > MaxLen) {
    // CutFirstDirectory would turn "/.../" into "/"; this step goes to ".../" + name instead, and
    // the next cut leaves the name alone.
    if (dir == "/.../")
      dir = ".../";
    else
      CutFirstDirectory(dir);
    result = dir + name;
  }
  return result;
}

}  // namespace koa::vcl
