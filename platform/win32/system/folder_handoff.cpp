/*
 * Names a held-open folder by its /proc/self/fd path, and turns such a name back into a new
 * descriptor opened relative to the held one, so the receiver works in the very folder the sender
 * holds. TakeHandedFolder accepts both the self form and the form with this process's pid.
 */
#include "platform/win32/system/folder_handoff.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace koa::sys {

std::string HandOffName(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int TakeHandedFolder(const std::string& name, std::string* shown) {
  std::string rest;
  for (const std::string& prefix :
       {std::string("/proc/self/fd/"), "/proc/" + std::to_string(::getpid()) + "/fd/"})
    if (name.rfind(prefix, 0) == 0) rest = name.substr(prefix.size());
  // Allowing at most nine digits keeps atoi within the range of int.
  if (rest.empty() || rest.size() > 9 || !std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return -1;
  const int held = std::atoi(rest.c_str());
  const int fd = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (shown) {
    char text[PATH_MAX];
    const ssize_t n = ::readlink(HandOffName(held).c_str(), text, sizeof text);
    *shown = n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : name;
  }
  return fd;
}

}  // namespace koa::sys
