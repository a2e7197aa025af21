/*
 * The dispatcher keeps the language names, the active language number, the loaded file texts and
 * the set of bound TsiLang components. A component binds through SetDispatcher and unbinds in its
 * destructor; the dispatcher's destructor clears the back pointer of any component still bound.
 * SetActiveLanguage calls each bound component's OnChangeLanguage. A lookup goes from the
 * component to its form's section in the dispatcher, takes the active language's text, then the
 * default's, and GetTextOrDefault finally uses the component's own list.
 */
#include "platform/i18n/lang.h"

namespace koa::i18n {

TsiLangDispatcher::TsiLangDispatcher() {
  // names_ gets kLanguageCount entries, so Language() can always fall back to names_[0].
  for (auto n : LanguageNames()) names_.emplace_back(n);
}

TsiLangDispatcher::~TsiLangDispatcher() {
  // Components that outlive the dispatcher fall back to their own texts.
  for (TsiLang* lang : bound_) lang->dispatcher_ = nullptr;
}

void TsiLangDispatcher::SetActiveLanguage(int language) {
  // Setting the same number again fires no callbacks.
  if (language == active_) return;
  active_ = language;
  // Iterates a copy because a callback may bind or unbind components, which would invalidate
  // iterators into bound_.
  const std::vector<TsiLang*> bound(bound_.begin(), bound_.end());
  for (TsiLang* lang : bound) lang->LanguageChanged();
}

std::string TsiLangDispatcher::Language() const {
  // active_ is 1-based: 3 gives names_[2], "German"; 0 or 7 give "English".
  if (active_ >= 1 && active_ <= static_cast<int>(names_.size())) return names_[active_ - 1];
  return names_[0];
}

bool TsiLangDispatcher::SetFileName(const std::string& path) {
  file_name_ = path;
  SilFile texts;
  // texts_ is replaced even on failure, since LoadSil empties its output first; file_name_ keeps
  // the path either way.
  const bool ok = LoadSil(path, texts);
  texts_ = std::move(texts);
  return ok;
}

const FormTexts* TsiLangDispatcher::Form(const std::string& form_class) const {
  const auto it = texts_.forms.find(form_class);
  return it == texts_.forms.end() ? nullptr : &it->second;
}

void TsiLangDispatcher::SetTexts(SilFile texts) {
  texts_ = std::move(texts);
}

void TsiLangDispatcher::Bind(TsiLang* lang) {
  // A std::set, so binding twice keeps one entry.
  bound_.insert(lang);
}
void TsiLangDispatcher::Unbind(TsiLang* lang) {
  bound_.erase(lang);
}

TsiLang::TsiLang(std::string form_class, TsiLangDispatcher* dispatcher) : form_class_(std::move(form_class)) {
  SetDispatcher(dispatcher);
}

TsiLang::~TsiLang() {
  if (dispatcher_) dispatcher_->Unbind(this);
}

void TsiLang::SetDispatcher(TsiLangDispatcher* dispatcher) {
  // Rebinding to the same dispatcher fires no callback.
  if (dispatcher_ == dispatcher) return;
  if (dispatcher_) dispatcher_->Unbind(this);
  dispatcher_ = dispatcher;
  if (dispatcher_) {
    dispatcher_->Bind(this);
    // Called from the constructor, this runs before OnChangeLanguage can be assigned, so it does
    // nothing there.
    LanguageChanged();
  }
}

void TsiLang::LanguageChanged() {
  if (OnChangeLanguage) OnChangeLanguage();
}

std::string TsiLang::FileText(const std::map<std::string, LanguageTexts>& table,
                              const std::string& key) const {
  const auto it = table.find(key);
  if (it == table.end()) return {};
  // Slots are indexed by language number. With active 2 and an empty Russian slot, the English
  // slot 1 is returned.
  const int active = dispatcher_->ActiveLanguage();
  if (active >= 1 && active <= kLanguageCount && !it->second[active].empty()) return it->second[active];
  return it->second[dispatcher_->DefaultLanguage()];
}

std::string TsiLang::GetTextOrDefault(const std::string& id) const {
  if (dispatcher_) {
    if (const FormTexts* form = dispatcher_->Form(form_class_)) {
      std::string text = FileText(form->strings, id);
      // An empty file text falls through to the own list.
      if (!text.empty()) return text;
    }
  }
  const auto own = own_.find(id);
  return own == own_.end() ? std::string() : own->second;
}

int TsiLang::TranslateProperties(const PropertySetter& setter) const {
  if (!dispatcher_ || !setter) return 0;
  const FormTexts* form = dispatcher_->Form(form_class_);
  if (!form) return 0;
  int applied = 0;
  for (const auto& [key, texts] : form->properties) {
    const std::size_t dot = key.find('.');
    // Only the first dot splits: "btnOk.Caption" gives component "btnOk" and property "Caption";
    // "a.b.c" gives "a" and "b.c".
    const std::string component = key.substr(0, dot);
    if (not_translated_.count(component)) continue;
    const std::string text = FileText(form->properties, key);
    if (text.empty()) continue;  // the designed text stays
    // Only properties the setter accepts are counted.
    if (setter(component, key.substr(dot + 1), text)) ++applied;
  }
  return applied;
}

}  // namespace koa::i18n
