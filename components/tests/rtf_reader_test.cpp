#include "components/rtf_reader.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace koa::components {
namespace {

// 6 pixels per character (code point), 13 per line; records what is drawn.
class Recorder : public RtfSink {
 public:
  explicit Recorder(int width = 1000) : width_(width) {}
  int TextWidth(const std::string& s) override {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return 6 * n;
  }
  int TextHeight(const std::string&) override { return 13; }
  int LineWidth() override { return width_; }
  void TextOut(int x, int y, const std::string& s) override {
    draws.push_back(std::to_string(x) + "," + std::to_string(y) + ":" + s);
  }
  std::vector<std::string> draws;

 private:
  int width_;
};

struct Case {
  const char* name;
  std::string rtf;
  int result;
  std::vector<std::string> draws;
};

TEST(RtfReader, DocumentsAndTheirText) {
  const std::vector<Case> cases = {
      {"font table skipped",
       R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}Hello world.\par})",
       13,
       {"4,0:Hello ", "40,0:world."}},
      {"hex escape in the code page", R"({\rtf1 caf\'e9 \'93q\'94\par})", 13, {"4,0:café ", "34,0:“q”"}},
      {"other code page", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2\par})", 13, {"4,0:Привет"}},
      {"bad hex digit", R"({\rtf1 a\'4G})", rtfBadHex, {}},
      {"star with an unknown keyword drops the group",
       R"({\rtf1 {\*\unknown {nested {deep}} x}A\par})",
       13,
       {"4,0:A"}},
      {"star with par emits the line feed", "{\\rtf1 A{\\*\\par}B\\par}", 26, {"4,0:A", "4,13:B"}},
      {"bin inside a skipped picture eats braces", "{\\rtf1 {\\pict\\bin4 }{\\}x}A\\par}", 13, {"4,0:A"}},
      {"bin takes the last parameter", "{\\rtf1 {\\pict\\fs3\\bin }}}}A\\par}", 13, {"4,0:A"}},
      {"unknown words produce nothing",
       R"({\rtf1 a\line b\emdash c\bullet d\u8212 e\par})",
       13,
       {"4,0:abcde"}},
      {"unicode keeps its fallback", R"({\rtf1\uc1 na\u239\'efve\par})", 13, {"4,0:naïve"}},
      {"backslash and line break", "{\\rtf1 A\\\nB\\\r\nC\\par}", 39, {"4,0:A", "4,13:B", "4,26:C"}},
      {"end in a group", R"({\rtf1 A)", rtfEndInGroup, {}},
      {"extra closing brace", R"({\rtf1 A}})", rtfUnmatchedClose, {}},
      {"backslash at the end", "{\\rtf1 A\\", rtfEndAfterBackslash, {}},
      {"minus at the end", "{\\rtf1 A\\par-", rtfEndAfterBackslash, {}},
      {"text after the last paragraph mark is the last line",
       R"({\rtf1 First\par Last words})",
       26,
       {"4,0:First", "4,13:Last ", "34,13:words"}},
      {"one line without a paragraph mark", R"({\rtf1 Hello world})", 13, {"4,0:Hello ", "40,0:world"}},
      {"no text at all", R"({\rtf1 {\fonttbl{\f0 Arial;}}})", -1, {}},
      {"double blank starts a line", R"({\rtf1 a  b\par})", 26, {"4,0:a ", "4,13:b"}},
      {"escaped braces and quotes", R"({\rtf1 \{x\}\\ \ldblquote\par})", 13, {"4,0:{x}\\ ", "34,0:\""}},
      {"tab and control bytes show blank", "{\\rtf1 a\\tab b\\'01c\\par}", 13, {"4,0:a b c"}},
      {"carriage returns join words", "{\\rtf1 one\rtwo\\par}", 13, {"4,0:onetwo"}},
      {"long keyword and digits are cut",
       "{\\rtf1 \\" + std::string(10000, 'a') + "99999999999999999999999 A\\par}",
       13,
       {"4,0:A"}},
      {"bin with a huge count eats the rest",
       "{\\rtf1 A \\bin99999999999999999999 }}}",
       rtfEndInGroup,
       {"4,0:A "}},
      {"nesting too deep", std::string(5000, '{'), rtfNoMemory, {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    RFTParser p;
    Recorder r;
    EXPECT_EQ(p.RenderRtf(t.rtf, r), t.result);
    if (t.result > 0 && t.result <= 8) continue;  // what was drawn before the error stays
    EXPECT_EQ(r.draws, t.draws);
  }
}

// Every byte of the code page comes out as its character in UTF-8, checked against the system's
// converter; the bytes the code page leaves unassigned become U+FFFD, control bytes blanks. With
// another code page (when the system cannot convert it) the upper half is taken as Latin-1.
TEST(RtfReader, AnsiTextInUtf8) {
  iconv_t cd = iconv_open("UTF-8", "CP1252");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b)), want;
    if (b < 0x20) {
      want = " ";
    } else {
      char out[8];
      char* ip = in.data();
      char* op = out;
      size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      want = iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ? "\uFFFD" : std::string(out, op);
    }
    EXPECT_EQ(AnsiToUtf8(in), want) << "byte " << b;
  }
  iconv_close(cd);
  EXPECT_EQ(AnsiToUtf8("\x80\x9F\xA0\xFF", 1251), "\u0080\u009F\u00A0\u00FF");
}

TEST(RtfReader, WrapsAtTheLineWidth) {
  RFTParser p;
  Recorder r(60);  // room for x + w + 4 < 60
  // "aaaa " is 30 wide: 4 + 30 + 4 < 60 fits, the next one at 34 does not.
  EXPECT_EQ(p.RenderRtf("{aaaa bbbb cccccccccccccccccccc dd\\par}", r), 52);
  EXPECT_EQ(r.draws,
            (std::vector<std::string>{"4,0:aaaa ", "4,13:bbbb ", "4,26:cccccccccccccccccccc ", "4,39:dd"}));
  // The wrapped end of a last paragraph that has no paragraph mark counts too, also in a document
  // cut off before its closing brace.
  for (const std::string doc : {"{aaaa bbbb dd}", "{aaaa bbbb dd"}) {
    Recorder t(60);
    const int result = p.RenderRtf(doc, t);
    EXPECT_EQ(p.LastY(), 26) << doc;
    EXPECT_EQ(result, doc.back() == '}' ? 26 : rtfEndInGroup) << doc;
    EXPECT_EQ(t.draws, (std::vector<std::string>{"4,0:aaaa ", "4,13:bbbb ", "34,13:dd"})) << doc;
  }
}

// A malformed document leaves no state behind: the drawing pass gives what the measuring pass gave.
TEST(RtfReader, EachPassStartsAfresh) {
  for (const std::string doc : {"Hello \\par \\info x", "x\\bin5", "x\\'", "x\\*", "{a}}", "{\\pict {"}) {
    RFTParser p;
    Recorder a, b;
    const int first = p.RenderRtf(doc, a);
    EXPECT_EQ(p.RenderRtf(doc, b), first) << doc;
    EXPECT_EQ(a.draws, b.draws) << doc;
  }
}

TEST(RtfReader, OnlyRegularFilesOfSaneSize) {
  RFTParser p;
  Recorder r;
  EXPECT_EQ(p.RenderRtfToSink("/nonexistent/x.rtf", r), rtfCannotOpen);
  EXPECT_EQ(p.RenderRtfToSink("/dev/zero", r), rtfCannotOpen);
  EXPECT_EQ(p.RenderRtfToSink("/tmp", r), rtfCannotOpen);
  const auto path = std::filesystem::temp_directory_path() / "koa_rtf_reader_test.rtf";
  std::ofstream(path) << "{\\rtf1 Hi\\par}";
  EXPECT_EQ(p.RenderRtfToSink(path.string(), r), 13);
  std::filesystem::resize_file(path, RFTParser::kMaxFileSize + 1);
  EXPECT_EQ(p.RenderRtfToSink(path.string(), r), rtfCannotOpen);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace koa::components
