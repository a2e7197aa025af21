// The help that is built beside the program: every page the program opens is in its file, and the
// troubleshooting file has a page for each message of the disc writer, headed by that message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/testing/missing_tool.h"
#include "common/writer_errors.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A compiled help file lists the names of its pages uncompressed in its directory.
TEST(HelpFiles, HoldEveryPageTheProgramOpens) {
  const fs::path dir = KOA_HELP_DIR;
  if (!fs::exists(dir / "KoaDiscTwin.chm")) KOA_MISSING_TOOL("the help was not built (no chmcmd)");
  const std::string main = Slurp(dir / "KoaDiscTwin.chm");
  for (const char* page : {"/index.htm", "/TwinDisc/region.htm", "/TwinDisc/dvdnine.htm",
                           "/TwinDisc/protected.htm", "/NoConnection.htm"})
    EXPECT_NE(main.find(page), std::string::npos) << page;
  EXPECT_TRUE(fs::is_regular_file(dir / "help" / "protected.html"));

  const std::string ts = Slurp(dir / "KoaDiscTwinTS.chm");
  const std::string topics =
      Slurp(fs::path(KOA_APP_SOURCE_DIR) / "../resources/help/troubleshooting/topics.txt");
  for (const auto& e : koa::WriterErrorTable()) {
    const std::string code = std::to_string(e.code);
    EXPECT_NE(ts.find("/fixhelp/e" + code + ".htm"), std::string::npos) << code;
    EXPECT_NE(topics.find("\n== " + code + " | " + e.text + "\n"), std::string::npos)
        << code << " " << e.text;
  }
}

}  // namespace
