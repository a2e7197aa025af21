/*
 * Keeps the writer's list of optical drives, read from a replaceable source, and answers the
 * current drive's device, vendor, model and firmware from the entry at drive_num_.
 */
#include "app/workflow/data_writer.h"

namespace {
std::function<std::vector<koa::sys::OpticalDrive>()>& Source() {
  // A function-local static: every TDataWriter4 shares the installed source, which stays empty
  // until SetDriveSource.
  static std::function<std::vector<koa::sys::OpticalDrive>()> s;
  return s;
}
}  // namespace

void TDataWriter4::SetDriveSource(std::function<std::vector<koa::sys::OpticalDrive>()> source) {
  Source() = std::move(source);
}

// With no source installed, it falls back to the machine's drive table.
void TDataWriter4::DetectDrives() { drives_ = Source() ? Source()() : koa::sys::ReadOpticalDrives(); }

const koa::sys::OpticalDrive* TDataWriter4::Current() const {
  // An index outside the list, such as -1 or any index before DetectDrives, gives null, and the
  // getters below return "".
  return drive_num_ >= 0 && drive_num_ < static_cast<int>(drives_.size()) ? &drives_[drive_num_] : nullptr;
}
std::string TDataWriter4::driveLetter() const { return Current() ? Current()->device : ""; }
std::string TDataWriter4::driveVendor() const { return Current() ? Current()->vendor : ""; }
std::string TDataWriter4::driveModel() const { return Current() ? Current()->model : ""; }
std::string TDataWriter4::driveFirmwareVersion() const { return Current() ? Current()->firmware : ""; }
