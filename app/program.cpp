#include "app/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/common_data.h"
#include "app/languages_form.h"
#include "app/msg_dlg.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/main_form.h"
#include "platform/com/activation.h"
#include "platform/vcl/forms.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/instance.h"

using namespace koa::vcl;

const char* const kProgramTitle = "KOA Disc Twin";
const char* const kTerminatingTitle = "KOA Disc Twin - Terminating...";

namespace {

// The "KOAMEDIA" mutex: an abstract socket name held for the life of the process (it vanishes with
// the process, as a mutex does). Nothing waits on it; a second instance starts normally.
void CreateNamedMutex() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const char name[] = "KOAMEDIA";
  std::memcpy(addr.sun_path + 1, name, sizeof name - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + sizeof name) != 0)
    ::close(fd);
}

// SIGINT, SIGTERM and SIGHUP end the program as closing its window does: a copy job running is
// stopped first (the engine takes its partial output away, a burn leaves the disc as it was),
// without a question, and the settings are saved. The handler only wakes a thread, which has the
// GUI thread do that; should the program not have ended 30 s later, or a second signal come, it
// ends at once.
int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int sig) {
  if (g_stop_signal) _exit(128 + sig);
  g_stop_signal = sig;
  const char c = 1;
  const ssize_t n = write(g_signal_pipe[1], &c, 1);
  (void)n;
}

void EndOnSignal() {
  if (frmCopyProcess && frmCopyProcess->EndJobForExit()) return;  // the main window closes after it
  CancelOpenMessageDialogs();
  if (Application) Application->Terminate();
}

void CatchStopSignals() {
  if (g_signal_pipe[0] >= 0 || pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;  // once a process
  std::thread([] {
    char c;
    while (read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    const int sig = g_stop_signal;
    if (!QCoreApplication::instance()) _exit(128 + sig);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { EndOnSignal(); }, Qt::QueuedConnection);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

}  // namespace

int KoaMain(const char* argv0, const ProgramHooks& hooks) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CreateNamedMutex();
  // The machine-wide roots are the installer's: the program only reads them.
  koa::registry::SetReadOnly(koa::registry::Root::LocalMachine, true);
  koa::registry::SetReadOnly(koa::registry::Root::ClassesRoot, true);

  // The toolkit keeps its per-user runtime files under $XDG_RUNTIME_DIR and warns on every start
  // when a session gives none: a private folder of this user's stands in for it.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); !runtime || runtime[0] != '/') {
    const std::string own = koa::sys::UserRuntimeDirectory();
    if (!own.empty()) ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
  }
  // Declared first so that the published title outlives the destruction of every window.
  koa::sys::TitleRegistry titles(hooks.titles_folder);
  TApplication app(argv0);
  CatchStopSignals();
  try {
    Application->Initialize();
    // An earlier instance that is shutting down gets a bounded time to finish saving, then ends.
    // The search runs before this instance has a title, so it never finds itself.
    titles.EndProcessesWithTitle(kTerminatingTitle, hooks.terminating_grace);
    Application->OnTitleChange = [&titles](TObject*) { titles.Publish(Application->Title()); };
    Application->SetTitle(kProgramTitle);
    Application->CreateForm(dmCommon);
    if (hooks.create_main_form) {
      hooks.create_main_form(*Application);
    } else {
      Application->CreateForm(frmMain);
    }
    Application->CreateForm(frmAbout);
    if (hooks.before_run) hooks.before_run(*Application);
    Application->Run();
    Application->SetTitle(kTerminatingTitle);
  } catch (...) {
    Application->ShowException(std::current_exception());
  }
  // The application now destroys its components, last created first; the title stays published
  // until the process is done with them. Ended by a signal: 128 + its number, as a shell counts it.
  return g_stop_signal ? 128 + g_stop_signal : 0;
}
