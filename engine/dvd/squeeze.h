// The structure-preserving squeeze of a whole DVD: planning from the bytes that stay fixed, title
// set by title set through the requantiser with the ratio re-planned from what is left, then the
// NAV packs and IFOs rewritten for the new layout.
#pragma once

#include <string>

#include "engine/dvd/disc.h"
#include "engine/dvd/job_control.h"
#include "engine/dvd/job_settings.h"

namespace koa::engine {

class OutputFolder;

// Writes the squeezed copy into videoTs (an empty folder, opened); returns the end state it reached
// (200 or an error state); throws JobControl::Stopped after a stop.
long SqueezeDisc(JobControl& job, const JobSettings& settings, const DiscInfo& disc,
                 const OutputFolder& videoTs);

// Planning thresholds of the squeeze: the share of the original video bytes the copy keeps.
inline constexpr double kWarningRatio = 0.55;  // below: 208, a quality warning, and go on
inline constexpr double kFloorRatio = 0.30;    // below: 206, the job ends

// Title VOB files are split here (sectors).
inline constexpr uint32_t kVobSplitSectors = 524288;  // 1 GiB

}  // namespace koa::engine
