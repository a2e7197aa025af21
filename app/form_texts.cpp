/*
 * Applies the active language's Caption and Hint texts to a form and its controls. The form is
 * matched case-insensitively by name, and any other component name is looked up with
 * FindComponent.
 */
#include "app/form_texts.h"

using namespace koa::vcl;

void TranslateForm(TCustomForm* form, const koa::i18n::TsiLang* lang) {
  if (!form || !lang) return;
  lang->TranslateProperties([form](const std::string& c, const std::string& p, const std::string& t) {
    TComponent* comp = SameText(c, form->Name()) ? form : form->FindComponent(c);
    auto* control = dynamic_cast<TControl*>(comp);
    // Returns false for an unknown name, a non-control, or any property other than Caption and
    // Hint.
    if (!control) return false;
    if (p == "Caption") {
      control->SetCaption(t);
    } else if (p == "Hint") {
      control->SetHint(t);
    } else {
      return false;
    }
    return true;
  });
}
