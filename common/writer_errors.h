// The disc writer's error codes with the message each one shows: a text identifier for the
// translation (none for the fixed English group) and its English default.
#pragma once

#include <span>

namespace koa {

struct WriterErrorEntry {
  int code;
  const char* id;    // null: the text is always the English one
  const char* text;  // English default
  bool mainWindow;   // the main window knows the code too (the copy-job window knows them all)
};

std::span<const WriterErrorEntry> WriterErrorTable();
// The entry of code, or null.
const WriterErrorEntry* FindWriterError(int code);

}  // namespace koa
