// The main window's drives and the disc in the target drive: the writer's drive detection, the
// target disc's type, state and capacity, media changes (the writer's event, the system's
// device-change broadcasts and a fallback timer) and the waits for the writer.
#include <QTimer>
#include <cmath>
#include <cstring>

#include "app/msg_dlg.h"
#include "app/workflow/devices/device_broadcasts.h"
#include "app/workflow/disc_kinds.h"
#include "app/workflow/message_pump.h"
#include "app/workflow/source_info.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/writer_error_text.h"
#include "platform/win32/system/clock.h"
#include "platform/win32/system/drives.h"

using namespace koa::vcl;

namespace {

// The longest wait for the writer to become idle; a refresh of a real drive spinning up a disc
// takes seconds, never minutes.
constexpr auto kWriterWaitLimit = std::chrono::minutes(2);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Drives and the writer

void TfrmMain::CheckDiscDrives() {
  StartupSelection = false;
  // The writer always looks: it also knows drives the system's table does not (file-backed
  // pseudo-drives), and it finds none quickly where there are none.
  const bool system_drive = !koa::sys::ReadOpticalDrives().empty();
  DataWriter->DetectDrives();
  StartupSelection = system_drive || DataWriter->driveCount() > 0;
}

bool TfrmMain::WaitForWriter() {
  const auto deadline = koa::CurrentClock().Now() + kWriterWaitLimit;
  for (;;) {
    SleepMs(10);
    Pump();
    if (DataWriter->operation() == 0) break;
    // A writer that never becomes idle does not hold the window for ever; nothing is shown.
    if (koa::CurrentClock().Now() >= deadline) return false;
  }
  const int error = DataWriter->operationLastError();
  const std::string text = WriterErrorText(siLang1, error, TWriterErrorTexts::MainWindow);
  if (!text.empty()) {
    if (ShowMessageBox(AppTitleText, text, miError, mbOkHelp) == mrRetry) {
      ShowTroubleshootingTopic(error);
      Pump();
    }
  }
  return true;
}

void TfrmMain::WaitForWriterIdle(int TotalMs, int StepMs) {
  const TCursor saved = Screen->Cursor();
  Screen->SetCursor(crHourGlass);
  try {
    while (DataWriter->operation() != 0 && TotalMs > 0) {
      SleepMs(StepMs);
      TotalMs -= StepMs;
    }
  } catch (...) {
    // A writer that cannot be asked is not waited for; the cursor comes back either way.
  }
  Screen->SetCursor(saved);
}

void TfrmMain::SelectWriterDrive(int DriveNumber) {
  DestinationProblem = msgDlgNoDisc;
  DestinationStatus = msgDlgNoDisc;
  AwaitMedia();
  DataWriter->SetDriveNum(DriveNumber);
  WriterDriveIndex = DriveNumber;
  WaitForWriter();
  DataWriter->Refresh();
  WaitForWriter();
  // The disc is read now, whether or not the writer raises its event.
  if (DataWriter->OnMediaChange) DataWriter->OnMediaChange(DataWriter);
}

void TfrmMain::AwaitMedia() {
  TWinControl* active = ActiveControl();
  RefocusOutputList = active == cmbOutput;
  RefocusBrowseButton = active == btnOpenDest;
  pnlCmbOutput->SetEnabled(false);
  // Where the focus went when the panel lost it: the user has not put it anywhere yet.
  focus_while_waiting_ = ActiveControl();
  WaitingForMedia = true;
  Screen->SetCursor(crHourGlass);
}

void TfrmMain::DataWriterMediaChange(TObject*) {
  tmrMediaChange->SetEnabled(false);
  // The event can arrive while the writer still works (a tray cycle is reported from inside the
  // eject, a disc burnt by the copy closes while a wait elsewhere processes messages): a refresh
  // then would only be refused as busy. The disc is read once the writer is idle, from the
  // message loop, without holding up the code that waits below this handler.
  if (DataWriter->operation() != 0) {
    if (!media_change_retry_) {
      media_change_retry_ = std::make_unique<QTimer>();
      media_change_retry_->setSingleShot(true);
      media_change_retry_->setInterval(100);
      QObject::connect(media_change_retry_.get(), &QTimer::timeout,
                       [this] { DataWriterMediaChange(DataWriter); });
    }
    media_change_retry_->start();
    return;
  }
  DataWriter->Refresh();
  WaitForWriter();
  if (WaitingForMedia) {
    WaitingForMedia = false;
    pnlCmbOutput->SetEnabled(true);
    // The focus goes back only when the user has not moved it during the wait.
    TWinControl* active = ActiveControl();
    if (!active || active == focus_while_waiting_ || active == cmbOutput || active == btnOpenDest) {
      try {
        if (RefocusOutputList) {
          RefocusOutputList = false;
          if (cmbOutput->CanFocus()) cmbOutput->SetFocus();
        }
        if (RefocusBrowseButton) {
          RefocusBrowseButton = false;
          if (btnOpenDest->CanFocus()) btnOpenDest->SetFocus();
        }
      } catch (...) {
        // A control that cannot take the focus keeps it where it is; the wait is over either way.
      }
    }
    focus_while_waiting_ = nullptr;
  }
  Screen->SetCursor(crDefault);
  UpdateDiscInfo();
}

void TfrmMain::tmrMediaChangeTimer(TObject*) {
  tmrMediaChange->SetEnabled(false);
  if (WaitingForMedia) DataWriterMediaChange(DataWriter);
}

// ---------------------------------------------------------------------------------------------
// The target disc

void TfrmMain::UpdateDiscInfo() {
  DiscType = DataWriter->discType();
  DiscState = DataWriter->cdState();
  ClearDiscInfo();
  DiscTypeName = DiscKindName(DiscType, *this);
  const DiscKindRule rule = DiscKindRuleOf(DiscType);
  if (DiscType == koa::writer::kDiscNone) {
    SetDestinationStatus(dsNoDisc);
  } else if (rule.Family == DiscFamily::Cd) {
    SetCdCapacity(DiscState, rule.WriteOnce);
  } else if (rule.Family == DiscFamily::Dvd) {
    SetDvdCapacity(DiscState, rule.WriteOnce, rule.DoubleLayer);
  } else if (rule.Family == DiscFamily::Bd) {
    SetBdCapacity(DiscState, rule.WriteOnce, rule.DoubleLayer);
  }
  if (DiscType != koa::writer::kDiscNone) {
    DiscStateName = DiscStateText(DiscState, *this);
    if (!DestinationUsable) SetDestinationStatus(dsNotWritable);
  }
  RepaintLists(rlTarget);
}

void TfrmMain::SetDestinationStatus(int Status) {
  switch (Status) {
    case dsReady:
      DestinationProblem.clear();
      DestinationStatus = msgDiscIsReady;
      DestinationUsable = true;
      break;
    case dsNotWritable:
      DestinationProblem = DestinationStatus = msgDlgNotWritable;
      DestinationUsable = false;
      break;
    case dsNoDisc:
      DestinationProblem = DestinationStatus = msgDlgNoDisc;
      DestinationUsable = false;
      break;
    case dsEraseNeeded:
      DestinationStatus = msgEraseNeeded;
      DestinationUsable = true;
      break;
    default:
      break;
  }
}

void TfrmMain::ApplyCapacity(int State, bool WriteOnce, double Capacity) {
  using namespace koa::writer;
  if (WriteOnce) {
    if (State == kStateBlank) {
      DiscCapacity = Capacity;
      SetDestinationStatus(dsReady);
    }
    return;
  }
  if (State == kStateBlank || State == kStateUnformatted) {
    DiscCapacity = Capacity;
    SetDestinationStatus(dsReady);
  } else if (State == kStateAppendable || State == kStateFull) {
    DiscCapacity = Capacity;
    SetDestinationStatus(dsEraseNeeded);  // to be erased first
  }
}

double TfrmMain::WriterCapacity(int Family, bool DoubleLayer) const {
  return DiscCapacityMB(static_cast<DiscFamily>(Family), DoubleLayer, DataWriter->cdATIPEnabled() != 0,
                        DataWriter->cdATIPVolumeMaxSizeBytes(), DataWriter->sectorSizeBytes());
}

void TfrmMain::SetCdCapacity(int State, bool WriteOnce) {
  ApplyCapacity(State, WriteOnce, WriterCapacity(static_cast<int>(DiscFamily::Cd), false));
}
void TfrmMain::SetDvdCapacity(int State, bool WriteOnce, bool DoubleLayer) {
  ApplyCapacity(State, WriteOnce, WriterCapacity(static_cast<int>(DiscFamily::Dvd), DoubleLayer));
}
void TfrmMain::SetBdCapacity(int State, bool WriteOnce, bool DoubleLayer) {
  ApplyCapacity(State, WriteOnce, WriterCapacity(static_cast<int>(DiscFamily::Bd), DoubleLayer));
}

void TfrmMain::ClearDiscInfo() {
  DiscTypeName.clear();
  DiscStateName.clear();
  DestinationStatus.clear();
  DestinationProblem.clear();
  DestinationUsable = false;
}

void TfrmMain::RepaintLists(int Which) {
  if (Which == rlSource || Which == rlBoth) cmbInput->Invalidate();
  if (Which == rlTarget || Which == rlBoth) cmbOutput->Invalidate();
  Pump();
}

// ---------------------------------------------------------------------------------------------
// Device-change broadcasts

void TfrmMain::HandleDeviceChange(TMessage& Message) {
  if (!DeviceChangeEnabled) return;
  if (Message.WParam == koa::sys::DBT_DEVICEARRIVAL || Message.WParam == koa::sys::DBT_DEVICEREMOVECOMPLETE)
    HandleVolumeEvent(static_cast<int>(Message.WParam), VolumeLetter(Message));
}

std::string TfrmMain::VolumeLetter(const TMessage& Message) {
  const auto* hdr = reinterpret_cast<const koa::sys::DEV_BROADCAST_HDR*>(Message.LParam);
  if (!hdr || hdr->dbch_devicetype != koa::sys::DBT_DEVTYP_VOLUME) return "";
  const auto* volume = reinterpret_cast<const koa::sys::DEV_BROADCAST_VOLUME*>(Message.LParam);
  // A new drive (no medium flag) is no concern of the lists.
  if (!(volume->dbcv_flags & koa::sys::DBTF_MEDIA)) return "";
  const char* end = static_cast<const char*>(std::memchr(volume->dbcv_device, 0, sizeof volume->dbcv_device));
  return end ? std::string(volume->dbcv_device, end) : std::string();
}

void TfrmMain::HandleVolumeEvent(int Event, const std::string& Drive) {
  // Give the system time to mount what came (or to finish with what went).
  SleepMs(1000);
  if (Drive.empty()) return;  // no drive named: none of the lists' drives is meant
  const bool removal = Event == static_cast<int>(koa::sys::DBT_DEVICEREMOVECOMPLETE);
  const bool arrival = Event == static_cast<int>(koa::sys::DBT_DEVICEARRIVAL);
  auto selected_drive = [&](TspZUTSkinComboBox* list) {
    SourceInfo* e = EntryAt(*list->Items(), list->ItemIndex());
    return e && e->Kind == DriveEntry && e->Device == Drive;
  };
  if (selected_drive(cmbInput)) {
    if (removal) frameDVDPlayer->CloseDvd();
    if (!frmCopyProcess || !frmCopyProcess->Visible()) {
      SelectEntry(cmbInput, cmbInput->ItemIndex());  // reads the drive anew
    } else if (removal) {
      SourceLostDuringCopy = true;
      frameDVDPlayer->CloseDvd();
      acPlay->SetEnabled(false);
    }
  }
  if (selected_drive(cmbOutput)) {
    if (arrival && DiscType == koa::writer::kDiscNone) {
      ClearDiscInfo();
      RepaintLists(rlTarget);
      AwaitMedia();
      // The writer's own event normally comes first; the timer covers a writer that sends none.
      tmrMediaChange->SetEnabled(true);
    } else if (removal) {
      if (DataWriter->OnMediaChange) DataWriter->OnMediaChange(DataWriter);
    }
  }
}
