// What a DVD's virtual machine meets in an information file's program chains beyond their tables'
// ranges: commands it can decode, links that lead to chains, programs, cells, titles and menus
// that exist, and counts that agree with the tables and cells they count. An authoring tool writes
// none of these faults; a damaged copy of the file shows them (a command's bytes overwritten, a
// chain number flipped, a count zeroed), so they tell a damaged IFO from its sound backup.
#pragma once

#include <dvdread/ifo_types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace koa::dvd {

// What the file's chains may link to beyond the file itself (0: not known, not checked).
struct LinkScope {
  int titles = 0;     // the titles of the DVD's title table (for a title set's JumpTT)
  int titleSets = 0;  // the title sets the DVD holds
};

// Why the program chains of an opened information file (the VMG for titleSet 0) do not hold
// together as the virtual machine runs them, or an empty string: a command it cannot decode, a
// link or jump to a chain, program, cell, title, title set or menu that does not exist, a goto
// past its command list, a chain's next, previous or go-up chain outside its table, a command
// table whose end byte contradicts its counts, a chain that neither plays a cell nor runs a
// command, or a version no DVD-Video file has. Named with the chain ("VIDEO_TS menus, language
// unit 1, program chain 2: its next chain 36331 does not exist").
std::string NavigationFault(const ifo_handle_t& ifo, int titleSet, const LinkScope& scope);

// Why the angle counts the title table of a VMG (`vmg`, its bytes) gives its titles contradict the
// cells of their first program chains in their title sets (`sets[v]`: the bytes of title set v's
// information file, empty when unknown), or an empty string. A title of one angle plays no angle
// block; a title of n angles plays blocks of n cells.
std::string AngleFault(const std::vector<uint8_t>& vmg, const std::vector<std::vector<uint8_t>>& sets);

// Why the category a VMG (`vmg`) lists for title set `titleSet` in its attribute table differs from
// the one the title set's information file (`set`) gives itself, or an empty string (also when
// either does not say).
std::string CategoryFault(const std::vector<uint8_t>& vmg, const std::vector<uint8_t>& set, int titleSet);

}  // namespace koa::dvd
