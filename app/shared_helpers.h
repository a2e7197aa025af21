// Helpers every window uses: translated texts, opening a web link, integer text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/i18n/lang.h"

using koa::i18n::TsiLang;
using koa::i18n::TsiLangDispatcher;

// The text of Id in the active language, or Default when there is none (or it is empty).
std::string TranslateText(const TsiLang* Lang, const char* Id, const char* Default);
std::string TranslateText(const TsiLang* Lang, const std::string& Id, const std::string& Default);

// Opens a link in the browser registered for the web protocol, falling back to the default one.
void OpenUrlInBrowser(const std::string& Link);
// The "file://" link of an absolute path: bytes other than letters, digits and "-._~/" are
// percent-encoded, so blanks and non-ASCII names survive the browser.
std::string FileUrl(const std::string& Path);
// The shell call OpenUrlInBrowser makes (verb may be null); tests record it. Null restores the
// system's.
using ShellExecuteHook = int (*)(const char* Verb, const char* File, const char* Params);
void SetShellExecuteHook(ShellExecuteHook hook);

std::string IntToText(std::int32_t Value);
