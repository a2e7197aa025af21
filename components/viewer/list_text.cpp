/*
 * Turns raw file data into the list's column texts (size, attribute letters, modified time) and
 * lays out the path combo box. BuildPathComboRows gives the row order, the selected row and the
 * range of inserted chain rows, and PathComboIndent uses that range to indent each row.
 */
#include "components/viewer/list_text.h"

#include <algorithm>
#include <limits>

namespace koa::components {

// Integer division truncates, so 999 bytes gives 0 and is raised to 1, while 2500 bytes gives 2.
std::uint32_t SizeKB(std::uint64_t bytes) {
  const std::uint64_t kb = std::max<std::uint64_t>(1, bytes / 1000);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kb, std::numeric_limits<std::uint32_t>::max()));
}

std::string SizeText(std::uint32_t size_kb) { return std::to_string(size_kb) + "KB"; }

std::string AttributeLetters(std::uint32_t a) {
  std::string s;
  if (a & kAttrReadOnly) s += 'R';
  if (a & kAttrHidden) s += 'H';
  if (a & kAttrSystem) s += 'S';
  if (a & kAttrArchive) s += 'A';
  return s;
}

std::uint32_t EntryAttributes(const struct stat& st, std::string_view name) {
  std::uint32_t a = 0;
  // Only the owner's write bit is checked, so a file the group or others may write still counts as
  // read-only.
  if (!(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.') a |= kAttrHidden;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) a |= kAttrSystem;
  if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
  return a;
}

std::string ModifiedText(std::time_t t) {
  if (t == 0) return std::string();
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::string();
  // A time of exactly 00:00:00 drops the time part: "%x" instead of "%x %X".
  const bool midnight = tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0;
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, midnight ? "%x" : "%x %X", &tm);
  return std::string(buf, n);
}

PathComboRows BuildPathComboRows(const void* root, const std::vector<const void*>& top,
                                 const std::vector<const void*>& chain, bool root_selected) {
  PathComboRows r;
  int anchor = -1;
  // The chain's last element is the selected node's top-level ancestor. A one-element chain is a
  // top node itself and needs no insertion, so the anchor stays -1.
  if (chain.size() > 1) {
    const auto it = std::find(top.begin(), top.end(), chain.back());
    if (it != top.end()) anchor = static_cast<int>(it - top.begin());
  }
  r.rows.push_back(root);
  for (size_t j = 0; j < top.size(); ++j) {
    r.rows.push_back(top[j]);
    // With top {A, B} and chain {s, p, B}, the rows are root, A, B, p, s. That gives nested_start
    // 2, nested_count 2 and item_index 4.
    if (anchor != -1 && chain.back() == top[j]) {
      r.nested_start = anchor + 1;
      r.nested_count = static_cast<int>(chain.size()) - 1;
      for (size_t k = chain.size() - 1; k-- > 0;) {
        r.rows.push_back(chain[k]);
        if (k == 0) r.item_index = static_cast<int>(r.rows.size()) - 1;
      }
      // The anchor is cleared so the chain is inserted only once, even if the same node appears
      // again in top.
      anchor = -1;
    }
    if (chain.size() == 1 && chain[0] == top[j]) r.item_index = static_cast<int>(j) + 1;
  }
  // A selected root overrides any index set by the chain.
  if (root_selected) r.item_index = 0;
  return r;
}

int PathComboIndent(int row, bool list_row, int nested_start, int nested_count, int image_width) {
  if (!list_row || row <= 0) return 0;
  if (nested_start >= 0 && row > nested_start && row <= nested_start + nested_count)
    return (row - nested_start) * image_width / 2 + image_width / 2;
  return image_width / 2;
}

}  // namespace koa::components
