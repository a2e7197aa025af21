// The message of a disc-writer error code, as the copy-job window and the main window show it.
#pragma once

#include <string>

#include "app/shared_helpers.h"

enum class TWriterErrorTexts { CopyJobWindow, MainWindow };

// The text of Code looked up with Lang (its English default when the translation is empty); codes
// of the fixed group always give their English text. Empty for a code the window does not know
// (0 among them): the main window knows all but 3866, 3869 and 3870.
std::string WriterErrorText(const TsiLang* Lang, int Code, TWriterErrorTexts Window);
