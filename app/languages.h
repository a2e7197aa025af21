// Names of audio languages by their two-letter code, in the active language.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/i18n/lang.h"

struct LanguageRow {
  const char* code;     // two letters, compared exactly
  const char* id;       // text identifier ("msgIrish " ends with a blank)
  const char* english;  // built-in name
};
// The 134 rows in the order LanguageName compares them.
std::span<const LanguageRow> LanguageTable();

// The translated names, loaded once from a form's translation component.
class LanguageNames {
 public:
  explicit LanguageNames(const koa::i18n::TsiLang* lang);
  // The name of the first row whose code equals Code (case-sensitive), else the "Unknown" text.
  std::string LanguageName(const std::string& Code) const;

 private:
  std::vector<std::string> names_;  // in table order
  std::string unknown_;
};
