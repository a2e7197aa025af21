// A copy without menus ("Only Movie"): the title sets lose their menus, and the commands of their
// titles that lead into a menu, or to a title the copy does not have, lead on to the next title
// copied instead, or end the playback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace koa::engine {

// The titles of a copy whose title table is made afresh over the title sets it keeps.
struct CopyTitles {
  std::vector<int> number;  // by the source's title number (index 0 unused): the copy's, 0 when gone
  std::vector<bool> whole;  // by the copy's title number (index 0 unused): copied whole, not a stub
  std::vector<int> set;     // by the copy's title number: its title set in the copy
  // The first title copied whole after the copy's title n (0: from the start); 0 when none.
  int After(int n) const;
  // The commands (dvdauthor's language) of the title table's first menu chain, which a title of
  // one title set calls to go on into the next title copied, in another set; empty when no title
  // needs it.
  std::string OnwardCommands() const;
};

// How many titles a title set IFO holds (its part-of-title table); DiscError when it is damaged.
int SetTitleCount(const std::vector<uint8_t>& vtsIfo);

// Rewrites a title set IFO for a copy without its menu VOB: the menu tables go and the title VOBs
// follow the IFO. In every title program chain a jump or call into a menu, or to a title not in
// `titles`, becomes: in a chain's post commands the way on to the next title copied whole after
// the chain's title (or the end of playback); elsewhere nothing. Jumps to titles that stay are
// renumbered. `firstTitle` is the copy's number of the set's title 1.
void DropMenus(std::vector<uint8_t>& vtsIfo, int firstTitle, const CopyTitles& titles);

}  // namespace koa::engine
