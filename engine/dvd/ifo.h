// Raw IFO rewriting: the sector fields of a title set's IFO (cell playback, cell address table,
// VOBU address map, time maps, end sectors) and of the VMG's title table, patched in the file's own
// big-endian bytes. Every table offset and count is checked against the file; a table that does
// not fit is a DiscError.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/dvd/ifo_check.h"
#include "engine/dvd/vobu.h"

namespace koa::engine {

// The VOBU starts the title VOBs' address map lists (sectors relative to the title VOBs).
std::vector<uint32_t> ReadVobuAddressMap(const std::vector<uint8_t>& vtsIfo);

// Rewrites a title set IFO for new title VOBs of `newTitleSectors` sectors laid out by `map`.
// Audio streams whose bit is clear in keepAudio are absent in every title program chain (their
// control words zero); so are those whose bit is clear in chainAudio[i] in chain i (VTS_PGCIT order;
// chains past its end keep keepAudio).
// Cells whose old first sector starts one of `stubCells` (old first and last sectors) are now a
// still of one picture: their playback time becomes one frame (`frameTicks`, 3600 or 3003) and
// their still time the seconds they played before (1 to 254), their program chains' playback
// times the sum of their cells, and those chains' time maps end where the chain now ends.
void PatchVtsIfo(std::vector<uint8_t>& vtsIfo, const SectorMap& map, uint32_t newTitleSectors,
                 uint8_t keepAudio, const std::vector<std::pair<uint32_t, uint32_t>>& stubCells = {},
                 uint32_t frameTicks = 3600, const std::vector<uint8_t>& chainAudio = {});

// Writes the addresses of title set `titleSet`'s information file (0: the VMG) that the files of
// the copy fix (`copy`: their sizes in the copy's disc order): where the IFO ends, where its menu
// and title VOBs start, the set's last sector, and for the VMG the start sector of each title's
// title set, all one after the other. A file whose addresses hold (dvd::LayoutFault) is left as
// it is.
void WriteDiscLayout(std::vector<uint8_t>& ifo, int titleSet, const dvd::DiscLayout& copy);

// Moves every title's title-set start sector by delta[title set number] (index 0 unused).
void PatchVmgIfo(std::vector<uint8_t>& vmgIfo, const std::vector<int64_t>& delta);

}  // namespace koa::engine
