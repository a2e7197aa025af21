// koa-squeeze --info DVD
// koa-squeeze DVD OUT --size KB [--mode entire|noextras|movie|custom] [--titles N,...]
//             [--audio N:LL,LL]... [--threads N]
//
// A driver over the squeeze engine (KoaCompactor3.DVDCompactor3, created by ProgID through the
// registry like any caller). --info prints
//   input_kb=K region_mask=0xMM protected=0|1
//   title N seconds=S chapters=C audio=LL/CODEC,...      (one line per title; LL "--" when none)
// A squeeze writes OUT/VIDEO_TS and OUT/AUDIO_TS, shows its progress on stderr and ends with
//   in_kb=.. out_kb=.. seconds=..
// Titles are numbered from 1 in title-table order. --titles chooses the titles copied (in mode
// custom the others become stubs); --audio N:LL,... keeps only those languages of title N. Every
// end state other than "done" is an error with a non-zero exit; its message gives the engine's
// reason. So is a result that cannot be written to stdout, and an output folder that is, or lies
// under, a link another user made in a shared sticky folder. What the engine tells of the DVD it
// opened (an IFO read from its backup in its place), and of how the job went (audio packs kept in a cell
// that a title leaving the stream out shares with one keeping it), is told on stderr. SIGINT, SIGTERM or
// SIGHUP during a squeeze stop the job, which removes its staging folder in OUT, before the tool exits with
// 128 + the signal number.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/com/dvd_compactor3.h"
#include "platform/com/com.h"
#include "tools/common/disk_words.h"

using koa::com::ComPtr;
namespace eng = koa::engine;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: koa-squeeze --info DVD\n"
               "       koa-squeeze DVD OUT --size KB [--mode entire|noextras|movie|custom] [--titles N,...]\n"
               "                   [--audio N:LL,LL]... [--threads N]\n");
  return 2;
}

int Fail(const char* what, HRESULT hr) {
  std::string detail = koa::com::TakeErrorText();
  if (!detail.empty()) detail = ": " + detail;
  std::fprintf(stderr, "koa-squeeze: %s failed (0x%08X)%s\n", what, static_cast<unsigned>(hr),
               detail.c_str());
  return 1;
}

const char* StateText(long s) {
  switch (s) {
    case eng::kStateCopyError:
      return "copy error or stopped";
    case eng::kStateDiskFull:
      return "disk full";
    case eng::kStateTooLarge:
      return "the copy came out larger than the asked size";
    case eng::kStateReadError:
      return "read error";
    case eng::kStateOpenError:
      return "the DVD cannot be opened";
    case eng::kStateQualityTooLow:
      return "the asked size is too small: quality would be too low";
    case eng::kStateCannotReach:
      return "the asked size cannot be reached";
    case eng::kStateProtected:
      return "the DVD is protected";
    default:
      return "unknown end state";
  }
}

// The event sink: states are queued for the main thread.
class Sink final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == _IDVDCompactor3Events::iid) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != DISPID_OnProcessState || !p || p->cArgs != 2 || p->rgvarg[1].vt != VT_I4)
      return DISP_E_MEMBERNOTFOUND;
    std::lock_guard lock(m);
    states.push_back(p->rgvarg[1].lVal);
    cv.notify_all();
    return S_OK;
  }
  long Next() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return !states.empty() || signalled; });
    if (states.empty()) return -1;
    const long s = states.front();
    states.pop_front();
    return s;
  }
  std::mutex m;
  std::condition_variable cv;
  std::deque<long> states;
  bool jobRunning = false;  // a job was started: a signal stops it instead of ending the tool
  int signalled = 0;
};

// Waits for SIGINT, SIGTERM and SIGHUP (blocked in every thread). Before a job starts there is
// nothing to clean up and the tool ends at once; during one the main loop stops the job first.
void WatchSignals(Sink* sink, sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(sink->m);
    if (!sink->jobRunning || sink->signalled) {
      // A second signal while stopping ends the tool as well.
      std::fprintf(stderr, "\nkoa-squeeze: stopped (signal %d)\n", sig);
      _exit(128 + sig);
    }
    sink->signalled = sig;
    sink->cv.notify_all();
  }
}

std::string EngineText(IDVDCompactor3* engine, const char* name) {
  VARIANT v;
  VariantInit(&v);
  std::string text;
  if (SUCCEEDED(engine->GetAdditionalParam(koa::com::Bstr(name), &v)) && v.vt == VT_BSTR && v.bstrVal)
    text = koa::com::Utf8FromBstr(v.bstrVal);
  VariantClear(&v);
  return text;
}

std::vector<int> Numbers(const std::string& s) {
  std::vector<int> out;
  size_t i = 0;
  while (i < s.size()) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str() + i, &end, 10);
    if (end == s.c_str() + i || v < 1 || v > 99) return {};
    out.push_back(static_cast<int>(v));
    i = static_cast<size_t>(end - s.c_str());
    if (i < s.size() && s[i] != ',') return {};
    ++i;
  }
  return out;
}

std::string Language(SHORT code) {
  if (code <= 0) return "--";
  return std::string{static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

int Info(IDVDCompactor3* engine) {
  LONG kb = 0, region = 0, count = 0;
  engine->get_InputSize(&kb);
  engine->get_RegionEnable(&region);
  VARIANT prot;
  VariantInit(&prot);
  engine->GetAdditionalParam(koa::com::Bstr("DVD_PROTECTED"), &prot);
  engine->get_TitlesCount(&count);
  std::printf("input_kb=%ld region_mask=0x%02lX protected=%d\n", static_cast<long>(kb),
              static_cast<long>(region & 0xFF), prot.vt == VT_BOOL && prot.boolVal ? 1 : 0);
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IDVDTitle3> t;
    if (FAILED(engine->TitleGetAt(i, t.Put()))) continue;
    double seconds = 0;
    LONG chapters = 0, tracks = 0;
    t->get_Duration(&seconds);
    t->get_chaptersCount(&chapters);
    t->get_audioTracksCount(&tracks);
    std::string audio;
    for (LONG j = 0; j < tracks; ++j) {
      t->put_audioTrackNumber(j);
      SHORT code = 0;
      BSTR codec = nullptr;
      t->get_audioLanguageCode(&code);
      t->get_audioCodecName(&codec);
      if (j) audio += ",";
      audio += Language(code) + "/" + koa::com::Utf8FromBstr(codec);
      SysFreeString(codec);
    }
    std::printf("title %ld seconds=%.3f chapters=%ld audio=%s\n", static_cast<long>(i + 1), seconds,
                static_cast<long>(chapters), audio.c_str());
  }
  return 0;
}

// What the command line asks for.
struct Options {
  bool info = false;
  std::string dvd, out;
  long sizeKb = -1;
  long mode = eng::kCopyEntire;
  std::vector<int> titles;                     // numbered from 1; empty: the engine's choice
  std::map<int, std::set<std::string>> audio;  // title -> the languages it keeps
};

// Reads the arguments; false when they are not a valid command line. --threads goes to the
// engine through its environment.
bool ParseArguments(int argc, char** argv, Options& o) {
  if (argc < 3) return false;
  if (std::strcmp(argv[1], "--info") == 0) {
    if (argc != 3) return false;
    o.info = true;
    o.dvd = argv[2];
    return true;
  }
  if (argc < 5) return false;
  o.dvd = argv[1];
  o.out = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--size") {
      char* end = nullptr;
      o.sizeKb = std::strtol(v.c_str(), &end, 10);
      if (*end || o.sizeKb <= 0) return false;
    } else if (a == "--mode") {
      static const std::map<std::string, long> kModes = {{"entire", eng::kCopyEntire},
                                                         {"noextras", eng::kCopyNoExtras},
                                                         {"movie", eng::kCopyMovieOnly},
                                                         {"custom", eng::kCopyCustom}};
      auto it = kModes.find(v);
      if (it == kModes.end()) return false;
      o.mode = it->second;
    } else if (a == "--titles") {
      o.titles = Numbers(v);
      if (o.titles.empty()) return false;
    } else if (a == "--audio") {
      const size_t colon = v.find(':');
      const std::vector<int> n = Numbers(v.substr(0, colon));
      if (colon == std::string::npos || n.size() != 1) return false;
      std::set<std::string>& keep = o.audio[n[0]];
      for (size_t p = colon + 1; p < v.size(); p += 3) {
        if (p + 2 > v.size() || (p + 2 < v.size() && v[p + 2] != ',')) return false;
        keep.insert(v.substr(p, 2));
      }
    } else if (a == "--threads") {
      setenv("KOA_SQUEEZE_THREADS", v.c_str(), 1);
    } else {
      return false;
    }
  }
  return o.sizeKb >= 0;
}

// Signals go to the watcher thread alone: blocked here, before any other thread starts.
void WatchSignalsFor(Sink& sink) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WatchSignals, &sink, signals).detach();
}

// The engine with the sink advised on its events, for the life of the object.
class Engine {
 public:
  // Creates the engine and connects the sink; 0, or the tool's exit code after a message.
  int Connect(Sink& sink) {
    HRESULT hr = koa::com::CreateInstanceByName(kDVDCompactor3ProgId, IDVDCompactor3::iid, engine_.PutVoid());
    if (FAILED(hr)) return Fail("creating KoaCompactor3.DVDCompactor3", hr);
    ComPtr<IConnectionPointContainer> cpc;
    if (FAILED(hr = engine_->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid())) ||
        FAILED(hr = cpc->FindConnectionPoint(_IDVDCompactor3Events::iid, cp_.Put())) ||
        FAILED(hr = cp_->Advise(&sink, &cookie_)))
      return Fail("connecting to the engine's events", hr);
    return 0;
  }
  ~Engine() {
    if (cookie_) cp_->Unadvise(cookie_);
  }
  IDVDCompactor3* operator->() const { return engine_.Get(); }
  IDVDCompactor3* Get() const { return engine_.Get(); }

 private:
  ComPtr<IDVDCompactor3> engine_;
  ComPtr<IConnectionPoint> cp_;
  DWORD cookie_ = 0;
};

// The titles and audio languages the command line chose, as the engine's selection.
void SelectContent(IDVDCompactor3* engine, const Options& o, LONG count) {
  engine->SetMode(o.mode);
  engine->put_OutputSize(o.sizeKb);
  engine->SetLanguageRemoveMode(0);
  for (LONG t = 0; t < count; ++t) {
    ComPtr<IDVDTitle3> title;
    if (FAILED(engine->TitleGetAt(t, title.Put()))) continue;
    if (!o.titles.empty()) {
      const bool listed = std::count(o.titles.begin(), o.titles.end(), t + 1) > 0;
      if (o.mode == eng::kCopyCustom) {
        title->put_Used(VARIANT_TRUE);
        title->put_ShrinkMode(listed ? eng::kShrinkNone : eng::kShrinkStub);
      } else {
        title->put_Used(listed ? VARIANT_TRUE : VARIANT_FALSE);
      }
    }
    auto keep = o.audio.find(t + 1);
    if (keep == o.audio.end()) continue;
    LONG tracks = 0;
    title->get_audioTracksCount(&tracks);
    for (LONG j = 0; j < tracks; ++j) {
      title->put_audioTrackNumber(j);
      SHORT code = 0;
      title->get_audioLanguageCode(&code);
      title->put_audioTrackUsed(keep->second.count(Language(code)) ? VARIANT_TRUE : VARIANT_FALSE);
    }
  }
}

// How a job ended: its end state, and the signal that stopped it (0 when none did).
struct JobEnd {
  long state = -1;
  int stoppedBy = 0;
  std::string diskFull;  // "the disk of OUT (mounted at M) is full" when the engine met a full disk
};

// Follows a started job to its end state: shows its progress, answers its questions and stops it
// at the first signal.
JobEnd FollowJob(IDVDCompactor3* engine, Sink& sink, const std::string& out) {
  JobEnd end;
  double shown = -1;
  while (end.state < 0) {
    const long s = sink.Next();
    int sig = 0;
    {
      std::lock_guard lock(sink.m);
      sig = sink.signalled;
    }
    if (sig && !end.stoppedBy) {
      engine->SetProcessState(eng::kProcessStop);
      end.stoppedBy = sig;
    }
    double p = 0;
    engine->get_ProgressState(&p);
    if (p >= shown + 1 || (p == 100 && shown != 100)) {
      std::fprintf(stderr, "\rkoa-squeeze: %5.1f%%", p);
      shown = p;
    }
    if (s < 0) continue;
    if (s & eng::kStateBadSectors && s < eng::kStateOpening) {
      std::fprintf(stderr, "\nkoa-squeeze: %ld unreadable sectors padded\n", s & 0xFFF);
    } else if (s == eng::kStateQualityWarning) {
      std::fprintf(stderr, "\nkoa-squeeze: warning: the asked size needs a strong squeeze\n");
      engine->SetProcessState(eng::kProcessGoOn);
    } else if (s == eng::kStateDiskFull) {
      // Nobody is there to free space: the copy stops, and the end names the disk.
      end.diskFull = koa::tools::DiskOf(out) + " is full";
      engine->SetProcessState(eng::kProcessStop);
    } else if (eng::IsEndState(s)) {
      end.state = s;
    }
  }
  return end;
}

// Says how a job ended; gives the exit code. A job a signal stopped ends the tool here.
int ReportEnd(IDVDCompactor3* engine, const JobEnd& end, const std::string& out, double seconds) {
  std::fprintf(stderr, "\n");
  // What the engine tells of how the job went (audio packs a shared cell keeps), a line each.
  std::istringstream notes(EngineText(engine, "JOB_NOTES"));
  for (std::string note; std::getline(notes, note);) std::fprintf(stderr, "koa-squeeze: %s\n", note.c_str());
  if (end.stoppedBy && end.state != eng::kStateDone) {
    // The job has ended and removed its staging folder.
    std::fprintf(stderr, "koa-squeeze: stopped (signal %d); the unfinished copy is removed\n", end.stoppedBy);
    std::fflush(nullptr);
    _exit(128 + end.stoppedBy);
  }
  if (end.state != eng::kStateDone) {
    const std::string reason = EngineText(engine, "ERROR_TEXT");
    // A copy error with a reason is no stop.
    const char* what =
        end.state == eng::kStateCopyError && !reason.empty() ? "copy error" : StateText(end.state);
    if (!end.diskFull.empty()) {
      std::fprintf(stderr, "koa-squeeze: copy stopped: %s; the unfinished copy is removed (state %ld)\n",
                   end.diskFull.c_str(), end.state);
      return 1;
    }
    std::fprintf(stderr, "koa-squeeze: %s%s%s (state %ld)\n", what, reason.empty() ? "" : ": ",
                 reason.c_str(), end.state);
    return 1;
  }
  LONG inKb = 0;
  engine->get_InputSize(&inKb);
  // What the job wrote, counted in the folder it wrote into: the name out may lead elsewhere now.
  VARIANT written;
  VariantInit(&written);
  engine->GetAdditionalParam(koa::com::Bstr("OUTPUT_BYTES"), &written);
  const uint64_t outBytes = written.vt == VT_UI8 ? written.ullVal : 0;
  std::printf("in_kb=%ld out_kb=%llu seconds=%.3f\n", static_cast<long>(inKb),
              static_cast<unsigned long long>((outBytes + 1023) / 1024), seconds);
  return 0;
}

// Squeezes the open DVD into o.out; gives the exit code.
int Squeeze(IDVDCompactor3* engine, Sink& sink, const Options& o) {
  LONG count = 0;
  engine->get_TitlesCount(&count);
  for (int t : o.titles)
    if (t > count) {
      std::fprintf(stderr, "koa-squeeze: there is no title %d\n", t);
      return 2;
    }
  SelectContent(engine, o, count);
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(sink.m);
    sink.jobRunning = true;
  }
  if (const HRESULT hr = engine->SaveToFolder(koa::com::Bstr(koa::com::Utf16FromPath(o.out))); FAILED(hr))
    return Fail("SaveToFolder", hr);
  const JobEnd end = FollowJob(engine, sink, o.out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ReportEnd(engine, end, o.out, seconds);
}

// Opens the DVD and runs what the command line asks; gives the exit code.
int Run(Sink& sink, const Options& o) {
  Engine engine;
  if (const int rc = engine.Connect(sink)) return rc;
  if (const HRESULT hr = engine->OpenFromFolder(koa::com::Bstr(koa::com::Utf16FromPath(o.dvd))); FAILED(hr))
    return Fail(("opening " + o.dvd).c_str(), hr);
  // What the engine tells of the DVD it opened (an IFO read from its backup), a line each.
  std::istringstream notes(EngineText(engine.Get(), "DVD_NOTES"));
  for (std::string note; std::getline(notes, note);) std::fprintf(stderr, "koa-squeeze: %s\n", note.c_str());
  return o.info ? Info(engine.Get()) : Squeeze(engine.Get(), sink, o);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) return Usage();
  static Sink sink;  // outlives the engine, whose job thread may still hold it, and the watcher
  WatchSignalsFor(sink);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int rc = Run(sink, options);
  CoUninitialize();
  // What the run prints on stdout is its result: one that cannot be written is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "koa-squeeze: cannot write the standard output: %s\n", std::strerror(errno));
    rc = 1;
  }
  return rc;
}
