// A reader of RTF documents that keeps only their plain text, word-wrapped: every formatting
// keyword is consumed without effect, the listed destinations (font and colour tables, style
// sheet, document information, headers, footers, pictures...) are skipped, and the words are handed
// to a sink that measures and draws them, with a 4-pixel margin left and right.
//
// Words are drawn with their trailing space; a second blank in a row, or a blank at the start of a
// line, starts a new line; the text after the last line break ends the document as its last line.
// Bytes of the document are in its ANSI code page (\ansicpg, Windows-1252 unless it names another)
// and reach the sink as UTF-8, control characters as blanks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace koa::components {

// Where the reader's words go.
class RtfSink {
 public:
  virtual ~RtfSink() = default;
  virtual int TextWidth(const std::string& utf8) = 0;
  virtual int TextHeight(const std::string& utf8) = 0;
  // The width words wrap at.
  virtual int LineWidth() = 0;
  virtual void TextOut(int x, int y, const std::string& utf8) = 0;
};

// Result codes besides a height.
enum RtfResult : int {
  rtfUnmatchedClose = 1,   // a "}" without an open group
  rtfNoMemory = 2,         // groups nested deeper than the reader keeps
  rtfEndInGroup = 3,       // the file ends inside an open group
  rtfBadHex = 4,           // a character other than a hex digit after \'
  rtfBadTable = 5,         // (the keyword table is consistent: never)
  rtfBadState = 6,         // (never)
  rtfEndAfterBackslash = 7,// the file ends after a backslash or a parameter's minus sign
  rtfCannotOpen = 8,       // the file cannot be opened (or is no regular file, or too large)
};

class RFTParser {
 public:
  RFTParser();
  // Reads the file and hands its text to the sink. Returns an error code (1..8), else the y below
  // the last line, or -1 when nothing was laid out. Each call starts from a fresh reader state.
  int RenderRtfToSink(const std::string& FileName, RtfSink& Sink);
  // The same over bytes in memory.
  int RenderRtf(std::string_view Data, RtfSink& Sink);
  // The y the last pass reached (also when it ended with an error).
  int LastY() const { return y_; }

  // Files larger than this are not read (a document of text, not a picture archive).
  static constexpr std::size_t kMaxFileSize = 16u << 20;
  // Deeper nesting than this gives rtfNoMemory.
  static constexpr std::size_t kMaxDepth = 4096;
  // A longer run of text without a blank is cut here.
  static constexpr std::size_t kMaxWord = 16384;

 private:
  enum class Dest { Normal, Skip };
  enum class Input { Normal, Raw, Hex };
  struct Saved {
    Dest dest;
    Input input;
  };
  int ParseRtfStream();
  int PushRtfState();
  int PopRtfState();
  int ParseRtfKeyword();
  int TranslateRtfKeyword(const std::string& keyword);
  int HandleRtfSpecialKeyword(int action);
  int ParseRtfChar(unsigned char ch);
  void EmitRtfChar(unsigned char ch);
  void DrawWord();
  void NewLine(int height);
  void FinishLastLine();
  std::string ToUtf8(const std::string& bytes) const;
  int Get();
  void Unget();

  RtfSink* sink_ = nullptr;
  std::string_view data_;
  std::size_t pos_ = 0;
  int x_ = 4;
  int y_ = 0;
  std::string word_;
  int depth_ = 0;
  bool skip_unlisted_ = false;
  long long raw_count_ = 0;
  std::int32_t last_param_ = 0;
  Dest dest_ = Dest::Normal;
  Input input_ = Input::Normal;
  std::vector<Saved> stack_;
  int code_page_ = 1252;
  void* converter_ = nullptr;  // iconv state for code pages other than 1252
  int converter_page_ = 0;

 public:
  ~RFTParser();
  RFTParser(const RFTParser&) = delete;
  RFTParser& operator=(const RFTParser&) = delete;
};

// A cp1252 (or other single-byte ANSI code page) text in UTF-8; bytes below 32 become blanks.
std::string AnsiToUtf8(const std::string& bytes, int code_page = 1252);

}  // namespace koa::components
