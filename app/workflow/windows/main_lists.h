// What the main window keeps on the rows of its title list and the nodes of its title tree, shared
// by the main window's files: the data each row and node points to, kept alive by two stores.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vcl/vcl.h"

namespace main_lists {

struct TitleRowData {
  int TitleIndex = -1;  // the engine's title index; -1 for the menu row
  std::uint32_t AudioTrackMask = 0;
};
struct NodeData {
  int TitleIndex = -1;  // title nodes and their tracks
  int Kind = 0;         // menu children: their MenuKind
};

inline std::vector<std::unique_ptr<TitleRowData>>& RowStore() {
  static std::vector<std::unique_ptr<TitleRowData>> s;
  return s;
}
inline std::vector<std::unique_ptr<NodeData>>& NodeStore() {
  static std::vector<std::unique_ptr<NodeData>> s;
  return s;
}
inline TitleRowData* RowData(koa::vcl::TListItem* item) {
  return item ? static_cast<TitleRowData*>(item->Data) : nullptr;
}
inline NodeData* DataOf(koa::vcl::TTreeNode* n) {
  return n ? static_cast<NodeData*>(n->Data) : nullptr;
}

// Set while the window itself clears or moves the language list's selection, so that the list's
// selection handler leaves the preview alone.
inline bool LanguageReselect = false;

}  // namespace main_lists
