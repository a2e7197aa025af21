/*
 * Runs KoaMain under ProgramHooks to check startup and shutdown: the order in which long-lived
 * forms are freed, the title published into a folder of per-process files, how start failures are
 * shown, and how an instance still shutting down is ended. Hooks let each test act inside KoaMain,
 * and titles_folder keeps publishing inside a temporary folder. Further tests check how
 * TdmCommon::SelectLanguage picks a language file beside the executable using the CurLang setting.
 * They also check that the main form takes its captions from the active language and that the
 * built program carries its version block.
 */
#include "app/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/common_data.h"
#include "app/koa_registry.h"
#include "app/koa_utils.h"
#include "app/languages_form.h"
#include "app/workflow/windows/main_form.h"
#include "platform/vcl/forms.h"
#include "platform/win32/system/instance.h"

using namespace koa::vcl;

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "koa_program_XXXXXX").string();
    // mkdtemp fills in the X's of the writable buffer in place, which is why a mutable string is
    // passed.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    fs::remove_all(path, ec);
  }
};

std::string PublishedTitle(const fs::path& folder) {
  // Reads the file this process publishes, named by its pid. The title is the second line, the
  // first is skipped, and a missing file gives an empty string.
  std::ifstream f(folder / std::to_string(::getpid()));
  std::string start, title;
  std::getline(f, start);
  std::getline(f, title);
  return title;
}

// Sees the long-lived objects go, in order, and what the program looked like at that moment.
class Observer : public TComponent {
 public:
  Observer() : TComponent(nullptr) {}
  struct Seen {
    std::string name, title, published;
    bool dispatcher_alive;
  };
  std::vector<Seen> seen;
  fs::path folder;

 protected:
  // Records a snapshot for every removal notice, which FreeNotification arranges for each
  // registered component as it is freed.
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove)
      seen.push_back({c->Name(), Application->Title(), PublishedTitle(folder), LangDispatcher() != nullptr});
  }
};

TEST(Program, StartsAndShutsDownInTheFixedOrder) {
  TempDir titles;
  Observer observer;
  observer.folder = titles.path;
  std::string running_title, running_published, main_caption;
  bool main_shown = false;
  ProgramHooks hooks;
  hooks.titles_folder = titles.path.string();
  hooks.before_run = [&](TApplication& app) {
    // Registered in before_run, when the components owned by the application exist but the loop
    // has not started.
    for (int i = 0; i < app.ComponentCount(); ++i) app.Components(i)->FreeNotification(&observer);
    // 20 ms into the loop, the running state is recorded, and closing the main form ends the
    // program.
    QTimer::singleShot(20, [&] {
      running_title = Application->Title();
      running_published = PublishedTitle(titles.path);
      main_caption = frmMain->Caption();
      main_shown = frmMain->Showing();
      frmMain->Close();
    });
  };
  EXPECT_EQ(KoaMain("KoaDiscTwin", hooks), 0);
  EXPECT_EQ(running_title, "KOA Disc Twin");
  EXPECT_EQ(running_published, "KOA Disc Twin");
  EXPECT_EQ(main_caption, "KOA Disc Twin");
  EXPECT_TRUE(main_shown);
  std::vector<std::string> order;
  for (const auto& s : observer.seen) {
    order.push_back(s.name);
    // Every form is freed after the terminating title is set, both in the application and in the
    // published file.
    EXPECT_EQ(s.title, "KOA Disc Twin - Terminating...") << s.name;
    EXPECT_EQ(s.published, "KOA Disc Twin - Terminating...") << s.name;
    if (s.name != "dmCommon") {
      EXPECT_TRUE(s.dispatcher_alive) << s.name;
    }
  }
  // Dialog forms go first, then the main form, and the data module comes last.
  EXPECT_EQ(order,
            (std::vector<std::string>{"frmAbout", "frmCopyProcess", "frmInputSize", "frmMain", "dmCommon"}));
  EXPECT_FALSE(fs::exists(titles.path / std::to_string(::getpid())));  // withdrawn at the very end
  // After KoaMain, the global form pointers are back to null.
  EXPECT_EQ(frmMain, nullptr);
  EXPECT_EQ(frmAbout, nullptr);
  EXPECT_EQ(dmCommon, nullptr);
}

TEST(Program, AFailureAtStartIsShownAndTheProgramStillEnds) {
  struct Case {
    std::function<void()> fail;
    std::string message;
  };
  // A std::exception's message is shown as given, while any other thrown value shows an empty
  // text; in both cases KoaMain still returns 0.
  const Case cases[] = {{[] { throw std::runtime_error("x"); }, "x"}, {[] { throw 42; }, ""}};
  for (const auto& c : cases) {
    TempDir titles;
    std::vector<std::string> shown, titles_seen;
    ProgramHooks hooks;
    hooks.titles_folder = titles.path.string();
    hooks.create_main_form = [&](TApplication& app) {
      // Message boxes are captured instead of shown, so no interaction is needed.
      app.MessageBoxHook = [&](const std::string&, const std::string& text) { shown.push_back(text); };
      auto publish = app.OnTitleChange;
      // Wraps the title handler, keeping its publishing call, to see every title set after this
      // point.
      app.OnTitleChange = [&, publish](TObject* s) {
        publish(s);
        titles_seen.push_back(Application->Title());
      };
      c.fail();
    };
    EXPECT_EQ(KoaMain("KoaDiscTwin", hooks), 0);
    EXPECT_EQ(shown, std::vector<std::string>{c.message});
    EXPECT_TRUE(titles_seen.empty());  // the terminating title is never set
  }
}

pid_t ForkPublisher(const fs::path& folder, const std::string& title) {
  const pid_t pid = ::fork();
  // The child publishes a title and then waits on signals forever; exit status 3 means publishing
  // failed.
  if (pid == 0) {
    koa::sys::TitleRegistry reg(folder.string());
    if (!reg.Publish(title)) ::_exit(3);
    for (;;) ::pause();
  }
  // Polls up to 500 times, 2 ms apart, which is about one second, for the child's file; the pid is
  // returned whether or not the file appeared.
  for (int i = 0; i < 500 && !fs::exists(folder / std::to_string(pid)); ++i) ::usleep(2000);
  return pid;
}

TEST(Program, AnInstanceThatIsShuttingDownIsEndedBeforeTheTitleIsSet) {
  TempDir titles;
  const pid_t ending = ForkPublisher(titles.path, "KOA Disc Twin - Terminating...");
  const pid_t running = ForkPublisher(titles.path, "KOA Disc Twin");
  int ending_status = -1;
  bool running_alive = false;
  ProgramHooks hooks;
  hooks.titles_folder = titles.path.string();
  // Shortens the wait granted to an instance that is shutting down, keeping the test quick.
  hooks.terminating_grace = std::chrono::milliseconds(100);
  hooks.create_main_form = [&](TApplication& app) {
    // By now the title is set: the terminating instance must already be gone.
    if (::waitpid(ending, &ending_status, WNOHANG) != ending) ending_status = -1;
    // With WNOHANG, waitpid gives the child's pid only once it has ended and 0 while it runs, so
    // ending_status stays -1 unless the ending child is already gone.
    running_alive = ::waitpid(running, nullptr, WNOHANG) == 0;
    app.CreateForm(frmMain);
  };
  // Closes the main window as soon as the loop starts, so KoaMain returns.
  hooks.before_run = [](TApplication&) { QTimer::singleShot(0, [] { frmMain->Close(); }); };
  EXPECT_EQ(KoaMain("KoaDiscTwin", hooks), 0);
  // The instance publishing the terminating title must have been killed with SIGKILL, while the
  // instance with the plain title is left running.
  EXPECT_TRUE(WIFSIGNALED(ending_status) && WTERMSIG(ending_status) == SIGKILL);
  EXPECT_TRUE(running_alive);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

TEST(Program, LanguageFollowsTheFileBesideTheExecutableAndCurLang) {
  TempDir d;
  ::setenv("KOA_REGISTRY_DIR", (d.path / "registry").c_str(), 1);
  // The executable is an empty file; only its folder and name are used to find the language file.
  const fs::path exe = d.path / "bin" / "KoaDiscTwin";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  struct Case {
    bool sil;
    const char* cur_lang_type;  // "none", "dword", "string"
    int value;
    int language;
  };
  // Worked cases: with no .sil file the call returns false, gives language 1 and leaves the file
  // name empty. With the file, a DWORD CurLang of 2, 5 or 6 selects 3, 6 or 7, and -1 selects 0.
  // No value, or the value stored as a string, leaves language 1.
  const Case cases[] = {
      {false, "dword", 2, 1}, {true, "none", 0, 1},   {true, "dword", 2, 3},  {true, "dword", 5, 6},
      {true, "dword", 6, 7},  {true, "dword", -1, 0}, {true, "string", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sil ? "sil " : "no sil ") + c.cur_lang_type + " " + std::to_string(c.value));
    fs::remove(exe.parent_path() / "KoaDiscTwin.sil");
    if (c.sil)
      std::ofstream(exe.parent_path() / "KoaDiscTwin.sil") << "[TfrmMain German]\nlblWelcome=Hallo\n";
    // The registry and the language file are reset for each case, so no setting carries over.
    fs::remove_all(d.path / "registry");
    KOARegistry settings(HKEY_CURRENT_USER, ProgramKeyPath);
    if (std::string(c.cur_lang_type) == "dword") settings.WriteInteger("CurLang", c.value);
    if (std::string(c.cur_lang_type) == "string") settings.WriteString("CurLang", std::to_string(c.value));
    koa::i18n::TsiLangDispatcher dispatcher;
    EXPECT_EQ(TdmCommon::SelectLanguage(dispatcher, exe.string()), c.sil);
    EXPECT_EQ(dispatcher.ActiveLanguage(), c.language);
    EXPECT_EQ(dispatcher.FileName(), c.sil ? (exe.parent_path() / "KoaDiscTwin.sil").string() : "");
  }
  // Renamed, the program looks for the language file of its new name.
  const fs::path renamed = exe.parent_path() / "Twin2";
  fs::rename(exe, renamed);
  koa::i18n::TsiLangDispatcher dispatcher;
  EXPECT_FALSE(TdmCommon::SelectLanguage(dispatcher, renamed.string()));
  std::ofstream(exe.parent_path() / "Twin2.sil") << "";
  // Only the file's presence matters: an empty Twin2.sil is enough.
  EXPECT_TRUE(TdmCommon::SelectLanguage(dispatcher, renamed.string()));
}

TEST(Program, MainWindowShowsTheChosenLanguage) {
  TApplication app("test");
  app.CreateForm(dmCommon);
  koa::i18n::SilFile sil;
  ASSERT_TRUE(koa::i18n::LoadSil(std::string(KOA_APP_SOURCE_DIR) + "/lang/KoaDiscTwin.sil", sil));
  // Texts and language are set before frmMain is created, so its captions are translated as it is
  // built.
  dmCommon->siLangDispatcher1->SetTexts(sil);
  dmCommon->siLangDispatcher1->SetActiveLanguage(3);
  app.CreateForm(frmMain);
  EXPECT_EQ(frmMain->btnStartCopy->Caption(), "Kopieren starten !");
  EXPECT_EQ(frmMain->lblTitles->Caption(), "Titel:");
  EXPECT_EQ(frmMain->cptTitles, "Titel:");  // taken from the translated control
  // The literal is split after the hex escape, so the letters that follow, which are hex digits,
  // are not read into it.
  EXPECT_EQ(frmMain->msgOpenFromFolder, "DVD aus Ordner \xC3\xB6""ffnen...");
  EXPECT_EQ(frmMain->Caption(), "KOA Disc Twin");
}

TEST(Program, CarriesItsVersionBlock) {
  EXPECT_EQ(KOAUTILS::GetVersionInfo(KOA_PROGRAM_PATH, "ProductName"), "KOA Disc Twin");
  EXPECT_EQ(KOAUTILS::FileVersion(KOA_PROGRAM_PATH), KOA_PROGRAM_VERSION);
  EXPECT_EQ(KOAUTILS::GetVersionInfo(KOA_PROGRAM_PATH, "Language"), "English");
  // readelf sees the same block.
  FILE* p = ::popen("readelf -p .koa_version " KOA_PROGRAM_PATH " 2>/dev/null", "r");
  // readelf -p dumps the .koa_version section as strings. Its errors go to /dev/null, so a missing
  // section only leaves the ProductName line out of the output.
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  EXPECT_NE(out.find("ProductName=KOA Disc Twin"), std::string::npos) << out;
}

}  // namespace
