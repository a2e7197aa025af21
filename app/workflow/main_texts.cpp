/*
 * Builds the row table of the main window's texts from the KOA_MAIN_WINDOW_TEXTS list, fills a
 * TMainWindowTexts from it through TranslateText, and cuts UTF-8 strings on whole characters. A
 * character boundary is found by skipping continuation bytes, the bytes of the form 10xxxxxx.
 */
#include "app/workflow/main_texts.h"

#include "app/shared_helpers.h"

namespace {

const TMainTextEntry kTable[] = {
#define KOA_TEXT_ROW(field, id, def) {id, def, &TMainWindowTexts::field},
    KOA_MAIN_WINDOW_TEXTS(KOA_TEXT_ROW)
#undef KOA_TEXT_ROW
};

// This is true for the second and later bytes of a multi-byte UTF-8 sequence, for example 0xA9 in
// "é" (C3 A9).
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

const TMainTextEntry* MainTextTable(int& Count) {
  Count = static_cast<int>(sizeof kTable / sizeof kTable[0]);
  return kTable;
}

void LoadMainTexts(const koa::i18n::TsiLang* Lang, TMainWindowTexts& Texts) {
  for (const auto& e : kTable) Texts.*e.Field = TranslateText(Lang, e.Id, e.Default);
}

std::string DropLastCharacter(const std::string& Text) {
  if (Text.empty()) return Text;
  // The scan starts at the last byte and steps back over continuation bytes to the lead byte,
  // which is cut off with them. For "aé" (61 C3 A9), n goes 2, then 1, and the result is "a". At n
  // 0 it stops, so a string that is only continuation bytes gives "".
  std::size_t n = Text.size() - 1;
  while (n > 0 && IsContinuation(static_cast<unsigned char>(Text[n]))) --n;
  return Text.substr(0, n);
}

std::string FirstCharacters(const std::string& Text, std::size_t Count) {
  std::size_t i = 0, chars = 0;
  while (i < Text.size() && chars < Count) {
    // Each pass takes one lead byte and then all the continuation bytes after it, so Count 2 on
    // "é!x" returns "é!" (three bytes).
    ++i;
    while (i < Text.size() && IsContinuation(static_cast<unsigned char>(Text[i]))) ++i;
    ++chars;
  }
  return Text.substr(0, i);
}
