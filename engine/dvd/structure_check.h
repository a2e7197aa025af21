// The structure walk of a DVD-Video folder or image, as koa-dvdcheck runs it and as the copy job
// runs it over what it wrote before it reports success.
//
// It checks: every IFO's tables lie inside its file, every IFO opens and every title names a title set; every
// VOBU address map entry and every cell start is a NAV pack whose own address is its sector, and the VOBU
// chain (each unit's end address) is whole; the reference-picture end addresses of every unit's NAV pack
// against the video it holds; every cell lies on VOBU bounds inside its VOB set and is the cell its program
// chain names (VOB and cell number in the cell address table); programs start at cells of their
// own program chain and the chapters of a one-chain title stay in that chain; a cell's playback
// time is the time its units cover; time maps point at VOBU starts inside their program chain and
// do not outrun it.
#pragma once

#include <string>

namespace koa::engine {

// The first fault found, with its place ("VTS_1 titles: VOBU 48 at sector 15695: outside the
// VOBs"), or an empty string for a sound structure. The units are read by `threads` threads (0:
// one per core), each VOB set in pieces of about 64 MB; the fault reported is the same for any
// number.
std::string CheckDvdStructure(const std::string& path, int threads = 0);

}  // namespace koa::engine
