// CDVDCompactor3 (class "KoaCompactor3"): the squeeze engine's COM object, and CDVDTitle3, one
// title of the open DVD with its selection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/com/dvd_compactor3.h"
#include "engine/dvd/disc.h"
#include "engine/dvd/job.h"

namespace koa::engine {

// A title's facts and the caller's selection, shared by the engine and its title objects.
struct TitleState {
  TitleInfo info;
  TitleSelection selection;
  // Because this lives in the shared TitleState, every CDVDTitle3 bound to the same state sees the
  // same cursor.
  LONG cursor = 0;  // audioTrackNumber
};

// The outgoing interface's connection point, safe to fire from the job's thread while the caller
// advises or unadvises.
class EventPoint final : public IConnectionPoint {
 public:
  // Keeps a plain pointer to its container and takes no reference on it.
  EventPoint(IConnectionPointContainer* container) : container_(container) {}
  ~EventPoint();
  HRESULT QueryInterface(REFIID iid, void** ppv) override;
  // AddRef and Release go to the container, so this object's life is the container's, and it never
  // deletes itself.
  ULONG AddRef() override { return container_->AddRef(); }
  ULONG Release() override { return container_->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** out) override;
  // Calls OnProcessState on every connected sink.
  void Fire(LONG state);

 private:
  IConnectionPointContainer* container_;
  // Guards next_ and sinks_ between Advise or Unadvise on the caller's side and Fire on the job's
  // thread.
  std::mutex mutex_;
  // The cookie the next Advise hands out; the first one is 1.
  DWORD next_ = 1;
  // Each advised sink with its cookie; Unadvise identifies a sink by that cookie.
  std::vector<std::pair<DWORD, IDispatch*>> sinks_;
};

// Holds the analysed disc, one shared TitleState per title, the squeeze settings and the job with
// the thread it runs on. It also acts as the container of the single event point.
class CDVDCompactor3 final : public IDVDCompactor3,
                             public IConnectionPointContainer,
                             public IProvideClassInfo,
                             public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  CDVDCompactor3();
  ~CDVDCompactor3() override;

  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) override;

  HRESULT OpenFromFolder(BSTR Folder) override;
  HRESULT get_TitlesCount(LONG* Count) override;
  HRESULT TitleGetAt(LONG Index, IDVDTitle3** Title) override;
  HRESULT get_MovieTitlesCount(LONG* Count) override;
  HRESULT MovieTitleIndexGetAt(LONG Index, LONG* TitleIndex) override;
  HRESULT get_InputSize(LONG* KBytes) override;
  HRESULT get_RegionEnable(LONG* Mask) override;
  HRESULT GetAdditionalParam(BSTR Name, VARIANT* Value) override;
  HRESULT SetMode(LONG Mode) override;
  HRESULT SetLanguageRemoveMode(LONG Mode) override;
  HRESULT get_OutputSize(LONG* KBytes) override;
  HRESULT put_OutputSize(LONG KBytes) override;
  HRESULT SaveToFolder(BSTR Folder) override;
  HRESULT get_ProgressState(double* Percent) override;
  HRESULT SetProcessState(LONG State) override;

  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  HRESULT GetClassInfo(ITypeInfo** info) override;

 protected:
  void* QueryInternal(REFIID iid) override;

 private:
  HRESULT Error(const std::string& text, HRESULT hr);
  void EndJob();
  void ResetSelection();

  EventPoint events_;
  std::shared_ptr<DiscInfo> disc_;
  std::string source_;
  // Each TitleState is shared by pointer with the CDVDTitle3 objects bound to it, so a selection
  // made through a title object is what the engine itself reads.
  std::vector<std::shared_ptr<TitleState>> titles_;
  LONG mode_ = kCopyEntire;
  LONG languageRemoveMode_ = 0;
  // The default target is 4370 * 1024 = 4,474,880 KB.
  LONG outputKBytes_ = 4370 * 1024;
  std::unique_ptr<Job> job_;
  // A std::thread that is still joinable when destroyed calls std::terminate, so it has to be
  // joined or detached before this object goes.
  std::thread worker_;
};

// Holds no title data of its own: every property reads or writes the TitleState bound to it.
class CDVDTitle3 final : public IDVDTitle3, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  void Bind(std::shared_ptr<TitleState> state) { state_ = std::move(state); }

  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) override;

  HRESULT get_Duration(double* Seconds) override;
  HRESULT get_audioTracksCount(LONG* Count) override;
  HRESULT get_audioTrackNumber(LONG* Track) override;
  HRESULT put_audioTrackNumber(LONG Track) override;
  HRESULT get_audioLanguageCode(SHORT* Code) override;
  HRESULT get_audioCodecName(BSTR* Name) override;
  HRESULT get_Used(VARIANT_BOOL* Used) override;
  HRESULT put_Used(VARIANT_BOOL Used) override;
  HRESULT get_ShrinkMode(LONG* Mode) override;
  HRESULT put_ShrinkMode(LONG Mode) override;
  HRESULT get_audioTrackUsed(VARIANT_BOOL* Used) override;
  HRESULT put_audioTrackUsed(VARIANT_BOOL Used) override;
  HRESULT get_chaptersCount(LONG* Count) override;
  HRESULT get_subpicturesCount(LONG* Count) override;
  HRESULT get_Size(double* KBytes) override;

 protected:
  void* QueryInternal(REFIID iid) override;

 private:
  const AudioTrack* Current() const;
  std::shared_ptr<TitleState> state_;
};

}  // namespace koa::engine
