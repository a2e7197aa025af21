#include "app/shared_helpers.h"

#include <cctype>
#include <cstring>

#include "app/koa_registry.h"
#include "platform/win32/system/shell.h"

std::string TranslateText(const TsiLang* Lang, const char* Id, const char* Default) {
  const std::string text = Lang ? Lang->GetTextOrDefault(Id ? Id : "") : std::string();
  return text.empty() ? std::string(Default ? Default : "") : text;
}

std::string TranslateText(const TsiLang* Lang, const std::string& Id, const std::string& Default) {
  const std::string text = Lang ? Lang->GetTextOrDefault(Id) : std::string();
  return text.empty() ? Default : text;
}

namespace {

// The unnamed value of a key under the classes root; empty when the key or value is missing. The
// keys are only read, so they are opened for reading (a write-access open fails for a normal user).
std::string ReadClassesValue(const char* key) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
  std::string value;
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(h, "", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size < (1u << 16)) {
    std::string buf(size, '\0');
    if (RegQueryValueExA(h, "", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS)
      value.assign(buf.c_str());
  }
  RegCloseKey(h);
  return value;
}

int SystemShellExecute(const char* verb, const char* file, const char* params) {
  return koa::sys::ShellExecuteA(nullptr, verb, file, params, nullptr, koa::sys::SW_SHOWNORMAL);
}
ShellExecuteHook g_shell_execute = SystemShellExecute;

}  // namespace

void SetShellExecuteHook(ShellExecuteHook hook) {
  g_shell_execute = hook ? hook : SystemShellExecute;
}

void OpenUrlInBrowser(const std::string& Link) {
  const std::string application = ReadClassesValue("http\\shell\\open\\ddeexec\\Application");
  const std::string command = ReadClassesValue("http\\shell\\open\\command");
  struct Browser {
    const char* name;
    const char* marker;
    const char* verb;
    const char* file;  // null: the link itself
  };
  static const Browser kBrowsers[] = {{"IExplore", "iexplore", "open", "IExplore"},
                                      {"Netscape Browser", "NETSCAPE", "open", "netscape"},
                                      {"Firefox", "FIREFOX", "open", "firefox"},
                                      {"Opera", "Opera", nullptr, nullptr}};
  // In table order, a browser matches on its exact application name, or else on its marker in the
  // command (both case-sensitive).
  const Browser* chosen = nullptr;
  for (const auto& b : kBrowsers) {
    if (application == b.name || command.find(b.marker) != std::string::npos) {
      chosen = &b;
      break;
    }
  }
  int result = 0;
  if (chosen)
    result = g_shell_execute(chosen->verb, chosen->file ? chosen->file : Link.c_str(), Link.c_str());
  if (!chosen || result < 32) g_shell_execute("open", "IExplore", Link.c_str());
}

std::string FileUrl(const std::string& Path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : Path) {
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string IntToText(std::int32_t Value) {
  return std::to_string(Value);
}
