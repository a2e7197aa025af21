// KOAUTILS string helpers: number and text conversion, placeholders, quoting, link-safe text and
// fitting text into a pixel width. Texts are UTF-8; the clipping functions count characters (code
// points) and never split one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace KOAUTILS {

// Measures text in pixels in some font (a canvas).
class TextMeasure {
 public:
  virtual int TextWidth(std::string_view text) const = 0;

 protected:
  ~TextMeasure() = default;
};

double StringToDouble(const std::string& Text);
std::string LongToString(long Number, long Digits, const std::string& Suffix);
std::string LongToStr(long Number, long Width);
std::string FormatString(const std::string& Format, const std::string& A, const std::string& B,
                         const std::string& C);
std::string MakeQuotedString(const std::string& Text);
std::string ConvertToInternetSafe(const std::string& Text);
std::string LastString(const std::string& Text);
// Text shortened with dots so that it fits Width pixels.
std::string ClipString(const std::string& Text, const TextMeasure& Canvas, long Width);
// Text word-wrapped into Lines (appended), at most MaxLines lines, the last one clipped with dots.
void ClipString(std::vector<std::string>* Lines, const std::string& Text, const TextMeasure& Canvas,
                long Width, long MaxLines);
// Number of character-wrapped lines Text needs in Width pixels, at most MaxLines; 0 when Width is
// narrower than "W".
long ClipString(const std::string& Text, const TextMeasure& Canvas, long Width, long Unused, long MaxLines);

}  // namespace KOAUTILS
