/*
 * Tests how ShellExecuteA turns a verb, a file and parameters into one argument vector for a
 * launcher. The launcher and the check for installed programs are replaced by recorders through
 * SetShellLauncher and SetProgramLookup. Links, documents and folders go to xdg-open, or to gio
 * when only that is found; a program name is started directly only when the lookup knows it.
 */
#include "platform/win32/system/shell.h"

#include <gtest/gtest.h>

namespace koa::sys {
namespace {

TEST(ShellExecute, LinksDocumentsAndProgramsBecomeArgumentVectors) {
  std::vector<std::vector<std::string>> started;
  SetShellLauncher([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return true;
  });
  // Only these two names count as installed; the path among them shows that a file is opened even
  // when it could be run.
  SetProgramLookup([](const std::string& name) { return name == "firefox" || name == "/opt/doc.pdf"; });
  // Spaces, a semicolon and $(x) must reach the program unchanged, as one argument.
  const std::string link = "https://example.org/a b;$(x)";
  struct Case {
    const char* verb;
    const char* file;
    const char* params;
    int result;
    std::vector<std::string> argv;  // empty: nothing started
  };
  // Refused requests, such as the print verb, parameters starting with "--", an empty file, or an
  // unknown program with a non-link, return 2 and start nothing.
  const Case cases[] = {
      {"open", "IExplore", link.c_str(), 42, {"xdg-open", link}},
      {"open", "netscape", link.c_str(), 42, {"xdg-open", link}},
      {"open", "firefox", link.c_str(), 42, {"firefox", link}},
      {nullptr, link.c_str(), link.c_str(), 42, {"xdg-open", link}},
      {"", "mailto:x@y.z?subject=a%20b", nullptr, 42, {"xdg-open", "mailto:x@y.z?subject=a%20b"}},
      {"open", "opera", link.c_str(), 42, {"xdg-open", link}},  // not installed: the link still opens
      {"open", "opera", "notalink", 2, {}},
      {"print", "firefox", link.c_str(), 2, {}},
      {"open", "firefox", "--remote-debugging", 2, {}},
      {"open", "", link.c_str(), 2, {}},
      // Paths are opened, never run, also when executable (FAT and ISO media) or a folder.
      {"open", "/opt/doc.pdf", nullptr, 42, {"xdg-open", "/opt/doc.pdf"}},
      {"open", "/bin/sh", nullptr, 42, {"xdg-open", "/bin/sh"}},
      {"open", "/tmp", nullptr, 42, {"xdg-open", "/tmp"}},
      {"open", "media/movie.avi", "x", 42, {"xdg-open", "media/movie.avi"}},
  };
  for (const auto& c : cases) {
    started.clear();
    EXPECT_EQ(ShellExecuteA(nullptr, c.verb, c.file, c.params, nullptr, SW_SHOWNORMAL), c.result) << c.file;
    if (c.argv.empty()) {
      EXPECT_TRUE(started.empty()) << c.file;
    } else {
      ASSERT_EQ(started.size(), 1u) << c.file;
      EXPECT_EQ(started[0], c.argv);
    }
  }
  // Without xdg-open, GLib's opener.
  SetProgramLookup([](const std::string& name) { return name == "gio"; });
  started.clear();
  EXPECT_EQ(ShellExecuteA(nullptr, "open", "/tmp", nullptr, nullptr, SW_SHOWNORMAL), 42);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"gio", "open", "/tmp"}));
  // A launcher that fails gives the failure value.
  SetShellLauncher([](const std::vector<std::string>&) { return false; });
  // In the ShellExecute convention a value below 32 means failure, and a launcher reporting false
  // must give one.
  EXPECT_LT(ShellExecuteA(nullptr, "open", "firefox", link.c_str(), nullptr, SW_SHOWNORMAL), 32);
  // The hooks are cleared because the recorder captures started by reference, and started ends
  // with this test.
  SetShellLauncher(nullptr);
  SetProgramLookup(nullptr);
}

}  // namespace
}  // namespace koa::sys
