/*
 * Text helpers for numbers, quoting, placeholders and fitting text to a width. The clipping
 * functions count UTF-8 characters: CharStarts lists where each character begins, and Chars cuts
 * whole characters by 1-based position, so no cut falls inside a multi-byte sequence. Widths come
 * from the caller's TextMeasure, and a measuring exception ends a clip with the result so far
 * rather than escaping.
 */
#include "app/koa_strings.h"

#include <exception>

namespace KOAUTILS {
namespace {

// Byte offsets of each character's start, plus the end.
std::vector<std::size_t> CharStarts(std::string_view s) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; "aé" (61 C3 A9) gives {0,1} and then the
    // end, 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  }
  if (!at.empty() && at[0] != 0) at.insert(at.begin(), 0);  // stray continuation bytes at the start
  at.push_back(s.size());
  return at;
}

// Characters first..last (1-based, inclusive) of s.
std::string Chars(std::string_view s, const std::vector<std::size_t>& at, std::size_t first,
                  std::size_t last) {
  if (last < first) return {};
  // at[last] is where character last+1 begins, so the cut ends right after character last; with
  // "aé", Chars(2,2) takes bytes 1 to 2.
  return std::string(s.substr(at[first - 1], at[last] - at[first - 1]));
}

std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += with;
    // The search goes on in text after the match, so the inserted text is never searched again.
    pos = hit + what.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

double StringToDouble(const std::string& Text) {
  double value = 0;
  std::size_t p = 0;
  // Digits before the first comma or dot build the whole part. Every character is taken as a
  // digit, so the text is expected to hold only digits and at most one separator.
  for (; p < Text.size() && Text[p] != ',' && Text[p] != '.'; ++p) value = value * 10 + (Text[p] - '0');
  if (p == Text.size()) return value;
  double fraction = 0;
  // The fraction is built from its last digit backward: "3,25" gives 0.5, then 0.2 + 0.05 = 0.25,
  // so the result is 3.25.
  for (std::size_t i = Text.size(); i > p + 1; --i) fraction = (Text[i - 1] - '0') * 0.1 + fraction * 0.1;
  return value + fraction;
}

std::string LongToString(long Number, long Digits, const std::string& Suffix) {
  // Digits -1 hides a zero entirely, Suffix included.
  if (Digits == -1 && Number == 0) return {};
  const std::string n = std::to_string(Number);
  // Padding is for counts and times; a negative number is written as it is ("-5", never "0-5").
  if (Number >= 0) {
    // With Digits 3, 7 gives "007" and 42 gives "042"; any Digits other than 2 or 3 adds no
    // padding.
    if (Digits == 2 && Number < 10) return "0" + n + Suffix;
    if (Digits == 3 && Number < 10) return "00" + n + Suffix;
    if (Digits == 3 && Number < 100) return "0" + n + Suffix;
  }
  return n + Suffix;
}

std::string LongToStr(long Number, long Width) {
  std::string s = std::to_string(Number);
  // With Width 5, 42 becomes "00042"; the cap keeps a huge Width from building a huge string.
  if (Width > 4096) Width = 4096;
  while (static_cast<long>(s.size()) < Width) s.insert(s.begin(), '0');
  return s;
}

std::string FormatString(const std::string& Format, const std::string& A, const std::string& B,
                         const std::string& C) {
  // Replacements run in order, so a "%2" inside A is then replaced by B.
  return ReplaceAll(ReplaceAll(ReplaceAll(Format, "%1", A), "%2", B), "%3", C);
}

std::string MakeQuotedString(const std::string& Text) {
  std::string inner = Text;
  if (!Text.empty() && Text[0] == '"') {
    // Dequote: up to the closing quote, a doubled quote standing for one.
    inner.clear();
    std::size_t i = 1;
    for (; i < Text.size(); ++i) {
      if (Text[i] == '"') {
        if (i + 1 < Text.size() && Text[i + 1] == '"') {
          inner += '"';
          ++i;
        } else {
          break;
        }
      } else {
        inner += Text[i];
      }
    }
  }
  // An unquoted say "hi" becomes "say ""hi"""; an already quoted "a""b" is dequoted to a"b first
  // and so comes back unchanged, and any text after its closing quote is dropped.
  return "\"" + ReplaceAll(inner, "\"", "\"\"") + "\"";
}

std::string ConvertToInternetSafe(const std::string& Text) {
  // Only spaces and newlines are encoded, and each newline becomes CR LF.
  return ReplaceAll(ReplaceAll(Text, " ", "%20"), "\n", "%0d%0a");
}

std::string LastString(const std::string& Text) {
  if (Text.size() < 2) return Text;
  // The scan starts at the next-to-last character, so a final newline is not a break: "ab\ncd"
  // gives "cd", while "ab\n" comes back whole.
  for (std::size_t i = Text.size() - 1; i-- > 0;) {
    if (Text[i] == '\n') return Text.substr(i + 1);
  }
  return Text;
}

std::string ClipString(const std::string& Text, const TextMeasure& Canvas, long Width) {
  try {
    if (Canvas.TextWidth(Text) <= Width) return Text;
    const auto at = CharStarts(Text);
    const std::size_t len = at.size() - 1;
    // Prefixes are tried from longest down, each with "...", and the first that fits is returned.
    for (std::size_t n = len; n >= 1; --n) {
      std::string candidate = Chars(Text, at, 1, n) + "...";
      if (Canvas.TextWidth(candidate) <= Width) return candidate;
    }
    if (len == 0) return {};
    const std::string first = Chars(Text, at, 1, 1);
    // When no prefix fits even with "...", fewer dots are tried, then the first character alone,
    // which is returned even when it is wider than Width.
    for (const char* dots : {"..", "."}) {
      if (Canvas.TextWidth(first + dots) <= Width) return first + dots;
    }
    return first;
  } catch (const std::exception&) {
    return {};
  }
}

void ClipString(std::vector<std::string>* Lines, const std::string& Text, const TextMeasure& Canvas,
                long Width, long MaxLines) {
  if (!Lines) return;
  if (MaxLines <= 1) {
    // Room for a single line: the whole text, clipped.
    Lines->push_back(ClipString(Text, Canvas, Width));
    return;
  }
  const auto at = CharStarts(Text);
  const std::size_t len = at.size() - 1;
  std::size_t start = 0, last_blank = 0;
  const std::size_t before = Lines->size();
  try {
    for (std::size_t i = 1; i <= len; ++i) {
      if (i > start && Canvas.TextWidth(Chars(Text, at, start + 1, i)) > Width) {
        if (last_blank > start) {
          Lines->push_back(Chars(Text, at, start + 1, last_blank - 1));
          start = last_blank;
        } else if (i - 1 > start) {
          Lines->push_back(Chars(Text, at, start + 1, i - 1));
          start = i - 1;
        } else {
          // Not even one character fits: it takes a line of its own, so the text still moves on.
          Lines->push_back(Chars(Text, at, i, i));
          start = i;
        }
        // Stops once MaxLines - 1 lines have been added, leaving the last line for the clipped
        // rest.
        if (static_cast<long>(Lines->size() - before) >= MaxLines - 1) break;
      }
      // last_blank is the blank's 1-based position; a line ends before it and the next begins
      // after it. Where 5 characters fit, "ab cdefg" is too wide at "ab cde", so "ab" is pushed
      // and "cdefg" becomes the last line.
      if (Text[at[i - 1]] == ' ') last_blank = i;
    }
  } catch (const std::exception&) {
    // A canvas that cannot measure ends the wrapping: the lines so far stand, the rest is the last one.
  }
  if (start < len) Lines->push_back(ClipString(Chars(Text, at, start + 1, len), Canvas, Width));
}

long ClipString(const std::string& Text, const TextMeasure& Canvas, long Width, long, long MaxLines) {
  long count = 0;
  try {
    if (Canvas.TextWidth(Text) <= Width) return 1;
    // A width narrower than one "W" counts as no lines; the unnamed fourth argument is not used.
    if (Width < Canvas.TextWidth("W")) return 0;
    const auto at = CharStarts(Text);
    const std::size_t len = at.size() - 1;
    std::size_t start = 0;
    while (start < len) {
      std::size_t n = len - start;
      while (n >= 1 && Canvas.TextWidth(Chars(Text, at, start + 1, start + n)) > Width) --n;
      if (n == 0) break;
      if (++count == MaxLines) return MaxLines;
      start += n;
    }
  } catch (const std::exception&) {
    // A canvas that cannot measure: the lines counted so far are the answer.
  }
  return count;
}

}  // namespace KOAUTILS
