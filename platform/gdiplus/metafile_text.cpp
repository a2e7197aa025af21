// Text: fonts and strings drawn with cairo, and the records that make and draw them.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdiplus/metafile_fonts.h"
#include "platform/gdiplus/metafile_records.h"

namespace Gdiplus::detail::metafile {

// Builds the rectangle from two corners, rect[0],rect[1] and rect[2],rect[3], as a closed path and
// fills it with the background colour at full opacity. The fill happens only when Charge accepts
// shape_box_ after the four points are added. The path is cleared either way, so later drawing
// does not pick it up.
void Player::OpaqueRect(const double* rect) {
  StartShape();
  AddPoint(rect[0], rect[1], true);
  AddPoint(rect[2], rect[1], false);
  AddPoint(rect[2], rect[3], false);
  AddPoint(rect[0], rect[3], false);
  cairo_close_path(cr_);
  if (Charge(shape_box_, false)) {
    SetColor(dc_.bk_color, 1.0);
    cairo_fill(cr_);
  }
  cairo_new_path(cr_);
}

// With no advances, the whole string goes to cairo at once and the font's own advances space it.
// Otherwise each character is placed at its own x. For example, dx {10,12} with three characters
// at ox 0 draws them at 0, 10 and 22.
void Player::ShowChars(const std::vector<std::string>& chars, const std::string& all,
                       const std::vector<double>& dx, double ox, double oy) {
  if (dx.empty()) {
    cairo_move_to(cr_, ox, oy);
    cairo_show_text(cr_, all.c_str());
  } else {
    double at = ox;
    for (size_t i = 0; i < chars.size(); ++i) {
      cairo_move_to(cr_, at, oy);
      cairo_show_text(cr_, chars[i].c_str());
      // Characters past the end of dx advance by 0, so they pile up on the last position.
      at += i < dx.size() ? dx[i] : 0;
    }
  }
}

void Player::Text(double x, double y, const std::u32string& text, const std::vector<double>& dx,
                  uint32_t options, const double* rect) {
  // Nothing is drawn while a path is being recorded.
  if (in_path_) return;
  // With bit 1 of text_align set, the given point is ignored. The text starts at dc_.cur, and
  // afterwards dc_.cur moves to the end of the line.
  const bool update_cp = dc_.text_align & 1;
  if (update_cp) x = dc_.cur[0], y = dc_.cur[1];
  cairo_matrix_t m = Transform();
  // The opaque or clipping rectangle.
  if (rect && (options & 0x0002)) {  // ETO_OPAQUE
    OpaqueRect(rect);
  }
  // This check comes after the opaque fill, so an empty string with ETO_OPAQUE still paints its
  // rectangle.
  if (text.empty()) return;
  // Every return below restores this state, so the clip, matrix and font set here never leak out.
  cairo_save(cr_);
  if (rect && (options & 0x0004)) {  // ETO_CLIPPED
    SetMatrix(m);
    // Taking the minimum corner and the absolute size means reversed corners still give a positive
    // clip box.
    cairo_rectangle(cr_, std::min(rect[0], rect[2]), std::min(rect[1], rect[3]), std::fabs(rect[2] - rect[0]),
                    std::fabs(rect[3] - rect[1]));
    cairo_clip(cr_);
  }
  const Font& f = dc_.font;
  const FaceChoice face = ChooseFace(f.face, f.italic, f.weight);
  // The key joins the family with marker bytes for bold and italic. Only the first use of each
  // face costs kFaceLookupWeight. If that would pass bound_, over_ is set and the text is dropped.
  if (faces_.insert(face.family + (face.bold ? "\x01" : "") + (face.italic ? "\x02" : "")).second) {
    if (work_ + kFaceLookupWeight > bound_) {
      over_ = true;
      cairo_restore(cr_);
      return;
    }
    work_ += kFaceLookupWeight;
  }
  cairo_select_font_face(cr_, face.family.c_str(),
                         face.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         face.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // Height below zero: the character height (em); above zero: the cell height; zero: a default.
  double em = f.height < 0 ? -static_cast<double>(f.height) : f.height;
  // The text is upright on the device whatever way the logical axes point.
  SetMatrix(m);
  cairo_translate(cr_, x, y);
  // A negative determinant means the transform mirrors an axis. Flipping y back keeps the glyphs
  // from being drawn mirrored.
  const bool flip = m.xx * m.yy - m.xy * m.yx < 0;
  if (flip) cairo_scale(cr_, 1, -1);
  // The square root of the absolute determinant gives device pixels per logical unit. A uniform
  // scale of 2 gives 2.
  double device_unit = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
  // A zero height means 12 device pixels expressed in logical units. For example, device_unit 2
  // gives em 6.
  if (f.height == 0) em = device_unit > 0 ? 12.0 / device_unit : 12.0;
  // Escapement is in tenths of a degree, so 900 turns the text a quarter turn, with the sign
  // reversed for cairo.
  cairo_rotate(cr_, -f.escapement * M_PI / 1800.0);
  // The negated comparison also rejects NaN; zero and infinity stop here too.
  if (!(em > 0) || !Finite(em)) {
    cairo_restore(cr_);
    return;
  }
  // At size 1 the extents come out per em, which the cell-height conversion below needs.
  cairo_set_font_size(cr_, 1.0);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);
  // A positive height is the cell height, so it is divided by ascent plus descent per em. For
  // example, height 20 with 1.25 gives em 16.
  if (f.height > 0 && fe.ascent + fe.descent > 0) em = em / (fe.ascent + fe.descent);
  double hscale = 1;
  if (f.width > 0 && fe.max_x_advance > 0) {
    // The average character width asked for, against the font's (about half its em).
    hscale = f.width / (em * 0.5);
    if (!(hscale > 0.05 && hscale < 20)) hscale = 1;
  }
  cairo_matrix_t fm;
  cairo_matrix_init_scale(&fm, em * hscale, em);
  cairo_set_font_matrix(cr_, &fm);
  // The extents are measured again at the final size; alignment, the background cell and the
  // charged box use them.
  cairo_font_extents(cr_, &fe);
  std::vector<std::string> chars;
  std::string all;
  // Utf8 also turns control characters and surrogates into placeholders, so cairo never sees them.
  for (char32_t c : text) {
    std::string u = Utf8(c);
    chars.push_back(u);
    all += u;
  }
  double total = 0;
  if (!dx.empty()) {
    // Given advances are summed only up to the text length; missing entries add nothing.
    for (size_t i = 0; i < dx.size() && i < text.size(); ++i) total += dx[i];
  } else {
    cairo_text_extents_t te;
    cairo_text_extents(cr_, all.c_str(), &te);
    total = te.x_advance;
  }
  double ox = 0, oy = 0;
  // For h, 6 centres the line and 2 ends it at x; anything else starts it at x. For v, 0 puts the
  // top at y and 8 puts the bottom at y; other values leave the baseline at y.
  const uint32_t h = dc_.text_align & 6, v = dc_.text_align & 24;
  if (h == 6)
    ox = -total / 2;
  else if (h == 2)
    ox = -total;
  if (v == 0)
    oy = fe.ascent;
  else if (v == 8)
    oy = -fe.descent;
  // Charge the line's box on the canvas.
  Box box;
  {
    cairo_matrix_t cm;
    cairo_get_matrix(cr_, &cm);
    // The four corners of the line's cell pass through the current matrix, rotation included, so
    // the box covers the text as placed on the canvas.
    box.Add(cm, ox, oy - fe.ascent);
    box.Add(cm, ox + total, oy - fe.ascent);
    box.Add(cm, ox, oy + fe.descent);
    box.Add(cm, ox + total, oy + fe.descent);
  }
  // Each glyph is rendered whole at its size once, and drawn where it lands on the canvas.
  const double glyph_px = std::min(1e9, em * std::max(1.0, hscale) * device_unit);
  const double glyph = glyph_px * glyph_px;
  const double each = std::min(glyph, static_cast<double>(canvas_->width) * canvas_->height);
  const double glyphs =
      glyph + each * static_cast<double>(text.size()) + 16.0 * static_cast<double>(text.size());
  // A rejected box alone skips the text quietly; only running past the work bound sets over_.
  if (!Charge(box, false) || glyphs > static_cast<double>(bound_ - work_)) {
    if (glyphs > static_cast<double>(bound_ - work_)) over_ = true;
    cairo_restore(cr_);
    return;
  }
  work_ += static_cast<uint64_t>(glyphs);
  // In mode 2 the cell behind the text is filled with the background colour before the glyphs.
  if (dc_.bk_mode == 2) {
    cairo_rectangle(cr_, ox, oy - fe.ascent, total, fe.ascent + fe.descent);
    SetColor(dc_.bk_color, 1.0);
    cairo_fill(cr_);
  }
  SetColor(dc_.text_color, 1.0);
  ShowChars(chars, all, dx, ox, oy);
  if (f.underline || f.strikeout) {
    // The line is em/16 thick, but never thinner than half a device pixel in logical units.
    double thick = std::max(em / 16, 0.5 / (device_unit > 0 ? device_unit : 1));
    // The underline sits em/10 below the baseline, and the strikeout a third of the ascent above
    // it.
    if (f.underline) cairo_rectangle(cr_, ox, oy + em / 10, total, thick);
    if (f.strikeout) cairo_rectangle(cr_, ox, oy - fe.ascent / 3, total, thick);
    cairo_fill(cr_);
  }
  cairo_restore(cr_);
  // The saved x and y are the starting point, so dc_.cur moves right by the measured or summed
  // width.
  if (update_cp) dc_.cur[0] = x + total, dc_.cur[1] = y;
}

// Control characters other than tab become spaces, and surrogate values become U+FFFD. The rest is
// encoded in 1 to 4 bytes; for example, U+00E9 becomes C3 A9.
std::string Player::Utf8(char32_t c) {
  std::string s;
  if (c < 0x20 && c != 0x09) c = 0x20;
  if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | c >> 6), s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12), s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18), s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F)), s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// EXTCREATEFONTINDIRECTW
bool EmfRecord::CreateFont() {
  // The first field is the object slot, followed by the font description. The object is stored
  // only if every read stayed in bounds. The record still reports success, so playback goes on.
  uint32_t ih = p.U32le();
  Object o;
  o.kind = ObjectKind::kFont;
  o.font = ReadLogFontW(p);
  if (p.ok()) pl.SetObject(ih, o);
  return true;
}

// EXTTEXTOUTA, EXTTEXTOUTW
bool EmfRecord::ExtTextOut() {
  p.Skip(16);
  p.U32le();  // graphics mode
  p.Skip(8);  // scales
  // The reference point comes after the bounds, graphics mode and scales skipped above.
  double x = p.S32le(), y = p.S32le();
  uint32_t chars = p.U32le(), off_string = p.U32le(), options = p.U32le();
  double rc[4];
  ReadRect(rc);
  uint32_t off_dx = p.U32le();
  // Type 84 holds UTF-16 text at two bytes a character; the other type uses one.
  const uint64_t unit = type == 84 ? 2 : 1;
  // Dividing the room left instead of multiplying the count cannot overflow. For example, size
  // 100, offset 76 and unit 2 allow at most 12 characters.
  if (!p.ok() || off_string > size || chars > (size - off_string) / unit) {
    t.Damaged(n + 1, type, "a text", chars, "characters", size);
    return false;
  }
  if (options & 0x10) {
    t.Skip(type);  // glyph indexes need the font's own tables
    return true;
  }
  const uint8_t* s = d.data() + at + off_string;
  std::u32string text = type == 84 ? FromUtf16(s, chars) : FromAnsi(s, chars);
  std::vector<double> dx;
  // An offset of 0 means the record has no advances. Otherwise each character needs at least one
  // 32-bit value after that offset.
  if (off_dx && (off_dx > size || chars > (size - off_dx) / 4)) {
    t.Damaged(n + 1, type, "a text", chars, "character advances", size);
    return false;
  }
  // ETO_PDY: x and y advances, when the record holds both.
  const uint64_t per = options & 0x2000 && chars <= (size - off_dx) / 8 ? 8 : 4;
  if (off_dx) {
    ByteReader q(d.data() + at + off_dx, size - off_dx);
    for (uint32_t i = 0; i < chars; ++i) {
      dx.push_back(q.S32le());
      if (per == 8) q.S32le();
    }
  }
  // A rectangle with zero width or zero height counts as no rectangle at all.
  bool has_rect = rc[0] != rc[2] && rc[1] != rc[3];
  pl.Text(x, y, text, dx, options, has_rect ? rc : nullptr);
  Drew();
  return true;
}

// TEXTOUT
bool WmfRecord::TextOut() {
  uint32_t count = p.U16le();
  // The string is padded to a whole 16-bit word, and the position comes after it, y first.
  const uint8_t* s = p.Take((count + 1) & ~1u);
  double y = S16(), x = S16();
  if (!s || !p.ok()) {
    // words times 2 is the record's size in bytes, as the damage message reports it.
    t.Damaged(n + 1, fn, "a text", count, "characters", words * uint64_t{2});
    return false;
  }
  pl.Text(x, y, FromAnsi(s, count), {}, 0, nullptr);
  Drew();
  return true;
}

// EXTTEXTOUT
bool WmfRecord::ExtTextOut() {
  double y = S16(), x = S16();
  uint32_t count = p.U16le(), options = p.U16le();
  double rc[4];
  // The rectangle is present only when one of the bits 0x0002 or 0x0004 is set; it is four 16-bit
  // values.
  bool has_rect = options & 0x0006;
  if (has_rect)
    for (double& v : rc) v = S16();
  const uint8_t* s = p.Take(count);
  if (!s || !p.ok()) {
    t.Damaged(n + 1, fn, "a text", count, "characters", words * uint64_t{2});
    return false;
  }
  // The string is padded to an even length before the advances.
  if (count & 1) p.Skip(1);
  std::vector<double> dx;
  // Advances are read only when all count values fit. Otherwise dx stays empty and the font's
  // spacing is used.
  if (p.left() >= size_t{count} * 2)
    for (uint32_t i = 0; i < count; ++i) dx.push_back(S16());
  pl.Text(x, y, FromAnsi(s, count), dx, options, has_rect ? rc : nullptr);
  Drew();
  return true;
}

// CREATEFONTINDIRECT
bool WmfRecord::CreateFont() {
  Object o;
  o.kind = ObjectKind::kFont;
  // Height, width and escapement come first; the 16-bit value after escapement is read and
  // discarded.
  o.font.height = static_cast<int32_t>(S16()), o.font.width = static_cast<int32_t>(S16());
  o.font.escapement = static_cast<int32_t>(S16());
  S16();
  o.font.weight = static_cast<int32_t>(S16());
  o.font.italic = p.U8(), o.font.underline = p.U8(), o.font.strikeout = p.U8(), o.font.charset = p.U8();
  p.Skip(4);
  // The face name takes at most 32 bytes and ends at the first zero. Bytes from 0x80 up are
  // dropped, not converted.
  for (size_t i = 0; i < 32 && p.left() > 0; ++i) {
    uint8_t c = p.U8();
    if (c == 0) break;
    if (c < 0x80) o.font.face += static_cast<char>(c);
  }
  // No slot index is read from this record; the object goes where AddObjectLowest puts it.
  pl.AddObjectLowest(o);
  return true;
}

}  // namespace Gdiplus::detail::metafile
