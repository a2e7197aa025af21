// The main window offscreen: construction on a given registry, the start timer with drives from a
// fake drive table, the shut-down, and the real engine and player on an authored DVD.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/common_data.h"
#include "app/koa_help.h"
#include "app/koa_registry.h"
#include "app/languages_form.h"
#include "app/msg_dlg.h"
#include "app/region.h"
#include "app/tests/ui/program_env.h"
#include "app/workflow/windows/input_size.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/windows/open_progress.h"
#include "common/testing/missing_tool.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/tests/test_env.h"
#include "platform/win32/shell/browse_dialog.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/process.h"

using namespace koa::vcl;
using namespace koa::engine;
namespace fs = std::filesystem;

namespace {

struct Env : ::testing::Environment {
  void SetUp() override { home = UseOwnRegistryAndHome("home"); }
  static inline std::string home;
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

void ClearSettings() {
  KOARegistry(HKEY_CURRENT_USER, MakerKeyPath).DeleteKey("DiscTwin");
}

void RunFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) Application->ProcessMessages();
}

// Pumps messages until `done` holds, for at most `ms`; whether it holds.
// A dialog hook that records each message's text and answers it with OK.
std::function<void(TfrmMsgDlg&)> RecordAndConfirm(std::vector<std::string>& Messages) {
  return [&Messages](TfrmMsgDlg& d) {
    Messages.push_back(d.Label1->Caption());
    d.SetModalResult(mrOk);
  };
}

bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    Application->ProcessMessages();
  }
  return true;
}

std::vector<std::string> Entries(TComboBox* c) {
  std::vector<std::string> v;
  for (int i = 0; i < c->Items()->Count(); ++i) v.push_back(c->Items()->Strings(i));
  return v;
}

std::vector<std::string> Rows(TListView* l) {
  std::vector<std::string> v;
  for (int i = 0; i < l->Items()->Count(); ++i) v.push_back(l->Items()->Item(i)->Caption());
  return v;
}

struct App {
  TApplication app{"test"};
  App() {
    app.SetTitle("KOA Disc Twin");
    app.CreateForm(dmCommon);
    app.CreateForm(frmMain);
    app.CreateForm(frmAbout);
  }
};

TEST(MainWindow, StartsFromTheStoredSettingsOrTheirDefaults) {
  const std::string videos = Env::home + "/Videos/KOA Disc Twin";
  struct Case {
    const char* name;
    std::function<void(KOARegistry&)> store;
    int mode;
    bool del_temp;
    bool log;
  } cases[] = {
      {"fresh", [](KOARegistry&) {}, 0, true, true},
      {"no log", [](KOARegistry& r) { r.WriteBool("Log", false); }, 0, true, false},
      {"mode 2, keep temp",
       [](KOARegistry& r) {
         r.WriteInteger("CopyType", 2);
         r.WriteBool("DelTemp", false);
       },
       2, false, true},
      {"mode out of range", [](KOARegistry& r) { r.WriteInteger("CopyType", 7); }, 0, true, true},
      {"mode as text", [](KOARegistry& r) { r.WriteString("CopyType", "3"); }, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    c.store(ProgramSettings());
    App a;
    frmMain->Show();  // the first show selects the mode in force
    EXPECT_EQ(frmMain->CurrentCopyMode, c.mode);
    EXPECT_EQ(frmMain->cmbMode->ItemIndex(), c.mode);
    EXPECT_EQ(frmMain->pnlTitlesLang->Visible(), c.mode == kCopyCustom);
    EXPECT_EQ(frmMain->chbDelTemp->Checked(), c.del_temp);
    EXPECT_EQ(frmMain->edTempFolder->Caption(), videos);
    EXPECT_EQ(frmMain->DataWriter->logFileEnabled, c.log ? -1 : 0);
    EXPECT_EQ(frmMain->DataWriter->logFileName.empty(), !c.log);
    // The fields the window starts with.
    EXPECT_FALSE(frmMain->FirstShow);  // the first show has run
    EXPECT_TRUE(frmMain->NoDvdOpened);
    EXPECT_TRUE(frmMain->TitleSelectEnabled);
    EXPECT_FALSE(frmMain->TreeChangeAllowed);
    EXPECT_EQ(frmMain->WriterDriveIndex, -1);
    EXPECT_EQ(frmMain->TroubleshootingViewerPid, 0u);
    EXPECT_EQ(frmMain->AppTitleText, "KOA Disc Twin");
    EXPECT_EQ(frmMain->cptOutputSize, "Set output size (MB)");
    EXPECT_EQ(frmMain->lblNoDVDTitles->Caption(), "No opened DVD!");
    EXPECT_EQ(frmMain->cmbInput->Hint().substr(0, 8), " Select ");
    EXPECT_EQ(frmMain->lblOutputSizeText->Caption(), "4370 MB");
    EXPECT_EQ(frmMain->PlayerLeft, 345);
    // The window is no taller than its controls: no empty strip under the bottom panel.
    EXPECT_EQ(frmMain->ClientHeight() - frmMain->pnlStart->Top() - frmMain->pnlStart->Height(), 4);
    EXPECT_EQ(frmMain->frameDVDPlayer->OpenProgressScale, 85);
  }
}

TEST(MainWindow, StartTimerListsTheDrivesAndSelectsTheFirstInBothLists) {
  ClearSettings();
  std::vector<koa::sys::OpticalDrive> drives(2);
  drives[0].device = "/dev/sr0";
  drives[0].vendor = "PIONEER";
  drives[0].model = "DVR-221";
  drives[0].firmware = "1.00";
  drives[1].device = "/dev/sr1";
  drives[1].vendor = "HL-DT-ST";
  drives[1].model = "GH24NS";
  drives[1].firmware = "LM01";
  TDataWriter4::SetDriveSource([&] { return drives; });
  {
    App a;
    frmMain->Show();
    // The start timer has run once the lists hold the drives and the first drive says it has no DVD.
    ASSERT_TRUE(WaitUntil([] {
      return !frmMain->tmrStart->Enabled() && frmMain->cmbInput->ItemIndex() == 1 &&
             frmMain->cmbOutput->ItemIndex() == 1 && frmMain->InputStatusText == "No DVD to copy";
    })) << "the start timer did not list the drives";
    const std::vector<std::string> want = {"Drives:", "/dev/sr0 : PIONEER DVR-221 1.00",
                                           "/dev/sr1 : HL-DT-ST GH24NS LM01", "HDD Folders:"};
    for (TComboBox* c :
         {static_cast<TComboBox*>(frmMain->cmbInput), static_cast<TComboBox*>(frmMain->cmbOutput)}) {
      auto e = Entries(c);
      ASSERT_EQ(e.size(), 5u);
      EXPECT_EQ(std::vector<std::string>(e.begin(), e.begin() + 4), want);
      EXPECT_EQ(c->ItemIndex(), 1);
    }
    EXPECT_EQ(Entries(frmMain->cmbInput).back(), "Open DVD from folder...");
    EXPECT_EQ(Entries(frmMain->cmbOutput).back(), "Copy DVD to folder...");
    EXPECT_EQ(EntryAt(*frmMain->cmbInput->Items(), 2)->Device, "/dev/sr1");
    EXPECT_EQ(frmMain->DriveCount, 2);
    EXPECT_FALSE(frmMain->StartupSelection);
    EXPECT_TRUE(frmMain->DeviceChangeEnabled);
    // No disc is mounted in the first drive: it opens nothing and says so beside the drive.
    EXPECT_TRUE(frmMain->NoDvdOpened);
    EXPECT_EQ(frmMain->InputStatusText, "No DVD to copy");
    EXPECT_EQ(frmMain->Caption().rfind("KOA Disc Twin ", 0), 0u);
    // Keys and the wheel never land on a caption.
    WORD key = VK_PRIOR;
    frmMain->cmbKeyDown(frmMain->cmbInput, key, {});
    EXPECT_EQ(frmMain->cmbInput->ItemIndex(), 1);
    key = VK_UP;
    frmMain->cmbKeyDown(frmMain->cmbInput, key, {});
    EXPECT_EQ(key, 0);
    EXPECT_EQ(frmMain->cmbInput->ItemIndex(), 1);
    bool allow = true;
    frmMain->cmbClickBeforeChange(frmMain->cmbInput, 3, allow);
    EXPECT_FALSE(allow);
  }
  TDataWriter4::SetDriveSource(nullptr);
}

TEST(MainWindow, ShutDownWritesTheModeAndKeepsFoldersItNeverLoaded) {
  ClearSettings();
  KOARegistry(HKEY_CURRENT_USER, std::string(ProgramKeyPath) + "PathsOutput")
      .WriteString("ItemPath0", "/kept/");
  {
    App a;  // destroyed before its start timer ran
    frmMain->SelectCopyModeItem(kCopyNoExtras);
    frmMain->chbDelTemp->SetChecked(false);
  }
  EXPECT_EQ(ProgramSettings().ReadIntegerOr("CopyType", -1), 1);
  EXPECT_FALSE(ProgramSettings().ReadBoolOr("DelTemp", true));
  EXPECT_EQ(KOARegistry(HKEY_CURRENT_USER, std::string(ProgramKeyPath) + "PathsOutput")
                .ReadStringOr("ItemPath0", ""),
            "/kept/");
}

// lsdvd's view of a DVD folder: per title its length and its audio languages and formats.
struct LsdvdTitle {
  std::string length;
  std::vector<std::string> audio;  // "en ac3"
};
std::vector<LsdvdTitle> Lsdvd(const std::string& folder) {
  std::vector<LsdvdTitle> titles;
  const std::string cmd = "lsdvd -a '" + folder + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return titles;
  char line[512];
  const std::regex title(R"(^Title: \d+, Length: (\d\d:\d\d:\d\d))");
  const std::regex audio(R"(Audio: \d+, Language: (\w+) .*Format: (\w+))");
  std::cmatch m;
  while (std::fgets(line, sizeof line, p)) {
    if (std::regex_search(line, m, title)) titles.push_back({m[1], {}});
    if (!titles.empty() && std::regex_search(line, m, audio))
      titles.back().audio.push_back(std::string(m[1]) + " " + std::string(m[2]));
  }
  ::pclose(p);
  return titles;
}

TEST(MainWindow, OpensAnAuthoredDvdAsLsdvdSeesItAndAppliesTheCopyModes) {
  std::string why;
  const std::string dvd = koa::engine::test::DvdFixture("pal", &why);
  if (dvd.empty()) GTEST_SKIP() << why;
  const auto ls = Lsdvd(dvd);
  if (ls.empty()) KOA_MISSING_TOOL("lsdvd is not installed");
  ClearSettings();
  App a;
  frmMain->Show();
  RunFor(200);
  // The first picture of the preview, timed from the open.
  QElapsedTimer since_open;
  qint64 first_picture_ms = -1;
  // The threads ready to run while the picture is awaited, sampled from /proc/loadavg: the load
  // average of the last minute lags behind a burst of work that starts with this check.
  double runnable_sum = 0;
  int runnable_samples = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (first_picture_ms >= 0) return;
    if (!frmMain->DVDPlayer->CurrentPicture().isNull()) {
      first_picture_ms = since_open.elapsed();
      return;
    }
    std::ifstream loadavg("/proc/loadavg");
    double l1, l5, l15;
    int running = 0;
    char slash;
    if (loadavg >> l1 >> l5 >> l15 >> running >> slash) {
      runnable_sum += running;
      ++runnable_samples;
    }
  });
  poll.start(2);
  since_open.start();
  frmMain->OpenSourcePath(dvd);
  RunFor(300);
  poll.stop();
  ASSERT_FALSE(frmMain->NoDvdOpened);
  std::printf("open to first preview picture: %lld ms\n", static_cast<long long>(first_picture_ms));
  EXPECT_GE(first_picture_ms, 0);
  // Within a second of an idle machine: on a machine whose processors are shared by more work than
  // they can run at once, a second of each one's time takes as much longer as the load is above them.
  double load = 0;
  if (getloadavg(&load, 1) != 1) load = 0;
  const double runnable = runnable_samples > 0 ? runnable_sum / runnable_samples : 0;
  const double cpus = std::max(1u, std::thread::hardware_concurrency());
  const double busy = std::max({1.0, load / cpus, runnable / cpus});
  // The second is the shipped build's; the address and undefined-behaviour checkers of the test build
  // make the same work about twice as slow.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kCheckedBuild = 2.0;
#else
  constexpr double kCheckedBuild = 1.0;
#endif
  EXPECT_LT(first_picture_ms, 1000 * busy * kCheckedBuild)
      << "load average " << load << ", " << runnable << " threads ready to run meanwhile, on " << cpus
      << " processors";
  // The titles as lsdvd lists them, under the menu row.
  std::vector<std::string> want = {"DVD Menu"};
  for (std::size_t t = 0; t < ls.size(); ++t)
    want.push_back("Title #" + std::to_string(t + 1) + " (" + ls[t].length + ")");
  EXPECT_EQ(Rows(frmMain->lvTitles), want);
  // The languages of each title, in stream order.
  const std::map<std::string, std::string> names = {
      {"en", "English"}, {"fr", "French"}, {"de", "Deutsch(German)"}};
  const std::map<std::string, std::string> codecs = {
      {"ac3", "AC3"}, {"mpeg1", "MPEG"}, {"mpeg2", "MPEG"}, {"lpcm", "LPCM"}};
  for (std::size_t t = 0; t < ls.size(); ++t) {
    frmMain->lvTitles->Items()->Item(static_cast<int>(t) + 1)->SetSelected(true);
    RunFor(50);
    std::vector<std::string> langs;
    for (const auto& s : ls[t].audio)
      langs.push_back(names.at(s.substr(0, 2)) + " " + codecs.at(s.substr(3)));
    EXPECT_EQ(Rows(frmMain->lvLang), langs) << "title " << t + 1;
    TTreeNode* node = frmMain->tvTitlesLang->Items()->GetFirstNode();
    for (std::size_t i = 0; i <= t; ++i) node = node->GetNextSibling();
    ASSERT_TRUE(node);
    ASSERT_EQ(node->Count(), static_cast<int>(langs.size()));
    for (int i = 0; i < node->Count(); ++i) EXPECT_EQ(node->Item(i)->Text(), langs[i]);
  }
  // The disc has its menu; the preview reports it.
  EXPECT_TRUE(frmMain->tvTitlesLang->Items()->GetFirstNode()->HasChildren());
  // The copy modes tick the titles from the engine's main title alone.
  ASSERT_FALSE(frmMain->MainTitleRows.empty());
  const int main_row = frmMain->MainTitleRows.front();
  auto checks = [&] {
    std::vector<bool> v;
    for (int r = 0; r < frmMain->lvTitles->Items()->Count(); ++r)
      v.push_back(frmMain->lvTitles->Items()->Item(r)->Checked());
    return v;
  };
  for (int mode : {kCopyNoExtras, kCopyMovieOnly, kCopyEntire}) {
    frmMain->SelectCopyModeItem(mode);
    std::vector<bool> want_checks;
    for (int r = 0; r < frmMain->lvTitles->Items()->Count(); ++r)
      want_checks.push_back(r == 0 ? mode != kCopyMovieOnly : mode == kCopyEntire || r == main_row);
    EXPECT_EQ(checks(), want_checks) << "mode " << mode;
  }
  // A real click on a title's box changes nothing: the mode decides.
  frmMain->SelectCopyModeItem(kCopyNoExtras);
  const int other = main_row == 1 ? 2 : 1;
  TRect r = frmMain->lvTitles->Items()->Item(other)->DisplayRect();
  int x = r.Left;
  while (x < r.Left + 40 &&
         !frmMain->lvTitles->GetHitTestInfoAt(x, r.Top + r.Height() / 2).Contains(htOnStateIcon))
    ++x;
  koa::vcl::testing::Click(frmMain->lvTitles, QPoint(x + 2, r.Top + r.Height() / 2));
  EXPECT_FALSE(frmMain->lvTitles->Items()->Item(other)->Checked());
  // Mode 3 shows the tree with every title ticked; "only the menu" fails the checks.
  frmMain->SelectCopyModeItem(kCopyCustom);
  EXPECT_TRUE(frmMain->pnlTitlesLang->Visible());
  EXPECT_EQ(frmMain->lblTitles->Caption(), "Titles and languages:");
  for (TTreeNode* n = frmMain->tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling())
    EXPECT_EQ(n->ImageIndex(), 1) << n->Text();
  EXPECT_EQ(frmMain->frameDVDPlayer->PlayState(), 1);
}

// Every control a screen reader reaches is named by its caption or by the label above it, never by
// its component name or a tooltip; the copy modes are named by their names.
// The "DVD Menu" list shows the DVD's menus also after the preview has lost its navigation (its
// server ended, as when it gives up under load during a copy).
TEST(MainWindow, TheMenuListKeepsTheMenusWhenThePreviewLosesItsNavigation) {
  std::string why;
  const std::string dvd = koa::engine::test::DvdFixture("pal", &why);
  if (dvd.empty()) GTEST_SKIP() << why;
  ClearSettings();
  App a;
  frmMain->Show();
  RunFor(200);
  frmMain->OpenSourcePath(dvd);
  ASSERT_TRUE(
      WaitUntil([] { return !frmMain->NoDvdOpened && frmMain->frameDVDPlayer->AvailableMenus() != 0; }));
  // The navigation servers of this process end.
  int killed = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    std::istringstream rest(close == std::string::npos ? "" : line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && line.find("(koa-dvdnav-ser") != std::string::npos)
      killed += kill(std::stoi(pid), SIGKILL) == 0;
  }
  ASSERT_GT(killed, 0) << "no navigation server ran";
  ASSERT_TRUE(WaitUntil([] { return frmMain->frameDVDPlayer->AvailableMenus() == 0; }))
      << "the preview did not notice that its navigation ended";
  // Title 1, then the menu row again: the list is filled anew.
  for (int row : {1, 0}) {
    frmMain->lvTitles->Items()->Item(row)->SetSelected(true);
    frmMain->lvTitles->SetItemFocused(frmMain->lvTitles->Items()->Item(row));
    RunFor(50);
  }
  ASSERT_EQ(frmMain->lvLang->Items()->Count(), 1);
  EXPECT_EQ(frmMain->lvLang->Items()->Item(0)->Caption(), "Root Menu");
}

// A DVD whose title set IFO is damaged and whose backup is sound opens from the backup, and the
// program says so with the open.
TEST(MainWindow, ADvdReadFromABackupIfoSaysSo) {
  std::string why;
  const std::string pal = koa::engine::test::DvdFixture("pal", &why);
  if (pal.empty()) GTEST_SKIP() << why;
  const std::string dvd = Env::home + "/backup-read";
  fs::remove_all(dvd);
  koa::engine::test::CopyTree(pal, dvd);
  {
    // Program 2 of the title's chain starts at cell 3 of its two: the backup holds the right map.
    std::fstream ifo(dvd + "/VIDEO_TS/VTS_01_0.IFO", std::ios::in | std::ios::out | std::ios::binary);
    ifo.seekp(0x110D);
    ifo.put(3);
  }
  ClearSettings();
  std::vector<std::string> messages;
  OnMsgDlgShown = RecordAndConfirm(messages);
  {
    App a;
    frmMain->Show();
    RunFor(200);
    frmMain->OpenSourcePath(dvd);
    EXPECT_TRUE(WaitUntil([&] { return !messages.empty(); }));
    EXPECT_FALSE(frmMain->NoDvdOpened);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("VTS_01_0.IFO is damaged (", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("); its backup VTS_01_0.BUP is read in its place"), std::string::npos)
        << messages[0];
  }
  OnMsgDlgShown = nullptr;
}

TEST(MainWindow, ControlsAreNamedByTheirCaptionsOrTheirLabels) {
  ClearSettings();
  App a;
  frmMain->Show();
  RunFor(100);
  auto name = [](QWidget* w) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
    return i ? i->text(QAccessible::Name).toStdString() : std::string();
  };
  std::function<void(QWidget*)> walk = [&](QWidget* w) {
    if (!w->isVisible()) return;
    if (TControl* c = TWinControl::FindControl(w); c && c->Widget() == w) {
      const std::string n = name(w);
      SCOPED_TRACE(c->Name() + " named \"" + n + "\"");
      if (!c->Name().empty()) {
        EXPECT_NE(n, c->Name());
      }
      if (!c->Hint().empty() && c->Hint().find(' ') != std::string::npos && c->Caption().empty()) {
        EXPECT_NE(n, c->Hint()) << "a tooltip as its name";
      }
      if (w->focusPolicy() & Qt::TabFocus) {
        EXPECT_FALSE(n.empty()) << "a control the keyboard reaches has no name";
      }
    }
    for (QObject* o : w->children())
      if (auto* child = qobject_cast<QWidget*>(o)) walk(child);
  };
  walk(frmMain->Widget());
  const std::pair<TControl*, const char*> named[] = {
      {frmMain->cmbInput, "Select input DVD (drive or HDD folder):"},
      {frmMain->cmbMode, "Copy mode:"},
      {frmMain->lvTitles, "Titles:"},
      {frmMain->lvLang, "Languages:"},
      {frmMain->cmbOutput, "Select output DVD (drive or HDD folder):"},
      {frmMain->edTempFolder, "Select folder for temporary files:"},
      {frmMain->cmbOutputSize, "Set output size (MB):"},
      {frmMain->btnStartCopy, "Start copying !"},
      {frmMain->chbDelTemp, "Delete temporary files after burning"},
  };
  // A combo box is read out by its entry on this platform (Qt names it by its current text); the
  // label's text is its own accessible name all the same.
  for (auto [control, want] : named)
    EXPECT_EQ((dynamic_cast<TComboBox*>(control) ? control->Widget()->accessibleName().toStdString()
                                                 : name(control->Widget())),
              want)
        << control->Name();
  auto* modes = static_cast<QComboBox*>(frmMain->cmbMode->Widget());
  std::vector<std::string> modeNames;
  for (int i = 0; i < modes->count(); ++i)
    modeNames.push_back(modes->itemData(i, Qt::AccessibleTextRole).toString().toStdString());
  EXPECT_EQ(modeNames,
            (std::vector<std::string>{"Entire DVD", "Without Extras", "Only Movie", "User Defined"}));
}

// Tab walks the window's controls in reading order down to "Start copying !", marking each one it
// stops on; Return on a focused button presses it.
TEST(MainWindow, TabReachesStartCopyingAndReturnPressesTheFocusedButton) {
  ClearSettings();
  App a;
  frmMain->Show();
  koa::vcl::testing::ShowAndWait(frmMain);
  frmMain->cmbInput->SetFocus();
  RunFor(20);
  std::vector<std::string> order;
  for (int i = 0; i < 40; ++i) {
    TControl* c = TWinControl::FindControl(QApplication::focusWidget());
    const std::string n = c ? c->Name() : "?";
    if (!order.empty() && n == order.front()) break;
    order.push_back(n);
    koa::vcl::testing::SendKey(frmMain, Qt::Key_Tab);
  }
  // No DVD is open: the title and language lists lie under their "No opened DVD!" covers and are
  // passed by.
  const std::vector<std::string> reading = {"cmbInput",      "btnOpenSource", "cmbMode",       "cmbOutput",
                                            "btnOpenDest",   "edTempFolder",  "btnBrowseTemp", "chbDelTemp",
                                            "cmbOutputSize", "btnStartCopy"};
  for (const char* covered : {"lvTitles", "lvLang"})
    EXPECT_EQ(std::find(order.begin(), order.end(), covered), order.end()) << covered << " under its cover";
  std::string joined;
  for (const auto& n : order) joined += n + " ";
  std::size_t at = 0;
  for (const auto& want : reading) {
    auto it = std::find(order.begin() + at, order.end(), want);
    ASSERT_NE(it, order.end()) << want << " is not reached in reading order: " << joined;
    at = static_cast<std::size_t>(it - order.begin());
  }
  // Return on the focused start button runs the checks: with no DVD open, their first message.
  std::vector<std::string> shown;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    shown.push_back(d.Label1->Caption());
    TfrmMsgDlg* dlg = &d;
    QTimer::singleShot(0, [dlg] { dlg->MyButton1->Click(); });
  };
  frmMain->btnStartCopy->SetFocus();
  RunFor(20);
  koa::vcl::testing::SendKey(frmMain, Qt::Key_Return);
  RunFor(50);
  OnMsgDlgShown = nullptr;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("No DVD for copying"), std::string::npos) << shown[0];
}

// The size list walked with the arrow keys: "Custom..." first starts at the preset passed last; a
// size typed there comes back whenever "Custom..." is chosen again, through the presets on the way.
TEST(MainWindow, CustomOutputSizeKeepsWhatTheUserTyped) {
  ClearSettings();
  App a;
  frmMain->Show();
  koa::vcl::testing::ShowAndWait(frmMain);
  auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    koa::vcl::testing::SendKey(frmMain, k, m);
    RunFor(10);
  };
  frmMain->cmbOutputSize->SetFocus();
  RunFor(20);
  key(Qt::Key_Down);  // Double-Layer
  key(Qt::Key_Down);  // Custom...
  ASSERT_EQ(frmMain->cmbOutputSize->ItemIndex(), 2);
  EXPECT_TRUE(frmMain->spOutputSize->Visible());
  EXPECT_EQ(frmMain->spOutputSize->Value(), 7900);
  frmMain->spOutputSize->SetFocus();
  RunFor(20);
  key(Qt::Key_A, Qt::ControlModifier);
  key(Qt::Key_1);
  key(Qt::Key_2);
  EXPECT_EQ(frmMain->spOutputSize->Value(), 12);
  frmMain->cmbOutputSize->SetFocus();
  RunFor(20);
  key(Qt::Key_Up);  // Double-Layer
  EXPECT_EQ(frmMain->OutputSizeMB(), 7900);
  EXPECT_FALSE(frmMain->spOutputSize->Visible());
  key(Qt::Key_Up);  // Standard
  EXPECT_EQ(frmMain->OutputSizeMB(), 4370);
  key(Qt::Key_Down);
  key(Qt::Key_Down);  // Custom... again
  ASSERT_EQ(frmMain->cmbOutputSize->ItemIndex(), 2);
  EXPECT_TRUE(frmMain->spOutputSize->Visible());
  EXPECT_EQ(frmMain->spOutputSize->Value(), 12);
  EXPECT_EQ(frmMain->OutputSizeMB(), 12);
}

// In the user-defined mode the tree ends where the title list ends and "Copy with menu" shows below
// it, inside the tree's panel.
TEST(MainWindow, UserDefinedModeShowsTheWholeTreeAndCopyWithMenu) {
  ClearSettings();
  App a;
  frmMain->Show();
  frmMain->SelectCopyModeItem(kCopyCustom);
  RunFor(20);
  ASSERT_TRUE(frmMain->pnlTitlesLang->Visible());
  const int panel = frmMain->pnlTitlesLang->Height();
  EXPECT_EQ(frmMain->pnlTitlesLang->Top() + frmMain->pnlTVTitlesLang->Height(),
            frmMain->pnlLVTitles->Top() + frmMain->pnlLVTitles->Height());
  EXPECT_LE(frmMain->pnlTVTitlesLang->Top() + frmMain->pnlTVTitlesLang->Height(),
            frmMain->chbWithMenu->Top());
  EXPECT_LE(frmMain->chbWithMenu->Top() + frmMain->chbWithMenu->Height(), panel);
  EXPECT_TRUE(frmMain->chbWithMenu->Showing());
}

// The licence agreement beside the program is named where the About box looks for it, unless an
// existing one is named there already.
TEST(MainWindow, ShowsTheLicenceAgreementNamedElseTheOneBesideTheProgram) {
  const std::string beside =
      fs::path(koa::sys::ExecutablePath()).replace_filename("License Agreement.rtf").string();
  if (!fs::exists(beside)) GTEST_SKIP() << "no licence agreement beside " << koa::sys::ExecutablePath();
  KOARegistry maker(HKEY_LOCAL_MACHINE, MakerKeyPath);
  const std::string other = Env::home + "/other licence.rtf";
  std::ofstream(other) << "{\\rtf1 other}";
  for (const auto& [stored, want] : {std::pair<std::string, std::string>{"", beside},
                                     {Env::home + "/missing.rtf", beside},
                                     {other, other}}) {
    maker.WriteString("PathToLicence", stored);
    EXPECT_EQ(TfrmMain::LicenceAgreement(), want) << "named: " << stored;
  }
  maker.DeleteValue("PathToLicence");
}

// A disc without menus goes from its first play straight into its first title: the status line
// names the title and its length, not a menu of no length.
TEST(PreviewFrame, ADiscWithoutMenusShowsTheTitleItPlays) {
  std::string why;
  const std::string dvd = koa::engine::test::DvdFixture("ntsc", &why);
  if (dvd.empty()) GTEST_SKIP() << why;
  ClearSettings();
  App a;
  frmMain->Show();
  frmMain->OpenSourcePath(dvd);
  TframePlayer* f = frmMain->frameDVDPlayer;
  auto showsTitle = [f] {
    return f->lblName->Caption() == "Title #1" && f->lblDuration->Caption() != "00:00:00";
  };
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 20000 && !(f->PlayerInitialised && showsTitle())) Application->ProcessMessages();
  EXPECT_TRUE(f->PlayerInitialised);
  EXPECT_EQ(f->lblName->Caption(), "Title #1");
  EXPECT_NE(f->lblDuration->Caption(), "00:00:00");
  f->Play();
  RunFor(300);
  EXPECT_EQ(f->PlayState(), 1);
  EXPECT_TRUE(showsTitle()) << f->lblName->Caption() << " " << f->lblDuration->Caption();
}

// The temporary folder's dialog disables OK for a selection that is no existing folder on a fixed
// or RAM disk, and shows the path of every other; the chosen folder becomes the temporary folder.
TEST(MainWindow, TempFolderDialogDisablesOkForFoldersThatCannotHoldTheCopy) {
  ClearSettings();
  App a;
  const std::string good = Env::home + "/scratch-temp";
  fs::create_directories(good);
  std::ofstream(good + "/a-file") << "x";
  struct Window : BrowseWindow {
    int enable_ok = -1;
    std::string status, selection;
    std::intptr_t SendMessage(UINT msg, std::uintptr_t, std::intptr_t lParam) override {
      if (msg == BFFM_ENABLEOK) enable_ok = static_cast<int>(lParam);
      if (msg == BFFM_SETSTATUSTEXTA) status = reinterpret_cast<const char*>(lParam);
      if (msg == BFFM_SETSELECTIONA) selection = reinterpret_cast<const char*>(lParam);
      return 0;
    }
    void MakeTopMost() override {}
  };
  const struct {
    std::string path;
    bool ok;
  } rows[] = {{good, true}, {good + "/gone", false}, {good + "/a-file", false}, {"computer:///", false}};
  std::vector<Window> seen(std::size(rows));
  std::string start;
  koa::shell::SetBrowseForFolderHook([&](BROWSEINFO& bi) -> LPITEMIDLIST {
    Window first;
    bi.lpfn(&first, BFFM_INITIALIZED, 0, bi.lParam);
    start = first.selection;
    for (size_t i = 0; i < std::size(rows); ++i) {
      LPITEMIDLIST pidl = koa::shell::ParseAbsolute(rows[i].path);
      bi.lpfn(&seen[i], BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(pidl), bi.lParam);
      CoTaskMemFree(pidl);
    }
    return koa::shell::ParseAbsolute(good);
  });
  frmMain->btnBrowseTempClick(frmMain->btnBrowseTemp);
  koa::shell::SetBrowseForFolderHook(nullptr);
  EXPECT_EQ(start, Env::home + "/Videos/KOA Disc Twin");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(seen[i].enable_ok, rows[i].ok ? -1 : 0);
    EXPECT_EQ(seen[i].status, rows[i].ok ? rows[i].path : "");
  }
  EXPECT_EQ(frmMain->edTempFolder->Caption(), good);
  EXPECT_EQ(ProgramSettings().ReadStringOr("LastPathTemp", ""), good);
}

// The two Browse buttons' dialogs say what the folder is for: a DVD to open, the copy's output.
TEST(MainWindow, SourceAndTargetFolderDialogsSayWhatTheyChoose) {
  ClearSettings();
  App a;
  std::vector<std::string> titles;
  koa::shell::SetBrowseForFolderHook([&](BROWSEINFO& bi) -> LPITEMIDLIST {
    titles.push_back(bi.lpszTitle);
    return nullptr;
  });
  frmMain->btnOpenSourceClick(frmMain->btnOpenSource);
  frmMain->btnOpenDestClick(frmMain->btnOpenDest);
  koa::shell::SetBrowseForFolderHook(nullptr);
  EXPECT_EQ(titles, (std::vector<std::string>{"Select DVD folder", "Select output folder"}));
}

bool OnPath(const std::string& tool) {
  std::stringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// The command line of a running process of ours, arguments joined by spaces ("" once it has ended
// and been collected).
// (Read with read(2): the process may end between the open and the read, which then fails, and a
// stream would throw.)
std::string CommandLine(pid_t pid) {
  std::string s;
  const int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0) s.clear();
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The troubleshooting page of a writer error opens in the compiled-help viewer, a process of our
// own; the next page ends the viewer shown before, and so does the window's end, each through the
// process's handle, leaving no process behind.
TEST(MainWindow, TroubleshootingPagesOpenInTheViewerThatTheNextPageAndTheEndClose) {
  if (!OnPath("xchm") || !OnPath("Xvfb")) KOA_MISSING_TOOL("xchm or Xvfb is not installed");
  // The viewer shows on a private X server (the window under test stays offscreen).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto x = koa::sys::Process::Start(
      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset"});
  close(fds[1]);
  ASSERT_TRUE(x);
  struct EndServer {
    koa::sys::Process& p;
    int fd;
    ~EndServer() {
      close(fd);
      p.Terminate();
      p.Wait(std::chrono::seconds(5));
    }
  } end_server{*x, fds[0]};
  std::string display;
  pollfd pfd{fds[0], POLLIN, 0};
  char buf[32];
  while (display.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    display.append(buf, n);
  }
  ASSERT_NE(display.find('\n'), std::string::npos) << "the X server did not start";
  const char* was = getenv("DISPLAY");
  const std::string old_display = was ? was : "";
  setenv("DISPLAY", (":" + display.substr(0, display.find('\n'))).c_str(), 1);
  struct RestoreDisplay {
    std::string old;
    ~RestoreDisplay() { old.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", old.c_str(), 1); }
  } restore{old_display};

  // xchm reaches a page of the troubleshooting file by the context number it carries: the code.
  const std::string file = fs::path(koa::sys::ExecutablePath()).parent_path().string() + "/KoaDiscTwinTS.chm";
  auto shows = [&file](pid_t pid, int code) {
    // Started from its argument vector: the viewer, the page's number and the file.
    const std::string want = "xchm -c " + std::to_string(code) + " " + file + " ";
    for (int i = 0; i < 500 && CommandLine(pid) != want; ++i) RunFor(10);
    return CommandLine(pid) == want;
  };
  ClearSettings();
  pid_t first = 0, second = 0;
  {
    App a;
    frmMain->ShowTroubleshootingTopic(5);
    first = static_cast<pid_t>(frmMain->TroubleshootingViewerPid);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(shows(first, 5));
    RunFor(300);
    EXPECT_FALSE(CommandLine(first).empty()) << "the viewer did not stay open";
    frmMain->ShowTroubleshootingTopic(7);
    second = static_cast<pid_t>(frmMain->TroubleshootingViewerPid);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(CommandLine(first), "");
    EXPECT_TRUE(shows(second, 7));
    // A viewer the user closes is collected as it ends, not left a finished child until the next.
    const std::string proc = "/proc/" + std::to_string(second);
    ::kill(second, SIGKILL);
    for (int i = 0; i < 500 && fs::exists(proc); ++i) RunFor(10);
    EXPECT_FALSE(fs::exists(proc)) << "the closed viewer was left behind";
  }
  EXPECT_EQ(CommandLine(second), "");
}

// The main window, the open-progress window and the output-size dialog each carry the drop shadow
// drawn from the program's skin.
TEST(MainWindow, ItsWindowsCarryTheSkinsDropShadow) {
  ClearSettings();
  App a;
  TfrmOpenProgress progress(&a.app);
  ASSERT_TRUE(frmInputSize);
  for (TComponent* form : std::initializer_list<TComponent*>{frmMain, &progress, frmInputSize}) {
    SCOPED_TRACE(form->Name());
    auto* shadow = dynamic_cast<koa::components::TZUTFormShadow*>(form->FindComponent("ZUTFormShadow"));
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->SkinData(), ProgramSkin());
    EXPECT_EQ(shadow->SkinDataName(), "FormShadow");
    EXPECT_EQ(shadow->Alpha(), 255);
  }
}

// The program-wide keys as the window system delivers them, through the application's message hook.
TEST(MainWindow, KeysActThroughTheMessageHook) {
  ClearSettings();
  const std::string help = Env::home + "/KoaDiscTwin.chm";
  std::ofstream(help) << "help";
  std::vector<std::vector<std::string>> started;
  KOAHelp::SetViewerHooks(
      [&](const std::vector<std::string>& argv) {
        started.push_back(argv);
        return 4242u;
      },
      [](std::uint32_t) {}, nullptr);
  App a;
  KOAHelp::Initialize(help, 0);
  frmMain->Show();
  frmMain->SetActiveControl(frmMain->edTempFolder);
  std::vector<WORD> reached;
  frmMain->edTempFolder->OnKeyDown = [&](TObject*, WORD& k, TShiftState) {
    if (k != VK_CONTROL) reached.push_back(k);
  };
  struct Row {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    bool reaches_control;
    int mode;
    bool full_screen;
  };
  const Row rows[] = {
      {Qt::Key_3, Qt::ControlModifier, false, 2, false},     // Ctrl+3: mode 2
      {Qt::Key_Left, Qt::ControlModifier, false, 2, false},  // nothing plays: consumed, no seek
      {Qt::Key_Escape, Qt::NoModifier, true, 2, false},      // normal view: the control gets it
      {Qt::Key_F, Qt::ControlModifier, false, 2, true},      // Ctrl+F: full screen
      {Qt::Key_Escape, Qt::NoModifier, false, 2, false},     // and back
      {Qt::Key_1, Qt::ControlModifier, false, 0, false},
      {Qt::Key_F1, Qt::ControlModifier, false, 0, false},  // help, also with Ctrl
  };
  for (const auto& r : rows) {
    reached.clear();
    koa::vcl::testing::SendKey(frmMain, r.key, r.mods);
    RunFor(20);
    EXPECT_EQ(!reached.empty(), r.reaches_control) << r.key;
    EXPECT_EQ(frmMain->CurrentCopyMode, r.mode) << r.key;
    EXPECT_EQ(frmMain->frameDVDPlayer->Left() == 0, r.full_screen) << r.key;
  }
  EXPECT_EQ(frmMain->frameDVDPlayer->Left(), frmMain->PlayerLeft);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].back(), help);
  KOAHelp::SetViewerHooks(nullptr, nullptr, nullptr);
}

// The full-screen button shows while the pointer is over the picture, and not while another window
// of the program is up over the main window, the region notice among them.
TEST(MainWindow, FullScreenButtonShowsOverThePictureWithNoOtherWindowUp) {
  ClearSettings();
  App a;
  koa::vcl::testing::ShowAndWait(frmMain);
  TControl* picture = frmMain->frameDVDPlayer->pnlPlayer;
  const QPoint middle(picture->Width() / 2, picture->Height() / 2);
  koa::vcl::testing::MoveMouse(picture, middle);
  EXPECT_TRUE(frmMain->pnlFullScreen->Visible());
  // The small button says what it does, as a tooltip and to a screen reader.
  QWidget* button = frmMain->btnFullScreen->Widget();
  EXPECT_EQ(button->toolTip().toStdString(), "Fullscreen view");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).toStdString(),
            "Fullscreen view");
  koa::vcl::testing::MoveMouse(frmMain->lvTitles, QPoint(5, 5));
  EXPECT_FALSE(frmMain->pnlFullScreen->Visible());
  frmRegion = new TfrmRegion(&a.app);
  frmRegion->Show();
  RunFor(20);
  koa::vcl::testing::MoveMouse(picture, middle);
  EXPECT_FALSE(frmMain->pnlFullScreen->Visible()) << "shown under the region notice";
  delete frmRegion;
  frmRegion = nullptr;
  koa::vcl::testing::MoveMouse(picture, middle + QPoint(1, 1));
  EXPECT_TRUE(frmMain->pnlFullScreen->Visible());
}

// A folder that cannot be opened gives one message per user action, and the list never names a DVD
// that is not open.
TEST(MainWindow, AFolderThatFailsToOpenGivesOneMessagePerAction) {
  ClearSettings();
  const std::string broken = Env::home + "/broken";
  fs::create_directories(broken + "/VIDEO_TS");
  std::ofstream(broken + "/VIDEO_TS/VIDEO_TS.IFO") << "not an IFO";
  KOARegistry(HKEY_CURRENT_USER, std::string(ProgramKeyPath) + "PathsInput").WriteString("ItemPath0", broken);
  std::vector<std::string> messages;
  OnMsgDlgShown = RecordAndConfirm(messages);
  {
    App a;
    frmMain->Show();
    // The start selects the recent folder, which fails once.
    EXPECT_TRUE(WaitUntil([&] { return !frmMain->tmrStart->Enabled() && !messages.empty(); }));
    // The message says why, as the engine names it.
    EXPECT_EQ(messages,
              std::vector<std::string>{
                  "DVD opening error.\n\nthe DVD is damaged: VIDEO_TS.IFO and its backup are not IFOs"});
    // Entry 1 is the folder that failed: the list shows its browse entry (after the recent caption,
    // the folder and the "HDD Folders:" caption), as nothing is open.
    EXPECT_EQ(frmMain->cmbInput->ItemIndex(), 3);
    messages.clear();
    // Another folder fails: entry 1 is opened again, and fails without a second message.
    frmMain->OpenSourcePath(Env::home + "/nowhere");
    EXPECT_TRUE(WaitUntil([&] { return !messages.empty(); }));
    EXPECT_EQ(messages, std::vector<std::string>{"DVD opening error.\n\ncannot open " + Env::home +
                                                 "/nowhere/VIDEO_TS"});
    EXPECT_TRUE(frmMain->NoDvdOpened);
    EXPECT_EQ(frmMain->cmbInput->ItemIndex(), 3);
    EXPECT_FALSE(frmMain->InputClickRunning);
  }
  OnMsgDlgShown = nullptr;
}

TEST(MainWindow, GradientColumnsAreTruncatedSteps) {
  TBitmap b(10, 1);
  TfrmMain::FillHorizontalGradient(b.Canvas(), clBlack, Rect(0, 0, 10, 1), static_cast<TColor>(0xF7F7F7));
  const int want[] = {0, 24, 49, 74, 98, 123, 148, 172, 197, 222};
  for (int x = 0; x < 10; ++x) {
    const TColor c = b.Pixel(x, 0);
    EXPECT_EQ(c & 0xFF, want[x]) << x;
    EXPECT_EQ((c >> 8) & 0xFF, want[x]) << x;
    EXPECT_EQ((c >> 16) & 0xFF, want[x]) << x;
  }
}

// A player control that records what the frame asks of it: a title of 10 s playing at 2 s.
struct RecordingPlayer : koa::dvdplayer::IDVDPlayerCtrl3 {
  std::vector<std::string>* calls;
  double position = 2000;
  explicit RecordingPlayer(std::vector<std::string>* c) : calls(c) {}
  HRESULT OpenFolder(const std::string&) override { return S_OK; }
  HRESULT CloseFolder() override { return S_OK; }
  HRESULT Play() override { return calls->push_back("play"), S_OK; }
  HRESULT Pause() override { return calls->push_back("pause"), S_OK; }
  HRESULT Seek(double Ms) override {
    position = Ms;
    calls->push_back("seek " + std::to_string(static_cast<int>(Ms)));
    return S_OK;
  }
  HRESULT SeekToTitleChapter(LONG, LONG) override { return S_OK; }
  HRESULT AudioGetStreams(std::vector<std::int32_t>*) override { return E_FAIL; }
  HRESULT GetAspect(LONG* X, LONG* Y) override { return *X = 4, *Y = 3, S_OK; }
  HRESULT SetAspect(LONG, LONG) override { return S_OK; }
  HRESULT MenuRoot() override { return S_OK; }
  HRESULT MenuChapter() override { return S_OK; }
  HRESULT MenuAudio() override { return S_OK; }
  HRESULT MenuSubPicture() override { return S_OK; }
  HRESULT MenuAngle() override { return S_OK; }
  HRESULT MouseActivate(LONG, LONG) override { return S_OK; }
  HRESULT MouseSelect(LONG, LONG) override { return S_OK; }
  HRESULT GetProperty(int Id, double* V) override {
    *V = Id == koa::dvdplayer::kDispIdDuration     ? 10000
         : Id == koa::dvdplayer::kDispIdPosition   ? position
         : Id == koa::dvdplayer::kDispIdVolume     ? 30000
         : Id == koa::dvdplayer::kDispIdTitleCount ? 1
                                                   : 0;
    return S_OK;
  }
  HRESULT PutProperty(int Id, double V) override {
    calls->push_back("put " + std::to_string(Id) + " " + std::to_string(static_cast<int>(V)));
    return S_OK;
  }
  void SetEvents(koa::dvdplayer::PlayerEvents) override {}
};

// The preview shows a 720x576 picture in a few hundred pixels: lines two rows thick (a menu
// button's highlight frame, the edges of subtitle letters) must not fall between the rows the
// scaling takes. A menu's highlight showed its top edge and sides and lost its bottom edge.
TEST(PreviewFrame, ThinLinesOfThePictureSurviveTheScaleToThePreview) {
  std::vector<std::string> calls;
  struct EventsPlayer : RecordingPlayer {
    using RecordingPlayer::RecordingPlayer;
    koa::dvdplayer::PlayerEvents events;
    void SetEvents(koa::dvdplayer::PlayerEvents e) override { events = std::move(e); }
  };
  EventsPlayer* player = nullptr;
  TCDVDPlayerCtrl3::SetFactory([&] {
    auto p = std::make_unique<EventsPlayer>(&calls);
    player = p.get();
    return p;
  });
  struct Reset {
    ~Reset() { TCDVDPlayerCtrl3::SetFactory(nullptr); }
  } reset;
  TApplication app("test");
  TForm form(&app);
  form.SetBounds(0, 0, 320, 240);
  auto* control = new TCDVDPlayerCtrl3(&form);
  control->SetParent(&form);
  control->SetBounds(0, 0, 304, 228);
  ASSERT_NE(control->ControlInterface(), nullptr);
  ASSERT_NE(player, nullptr);
  koa::vcl::testing::ShowAndWait(&form);
  // White lines two rows thick on black, every 25 rows.
  constexpr int kW = 720, kH = 576;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 4, 0);
  std::vector<int> lines;
  for (int y = 100; y + 1 < kH - 50; y += 25) {
    lines.push_back(y);
    std::fill(rgb.begin() + static_cast<std::ptrdiff_t>(y) * kW * 4,
              rgb.begin() + static_cast<std::ptrdiff_t>(y + 2) * kW * 4, 0xFF);
  }
  player->events.OnFrame(rgb.data(), kW, kH, kW * 4, 4, 3);
  QElapsedTimer waited;
  waited.start();
  while (control->CurrentPicture().isNull() && waited.elapsed() < 10000) Application->ProcessMessages();
  ASSERT_FALSE(control->CurrentPicture().isNull());
  const QImage shown = control->Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.height(), 228);
  for (int y : lines) {
    // The preview rows the line falls on, and the one either side.
    const int at = (2 * y + 2) * shown.height() / (2 * kH);
    int brightest = 0;
    for (int r = std::max(0, at - 1); r <= std::min(shown.height() - 1, at + 1); ++r)
      brightest = std::max(brightest, qGray(shown.pixel(shown.width() / 2, r)));
    EXPECT_GE(brightest, 60) << "the line at picture row " << y << " is gone from preview row " << at;
  }
}

TEST(PreviewFrame, SeekBarPausesJumpsToThePressDragsAndPlaysOnAtTheRelease) {
  std::vector<std::string> calls;
  TCDVDPlayerCtrl3::SetFactory([&] { return std::make_unique<RecordingPlayer>(&calls); });
  struct Reset {
    ~Reset() { TCDVDPlayerCtrl3::SetFactory(nullptr); }
  } reset;
  TApplication app("test");
  TForm form(&app);
  form.SetBounds(0, 0, 420, 300);
  auto* control = new TCDVDPlayerCtrl3(&form);
  control->SetParent(&form);
  auto* frame = new TframePlayer(&form);
  frame->SetParent(&form);
  frame->SetBounds(0, 0, 400, 279);
  frame->AttachPlayer(control);
  EXPECT_EQ(frame->frVolume->Position(), 30000);
  // Every pixel of the thumb's way is one value.
  frame->sldPos->SetWidth(frame->sldPos->Width() + 10);
  const int max = frame->sldPos->Max();
  EXPECT_EQ(max, frame->sldPos->TrackWidth() - frame->sldPos->ThumbWidth());
  frame->OpenKind = 11;
  frame->Play();
  koa::vcl::testing::ShowAndWait(&form);
  ASSERT_TRUE(frame->sldPos->Enabled());
  calls.clear();
  QWidget* bar = frame->sldPos->Widget();
  const int y = frame->sldPos->Height() / 2;
  // A press far right of the thumb: pause, the thumb jumps under the pointer, the preview seeks there.
  const int x = frame->sldPos->Width() * 3 / 4;
  QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
  EXPECT_TRUE(frame->Seeking);
  EXPECT_EQ(frame->sldPos->Position(), frame->sldPos->ValueAt(x));
  const int at = static_cast<int>(10000.0 / max * frame->sldPos->ValueAt(x));
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "seek " + std::to_string(at)}));
  EXPECT_TRUE(frame->sldPos->Dragging());
  // The bar keeps dragging: a move seeks again; the timer does not move the thumb meanwhile.
  calls.clear();
  QTest::mouseMove(bar, QPoint(x - 20, y));
  Application->ProcessMessages();
  EXPECT_EQ(frame->sldPos->Position(), frame->sldPos->ValueAt(x - 20));
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "seek " + std::to_string(static_cast<int>(10000.0 / max * frame->sldPos->ValueAt(x - 20)))}));
  frame->tmrTimeTimer(nullptr);
  EXPECT_EQ(frame->sldPos->Position(), frame->sldPos->ValueAt(x - 20));
  // The release plays on, as it was playing before the press.
  calls.clear();
  QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(x - 20, y));
  EXPECT_FALSE(frame->Seeking);
  EXPECT_FALSE(frame->sldPos->Dragging());
  EXPECT_EQ(calls, (std::vector<std::string>{"play"}));
  // Paused, a click seeks and stays paused.
  frame->Pause();
  calls.clear();
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(2, y));
  EXPECT_EQ(frame->sldPos->Position(), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "seek 0"}));
  EXPECT_EQ(frame->PlayState(), 2);
  // The volume bar takes the value under the press and follows the drag.
  calls.clear();
  QWidget* vol = frame->frVolume->Widget();
  const int vw = frame->frVolume->Width();
  QTest::mousePress(vol, Qt::LeftButton, Qt::NoModifier, QPoint(vw / 4, y));
  EXPECT_EQ(frame->frVolume->Position(), 65535 * (vw / 4) / vw);
  EXPECT_TRUE(frame->frVolume->Dragging());
  QTest::mouseRelease(vol, Qt::LeftButton, Qt::NoModifier, QPoint(vw / 4, y));
  EXPECT_EQ(calls, (std::vector<std::string>{"put 350 " + std::to_string(65535 * (vw / 4) / vw)}));
}

TEST(PreviewFrame, TimesStreamsAndTheOpenProgressWindow) {
  const struct {
    double ms;
    const char* text;
  } times[] = {{3723000, "01:02:03"}, {0, "00:00:00"}, {360000000, "100:00:00"}, {-5, "00:00:00"}};
  for (const auto& t : times) EXPECT_EQ(FormatTime(t.ms), t.text);
  EXPECT_EQ(UsableAudioStreams({0x656E | 1 << 16, 0x6672, 0x6465 | 1 << 16}),
            (std::vector<std::uint16_t>{0x656E, 0x6465}));
  TApplication app("test");
  TfrmOpenProgress p(&app);
  const struct {
    int in, gauge;
    const char* text;
  } percents[] = {{-5, 0, "0%"}, {150, 1000, "100%"}, {42, 420, "42%"}};
  for (const auto& c : percents) {
    p.SetPercent(c.in);
    EXPECT_EQ(p.sldProgress->Position(), c.gauge);
    EXPECT_EQ(p.lblPercent->Caption(), c.text);
  }
  // The file label keeps its width and shows a long path shortened to it, a short one whole.
  const std::string shortPath = "/media/dvd/VIDEO_TS/VIDEO_TS.IFO";
  std::string longPath = "/home/user";
  for (int i = 0; i < 12; ++i) longPath += "/a folder of DVD copies " + std::to_string(i);
  longPath += "/VIDEO_TS/VIDEO_TS.IFO";
  p.ShowFile(shortPath);
  EXPECT_EQ(p.lblFile->Caption(), shortPath);
  EXPECT_EQ(p.lblFile->Width(), 428);
  p.ShowFile(longPath);
  const std::string shown = p.lblFile->Caption();
  EXPECT_EQ(p.lblFile->Width(), 428);
  EXPECT_EQ(shown.rfind("/.../", 0), 0u) << shown;
  EXPECT_TRUE(shown.ends_with("/a folder of DVD copies 11/VIDEO_TS/VIDEO_TS.IFO")) << shown;
  TCanvas* canvas = p.lblFile->Canvas();
  canvas->Font()->Assign(*p.lblFile->Font());
  EXPECT_LE(canvas->TextWidth(shown), 428);
  // A video-file component's progress goes into the gauge as it comes; a cancel is passed back.
  TframePlayer* frame = nullptr;
  {
    bool cancel = false;
    frmOpenProgress = &p;
    TForm host(&app);
    frame = new TframePlayer(&host);
    frame->videoFileProcessVideoFile(frame, 1, 37, cancel);
    EXPECT_EQ(p.sldProgress->Position(), 37);
    EXPECT_EQ(p.lblPercent->Caption(), "37%");
    EXPECT_FALSE(cancel);
    p.Cancelled = true;
    frame->videoFileProcessVideoFile(frame, 1, 60, cancel);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(p.sldProgress->Position(), 37);
    p.Cancelled = false;
    frmOpenProgress = nullptr;
  }
  // The close box asks to cancel while the open runs, and never closes the window.
  p.Show();
  p.Close();
  EXPECT_TRUE(p.Cancelled);
  EXPECT_TRUE(p.Visible());
  p.Cancelled = false;
  p.btnCancel->SetEnabled(false);
  p.Close();
  EXPECT_FALSE(p.Cancelled);
  EXPECT_TRUE(p.Visible());
}

}  // namespace
