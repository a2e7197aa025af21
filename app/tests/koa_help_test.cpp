#include "app/koa_help.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Records starts and ends instead of running a viewer.
struct Recorder {
  std::vector<std::string> events;
  std::uint32_t next = 100;
  bool online = false;
};
Recorder* g_rec = nullptr;

class Help : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec;
    KOAHelp::SetViewerHooks(
        [](const std::vector<std::string>& argv) {
          std::string line = "start";
          for (std::size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
          g_rec->events.push_back(line);
          return ++g_rec->next;
        },
        [](std::uint32_t pid) { g_rec->events.push_back("end " + std::to_string(pid)); },
        [](const std::string&) { return g_rec->online; });
    file = (fs::temp_directory_path() / "koa_help_test.chm").string();
    std::ofstream(file) << "ITSF";
    KOAHelp::hhProcessId = 0;
  }
  void TearDown() override {
    KOAHelp::Initialize("", 0);
    KOAHelp::hhProcessId = 0;
    KOAHelp::SetViewerHooks(nullptr, nullptr, nullptr);
    fs::remove(file);
  }
  Recorder rec;
  std::string file;
};

// The page a topic names reaches the viewer in the form it takes (here kchmviewer, which opens a page
// by its path).
TEST_F(Help, TopicsByHelpType) {
  const fs::path bin = fs::temp_directory_path() / ("koa_help_topics_" + std::to_string(::getpid()));
  fs::create_directories(bin);
  std::ofstream(bin / "kchmviewer") << "#!/bin/sh\n";
  fs::permissions(bin / "kchmviewer", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  struct Case {
    KOAHelp::KOAHelpType type;
    const char* topic;
    bool online;
    std::string page;
  };
  const std::vector<Case> cases = {
      {0, "::/TwinDisc/region.htm", true, ""},
      {1, "/TwinDisc/region.htm", true, "/TwinDisc/region.htm"},
      {1, "::/TwinDisc/dvdnine.htm", true, "/TwinDisc/dvdnine.htm"},
      {1, "", true, ""},
      {2, "/a.htm", false, "/NoConnection.htm"},
      {2, "", false, "/NoConnection.htm"},
      {2, "/a.htm", true, "/a.htm"},
  };
  for (const auto& c : cases) {
    rec.events.clear();
    rec.online = c.online;
    KOAHelp::hhProcessId = 0;
    KOAHelp::Initialize(file, c.type);
    KOAHelp::Show(c.topic);
    const std::string want = c.page.empty() ? "start " + file : "start -showPage " + c.page + " " + file;
    EXPECT_EQ(rec.events, (std::vector<std::string>{want})) << int(c.type) << c.topic;
  }
  EXPECT_EQ(KOAHelp::GetPath(), file);
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(bin);
}

TEST_F(Help, OneViewerAtATime) {
  KOAHelp::Initialize(file, 0);
  KOAHelp::Show("");
  const auto first = KOAHelp::hhProcessId;
  KOAHelp::Show("");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"start " + file, "end " + std::to_string(first), "start " + file}));
  // Without a file nothing starts, but the previous viewer still ends.
  const auto second = KOAHelp::hhProcessId;
  KOAHelp::Initialize("", 0);
  KOAHelp::Show("");
  EXPECT_EQ(rec.events.back(), "end " + std::to_string(second));
  EXPECT_EQ(KOAHelp::hhProcessId, 0u);
  KOAHelp::Deinitialize();  // nothing left to end
  EXPECT_EQ(rec.events.size(), 4u);
}

// The real viewer: started as a process of our own and ended by the next request.
TEST_F(Help, EndsTheViewerItStarted) {
  KOAHelp::SetViewerHooks(nullptr, nullptr, nullptr);
  const fs::path bin = fs::temp_directory_path() / ("koa_help_bin_" + std::to_string(::getpid()));
  fs::create_directories(bin);
  const fs::path viewer = bin / "xchm";
  std::ofstream(viewer) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(viewer, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  KOAHelp::Initialize(file, 0);
  KOAHelp::Show("");
  const auto pid = KOAHelp::hhProcessId;
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  KOAHelp::Show("");
  EXPECT_NE(KOAHelp::hhProcessId, pid);
  KOAHelp::Deinitialize();
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(bin);
}

// A page of a help file opens in the viewer found on PATH: xchm by the page's context number,
// kchmviewer by its path, and with neither the desktop's opener shows the file.
TEST(HelpViewer, ReachesThePageTheWayTheViewerFoundCan) {
  const fs::path bin = fs::temp_directory_path() / ("koa_help_viewers_" + std::to_string(::getpid()));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const struct {
    std::vector<std::string> installed;
    int context;
    std::vector<std::string> command;
  } cases[] = {
      {{"xchm", "kchmviewer"}, 55, {"xchm", "-c", "55", "/opt/koa/KoaDiscTwinTS.chm"}},
      // A page without a context number: xchm is given the file alone, never a "FILE::PAGE" it
      // cannot open.
      {{"xchm", "kchmviewer"}, -1, {"xchm", "/opt/koa/KoaDiscTwinTS.chm"}},
      {{"kchmviewer"}, 55, {"kchmviewer", "-showPage", "/fixhelp/e55.htm", "/opt/koa/KoaDiscTwinTS.chm"}},
      {{}, 55, {"xdg-open", "/opt/koa/KoaDiscTwinTS.chm"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const auto& name : c.installed) {
      std::ofstream(bin / name) << "#!/bin/sh\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Only the folder of stand-ins: the machine's own viewers stay out of it.
    setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(KOAHelp::ViewerCommand("/opt/koa/KoaDiscTwinTS.chm", "/fixhelp/e55.htm", c.context), c.command);
  }
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(bin);
}

}  // namespace
