// TCDVDCompactor3: the program's component for the squeeze engine (class KoaCompactor3). The engine
// is created on first use, so a test can put a double of its class in the class table first.
// The engine reports from its own thread; every OnProcessState reaches the handler on the GUI
// thread through the message loop, never inside the call that caused it, and events of an
// earlier job (before the last SaveToFolder or OpenFromFolder) are dropped.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "app/workflow/copy_job.h"
#include "engine/com/dvd_compactor3.h"
#include "platform/com/com.h"
#include "platform/vcl/classes.h"

// An engine call that failed, with its HRESULT.
struct EOleSysError : std::runtime_error {
  EOleSysError(const std::string& what, HRESULT hr) : std::runtime_error(what), ErrorCode(hr) {}
  HRESULT ErrorCode;
};

using TDVDCompactor3ProcessState =
    std::function<void(koa::vcl::TObject* Sender, LONG State, VARIANT_BOOL* Cancel)>;

class TCDVDCompactor3 : public koa::vcl::TComponent, public CopyJobEngine {
 public:
  explicit TCDVDCompactor3(koa::vcl::TComponent* AOwner);
  ~TCDVDCompactor3() override;

  // The engine, created and connected on first use; throws EOleSysError when it cannot be made.
  IDVDCompactor3* DefaultInterface();
  // The engine could not be created (not registered, or its library does not load).
  bool CreationFailed() const { return creation_failed_; }

  // The engine's members. The two that start work return the engine's HRESULT; the others throw
  // EOleSysError when the engine fails them.
  HRESULT OpenFromFolder(const std::string& Folder);
  // Why the last OpenFromFolder failed, in the engine's words; empty after one that succeeded.
  const std::string& OpenErrorText() const { return open_error_; }
  LONG TitlesCount();
  // Null when the engine has no such title.
  koa::com::ComPtr<IDVDTitle3> TitleGetAt(LONG Index);
  LONG MovieTitlesCount();
  LONG MovieTitleIndexGetAt(LONG Index);
  LONG InputSize();
  LONG RegionEnable();
  // The value the engine gives for Name (VT_EMPTY when it gives none); the caller clears it.
  VARIANT GetAdditionalParam(const std::string& Name);
  void SetMode(LONG Mode);
  void SetLanguageRemoveMode(LONG Mode);
  LONG OutputSize();
  void SetOutputSize(LONG KBytes);
  HRESULT SaveToFolder(const std::string& Folder) override;
  double ProgressState() override;
  void SetProcessState(LONG State) override;
  // Why the engine ended its job with an error state ("title set 1: no NAV pack at sector 15695"),
  // or empty when it gives no reason.
  std::string ErrorReason() override;

  // Looked up when an event is delivered, so a handler set or cleared later counts.
  TDVDCompactor3ProcessState OnProcessState;

  struct Shared;

 private:
  void Connect();
  void Check(HRESULT hr, const char* what);

  koa::com::ComPtr<IDVDCompactor3> engine_;
  bool creation_failed_ = false;
  std::string open_error_;
  koa::com::ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  std::shared_ptr<Shared> shared_;
  IDispatch* sink_ = nullptr;
};
