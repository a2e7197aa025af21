// TDataWriter4: the program's component for the disc writer (KoaBurnKit4Lib.DataWriter4 in the
// outside library). The writer is created on first use, so a test can put a double of its class in
// the class table first. Its operations run on the writer's thread and are polled; OnMediaChange
// reaches the handler on the GUI thread through the message loop, never inside the call that caused
// it. Where the writer cannot be created, the drives still come from the machine's drive table and
// every operation fails with the writer's initialisation error (1).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/workflow/copy_job.h"
#include "outside/writer/data_writer.h"
#include "platform/com/com.h"
#include "platform/vcl/classes.h"
#include "platform/win32/system/drives.h"

class TDataWriter4 : public koa::vcl::TComponent, public CopyJobWriter {
 public:
  explicit TDataWriter4(koa::vcl::TComponent* AOwner);
  ~TDataWriter4() override;

  // Tests of the main window: the drives come from here instead of the writer (null: the writer).
  static void SetDriveSource(std::function<std::vector<koa::sys::OpticalDrive>()> source);

  // The writer, created on first use; null when it cannot be made.
  IDataWriter4* DefaultInterface();

  void DetectDrives();
  void Refresh() override;
  int driveCount() const;
  int driveNum() const { return drive_num_; }
  void SetDriveNum(int n);
  // The current drive: its device node (or a pseudo-drive's "stdio:" address) serves as its letter.
  std::string driveLetter() const;
  std::string driveVendor() const;
  std::string driveModel() const;
  std::string driveFirmwareVersion() const;
  int operation() const override;
  int operationLastError() const override;
  // Given to the writer when its drives are detected.
  short logFileEnabled = 0;
  std::string logFileName;
  koa::vcl::TNotifyEvent OnMediaChange;
  // Tests: a writer that stays busy (any value but 0).
  int operation_ = 0;

  // The disc, the tree and the write (see the writer's interface for the codes).
  LONG writePhase() const override;
  LONG discType() const override;
  LONG cdState() const override;
  LONG cdATIPEnabled() const override;
  LONG cdATIPVolumeMaxSizeBytes() const override;
  LONG sectorSizeBytes() const override;
  LONGLONG cdUsedSpaceBytes() const override;
  void ItemDeleteAll() override;
  void ItemMoveToRoot() override;
  void ItemAdd(const std::string& Path) override;
  LONGLONG itemSize() const override;
  void SetvolumeFileSystem(int Kind) override;
  LONG volumeImageSizeSectors() const override;
  void SetvolumeLabel(const std::string& Label) override;
  void SetcdWriteClosed(int Value) override;
  void WriteStart() override;
  void WriteCancel() override;
  void EraseStart(int Fast) override;
  LONG sectorsEsitmated() const override;
  LONG sectorsWritten() const override;
  void Eject() override;
  void TrayClose() override;
  void TrayUnlock() override;

  struct Shared;

 private:
  const koa::sys::OpticalDrive* Current() const;
  template <class T, class Getter>
  T Get(Getter g, T fallback) const;

  koa::com::ComPtr<IDataWriter4> writer_;
  bool create_failed_ = false;
  std::shared_ptr<Shared> shared_;
  IDataWriter4Events* sink_ = nullptr;
  // Only when the drives come from a drive table (a test's, or the machine's without a writer).
  std::vector<koa::sys::OpticalDrive> drives_;
  bool table_drives_ = false;
  int drive_num_ = 0;
};
