// What a copy job is given, worked out from the two selected list entries: the scenario, the work
// folder the engine writes into, the written disc's volume label and whether the work folder's
// squeezed DVD goes when the job ends.
#pragma once

#include <cstdint>
#include <string>

#include "app/workflow/source_info.h"

struct CopyJobPlan {
  std::uint8_t Scenario = 0;  // 0 disc to another drive, 1 same drive, 2 disc to folder, 3 folder to disc, 4 folder to folder
  std::string WorkFolder;
  std::string VolumeLabel;
  bool DeleteTemp = false;
};

// TempFolder is the temporary folder's text, SourceLabel the source disc's volume label (may be
// empty), DeleteTempTicked the state of the "delete temporary files" box. Drives are the same drive
// when their device nodes are.
CopyJobPlan PlanCopyJob(const SourceInfo& Source, const SourceInfo& Target, const std::string& TempFolder,
                        const std::string& SourceLabel, bool DeleteTempTicked);
