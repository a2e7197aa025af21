#include "app/koa_help.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "app/koa_utils.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/process.h"

namespace KOAHelp {

KOAHelpType helpType = 0;
std::string filePath;
std::uint32_t hhProcessId = 0;
const char* const OnlineHelpAddress = "https://help.koahub.example/disctwin/";

namespace {

// The viewers this namespace started, each held by a pidfd of its own so that only they can be
// ended. The process itself goes to the background reaper at once: a viewer the user closes leaves no
// finished child behind, and a pidfd still names the process it was opened on after that has ended.
std::map<std::uint32_t, int>& Viewers() {
  static std::map<std::uint32_t, int> v;
  return v;
}

std::uint32_t SystemStart(const std::vector<std::string>& argv) {
  // What the viewer and its toolkit print is theirs, not the program's: it goes to the program's
  // log folder, else nowhere.
  const std::string logs =
      koa::sys::SpecialFolderPath(koa::sys::SpecialFolder::kData) + "/KOAHUB/KoaDiscTwin/logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  auto p = koa::sys::Process::Start(argv, ViewerEnvironment(argv), logs + "/help-viewer.log");
  if (!p) p = koa::sys::Process::Start(argv, ViewerEnvironment(argv), "/dev/null");
  if (!p) return 0;
  const auto pid = static_cast<std::uint32_t>(p->Pid());
  // Opened before the reaper can collect the child, so it names this process and no later one.
  const int pidfd = koa::sys::PidfdOpen(p->Pid());
  p->Detach();
  if (pidfd < 0) return 0;
  Viewers()[pid] = pidfd;
  return pid;
}

void SystemEnd(std::uint32_t pid) {
  auto it = Viewers().find(pid);
  if (it == Viewers().end()) return;
  koa::sys::PidfdKill(it->second, SIGKILL);  // fails harmlessly when the viewer has already ended
  ::close(it->second);
  Viewers().erase(it);
}

// A connection to the help server's port, given up after a few seconds.
bool SystemConnected(const std::string& address) {
  std::string host = address;
  std::string port = "80";
  if (auto s = host.find("://"); s != std::string::npos) {
    if (host.compare(0, s, "https") == 0) port = "443";
    host = host.substr(s + 3);
  }
  host = host.substr(0, host.find('/'));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

ViewerStarter g_start;
ViewerEnder g_end;
ConnectionCheck g_connected;

}  // namespace

// A viewer of compiled HTML help on PATH, else the desktop's opener.
std::string ViewerProgram() {
  for (const char* name : {"xchm", "kchmviewer"}) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t b = 0;
    while (b <= dirs.size()) {
      const std::size_t e = dirs.find(':', b);
      const std::string dir = dirs.substr(b, e == std::string::npos ? std::string::npos : e - b);
      if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return name;
      if (e == std::string::npos) break;
      b = e + 1;
    }
  }
  return "xdg-open";
}

namespace {

// Path as the path of a "file:" URL: bytes other than unreserved characters and "/" percent-encoded.
std::string FileUrl(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "file:";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

}  // namespace

std::vector<std::string> ViewerCommand(const std::string& File, const std::string& Page, int ContextId) {
  const std::string viewer = ViewerProgram();
  if (Page.empty() || viewer == "xdg-open") return {viewer, File};
  if (viewer == "xchm" && ContextId >= 0) return {viewer, "-c", std::to_string(ContextId), File};
  // A page is named from the root of the file.
  const std::string page = Page[0] == '/' ? Page : "/" + Page;
  if (viewer == "xchm") return {viewer, FileUrl(File) + "#xchm:" + page};
  return {viewer, "-showPage", page, File};
}

std::vector<std::string> ViewerEnvironment(const std::vector<std::string>& Command) {
  // xchm's toolkit takes a page's type from the desktop's MIME table, in which ".htm" comes out as
  // XHTML, and shows anything but HTML as source text: every page of the help is named .htm. Without
  // the table the toolkit knows .htm and .html (and the picture types) as they are.
  if (!Command.empty() && Command[0] == "xchm") return {"wx_filesys_no_mimetypesmanager=1"};
  return {};
}

void SetViewerHooks(ViewerStarter start, ViewerEnder end, ConnectionCheck connected) {
  g_start = std::move(start);
  g_end = std::move(end);
  g_connected = std::move(connected);
}

void Initialize(const std::string& FilePath, KOAHelpType HelpType) {
  filePath = FilePath;
  helpType = HelpType;
}

std::string GetPath() {
  return filePath;
}

void Deinitialize() {
  if (hhProcessId == 0) return;
  if (g_end)
    g_end(hhProcessId);
  else
    SystemEnd(hhProcessId);
  hhProcessId = 0;
}

void Show(const std::string& Topic) {
  Deinitialize();
  if (KOAUTILS::FileExists(filePath) != 1) return;
  // The page inside the file, in the form the viewer takes; none: the file's start page.
  std::string page;
  if (helpType == 2 && !(g_connected ? g_connected(OnlineHelpAddress) : SystemConnected(OnlineHelpAddress)))
    page = "/NoConnection.htm";
  else if (!Topic.empty() && helpType != 0)
    page = Topic.compare(0, 2, "::") == 0 ? Topic.substr(2) : Topic;
  const std::vector<std::string> argv = ViewerCommand(filePath, page);
  hhProcessId = g_start ? g_start(argv) : SystemStart(argv);
}

}  // namespace KOAHelp
