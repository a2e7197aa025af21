#include "app/program.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "app/common_data.h"
#include "app/languages_form.h"
#include "app/workflow/windows/main_form.h"
#include "platform/com/activation.h"
#include "platform/vcl/forms.h"
#include "platform/win32/registry/registry.h"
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

}  // namespace

int KoaMain(const char* argv0, const ProgramHooks& hooks) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CreateNamedMutex();
  // The machine-wide roots are the installer's: the program only reads them.
  koa::registry::SetReadOnly(koa::registry::Root::LocalMachine, true);
  koa::registry::SetReadOnly(koa::registry::Root::ClassesRoot, true);

  // Declared first so that the published title outlives the destruction of every window.
  koa::sys::TitleRegistry titles(hooks.titles_folder);
  TApplication app(argv0);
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
  // until the process is done with them.
  return 0;
}
