/*
 * Derives a job's plan from the selected source and target: the scenario from which side is a
 * drive, then, for disc targets only, the temporary work folder, whether it is deleted, and the
 * disc's volume label.
 */
#include "app/workflow/copy_plan.h"

#include "app/workflow/main_texts.h"

CopyJobPlan PlanCopyJob(const SourceInfo& Source, const SourceInfo& Target, const std::string& TempFolder,
                        const std::string& SourceLabel, bool DeleteTempTicked) {
  CopyJobPlan plan;
  const bool fromDrive = Source.Kind == DriveEntry, toDrive = Target.Kind == DriveEntry;
  if (fromDrive && toDrive)
    plan.Scenario = Source.Device == Target.Device ? csDiscToSameDrive : csDiscToOtherDrive;
  else if (toDrive)
    plan.Scenario = csFolderToDisc;
  else
    plan.Scenario = fromDrive ? csDiscToFolder : csFolderToFolder;
  // Folder targets return here with DeleteTemp false and no volume label.
  if (!toDrive) {
    // The target folder itself: the user's folder, never deleted.
    plan.WorkFolder = Target.Text;
    return plan;
  }
  plan.WorkFolder = TempFolder;
  plan.DeleteTemp = DeleteTempTicked;
  if (fromDrive) {
    plan.VolumeLabel = SourceLabel.empty() ? "DVD_VIDEO" : SourceLabel;
  } else {
    std::string path = Source.Text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // After trailing slashes are cut, the label is the last path component, cut to 32 characters:
    // "/media/Movies/" gives "Movies", and a path without '/' gives npos + 1 = 0, so the whole
    // path.
    plan.VolumeLabel = FirstCharacters(path.substr(path.rfind('/') + 1), 32);
  }
  return plan;
}
