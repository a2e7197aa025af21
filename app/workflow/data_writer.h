// TDataWriter4: the program's component for the disc writer. This body answers what the main window
// asks at start-up and shut-down (the drives, the idle state, the log) from the machine's drive table;
// burning is the copy job's and comes with the writer itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/vcl/classes.h"
#include "platform/win32/system/drives.h"

class TDataWriter4 : public koa::vcl::TComponent {
 public:
  explicit TDataWriter4(koa::vcl::TComponent* AOwner) : koa::vcl::TComponent(AOwner) {}

  // Where the drives come from (tests); the default reads the machine's drive table.
  static void SetDriveSource(std::function<std::vector<koa::sys::OpticalDrive>()> source);

  void DetectDrives();
  void Refresh() { DetectDrives(); }
  int driveCount() const { return static_cast<int>(drives_.size()); }
  int driveNum() const { return drive_num_; }
  void SetDriveNum(int n) { drive_num_ = n; }
  // The current drive: its device node serves as its letter.
  std::string driveLetter() const;
  std::string driveVendor() const;
  std::string driveModel() const;
  std::string driveFirmwareVersion() const;
  int operation() const { return operation_; }
  int operationLastError() const { return 0; }
  short logFileEnabled = 0;
  std::string logFileName;
  koa::vcl::TNotifyEvent OnMediaChange;
  // Tests: a writer that stays busy.
  int operation_ = 0;

 private:
  const koa::sys::OpticalDrive* Current() const;
  std::vector<koa::sys::OpticalDrive> drives_;
  int drive_num_ = 0;
};
