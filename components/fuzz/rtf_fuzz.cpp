// The RTF reader on any bytes: it ends, stays inside its buffers, and a second pass over the same
// document (the drawing pass after the measuring pass) gives the same result and the same words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/rtf_reader.h"

namespace {

class Recorder : public koa::components::RtfSink {
 public:
  int TextWidth(const std::string& s) override { return 6 * static_cast<int>(s.size()); }
  int TextHeight(const std::string&) override { return 13; }
  int LineWidth() override { return 300; }
  void TextOut(int x, int y, const std::string& s) override {
    hash = hash * 1000003u ^ static_cast<std::uint64_t>(x) * 31u ^ static_cast<std::uint64_t>(y) ^ s.size();
    for (unsigned char c : s) hash = hash * 131u + c;
    ++words;
  }
  std::uint64_t hash = 0;
  std::size_t words = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  koa::components::RFTParser parser;
  Recorder measure, draw;
  const int first = parser.RenderRtf(doc, measure);
  const int second = parser.RenderRtf(doc, draw);
  if (first != second || measure.hash != draw.hash || measure.words != draw.words) std::abort();
  return 0;
}
