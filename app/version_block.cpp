/*
 * Finds and reads a named section of a 64-bit little-endian ELF file through a caller-supplied
 * reader, and parses, queries and builds the version block text kept there. ReadElfSection opens a
 * regular file and feeds FindElfSection a pread-based reader. The section's text goes to
 * ParseVersionBlock, whose result is looked up with VersionBlock::Query. MakeVersionBlock writes
 * text in the same format that ParseVersionBlock reads back.
 */
#include "app/version_block.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace koa::version {
namespace {

// Assembles n bytes as a little-endian number, starting from the last byte; for example, {0x34,
// 0x12} with n = 2 gives 0x1234.
std::uint64_t Le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Accepts exactly four hex digits in either case, so "04b0" gives 0x04B0. On any other input it
// returns false and leaves out untouched.
bool ParseHex4(std::string_view s, std::uint16_t& out) {
  if (s.size() != 4) return false;
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::optional<std::string> FindElfSection(const ReadAt& read, std::uint64_t file_size, std::string_view name,
                                          std::uint64_t max_bytes) {
  unsigned char eh[64];
  if (file_size < sizeof eh || !read(0, eh, sizeof eh)) return std::nullopt;
  if (std::memcmp(eh,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      eh[4] != 2 /*64-bit*/ || eh[5] != 1 /*little-endian*/)
    return std::nullopt;
  // These are the ELF header fields for the section header table: its offset, entry size, entry
  // count, and the index of the section holding section names.
  const std::uint64_t shoff = Le(eh + 0x28, 8);
  const std::uint64_t shentsize = Le(eh + 0x3A, 2);
  const std::uint64_t shnum = Le(eh + 0x3C, 2);
  const std::uint64_t shstrndx = Le(eh + 0x3E, 2);
  // Each header is read as 64 bytes, so a smaller entry size is rejected.
  if (shentsize < 64 || shnum == 0 || shstrndx >= shnum) return std::nullopt;
  // All section headers lie inside the file (64-bit arithmetic, no overflow: shnum, shentsize < 2^16).
  if (shoff > file_size || shnum * shentsize > file_size - shoff) return std::nullopt;
  auto header = [&](std::uint64_t index, unsigned char(&sh)[64]) {
    return read(shoff + index * shentsize, sh, sizeof sh);
  };
  auto in_file = [&](std::uint64_t off, std::uint64_t size) {
    return off <= file_size && size <= file_size - off;
  };
  unsigned char strtab[64];
  if (!header(shstrndx, strtab)) return std::nullopt;
  const std::uint64_t str_off = Le(strtab + 0x18, 8), str_size = Le(strtab + 0x20, 8);
  if (!in_file(str_off, str_size)) return std::nullopt;
  // One extra byte holds the terminator, so that a name such as ".koa_versionx" does not match
  // ".koa_version".
  std::vector<char> candidate(name.size() + 1);
  for (std::uint64_t i = 0; i < shnum; ++i) {
    unsigned char sh[64];
    if (!header(i, sh)) return std::nullopt;
    const std::uint64_t name_off = Le(sh, 4);
    // Names that start outside the string table, or too near its end to fit the name and its NUL,
    // are skipped.
    if (name_off >= str_size || str_size - name_off < name.size() + 1) continue;
    // A failed read of one name skips that header. A failed read of a header itself ends the whole
    // search.
    if (!read(str_off + name_off, candidate.data(), candidate.size())) continue;
    if (std::memcmp(candidate.data(), name.data(), name.size()) != 0 || candidate[name.size()] != '\0')
      continue;
    const std::uint64_t type = Le(sh + 4, 4);
    const std::uint64_t off = Le(sh + 0x18, 8), size = Le(sh + 0x20, 8);
    // The first header with a matching name decides the result. A section with no file bytes, one
    // that is too big, or one that lies outside the file gives no result, and later headers are
    // not tried.
    if (type == 8 /*no bits in the file*/ || size > max_bytes || !in_file(off, size)) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    // A zero-size section returns an empty string without reading.
    if (size && !read(off, out.data(), out.size())) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ReadElfSection(const std::string& path, std::string_view name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Only regular files are searched. The reader retries on short reads and fails on an error or
  // end of file, and the descriptor is closed on every path.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out = FindElfSection(
        [fd](std::uint64_t off, void* buf, std::size_t n) {
          std::size_t done = 0;
          while (done < n) {
            const ssize_t r =
                ::pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
          }
          return true;
        },
        static_cast<std::uint64_t>(st.st_size), name);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> VersionBlock::Query(const std::string& table, const std::string& key) const {
  for (const auto& [path, value] : values) {
    // The length check comes first, so that strncasecmp compares exactly the table part. For
    // example, table "\StringFileInfo\040904B0" with key "ProductName" matches
    // "\StringFileInfo\040904b0\ProductName". The first matching entry wins.
    if (path.size() != table.size() + 1 + key.size()) continue;
    if (::strncasecmp(path.c_str(), table.c_str(), table.size()) != 0) continue;
    if (path[table.size()] != '\\' || path.compare(table.size() + 1, std::string::npos, key) != 0) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<VersionBlock> ParseVersionBlock(std::string_view text) {
  const std::size_t nul = text.find('\0');
  // Everything after the first NUL, such as padding in the section, is ignored.
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  VersionBlock block;
  bool first = true;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (first) {
      // The first line must equal the header exactly, so a trailing carriage return rejects the
      // block.
      if (line != "KOAVERSION 1") return std::nullopt;
      first = false;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Translation") {
      std::uint16_t lang, cp;
      // Only the form "llll cccc" (nine characters) is kept; a malformed Translation line is
      // dropped without failing the parse.
      if (value.size() == 9 && value[4] == ' ' && ParseHex4(value.substr(0, 4), lang) &&
          ParseHex4(value.substr(5), cp))
        block.translations.emplace_back(lang, cp);
    } else if (!key.empty() && key[0] == '\\') {
      block.values.emplace_back(std::string(key), std::string(value));
    }
  }
  // Empty text never sees the header line, so it yields no block.
  if (first) return std::nullopt;
  return block;
}

std::string MakeVersionBlock(std::uint16_t language, std::uint16_t code_page,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  char table[32];
  // Language comes first, then code page, in lowercase hex. For example, 0x0409 and 0x04b0 give
  // the table "040904b0" and the pair "0409 04b0".
  std::snprintf(table, sizeof table, "%04x%04x", language, code_page);
  char pair[16];
  std::snprintf(pair, sizeof pair, "%04x %04x", language, code_page);
  std::string out = "KOAVERSION 1\nTranslation=" + std::string(pair) + "\n";
  for (const auto& [k, v] : values)
    out += "\\StringFileInfo\\" + std::string(table) + "\\" + k + "=" + v + "\n";
  return out;
}

std::string LanguageNameOf(std::uint16_t language) {
  // Only the low ten bits count, so 0x0409 and 0x0809 both give "English".
  switch (language & 0x3FF) {
    case 0x09:
      return "English";
    case 0x07:
      return "German";
    case 0x19:
      return "Russian";
    case 0x0C:
      return "French";
    case 0x0A:
      return "Spanish";
    case 0x10:
      return "Italian";
    default:
      return {};
  }
}

}  // namespace koa::version
