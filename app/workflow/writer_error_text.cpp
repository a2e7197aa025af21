/*
 * Finds the code's entry: none, or one the main window hides, gives empty; an entry without id
 * returns its text untranslated.
 */
#include "app/workflow/writer_error_text.h"

#include "common/writer_errors.h"

std::string WriterErrorText(const TsiLang* Lang, int Code, TWriterErrorTexts Window) {
  const koa::WriterErrorEntry* e = koa::FindWriterError(Code);
  if (!e || (Window == TWriterErrorTexts::MainWindow && !e->mainWindow)) return "";
  if (!e->id) return e->text;
  return TranslateText(Lang, e->id, e->text);
}
