// koa-rtftext FILE [--width PIXELS]
// Prints the plain text of an RTF document as the program's reader gives it, one line per line.
// With --width the words wrap as they do in a view that many pixels wide, measured in the About
// box's font (Arial, 12 pixels); without it only the document's own line breaks count.
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "components/rtf_reader.h"

namespace {

class LineSink : public koa::components::RtfSink {
 public:
  LineSink(const QFont& font, int width) : metrics_(font), width_(width) {}
  int TextWidth(const std::string& s) override {
    return metrics_.horizontalAdvance(QString::fromUtf8(s.data(), static_cast<int>(s.size())));
  }
  int TextHeight(const std::string&) override { return metrics_.height(); }
  int LineWidth() override { return width_; }
  void TextOut(int x, int y, const std::string& s) override { lines_[y][x] += s; }
  // The lines from the top, with the empty ones between, up to the given height.
  void Print(int height) const {
    const int lh = std::max(1, metrics_.height());
    const int count = height > 0 ? height / lh : 0;
    for (int i = 0; i < count || lines_.count(i * lh); ++i) {
      std::string line;
      if (auto it = lines_.find(i * lh); it != lines_.end())
        for (const auto& [x, word] : it->second) line += word;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::printf("%s\n", line.c_str());
    }
  }

 private:
  QFontMetrics metrics_;
  int width_;
  std::map<int, std::map<int, std::string>> lines_;
};

int Usage() {
  std::fprintf(stderr, "usage: koa-rtftext FILE [--width PIXELS]\n");
  return 2;
}

const char* Describe(int code) {
  switch (code) {
    case 1:
      return "a closing brace without an open group";
    case 2:
      return "groups nested too deep";
    case 3:
      return "the document ends inside an open group";
    case 4:
      return "a character other than a hex digit after \\'";
    case 7:
      return "the document ends after a backslash";
    case 8:
      return "cannot read the file (missing, not a regular file, or larger than 16 MiB)";
    default:
      return "the document cannot be read";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  int width = INT_MAX / 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--width") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long w = std::strtol(argv[++i], &end, 10);
      if (!end || *end || w < 1 || w > 100000) return Usage();
      width = static_cast<int>(w);
    } else if (file.empty() && argv[i][0] != '-') {
      file = argv[i];
    } else {
      return Usage();
    }
  }
  if (file.empty()) return Usage();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Only the text on standard output, only this tool's errors on standard error.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type == QtFatalMsg) std::fprintf(stderr, "koa-rtftext: %s\n", msg.toLocal8Bit().constData());
  });
  QGuiApplication app(argc, argv);
  QFont font("Arial");
  font.setPixelSize(12);
  LineSink sink(font, width);
  koa::components::RFTParser parser;
  const int r = parser.RenderRtfToSink(file, sink);
  if (r >= 1 && r <= 8) {
    std::fprintf(stderr, "koa-rtftext: %s: %s (code %d)\n", file.c_str(), Describe(r), r);
    return 1;
  }
  sink.Print(r);
  return 0;
}
