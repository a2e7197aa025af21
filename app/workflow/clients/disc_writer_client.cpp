/*
 * Wraps the disc writer as a component with two ways of listing drives: through the writer itself,
 * or from a drive table. The table is a test's source set by SetDriveSource, or the machine's when
 * the writer cannot be created. DetectDrives chooses between them and records the choice in
 * table_drives_, and the drive accessors then answer either from drives_ and drive_num_ or from
 * the writer. Every other getter and action uses the writer only if it exists, returning zero or
 * doing nothing otherwise. A MediaSink given to the writer queues each media change to the Qt
 * application's thread, where the Shared block tells the delivery whether the component still
 * exists.
 */
#include "app/workflow/clients/disc_writer_client.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>

using koa::com::Bstr;
using koa::com::ComPtr;

// What the sink and the queued deliveries share with the component: the component, null once it
// is gone.
struct TDataWriter4::Shared {
  // Guards owner, the only link a queued delivery has back to the component.
  std::mutex mutex;
  TDataWriter4* owner = nullptr;
};

namespace {

// What operationLastError reports once the writer could not be created.
constexpr int kErrInit = 1;

std::function<std::vector<koa::sys::OpticalDrive>()>& Source() {
  // One source for the whole process, shared by every instance; an empty function leaves the
  // drives to the writer or the machine.
  static std::function<std::vector<koa::sys::OpticalDrive>()> s;
  return s;
}

class MediaSink final : public IDataWriter4Events {
 public:
  // Starts with one reference, held by the component in sink_.
  explicit MediaSink(std::shared_ptr<TDataWriter4::Shared> shared) : shared_(std::move(shared)) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDataWriter4Events) return E_NOINTERFACE;
    *ppv = static_cast<IDataWriter4Events*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // On a writer thread: handed to the GUI thread, where the handler is looked up.
  HRESULT OnMediaChange() override {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no loop to deliver on, so the change is dropped.
    if (!app) return S_OK;
    // Copied into the queued call so Shared outlives the component and the sink while deliveries
    // are pending.
    std::shared_ptr<TDataWriter4::Shared> shared = shared_;
    QMetaObject::invokeMethod(
        app,
        [shared] {
          TDataWriter4* owner = nullptr;
          {
            std::lock_guard lock(shared->mutex);
            owner = shared->owner;
          }
          // A null owner means the component is gone; the handler is read at delivery, so one set
          // or cleared after the change still counts.
          if (owner && owner->OnMediaChange) owner->OnMediaChange(owner);
        },
        Qt::QueuedConnection);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<TDataWriter4::Shared> shared_;
};

}  // namespace

TDataWriter4::TDataWriter4(koa::vcl::TComponent* AOwner)
    : koa::vcl::TComponent(AOwner), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

TDataWriter4::~TDataWriter4() {
  {
    std::lock_guard lock(shared_->mutex);
    // Nulled before anything else, so queued deliveries find no component.
    shared_->owner = nullptr;
  }
  // The writer is told to drop the sink before its last reference goes.
  if (writer_) writer_->SetEventSink(nullptr);
  writer_.Reset();  // ends the writer's threads
  // Releases the reference the sink was made with.
  if (sink_) sink_->Release();
}

void TDataWriter4::SetDriveSource(std::function<std::vector<koa::sys::OpticalDrive>()> source) {
  Source() = std::move(source);
}

IDataWriter4* TDataWriter4::DefaultInterface() {
  // A failed creation is remembered: later calls return null without trying again, and
  // operationLastError reports kErrInit.
  if (!writer_ && !create_failed_) {
    ComPtr<IDataWriter4> w;
    if (FAILED(CoCreateInstance(CLSID_DataWriter4, nullptr, CLSCTX_INPROC_SERVER, IID_IDataWriter4,
                                w.PutVoid())) ||
        !w) {
      create_failed_ = true;
      return nullptr;
    }
    writer_ = std::move(w);
    // The sink is made and attached once, together with the writer.
    sink_ = new MediaSink(shared_);
    writer_->SetEventSink(sink_);
  }
  return writer_.Get();
}

template <class T, class Getter>
T TDataWriter4::Get(Getter g, T fallback) const {
  // Returns fallback when there is no writer or the getter fails, so v is never read after a
  // failure.
  if (!writer_) return fallback;
  T v{};
  return SUCCEEDED(g(writer_.Get(), &v)) ? v : fallback;
}

void TDataWriter4::DetectDrives() {
  // Cleared first, so a table from an earlier call does not outlive a switch to the writer.
  table_drives_ = false;
  if (Source()) {
    // A test's source wins over both the writer and the machine.
    drives_ = Source()();
    table_drives_ = true;
  } else if (IDataWriter4* w = DefaultInterface()) {
    w->put_logFileName(Bstr(logFileName));
    // A nonzero logFileEnabled is passed as -1, and zero as 0.
    w->put_logFileEnabled(logFileEnabled ? -1 : 0);
    w->DetectDrives();
  } else {
    // No writer: the machine's drive table, so drives still show.
    drives_ = koa::sys::ReadOpticalDrives();
    table_drives_ = true;
  }
  // Each detection starts again at the first drive.
  drive_num_ = 0;
  // The writer is told drive 0 only when it reports at least one drive; table drives need no call.
  if (!table_drives_ && writer_ && driveCount() > 0) writer_->put_driveNum(0);
}

void TDataWriter4::Refresh() {
  // A drive table stays fixed until the next DetectDrives.
  if (table_drives_) return;
  if (writer_) writer_->Refresh();
}

int TDataWriter4::driveCount() const {
  if (table_drives_) return static_cast<int>(drives_.size());
  // 0 when there is no writer or the call fails.
  return Get<LONG>([](IDataWriter4* w, LONG* v) { return w->get_driveCount(v); }, 0);
}

void TDataWriter4::SetDriveNum(int n) {
  // Stored in both modes, so driveNum() answers the same way either way.
  drive_num_ = n;
  if (!table_drives_ && writer_) writer_->put_driveNum(n);
}

const koa::sys::OpticalDrive* TDataWriter4::Current() const {
  // An index out of range gives null, and the accessors then give empty text; for example, with 2
  // drives, number 2 or -1 finds none.
  return drive_num_ >= 0 && drive_num_ < static_cast<int>(drives_.size()) ? &drives_[drive_num_] : nullptr;
}

namespace {
// Empty when there is no writer or the getter fails.
std::string Text(IDataWriter4* w, HRESULT (IDataWriter4::*getter)(BSTR*)) {
  if (!w) return "";
  Bstr b;
  return SUCCEEDED((w->*getter)(b.Put())) ? b.Utf8() : std::string();
}
}  // namespace

std::string TDataWriter4::driveLetter() const {
  if (table_drives_) return Current() ? Current()->device : "";
  return Text(writer_.Get(), &IDataWriter4::get_driveLetter);
}
std::string TDataWriter4::driveVendor() const {
  if (table_drives_) return Current() ? Current()->vendor : "";
  return Text(writer_.Get(), &IDataWriter4::get_driveVendor);
}
std::string TDataWriter4::driveModel() const {
  if (table_drives_) return Current() ? Current()->model : "";
  return Text(writer_.Get(), &IDataWriter4::get_driveModel);
}
std::string TDataWriter4::driveFirmwareVersion() const {
  if (table_drives_) return Current() ? Current()->firmware : "";
  return Text(writer_.Get(), &IDataWriter4::get_driveFirmwareVersion);
}

int TDataWriter4::operation() const {
  // A nonzero test value is reported instead of asking the writer.
  if (operation_ != 0) return operation_;
  return Get<LONG>([](IDataWriter4* w, LONG* v) { return w->get_operation(v); }, 0);
}

int TDataWriter4::operationLastError() const {
  // Without a writer: kErrInit once creation has failed, 0 when it was never tried.
  if (!writer_) return create_failed_ ? kErrInit : 0;
  return Get<LONG>([](IDataWriter4* w, LONG* v) { return w->get_operationLastError(v); }, 0);
}

// Each generated getter asks the writer and gives Type{}, that is 0, when there is no writer or
// the call fails.
#define KOA_WRITER_GETTER(Type, name)                                                    \
  Type TDataWriter4::name() const {                                                      \
    return Get<Type>([](IDataWriter4* w, Type* v) { return w->get_##name(v); }, Type{}); \
  }
KOA_WRITER_GETTER(LONG, writePhase)
KOA_WRITER_GETTER(LONG, discType)
KOA_WRITER_GETTER(LONG, cdState)
KOA_WRITER_GETTER(LONG, cdATIPEnabled)
KOA_WRITER_GETTER(LONG, cdATIPVolumeMaxSizeBytes)
KOA_WRITER_GETTER(LONG, sectorSizeBytes)
KOA_WRITER_GETTER(LONGLONG, cdUsedSpaceBytes)
KOA_WRITER_GETTER(LONGLONG, itemSize)
KOA_WRITER_GETTER(LONG, volumeImageSizeSectors)
KOA_WRITER_GETTER(LONG, sectorsEsitmated)
KOA_WRITER_GETTER(LONG, sectorsWritten)
#undef KOA_WRITER_GETTER

void TDataWriter4::ItemDeleteAll() {
  // These actions never create the writer; without one they do nothing.
  if (writer_) writer_->ItemDeleteAll();
}
void TDataWriter4::ItemMoveToRoot() {
  if (writer_) writer_->ItemMoveToRoot();
}
void TDataWriter4::ItemAdd(const std::string& Path) {
  if (writer_) writer_->ItemAdd(Bstr(Path));
}
void TDataWriter4::SetvolumeFileSystem(int Kind) {
  if (writer_) writer_->put_volumeFileSystem(Kind);
}
void TDataWriter4::SetvolumeLabel(const std::string& Label) {
  if (writer_) writer_->put_volumeLabel(Bstr(Label));
}
void TDataWriter4::SetcdWriteClosed(int Value) {
  if (writer_) writer_->put_cdWriteClosed(Value);
}
void TDataWriter4::WriteStart() {
  if (writer_) writer_->WriteStart();
}
void TDataWriter4::WriteCancel() {
  if (writer_) writer_->WriteCancel();
}
void TDataWriter4::EraseStart(int Fast) {
  if (writer_) writer_->EraseStart(Fast);
}
void TDataWriter4::Eject() {
  if (writer_) writer_->Eject();
}
void TDataWriter4::TrayClose() {
  if (writer_) writer_->TrayClose();
}
void TDataWriter4::TrayUnlock() {
  if (writer_) writer_->TrayUnlock();
}
