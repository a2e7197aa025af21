// Face names of metafile fonts: PostScript names mapped onto fontconfig families and styles.
#include "platform/gdiplus/metafile_fonts.h"

#include <string_view>

namespace Gdiplus::detail {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The vendor marks of PostScript names: "ArialMT", "TimesNewRomanPSMT", "Arial-BoldMT".
std::string_view WithoutVendorMark(std::string_view s) {
  for (std::string_view mark : {"PSMT", "MT", "PS"})
    if (EndsWith(s, mark)) return s.substr(0, s.size() - mark.size());
  return s;
}

struct Style {
  bool known = false, bold = false, italic = false, narrow = false;
};

// The style part of a PostScript name ("Bold", "BoldOblique", "Roman", "Narrow-Bold", "Demi").
Style ReadStyle(std::string_view part) {
  static constexpr std::string_view kWords[] = {"narrow", "semibold", "bold",  "demi",    "black", "heavy",
                                                "italic", "oblique",  "roman", "regular", "book",  "medium",
                                                "light",  "normal",   "plain", "-"};
  const std::string s = Lower(WithoutVendorMark(part));
  Style st;
  for (size_t at = 0; at < s.size();) {
    bool matched = false;
    for (std::string_view w : kWords) {
      if (s.compare(at, w.size(), w) != 0) continue;
      if (w == "narrow") st.narrow = true;
      if (w == "semibold" || w == "bold" || w == "demi" || w == "black" || w == "heavy") st.bold = true;
      if (w == "italic" || w == "oblique") st.italic = true;
      at += w.size();
      matched = true;
      break;
    }
    if (!matched) return Style{};
  }
  st.known = !s.empty();
  return st;
}

}  // namespace

FaceChoice ChooseFace(const std::string& face, bool italic, int weight) {
  FaceChoice c{face.empty() ? std::string("sans-serif") : face, weight >= 600, italic};
  if (face.find(' ') != std::string::npos) return c;  // a family name as Windows writes it
  const size_t dash = face.find('-');
  std::string_view family = WithoutVendorMark(std::string_view(face).substr(0, dash));
  if (dash != std::string::npos) {
    const Style st = ReadStyle(std::string_view(face).substr(dash + 1));
    if (!st.known) return c;
    c.bold = c.bold || st.bold;
    c.italic = c.italic || st.italic;
    if (st.narrow) {
      c.family = std::string(family) + " Narrow";
      return c;
    }
  }
  if (family.empty()) return c;
  // The one standard PostScript family whose short name fontconfig does not know.
  c.family = family == "NewCenturySchlbk" ? "New Century Schoolbook" : std::string(family);
  return c;
}

}  // namespace Gdiplus::detail
