// The localisation pack: one language dispatcher for the program and one translation component per
// form. A form's texts come, in this order, from the active language, the default language and the
// component's own built-in list; an empty text counts as missing.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/i18n/sil_file.h"

namespace koa::i18n {

class TsiLang;

class TsiLangDispatcher {
 public:
  TsiLangDispatcher();
  ~TsiLangDispatcher();
  TsiLangDispatcher(const TsiLangDispatcher&) = delete;
  TsiLangDispatcher& operator=(const TsiLangDispatcher&) = delete;

  // "English", "Russian", "German", "French", "Spanish", "Italian", numbered from 1.
  const std::vector<std::string>& LangNames() const { return names_; }
  int DefaultLanguage() const { return 1; }

  // Any number is accepted; one outside 1..6 has no texts, so every form falls back to the default
  // language. Bound components hear of the change.
  int ActiveLanguage() const { return active_; }
  void SetActiveLanguage(int language);
  // The name of the active language, "English" when the number is outside the list.
  std::string Language() const;

  // Loads the language file; an unreadable file leaves no texts and answers false.
  bool SetFileName(const std::string& path);
  const std::string& FileName() const { return file_name_; }

  // The loaded texts of one form, or null.
  const FormTexts* Form(const std::string& form_class) const;
  // Replaces the loaded texts (tests, or texts that come from somewhere else than a file).
  void SetTexts(SilFile texts);

 private:
  friend class TsiLang;
  void Bind(TsiLang* lang);
  void Unbind(TsiLang* lang);

  std::vector<std::string> names_;
  int active_ = 1;
  std::string file_name_;
  SilFile texts_;
  std::set<TsiLang*> bound_;
};

class TsiLang {
 public:
  // form_class names the form's section in the language file ("TfrmMsgDlg").
  explicit TsiLang(std::string form_class, TsiLangDispatcher* dispatcher = nullptr);
  ~TsiLang();
  TsiLang(const TsiLang&) = delete;
  TsiLang& operator=(const TsiLang&) = delete;

  const std::string& FormClass() const { return form_class_; }
  TsiLangDispatcher* Dispatcher() const { return dispatcher_; }
  // Binds to a dispatcher (or unbinds with null); OnChangeLanguage fires once bound.
  void SetDispatcher(TsiLangDispatcher* dispatcher);

  // The component's own list: the built-in texts of the form.
  void AddString(const std::string& id, const std::string& text) { own_[id] = text; }
  // Components whose designed properties are left alone.
  void AddNotTranslated(const std::string& component) { not_translated_.insert(component); }

  // Active language, then the default language, then the own list; "" when none has a text.
  std::string GetTextOrDefault(const std::string& id) const;

  // Sets every designed property the language file translates for this form, active language first
  // and the default language where the active one has no text. setter(component, property, text)
  // answers whether such a property exists.
  using PropertySetter =
      std::function<bool(const std::string& component, const std::string& property, const std::string& text)>;
  int TranslateProperties(const PropertySetter& setter) const;

  std::function<void()> OnChangeLanguage;

 private:
  friend class TsiLangDispatcher;
  void LanguageChanged();
  std::string FileText(const std::map<std::string, LanguageTexts>& table, const std::string& key) const;

  std::string form_class_;
  TsiLangDispatcher* dispatcher_ = nullptr;
  std::map<std::string, std::string> own_;
  std::set<std::string> not_translated_;
};

}  // namespace koa::i18n
