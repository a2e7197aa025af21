// The disc writer object over the writer engine.
#include <memory>
#include <mutex>

#include "outside/writer/data_writer.h"
#include "outside/writer/disc_writer.h"
#include "outside/writer/held_tree.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/errorinfo.h"
#include "platform/com/module.h"
#include "platform/com/utf.h"

namespace koa::outside {
namespace {

using com::ComPtr;
using writer::DiscWriter;

// Returns E_POINTER when the caller passed no out pointer; otherwise stores the engine's 64-bit
// figure cast to LONG.
HRESULT OutLong(LONG* p, int64_t v) {
  if (!p) return E_POINTER;
  *p = static_cast<LONG>(v);
  return S_OK;
}

// Converts the engine's UTF-8 text to a new BSTR, which the caller owns and frees, as usual for
// COM out BSTRs.
HRESULT OutBstr(BSTR* p, const std::string& v) {
  if (!p) return E_POINTER;
  *p = com::BstrFromUtf8(v);
  return S_OK;
}

// Every member forwards to the DiscWriter made in FinalConstruct. The drive-touching calls
// (Refresh, WriteStart, EraseStart, tray moves) return S_OK even when the engine refuses them, for
// example while another operation runs; the outcome is read through get_operationLastError.
class CDataWriter4 final : public com::ObjectRoot, public IDataWriter4 {
 public:
  KOA_IUNKNOWN_IMPL

  HRESULT FinalConstruct() override {
    // writer_ exists only after FinalConstruct, so no interface method may run before it.
    writer_ = std::make_unique<DiscWriter>();
    // The engine outlives no object: it is destroyed (and its threads joined) in the destructor,
    // before the sink goes.
    writer_->SetOnMediaChange([this] {
      // The sink is copied under the lock and called outside it, so OnMediaChange can call
      // SetEventSink without deadlocking on the non-recursive mutex. A concurrent SetEventSink
      // also cannot release the sink mid-call.
      ComPtr<IDataWriter4Events> sink;
      {
        std::lock_guard lock(sinkMutex_);
        sink = sink_;
      }
      // The sink's HRESULT is ignored, and the call comes on an engine thread (the monitor, or the
      // worker after a pseudo-drive tray move).
      if (sink) sink->OnMediaChange();
    });
    return S_OK;
  }
  // Member destruction runs in reverse order of declaration, so sink_ and sinkMutex_ would be
  // destroyed before writer_. Resetting writer_ here first stops the engine's threads while the
  // media-change callback can still lock the mutex and read the sink.
  ~CDataWriter4() override { writer_.reset(); }

  // IDispatch: the writer is driven through its interface.
  KOA_DISPATCH_NO_MEMBERS

  HRESULT DetectDrives() override {
    writer_->DetectDrives();
    return S_OK;
  }
  HRESULT get_driveCount(LONG* v) override { return OutLong(v, writer_->DriveCount()); }
  HRESULT get_driveNum(LONG* v) override { return OutLong(v, writer_->DriveNum()); }
  // Only 0 to driveCount-1 is accepted. Choosing the current drive again succeeds and keeps the
  // disc read by the last Refresh.
  HRESULT put_driveNum(LONG n) override { return writer_->SetDriveNum(n) ? S_OK : E_INVALIDARG; }
  HRESULT get_driveLetter(BSTR* v) override { return OutBstr(v, writer_->CurrentDrive().address); }
  HRESULT get_driveVendor(BSTR* v) override { return OutBstr(v, writer_->CurrentDrive().vendor); }
  HRESULT get_driveModel(BSTR* v) override { return OutBstr(v, writer_->CurrentDrive().model); }
  HRESULT get_driveFirmwareVersion(BSTR* v) override { return OutBstr(v, writer_->CurrentDrive().firmware); }
  HRESULT get_logFileEnabled(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = writer_->LogEnabled() ? -1 : 0;
    return S_OK;
  }
  HRESULT put_logFileEnabled(VARIANT_BOOL on) override {
    // Any nonzero VARIANT_BOOL turns the log on.
    writer_->SetLogEnabled(on != 0);
    return S_OK;
  }
  HRESULT get_logFileName(BSTR* v) override { return OutBstr(v, writer_->LogFileName()); }
  HRESULT put_logFileName(BSTR name) override {
    writer_->SetLogFileName(com::Utf8FromBstr(name));
    return S_OK;
  }
  HRESULT Refresh() override {
    writer_->Refresh();
    return S_OK;
  }
  HRESULT get_operation(LONG* v) override { return OutLong(v, writer_->Operation()); }
  HRESULT get_writePhase(LONG* v) override { return OutLong(v, writer_->WritePhase()); }
  HRESULT get_operationLastError(LONG* v) override { return OutLong(v, writer_->LastError()); }
  HRESULT get_discType(LONG* v) override { return OutLong(v, writer_->Disc().type); }
  HRESULT get_cdState(LONG* v) override { return OutLong(v, writer_->Disc().state); }
  HRESULT get_cdATIPEnabled(LONG* v) override { return OutLong(v, writer_->Disc().capacityKnown ? 1 : 0); }
  HRESULT get_cdATIPVolumeMaxSizeBytes(LONG* v) override {
    // The engine's figure is in sectors despite the property's name. For example, 2,295,104 here
    // means 2,295,104 × 2048 bytes.
    return OutLong(v, writer_->Disc().capacitySectors);
  }
  HRESULT get_sectorSizeBytes(LONG* v) override { return OutLong(v, 2048); }
  HRESULT get_cdUsedSpaceBytes(LONGLONG* v) override {
    if (!v) return E_POINTER;
    *v = writer_->Disc().usedBytes;
    return S_OK;
  }
  HRESULT ItemDeleteAll() override {
    writer_->ItemDeleteAll();
    return S_OK;
  }
  HRESULT ItemMoveToRoot() override {
    writer_->ItemMoveToRoot();
    return S_OK;
  }
  HRESULT ItemAdd(BSTR path) override {
    writer_->ItemAdd(com::Utf8FromBstr(path));
    return S_OK;
  }
  HRESULT get_itemSize(LONGLONG* v) override {
    if (!v) return E_POINTER;
    *v = writer_->ItemSize();
    return S_OK;
  }
  HRESULT get_volumeFileSystem(LONG* v) override { return OutLong(v, writer_->VolumeFileSystem()); }
  HRESULT put_volumeFileSystem(LONG kind) override {
    writer_->SetVolumeFileSystem(kind);
    return S_OK;
  }
  // A tree with an entry no image may take: 0 sectors, E_FAIL and, as the thread's error info, the
  // entry and why ("/dvd/VIDEO_TS/VTS_01_1.VOB is a FIFO, not a regular file; ...").
  HRESULT get_volumeImageSizeSectors(LONG* v) override {
    // A null pointer returns E_POINTER before *v is read, and a positive size returns S_OK at
    // once.
    const HRESULT hr = OutLong(v, writer_->VolumeImageSizeSectors());
    if (FAILED(hr) || *v > 0) return hr;
    const writer::TreeRefusal refused = writer_->TreeRefused();
    // Zero with no refused entry (an empty tree, or genisoimage failing) stays S_OK with 0.
    if (refused.Empty()) return hr;
    // The refusal text goes out as UTF-16 error info alongside E_FAIL, so a scripting caller sees
    // the entry and the reason.
    return com::ReportError(CLSID_DataWriter4, IID_IDataWriter4, com::Utf16FromUtf8(refused.Text()), E_FAIL);
  }
  HRESULT get_volumeLabel(BSTR* v) override { return OutBstr(v, writer_->VolumeLabel()); }
  HRESULT put_volumeLabel(BSTR label) override {
    writer_->SetVolumeLabel(com::Utf8FromBstr(label));
    return S_OK;
  }
  HRESULT get_cdWriteClosed(LONG* v) override { return OutLong(v, writer_->WriteClosed()); }
  HRESULT put_cdWriteClosed(LONG v) override {
    writer_->SetWriteClosed(v);
    return S_OK;
  }
  HRESULT WriteStart() override {
    writer_->WriteStart();
    return S_OK;
  }
  HRESULT WriteCancel() override {
    writer_->WriteCancel();
    return S_OK;
  }
  HRESULT EraseStart(LONG fast) override {
    writer_->EraseStart(fast != 0);
    return S_OK;
  }
  // While a write runs, this is that write's own image size once it is known; otherwise the image
  // is sized from the current tree.
  HRESULT get_sectorsEsitmated(LONG* v) override { return OutLong(v, writer_->SectorsEstimated()); }
  HRESULT get_sectorsWritten(LONG* v) override { return OutLong(v, writer_->SectorsWritten()); }
  HRESULT Eject() override {
    writer_->Eject();
    return S_OK;
  }
  HRESULT TrayClose() override {
    writer_->TrayClose();
    return S_OK;
  }
  HRESULT TrayUnlock() override {
    writer_->TrayUnlock();
    return S_OK;
  }
  // The new sink takes effect for the next media change; one already copied by the callback is
  // still called.
  HRESULT SetEventSink(IDataWriter4Events* sink) override {
    std::lock_guard lock(sinkMutex_);
    sink_ = sink;
    return S_OK;
  }

 private:
  void* QueryInternal(REFIID iid) override {
    // Only IDispatch and IDataWriter4 are answered here; the events interface is passed in through
    // SetEventSink, not queried.
    if (iid == IID_IDispatch || iid == IID_IDataWriter4) return static_cast<IDataWriter4*>(this);
    return nullptr;
  }

  std::unique_ptr<DiscWriter> writer_;
  std::mutex sinkMutex_;
  // Guarded by sinkMutex_, because the callback reads it on engine threads while SetEventSink
  // writes it on the caller's thread.
  ComPtr<IDataWriter4Events> sink_;
};

}  // namespace

// Registers the class under both ProgIDs and its CLSID, so callers can create it by name.
KOA_OBJECT_ENTRY(CLSID_DataWriter4, CDataWriter4, kDataWriter4ProgId, kDataWriter4VersionedProgId,
                 "DataWriter4 Class")

}  // namespace koa::outside
