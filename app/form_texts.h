// Translation of a form's designed texts.
#pragma once

#include "platform/i18n/lang.h"
#include "platform/vcl/forms.h"

// Sets every designed Caption or Hint that the active language gives for the form or its controls.
void TranslateForm(koa::vcl::TCustomForm* form, const koa::i18n::TsiLang* lang);
