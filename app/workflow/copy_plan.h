// What a copy job is given, worked out from the two selected list entries: the scenario, the work
// folder the engine writes into, the written disc's volume label and whether the work folder's
// squeezed DVD goes when the job ends.
#pragma once

#include <cstdint>
#include <string>

#include "app/workflow/source_info.h"

// What a job copies from where to where.
enum TCopyScenario : std::uint8_t {
  csDiscToOtherDrive = 0,  // DVD disc to a disc in another drive
  csDiscToSameDrive = 1,   // DVD disc to a disc in the same drive (the source is ejected first)
  csDiscToFolder = 2,      // DVD disc to a folder
  csFolderToDisc = 3,      // DVD folder to a disc
  csFolderToFolder = 4,    // DVD folder to a folder
};
using CopyScenario = std::uint8_t;

struct CopyJobPlan {
  CopyScenario Scenario = csDiscToOtherDrive;
  std::string WorkFolder;
  std::string VolumeLabel;
  bool DeleteTemp = false;
};

// TempFolder is the temporary folder's text, SourceLabel the source disc's volume label (may be
// empty), DeleteTempTicked the state of the "delete temporary files" box. Drives are the same drive
// when their device nodes are.
CopyJobPlan PlanCopyJob(const SourceInfo& Source, const SourceInfo& Target, const std::string& TempFolder,
                        const std::string& SourceLabel, bool DeleteTempTicked);
