// The structure walk of a DVD-Video folder or image, as koa-dvdcheck runs it and as the copy job
// runs it over what it wrote before it reports success.
//
// It checks: every IFO's tables lie inside its file, every IFO opens and every title names a title set; every
// VOBU address map entry and every cell start is a NAV pack whose own address is its sector, and the VOBU
// chain (each unit's end address) is whole; the reference-picture end addresses of every unit's NAV pack
// against the video it holds; every cell lies on VOBU bounds inside its VOB set and is the cell its program
// chain names (VOB and cell number in the cell address table); programs start at cells of their
// own program chain and the chapters of a one-chain title stay in that chain; inside a cell each
// unit starts where the one before ended, give or take the step of a join; a cell's playback
// time is the time its units cover; time maps point at VOBU starts inside their program chain and
// do not outrun it.
#pragma once

#include <dvdread/ifo_types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace koa::engine {

// The first fault found, with its place: the VOB set, and the file and byte of a unit ("VTS_1
// titles, VTS_01_2.VOB at byte 10240: VOBU 48 at sector 15695: the NAV pack names sector 15696")
// or the IFO of a table ("VTS_1 titles, VTS_01_0.IFO: cell 1/2 does not lie on VOBU bounds"); an
// empty string for a sound structure. The units are read by `threads` threads (0:
// one per core), each VOB set in pieces of about 64 MB; the fault reported is the same for any
// number.
// *notes (when given) gets what the walk tells of the information files it read in place of the
// DVD's own (an IFO read from its backup), also when it finds a fault, and of the joins inside cells
// where a unit starts a little before or after the unit before it ended (parts encoded apart and
// joined: players play on, so it is no fault).
// goOn (when given) is asked before each unit is read, on the reading threads: it may wait (a
// pause); when it answers false the walk ends at once with an empty string, which then tells
// nothing of the structure.
// judgeLayout: whether the addresses the files fix (where each IFO ends, each VOB set and title set
// starts) are judged. A copy writes them anew from its own files, so the job's walk of its source
// leaves them out: a source whose only fault is one of them comes out sound.
// *kept (when given) gets the faults of the information files read as the disc has them, which no
// sound backup stands in for (dvd::SoundInfo::Kept): players may stop there, yet a copy keeps them
// as they are, so the walk does not count them; a checker names them.
std::string CheckDvdStructure(const std::string& path, int threads = 0,
                              std::vector<std::string>* notes = nullptr,
                              const std::function<bool()>& goOn = {}, bool judgeLayout = true,
                              std::vector<std::string>* kept = nullptr);

// The walk's checks of what a copy that lays a title set's units out anew writes afresh, for that
// copy to run on what it reads anyway: a field it would otherwise put right in silence is the
// source's damage, as it is for the walk of the source and for a straight copy. Each returns a
// fault only where the walk of the same source finds one too (it may name an earlier one).
//
// One unit of the title VOBs held in memory: `count` sectors from `sector`, as the VOBU address map
// bounds it. Its NAV pack names its own sector, ends the unit where the map does, does not end
// before it starts, and (with `video`: every sector of it was read) names the ends of the unit's
// first reference pictures. Returns the words that follow the unit's place (": not a NAV pack"),
// or an empty string.
std::string UnitFault(const uint8_t* unit, uint32_t count, uint32_t sector, bool video);

// Title set vts's title addresses against its VOBU address map (`map`) and title VOBs of `sectors`
// sectors in files of the sizes `parts`: the map starts at the first sector, and every cell of the
// cell address table and of the title program chains and every time map entry lies on its units.
// Returns the fault with its place ("VTS_1 titles, VTS_01_0.IFO: cell 1/2 does not lie on VOBU
// bounds"), or an empty string.
std::string TitleAddressFault(const ifo_handle_t& ifo, int vts, const std::vector<uint32_t>& map,
                              const std::vector<uint64_t>& parts, uint32_t sectors);

}  // namespace koa::engine
