/*
 * LoadSil reads a language file through POSIX calls under a size cap and hands the text to
 * ParseSil, which walks it line by line. A header "[FormClass Language]" selects a form and a
 * language number; each later "key=value" line stores its unescaped value in that language's slot,
 * in the property table when the key starts with '@' and in the string table otherwise. Unusable
 * lines are counted in skipped_lines instead of failing the parse. LanguageNumber maps names to
 * 1-based numbers; LanguageFileFor derives a file path from an executable path.
 */
#include "platform/i18n/sil_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/com/utf.h"

namespace koa::i18n {
namespace {

// Longer lines are counted as skipped.
constexpr std::size_t kMaxLineBytes = 64u << 10;

// Undoes the escapes \n \r \t \\ ; false for any other backslash sequence.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    // A lone trailing backslash or an unknown escape fails the whole line: "a\nb" holds a newline,
    // but "C:\dir" is rejected.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

const std::array<std::string_view, kLanguageCount>& LanguageNames() {
  // String views into literals, valid for the whole program.
  static const std::array<std::string_view, kLanguageCount> names = {"English", "Russian", "German",
                                                                     "French",  "Spanish", "Italian"};
  return names;
}

int LanguageNumber(std::string_view name) {
  const auto& names = LanguageNames();
  for (int i = 0; i < kLanguageCount; ++i) {
    // Case matters: "english" matches no name and falls through to 0.
    if (name == names[i]) return i + 1;
  }
  // "3" gives 3; "0", "7" and "12" give 0.
  if (name.size() == 1 && name[0] >= '1' && name[0] <= '0' + kLanguageCount) return name[0] - '0';
  return 0;
}

SilFile ParseSil(std::string_view text) {
  SilFile out;
  // A UTF-8 byte order mark is dropped only at the very start.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  FormTexts* form = nullptr;  // null: outside any known section
  int language = 0;
  std::string value;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline takes the rest of the text.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank and comment lines are not counted as skipped.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.size() > kMaxLineBytes || !koa::com::IsWellFormedUtf8(line)) {
      ++out.skipped_lines;
      continue;
    }
    if (line[0] == '[') {
      // [FormClass Language]
      form = nullptr;
      if (line.back() != ']') {
        ++out.skipped_lines;
        continue;
      }
      const std::string_view inner = line.substr(1, line.size() - 2);
      const std::size_t blank = inner.find(' ');
      // Exactly one blank after a non-empty class: "[TfrmMain English]" passes, "[TfrmMain
      // English]" fails, and "[X ]" fails later as language 0.
      if (blank == std::string_view::npos || blank == 0 ||
          inner.find(' ', blank + 1) != std::string_view::npos) {
        ++out.skipped_lines;
        continue;
      }
      language = LanguageNumber(inner.substr(blank + 1));
      if (language == 0) {
        ++out.skipped_lines;
        continue;
      }
      // operator[] creates the form; a repeated section merges into the same entry.
      form = &out.forms[std::string(inner.substr(0, blank))];
      continue;
    }
    const std::size_t eq = line.find('=');
    // Only the first '=' splits, so a value may contain '=' or be empty; the key must not be
    // empty.
    if (form == nullptr || eq == std::string_view::npos || eq == 0 || !Unescape(line.substr(eq + 1), value)) {
      ++out.skipped_lines;
      continue;
    }
    std::string_view key = line.substr(0, eq);
    if (key[0] == '@') {
      key.remove_prefix(1);
      const std::size_t dot = key.find('.');
      // "@btn.Caption" passes; "@.x", "@btn" and "@btn." are skipped.
      if (dot == 0 || dot == std::string_view::npos || dot + 1 == key.size()) {
        ++out.skipped_lines;
        continue;
      }
      // A later line with the same key and language overwrites the earlier value.
      form->properties[std::string(key)][language] = value;
    } else {
      form->strings[std::string(key)][language] = value;
    }
  }
  return out;
}

bool LoadSil(const std::string& path, SilFile& out) {
  // Cleared first so each failure leaves an empty result.
  out = SilFile{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only regular files within the cap are read; the size is checked again while reading, in case
  // the file grows.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxSilBytes) {
    ::close(fd);
    return false;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxSilBytes) {
      ::close(fd);
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Parsing never fails, so this answers true even when every line was skipped.
  out = ParseSil(text);
  return true;
}

std::string LanguageFileFor(const std::string& executable_path) {
  const std::size_t slash = executable_path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = executable_path.rfind('.');
  // A dot that starts the name ("/x/.hidden") is no extension.
  if (dot != std::string::npos && dot > name_start) return executable_path.substr(0, dot) + ".sil";
  return executable_path + ".sil";
}

}  // namespace koa::i18n
