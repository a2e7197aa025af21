/*
 * Reads a .desktop file as a link. ReadDesktopLink takes at most the first 64 KiB of a regular
 * file and passes the text to ParseDesktopLink, which scans it line by line. DesktopLinkPath then
 * turns the parsed URL into an absolute path, or into nothing.
 */
#include "platform/win32/shell/desktop_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace koa::shell {

DesktopLink ParseDesktopLink(std::string_view text) {
  DesktopLink link;
  bool in_entry = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '[') {
      // Every group header switches scanning on or off, so keys count only between "[Desktop
      // Entry]" and the next header.
      in_entry = line == "[Desktop Entry]";
    } else if (in_entry && line == "Type=Link") {
      link.is_link = true;
    } else if (in_entry && line.starts_with("URL=")) {
      link.url = std::string(line.substr(4));
    }
    pos = end + 1;
  }
  // "Type=Link" may come after "URL=" in the group, so the URL is dropped only here, once the
  // whole text has been read.
  if (!link.is_link) link.url.clear();
  return link;
}

DesktopLink ReadDesktopLink(const std::string& path) {
  constexpr std::string_view kSuffix = ".desktop";
  if (!path.ends_with(kSuffix)) return {};
  // O_NONBLOCK keeps open from waiting on a FIFO; fstat then turns away anything that is not a
  // regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(64 * 1024);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  return ParseDesktopLink(text);
}

std::string DesktopLinkPath(const DesktopLink& link) {
  std::string target = link.url;
  if (target.starts_with("file://")) target.erase(0, 7);
  return !target.empty() && target[0] == '/' ? target : std::string();
}

}  // namespace koa::shell
