// The file viewer's extension filters: the host's filter text (description|patterns|description|
// patterns..., patterns separated by ';', as file dialogs take it) split into one filter per pair.
//
// The splitting keeps the component's established behaviour, which hosts rely on:
//  - a trailing description without a pattern part is dropped, and a text without any '|' gives no
//    filter at all (its only separator ends a description);
//  - the position of the last dot is not reset between patterns, so "*.txt;abc" gives ".txt;abc";
//  - a double extension keeps only its last part ("*.tar.gz" gives ".gz");
//  - a pattern without a dot adds nothing, so "All|*" lists no files: "*.*" (stored ".*") is the
//    pattern that lets every file through.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace koa::components {

class TZUTspFileFilter {
 public:
  std::string Description;
  // Each extension with its leading dot, in the order of the patterns; not sorted.
  std::vector<std::string> Extensions;

  void Clear();
  // Parses one "description|patterns" chunk (the description is empty when there is no '|').
  void Parse(std::string_view text);
  // Whether ext (with its dot) is one of Extensions; letter case is ignored.
  bool Contains(std::string_view ext) const;
};

class TZUTspFileFilters {
 public:
  // Frees the filters, last to first.
  void Clear();
  TZUTspFileFilter* Add();
  void Parse(std::string_view text);
  int Count() const { return static_cast<int>(items_.size()); }
  // The filter at a 0-based index (null outside the list).
  TZUTspFileFilter* Items(int index) const;

 private:
  std::vector<std::unique_ptr<TZUTspFileFilter>> items_;
};

// The extension of a file name as the filters compare it: from its last dot, dot included; empty
// when there is none. Only the part after the last '/' counts, so a dot in a folder name never does.
std::string FilterExtension(std::string_view name);

// Whether a file (never a folder: folders are not filtered) is listed under the filter_index-th
// (1-based) filter: always with no filters; else when that filter holds ".*" or the name's extension.
bool FilterPasses(const TZUTspFileFilters& filters, int filter_index, std::string_view name);

// The filter index a viewer stores for a written value: values below 1 or above the count give 1.
int ClampFilterIndex(int value, int count);

}  // namespace koa::components
