// Raw IFO rewriting: the sector fields of a title set's IFO (cell playback, cell address table,
// VOBU address map, time maps, end sectors) and of the VMG's title table, patched in the file's own
// big-endian bytes. Every table offset and count is checked against the file; a table that does
// not fit is a DiscError.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/dvd/vobu.h"

namespace koa::engine {

// The VOBU starts the title VOBs' address map lists (sectors relative to the title VOBs).
std::vector<uint32_t> ReadVobuAddressMap(const std::vector<uint8_t>& vtsIfo);

// Rewrites a title set IFO for new title VOBs of `newTitleSectors` sectors laid out by `map`.
// Audio streams whose bit is clear in keepAudio are marked absent in every title program chain.
void PatchVtsIfo(std::vector<uint8_t>& vtsIfo, const SectorMap& map, uint32_t newTitleSectors,
                 uint8_t keepAudio);

// Moves every title's title-set start sector by delta[title set number] (index 0 unused).
void PatchVmgIfo(std::vector<uint8_t>& vmgIfo, const std::vector<int64_t>& delta);

}  // namespace koa::engine
