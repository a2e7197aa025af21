// Internal: the font family and style a metafile's face name stands for.
#pragma once

#include <string>

namespace Gdiplus::detail {

struct FaceChoice {
  std::string family;  // as fontconfig knows it
  bool bold = false, italic = false;
};

// A PostScript name ("Courier-Bold", "Times-Roman", "Arial-BoldItalicMT", as PostScript converters
// write them) is split into its family and style; any other name is the family as it is. The style
// adds to the weight and slant the record asks for.
FaceChoice ChooseFace(const std::string& face, bool italic, int weight);

}  // namespace Gdiplus::detail
