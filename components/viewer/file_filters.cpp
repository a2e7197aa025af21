/*
 * Splits a host's filter text into filters of dotted extensions and checks file names against the
 * chosen one. TZUTspFileFilters::Parse finds where each description|patterns pair ends and hands
 * that chunk to a new TZUTspFileFilter's Parse, which collects the extensions. FilterPasses then
 * takes the 1-based filter and matches the name's extension against it, ignoring letter case.
 */
#include "components/viewer/file_filters.h"

#include <algorithm>

namespace koa::components {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

void TZUTspFileFilter::Clear() {
  Description.clear();
  Extensions.clear();
}

void TZUTspFileFilter::Parse(std::string_view text) {
  Clear();
  const size_t bar = text.find('|');
  size_t start = 0;
  if (bar != std::string_view::npos) {
    Description = std::string(text.substr(0, bar));
    // Scanning starts at the '|' itself rather than at 0, so dots inside the description are never
    // taken as extensions.
    start = bar;
  }
  // The dot position carries over from one pattern to the next on purpose (see the header).
  size_t dot = std::string_view::npos;
  for (size_t j = start; j < text.size(); ++j) {
    if (text[j] == '.') dot = j;
    if (dot == std::string_view::npos) continue;
    // For "Text|*.txt;*.md" the ';' at 10 gives substr(6, 4) = ".txt", and the last character
    // closes ".md" through the branch below.
    if (text[j] == ';') {
      Extensions.emplace_back(text.substr(dot, j - dot));
    } else if (j + 1 == text.size()) {
      Extensions.emplace_back(text.substr(dot));
    }
  }
}

bool TZUTspFileFilter::Contains(std::string_view ext) const {
  return std::any_of(Extensions.begin(), Extensions.end(),
                     [&](const std::string& e) { return EqualNoCase(e, ext); });
}

void TZUTspFileFilters::Clear() {
  while (!items_.empty()) items_.pop_back();
}

TZUTspFileFilter* TZUTspFileFilters::Add() {
  items_.push_back(std::make_unique<TZUTspFileFilter>());
  return items_.back().get();
}

void TZUTspFileFilters::Parse(std::string_view text) {
  Clear();
  size_t chunk = 0;
  bool half = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The final character also ends a part, so the last pattern part is taken even though no '|'
    // follows it.
    const bool last = i + 1 == text.size();
    if (text[i] != '|' && !last) continue;
    if (!half) {
      half = true;  // this separator ends a description
      continue;
    }
    // For "Text|*.txt|All|*.*" the '|' at 10 closes "Text|*.txt" and chunk moves to 11. The last
    // character '*' at 18 then closes "All|*.*" with end 19, so that '*' is kept.
    const size_t end = text[i] == '|' ? i : i + 1;
    Add()->Parse(text.substr(chunk, end - chunk));
    chunk = i + 1;
    half = false;
  }
}

TZUTspFileFilter* TZUTspFileFilters::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

std::string FilterExtension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = file.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(file.substr(dot));
}

bool FilterPasses(const TZUTspFileFilters& filters, int filter_index, std::string_view name) {
  // With a filter index outside the list Items gives null, and then no file passes.
  if (filters.Count() <= 0) return true;
  const TZUTspFileFilter* f = filters.Items(filter_index - 1);
  if (!f) return false;
  return f->Contains(".*") || f->Contains(FilterExtension(name));
}

// With 3 filters, 5 or 0 gives 1. With no filters every value gives 1.
int ClampFilterIndex(int value, int count) { return (value <= 0 || value > count) ? 1 : value; }

}  // namespace koa::components
