/*
 * Serves the DVD engine over COM. CDVDCompactor3 opens a DVD into a shared DiscInfo and keeps one
 * TitleState per title that CDVDTitle3 objects bind to and edit. SaveToFolder copies the settings
 * into a Job that runs on a worker thread. EventPoint is the single connection point: it keeps its
 * sinks under a mutex, and Fire calls OnProcessState on each through IDispatch, on the caller's
 * thread while a DVD opens and on the worker while a job runs. Both classes also map fixed DISPIDs
 * to the same methods for late-bound callers, and EndJob joins the worker before a new open, a new
 * save or destruction.
 */
#include "engine/com/shrinker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dvd/disc_probe.h"
#include "platform/com/module.h"

namespace koa::engine {

using com::ComPtr;

namespace {

// Name-to-DISPID tables for GetIDsOfNames; the numbers must match the Invoke switches below and
// the header's member numbering, and a property's get and put share one id.
constexpr com::DispMember kEngineMembers[] = {
    {"OpenFromFolder", 1},         {"TitlesCount", 2},          {"TitleGetAt", 3},
    {"MovieTitlesCount", 4},       {"MovieTitleIndexGetAt", 5}, {"InputSize", 6},
    {"RegionEnable", 7},           {"GetAdditionalParam", 8},   {"SetMode", 9},
    {"SetLanguageRemoveMode", 10}, {"OutputSize", 11},          {"SaveToFolder", 12},
    {"ProgressState", 13},         {"SetProcessState", 14},
};

constexpr com::DispMember kTitleMembers[] = {
    {"Duration", 1},
    {"audioTracksCount", 2},
    {"audioTrackNumber", 3},
    {"audioLanguageCode", 4},
    {"audioCodecName", 5},
    {"Used", 6},
    {"ShrinkMode", 7},
    {"audioTrackUsed", 8},
    {"chaptersCount", 9},
    {"subpicturesCount", 10},
    {"Size", 11},
};

}  // namespace

// ---- EventPoint ----

EventPoint::~EventPoint() {
  // Releases the reference kept for each sink in Advise.
  for (auto& s : sinks_) s.second->Release();
}

HRESULT EventPoint::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Only IUnknown and IConnectionPoint are answered, and the pointer handed out carries a new
  // reference.
  if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
  *ppv = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT EventPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = _IDVDCompactor3Events::iid;
  return S_OK;
}

HRESULT EventPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  // The container is returned with a reference added, as the caller will release it.
  if (!out) return E_POINTER;
  *out = container_;
  container_->AddRef();
  return S_OK;
}

HRESULT EventPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  IDispatch* d = nullptr;
  // The events interface is tried first and plain IDispatch second; the reference either query
  // adds stays in sinks_ until Unadvise or destruction.
  if (FAILED(sink->QueryInterface(_IDVDCompactor3Events::iid, reinterpret_cast<void**>(&d))) &&
      FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
    return CONNECT_E_CANNOTCONNECT;
  std::lock_guard lock(mutex_);
  *cookie = next_++;
  sinks_.emplace_back(*cookie, d);
  return S_OK;
}

HRESULT EventPoint::Unadvise(DWORD cookie) {
  IDispatch* gone = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The sink is released only after the lock is dropped, so whatever its release runs does not
    // run with mutex_ held.
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.first == cookie; });
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    gone = it->second;
    sinks_.erase(it);
  }
  gone->Release();
  return S_OK;
}

HRESULT EventPoint::EnumConnections(IEnumConnections** out) {
  // No enumerator is offered; out is cleared so a caller never sees a stale pointer.
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

// Takes a reference to every sink under the lock and calls them outside it. A sink can then Advise
// or Unadvise from its callback, and a concurrent Unadvise cannot free a sink mid-call. Both
// Cancel's value afterwards and Invoke's result are ignored.
void EventPoint::Fire(LONG state) {
  std::vector<IDispatch*> sinks;
  {
    std::lock_guard lock(mutex_);
    for (auto& s : sinks_) {
      s.second->AddRef();
      sinks.push_back(s.second);
    }
  }
  for (IDispatch* d : sinks) {
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BOOL | VT_BYREF;  // Cancel (arguments go in reverse order)
    args[0].pboolVal = &cancel;
    args[1].vt = VT_I4;
    args[1].lVal = state;
    // Two positional arguments and no named ones; args[1] is the first parameter, State.
    DISPPARAMS params{args, nullptr, 2, 0};
    d->Invoke(DISPID_OnProcessState, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    d->Release();
  }
}

// ---- CDVDCompactor3 ----

CDVDCompactor3::CDVDCompactor3() : events_(this) {}

// A running job is told to stop and its thread joined before members go away, because the job's
// event callback captures this.
CDVDCompactor3::~CDVDCompactor3() {
  if (job_) job_->Command(kProcessStop);
  EndJob();
}

void* CDVDCompactor3::QueryInternal(REFIID iid) {
  if (iid == IID_IDispatch || iid == IDVDCompactor3::iid) return static_cast<IDVDCompactor3*>(this);
  if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
  if (iid == IID_IProvideClassInfo) return static_cast<IProvideClassInfo*>(this);
  return nullptr;
}

HRESULT CDVDCompactor3::Error(const std::string& text, HRESULT hr) {
  return com::ReportError(CLSID_DVDCompactor3, IDVDCompactor3::iid, com::Utf16FromUtf8(text), hr);
}

void CDVDCompactor3::EndJob() {
  // Joins before destroying the job, because the worker holds a raw pointer to it.
  if (worker_.joinable()) worker_.join();
  job_.reset();
}

// Titles listed in movieTitles start as used and the rest as unused, with no shrink and every
// audio track kept: with three titles and movieTitles {0}, only title 0 is used.
void CDVDCompactor3::ResetSelection() {
  titles_.clear();
  if (!disc_) return;
  for (size_t i = 0; i < disc_->titles.size(); ++i) {
    auto t = std::make_shared<TitleState>();
    t->info = disc_->titles[i];
    t->selection.used =
        std::count(disc_->movieTitles.begin(), disc_->movieTitles.end(), static_cast<int>(i)) > 0;
    t->selection.shrinkMode = kShrinkNone;
    t->selection.audioUsed.assign(t->info.audio.size(), true);
    titles_.push_back(std::move(t));
  }
}

HRESULT CDVDCompactor3::OpenFromFolder(BSTR Folder) {
  if (job_ && worker_.joinable()) {
    // A job still running keeps its DVD; a finished one is joined here.
    if (job_->Progress() < 0) return E_UNEXPECTED;
  }
  EndJob();
  try {
    const std::string path = com::Utf8FromBstr(Folder);
    // The tables are read in the disc probe's process first: a damaged one that the checks miss
    // takes that process down, not the caller's.
    ProbeDiscOrThrow(path);
    Dvd dvd(path);
    std::shared_ptr<DiscInfo> disc;
    try {
      // Progress during analysis reaches sinks as kStateOpening + percent, on this thread.
      disc = std::make_shared<DiscInfo>(AnalyseDisc(dvd, [&](int p) { events_.Fire(kStateOpening + p); }));
    } catch (const DiscError& e) {
      // The message gains the kDamagedDisc prefix and then falls to the outer handler.
      throw DiscError(kDamagedDisc + std::string(e.what()));
    }
    // The previous disc stays until analysis succeeds; any failure after EndJob clears disc,
    // titles and source in the handler below, so a failed open leaves no DVD open.
    disc_ = std::move(disc);
    source_ = path;
    ResetSelection();
    return S_OK;
  } catch (const std::exception& e) {
    disc_.reset();
    titles_.clear();
    source_.clear();
    return Error(e.what(), E_FAIL);
  }
}

HRESULT CDVDCompactor3::get_TitlesCount(LONG* Count) {
  if (!Count) return E_POINTER;
  *Count = static_cast<LONG>(titles_.size());
  return S_OK;
}

HRESULT CDVDCompactor3::TitleGetAt(LONG Index, IDVDTitle3** Title) {
  if (!Title) return E_POINTER;
  *Title = nullptr;
  // With no DVD open titles_ is empty, so every index fails here.
  if (Index < 0 || static_cast<size_t>(Index) >= titles_.size()) return Error("no such title", E_INVALIDARG);
  ComPtr<IDVDTitle3> t;
  // Each call makes a new title object bound to the stored TitleState, so edits made through it
  // are what SaveToFolder later reads.
  HRESULT hr = com::Create<CDVDTitle3>(nullptr, IDVDTitle3::iid, t.PutVoid());
  if (FAILED(hr)) return hr;
  static_cast<CDVDTitle3*>(t.Get())->Bind(titles_[static_cast<size_t>(Index)]);
  *Title = t.Detach();
  return S_OK;
}

HRESULT CDVDCompactor3::get_MovieTitlesCount(LONG* Count) {
  if (!Count) return E_POINTER;
  *Count = disc_ ? static_cast<LONG>(disc_->movieTitles.size()) : 0;
  return S_OK;
}

HRESULT CDVDCompactor3::MovieTitleIndexGetAt(LONG Index, LONG* TitleIndex) {
  if (!TitleIndex) return E_POINTER;
  *TitleIndex = -1;
  if (!disc_ || Index < 0 || static_cast<size_t>(Index) >= disc_->movieTitles.size())
    return Error("no such main-movie title", E_INVALIDARG);
  *TitleIndex = disc_->movieTitles[static_cast<size_t>(Index)];
  return S_OK;
}

HRESULT CDVDCompactor3::get_InputSize(LONG* KBytes) {
  if (!KBytes) return E_POINTER;
  // Bytes are rounded up to whole KB and capped at LONG's maximum: 1025 bytes give 2.
  const uint64_t kb = disc_ ? (disc_->inputBytes + 1023) / 1024 : 0;
  *KBytes = static_cast<LONG>(std::min<uint64_t>(kb, std::numeric_limits<LONG>::max()));
  return S_OK;
}

HRESULT CDVDCompactor3::get_RegionEnable(LONG* Mask) {
  if (!Mask) return E_POINTER;
  *Mask = disc_ ? disc_->regionMask : 0;
  return S_OK;
}

HRESULT CDVDCompactor3::GetAdditionalParam(BSTR Name, VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  // Names are compared without regard to case; with a job that has no error text, its end
  // explanation is used instead.
  if (com::EqualsNoCase(com::BstrView(Name), u"ERROR_TEXT")) {
    // Why the last job ended with an error state (empty when it did not).
    Value->vt = VT_BSTR;
    std::string text = job_ ? job_->ErrorText() : std::string();
    if (job_ && text.empty()) text = job_->EndExplained();
    Value->bstrVal = SysAllocString(com::Utf16FromUtf8(text).c_str());
    return S_OK;
  }
  if (com::EqualsNoCase(com::BstrView(Name), u"DVD_NOTES")) {
    // What the user is told of the open DVD's information files read in place of its own (the
    // backup of a damaged IFO), a line each; empty when there are none.
    std::string notes;
    // Lines are joined with "\n" and no trailing newline; no open DVD gives an empty string.
    for (const std::string& note : disc_ ? disc_->notes : std::vector<std::string>{})
      notes += (notes.empty() ? "" : "\n") + note;
    Value->vt = VT_BSTR;
    Value->bstrVal = SysAllocString(com::Utf16FromUtf8(notes).c_str());
    return S_OK;
  }
  if (com::EqualsNoCase(com::BstrView(Name), u"JOB_NOTES")) {
    // What the user is told of how the last job went (a stream left out of a title whose packs stay
    // in a cell it shares with a title that keeps it), a line each; empty when there is nothing.
    std::string notes;
    for (const std::string& note : job_ ? job_->Told() : std::vector<std::string>{})
      notes += (notes.empty() ? "" : "\n") + note;
    Value->vt = VT_BSTR;
    Value->bstrVal = SysAllocString(com::Utf16FromUtf8(notes).c_str());
    return S_OK;
  }
  if (com::EqualsNoCase(com::BstrView(Name), u"OUTPUT_BYTES")) {
    // The bytes of the last finished copy's VIDEO_TS, measured in the folder the job wrote into
    // (whatever its name leads to since).
    Value->vt = VT_UI8;
    Value->ullVal = job_ ? job_->OutputBytes() : 0;
    return S_OK;
  }
  // Any name other than the five handled here is an error.
  if (!com::EqualsNoCase(com::BstrView(Name), u"DVD_PROTECTED"))
    return Error("unknown parameter", E_INVALIDARG);
  Value->vt = VT_BOOL;
  Value->boolVal = disc_ && disc_->isProtected ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CDVDCompactor3::SetMode(LONG Mode) {
  // Only modes in the kCopyEntire..kCopyCustom range are kept; SetLanguageRemoveMode below stores
  // any value.
  if (Mode < kCopyEntire || Mode > kCopyCustom) return Error("unknown copy mode", E_INVALIDARG);
  mode_ = Mode;
  return S_OK;
}

HRESULT CDVDCompactor3::SetLanguageRemoveMode(LONG Mode) {
  languageRemoveMode_ = Mode;
  return S_OK;
}

HRESULT CDVDCompactor3::get_OutputSize(LONG* KBytes) {
  if (!KBytes) return E_POINTER;
  *KBytes = outputKBytes_;
  return S_OK;
}

HRESULT CDVDCompactor3::put_OutputSize(LONG KBytes) {
  // Zero and negative sizes are refused; any positive value is stored as given.
  if (KBytes <= 0) return Error("the output size must be above 0", E_INVALIDARG);
  outputKBytes_ = KBytes;
  return S_OK;
}

HRESULT CDVDCompactor3::SaveToFolder(BSTR Folder) {
  if (!disc_) return Error("no DVD is open", E_UNEXPECTED);
  EndJob();  // a finished job's thread (a running one was stopped and waited for by the caller)
  JobSettings s;
  s.source = source_;
  s.workFolder = com::Utf8FromBstr(Folder);
  // An empty folder is refused only after EndJob has already run.
  if (s.workFolder.empty()) return Error("no work folder", E_INVALIDARG);
  s.mode = mode_;
  s.languageRemoveMode = languageRemoveMode_;
  s.outputKBytes = static_cast<uint64_t>(outputKBytes_);
  // The job gets copies of the selections, so later edits through title objects do not reach a
  // running job.
  for (const auto& t : titles_) s.titles.push_back(t->selection);
  try {
    job_ = std::make_unique<Job>(std::move(s), disc_, [this](long state) { events_.Fire(state); });
    Job* job = job_.get();
    // The worker captures only the raw Job pointer, which stays valid because EndJob joins before
    // job_ is reset.
    worker_ = std::thread([job] {
      // The job runs in the multithreaded apartment for its whole run.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      job->Run();
      CoUninitialize();
    });
  } catch (const std::exception& e) {
    // If the thread cannot be started, no job remains.
    job_.reset();
    return Error(e.what(), E_FAIL);
  }
  return S_OK;
}

HRESULT CDVDCompactor3::get_ProgressState(double* Percent) {
  if (!Percent) return E_POINTER;
  *Percent = job_ ? job_->Progress() : 0;
  return S_OK;
}

HRESULT CDVDCompactor3::SetProcessState(LONG State) {
  // Values outside kProcessGoOn..kProcessPause are refused; without a job a valid command is
  // dropped and still returns S_OK.
  if (State < kProcessGoOn || State > kProcessPause) return Error("unknown process state", E_INVALIDARG);
  if (job_) job_->Command(State);
  return S_OK;
}

HRESULT CDVDCompactor3::EnumConnectionPoints(IEnumConnectionPoints** out) {
  return com::EnumerateConnectionPoints({&events_}, out);
}

HRESULT CDVDCompactor3::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only the events interface has a connection point.
  if (riid != _IDVDCompactor3Events::iid) return CONNECT_E_NOCONNECTION;
  *out = &events_;
  events_.AddRef();
  return S_OK;
}

HRESULT CDVDCompactor3::GetClassInfo(ITypeInfo** info) {
  if (!info) return E_POINTER;
  return com::CreateTypeInfo(CLSID_DVDCompactor3, "DVDCompactor3", info);
}

HRESULT CDVDCompactor3::GetTypeInfoCount(UINT* count) {
  // Reports no type information, though GetTypeInfo still builds some on request.
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CDVDCompactor3::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  return com::CreateTypeInfo(IDVDCompactor3::iid, "IDVDCompactor3", info);
}

HRESULT CDVDCompactor3::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return com::DispGetIDsOfNames(kEngineMembers, names, count, ids);
}

HRESULT CDVDCompactor3::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* excep, UINT* argErr) {
  // Each case checks the argument count with Expect before reading arguments, and hr carries the
  // first failure to DispCompleteInvoke. The put flag matters only for DISPID 11; other ids ignore
  // it.
  com::DispArgs args(params, argErr);
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  HRESULT hr = S_OK;
  LONG l = 0;
  double d = 0;
  auto withBstr = [&](auto&& fn) {
    BSTR b = nullptr;
    if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetBstr(0, &b))) {
      hr = fn(b);
      SysFreeString(b);
    }
  };
  // Property getters take no argument and return a LONG.
  auto getLong = [&](HRESULT (CDVDCompactor3::*get)(LONG*)) {
    if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = (this->*get)(&l))) com::DispResultLong(result, l);
  };
  // One-LONG setters and commands.
  auto callLong = [&](HRESULT (CDVDCompactor3::*fn)(LONG)) {
    if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetLong(0, &l))) hr = (this->*fn)(l);
  };
  switch (id) {
    case 1:
      withBstr([&](BSTR b) { return OpenFromFolder(b); });
      break;
    case 2:
      getLong(&CDVDCompactor3::get_TitlesCount);
      break;
    case 3:
      if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetLong(0, &l))) {
        IDVDTitle3* t = nullptr;
        if (SUCCEEDED(hr = TitleGetAt(l, &t))) com::DispResultUnknown(result, t);
      }
      break;
    case 4:
      getLong(&CDVDCompactor3::get_MovieTitlesCount);
      break;
    case 5:
      if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetLong(0, &l))) {
        LONG index = 0;
        if (SUCCEEDED(hr = MovieTitleIndexGetAt(l, &index))) com::DispResultLong(result, index);
      }
      break;
    case 6:
      getLong(&CDVDCompactor3::get_InputSize);
      break;
    case 7:
      getLong(&CDVDCompactor3::get_RegionEnable);
      break;
    case 8:
      withBstr([&](BSTR b) {
        VARIANT v;
        HRESULT h = GetAdditionalParam(b, &v);
        // On success the VARIANT goes bitwise into result, which then owns its string; with no
        // result slot it is cleared so the string is freed.
        if (SUCCEEDED(h)) {
          if (result)
            *result = v;
          else
            VariantClear(&v);
        }
        return h;
      });
      break;
    case 9:
      callLong(&CDVDCompactor3::SetMode);
      break;
    case 10:
      callLong(&CDVDCompactor3::SetLanguageRemoveMode);
      break;
    case 11:
      // DISPID 11 is both get and put, chosen by the flags.
      if (put)
        callLong(&CDVDCompactor3::put_OutputSize);
      else
        getLong(&CDVDCompactor3::get_OutputSize);
      break;
    case 12:
      withBstr([&](BSTR b) { return SaveToFolder(b); });
      break;
    case 13:
      if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = get_ProgressState(&d)))
        com::DispResultDouble(result, d);
      break;
    case 14:
      callLong(&CDVDCompactor3::SetProcessState);
      break;
    default:
      // Any id outside 1..14.
      hr = DISP_E_MEMBERNOTFOUND;
  }
  return com::DispCompleteInvoke(hr, excep);
}

// ---- CDVDTitle3 ----

void* CDVDTitle3::QueryInternal(REFIID iid) {
  // Answers IDispatch and IDVDTitle3 only.
  if (iid == IID_IDispatch || iid == IDVDTitle3::iid) return static_cast<IDVDTitle3*>(this);
  return nullptr;
}

// The track under the cursor, or null when the object is unbound or the cursor is outside the
// track list; every per-track accessor goes through it, so on a title with no tracks they fail
// with E_INVALIDARG.
const AudioTrack* CDVDTitle3::Current() const {
  if (!state_ || state_->cursor < 0 || static_cast<size_t>(state_->cursor) >= state_->info.audio.size())
    return nullptr;
  return &state_->info.audio[static_cast<size_t>(state_->cursor)];
}

HRESULT CDVDTitle3::get_Duration(double* Seconds) {
  if (!Seconds) return E_POINTER;
  *Seconds = state_ ? state_->info.seconds : 0;
  return S_OK;
}

HRESULT CDVDTitle3::get_audioTracksCount(LONG* Count) {
  if (!Count) return E_POINTER;
  *Count = state_ ? static_cast<LONG>(state_->info.audio.size()) : 0;
  return S_OK;
}

HRESULT CDVDTitle3::get_audioTrackNumber(LONG* Track) {
  if (!Track) return E_POINTER;
  *Track = state_ ? state_->cursor : 0;
  return S_OK;
}

HRESULT CDVDTitle3::put_audioTrackNumber(LONG Track) {
  // An unbound object and an out-of-range track both give E_INVALIDARG; the cursor lives in the
  // shared state, so every object bound to the same title sees the change.
  if (!state_ || Track < 0 || static_cast<size_t>(Track) >= state_->info.audio.size()) return E_INVALIDARG;
  state_->cursor = Track;
  return S_OK;
}

HRESULT CDVDTitle3::get_audioLanguageCode(SHORT* Code) {
  if (!Code) return E_POINTER;
  const AudioTrack* t = Current();
  *Code = t ? static_cast<SHORT>(t->language) : 0;
  // Without a current track the code is 0 and the call fails.
  return t ? S_OK : E_INVALIDARG;
}

HRESULT CDVDTitle3::get_audioCodecName(BSTR* Name) {
  if (!Name) return E_POINTER;
  const AudioTrack* t = Current();
  *Name = com::BstrFromUtf8(t ? t->codec : "");
  return t ? S_OK : E_INVALIDARG;
}

HRESULT CDVDTitle3::get_Used(VARIANT_BOOL* Used) {
  if (!Used) return E_POINTER;
  *Used = state_ && state_->selection.used ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CDVDTitle3::put_Used(VARIANT_BOOL Used) {
  if (!state_) return E_UNEXPECTED;
  state_->selection.used = Used != VARIANT_FALSE;
  return S_OK;
}

HRESULT CDVDTitle3::get_ShrinkMode(LONG* Mode) {
  if (!Mode) return E_POINTER;
  *Mode = state_ ? state_->selection.shrinkMode : 0;
  return S_OK;
}

HRESULT CDVDTitle3::put_ShrinkMode(LONG Mode) {
  if (!state_) return E_UNEXPECTED;
  // Only kShrinkNone and kShrinkStub are accepted.
  if (Mode != kShrinkNone && Mode != kShrinkStub) return E_INVALIDARG;
  state_->selection.shrinkMode = Mode;
  return S_OK;
}

HRESULT CDVDTitle3::get_audioTrackUsed(VARIANT_BOOL* Used) {
  if (!Used) return E_POINTER;
  if (!Current()) return E_INVALIDARG;
  *Used = state_->selection.audioUsed[static_cast<size_t>(state_->cursor)] ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CDVDTitle3::put_audioTrackUsed(VARIANT_BOOL Used) {
  if (!Current()) return E_INVALIDARG;
  state_->selection.audioUsed[static_cast<size_t>(state_->cursor)] = Used != VARIANT_FALSE;
  return S_OK;
}

HRESULT CDVDTitle3::get_chaptersCount(LONG* Count) {
  if (!Count) return E_POINTER;
  *Count = state_ ? state_->info.chapters : 0;
  return S_OK;
}

HRESULT CDVDTitle3::get_subpicturesCount(LONG* Count) {
  if (!Count) return E_POINTER;
  *Count = state_ ? state_->info.subpictures : 0;
  return S_OK;
}

HRESULT CDVDTitle3::get_Size(double* KBytes) {
  if (!KBytes) return E_POINTER;
  *KBytes = state_ ? static_cast<double>(state_->info.bytes) / 1024.0 : 0;
  return S_OK;
}

HRESULT CDVDTitle3::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CDVDTitle3::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  return com::CreateTypeInfo(IDVDTitle3::iid, "IDVDTitle3", info);
}

HRESULT CDVDTitle3::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return com::DispGetIDsOfNames(kTitleMembers, names, count, ids);
}

HRESULT CDVDTitle3::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excep, UINT* argErr) {
  // Same dispatch pattern as the engine's Invoke; here the put flag picks the setter for DISPIDs
  // 3, 6, 7 and 8.
  com::DispArgs args(params, argErr);
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  HRESULT hr = S_OK;
  LONG l = 0;
  double d = 0;
  VARIANT_BOOL b = 0;
  auto getLong = [&](HRESULT (CDVDTitle3::*get)(LONG*)) {
    if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = (this->*get)(&l))) com::DispResultLong(result, l);
  };
  auto putLong = [&](HRESULT (CDVDTitle3::*fn)(LONG)) {
    if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetLong(0, &l))) hr = (this->*fn)(l);
  };
  auto getBool = [&](HRESULT (CDVDTitle3::*get)(VARIANT_BOOL*)) {
    if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = (this->*get)(&b))) com::DispResultBool(result, b);
  };
  auto putBool = [&](HRESULT (CDVDTitle3::*fn)(VARIANT_BOOL)) {
    if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetBool(0, &b))) hr = (this->*fn)(b);
  };
  switch (id) {
    case 1:
      if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = get_Duration(&d)))
        com::DispResultDouble(result, d);
      break;
    case 2:
      getLong(&CDVDTitle3::get_audioTracksCount);
      break;
    case 3:
      if (put)
        putLong(&CDVDTitle3::put_audioTrackNumber);
      else
        getLong(&CDVDTitle3::get_audioTrackNumber);
      break;
    case 4: {
      SHORT s = 0;
      if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = get_audioLanguageCode(&s)))
        com::DispResultLong(result, s);
      break;
    }
    case 5: {
      BSTR name = nullptr;
      if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = get_audioCodecName(&name)))
        com::DispResultBstr(result, name);
      else
        SysFreeString(name);
      break;
    }
    case 6:
      if (put)
        putBool(&CDVDTitle3::put_Used);
      else
        getBool(&CDVDTitle3::get_Used);
      break;
    case 7:
      if (put)
        putLong(&CDVDTitle3::put_ShrinkMode);
      else
        getLong(&CDVDTitle3::get_ShrinkMode);
      break;
    case 8:
      if (put)
        putBool(&CDVDTitle3::put_audioTrackUsed);
      else
        getBool(&CDVDTitle3::get_audioTrackUsed);
      break;
    case 9:
      getLong(&CDVDTitle3::get_chaptersCount);
      break;
    case 10:
      getLong(&CDVDTitle3::get_subpicturesCount);
      break;
    case 11:
      if (SUCCEEDED(hr = args.Expect(0)) && SUCCEEDED(hr = get_Size(&d))) com::DispResultDouble(result, d);
      break;
    default:
      hr = DISP_E_MEMBERNOTFOUND;
  }
  return com::DispCompleteInvoke(hr, excep);
}

}  // namespace koa::engine

// Registers the type library name and id, then the engine class under its CLSID with both ProgIDs.
KOA_COM_SERVER("KoaCompactor3", kKoaCompactor3LibId, "1.0")
using koa::engine::CDVDCompactor3;
KOA_OBJECT_ENTRY(CLSID_DVDCompactor3, CDVDCompactor3, kDVDCompactor3ProgId, kDVDCompactor3VersionedProgId,
                 "DVDCompactor3 Class")
