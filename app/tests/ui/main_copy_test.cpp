// Starting a copy from the main window and its result, offscreen with the real engine, the real
// copy-job window and the real writer on a file-backed pseudo-drive, over an authored DVD.
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/common_data.h"
#include "app/koa_registry.h"
#include "app/msg_dlg.h"
#include "app/shared_helpers.h"
#include "app/tests/ui/program_env.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/main_form.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"
#include "platform/vcl/forms.h"
#include "platform/win32/system/files.h"

using namespace koa::vcl;
using namespace koa::engine;
namespace fs = std::filesystem;

namespace {

struct Env : ::testing::Environment {
  void SetUp() override {
    home = UseOwnRegistryAndHome("copy-home");
    image = home + "/blank-dvd-r.iso";
    std::ofstream(image + ".media") << "profile=0x11\nstate=blank\ncapacity=2298496\n";
    setenv("KOA_WRITER_DRIVES", ("stdio:" + image).c_str(), 1);
  }
  static inline std::string home, image;
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Runs the message loop until done() holds or ms have passed; answers done().
template <class Done>
bool RunUntil(Done done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) Application->ProcessMessages();
  return done();
}

bool PseudoDriveListed() {
  for (int i = 0; i < frmMain->cmbOutput->Items()->Count(); ++i)
    if (frmMain->cmbOutput->Items()->Strings(i).rfind("stdio:" + Env::image, 0) == 0) return true;
  return false;
}

struct App {
  TApplication app{"test"};
  App() {
    KOARegistry(HKEY_CURRENT_USER, MakerKeyPath).DeleteKey("DiscTwin");
    app.SetTitle("KOA Disc Twin");
    app.CreateForm(dmCommon);
    app.CreateForm(frmMain);
  }
};

// A DVD as libdvdread reads it: per title the audio languages its program chain plays.
std::vector<std::vector<std::string>> DvdTitles(const std::string& path) {
  std::vector<std::vector<std::string>> titles;
  dvd_reader_t* dvd = DVDOpen(path.c_str());
  if (!dvd) return titles;
  if (ifo_handle_t* vmg = ifoOpen(dvd, 0)) {
    for (int t = 0; t < vmg->tt_srpt->nr_of_srpts; ++t) {
      std::vector<std::string> langs;
      const title_info_t& info = vmg->tt_srpt->title[t];
      if (ifo_handle_t* vts = ifoOpen(dvd, info.title_set_nr)) {
        const int pgcn = vts->vts_ptt_srpt->title[info.vts_ttn - 1].ptt[0].pgcn;
        const pgc_t* pgc = vts->vts_pgcit->pgci_srp[pgcn - 1].pgc;
        for (int a = 0; a < vts->vtsi_mat->nr_of_vts_audio_streams; ++a) {
          if (!(pgc->audio_control[a] & 0x8000)) continue;
          const uint16_t code = vts->vtsi_mat->vts_audio_attr[a].lang_code;
          langs.push_back({static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
        }
        ifoClose(vts);
      }
      titles.push_back(langs);
    }
    ifoClose(vmg);
  }
  DVDClose(dvd);
  return titles;
}

std::map<std::string, std::uintmax_t> Files(const std::string& folder) {
  std::map<std::string, std::uintmax_t> m;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) m[e.path().string()] = e.file_size();
  return m;
}

TEST(StartCopy, ResultMessagesByCode) {
  App a;
  struct Shown {
    std::string text;
    std::vector<std::string> buttons;
  };
  std::vector<Shown> shown;
  int press = 0;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    Shown s{d.Label1->Caption(), {}};
    for (TButton* b : {d.MyButton1, d.MyButton2, d.MyButton3})
      if (b->Visible()) s.buttons.push_back(b->Caption());
    shown.push_back(s);
    d.SetModalResult(press ? press : d.Button1Result);
  };
  struct Row {
    int code;
    std::string error;
    std::string text;  // "" when nothing is shown
    std::vector<std::string> buttons;
  };
  const Row rows[] = {
      {0, "", "The copying finished successfully !", {"OK"}},
      {11, "", "The DVD-video files structure is corrupted (some files are missing).", {"OK"}},
      {13, "Disc writer failed.", "Disc writer failed.", {"OK", "Help"}},
      {13, "", "", {}},
      {201, "", "Copying error!", {"OK"}},
      {203, "", frmMain->msgOutSize, {"OK"}},
      {204, "", frmMain->msgNotRead, {"OK"}},
      {205, "", "An error was encountered while opening the source DVD. The operation was aborted.", {"OK"}},
      // The engine's reason follows the message of its end state.
      {201, "VTS_01_1.VOB is in the way", "Copying error!\n\nVTS_01_1.VOB is in the way", {"OK"}},
      {204,
       "the source DVD is damaged: VTS_1 titles: VOBU 3 at sector 95: not a NAV pack",
       frmMain->msgNotRead +
           "\n\nthe source DVD is damaged: VTS_1 titles: VOBU 3 at sector 95: not a NAV pack",
       {"OK"}},
      {205,
       "title set 1: no NAV pack at sector 95",
       "An error was encountered while opening the source DVD. The operation was aborted.\n\ntitle set 1: no "
       "NAV "
       "pack at sector 95",
       {"OK"}},
      {206, "", frmMain->msgBadQuality, {"OK"}},
      {207, "", frmMain->msgBadQuality, {"OK"}},
      {209, "", frmMain->msgErrDVDContentProtect, {"Cancel", "Learn more..."}},
      {4, "", "", {}},
      {10, "", "", {}},
      {12, "", "", {}},
  };
  for (const Row& r : rows) {
    shown.clear();
    frmMain->ShowCopyResult(r.code, r.error);
    if (r.text.empty()) {
      EXPECT_TRUE(shown.empty()) << r.code;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << r.code;
    EXPECT_EQ(shown[0].text, r.text) << r.code;
    EXPECT_EQ(shown[0].buttons, r.buttons) << r.code;
  }
  // "Learn more..." opens the page about protected discs; Cancel opens nothing.
  static std::vector<std::string> opened;
  opened.clear();
  SetShellExecuteHook([](const char*, const char*, const char* params) {
    opened.push_back(params ? params : "");
    return 42;
  });
  frmMain->ShowCopyResult(209, "");
  press = 1;
  frmMain->ShowCopyResult(209, "");
  SetShellExecuteHook(nullptr);
  // The page shipped beside the program where it is there, else the web page.
  const std::string local =
      std::filesystem::path(koa::sys::ExecutablePath()).parent_path().string() + "/help/protected.html";
  const std::string page =
      std::filesystem::exists(local) ? FileUrl(local) : std::string(ProtectedContentPage);
  EXPECT_EQ(opened, std::vector<std::string>{page});
  OnMsgDlgShown = nullptr;
}

// A user-defined copy of a DVD with menus and three audio languages: the menu and title 1 with two
// of its languages are kept, title 2 is left out. First to a folder, then to a blank DVD-R in a
// pseudo-drive; the source is untouched and opened again after each job. Last, a copy the engine
// refuses, whose reason reaches the message.
TEST(StartCopy, UserDefinedCopyToAFolderAndToADisc) {
  std::string why;
  const std::string dvd = koa::engine::test::DvdFixture("pal", &why);
  if (dvd.empty()) GTEST_SKIP() << why;
  const auto sourceFiles = Files(dvd);
  App a;
  frmMain->Show();
  // The start timer lists the drives, the pseudo-drive among them, and selects the first entries.
  ASSERT_TRUE(RunUntil([] { return !frmMain->tmrStart->Enabled() && PseudoDriveListed(); }, 30000))
      << "the pseudo-drive is not listed";
  const std::string out = koa::engine::test::ScratchDir("copy-out");
  // The temporary folder does not exist yet, as the first start's default does not: the burn makes
  // it and, having emptied it, removes it again.
  const std::string temp = koa::engine::test::ScratchDir("copy-temp") + "/KOA Disc Twin";
  frmMain->edTempFolder->SetCaption(temp);
  frmMain->chbDelTemp->SetChecked(true);

  struct Job {
    const char* name;
    bool toDisc;
  };
  for (const Job& job : {Job{"to a folder", false}, Job{"to a disc", true}}) {
    SCOPED_TRACE(job.name);
    frmMain->OpenSourcePath(dvd);
    ASSERT_TRUE(RunUntil([] { return !frmMain->NoDvdOpened; }, 60000));
    frmMain->SelectCopyModeItem(kCopyCustom);
    TTreeNode* menu = frmMain->tvTitlesLang->Items()->GetFirstNode();
    TTreeNode* title1 = menu->GetNextSibling();
    TTreeNode* title2 = title1->GetNextSibling();
    ASSERT_TRUE(title2);
    ASSERT_EQ(title1->Count(), 3);
    frmMain->ToggleTreeCheck(title2);           // title 2 out
    frmMain->ToggleTreeCheck(title1->Item(2));  // its German track out
    EXPECT_EQ(menu->ImageIndex(), 1);
    // 60% of the input, to the next whole MB.
    const LONG inputKB = frmMain->Shrinker->InputSize();
    const int sizeMB = static_cast<int>((inputKB * 6 / 10 + 1023) / 1024);
    frmMain->cmbOutputSize->SetItemIndex(frmMain->cmbOutputSize->Items()->Count() - 1);
    frmMain->spOutputSize->SetCaption(std::to_string(sizeMB));
    int target = -1;
    if (job.toDisc) {
      for (int i = 0; i < frmMain->cmbOutput->Items()->Count(); ++i)
        if (frmMain->cmbOutput->Items()->Strings(i).rfind("stdio:" + Env::image, 0) == 0) target = i;
      ASSERT_GE(target, 0) << "the pseudo-drive is not listed";
    } else {
      target = frmMain->AddRecentPath(out, frmMain->cmbOutput);
    }
    frmMain->cmbOutput->SetItemIndex(target);

    std::vector<std::string> messages;
    OnMsgDlgShown = [&](TfrmMsgDlg& d) {
      messages.push_back(d.Label1->Caption());
      d.SetModalResult(d.Button1Result);  // OK, or Continue at a quality warning
    };
    std::vector<int> stages;
    frmCopyProcess->OnBeforeWrite = [&](TObject*) { stages.push_back(frmCopyProcess->CurrentStage); };
    frmMain->btnStartCopy->Click();
    OnMsgDlgShown = nullptr;
    frmCopyProcess->OnBeforeWrite = [](TObject*) {};
    EXPECT_EQ(frmCopyProcess->Result, 0) << frmCopyProcess->ErrorText;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "The copying finished successfully !");
    EXPECT_EQ(Application->Title(), frmMain->AppTitleText);

    const std::string result = job.toDisc ? Env::image : out;
    const auto titles = DvdTitles(result);
    ASSERT_EQ(titles.size(), 2u) << result;  // the menu keeps both titles; title 2 as a stub
    EXPECT_EQ(titles[0], (std::vector<std::string>{"en", "fr"}));
    EXPECT_TRUE(titles[1].empty());
    if (job.toDisc) {
      EXPECT_EQ(stages, std::vector<int>{stPreparingDisc});
      // The squeezed DVD went from the temporary folder after the burn, and so did the folder.
      EXPECT_FALSE(fs::exists(temp + "/VIDEO_TS"));
      EXPECT_FALSE(fs::exists(temp));
      EXPECT_TRUE(fs::is_directory(fs::path(temp).parent_path()));
    } else {
      std::uintmax_t bytes = 0;
      for (const auto& [f, size] : Files(out)) bytes += size;
      EXPECT_LE(bytes, static_cast<std::uintmax_t>(sizeMB) * 1024 * 1024);
      const auto check = koa::engine::test::RunProgram(
          {std::string(std::getenv("KOA_BUILD_DIR")) + "/bin/koa-dvdcheck", out});
      EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
    // The source is untouched and open again.
    EXPECT_EQ(Files(dvd), sourceFiles);
    EXPECT_FALSE(frmMain->NoDvdOpened);
    EXPECT_EQ(frmMain->DvdFolderPath.substr(0, dvd.size()), dvd);
  }

  // A copy the engine cannot make (a plain file named VIDEO_TS in the target folder): the job ends
  // with a copy error whose message gives the engine's reason, and the user's file stays.
  SCOPED_TRACE("a file in the way");
  const std::string blocked = koa::engine::test::ScratchDir("in-the-way");
  std::ofstream(blocked + "/VIDEO_TS") << "mine";
  frmMain->SelectCopyModeItem(kCopyEntire);
  frmMain->cmbOutput->SetItemIndex(frmMain->AddRecentPath(blocked, frmMain->cmbOutput));
  std::vector<std::string> messages;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    messages.push_back(d.Label1->Caption());
    d.SetModalResult(d.Button1Result);
  };
  frmMain->btnStartCopy->Click();
  OnMsgDlgShown = nullptr;
  EXPECT_EQ(frmCopyProcess->Result, 201);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Copying error!\n\n" + blocked + "/VIDEO_TS is in the way");
  std::ifstream kept(blocked + "/VIDEO_TS");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "mine");
}

}  // namespace
