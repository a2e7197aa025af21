// .desktop files as links: a "[Desktop Entry]" group with "Type=Link", and the "URL=" it points at.
#pragma once

#include <string>
#include <string_view>

namespace koa::shell {

struct DesktopLink {
  bool is_link = false;
  std::string url;  // the last "URL=" of the entry group, as written
};

// The link the text of a .desktop file describes (lines end in LF or CR LF).
DesktopLink ParseDesktopLink(std::string_view text);

// The file at `path`: only a regular file whose name ends in ".desktop", opened without following a
// symbolic link, and only its first 64 KiB. A file that cannot be read is no link.
DesktopLink ReadDesktopLink(const std::string& path);

// The absolute path a link's URL names ("file:///..." or "/..."); empty for any other URL.
std::string DesktopLinkPath(const DesktopLink& link);

}  // namespace koa::shell
