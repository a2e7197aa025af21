#include "engine/dvd/squeeze.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/media.h"
#include "engine/com/dvd_shrink3.h"
#include "engine/dvd/ifo.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/vobu.h"
#include "platform/com/com.h"
#include "requant/com/video_core_cm3.h"

namespace fs = std::filesystem;
extern char** environ;

namespace koa::engine {
namespace {

using com::ComPtr;

struct SqueezeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DvdFile {
 public:
  DvdFile(dvd_reader_t* dvd, int vts, dvd_read_domain_t domain) : f_(DVDOpenFile(dvd, vts, domain)) {}
  ~DvdFile() {
    if (f_) DVDCloseFile(f_);
  }
  dvd_file_t* Get() const { return f_; }

 private:
  dvd_file_t* f_;
};

uint64_t FileSize(dvd_reader_t* dvd, int vts, dvd_read_domain_t domain) {
  dvd_stat_t st;
  if (DVDFileStat(dvd, vts, domain, &st) != 0 || st.size < 0) return 0;
  return static_cast<uint64_t>(st.size);
}

std::vector<uint8_t> ReadIfo(dvd_reader_t* dvd, int vts, dvd_read_domain_t domain) {
  const uint64_t size = FileSize(dvd, vts, domain);
  DvdFile f(dvd, vts, domain);
  if (!f.Get() || size == 0 || size > (64u << 20))
    throw DiscError("cannot read the IFO of title set " + std::to_string(vts));
  std::vector<uint8_t> b(size);
  if (DVDReadBytes(f.Get(), b.data(), b.size()) != static_cast<ssize_t>(b.size()))
    throw DiscError("cannot read the IFO of title set " + std::to_string(vts));
  return b;
}

std::string SetName(int vts, const std::string& suffix) {
  char name[32];
  if (vts == 0)
    std::snprintf(name, sizeof name, "VIDEO_TS.%s", suffix.c_str());
  else
    std::snprintf(name, sizeof name, "VTS_%02d_%s", vts, suffix.c_str());
  return name;
}

class OutFile {
 public:
  explicit OutFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw SqueezeError("cannot create " + path + ": " + std::strerror(errno));
  }
  ~OutFile() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// KoaRequant's requantiser, created through the COM runtime on the calling thread.
class Requantiser {
 public:
  Requantiser() {
    HRESULT hr = com::CreateInstanceByName(kVideoCoreCM3ProgId, IVideoCoreCM3::iid, core_.PutVoid());
    if (FAILED(hr)) throw SqueezeError("KoaRequant.VideoCoreCM3 cannot be created");
    hr = CoGetClassObject(CLSID_CCompressedVideoFrame, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                          samples_.PutVoid());
    if (FAILED(hr)) throw SqueezeError("media samples cannot be created");
  }
  ~Requantiser() {
    if (core_) core_->Stop();
  }
  void Start(double ratio, long kbps, double durationMs, double fps) {
    fps_ = fps;
    clock_ = 0;
    if (FAILED(core_->Start(ratio, kbps, durationMs, fps)))
      throw SqueezeError("the requantiser does not start");
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    if (FAILED(core_->SetAdditionalParam(com::Bstr("FeedFullFrames"), on)))
      throw SqueezeError("FeedFullFrames refused");
  }
  bool Squeeze(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    ComPtr<ICompressedVideoFrame> sample;
    if (FAILED(samples_->CreateInstance(nullptr, ICompressedVideoFrame::iid, sample.PutVoid())) ||
        FAILED(sample->AllocateBuffer(static_cast<LONG>(size))))
      return false;
    BYTE* buf = nullptr;
    if (FAILED(sample->get_Buffer(&buf)) || !buf) return false;
    std::memcpy(buf, data, size);
    sample->put_TimeStamp(clock_);
    sample->put_Duration(1000.0 / fps_);
    clock_ += 1000.0 / fps_;
    ComPtr<IUnknown> result;
    if (core_->Transform(sample.Get(), result.Put()) != S_OK || !result) return false;
    ComPtr<IMediaData> md;
    if (FAILED(result->QueryInterface(IMediaData::iid, md.PutVoid()))) return false;
    BYTE* o = nullptr;
    LONG n = 0;
    md->get_Buffer(&o);
    md->get_DataSize(&n);
    if (n <= 0 || !o) return false;
    out->assign(o, o + n);
    return true;
  }

 private:
  ComPtr<IVideoCoreCM3> core_;
  ComPtr<IClassFactory> samples_;
  double fps_ = 25, clock_ = 0;
};

struct VobuOut {
  uint32_t oldStart = 0, oldCount = 0, newCount = 0;
  bool left = false;  // left out: a later unit of a stub cell
  bool stub = false;  // the still of a stub cell
  int64_t shift = 0;  // 90 kHz: how far the still's packs move in time (RetimeStills)
  std::vector<int32_t> packMap;
  std::array<uint8_t, kSectorSize> nav{};
  uint64_t videoIn = 0, videoOut = 0;
};

struct TitleSet {
  int vts = 0;
  std::vector<uint8_t> ifo;
  std::vector<uint32_t> vobus;  // starts, from the address map
  uint32_t titleSectors = 0;
  uint64_t menuBytes = 0;
  double seconds = 0;
  double fps = 25;
  uint8_t keepAudio = 0xFF;    // logical streams (IFO order) still present
  std::bitset<256> dropAudio;  // pack ids of the streams left out
  // Estimates from the planning read: bytes of video packs, and of packs that go.
  uint64_t video = 0, dropped = 0;
  // Cells of titles left out (first and last sector), sorted; each becomes one still unit.
  std::vector<std::pair<uint32_t, uint32_t>> stubs;
  std::vector<std::pair<uint32_t, uint32_t>> angles;  // cells of angle blocks: copied as they are
  bool InAngleBlock(uint32_t start) const {
    return std::any_of(angles.begin(), angles.end(), [&](const auto& r) { return r.first <= start && start <= r.second; });
  }
  bool omitted = false;  // no title of it is copied and it is not needed (mode 2)
  int number = 0;        // its number in the copy
  // 0 a unit copied, 1 the first unit of a stub cell, 2 a later one (left out).
  int Kind(uint32_t start) const {
    auto it = std::upper_bound(stubs.begin(), stubs.end(), std::make_pair(start, UINT32_MAX));
    if (it == stubs.begin()) return 0;
    --it;
    if (start > it->second) return 0;
    return start == it->first ? 1 : 2;
  }
};

// The sector ranges of the cells of title set vts's titles; stubbed[i] says which titles are left out.
std::vector<std::pair<uint32_t, uint32_t>> StubCells(dvd_reader_t* dvd, int vts, const DiscInfo& disc,
                                                     const std::vector<bool>& stubbed,
                                                     std::vector<std::pair<uint32_t, uint32_t>>* angles) {
  std::unique_ptr<ifo_handle_t, void (*)(ifo_handle_t*)> ifo(ifoOpen(dvd, vts), [](ifo_handle_t* h) {
    if (h) ifoClose(h);
  });
  if (!ifo || !ifo->vts_ptt_srpt || !ifo->vts_pgcit)
    throw DiscError("VTS_" + std::to_string(vts) + "_0.IFO does not open");
  std::vector<std::pair<uint32_t, uint32_t>> out, kept;
  for (size_t i = 0; i < disc.titles.size(); ++i) {
    const TitleInfo& t = disc.titles[i];
    if (t.vts != vts || t.ttn < 1 || t.ttn > ifo->vts_ptt_srpt->nr_of_srpts) continue;
    const ttu_t& ttu = ifo->vts_ptt_srpt->title[t.ttn - 1];
    for (int c = 0; c < ttu.nr_of_ptts; ++c) {
      const int n = ttu.ptt[c].pgcn;
      if (n < 1 || n > ifo->vts_pgcit->nr_of_pgci_srp) continue;
      const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[n - 1].pgc;
      if (!pgc || !pgc->cell_playback) continue;
      for (int k = 0; k < pgc->nr_of_cells; ++k) {
        const cell_playback_t& cell = pgc->cell_playback[k];
        if (cell.block_mode != 0 || cell.block_type != 0) {
          // Interleaved angle cells are copied as they are, also in a title left out.
          angles->emplace_back(cell.first_sector, cell.last_sector);
          kept.emplace_back(cell.first_sector, cell.last_sector);
          continue;
        }
        (stubbed[i] ? out : kept).emplace_back(cell.first_sector, cell.last_sector);
      }
    }
  }
  // A cell that a copied title plays stays.
  std::erase_if(out, [&](const auto& r) {
    return std::any_of(kept.begin(), kept.end(),
                       [&](const auto& k) { return k.first <= r.second && r.first <= k.second; });
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int Threads(const JobSettings& s) {
  if (s.threads > 0) return s.threads;
  if (const char* e = std::getenv("KOA_SQUEEZE_THREADS")) {
    const int n = std::atoi(e);
    if (n > 0 && n <= 256) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// A title set's title VOBs, split at 1 GiB: written from part files appended in order, then the
// patched NAV packs are put in their places.
class TitleVobs {
 public:
  TitleVobs(Job& job, std::string videoTs, int vts) : job_(job), videoTs_(std::move(videoTs)), vts_(vts) {}

  // Appends a part file and removes it.
  void Append(const std::string& part) {
    const int in = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw SqueezeError("cannot open a part file: " + std::string(std::strerror(errno)));
    buf_.resize(1 << 22);
    for (;;) {
      job_.Checkpoint();
      const ssize_t n = read(in, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(in);
        throw SqueezeError("cannot read a part file");
      }
      if (n == 0) break;
      size_t at = 0;
      while (at < static_cast<size_t>(n)) {
        const uint64_t fileIndex = written_ / (uint64_t{kVobSplitSectors} * kSectorSize);
        while (files_.size() <= fileIndex) {
          paths_.push_back(videoTs_ + "/" + SetName(vts_, std::to_string(files_.size() + 1) + ".VOB"));
          files_.push_back(std::make_unique<OutFile>(paths_.back()));
        }
        const uint64_t room =
            uint64_t{kVobSplitSectors} * kSectorSize - written_ % (uint64_t{kVobSplitSectors} * kSectorSize);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(n) - at));
        job_.WriteAll(files_[fileIndex]->Fd(), buf_.data() + at, take);
        at += take;
        written_ += take;
      }
    }
    close(in);
    unlink(part.c_str());
  }

  // Removes what was written, for a pass that runs again.
  void Discard() {
    files_.clear();
    for (const std::string& p : paths_) unlink(p.c_str());
    paths_.clear();
    written_ = 0;
  }

  void PutNavs(const std::vector<VobuOut>& units, const SectorMap& map) {
    for (size_t u = 0; u < units.size(); ++u) {
      if (units[u].left || units[u].newCount == 0) continue;
      std::array<uint8_t, kSectorSize> nav = units[u].nav;
      const uint32_t newSector = map.vobuStartNew[u];
      PatchNav(nav.data(), units[u].oldStart, newSector, map);
      const size_t fileIndex = newSector / kVobSplitSectors;
      const off_t offset = static_cast<off_t>(newSector % kVobSplitSectors) * static_cast<off_t>(kSectorSize);
      if (fileIndex >= files_.size() ||
          pwrite(files_[fileIndex]->Fd(), nav.data(), kSectorSize, offset) != kSectorSize)
        throw SqueezeError("cannot write a NAV pack");
      // A still moved in time: its other packs as well.
      for (uint32_t i = 1; units[u].shift && i < units[u].newCount; ++i) {
        const uint32_t s = newSector + i;
        const int fd = files_.at(s / kVobSplitSectors)->Fd();
        const off_t at = static_cast<off_t>(s % kVobSplitSectors) * static_cast<off_t>(kSectorSize);
        std::array<uint8_t, kSectorSize> pack;
        if (pread(fd, pack.data(), kSectorSize, at) != kSectorSize)
          throw SqueezeError("cannot read a still back");
        ShiftPackTimes(pack.data(), units[u].shift);
        if (pwrite(fd, pack.data(), kSectorSize, at) != kSectorSize)
          throw SqueezeError("cannot write a still");
      }
    }
  }

 private:
  Job& job_;
  std::string videoTs_;
  int vts_;
  std::vector<std::unique_ptr<OutFile>> files_;
  std::vector<std::string> paths_;
  uint64_t written_ = 0;
  std::vector<uint8_t> buf_;
};

// The smallest ratio asked of the requantiser: below the planning floor, where a set that still
// comes out too large is one the requantiser cannot squeeze that far.
constexpr double kLowestAsk = kFloorRatio * 2 / 3;

// A pass is split into chunks of units, each squeezed by a requantiser from a fresh start. The
// split depends on the number of units alone, never on the number of threads, so a copy comes out
// the same on any machine. Chunks are large enough for the requantiser's rate to settle, and there
// are enough of them to keep the cores busy.
constexpr size_t kMinChunkUnits = 24, kMaxChunks = 32;

// One pass over the units `which` of a title set with the given ratio: returns the rewritten units
// in order; their bytes go to one part file per chunk, named partPrefix-N, listed in *parts.
std::vector<VobuOut> Pass(Job& job, const JobSettings& settings, const TitleSet& ts,
                          const std::vector<uint32_t>& which, double ratio, double mix, int threads,
                          const std::string& partPrefix, std::vector<std::string>* parts,
                          bool countProgress = true, TitleVobs* into = nullptr) {
  const size_t units = which.size(), all = ts.vobus.size();
  const size_t chunkUnits = settings.chunkUnits > 0
                                ? static_cast<size_t>(settings.chunkUnits)
                                : std::max(kMinChunkUnits, (units + kMaxChunks - 1) / kMaxChunks);
  const size_t chunks = std::max<size_t>(1, (units + chunkUnits - 1) / chunkUnits);
  const size_t n = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), chunks));
  parts->clear();
  for (size_t c = 0; c < chunks; ++c) parts->push_back(partPrefix + "-" + std::to_string(c));
  std::vector<std::vector<VobuOut>> results(chunks);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> nextChunk{0};
  std::atomic<bool> failed{false};
  // With `into`, finished chunks are appended to the title VOBs in order while later ones are
  // still squeezed: by the thread that holds the lock, the rest after the pass.
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[chunks]);
  for (size_t c = 0; c < chunks; ++c) ready[c] = false;
  std::atomic<size_t> appended{0};
  std::mutex appending;
  auto appendReady = [&] {
    std::unique_lock lock(appending, std::try_to_lock);
    while (lock.owns_lock()) {
      for (size_t a = appended.load(); a < chunks && ready[a].load(); a = ++appended) into->Append((*parts)[a]);
      lock.unlock();
      // A chunk finished while the lock was held and found it taken: take it now.
      const size_t a = appended.load();
      if (a < chunks && ready[a].load()) lock.try_lock();
    }
  };
  const double videoKbps = ts.seconds > 0 ? static_cast<double>(ts.video) * 8 / ts.seconds / 1000 : 6000;
  auto work = [&](size_t t) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
      Dvd dvd(settings.source);
      DvdFile f(dvd.Reader(), ts.vts, DVD_READ_TITLE_VOBS);
      if (!f.Get()) throw DiscError("cannot read the title VOBs of title set " + std::to_string(ts.vts));
      std::unique_ptr<Requantiser> rq;
      if (ratio < 1) rq = std::make_unique<Requantiser>();
      std::vector<uint8_t> buf;
      for (size_t c = nextChunk++; c < chunks && !failed.load(); c = nextChunk++) {
        const size_t from = units * c / chunks, to = units * (c + 1) / chunks;
        if (rq) {
          const double share = static_cast<double>(to - from) / static_cast<double>(all);
          rq->Start(ratio, static_cast<long>(videoKbps), ts.seconds * share * 1000, ts.fps);
        }
        {
          OutFile out((*parts)[c]);
          for (size_t k = from; k < to; ++k) {
            job.Checkpoint();
            const size_t u = which[k];
            const uint32_t start = ts.vobus[u];
            const uint32_t end = u + 1 < all ? ts.vobus[u + 1] : ts.titleSectors;
            if (end <= start || end > ts.titleSectors)
              throw DiscError("title set " + std::to_string(ts.vts) + ": VOBU " + std::to_string(u) +
                              " at sector " + std::to_string(start) + " lies outside the title VOBs of " +
                              std::to_string(ts.titleSectors) + " sectors");
            const uint32_t count = end - start;
            const int kind = ts.Kind(start);
            if (kind == 2) {
              VobuOut v;
              v.oldStart = start;
              v.oldCount = count;
              v.left = true;
              v.packMap.assign(count, -1);
              results[c].push_back(std::move(v));
              if (countProgress) job.AddDone(uint64_t{count} * kSectorSize);
              continue;
            }
            buf.resize(size_t{count} * kSectorSize);
            std::vector<uint32_t> bad;
            if (ReadSectorsPadded(f.Get(), ts.vts, DVD_READ_TITLE_VOBS, start, count, buf.data(), &bad,
                                  settings.readFault)) {
              // A unit is found and rewritten through its NAV pack; without it there is nothing to go on.
              if (bad.front() == start)
                throw ReadError("the NAV pack at sector " + std::to_string(start) + " of title set " +
                                std::to_string(ts.vts) + " cannot be read");
              job.ReportBadSectors(ts.vts, DVD_READ_TITLE_VOBS, bad);
            }
            VobuOptions opt;
            opt.dropAudio = ts.dropAudio;
            opt.stub = kind == 1;
            const bool angle = ts.InAngleBlock(start);
            if (angle) opt.dropAudio.reset();  // interleaved units keep every byte where it is
            opt.frameTicks = ts.fps > 26 ? 3003 : 3600;
            // With mix below 1, only that share of the units is squeezed, spread evenly.
            opt.squeeze = !opt.stub && !angle && ratio < 1 &&
                          std::floor(static_cast<double>(k + 1) * mix) > std::floor(static_cast<double>(k) * mix);
            PictureSqueezer squeezer;
            if (rq && opt.squeeze)
              squeezer = [&](const uint8_t* p, size_t s, int, std::vector<uint8_t>* o) {
                return rq->Squeeze(p, s, o);
              };
            VobuResult r;
            try {
              r = RewriteVobu(buf.data(), count, opt, squeezer);
            } catch (const std::runtime_error&) {
              throw DiscError("title set " + std::to_string(ts.vts) + ": no NAV pack at sector " +
                              std::to_string(start));
            }
            VobuOut v;
            v.oldStart = start;
            v.oldCount = count;
            v.newCount = static_cast<uint32_t>(r.packs.size() / kSectorSize);
            v.packMap = std::move(r.packMap);
            std::memcpy(v.nav.data(), r.packs.data(), kSectorSize);
            v.videoIn = r.videoIn;
            v.videoOut = r.videoOut;
            v.stub = opt.stub;
            job.WriteAll(out.Fd(), r.packs.data(), r.packs.size());
            results[c].push_back(std::move(v));
            if (countProgress) job.AddDone(uint64_t{count} * kSectorSize);
          }
        }
        if (into) {
          ready[c] = true;
          appendReady();
        }
      }
    } catch (...) {
      errors[t] = std::current_exception();
      failed.store(true);
    }
    CoUninitialize();
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < n; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  // A stop wins over the errors it caused in other threads.
  for (auto& e : errors)
    if (e) try {
        std::rethrow_exception(e);
      } catch (const Job::Stopped&) {
        throw;
      } catch (...) {
      }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  if (into)
    for (size_t a = appended.load(); a < chunks; ++a) into->Append((*parts)[a]);
  std::vector<VobuOut> merged;
  for (auto& r : results)
    for (auto& v : r) merged.push_back(std::move(v));
  return merged;
}

// Estimates the video bytes and the bytes of dropped audio of a title set from a sample of its units.
void Survey(const JobSettings& settings, TitleSet& ts) {
  Dvd dvd(settings.source);
  DvdFile f(dvd.Reader(), ts.vts, DVD_READ_TITLE_VOBS);
  if (!f.Get()) throw DiscError("cannot read the title VOBs of title set " + std::to_string(ts.vts));
  const size_t units = ts.vobus.size();
  const size_t step = std::max<size_t>(1, units / 256);
  uint64_t sampled = 0, video = 0, dropped = 0;
  std::vector<uint8_t> buf;
  for (size_t u = 0; u < units; u += step) {
    const uint32_t start = ts.vobus[u];
    const uint32_t end = u + 1 < units ? ts.vobus[u + 1] : ts.titleSectors;
    if (end <= start || end > ts.titleSectors)
      throw DiscError("title set " + std::to_string(ts.vts) + ": VOBU " + std::to_string(u) + " at sector " +
                      std::to_string(start) + " lies outside the title VOBs of " +
                      std::to_string(ts.titleSectors) + " sectors");
    if (ts.Kind(start) != 0) {
      // A stub: all of it goes, but for one still picture (counted as video).
      sampled += uint64_t{end - start} * kSectorSize;
      dropped += uint64_t{end - start} * kSectorSize;
      continue;
    }
    if (ts.InAngleBlock(start)) {
      // Interleaved angle units are copied as they are: all of them fixed bytes.
      sampled += uint64_t{end - start} * kSectorSize;
      continue;
    }
    buf.resize(size_t{end - start} * kSectorSize);
    // Unreadable sectors are reported when the unit is copied.
    ReadSectorsPadded(f.Get(), ts.vts, DVD_READ_TITLE_VOBS, start, end - start, buf.data(), nullptr,
                      settings.readFault);
    for (uint32_t i = 0; i < end - start; ++i) {
      const PackInfo p = ParsePack(buf.data() + size_t{i} * kSectorSize);
      if (p.kind == PackKind::kVideo) video += kSectorSize;
      if (p.kind == PackKind::kAudio && ts.dropAudio.test(p.audioId)) dropped += kSectorSize;
    }
    sampled += uint64_t{end - start} * kSectorSize;
  }
  const double total = static_cast<double>(ts.titleSectors) * kSectorSize;
  ts.video =
      sampled ? static_cast<uint64_t>(total * static_cast<double>(video) / static_cast<double>(sampled)) : 0;
  ts.dropped =
      sampled ? static_cast<uint64_t>(total * static_cast<double>(dropped) / static_cast<double>(sampled))
              : 0;
}

void CopyDomain(Job& job, dvd_reader_t* dvd, int vts, dvd_read_domain_t domain, const std::string& path,
                const ReadFault& fault) {
  const uint64_t size = FileSize(dvd, vts, domain);
  if (!size) return;
  DvdFile f(dvd, vts, domain);
  if (!f.Get()) throw DiscError("cannot read the menus of title set " + std::to_string(vts));
  OutFile out(path);
  std::vector<uint8_t> buf(256 * kSectorSize);
  uint32_t block = 0;
  uint64_t left = size / kSectorSize;
  while (left) {
    job.Checkpoint();
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, 256));
    std::vector<uint32_t> bad;
    if (ReadSectorsPadded(f.Get(), vts, domain, block, want, buf.data(), &bad, fault))
      job.ReportBadSectors(vts, domain, bad);
    job.WriteAll(out.Fd(), buf.data(), size_t{want} * kSectorSize);
    block += want;
    left -= want;
  }
}

void WriteFileBytes(Job& job, const std::string& path, const std::vector<uint8_t>& bytes) {
  OutFile out(path);
  job.WriteAll(out.Fd(), bytes.data(), bytes.size());
}

// Runs dvdauthor -T over the folder holding VIDEO_TS (an argument vector, no shell).
void WriteFreshVmg(const std::string& root, bool ntsc) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VIDEO_FORMAT=", 13) != 0) env.emplace_back(*e);
  env.emplace_back(ntsc ? "VIDEO_FORMAT=NTSC" : "VIDEO_FORMAT=PAL");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = "dvdauthor", a1 = "-o", a2 = root, a3 = "-T";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "dvdauthor", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw SqueezeError("dvdauthor is needed for a copy without menus and is not installed");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw SqueezeError("dvdauthor could not write the title table");
}

}  // namespace

long SqueezeDisc(Job& job, const JobSettings& settings, const DiscInfo& disc, const std::string& videoTs) {
  Dvd dvd(settings.source);
  dvd_reader_t* r = dvd.Reader();
  const uint64_t target = settings.outputKBytes * 1024;

  // The title sets and what is kept of them.
  std::vector<TitleSet> sets(static_cast<size_t>(disc.titleSets) + 1);
  const bool freshVmg = settings.mode == kCopyMovieOnly;
  // A fresh title table has no menus; about as large as the old one.
  const uint64_t vmgBytes =
      FileSize(r, 0, DVD_READ_INFO_FILE) * 2 + (freshVmg ? 0 : FileSize(r, 0, DVD_READ_MENU_VOBS));
  uint64_t fixed = vmgBytes;
  // Which titles are left out: as stubs, or (mode 2) with their title set when none of it is copied.
  std::vector<bool> stubbed(disc.titles.size(), false);
  for (size_t i = 0; i < disc.titles.size(); ++i) {
    const TitleSelection* sel = i < settings.titles.size() ? &settings.titles[i] : nullptr;
    switch (settings.mode) {
      case kCopyNoExtras:
        stubbed[i] = std::count(disc.movieTitles.begin(), disc.movieTitles.end(), static_cast<int>(i)) == 0;
        break;
      case kCopyMovieOnly:
        stubbed[i] = sel && !sel->used;
        break;
      case kCopyCustom:
        stubbed[i] = sel && sel->shrinkMode == kShrinkStub;
        break;
      default:
        break;
    }
  }
  if (freshVmg && std::find(stubbed.begin(), stubbed.end(), false) == stubbed.end())
    throw DiscError("no title is chosen for the copy");
  int number = 0;
  for (int v = 1; v <= disc.titleSets; ++v) {
    job.Checkpoint();
    TitleSet& ts = sets[static_cast<size_t>(v)];
    ts.vts = v;
    ts.ifo = ReadIfo(r, v, DVD_READ_INFO_FILE);
    ts.vobus = ReadVobuAddressMap(ts.ifo);
    ts.titleSectors = static_cast<uint32_t>(FileSize(r, v, DVD_READ_TITLE_VOBS) / kSectorSize);
    ts.menuBytes = FileSize(r, v, DVD_READ_MENU_VOBS);
    bool copied = false;
    for (size_t i = 0; i < disc.titles.size(); ++i)
      copied = copied || (disc.titles[i].vts == v && !stubbed[i]);
    if (freshVmg && !copied) {
      ts.omitted = true;
      continue;
    }
    ts.number = ++number;
    ts.stubs = StubCells(r, v, disc, stubbed, &ts.angles);
    uint8_t keep = 0;
    bool any = false;
    for (size_t i = 0; i < disc.titles.size(); ++i) {
      const TitleInfo& t = disc.titles[i];
      if (t.vts != v) continue;
      any = true;
      ts.seconds += t.seconds;
      const TitleSelection* sel = i < settings.titles.size() ? &settings.titles[i] : nullptr;
      for (size_t a = 0; a < t.audio.size(); ++a)
        if (settings.languageRemoveMode != 0 || !sel || a >= sel->audioUsed.size() || sel->audioUsed[a])
          keep |= static_cast<uint8_t>(1u << t.audio[a].stream);
    }
    // Streams no title names are left alone.
    uint8_t named = 0;
    for (const TitleInfo& t : disc.titles)
      if (t.vts == v)
        for (const AudioTrack& a : t.audio) named |= static_cast<uint8_t>(1u << a.stream);
    ts.keepAudio = any ? static_cast<uint8_t>(keep | ~named) : 0xFF;
    for (const TitleInfo& t : disc.titles)
      if (t.vts == v)
        for (const AudioTrack& a : t.audio)
          if (!(ts.keepAudio & (1u << a.stream)) && a.packId) ts.dropAudio.set(static_cast<size_t>(a.packId));
    if (ts.ifo.size() > 0x200 && (ts.ifo[0x200] >> 4 & 3) == 0) ts.fps = 30000.0 / 1001;  // NTSC
    if (ts.vobus.empty() && ts.titleSectors)
      throw DiscError("title set " + std::to_string(v) + " has no VOBU address map");
    Survey(settings, ts);
    job.ReportState(kStateOpening + v * 100 / (disc.titleSets + 1));
    fixed +=
        ts.ifo.size() * 2 + ts.menuBytes + uint64_t{ts.titleSectors} * kSectorSize - ts.video - ts.dropped;
  }
  uint64_t video = 0;
  for (const TitleSet& ts : sets) video += ts.video;
  if (fixed >= target) return kStateQualityTooLow;
  const double planned = video ? static_cast<double>(target - fixed) / static_cast<double>(video) : 1;
  if (planned < kFloorRatio) return kStateQualityTooLow;
  if (planned < kWarningRatio) job.ReportState(kStateQualityWarning);
  job.ReportState(kStateOpening + 100);

  const int threads = Threads(settings);
  const std::string partsDir = videoTs + "/../.parts";
  fs::create_directories(partsDir);
  uint64_t totalWork = 0;
  for (const TitleSet& ts : sets) totalWork += uint64_t{ts.titleSectors} * kSectorSize;
  job.SetTotal(totalWork + fixed);

  // Title sets in order, each with the ratio the remaining budget allows.
  uint64_t usedBytes = vmgBytes;
  uint64_t fixedLeft = fixed - usedBytes, videoLeft = video;
  std::vector<int64_t> delta(sets.size(), 0);
  int64_t shift = 0;
  for (int v = 1; v <= disc.titleSets; ++v) {
    TitleSet& ts = sets[static_cast<size_t>(v)];
    if (ts.omitted) continue;
    const uint64_t fixedHere =
        ts.ifo.size() * 2 + ts.menuBytes + uint64_t{ts.titleSectors} * kSectorSize - ts.video - ts.dropped;
    const int64_t budgetLeft =
        static_cast<int64_t>(target) - static_cast<int64_t>(usedBytes) - static_cast<int64_t>(fixedLeft);
    if (budgetLeft <= 0 && videoLeft) return kStateCannotReach;
    const double want =
        videoLeft ? std::min(1.0, static_cast<double>(budgetLeft) / static_cast<double>(videoLeft)) : 1;
    if (want < kFloorRatio * 0.8) return kStateCannotReach;
    // Passes home in on the set's budget: the requantiser's rate is approximate and moves in steps,
    // so the ask is scaled while the result is too large, and only a share of the units (spread
    // evenly) is squeezed while it is too small.
    const double setBudget =
        want * static_cast<double>(ts.video) +
        static_cast<double>(uint64_t{ts.titleSectors} * kSectorSize - ts.video - ts.dropped);
    double ask = want, mix = 1, fullSaving = 0;
    std::vector<VobuOut> units;
    uint64_t bestOut = 0;
    int best = -1;
    double bestAsk = ask, bestMix = mix;
    std::vector<std::pair<double, double>> tried;
    std::map<int, std::vector<std::string>> partFiles;  // per pass
    auto prefix = [&](int pass) { return partsDir + "/vts" + std::to_string(v) + "-" + std::to_string(pass); };
    auto drop = [&](int pass) {
      for (const std::string& f : partFiles[pass]) unlink(f.c_str());
      partFiles.erase(pass);
    };
    // Large sets home in on a sample of their units (spread evenly), then run once in full.
    const size_t unitCount = ts.vobus.size();
    std::vector<uint32_t> everyUnit(unitCount);
    for (size_t u = 0; u < unitCount; ++u) everyUnit[u] = static_cast<uint32_t>(u);
    std::vector<uint32_t> sample;
    const size_t step = unitCount >= 400 ? unitCount / 120 : 1;
    for (size_t u = 0; u < unitCount; u += step) sample.push_back(static_cast<uint32_t>(u));
    const bool sampled = step > 1;
    uint64_t sampleBytes = 0;
    for (uint32_t u : sample)
      sampleBytes +=
          uint64_t{(u + 1 < unitCount ? ts.vobus[u + 1] : ts.titleSectors) - ts.vobus[u]} * kSectorSize;
    const double scale =
        sampled ? static_cast<double>(sampleBytes) / (static_cast<double>(ts.titleSectors) * kSectorSize) : 1;
    const double budget = setBudget * scale;
    auto measure = [](const std::vector<VobuOut>& got, uint64_t* vin, uint64_t* vout, uint64_t* all) {
      *vin = *vout = *all = 0;
      for (const VobuOut& u : got) {
        *vin += u.videoIn;
        *vout += u.videoOut;
        *all += uint64_t{u.newCount} * kSectorSize;
      }
    };
    // Over the budget with every unit squeezed, the ask goes down; where the requantiser's output
    // did not move (its rate moves in steps), the step doubles until it does.
    double lastOver = -1, extra = 0.01;
    for (int pass = 0;; ++pass) {
      std::vector<VobuOut> got =
          Pass(job, settings, ts, sample, ask, mix, threads, prefix(pass), &partFiles[pass], !sampled);
      tried.emplace_back(ask, mix);
      uint64_t vin, vout, all;
      measure(got, &vin, &vout, &all);
      if (std::getenv("KOA_SQUEEZE_TRACE"))
        std::fprintf(stderr, "vts %d %s %d ask %.4f mix %.3f video %llu -> %llu all %llu budget %.0f\n", v,
                     sampled ? "sample" : "pass", pass, ask, mix, static_cast<unsigned long long>(vin),
                     static_cast<unsigned long long>(vout), static_cast<unsigned long long>(all), budget);
      // The best so far: the largest within the budget, else the smallest.
      const double a = static_cast<double>(all), b = static_cast<double>(bestOut);
      const bool better = best < 0 || (a <= budget ? (b > budget || a > b) : (b > budget && a < b));
      if (better) {
        if (best >= 0) drop(best);
        best = pass;
        bestOut = all;
        bestAsk = ask;
        bestMix = mix;
        units = std::move(got);
      } else {
        drop(pass);
      }
      if (ask >= 1 || vin == 0) break;
      if (a <= budget && a >= budget * 0.985) break;
      // Give up homing in after a few passes, though not while nothing fits the budget yet.
      if (pass >= (bestOut > budget ? 9 : 5)) break;
      const double saved = static_cast<double>(vin - vout);
      const double need = a + saved - budget;  // the saving that hits the budget
      if (mix >= 1)
        fullSaving = saved;
      else if (mix > 0)
        fullSaving = saved / mix;
      if (a > budget && mix >= 1) {
        // Not enough saving at this ask: ask for less.
        const bool stalled = a == lastOver;
        if (stalled) extra = std::min(extra * 2, 0.5);
        lastOver = a;
        ask = std::clamp(ask * std::pow(budget / a, 1.5) * (stalled ? 1 - extra : 1), kLowestAsk, 1.0);
      } else {
        if (fullSaving <= 0) break;
        // The share squeezed moves by whole units: the nearest count, one at least, so that a set
        // of few units still squeezes some rather than none; a count tried already moves one unit
        // the way the size must go.
        const double n = static_cast<double>(sample.size());
        double count = std::clamp(std::round(need / fullSaving * 1.004 * n), 1.0, n);
        if (std::find_if(tried.begin(), tried.end(), [&](auto& t) {
              return std::fabs(t.first - ask) < 1e-4 && std::fabs(t.second - count / n) < 1e-3;
            }) != tried.end())
          count = std::clamp(count + (a > budget ? 1 : -1), 1.0, n);
        mix = count / n;
      }
      if (std::find_if(tried.begin(), tried.end(), [&](auto& t) {
            return std::fabs(t.first - ask) < 1e-4 && std::fabs(t.second - mix) < 1e-3;
          }) != tried.end())
        break;
    }
    TitleVobs vobs(job, videoTs, ts.number);
    if (sampled) {
      drop(best);
      // The full run with what the sample found; again, asking for less, should it come out too large.
      ask = bestAsk;
      mix = bestMix;
      for (int pass = 0;; ++pass) {
        // The title VOBs are written while the pass runs.
        vobs.Discard();
        units = Pass(job, settings, ts, everyUnit, ask, mix, threads, prefix(100 + pass), &partFiles[100 + pass],
                     true, &vobs);
        uint64_t vin, vout, all;
        measure(units, &vin, &vout, &all);
        if (std::getenv("KOA_SQUEEZE_TRACE"))
          std::fprintf(stderr, "vts %d full %d ask %.4f mix %.3f video %llu -> %llu all %llu budget %.0f\n",
                       v, pass, ask, mix, static_cast<unsigned long long>(vin),
                       static_cast<unsigned long long>(vout), static_cast<unsigned long long>(all),
                       setBudget);
        best = 100 + pass;
        bestOut = all;
        if (static_cast<double>(all) <= setBudget || pass >= 2 || ask >= 1) break;
        drop(best);
        const double saved = static_cast<double>(vin - vout), over = static_cast<double>(all) - setBudget;
        if (mix < 1 && saved > 0)
          mix = std::min(1.0, mix * (saved + over) / saved * 1.01);
        else
          ask = std::clamp(ask * std::pow(setBudget / static_cast<double>(all), 1.5) * (pass ? 0.97 : 1),
                           kLowestAsk, 1.0);
      }
    }
    const uint64_t nonVideo = uint64_t{ts.titleSectors} * kSectorSize - ts.video - ts.dropped;
    // After the last set with video to squeeze, nothing can make up for a set that came out too
    // large: the requantiser cannot squeeze these units further, so the size cannot be reached.
    if (videoLeft == ts.video && usedBytes + fixedHere + bestOut - nonVideo + (fixedLeft - fixedHere) > target)
      return kStateCannotReach;
    const std::vector<std::string> parts = partFiles[best];
    // The new layout.
    SectorMap map;
    map.pack.assign(ts.titleSectors, -1);
    uint32_t at = 0, stubStart = 0;
    for (const VobuOut& u : units) {
      map.vobuStartOld.push_back(u.oldStart);
      if (u.left) {
        // Inside a stub cell: where the stub lies.
        map.vobuStartNew.push_back(stubStart);
        map.vobuEndNew.push_back(at);
        continue;
      }
      stubStart = at;
      map.vobuStartNew.push_back(at);
      for (uint32_t i = 0; i < u.oldCount; ++i)
        if (u.packMap[i] >= 0) map.pack[u.oldStart + i] = at + static_cast<uint32_t>(u.packMap[i]);
      at += u.newCount;
      map.vobuEndNew.push_back(at);
    }
    map.newTotal = at;
    if (!sampled)
      for (const std::string& part : parts) vobs.Append(part);
    {
      std::vector<uint8_t*> navs;
      std::vector<bool> still;
      std::vector<VobuOut*> kept;
      for (VobuOut& u : units)
        if (!u.left && u.newCount) {
          navs.push_back(u.nav.data());
          still.push_back(u.stub);
          kept.push_back(&u);
        }
      const std::vector<int64_t> shifts = RetimeStills(navs, still);
      for (size_t k = 0; k < kept.size(); ++k) kept[k]->shift = shifts[k];
    }
    vobs.PutNavs(units, map);
    CopyDomain(job, r, v, DVD_READ_MENU_VOBS, videoTs + "/" + SetName(ts.number, "0.VOB"), settings.readFault);
    std::vector<uint8_t> ifo = ts.ifo;
    PatchVtsIfo(ifo, map, at, ts.keepAudio, ts.stubs, ts.fps > 26 ? 3003 : 3600);
    WriteFileBytes(job, videoTs + "/" + SetName(ts.number, "0.IFO"), ifo);
    WriteFileBytes(job, videoTs + "/" + SetName(ts.number, "0.BUP"), ifo);
    delta[static_cast<size_t>(v)] = shift;
    shift += int64_t{at} - int64_t{ts.titleSectors};
    usedBytes += fixedHere + bestOut - nonVideo;
    fixedLeft -= fixedHere;
    videoLeft -= ts.video;
  }
  fs::remove_all(partsDir);
  if (freshVmg) {
    // A fresh title table over the title sets written, by dvdauthor.
    const bool ntsc =
        std::any_of(sets.begin(), sets.end(), [](const TitleSet& t) { return !t.omitted && t.fps > 26; });
    WriteFreshVmg(fs::path(videoTs).parent_path().string(), ntsc);
    return kStateDone;
  }
  std::vector<uint8_t> vmg = ReadIfo(r, 0, DVD_READ_INFO_FILE);
  PatchVmgIfo(vmg, delta);
  WriteFileBytes(job, videoTs + "/VIDEO_TS.IFO", vmg);
  WriteFileBytes(job, videoTs + "/VIDEO_TS.BUP", vmg);
  CopyDomain(job, r, 0, DVD_READ_MENU_VOBS, videoTs + "/VIDEO_TS.VOB", settings.readFault);
  return kStateDone;
}

}  // namespace koa::engine
