/*
 * Turns RTF bytes into wrapped lines of plain text handed to an RtfSink. RenderRtf resets the
 * reader and runs ParseRtfStream, which reads one byte at a time with Get and Unget: braces push
 * and pop the saved destination and input mode, a backslash goes through ParseRtfKeyword and
 * TranslateRtfKeyword, and text bytes, after raw or hex decoding, reach ParseRtfChar. ParseRtfChar
 * drops bytes inside a skipped destination and passes the rest to EmitRtfChar, which gathers them
 * into word_. DrawWord converts each word to UTF-8, wraps it and advances x_, while NewLine
 * advances y_. The iconv converter is the one piece of state kept between passes.
 */
#include "components/rtf_reader.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "platform/com/utf.h"

namespace koa::components {

namespace {

// A matched keyword emits a character (Char), starts a skipped destination (Dest), is consumed
// without effect (Prop), or runs one of the actions below (Special).
enum class Kind { Char, Dest, Prop, Special };
// The actions for \bin (raw bytes follow), \' (two hex digits follow) and \* (skip the group when
// the next keyword is not listed).
enum Special { ipfnBin, ipfnHex, ipfnSkipDest };

struct Keyword {
  const char* word;
  Kind kind;
  int index;  // the character to emit, or the special action
};

// Searched in order, first match wins.
const Keyword kKeywords[] = {
    {"b", Kind::Prop, 0},
    {"u", Kind::Prop, 0},
    {"i", Kind::Prop, 0},
    {"li", Kind::Prop, 0},
    {"ri", Kind::Prop, 0},
    {"fi", Kind::Prop, 0},
    {"cols", Kind::Prop, 0},
    {"sbknone", Kind::Prop, 0},
    {"sbkcol", Kind::Prop, 0},
    {"sbkeven", Kind::Prop, 0},
    {"sbkodd", Kind::Prop, 0},
    {"sbkpage", Kind::Prop, 0},
    {"pgnx", Kind::Prop, 0},
    {"pgny", Kind::Prop, 0},
    {"pgndec", Kind::Prop, 0},
    {"pgnucrm", Kind::Prop, 0},
    {"pgnlcrm", Kind::Prop, 0},
    {"pgnucltr", Kind::Prop, 0},
    {"pgnlcltr", Kind::Prop, 0},
    {"qc", Kind::Prop, 0},
    {"ql", Kind::Prop, 0},
    {"qr", Kind::Prop, 0},
    {"qj", Kind::Prop, 0},
    {"paperw", Kind::Prop, 0},
    {"paperh", Kind::Prop, 0},
    {"margl", Kind::Prop, 0},
    {"margr", Kind::Prop, 0},
    {"margt", Kind::Prop, 0},
    {"margb", Kind::Prop, 0},
    {"pgnstart", Kind::Prop, 0},
    {"facingp", Kind::Prop, 0},
    {"landscape", Kind::Prop, 0},
    {"par", Kind::Char, '\n'},
    {"\n", Kind::Char, '\n'},
    {"\r", Kind::Char, '\n'},
    {"tab", Kind::Char, '\t'},
    {"ldblquote", Kind::Char, '"'},
    {"rdblquote", Kind::Char, '"'},
    {"bin", Kind::Special, ipfnBin},
    {"*", Kind::Special, ipfnSkipDest},
    {"'", Kind::Special, ipfnHex},
    {"author", Kind::Dest, 0},
    {"buptim", Kind::Dest, 0},
    {"colortbl", Kind::Dest, 0},
    {"comment", Kind::Dest, 0},
    {"creatim", Kind::Dest, 0},
    {"doccomm", Kind::Dest, 0},
    {"fonttbl", Kind::Dest, 0},
    {"footer", Kind::Dest, 0},
    {"footerf", Kind::Dest, 0},
    {"footerl", Kind::Dest, 0},
    {"footerr", Kind::Dest, 0},
    {"footnote", Kind::Dest, 0},
    {"ftncn", Kind::Dest, 0},
    {"ftnsep", Kind::Dest, 0},
    {"ftnsepc", Kind::Dest, 0},
    {"header", Kind::Dest, 0},
    {"headerf", Kind::Dest, 0},
    {"headerl", Kind::Dest, 0},
    {"headerr", Kind::Dest, 0},
    {"info", Kind::Dest, 0},
    {"keywords", Kind::Dest, 0},
    {"operator", Kind::Dest, 0},
    {"pict", Kind::Dest, 0},
    {"printim", Kind::Dest, 0},
    {"private1", Kind::Dest, 0},
    {"revtim", Kind::Dest, 0},
    {"rxe", Kind::Dest, 0},
    {"stylesheet", Kind::Dest, 0},
    {"subject", Kind::Dest, 0},
    {"tc", Kind::Dest, 0},
    {"title", Kind::Dest, 0},
    {"txe", Kind::Dest, 0},
    {"xe", Kind::Dest, 0},
    {"{", Kind::Char, '{'},
    {"}", Kind::Char, '}'},
    {"\\", Kind::Char, '\\'},
};
// The entry count is checked at compile time, so adding or removing an entry needs this number
// changed too.
static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) == 77);

// A keyword keeps at most 31 letters; every entry is shorter, so a longer keyword matches nothing.
constexpr std::size_t kMaxKeywordLetters = 30;
// Digits past the nineteenth are still read but no longer add to the value.
constexpr std::size_t kMaxParameterDigits = 19;

bool IsLetter(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(int c) {
  return c >= '0' && c <= '9';
}
// A non-hex character gives -1, which ParseRtfStream turns into rtfBadHex.
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Windows-1252 0x80..0x9F; the rest of the upper half is Latin-1. Unassigned bytes become U+FFFD.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Reads a regular file of sane size whole; false when that is not possible.
bool ReadSmallFile(const std::string& path, std::string& out) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device; fstat then refuses anything that
  // is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The fstat size only sizes the reservation. The read loop checks the limit again because the
  // file may grow while it is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<unsigned long long>(st.st_size) <= RFTParser::kMaxFileSize;
  if (ok) {
    out.clear();
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried; any other error fails the whole read.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > RFTParser::kMaxFileSize) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Bytes below 0x20 become blanks and ASCII stays. With code page 1252 the bytes 0x80..0x9F go
// through the table, so 0x80 gives U+20AC and 0x81 gives U+FFFD. Every other byte is its own code
// point (0xE9 gives U+00E9), and with any other code page 0x80..0x9F map to U+0080..U+009F.
std::string AnsiToUtf8(const std::string& bytes, int code_page) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x20)
      out += ' ';
    else if (b < 0x80)
      out += static_cast<char>(b);
    else if (b < 0xA0 && code_page == 1252)
      koa::com::AppendUtf8(out, kCp1252High[b - 0x80]);
    else
      koa::com::AppendUtf8(out, b);
  }
  return out;
}

RFTParser::RFTParser() = default;

RFTParser::~RFTParser() {
  if (converter_) iconv_close(static_cast<iconv_t>(converter_));
}

// Falls back to the 1252 table whenever no converter could be opened for the document's code page.
std::string RFTParser::ToUtf8(const std::string& bytes) const {
  if (code_page_ == 1252 || !converter_) return AnsiToUtf8(bytes, 1252);
  // Another code page through iconv; bytes it cannot convert become U+FFFD.
  auto cd = static_cast<iconv_t>(converter_);
  // Resets the converter's shift state so the previous word leaves nothing behind.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in;
  for (unsigned char b : bytes) in += b < 0x20 ? ' ' : static_cast<char>(b);
  // Four output bytes per input byte, plus slack, hold any single-byte code page in UTF-8,
  // including the three bytes of each replacement character.
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = in.data();
  std::size_t il = in.size();
  char* op = out.data();
  std::size_t ol = out.size();
  while (il > 0) {
    // A return other than -1 means all the input was converted. E2BIG (the output is full) stops
    // with what was written so far.
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) break;
    // An invalid or incomplete sequence: one replacement character for its first byte.
    if (ol < 3) break;
    *op++ = static_cast<char>(0xEF);
    *op++ = static_cast<char>(0xBF);
    *op++ = static_cast<char>(0xBD);
    ol -= 3;
    ++ip;
    --il;
  }
  // ol is the unused tail, so this trims the buffer to the bytes actually written.
  out.resize(out.size() - ol);
  return out;
}

// rtfCannotOpen covers a missing file, a file that is not regular, a file over kMaxFileSize and a
// read error.
int RFTParser::RenderRtfToSink(const std::string& FileName, RtfSink& Sink) {
  std::string bytes;
  if (!ReadSmallFile(FileName, bytes)) return rtfCannotOpen;
  return RenderRtf(bytes, Sink);
}

int RFTParser::RenderRtf(std::string_view data, RtfSink& sink) {
  // A fresh state for every pass: what a malformed document left behind must not change the next.
  sink_ = &sink;
  data_ = data;
  pos_ = 0;
  x_ = 4;
  y_ = 0;
  word_.clear();
  depth_ = 0;
  skip_unlisted_ = false;
  raw_count_ = 0;
  last_param_ = 0;
  dest_ = Dest::Normal;
  input_ = Input::Normal;
  stack_.clear();
  // Every pass starts in Windows-1252 until an \ansicpg keyword names another page.
  code_page_ = 1252;
  const int r = ParseRtfStream();
  // Runs after an error too, so the pending word is still drawn and LastY reports how far the
  // layout got.
  FinishLastLine();
  sink_ = nullptr;
  if (r != 0) return r;
  return y_ != 0 ? y_ : -1;
}

// The text after the last line break (a last paragraph that ends at the closing brace, or a document
// cut off) is a line like the others: its pending word is drawn and the line counts in the height.
void RFTParser::FinishLastLine() {
  if (!word_.empty()) {
    DrawWord();
    word_.clear();
  }
  // An x_ past the 4-pixel left margin means something was drawn on this line.
  if (x_ > 4) NewLine(sink_->TextHeight("L"));
}

// The end of the data is -1. Bytes come back as 0..255, so a byte 0xFF cannot be taken for the
// end.
int RFTParser::Get() {
  if (pos_ >= data_.size()) return -1;
  return static_cast<unsigned char>(data_[pos_++]);
}

void RFTParser::Unget() {
  if (pos_ > 0) --pos_;
}

int RFTParser::ParseRtfStream() {
  // hex and nibbles collect the two digits after \'; they outlive the loop turn because each digit
  // arrives as its own byte.
  int hex = 0;
  int nibbles = 2;
  for (;;) {
    const int ch = Get();
    if (ch < 0) return depth_ < 0 ? rtfUnmatchedClose : depth_ > 0 ? rtfEndInGroup : 0;
    if (depth_ < 0) return rtfUnmatchedClose;
    int r = 0;
    // In raw mode (after \binN), every byte is data until raw_count_ runs out, braces and
    // backslashes included.
    if (input_ == Input::Raw) {
      r = ParseRtfChar(static_cast<unsigned char>(ch));
    } else {
      switch (ch) {
        case '{':
          r = PushRtfState();
          break;
        case '}':
          r = PopRtfState();
          break;
        case '\\':
          r = ParseRtfKeyword();
          break;
        // Line breaks in the source are not text; only \par and an escaped line break emit one.
        case '\r':
        case '\n':
          break;
        default:
          if (input_ == Input::Normal) {
            r = ParseRtfChar(static_cast<unsigned char>(ch));
          } else {
            // Example: \'e9 switches to Hex input, then 'e' gives 14 and '9' gives 14 * 16 + 9 =
            // 233 (0xE9), which is emitted before input returns to Normal.
            const int v = HexValue(ch);
            if (v < 0) return rtfBadHex;
            hex = hex * 16 + v;
            if (--nibbles == 0) {
              r = ParseRtfChar(static_cast<unsigned char>(hex));
              hex = 0;
              nibbles = 2;
              input_ = Input::Normal;
            }
          }
          break;
      }
    }
    if (r != 0) return r;
  }
}

// The destination is left as it is, so every group nested inside a skipped destination is skipped
// too. The input mode starts Normal in the new group and comes back on the pop.
int RFTParser::PushRtfState() {
  if (stack_.size() >= kMaxDepth) return rtfNoMemory;
  stack_.push_back({dest_, input_});
  input_ = Input::Normal;
  ++depth_;
  return 0;
}

int RFTParser::PopRtfState() {
  // A close with no saved state is reported at once, so depth_ never drops below zero.
  if (stack_.empty()) return rtfUnmatchedClose;
  dest_ = stack_.back().dest;
  input_ = stack_.back().input;
  stack_.pop_back();
  --depth_;
  return 0;
}

int RFTParser::ParseRtfKeyword() {
  int ch = Get();
  if (ch < 0) return rtfEndAfterBackslash;
  std::string keyword;
  // A control symbol is one non-letter, such as \{, \' or \*, and takes no parameter or delimiter.
  if (!IsLetter(ch)) return TranslateRtfKeyword(std::string(1, static_cast<char>(ch)));
  // Letters past the buffer are read and dropped: a cut keyword matches no entry.
  for (; IsLetter(ch); ch = Get())
    if (keyword.size() < kMaxKeywordLetters + 1) keyword += static_cast<char>(ch);
  // The minus sign is consumed but not applied, so \li-100 gives the parameter 100.
  if (ch == '-') {
    ch = Get();
    if (ch < 0) return rtfEndAfterBackslash;
  }
  // The value saturates: \bin99999999999 gives 2147483647.
  if (IsDigit(ch)) {
    long long value = 0;
    std::size_t digits = 0;
    for (; IsDigit(ch); ch = Get()) {
      if (digits++ < kMaxParameterDigits) value = std::min<long long>(value * 10 + (ch - '0'), INT32_MAX);
    }
    // last_param_ changes only when digits follow, so a keyword without digits sees the last
    // parameter that was read.
    last_param_ = static_cast<std::int32_t>(value);
    // \ansicpgN takes effect at once, even inside a skipped destination.
    if (keyword == "ansicpg") code_page_ = last_param_;
  }
  // A blank right after the keyword is its delimiter and is consumed; any other byte is put back
  // for the stream loop.
  if (ch >= 0 && ch != ' ') Unget();
  return TranslateRtfKeyword(keyword);
}

// A match clears skip_unlisted_ before acting, so \* holds only up to the next keyword and takes
// effect only when that keyword is not listed. {\*\generator x} is skipped this way, while
// {\*\fonttbl x} is skipped as a listed destination.
int RFTParser::TranslateRtfKeyword(const std::string& keyword) {
  for (const Keyword& k : kKeywords) {
    if (keyword != k.word) continue;
    skip_unlisted_ = false;
    switch (k.kind) {
      case Kind::Char:
        return ParseRtfChar(static_cast<unsigned char>(k.index));
      case Kind::Dest:
        dest_ = Dest::Skip;
        return 0;
      case Kind::Prop:
        return 0;
      case Kind::Special:
        return HandleRtfSpecialKeyword(k.index);
    }
    return rtfBadTable;
  }
  if (skip_unlisted_) dest_ = Dest::Skip;
  skip_unlisted_ = false;
  return 0;
}

int RFTParser::HandleRtfSpecialKeyword(int action) {
  // Inside a skipped destination \' and \* do nothing, but \bin still switches to raw input, so
  // binary data is never read as braces or keywords.
  if (dest_ == Dest::Skip && action != ipfnBin) return 0;
  switch (action) {
    case ipfnBin:
      input_ = Input::Raw;
      raw_count_ = last_param_;
      return 0;
    case ipfnHex:
      input_ = Input::Hex;
      return 0;
    case ipfnSkipDest:
      skip_unlisted_ = true;
      return 0;
    default:
      return rtfBadTable;
  }
}

int RFTParser::ParseRtfChar(unsigned char ch) {
  // The count drops before the skip test, so skipped raw bytes count too. \bin3 passes exactly
  // three bytes raw, since the third takes raw_count_ to 0; \bin0 still takes one byte, because
  // the count goes to -1.
  if (input_ == Input::Raw && --raw_count_ <= 0) input_ = Input::Normal;
  if (dest_ == Dest::Skip) return 0;
  EmitRtfChar(ch);
  return 0;
}

// x_ returns to the left margin, and a negative height counts as 0.
void RFTParser::NewLine(int height) {
  x_ = 4;
  // Saturating: a document of blank lines cannot wrap the position round.
  y_ = static_cast<int>(std::min<long long>(static_cast<long long>(y_) + std::max(0, height), INT_MAX / 2));
}

// Only a space and a line break end a word. A tab stays inside the word and shows as a blank after
// AnsiToUtf8, and bytes past kMaxWord are dropped.
void RFTParser::EmitRtfChar(unsigned char ch) {
  if (ch != ' ' && ch != '\n') {
    if (word_.size() < kMaxWord) word_ += static_cast<char>(ch);
    return;
  }
  // A blank with no word pending starts a new line of the default height. That happens on a second
  // space in a row, a space at the start of a line, or \par after a blank.
  if (word_.empty()) {
    NewLine(sink_->TextHeight("L"));
    return;
  }
  // The trailing space is drawn with the word and counts in its width.
  if (ch == ' ') word_ += ' ';
  DrawWord();
  word_.clear();
  if (ch == '\n') NewLine(sink_->TextHeight("L"));
}

void RFTParser::DrawWord() {
  // The converter is reopened only when the code page differs from the one it was last opened for.
  // \ansicpg1251 asks iconv for "CP1251"; a page iconv does not know leaves converter_ null, so
  // ToUtf8 uses the 1252 table and the open is not retried for that page.
  if (code_page_ != 1252 && code_page_ != converter_page_) {
    if (converter_) iconv_close(static_cast<iconv_t>(converter_));
    converter_ = nullptr;
    converter_page_ = code_page_;
    const std::string name = "CP" + std::to_string(code_page_);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) converter_ = cd;
  }
  const std::string text = code_page_ == 1252 ? AnsiToUtf8(word_, 1252) : ToUtf8(word_);
  const int w = sink_->TextWidth(text);
  // Wraps when the word would reach the 4-pixel right margin. With LineWidth 300, x_ 250 and a
  // 48-pixel word, 250 + 48 + 4 = 302 is not below 300, so the word is drawn at x 4 on the next
  // line. A word wider than the line moves down even from the line's start and is drawn uncut.
  if (!(static_cast<long long>(x_) + w + 4 < sink_->LineWidth())) NewLine(sink_->TextHeight(text));
  sink_->TextOut(x_, y_, text);
  // x_ saturates at INT_MAX / 2, like y_.
  x_ = static_cast<int>(std::min<long long>(static_cast<long long>(x_) + std::max(0, w), INT_MAX / 2));
}

}  // namespace koa::components
