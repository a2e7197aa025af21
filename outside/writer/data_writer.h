// The disc writer object ("KoaBurnKit4Lib.DataWriter4" in the outside components' library): drives,
// the disc in the current drive, a file tree written to disc as a DVD-Video image.
//
// Every operation that touches a drive (Refresh, WriteStart, EraseStart, Eject, TrayClose,
// TrayUnlock) returns at once and runs on the writer's own thread; a caller polls get_operation until
// it reads 0, then reads get_operationLastError (0 when the operation went well; cleared when the next
// one starts). Getters may be called from any thread at any time. See outside/writer/disc_writer.h
// for the operation, phase, disc type and state codes and for pseudo-drives.
//
// Strings are BSTRs (UTF-16); sizes in sectors are 2048-byte sectors.
#pragma once

#include "platform/com/com.h"

// The writer's events. Raised on a thread of the writer: a sink that drives a window must hand them
// to its GUI thread.
struct IDataWriter4Events : IUnknown {
  KOA_INTERFACE_ID("C51739B2-8B30-4B2D-834A-C41E02328EBB");
  // The disc in the current drive changed (inserted, taken out). Never raised by Refresh.
  virtual HRESULT OnMediaChange() = 0;

 protected:
  ~IDataWriter4Events() = default;
};

struct IDataWriter4 : IDispatch {
  KOA_INTERFACE_ID("1E5F84D8-49EB-400E-907B-162767BAA25A");
  // Drives. The drive's letter is its address: a device node, or "stdio:PATH" for a pseudo-drive.
  virtual HRESULT DetectDrives() = 0;
  virtual HRESULT get_driveCount(LONG* count) = 0;
  virtual HRESULT get_driveNum(LONG* n) = 0;
  virtual HRESULT put_driveNum(LONG n) = 0;  // E_INVALIDARG (and error 33) for no such drive
  virtual HRESULT get_driveLetter(BSTR* address) = 0;
  virtual HRESULT get_driveVendor(BSTR* vendor) = 0;
  virtual HRESULT get_driveModel(BSTR* model) = 0;
  virtual HRESULT get_driveFirmwareVersion(BSTR* firmware) = 0;
  // The log: operations and libburn's messages, appended to the named file while enabled.
  virtual HRESULT get_logFileEnabled(VARIANT_BOOL* on) = 0;
  virtual HRESULT put_logFileEnabled(VARIANT_BOOL on) = 0;
  virtual HRESULT get_logFileName(BSTR* name) = 0;
  virtual HRESULT put_logFileName(BSTR name) = 0;
  // The state of the writer and of the disc read by the last Refresh.
  virtual HRESULT Refresh() = 0;
  virtual HRESULT get_operation(LONG* op) = 0;
  virtual HRESULT get_writePhase(LONG* phase) = 0;
  virtual HRESULT get_operationLastError(LONG* code) = 0;
  virtual HRESULT get_discType(LONG* type) = 0;
  virtual HRESULT get_cdState(LONG* state) = 0;
  virtual HRESULT get_cdATIPEnabled(LONG* known) = 0;                // 1 when the capacity is known
  virtual HRESULT get_cdATIPVolumeMaxSizeBytes(LONG* capacity) = 0;  // capacity in units of sectorSizeBytes
  virtual HRESULT get_sectorSizeBytes(LONG* bytes) = 0;              // 2048
  virtual HRESULT get_cdUsedSpaceBytes(LONGLONG* bytes) = 0;         // 0 on a blank or erased disc
  // The file tree and its image.
  virtual HRESULT ItemDeleteAll() = 0;
  virtual HRESULT ItemMoveToRoot() = 0;
  // "dir/" adds the folder's contents at the root, "dir" the folder itself; error 3850 when nothing
  // could be added.
  virtual HRESULT ItemAdd(BSTR path) = 0;
  virtual HRESULT get_itemSize(LONGLONG* bytes) = 0;  // of the root: 0 when it holds nothing
  virtual HRESULT get_volumeFileSystem(LONG* kind) = 0;
  virtual HRESULT put_volumeFileSystem(LONG kind) = 0;  // 3: ISO 9660 + UDF bridge, DVD-Video layout
  // 0 with error 3856 when no image can be made; when an entry of the tree is refused, E_FAIL with
  // the entry and why as the thread's error info (GetErrorInfo).
  virtual HRESULT get_volumeImageSizeSectors(LONG* sectors) = 0;
  virtual HRESULT get_volumeLabel(BSTR* label) = 0;
  virtual HRESULT put_volumeLabel(BSTR label) = 0;  // written as at most 32 of A-Z, 0-9, '_'
  virtual HRESULT get_cdWriteClosed(LONG* v) = 0;
  // Kept for callers; a DVD-Video disc is closed whatever this says.
  virtual HRESULT put_cdWriteClosed(LONG v) = 0;
  // Writing and erasing.
  virtual HRESULT WriteStart() = 0;
  virtual HRESULT WriteCancel() = 0;
  virtual HRESULT EraseStart(LONG fast) = 0;
  virtual HRESULT get_sectorsEsitmated(LONG* sectors) = 0;
  virtual HRESULT get_sectorsWritten(LONG* sectors) = 0;
  // The tray.
  virtual HRESULT Eject() = 0;
  virtual HRESULT TrayClose() = 0;
  virtual HRESULT TrayUnlock() = 0;
  // The event sink (null to disconnect); held until replaced.
  virtual HRESULT SetEventSink(IDataWriter4Events* sink) = 0;

 protected:
  ~IDataWriter4() = default;
};

inline constexpr CLSID CLSID_DataWriter4 = MakeGuid("C2793C86-DCD9-457B-831C-53C2B4B3E272");
inline constexpr const char* kDataWriter4ProgId = "KoaBurnKit4Lib.DataWriter4";
inline constexpr const char* kDataWriter4VersionedProgId = "KoaBurnKit4Lib.DataWriter4.1";
inline constexpr const IID& IID_IDataWriter4 = IDataWriter4::iid;
inline constexpr const IID& IID_IDataWriter4Events = IDataWriter4Events::iid;
