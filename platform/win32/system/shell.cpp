#include "platform/win32/system/shell.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/win32/system/process.h"

namespace koa::sys {
namespace {

ShellLauncher& Launcher() {
  static ShellLauncher launcher = [](const std::vector<std::string>& argv) {
    auto p = Process::Start(argv);
    if (!p) return false;
    p->Detach();
    return true;
  };
  return launcher;
}

ProgramLookup& Lookup() {
  static ProgramLookup lookup = [](const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t end = dirs.find(':', start);
      const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  };
  return lookup;
}

bool IsLink(const std::string& s) {
  return s.find("://") != std::string::npos || s.rfind("mailto:", 0) == 0 || s.rfind("file:", 0) == 0;
}

constexpr int kOk = 42;
constexpr int kNotFound = 2;

int Run(const std::vector<std::string>& argv) {
  // An argument that looks like an option is never handed on.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].empty() && argv[i][0] == '-') return kNotFound;
  }
  return Launcher() && Launcher()(argv) ? kOk : kNotFound;
}

// Opens a document, folder or link with the desktop's opener: xdg-open, or GLib's gio where only
// that is installed.
int Open(const std::string& what) {
  if (!Lookup()("xdg-open") && Lookup()("gio")) return Run({"gio", "open", what});
  return Run({"xdg-open", what});
}

}  // namespace

int ShellExecuteA(void*, const char* verb, const char* file, const char* params, const char*, int) {
  const std::string v = verb ? verb : "";
  const std::string f = file ? file : "";
  const std::string p = params ? params : "";
  if (f.empty() || (!v.empty() && v != "open")) return kNotFound;
  // A path is a document or a folder, opened as the desktop opens it, never run: files on FAT or
  // ISO media all carry the execute bit, and folders pass the execute check too.
  if (IsLink(f) || f.find('/') != std::string::npos) return Open(f);
  if (f == "IExplore" || f == "netscape") return p.empty() ? kNotFound : Open(p);
  if (!Lookup()(f)) return IsLink(p) ? Open(p) : kNotFound;
  if (p.empty()) return Run({f});
  return Run({f, p});
}

void SetShellLauncher(ShellLauncher launcher) {
  Launcher() = std::move(launcher);
}
void SetProgramLookup(ProgramLookup lookup) {
  Lookup() = std::move(lookup);
}

}  // namespace koa::sys
