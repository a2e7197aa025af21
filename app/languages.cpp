/*
 * Translates every language name once, at construction, into names_, which is indexed like
 * LanguageTable; LanguageName finds a code's row by a linear search and returns the stored text,
 * or the translated "Unknown" when no row matches.
 */
#include "app/languages.h"

#include <cstring>

#include "app/shared_helpers.h"

LanguageNames::LanguageNames(const koa::i18n::TsiLang* lang) {
  const auto table = LanguageTable();
  names_.resize(table.size());
  // Russian first, then the table in order, then the fall-back name.
  std::size_t russian = table.size();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (std::strcmp(table[i].code, "ru") == 0) russian = i;
  }
  if (russian < table.size())
    names_[russian] = TranslateText(lang, table[russian].id, table[russian].english);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i != russian) names_[i] = TranslateText(lang, table[i].id, table[i].english);
  }
  unknown_ = TranslateText(lang, "msgUnknownLang", "Unknown");
}

std::string LanguageNames::LanguageName(const std::string& Code) const {
  const auto table = LanguageTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (Code == table[i].code) return names_[i];
  }
  return unknown_;
}
