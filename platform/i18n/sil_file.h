// The ".sil" language file: the translated texts of every form, one section per form and language.
// The format is described in docs/sil-format.md.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace koa::i18n {

// Languages are numbered from 1 in the dispatcher's order; slot 0 is unused.
constexpr int kLanguageCount = 6;
using LanguageTexts = std::array<std::string, kLanguageCount + 1>;

struct FormTexts {
  // Text identifier -> text per language. Identifiers are exact: blanks count.
  std::map<std::string, LanguageTexts> strings;
  // "Component.Property" -> text per language.
  std::map<std::string, LanguageTexts> properties;
};

struct SilFile {
  std::map<std::string, FormTexts> forms;  // by form class name
  std::size_t skipped_lines = 0;           // malformed or unknown lines that were ignored
};

// The languages a file may name in its section headers, in dispatcher order.
const std::array<std::string_view, kLanguageCount>& LanguageNames();
// 1..6 for a language name (exact, or its number as text), else 0.
int LanguageNumber(std::string_view name);

// Parses the text of a language file. Never throws on bad input: malformed lines are skipped.
SilFile ParseSil(std::string_view text);

// Reads and parses a language file; false (and an empty result) when the file cannot be read or is
// larger than kMaxSilBytes.
constexpr std::size_t kMaxSilBytes = 16u << 20;
bool LoadSil(const std::string& path, SilFile& out);

// The language file of an executable: its path with the extension of the last component replaced by
// ".sil" (an executable without an extension gets ".sil" appended).
std::string LanguageFileFor(const std::string& executable_path);

}  // namespace koa::i18n
