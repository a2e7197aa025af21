// The file viewer's pure helpers: the texts of a list row's detail columns and the rows and indents
// of the path combo box.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace koa::components {

// Attribute bits of a list entry.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrSystem = 0x04;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;

// The size column's unit: 1000 bytes, at least 1, from the full 64-bit size (saturated at the
// largest 32-bit value rather than wrapped).
std::uint32_t SizeKB(std::uint64_t bytes);
// "2KB": the size column's text.
std::string SizeText(std::uint32_t size_kb);
// The letters R, H, S and A for the bits 0x1, 0x2, 0x4 and 0x20, in that order.
std::string AttributeLetters(std::uint32_t attributes);
// The attribute bits of a file-system entry: read-only when the owner may not write it, hidden for a
// leading dot, system for devices, pipes and sockets, directory. (Linux has no archive bit.)
std::uint32_t EntryAttributes(const struct stat& st, std::string_view name);
// The modified column's text: the local short date and long time, the time left out at midnight;
// empty for time 0.
std::string ModifiedText(std::time_t t);

// The path combo's rows: the root (row 0), then the root's children in order, with the chain from
// the top node holding the selected node down to the selected node inserted after that top node.
struct PathComboRows {
  std::vector<const void*> rows;  // the node each row stands for
  int item_index = -1;
  int nested_start = -1;  // row of the top node owning the inserted chain
  int nested_count = -1;  // number of inserted rows (rows nested_start + 1 ... nested_start + count)
};
// chain: the selected node, its parent, ... up to and without the root (empty when nothing is
// selected); root_selected when the root itself is the selected node.
PathComboRows BuildPathComboRows(const void* root, const std::vector<const void*>& top,
                                 const std::vector<const void*>& chain, bool root_selected);
// The indent of a combo row's picture and text: 0 for the closed face and for row 0, half the image
// width for other rows, deeper for the inserted chain.
int PathComboIndent(int row, bool list_row, int nested_start, int nested_count, int image_width);

}  // namespace koa::components
