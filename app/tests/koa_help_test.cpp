#include "app/koa_help.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
    // A file of this process's own: ctest runs the tests of this file side by side, and one that
    // ended removed the file another was still opening.
    file = (fs::temp_directory_path() / ("koa_help_test_" + std::to_string(::getpid()) + ".chm")).string();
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

// Puts stand-ins of the viewers Names (none: no viewer), each the script Script, alone on PATH for the
// life of the object.
class Viewers {
 public:
  explicit Viewers(const std::vector<std::string>& Names, const std::string& Script = "#!/bin/sh\n")
      : bin_(fs::temp_directory_path() / ("koa_help_viewers_" + std::to_string(::getpid()))),
        old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    for (const auto& name : Names) {
      std::ofstream(bin_ / name) << Script;
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    // Only the folder of stand-ins: the machine's own viewers stay out of it.
    setenv("PATH", bin_.c_str(), 1);
  }
  ~Viewers() {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(bin_);
  }

 private:
  fs::path bin_;
  std::string old_path_;
};

// The page a topic names reaches the viewer in the form it takes: xchm in a URL of the file, kchmviewer
// by its path beside the file.
TEST_F(Help, TopicsByHelpType) {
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
      {1, "TwinDisc/size.htm", true, "/TwinDisc/size.htm"},
      {1, "", true, ""},
      {2, "/a.htm", false, "/NoConnection.htm"},
      {2, "", false, "/NoConnection.htm"},
      {2, "/a.htm", true, "/a.htm"},
  };
  for (const std::string viewer : {"xchm", "kchmviewer"}) {
    const Viewers installed({viewer});
    for (const auto& c : cases) {
      rec.events.clear();
      rec.online = c.online;
      KOAHelp::hhProcessId = 0;
      KOAHelp::Initialize(file, c.type);
      KOAHelp::Show(c.topic);
      std::string want = "start " + file;
      if (!c.page.empty())
        want = viewer == "xchm" ? "start file:" + file + "#xchm:" + c.page
                                : "start -showPage " + c.page + " " + file;
      EXPECT_EQ(rec.events, (std::vector<std::string>{want})) << viewer << " " << int(c.type) << c.topic;
    }
  }
  EXPECT_EQ(KOAHelp::GetPath(), file);
}

TEST_F(Help, OneViewerAtATime) {
  KOAHelp::Initialize(file, 0);
  KOAHelp::Show("");
  const auto first = KOAHelp::hhProcessId;
  KOAHelp::Show("");
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"start " + file, "end " + std::to_string(first), "start " + file}));
  // Without a file nothing starts, but the previous viewer still ends.
  const auto second = KOAHelp::hhProcessId;
  KOAHelp::Initialize("", 0);
  KOAHelp::Show("");
  EXPECT_EQ(rec.events.back(), "end " + std::to_string(second));
  EXPECT_EQ(KOAHelp::hhProcessId, 0u);
  KOAHelp::Deinitialize();  // nothing left to end
  EXPECT_EQ(rec.events.size(), 4u);
}

// Whether process Pid is gone within a few seconds: ended and collected (a finished child that is not
// collected keeps its /proc entry).
bool GoneSoon(std::uint32_t Pid) {
  const fs::path entry = "/proc/" + std::to_string(Pid);
  for (int i = 0; i < 500 && fs::exists(entry); ++i) ::usleep(10000);
  return !fs::exists(entry);
}

// The real viewer: started as a process of our own and ended by the next request.
TEST_F(Help, EndsTheViewerItStarted) {
  KOAHelp::SetViewerHooks(nullptr, nullptr, nullptr);
  const Viewers installed({"xchm"}, "#!/bin/sh\nexec /bin/sleep 30\n");
  KOAHelp::Initialize(file, 0);
  KOAHelp::Show("");
  const auto pid = KOAHelp::hhProcessId;
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  KOAHelp::Show("");
  EXPECT_NE(KOAHelp::hhProcessId, pid);
  EXPECT_TRUE(GoneSoon(pid));
  const auto second = KOAHelp::hhProcessId;
  KOAHelp::Deinitialize();
  EXPECT_TRUE(GoneSoon(second));
}

// A page of a help file opens in the viewer found on PATH: xchm by the page's context number where
// the file has one, else by a URL of the file that names the page (any byte of the path that a URL
// cannot hold as it is escaped), kchmviewer by the page's path, and with neither the desktop's opener
// shows the file.
TEST(HelpViewer, ReachesThePageTheWayTheViewerFoundCan) {
  const std::string ts = "/opt/koa/KoaDiscTwinTS.chm";
  const std::string odd = "/home/zoë/DVD tools #2/100%/Koa.chm";
  const struct {
    std::vector<std::string> installed;
    std::string file;
    std::string page;
    int context;
    std::vector<std::string> command;
  } cases[] = {
      {{"xchm", "kchmviewer"}, ts, "/fixhelp/e55.htm", 55, {"xchm", "-c", "55", ts}},
      {{"xchm", "kchmviewer"}, ts, "/fixhelp/e55.htm", -1, {"xchm", "file:" + ts + "#xchm:/fixhelp/e55.htm"}},
      {{"xchm"},
       odd,
       "/TwinDisc/region.htm",
       -1,
       {"xchm", "file:/home/zo%C3%AB/DVD%20tools%20%232/100%25/Koa.chm#xchm:/TwinDisc/region.htm"}},
      {{"xchm"}, odd, "", -1, {"xchm", odd}},
      {{"kchmviewer"}, ts, "/fixhelp/e55.htm", 55, {"kchmviewer", "-showPage", "/fixhelp/e55.htm", ts}},
      {{"kchmviewer"}, ts, "", -1, {"kchmviewer", ts}},
      {{}, ts, "/fixhelp/e55.htm", 55, {"xdg-open", ts}},
  };
  for (const auto& c : cases) {
    const Viewers installed(c.installed);
    EXPECT_EQ(KOAHelp::ViewerCommand(c.file, c.page, c.context), c.command) << c.file << " " << c.page;
  }
}

// A viewer the user closes is collected as it ends: no finished child of the program waits for the
// next request.
TEST_F(Help, AViewerThatEndsLeavesNoProcessBehind) {
  KOAHelp::SetViewerHooks(nullptr, nullptr, nullptr);
  const Viewers installed({"xchm"}, "#!/bin/sh\nexit 0\n");
  KOAHelp::Initialize(file, 1);
  KOAHelp::Show("::/TwinDisc/region.htm");
  const auto pid = KOAHelp::hhProcessId;
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(GoneSoon(pid)) << "the ended viewer was left as a finished child";
  KOAHelp::Deinitialize();  // ends nothing: the viewer is gone
}

}  // namespace
