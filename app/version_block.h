// The version block of an executable: translation pairs and string tables, kept as text in the ELF
// section ".koa_version" (written at build time from the project version).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace koa::version {

constexpr const char* kSectionName = ".koa_version";
constexpr std::uint64_t kMaxSectionBytes = 64u << 10;

// Reads size bytes at offset into out; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

// The content of a named section of a 64-bit little-endian ELF file, read only through read; empty
// when the file is no such ELF file, has no such section or the section is larger than max_bytes.
std::optional<std::string> FindElfSection(const ReadAt& read, std::uint64_t file_size, std::string_view name,
                                          std::uint64_t max_bytes = kMaxSectionBytes);
std::optional<std::string> ReadElfSection(const std::string& path, std::string_view name);

struct VersionBlock {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;  // language, code page
  // "\StringFileInfo\040904b0\FileVersion" -> value, as written in the block
  std::vector<std::pair<std::string, std::string>> values;
  // The value at a path ("\StringFileInfo\040904B0\ProductName"); the table part is compared
  // without regard to case, the key exactly.
  std::optional<std::string> Query(const std::string& table, const std::string& key) const;
};

// Parses the block text:
//   KOAVERSION 1
//   Translation=0409 04b0
//   \StringFileInfo\040904b0\FileVersion=3.0.0.0
std::optional<VersionBlock> ParseVersionBlock(std::string_view text);
// Builds the block text (the build step and tests).
std::string MakeVersionBlock(std::uint16_t language, std::uint16_t code_page,
                             const std::vector<std::pair<std::string, std::string>>& values);

// The system's name of a language identifier ("English" for 0x0409), empty when unknown.
std::string LanguageNameOf(std::uint16_t language);

}  // namespace koa::version
