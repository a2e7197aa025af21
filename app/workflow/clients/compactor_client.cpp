/*
 * Wraps the squeeze engine as a component: DefaultInterface creates the engine on its first call,
 * and Connect then attaches an EventSink to the engine's event connection point. OnProcessState
 * calls arrive on the engine's thread in Invoke, which queues each state to the Qt application's
 * thread. There the delivery reads the owner and the job number from the Shared block, which the
 * sink, every queued delivery and the component all hold. OpenFromFolder and SaveToFolder raise
 * the job number before they start, so a delivery posted under an earlier number is discarded. The
 * destructor nulls the owner first, so pending deliveries find nothing to call.
 */
#include "app/workflow/clients/compactor_client.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <mutex>

using koa::com::ComPtr;

// What the sink and the queued deliveries share with the component: the component (null once it
// is gone) and the number of the current job.
struct TCDVDCompactor3::Shared {
  // Guards owner only; job is atomic and is read without the lock.
  std::mutex mutex;
  TCDVDCompactor3* owner = nullptr;
  std::atomic<unsigned> job{0};
};

namespace {

class EventSink final : public IDispatch {
 public:
  // Starts with one reference, which the component keeps in sink_ and gives back in its
  // destructor; Advise takes its own.
  explicit EventSink(std::shared_ptr<TCDVDCompactor3::Shared> shared) : shared_(std::move(shared)) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Also answers for the event interface's id, the one Connect advises on.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != _IDVDCompactor3Events::iid)
      return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // Only the process-state event is handled; any other dispatch id is refused.
    if (id != DISPID_OnProcessState) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs < 1) return DISP_E_BADPARAMCOUNT;
    // The state is the first argument, the last in the array.
    VARIANT state;
    VariantInit(&state);
    // Converts any integer-like variant the engine sent into a 32-bit state; for example, a VT_I2
    // holding 3 becomes lVal 3, and a value that cannot be converted is refused.
    if (FAILED(VariantChangeType(&state, &params->rgvarg[params->cArgs - 1], 0, VT_I4)))
      return DISP_E_TYPEMISMATCH;
    Post(state.lVal);
    return S_OK;
  }

 private:
  void Post(LONG state) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // no message loop: nobody to tell
    // The job number is read here, on the engine's thread, at posting time; the delivery compares
    // it with the number current when it runs.
    const unsigned job = shared_->job.load();
    // This copy keeps Shared alive for the queued call even if the sink and the component are gone
    // by then.
    std::shared_ptr<TCDVDCompactor3::Shared> shared = shared_;
    QMetaObject::invokeMethod(
        app,
        [shared, job, state] {
          TCDVDCompactor3* owner = nullptr;
          {
            // Read under the mutex the destructor takes to null the owner, so a delivery sees
            // either the live component or null.
            std::lock_guard lock(shared->mutex);
            owner = shared->owner;
          }
          // Dropped when the component is gone, or when OpenFromFolder or SaveToFolder started
          // another job after posting.
          if (!owner || job != shared->job.load()) return;
          // Copied, so the handler may replace or clear OnProcessState while it runs.
          TDVDCompactor3ProcessState handler = owner->OnProcessState;
          if (!handler) return;
          // Cancel starts false for each event.
          VARIANT_BOOL cancel = VARIANT_FALSE;
          handler(owner, state, &cancel);
        },
        Qt::QueuedConnection);
  }

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<TCDVDCompactor3::Shared> shared_;
};

}  // namespace

TCDVDCompactor3::TCDVDCompactor3(koa::vcl::TComponent* AOwner)
    : koa::vcl::TComponent(AOwner), shared_(std::make_shared<Shared>()) {
  // Set before any sink exists, since the sink is made only in Connect.
  shared_->owner = this;
}

TCDVDCompactor3::~TCDVDCompactor3() {
  {
    std::lock_guard lock(shared_->mutex);
    // Nulled first, under the mutex, so deliveries still queued do nothing once destruction
    // begins.
    shared_->owner = nullptr;
  }
  // Unadvised while the engine still exists; cookie_ is valid only when point_ was set.
  if (point_) point_->Unadvise(cookie_);
  point_.Reset();
  engine_.Reset();  // stops and waits for a running job
  // Gives back the sink's initial reference; any other holder keeps it alive until that holder
  // releases it.
  if (sink_) sink_->Release();
}

void TCDVDCompactor3::Check(HRESULT hr, const char* what) {
  // The HRESULT travels in the exception; for example, a failed TitlesCount throws "squeeze
  // engine: TitlesCount failed".
  if (FAILED(hr)) throw EOleSysError(std::string("squeeze engine: ") + what + " failed", hr);
}

IDVDCompactor3* TCDVDCompactor3::DefaultInterface() {
  // A failed creation leaves engine_ null, because Check throws before the move, so the next call
  // tries again and creation_failed_ reflects the latest try.
  if (!engine_) {
    ComPtr<IDVDCompactor3> engine;
    const HRESULT hr = CoCreateInstance(CLSID_DVDCompactor3, nullptr, CLSCTX_INPROC_SERVER,
                                        IDVDCompactor3::iid, engine.PutVoid());
    creation_failed_ = FAILED(hr);
    Check(hr, "creating KoaCompactor3");
    engine_ = std::move(engine);
    // Connect returns quietly when the engine offers no connection point; the engine then works
    // without events.
    Connect();
  }
  return engine_.Get();
}

void TCDVDCompactor3::Connect() {
  ComPtr<IConnectionPointContainer> container;
  if (FAILED(engine_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) || !container)
    return;
  ComPtr<IConnectionPoint> point;
  if (FAILED(container->FindConnectionPoint(_IDVDCompactor3Events::iid, point.Put())) || !point) return;
  // Made once and reused on any later Connect.
  if (!sink_) sink_ = new EventSink(shared_);
  // point_ is kept only when Advise succeeds, so the destructor unadvises only then.
  if (SUCCEEDED(point->Advise(sink_, &cookie_))) point_ = std::move(point);
}

HRESULT TCDVDCompactor3::OpenFromFolder(const std::string& Folder) {
  IDVDCompactor3* e = DefaultInterface();
  // Raised before the call, so events posted from now on carry the new number and deliveries
  // posted under the old one are dropped.
  ++shared_->job;
  const HRESULT hr = e->OpenFromFolder(koa::com::Bstr(Folder));
  // The engine's error text is taken right after the failure; a success clears it.
  open_error_ = FAILED(hr) ? koa::com::TakeErrorText() : std::string();
  return hr;
}

LONG TCDVDCompactor3::TitlesCount() {
  LONG n = 0;
  Check(DefaultInterface()->get_TitlesCount(&n), "TitlesCount");
  return n;
}

ComPtr<IDVDTitle3> TCDVDCompactor3::TitleGetAt(LONG Index) {
  ComPtr<IDVDTitle3> t;
  // Reset so a failed call never hands back whatever the engine left in t.
  if (FAILED(DefaultInterface()->TitleGetAt(Index, t.Put()))) t.Reset();
  return t;
}

LONG TCDVDCompactor3::MovieTitlesCount() {
  LONG n = 0;
  Check(DefaultInterface()->get_MovieTitlesCount(&n), "MovieTitlesCount");
  return n;
}

LONG TCDVDCompactor3::MovieTitleIndexGetAt(LONG Index) {
  LONG n = 0;
  Check(DefaultInterface()->MovieTitleIndexGetAt(Index, &n), "MovieTitleIndexGetAt");
  return n;
}

LONG TCDVDCompactor3::InputSize() {
  LONG n = 0;
  Check(DefaultInterface()->get_InputSize(&n), "InputSize");
  return n;
}

LONG TCDVDCompactor3::RegionEnable() {
  LONG n = 0;
  Check(DefaultInterface()->get_RegionEnable(&n), "RegionEnable");
  return n;
}

VARIANT TCDVDCompactor3::GetAdditionalParam(const std::string& Name) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(DefaultInterface()->GetAdditionalParam(koa::com::Bstr(Name), &v))) {
    // Cleared and reinitialised so that on failure the caller gets VT_EMPTY, never a half-filled
    // value.
    VariantClear(&v);
    VariantInit(&v);
  }
  return v;
}

void TCDVDCompactor3::SetMode(LONG Mode) {
  Check(DefaultInterface()->SetMode(Mode), "SetMode");
}

void TCDVDCompactor3::SetLanguageRemoveMode(LONG Mode) {
  Check(DefaultInterface()->SetLanguageRemoveMode(Mode), "SetLanguageRemoveMode");
}

LONG TCDVDCompactor3::OutputSize() {
  LONG n = 0;
  Check(DefaultInterface()->get_OutputSize(&n), "OutputSize");
  return n;
}

void TCDVDCompactor3::SetOutputSize(LONG KBytes) {
  Check(DefaultInterface()->put_OutputSize(KBytes), "OutputSize");
}

HRESULT TCDVDCompactor3::SaveToFolder(const std::string& Folder) {
  IDVDCompactor3* e = DefaultInterface();
  ++shared_->job;
  return e->SaveToFolder(koa::com::Bstr(Folder));
}

double TCDVDCompactor3::ProgressState() {
  double p = 0;
  Check(DefaultInterface()->get_ProgressState(&p), "ProgressState");
  return p;
}

void TCDVDCompactor3::SetProcessState(LONG State) {
  Check(DefaultInterface()->SetProcessState(State), "SetProcessState");
}

std::string TCDVDCompactor3::ErrorReason() {
  std::string text;
  // DefaultInterface throws EOleSysError when the engine cannot be created; that and any other
  // exception leave the text empty.
  try {
    VARIANT v = GetAdditionalParam("ERROR_TEXT");
    // Only a non-null string value gives a reason; any other type yields empty text.
    if (v.vt == VT_BSTR && v.bstrVal) text = koa::com::Utf8FromBstr(v.bstrVal);
    VariantClear(&v);
  } catch (...) {
    // An engine that cannot say why: the message goes without a reason.
  }
  return text;
}
