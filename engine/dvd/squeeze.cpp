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
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/dvd/dvd_files.h"
#include "engine/dvd/ifo.h"
#include "engine/dvd/job_states.h"
#include "engine/dvd/no_menus.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/structure_check.h"
#include "engine/dvd/title_vobs.h"
#include "engine/dvd/vobu.h"
#include "requant/slice/slice.h"

namespace fs = std::filesystem;
extern char** environ;

namespace koa::engine {
namespace {

struct SqueezeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// With KOA_SQUEEZE_TRACE set, where the squeeze is: a line on standard error with the CPU seconds
// of the process and the wall seconds since the squeeze began.
void TraceTime(const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  if (!std::getenv("KOA_SQUEEZE_TRACE")) return;
  std::fprintf(stderr, "%s: cpu %.3f s, wall %.3f s\n", what.c_str(),
               static_cast<double>(std::clock()) / CLOCKS_PER_SEC,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

std::vector<uint8_t> ReadIfo(dvd_reader_t* dvd, int vts, dvd_read_domain_t domain) {
  const uint64_t size = FileSize(dvd, vts, domain);
  DvdFile f(dvd, vts, domain);
  if (!f.Get() || size == 0 || size > (64u << 20))
    throw ReadError("cannot read " + DomainFileName(vts, domain));
  std::vector<uint8_t> b(size);
  if (DVDReadBytes(f.Get(), b.data(), b.size()) != static_cast<ssize_t>(b.size()))
    throw ReadError("cannot read " + DomainFileName(vts, domain));
  return b;
}

struct VobuOut {
  uint32_t oldStart = 0, oldCount = 0, newCount = 0;
  bool left = false;  // left out: a later unit of a stub cell
  bool stub = false;  // the still of a stub cell
  int64_t shift = 0;  // 90 kHz: how far the still's packs move in time (RetimeStills)
  std::vector<int32_t> packMap;
  std::array<uint8_t, kSectorSize> nav{};
  uint64_t videoIn = 0, videoOut = 0;
  double factor = 1;      // the scale factor it was squeezed at
  bool squeezed = false;  // its video went through the requantiser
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
    return std::any_of(angles.begin(), angles.end(),
                       [&](const auto& r) { return r.first <= start && start <= r.second; });
  }
  // Bytes of its title VOBs, and of those that no squeeze changes (neither video nor dropped).
  uint64_t TitleBytes() const { return uint64_t{titleSectors} * kSectorSize; }
  uint64_t NonVideoBytes() const { return TitleBytes() - video - dropped; }
  // Its bytes in the copy that no squeeze changes: IFO and backup, menus, the title VOBs' rest.
  uint64_t FixedBytes() const { return ifo.size() * 2 + menuBytes + NonVideoBytes(); }
  bool omitted = false;  // no title of it is copied and it is not needed (mode 2)
  int number = 0;        // its number in the copy
  // One past the last sector of unit u; throws DiscError when the address map puts it outside the
  // title VOBs.
  uint32_t UnitEnd(size_t u) const {
    const uint32_t start = vobus[u];
    const uint32_t end = u + 1 < vobus.size() ? vobus[u + 1] : titleSectors;
    if (end <= start || end > titleSectors)
      throw DiscError("title set " + std::to_string(vts) + ": VOBU " + std::to_string(u) + " at sector " +
                      std::to_string(start) + " lies outside the title VOBs of " +
                      std::to_string(titleSectors) + " sectors");
    return end;
  }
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
  std::unique_ptr<ifo_handle_t, void (*)(ifo_handle_t*)> ifo(dvd::OpenIfo(dvd, vts), [](ifo_handle_t* h) {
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

// The copy writes the cell addresses and time maps of the set's titles anew from the units: on the
// source they must lie on its units, else the copy would put the source's damage right in silence.
void CheckTitleAddresses(dvd_reader_t* dvd, const TitleSet& ts) {
  std::unique_ptr<ifo_handle_t, void (*)(ifo_handle_t*)> ifo(dvd::OpenIfo(dvd, ts.vts), [](ifo_handle_t* h) {
    if (h) ifoClose(h);
  });
  if (!ifo) throw DiscError(dvd::IfoName(ts.vts) + " does not open");
  if (const std::string fault = TitleAddressFault(
          *ifo, ts.vts, ts.vobus, StatFile(dvd, ts.vts, DVD_READ_TITLE_VOBS).parts, ts.titleSectors);
      !fault.empty())
    throw DiscError(fault);
}

// The patched NAV packs put in their places in the title VOBs written.
void PutNavs(TitleVobs& vobs, const std::vector<VobuOut>& units, const SectorMap& map) {
  for (size_t u = 0; u < units.size(); ++u) {
    if (units[u].left || units[u].newCount == 0) continue;
    std::array<uint8_t, kSectorSize> nav = units[u].nav;
    const uint32_t newSector = map.vobuStartNew[u];
    PatchNav(nav.data(), units[u].oldStart, newSector, map);
    const int file = vobs.File(newSector / kVobSplitSectors);
    const off_t offset = static_cast<off_t>(newSector % kVobSplitSectors) * static_cast<off_t>(kSectorSize);
    if (file < 0 || pwrite(file, nav.data(), kSectorSize, offset) != kSectorSize)
      throw SqueezeError("cannot write a NAV pack");
    // A still moved in time: its other packs as well.
    for (uint32_t i = 1; units[u].shift && i < units[u].newCount; ++i) {
      const uint32_t s = newSector + i;
      const int fd = vobs.File(s / kVobSplitSectors);
      const off_t at = static_cast<off_t>(s % kVobSplitSectors) * static_cast<off_t>(kSectorSize);
      std::array<uint8_t, kSectorSize> pack;
      if (fd < 0 || pread(fd, pack.data(), kSectorSize, at) != kSectorSize)
        throw SqueezeError("cannot read a still back");
      ShiftPackTimes(pack.data(), units[u].shift);
      if (pwrite(fd, pack.data(), kSectorSize, at) != kSectorSize) throw SqueezeError("cannot write a still");
    }
  }
}

// The requantiser's scale factor: 1 keeps the quantisers, higher ones coarsen every quantiser by
// about that much. Beyond the highest every code is at its top anyway.
constexpr double kMaxFactor = 40;
// The search on a sample: sets of up to kFullSearchUnits units are searched whole; larger ones on
// every 4th unit (kShortSampleUnits at least) up to kSampleUnits, and beyond on every 25th. It
// stops within kSearchTolerance of its target; on a sample, kSampleTolerance over it or
// kSampleUnder under it, or once the factors over and under the target lie within
// kSampleTolerance of each other: the sample stands for the set only that well (its size falls in
// steps of 1-3 % where many slices change their code at once), and the steering of the writing
// pass and the end run again make up the rest. Under the target the steering has less to work
// with: at factors near 1 the output hardly grows when the factor falls, and a pass planned 2 %
// under ended more than 1 % under. (Short sets searched whole took 7 to 11 reads of their units.)
constexpr size_t kFullSearchUnits = 40, kShortSampleUnits = 40, kSampleUnits = 100;
constexpr int kSearchRounds = 8;
// The search needs sizes, not pictures: it requantises one slice in kSearchSliceEvery of its
// sample and scales the saving up over the rest (CSlice::SetSliceSampling). That cut a search
// round to a fifth of its time; on the benches' titles the sizes it foretold were within 0.3 % of
// those of every slice requantised (2 % where a step in the factor moves most slices at once).
// A small sample takes one slice in as many as it has whole kSampledSliceBytes (1 for under
// that): the foretold size of a 1.3 MB set jumped by 2.7 % between factors 0.1 % apart.
constexpr int kSearchSliceEvery = 16;
constexpr uint64_t kSampledSliceBytes = 1 << 20;
constexpr double kSearchTolerance = 0.003, kSampleTolerance = 0.02, kSampleUnder = 0.01;
// Where the writing pass aims, as a share of the set's budget.
constexpr double kAim = 0.994;
// Units between a unit and the last one the steering of its factor looks at: kSteerLag, and an
// eighth of a shorter set (kShortSteerLag at least), so that its end is steered too.
constexpr size_t kSteerLag = 64, kShortSteerLag = 8;

// How the units of a pass are squeezed. Every unit is requantised on its own with one scale
// factor for all its pictures, so a unit's output depends on its bytes and its factor alone, and
// the cut is spread evenly: the whole set shares one factor. In the writing pass the factor is
// steered by what the units before have given, with a lag: unit k looks at units [0, k - lag)
// only, which are finished before it starts, so the result is the same for any number of threads.
struct Steer {
  double factor = 1;
  bool feedback = false;
  size_t lag = 64;
  // The feedback's model, from the sample: video output per video input byte at `factor`, how it
  // moves with the factor (rho ~ factor^-alpha), the share of video in the input and the non-video
  // output per input byte; and the bytes the units may take.
  double rho = 1, alpha = 1, videoShare = 1, otherOut = 0, budget = 0;
  uint64_t inputBytes = 0;  // of all the units of the pass
  // The model unit by unit, from the sample units near each one, so that a set whose content
  // changes along it (a light title, then a noisy one) is predicted where it lies and the
  // steering corrects only the model's own error. By position in the pass: video output per
  // video input byte at `factor`; and from each position on, the video and the other bytes the
  // units are predicted to give at `factor`.
  std::vector<double> unitRho, restVideo, restOther;
  double modelFactor = 1;  // the factor the model was measured at
  // When given, each unit of the pass takes its own factor from here (by its place in the pass),
  // without feedback: the end of a pass run again.
  std::vector<double> unitFactors;
  // Above 1: only one slice in sliceEvery is requantised and each picture laid out at the size
  // the others foretell for it (UnitSqueezer::PictureSaving), for a search that needs sizes, not
  // pictures.
  int sliceEvery = 1;
};

// How much of the unit's factor (in its log) each picture type takes: I pictures less, B pictures
// more. The error of a reference picture lives on in every picture predicted from it, while a B
// picture's stays its own, so at the same size the title comes out better than with one factor
// for all. With the rounded levels, I 0.4 / P 0.8 / B 1.6 gave 0.25-0.3 dB more than 0.5 / 0.8 /
// 1.5 on light to heavy noise; going further (0.3 / 0.8 / 1.7) gave a little more still, but
// widens the gap between the I and the B pictures of a group.
constexpr std::array<double, 4> kTypeWeight{1, 0.4, 0.8, 1.6};  // none, I, P, B

// One unit's requantiser: KoaRequant's requantiser with a fractional scale factor.
class UnitSqueezer {
 public:
  // With every above 1 only one slice in `every` is requantised (which ones: from `phase`).
  void Begin(double factor, int every = 1, int phase = 0) {
    slice_.ResetStream();
    slice_.SetSliceSampling(every, phase);
    logFactor_ = std::log(factor);
    broken_ = false;
    passedOver_.clear();
  }
  // Of a unit squeezed on a sample of its slices, once all its pictures are: the bytes the slices
  // of its k-th picture (in the order squeezed) that were passed over would have saved, from what
  // those of the same picture type squeezed saved.
  size_t PictureSaving(size_t k) const {
    if (k >= passedOver_.size() || !passedOver_[k].second) return 0;
    const requant::CSlice::SliceSample& s = slice_.SliceSampling();
    const size_t t = passedOver_[k].first;
    double in = 0, out = 0;
    for (size_t i = 0; i < 3; ++i) {
      in += static_cast<double>(s.in[i]);
      out += static_cast<double>(s.out[i]);
    }
    const double ratio = s.in[t]  ? 1 - static_cast<double>(s.out[t]) / static_cast<double>(s.in[t])
                         : in > 0 ? 1 - out / in
                                  : 0;
    return static_cast<size_t>(std::max(0.0, static_cast<double>(passedOver_[k].second) * ratio));
  }
  // One picture with the headers before it; false keeps the original bytes.
  bool Squeeze(const uint8_t* data, size_t size, int type, std::vector<uint8_t>* out) {
    const requant::CSlice::SliceSample& sampled = slice_.SliceSampling();
    const uint64_t skippedBefore = sampled.skipped[0] + sampled.skipped[1] + sampled.skipped[2];
    passedOver_.emplace_back(type >= 1 && type <= 3 ? static_cast<size_t>(type - 1) : 0, 0);
    if (broken_) return false;
    slice_.SetScaleFactor(
        std::exp(logFactor_ * kTypeWeight[static_cast<size_t>(type >= 1 && type <= 3 ? type : 0)]));
    const uint8_t* o = nullptr;
    size_t n = 0;
    try {
      slice_.Process(data, size, &o, &n);
    } catch (const requant::BitstreamError&) {
      n = 0;
    }
    // Output that is not exactly this picture (held bytes, a picture it could not read) would
    // shift the unit's pictures: the rest of the unit keeps its bytes.
    if (n == 0 || slice_.HeldBytes() != 0) {
      slice_.ResetStream();
      broken_ = true;
      return false;
    }
    out->assign(o, o + n);
    passedOver_.back().second = sampled.skipped[0] + sampled.skipped[1] + sampled.skipped[2] - skippedBefore;
    return true;
  }

 private:
  requant::CSlice slice_;
  double logFactor_ = 0;
  bool broken_ = false;
  // Per picture squeezed in this unit: its type (0 I, 1 P, 2 B) and the bytes of its slices
  // passed over.
  std::vector<std::pair<size_t, uint64_t>> passedOver_;
};

// Sums over the first units of a pass, in unit order.
struct Prefix {
  double out = 0;        // bytes of the new units
  double videoOut = 0;   // video bytes of the squeezed units
  double predicted = 0;  // what the model said of them at the factors they had
  uint64_t in = 0;       // bytes of the old units
};

// The factor for a unit given what the first `count` units of the pass gave (`done`).
double SteeredFactor(const Steer& s, const Prefix& done, size_t count) {
  // The model's error so far, weighed against a prior of 5 % of the set so that a few units do
  // not swing it.
  const double prior = 0.05 * s.restVideo.front();
  const double bias = (done.videoOut + prior) / (done.predicted + prior);
  const double restVideo = s.restVideo[count];
  if (restVideo <= 0) return s.factor;
  const double room = s.budget - done.out - s.restOther[count];
  const double x = room / (restVideo * bias);
  double f = x > 0 ? s.modelFactor * std::pow(x, -1 / s.alpha) : kMaxFactor;
  // The cut stays even: the factor moves within a narrow band around the planned one.
  f = std::clamp(f, s.factor / 1.08, s.factor * 1.08);
  return std::clamp(f, 1.0, kMaxFactor);
}

// Reads unit u of the set and rewrites it at `factor` into v; a later unit of a stub cell is left
// out unread. Returns whether its video went through the requantiser; *packs gets its new packs
// when given, else only the sizes are made (v.nav is left as it was).
bool RewriteUnit(JobControl& job, const JobSettings& settings, const TitleSet& ts, dvd_file_t* f, size_t u,
                 double factor, UnitSqueezer& squeezer, std::vector<uint8_t>& buf, VobuOut& v,
                 std::vector<uint8_t>* packs, int sliceEvery = 1) {
  const uint32_t start = ts.vobus[u];
  const uint32_t count = ts.UnitEnd(u) - start;
  const int kind = ts.Kind(start);
  v.oldStart = start;
  v.oldCount = count;
  if (kind == 2) {
    v.left = true;
    v.packMap.assign(count, -1);
    return false;
  }
  buf.resize(size_t{count} * kSectorSize);
  std::vector<uint32_t> bad;
  if (ReadSectorsPadded(f, ts.vts, DVD_READ_TITLE_VOBS, start, count, buf.data(), &bad, settings.readFault)) {
    // A unit is found and rewritten through its NAV pack; without it there is nothing to go on.
    if (bad.front() == start)
      throw ReadError("the NAV pack at sector " + std::to_string(start) + " of title set " +
                      std::to_string(ts.vts) + " cannot be read");
    job.ReportBadSectors(ts.vts, DVD_READ_TITLE_VOBS, bad);
  }
  // The unit's NAV pack gets its addresses afresh: the source's are checked first, so that their
  // damage ends the copy as it ends a straight copy (and as soon as a pass meets it).
  if (const std::string fault = UnitFault(buf.data(), count, start, bad.empty()); !fault.empty())
    throw DiscError("title set " + std::to_string(ts.vts) + ": VOBU " + std::to_string(u) + " at sector " +
                    std::to_string(start) + fault);
  VobuOptions opt;
  opt.dropAudio = ts.dropAudio;
  opt.stub = kind == 1;
  const bool angle = ts.InAngleBlock(start);
  if (angle) opt.dropAudio.reset();  // interleaved units keep every byte where it is
  opt.frameTicks = ts.fps > 26 ? 3003 : 3600;
  opt.squeeze = !opt.stub && !angle && factor > 1;
  opt.sizesOnly = !packs;  // a search needs the sizes alone
  PictureSqueezer picture;
  if (opt.squeeze) {
    squeezer.Begin(factor, sliceEvery, static_cast<int>(u & 0xFFFF));
    picture = [&](const uint8_t* p, size_t s, int type, std::vector<uint8_t>* o) {
      return squeezer.Squeeze(p, s, type, o);
    };
    // On a sample of slices each picture is laid out at the size it would have come to: a unit
    // takes a pack at least for every picture with time stamps, so a unit of small pictures
    // (a still, a steady picture) fell far less than the bytes saved said (30 % of its video
    // on a static test picture).
    if (sliceEvery > 1 && opt.sizesOnly)
      opt.pictureSaving = [&](size_t k) { return squeezer.PictureSaving(k); };
  }
  VobuResult r;
  try {
    r = RewriteVobu(buf.data(), count, opt, picture);
  } catch (const std::runtime_error&) {
    throw DiscError("title set " + std::to_string(ts.vts) + ": no NAV pack at sector " +
                    std::to_string(start));
  }
  v.newCount = static_cast<uint32_t>(r.count);
  v.packMap = std::move(r.packMap);
  if (packs) std::memcpy(v.nav.data(), r.packs.data(), kSectorSize);
  v.videoIn = r.videoIn;
  v.videoOut = r.videoOut;
  v.stub = opt.stub;
  if (packs) *packs = std::move(r.packs);
  return opt.squeeze;
}

// The errors of a pass's threads: a stop wins over the errors it caused in other threads, else
// the first thread's error is thrown.
void RethrowFirst(const std::vector<std::exception_ptr>& errors) {
  for (const auto& e : errors)
    if (e) try {
        std::rethrow_exception(e);
      } catch (const JobControl::Stopped&) {
        throw;
      } catch (...) {
        // Not a stop: the loop below throws the first error once none of them is a stop.
      }
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// The threads of the passes over one title set, each with its own reader of the set's title VOBs
// and its own requantiser, kept from pass to pass: opening the DVD costs a thread more than its
// share of a search round on a sample.
struct Workers {
  struct Tools {
    std::unique_ptr<Dvd> dvd;
    std::unique_ptr<DvdFile> file;
    UnitSqueezer squeezer;
    std::vector<uint8_t> buf;
  };
  explicit Workers(int count) : threads(std::max(count, 1)), tools(static_cast<size_t>(threads)) {}
  int threads;
  std::vector<std::unique_ptr<Tools>> tools;
  // Thread t's tools, the reader opened on first use.
  Tools& For(size_t t, const JobSettings& settings, const TitleSet& ts) {
    if (!tools[t]) tools[t] = std::make_unique<Tools>();
    Tools& w = *tools[t];
    if (!w.file) {
      w.dvd = std::make_unique<Dvd>(settings.source);
      w.file = std::make_unique<DvdFile>(w.dvd->Reader(), ts.vts, DVD_READ_TITLE_VOBS);
      if (!w.file->Get()) {
        w.file.reset();
        throw ReadError("cannot read " + DomainFileName(ts.vts, DVD_READ_TITLE_VOBS));
      }
    }
    return w;
  }
};

// One pass over the units `which` of a title set: returns the rewritten units in order. With
// `into`, their bytes are written to the title VOBs in order as they are finished.
std::vector<VobuOut> Pass(JobControl& job, const JobSettings& settings, const TitleSet& ts,
                          const std::vector<uint32_t>& which, const Steer& steer, Workers& workers,
                          bool countProgress = true, TitleVobs* into = nullptr) {
  const size_t units = which.size();
  const size_t n = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(workers.threads), units));
  std::vector<VobuOut> results(units);
  std::vector<std::vector<uint8_t>> packs(into ? units : 0);
  std::vector<double> factors(units, steer.factor), predicted(units, 0);
  std::vector<char> finished(units, 0);
  std::vector<Prefix> prefix(units + 1);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable changed;
  size_t contiguous = 0, written = 0;
  bool failed = false, writing = false;
  // A unit starts only once every unit `lag` before it is finished: the feedback needs them, and
  // the units waiting to be written stay few.
  const size_t lag = std::max<size_t>(steer.lag, 2 * n);
  const size_t feedbackLag = steer.lag;
  auto work = [&](size_t t) {
    try {
      Workers::Tools& tools = workers.For(t, settings, ts);
      UnitSqueezer& squeezer = tools.squeezer;
      std::vector<uint8_t>& buf = tools.buf;
      for (size_t k = next++; k < units; k = next++) {
        double factor = steer.unitFactors.empty() ? steer.factor : steer.unitFactors[k];
        {
          std::unique_lock lock(mutex);
          // The steering reads the sums over the units [0, k - unitLag): all of them finished. The
          // lag shrinks over the last units, down to 1 for the last one, so that the end of the
          // pass is steered onto the budget too (over 45 copies of 40 s titles this halved the
          // ends run again); the last units then run fewer at a time.
          const size_t unitLag = std::min(feedbackLag, std::max<size_t>(1, units - k));
          const bool steered = steer.feedback && steer.unitFactors.empty() && k >= unitLag;
          changed.wait(lock, [&] {
            return failed || (contiguous + lag > k && (!into || written + 2 * lag > k) &&
                              (!steered || contiguous >= k - unitLag));
          });
          if (failed) break;
          if (steered) factor = SteeredFactor(steer, prefix[k - unitLag], k - unitLag);
        }
        job.Checkpoint();
        VobuOut v;
        std::vector<uint8_t> unitPacks;
        const bool squeezed = RewriteUnit(job, settings, ts, tools.file->Get(), which[k], factor, squeezer,
                                          buf, v, into ? &unitPacks : nullptr, steer.sliceEvery);
        if (countProgress) job.AddDone(uint64_t{v.oldCount} * kSectorSize);
        std::unique_lock lock(mutex);
        if (squeezed && steer.feedback)
          predicted[k] = static_cast<double>(v.videoIn) * steer.unitRho[k] *
                         std::pow(factor / steer.modelFactor, -steer.alpha);
        factors[k] = factor;
        v.factor = factor;
        v.squeezed = squeezed;
        results[k] = std::move(v);
        if (into) packs[k] = std::move(unitPacks);
        finished[k] = 1;
        while (contiguous < units && finished[contiguous]) {
          const VobuOut& d = results[contiguous];
          Prefix p = prefix[contiguous];
          p.out += static_cast<double>(d.newCount) * kSectorSize;
          if (predicted[contiguous] > 0) {
            p.videoOut += static_cast<double>(d.videoOut);
            p.predicted += predicted[contiguous];
          }
          p.in += uint64_t{d.oldCount} * kSectorSize;
          prefix[++contiguous] = p;
        }
        changed.notify_all();
        // The units finished in order go to the title VOBs, by one thread at a time.
        if (into && !writing) {
          writing = true;
          while (written < contiguous && !failed) {
            std::vector<uint8_t> bytes = std::move(packs[written]);
            lock.unlock();
            try {
              into->Write(bytes.data(), bytes.size());
            } catch (...) {
              lock.lock();
              writing = false;
              throw;
            }
            lock.lock();
            ++written;
            changed.notify_all();
          }
          writing = false;
        }
      }
    } catch (...) {
      errors[t] = std::current_exception();
      std::lock_guard lock(mutex);
      failed = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < n; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  RethrowFirst(errors);
  // A unit finished while the writing thread was on its way out.
  if (into)
    for (; written < units; ++written) into->Write(packs[written].data(), packs[written].size());
  TraceTime("pass of " + std::to_string(units) + " units");
  if (std::getenv("KOA_SQUEEZE_TRACE") && steer.feedback)
    std::fprintf(stderr, "factors: first %.4f min %.4f max %.4f last %.4f\n", factors.front(),
                 *std::min_element(factors.begin(), factors.end()),
                 *std::max_element(factors.begin(), factors.end()), factors.back());
  if (std::getenv("KOA_SQUEEZE_TRACE") && steer.feedback && into)
    for (double f : factors) std::fprintf(stderr, "unit factor %.4f\n", f);
  return results;
}

// Estimates the video bytes and the bytes of dropped audio of a title set from a sample of its units.
void Survey(const JobSettings& settings, TitleSet& ts) {
  Dvd dvd(settings.source);
  DvdFile f(dvd.Reader(), ts.vts, DVD_READ_TITLE_VOBS);
  if (!f.Get()) throw ReadError("cannot read " + DomainFileName(ts.vts, DVD_READ_TITLE_VOBS));
  const size_t units = ts.vobus.size();
  const size_t step = std::max<size_t>(1, units / 256);
  uint64_t sampled = 0, video = 0, dropped = 0;
  std::vector<uint8_t> buf;
  for (size_t u = 0; u < units; u += step) {
    const uint32_t start = ts.vobus[u];
    const uint32_t end = ts.UnitEnd(u);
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
  // What stays of a stub cell (the unit that stands for it) is planned as it will be made, so
  // that the sets after it are not left short.
  uint64_t stubs = 0;
  for (const auto& cell : ts.stubs) {
    const auto it = std::lower_bound(ts.vobus.begin(), ts.vobus.end(), cell.first);
    if (it == ts.vobus.end() || *it != cell.first) continue;
    const uint32_t end = it + 1 != ts.vobus.end() ? *(it + 1) : ts.titleSectors;
    if (end <= cell.first || end > ts.titleSectors) continue;
    const uint32_t count = end - cell.first;
    buf.resize(size_t{count} * kSectorSize);
    ReadSectorsPadded(f.Get(), ts.vts, DVD_READ_TITLE_VOBS, cell.first, count, buf.data(), nullptr,
                      settings.readFault);
    VobuOptions opt;
    opt.stub = true;
    opt.frameTicks = ts.fps > 26 ? 3003 : 3600;
    try {
      stubs += RewriteVobu(buf.data(), count, opt, {}).packs.size();
    } catch (const std::runtime_error&) {
      stubs += uint64_t{count} * kSectorSize;  // the copy reports it; planned as the whole unit
    }
  }
  ts.dropped -= std::min(ts.dropped, stubs);
}

void CopyDomain(JobControl& job, dvd_reader_t* dvd, int vts, dvd_read_domain_t domain, const OutputPath& path,
                const ReadFault& fault) {
  const uint64_t size = FileSize(dvd, vts, domain);
  if (!size) return;
  DvdFile f(dvd, vts, domain);
  if (!f.Get()) throw ReadError("cannot read " + DomainFileName(vts, domain));
  OutputFile out(path, OutputFile::Mode::kReadWrite);
  std::vector<uint8_t> buf(256 * kSectorSize);
  uint32_t block = 0;
  uint64_t left = size / kSectorSize;
  while (left) {
    job.Checkpoint();
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, 256));
    std::vector<uint32_t> bad;
    if (ReadSectorsPadded(f.Get(), vts, domain, block, want, buf.data(), &bad, fault))
      job.ReportBadSectors(vts, domain, bad);
    job.WriteAll(out.Get(), buf.data(), size_t{want} * kSectorSize);
    block += want;
    left -= want;
  }
  job.CloseOutput(out);
}

void WriteFileBytes(JobControl& job, const OutputPath& path, const std::vector<uint8_t>& bytes) {
  OutputFile out(path, OutputFile::Mode::kReadWrite);
  job.WriteAll(out.Get(), bytes.data(), bytes.size());
  job.CloseOutput(out);
}

// Runs dvdauthor over the folder holding VIDEO_TS (an argument vector, no shell) for a title
// table without menus over the title sets there: its first play starts the first title copied
// whole, and its one chain of commands goes on from a title to the next one copied.
void WriteFreshVmg(const OutputFolder& root, bool ntsc, const CopyTitles& titles) {
  // dvdauthor's own first play would jump to the menu of title set 1, which the copy lacks.
  // In the folder as opened (dvdauthor runs there): a name swapped on the way to it moves nothing.
  const std::string xml = "vmg.xml";
  {
    OutputFile f(root / xml, OutputFile::Mode::kNew);
    const std::string onward = titles.OnwardCommands();
    const std::string text = "<dvdauthor><vmgm><fpc>jump title " + std::to_string(titles.After(0)) +
                             ";</fpc>" +
                             (onward.empty() ? "" : "<menus><pgc><pre>" + onward + "</pre></pgc></menus>") +
                             "</vmgm></dvdauthor>\n";
    if (write(f.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw SqueezeError("cannot write " + xml);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VIDEO_FORMAT=", 13) != 0) env.emplace_back(*e);
  env.emplace_back(ntsc ? "VIDEO_FORMAT=NTSC" : "VIDEO_FORMAT=PAL");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = "dvdauthor", a1 = "-o", a2 = ".", a3 = "-x", a4 = xml;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn_file_actions_addfchdir_np(&fa, root.Fd());
  if (rc == 0) rc = posix_spawnp(&pid, "dvdauthor", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    unlinkat(root.Fd(), xml.c_str(), 0);
    throw SqueezeError("dvdauthor is needed for a copy without menus and is not installed");
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  unlinkat(root.Fd(), xml.c_str(), 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw SqueezeError("dvdauthor could not write the title table");
}

// The measures of a pass's units: video bytes in and out, and all the bytes they came out as.
struct Measure {
  double videoIn = 0, videoOut = 0, all = 0;
};

Measure MeasureUnits(const std::vector<VobuOut>& got) {
  Measure m;
  for (const VobuOut& u : got) {
    m.videoIn += static_cast<double>(u.videoIn);
    m.videoOut += static_cast<double>(u.videoOut);
    m.all += static_cast<double>(uint64_t{u.newCount}) * kSectorSize;
  }
  return m;
}

// Which titles are left out: as stubs, or (mode 2) with their title set when none of it is copied.
std::vector<bool> StubbedTitles(const JobSettings& settings, const DiscInfo& disc) {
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
  return stubbed;
}

// The audio streams of title set ts.vts that stay (keepAudio) and the pack ids of those that go. A
// stream stays when a title copied whole keeps it; what a title left out (a stub) lists does not
// count, and neither does what a caller left as it was for such a title.
void ChooseAudio(const JobSettings& settings, const DiscInfo& disc, const std::vector<bool>& stubbed,
                 TitleSet& ts) {
  const int v = ts.vts;
  uint8_t keep = 0;
  bool any = false;
  for (size_t i = 0; i < disc.titles.size(); ++i) {
    const TitleInfo& t = disc.titles[i];
    if (t.vts != v) continue;
    ts.seconds += t.seconds;
    any = true;
    if (stubbed[i]) continue;
    const TitleSelection* sel = i < settings.titles.size() ? &settings.titles[i] : nullptr;
    for (size_t a = 0; a < t.audio.size(); ++a)
      if (settings.languageRemoveMode != 0 || !sel || a >= sel->audioUsed.size() || sel->audioUsed[a])
        keep |= static_cast<uint8_t>(1u << t.audio[a].stream);
  }
  // Streams no title names are left alone; a set whose titles are all left out keeps none of those
  // its titles name.
  uint8_t named = 0;
  for (const TitleInfo& t : disc.titles)
    if (t.vts == v)
      for (const AudioTrack& a : t.audio) named |= static_cast<uint8_t>(1u << a.stream);
  ts.keepAudio = any ? static_cast<uint8_t>(keep | ~named) : 0xFF;
  for (const TitleInfo& t : disc.titles)
    if (t.vts == v)
      for (const AudioTrack& a : t.audio)
        if (!(ts.keepAudio & (1u << a.stream)) && a.packId) ts.dropAudio.set(static_cast<size_t>(a.packId));
}

// The plan: every title set read, what is kept of it chosen and its bytes estimated from a
// sample. sets[0] stands for the VMG and stays empty.
std::vector<TitleSet> PlanTitleSets(JobControl& job, dvd_reader_t* r, const JobSettings& settings,
                                    const DiscInfo& disc, const std::vector<bool>& stubbed, bool freshVmg) {
  std::vector<TitleSet> sets(static_cast<size_t>(disc.titleSets) + 1);
  int number = 0;
  for (int v = 1; v <= disc.titleSets; ++v) {
    job.Checkpoint();
    TitleSet& ts = sets[static_cast<size_t>(v)];
    ts.vts = v;
    ts.ifo = ReadIfo(r, v, DVD_READ_INFO_FILE);
    ts.vobus = ReadVobuAddressMap(ts.ifo);
    ts.titleSectors = static_cast<uint32_t>(FileSize(r, v, DVD_READ_TITLE_VOBS) / kSectorSize);
    ts.menuBytes = freshVmg ? 0 : FileSize(r, v, DVD_READ_MENU_VOBS);  // without menus: none
    bool copied = false;
    for (size_t i = 0; i < disc.titles.size(); ++i)
      copied = copied || (disc.titles[i].vts == v && !stubbed[i]);
    if (freshVmg && !copied) {
      ts.omitted = true;
      continue;
    }
    ts.number = ++number;
    CheckTitleAddresses(r, ts);
    ts.stubs = StubCells(r, v, disc, stubbed, &ts.angles);
    ChooseAudio(settings, disc, stubbed, ts);
    if (ts.ifo.size() > 0x200 && (ts.ifo[0x200] >> 4 & 3) == 0) ts.fps = 30000.0 / 1001;  // NTSC
    if (ts.vobus.empty() && ts.titleSectors)
      throw DiscError("title set " + std::to_string(v) + " has no VOBU address map");
    TraceTime("survey of vts " + std::to_string(v));
    Survey(settings, ts);
    job.ReportState(kStateOpening + v * 100 / (disc.titleSets + 1));
  }
  return sets;
}

// One point of the factor search: what the sample came out as at a factor.
struct SearchPoint {
  double factor, all, vout;
  std::vector<std::array<double, 4>> units;  // per sample unit: video in, video out, in, out
};

struct SearchResult {
  std::vector<SearchPoint> points;  // in the order measured
  double videoIn = 0, in = 0;       // of the sample, as the last round read it
  // Above 0: the factor the writing pass starts from, between the points measured over and under
  // the target (else the factor of the point nearest the target).
  double planFactor = 0;
};

// Whether unit u of the set goes through the requantiser.
bool Squeezable(const TitleSet& ts, size_t u) {
  return ts.Kind(ts.vobus[u]) == 0 && !ts.InAngleBlock(ts.vobus[u]);
}

// Bytes of unit u as the address map gives them.
double UnitBytes(const TitleSet& ts, size_t u) {
  const size_t n = ts.vobus.size();
  return static_cast<double>((u + 1 < n ? ts.vobus[u + 1] : ts.titleSectors) - ts.vobus[u]) * kSectorSize;
}

// The sums of what the squeezed sample units around unit u (`side` on either side) gave at one
// point of the search: video in, video out, bytes in, bytes out.
std::array<double, 4> SumsNear(const TitleSet& ts, const std::vector<uint32_t>& sample, const SearchPoint& p,
                               size_t u, size_t side) {
  const size_t sampled = std::min(sample.size(), p.units.size());
  const size_t at =
      static_cast<size_t>(std::upper_bound(sample.begin(), sample.begin() + sampled, u) - sample.begin());
  std::array<double, 4> sum{};
  for (size_t i = at >= side ? at - side : 0; i < std::min(sampled, at + side); ++i)
    if (Squeezable(ts, sample[i]))
      for (size_t j = 0; j < 4; ++j) sum[j] += p.units[i][j];
  return sum;
}

// What the stills of the sample's stub cells kept of their bytes (0 without one).
double StillShare(const TitleSet& ts, const std::vector<uint32_t>& sample, const SearchPoint& p) {
  double in = 0, out = 0;
  for (size_t i = 0; i < std::min(sample.size(), p.units.size()); ++i)
    if (ts.Kind(ts.vobus[sample[i]]) == 1) {
      in += p.units[i][2];
      out += p.units[i][3];
    }
  return in > 0 ? out / in : 0;
}

// The whole set at one point of a search on a sample of its units: a unit of the sample as it
// came out, any other as the squeezed sample units before and after it gave per byte (a later
// unit of a stub cell nothing, a stub's still what the sample's stills gave, an angle unit all its
// bytes). Taken as one share of the sample's bytes, a unit several times the size of its
// neighbours (a scene coded far above the rate around it that hardly shrinks) counted as a unit of
// the sample's mean: a set that kept 46 % of its video at the coarsest factor was foretold 41 %,
// the cut across title sets leaned on it, and the copy ended "cannot be reached" with the size
// reachable (now foretold within 0.6 %). Two units on either side came to within 1.9 %: a sampled
// unit unlike its neighbours (the first of a new scene) then speaks for more of them.
Measure EstimateSet(const TitleSet& ts, const std::vector<uint32_t>& sample, const SearchPoint& p) {
  const size_t unitCount = ts.vobus.size(), sampled = std::min(sample.size(), p.units.size());
  std::array<double, 4> total{};
  for (size_t i = 0; i < sampled; ++i)
    for (size_t j = 0; j < 4; ++j) total[j] += p.units[i][j];
  const double still = StillShare(ts, sample, p);
  Measure m;
  size_t next = 0;  // the first sample unit at or after u
  for (size_t u = 0; u < unitCount; ++u) {
    while (next < sampled && sample[next] < u) ++next;
    if (next < sampled && sample[next] == u) {
      m.videoIn += p.units[next][0];
      m.videoOut += p.units[next][1];
      m.all += p.units[next][3];
      continue;
    }
    const double bytes = UnitBytes(ts, u);
    if (!Squeezable(ts, u)) {
      const int kind = ts.Kind(ts.vobus[u]);
      m.all += kind == 2 ? 0 : kind == 1 ? still * bytes : bytes;
      continue;
    }
    std::array<double, 4> sum = SumsNear(ts, sample, p, u, 1);
    if (sum[0] <= 0 || sum[2] <= 0) sum = total;
    if (sum[2] <= 0) continue;
    m.videoIn += bytes * sum[0] / sum[2];
    m.videoOut += bytes * sum[1] / sum[2];
    m.all += bytes * std::max(sum[1], sum[3]) / sum[2];
  }
  return m;
}

// The first guess of the factor that keeps `want` of the video: the requantiser's output hardly
// moves for factors up to about kGuessStart (most new quantiser codes round back to the old ones),
// and falls about as factor^-kGuessSlope beyond. Over five 40 s titles of changing content, heavy
// noise, a fractal zoom and two title sets, asked 50-90 %, the factors found lay 0-25 % above
// want^(-1/1.5) (the guess before), and within 20 % either side of this one, half of them within
// 8 %. With one point only, the next guess follows kStepSlope.
constexpr double kGuessStart = 1.12, kGuessSlope = 1.3, kStepSlope = 1.2;

// The factor between a point over the target (factor lo, log size over target g > 0) and one under
// it (hi, h < 0), on a straight line in log size against log factor.
double Between(double lo, double g, double hi, double h) {
  return std::exp(std::log(lo) + g / (g - h) * (std::log(hi) - std::log(lo)));
}

// Searches the factor that brings the sample to `target` bytes (nothing is written). A first guess
// on the usual curve of the requantiser's output (kGuessStart, kGuessSlope), then regula falsi on log
// size against log factor inside the bracket found (Illinois: an end kept twice counts half), with the
// slope through the last two points until there is one.
SearchResult SearchFactor(JobControl& job, const JobSettings& settings, const TitleSet& ts,
                          const std::vector<uint32_t>& sample, Steer steer, Workers& threads, double want,
                          double target, const SearchResult* earlier = nullptr) {
  const size_t unitCount = ts.vobus.size();
  uint64_t sampleBytes = 0;
  for (uint32_t u : sample) sampleBytes += uint64_t{ts.UnitEnd(u) - ts.vobus[u]} * kSectorSize;
  steer.sliceEvery = static_cast<int>(
      std::clamp<uint64_t>(sampleBytes / kSampledSliceBytes, 1, static_cast<uint64_t>(kSearchSliceEvery)));
  SearchResult result = earlier ? *earlier : SearchResult{};
  result.planFactor = 0;
  std::vector<SearchPoint>& points = result.points;
  double f = std::clamp(kGuessStart * std::pow(want, -1 / kGuessSlope), 1.0, kMaxFactor);
  int kept = 0;  // +n: the low end kept n times in a row, -n the high end
  double loF = 1, loG = 0, hiF = kMaxFactor, hiG = 0;
  bool haveLo = false, haveHi = false;
  const bool onSample = sample.size() < unitCount || steer.sliceEvery > 1;
  auto closeEnough = [&](double all) {
    return all >= target ? all - target <= (onSample ? kSampleTolerance : kSearchTolerance) * target
                         : target - all <= (onSample ? kSampleUnder : kSearchTolerance) * target;
  };
  // The points of an earlier search of the same sample (for another target) bracket this one.
  for (const SearchPoint& p : points) {
    if (p.vout <= 0 || p.all <= 0) continue;
    if (closeEnough(p.all)) return result;
    const double g = std::log(p.all / target);
    if (g > 0 && (!haveLo || p.factor > loF)) {
      loF = p.factor;
      loG = g;
      haveLo = true;
    } else if (g < 0 && (!haveHi || p.factor < hiF)) {
      hiF = p.factor;
      hiG = g;
      haveHi = true;
    }
  }
  if (haveLo && haveHi)
    f = Between(loF, loG, hiF, hiG);
  else if (haveLo)
    f = loF * std::exp(loG / kStepSlope);
  else if (haveHi)
    f = hiF * std::exp(hiG / kStepSlope);
  f = std::clamp(f, 1.0, kMaxFactor);
  for (int round = 0; round < kSearchRounds; ++round) {
    steer.factor = f;
    const std::vector<VobuOut> got = Pass(job, settings, ts, sample, steer, threads, false);
    const Measure m = MeasureUnits(got);
    result.videoIn = m.videoIn;
    result.in = 0;
    for (const VobuOut& u : got) result.in += static_cast<double>(uint64_t{u.oldCount}) * kSectorSize;
    points.push_back({f, m.all, m.videoOut, {}});
    for (const VobuOut& u : got)
      points.back().units.push_back({static_cast<double>(u.videoIn), static_cast<double>(u.videoOut),
                                     static_cast<double>(uint64_t{u.oldCount}) * kSectorSize,
                                     static_cast<double>(uint64_t{u.newCount}) * kSectorSize});
    // On a sample of the units the point stands for the whole set, in the sample's terms (its
    // share of the set's bytes, its video in).
    if (sample.size() < unitCount) {
      const Measure set = EstimateSet(ts, sample, points.back());
      if (set.all > 0)
        points.back().all = set.all * static_cast<double>(sampleBytes) / static_cast<double>(ts.TitleBytes());
      if (set.videoIn > 0) points.back().vout = set.videoOut / set.videoIn * m.videoIn;
    }
    const double all = points.back().all, vout = points.back().vout;
    if (std::getenv("KOA_SQUEEZE_TRACE"))
      std::fprintf(stderr, "vts %d sample %d factor %.4f video %.0f -> %.0f all %.0f target %.0f\n", ts.vts,
                   round, f, m.videoIn, vout, all, target);
    if (vout <= 0 || all <= 0) break;
    const double g = std::log(all / target);  // > 0: too large, the factor must grow
    if (closeEnough(all)) {
      // Close enough; with points on both sides the pass starts between them.
      if (g > 0 && haveHi && hiG < 0)
        result.planFactor = Between(f, g, hiF, hiG);
      else if (g < 0 && haveLo && loG > 0)
        result.planFactor = Between(loF, loG, f, g);
      break;
    }
    if (g > 0) {
      loF = f;
      loG = g;
      haveLo = true;
      if (haveHi) hiG *= kept < 0 ? 0.5 : 1;
      kept = kept < 0 ? kept - 1 : -1;
    } else {
      hiF = f;
      hiG = g;
      haveHi = true;
      if (haveLo) loG *= kept > 0 ? 0.5 : 1;
      kept = kept > 0 ? kept + 1 : 1;
    }
    double next;
    if (haveLo && haveHi) {
      next = Between(loF, loG, hiF, hiG);
    } else {
      double alpha = kStepSlope;
      if (points.size() >= 2) {
        const SearchPoint& a = points[points.size() - 2];
        if (std::fabs(std::log(a.factor / f)) > 1e-6 && a.all > 0)
          alpha = std::clamp(-std::log(a.all / all) / std::log(a.factor / f), 0.2, 4.0);
      }
      next = f * std::exp(g / alpha);
      if (haveLo && next <= loF) next = loF * 1.5;
      if (haveHi && next >= hiF) next = std::max(1.0, hiF / 1.5);
    }
    next = std::clamp(next, 1.0, kMaxFactor);
    if (onSample && haveLo && haveHi && std::log(hiF / loF) < kSampleTolerance) {
      result.planFactor = next;  // the bracket is as narrow as the sample is good
      break;
    }
    if (std::fabs(std::log(next / f)) < 1e-4 || (f >= kMaxFactor && g > 0) || (f <= 1 && g < 0)) break;
    f = next;
  }
  return result;
}

// The writing pass's plan from the search: the factor of the point nearest the target, the slope,
// and the model of the output unit by unit that the steering corrects against.
void PlanSteer(SearchResult search, const TitleSet& ts, const std::vector<uint32_t>& sample, double target,
               double aim, Steer& steer) {
  const size_t unitCount = ts.vobus.size();
  std::vector<SearchPoint>& points = search.points;
  const double vin = search.videoIn, in = search.in;
  // The point nearest the target plans the pass, with the slope through its neighbour.
  std::sort(points.begin(), points.end(), [&](const SearchPoint& a, const SearchPoint& b) {
    return std::fabs(a.all - target) < std::fabs(b.all - target);
  });
  const SearchPoint& p = points.front();
  steer.factor = p.factor;
  // The slope of log video size against log factor, fitted through every point measured: the
  // output falls in steps (whole slices change their code at once), so two points close together
  // can show almost any slope.
  steer.alpha = 1.5;
  {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const SearchPoint& q : points) {
      if (q.vout <= 0) continue;
      const double x = std::log(q.factor), y = std::log(q.vout);
      n += 1;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double spread = sxx - sx * sx / std::max(n, 1.0);
    if (n >= 2 && spread > 1e-8) steer.alpha = std::clamp(-(sxy - sx * sy / n) / spread, 0.5, 4.0);
  }
  // The sample's shares: of video in the input, and of the other packs kept.
  double allP = p.all;
  steer.rho = vin > 0 ? p.vout / vin : 1;
  steer.videoShare = in > 0 ? vin / in : 1;
  steer.otherOut = in > 0 ? std::max(0.0, allP - p.vout) / in : 0;
  steer.feedback = true;
  steer.budget = aim;
  steer.inputBytes = uint64_t{ts.titleSectors} * kSectorSize;
  // Each unit as the sample units around it (two on either side) gave at the planned factor; only
  // units that are squeezed stand for others. A later unit of a stub cell gives nothing, an angle
  // unit all its bytes, and a stub's still what the stills of the sample gave: with the units of
  // a title left out counted as video, a set whose extras follow its movie was planned to give
  // far more than it could, and its movie was cut too hard.
  steer.modelFactor = steer.factor;
  if (search.planFactor > 0) steer.factor = search.planFactor;
  steer.unitRho.assign(unitCount, steer.rho);
  steer.restVideo.assign(unitCount + 1, 0);
  steer.restOther.assign(unitCount + 1, 0);
  const double still = StillShare(ts, sample, p);
  for (size_t u = unitCount; u-- > 0;) {
    const std::array<double, 4> sum = SumsNear(ts, sample, p, u, 2);
    const double bytes = UnitBytes(ts, u);
    double video = steer.rho * steer.videoShare, other = steer.otherOut;
    if (sum[0] > 0 && sum[2] > 0) {
      steer.unitRho[u] = sum[1] / sum[0];
      video = sum[1] / sum[2];
      other = std::max(0.0, sum[3] - sum[1]) / sum[2];
    }
    if (!Squeezable(ts, u)) {
      const int kind = ts.Kind(ts.vobus[u]);
      video = 0;
      other = kind == 2 ? 0 : kind == 1 ? still : 1;
    }
    steer.restVideo[u] = steer.restVideo[u + 1] + video * bytes;
    steer.restOther[u] = steer.restOther[u + 1] + other * bytes;
  }
}

// The set's factors: its units share one scale factor, found on a sample of them (spread evenly,
// nothing written); the writing pass then steers it within a narrow band so that the set meets
// `setBudget`. With nothing to squeeze (want 1, no video) the factor stays 1.
// The units a set's factor is searched on (spread evenly over it), and their share of its bytes.
struct SetSample {
  std::vector<uint32_t> units;
  double scale = 1;
};

SetSample SampleOf(const TitleSet& ts) {
  const size_t unitCount = ts.vobus.size();
  const size_t sampleUnits =
      unitCount <= kFullSearchUnits
          ? unitCount
          : std::clamp(unitCount / 4, kShortSampleUnits, std::max(kSampleUnits, unitCount / 25));
  SetSample sample;
  for (size_t i = 0; i < sampleUnits; ++i)
    sample.units.push_back(static_cast<uint32_t>(i * unitCount / sampleUnits));
  uint64_t sampleBytes = 0;
  for (uint32_t u : sample.units)
    sampleBytes +=
        uint64_t{(u + 1 < unitCount ? ts.vobus[u + 1] : ts.titleSectors) - ts.vobus[u]} * kSectorSize;
  const double setBytes = static_cast<double>(ts.titleSectors) * kSectorSize;
  sample.scale = setBytes > 0 ? static_cast<double>(sampleBytes) / setBytes : 1;
  return sample;
}

Steer NewSteer(const JobSettings& settings, const TitleSet& ts) {
  Steer steer;
  steer.lag = settings.steerLag > 0 ? static_cast<size_t>(settings.steerLag)
                                    : std::clamp(ts.vobus.size() / 8, kShortSteerLag, kSteerLag);
  return steer;
}

// The set's factors: its units share one scale factor, found on a sample of them (spread evenly,
// nothing written; starting from the points of an earlier search of that sample when given); the
// writing pass then steers it within a narrow band so that the set meets `setBudget`. With
// nothing to squeeze (want 1, no video) the factor stays 1.
Steer PlanFactors(JobControl& job, const JobSettings& settings, const TitleSet& ts, Workers& threads,
                  double want, double setBudget, const SearchResult* earlier = nullptr) {
  TraceTime("plan of vts " + std::to_string(ts.vts));
  const SetSample sample = SampleOf(ts);
  // Aimed a little below the budget: the steering lands within a fraction of a percent.
  const double aim = setBudget * kAim;
  Steer steer = NewSteer(settings, ts);
  if (want < 1 && ts.video > 0) {
    const double target = aim * sample.scale;
    PlanSteer(SearchFactor(job, settings, ts, sample.units, steer, threads, want, target, earlier), ts,
              sample.units, target, aim, steer);
  }
  return steer;
}

// The share of its video a set keeps at factor f, from the points of its search: all of it at
// factor 1, between the points on straight lines in log share against log factor, and beyond the
// last one on the slope of the last two (never flatter than a tenth).
double KeptAt(const SearchResult& search, double f) {
  std::vector<std::pair<double, double>> curve{{0, 0}};  // log factor, log share kept
  for (const SearchPoint& p : search.points)
    if (p.factor > 1 && p.vout > 0 && search.videoIn > 0)
      curve.emplace_back(std::log(p.factor), std::log(std::min(1.0, p.vout / search.videoIn)));
  std::sort(curve.begin(), curve.end());
  // A coarser factor never keeps more (the sample's estimates may say so by a hair).
  for (size_t i = 1; i < curve.size(); ++i) curve[i].second = std::min(curve[i].second, curve[i - 1].second);
  const double x = std::log(std::max(f, 1.0));
  for (size_t i = 1; i < curve.size(); ++i)
    if (x <= curve[i].first) {
      const auto& [x0, y0] = curve[i - 1];
      const auto& [x1, y1] = curve[i];
      return std::exp(x1 > x0 ? y0 + (y1 - y0) * (x - x0) / (x1 - x0) : y1);
    }
  double slope = -1.5;
  if (curve.size() >= 2) {
    const auto& [x0, y0] = curve[curve.size() - 2];
    const auto& [x1, y1] = curve.back();
    if (x1 - x0 > 1e-6) slope = std::clamp((y1 - y0) / (x1 - x0), -4.0, -0.1);
  }
  return std::exp(curve.back().second + slope * (x - curve.back().first));
}

// The cut planned across the title sets: one scale factor for all of them, so that each set's
// quantisers are coarsened alike (the fine ones more, as within a set) and the bytes go where they
// keep the most picture, instead of every set losing the same share of its video (at 55 % a set
// of heavy grain fell to 20.7 dB while a light one beside it kept 46 dB). Each set's factor is
// searched on its sample for the same share first; the factor whose predicted video meets
// `videoBudget` then gives each set its part. Returns the video bytes planned for each set (by
// title set number; 0 for sets without video), and the searches to start each set's own from.
std::vector<double> PlanAcrossSets(JobControl& job, const JobSettings& settings,
                                   const std::vector<TitleSet>& sets, int threads, double share,
                                   double videoBudget, std::vector<SearchResult>* searches) {
  searches->assign(sets.size(), SearchResult{});
  std::vector<size_t> squeezed;
  for (size_t v = 1; v < sets.size(); ++v)
    if (!sets[v].omitted && sets[v].video > 0) squeezed.push_back(v);
  if (squeezed.size() < 2 || share >= 1) return {};
  // Set v's factor for keeping `kept` of its video, searched on its sample (from the points it has).
  auto search = [&](size_t v, double kept) {
    const TitleSet& ts = sets[v];
    const SetSample sample = SampleOf(ts);
    Workers workers(threads);
    const double setBudget = kept * static_cast<double>(ts.video) + static_cast<double>(ts.NonVideoBytes());
    (*searches)[v] = SearchFactor(job, settings, ts, sample.units, NewSteer(settings, ts), workers, kept,
                                  setBudget * kAim * sample.scale, &(*searches)[v]);
  };
  for (size_t v : squeezed) search(v, share);
  auto planned = [&](double f) {
    double sum = 0;
    for (size_t v : squeezed) sum += static_cast<double>(sets[v].video) * KeptAt((*searches)[v], f);
    return sum;
  };
  auto common = [&] {
    double lo = 0, hi = std::log(kMaxFactor);
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2;
      (planned(std::exp(mid)) > videoBudget ? lo : hi) = mid;
    }
    return std::exp(hi);
  };
  double f = common();
  // A set whose searched points end well below the common factor is measured there: beyond its
  // points its curve is only the slope of the last two, and a set whose output stops falling (a
  // steady picture: a pack for every picture at the least) was planned far under what it can
  // give, the sets before it written to their plan, and the copy ended "cannot be reached".
  for (int again = 0; again < 3; ++again) {
    bool measured = false;
    for (size_t v : squeezed) {
      double top = 1;
      for (const SearchPoint& p : (*searches)[v].points)
        if (p.vout > 0) top = std::max(top, p.factor);
      if (f <= top * 1.1 || top >= kMaxFactor) continue;
      search(v, KeptAt((*searches)[v], f));
      measured = true;
    }
    if (!measured) break;
    f = common();
  }
  std::vector<double> video(sets.size(), 0);
  const double sum = planned(f);
  for (size_t v : squeezed)
    video[v] =
        static_cast<double>(sets[v].video) * KeptAt((*searches)[v], f) * (sum > 0 ? videoBudget / sum : 1);
  if (std::getenv("KOA_SQUEEZE_TRACE"))
    for (size_t v : squeezed)
      std::fprintf(stderr, "vts %zu planned across sets at factor %.4f: video %.0f of %llu (%.3f)\n", v, f,
                   video[v], static_cast<unsigned long long>(sets[v].video),
                   video[v] / static_cast<double>(sets[v].video));
  return video;
}

// How far under its budget a set may land, and how much the factors of the end of a pass may
// move to bring it there, in how many runs of an end (each costs a small part of a whole pass); a
// miss the end of the pass cannot take runs the whole pass again.
constexpr double kLowest = 0.99;
constexpr double kTailStep = 1.12;
constexpr int kTailRounds = 5;

// Runs the end of a pass again so that the set meets its budget: the shortest end (from 1/32 of
// the units, doubling, up to all of them) whose factors need move by kTailStep at the most, all by
// the same ratio on the end's slope (how its video fell with its factors, log against log, when an
// end as long was last run again: `shown`, by the end's length; else the plan's slope); its new
// bytes replace the old ones in the title VOBs. An end whose size did not move is not run again,
// nor any shorter one: run again unchanged it gives the same bytes (a set whose last third was
// coded at the coarsest quantiser ran its last 9 units five times over and ended 3 % under its
// size). False when no end will do, or the factors cannot move (all at 1 or at the top).
// (On the plan's slope alone, an end whose video fell in steps steeper or flatter than the plan's
// swung from over the budget to more than 1 % under and back, or crept towards the budget run after
// run: 8 of 230 copies of 40 s titles of changing content and of heavy noise, asked 50 to 95 %,
// ended "the asked size cannot be reached" after three whole passes.)
bool RedoTail(JobControl& job, const JobSettings& settings, const TitleSet& ts, Workers& threads,
              double setBudget, const Steer& steer, TitleVobs& vobs, std::vector<VobuOut>& units,
              std::map<size_t, double>& shown) {
  const size_t n = units.size();
  const double target = setBudget * kAim;
  // The lengths tried end with the whole set: where the end cannot move the size (pictures that
  // are at the coarsest quantiser already), only the units before it can.
  for (size_t count = std::min(n, std::max<size_t>(steer.lag, n / 32)), tried = 0; count != tried;
       tried = count, count = std::min(n, count * 2)) {
    const size_t first = n - count;
    double before = 0, tailVideo = 0, tailAll = 0;
    for (size_t k = 0; k < n; ++k) {
      const double bytes = static_cast<double>(uint64_t{units[k].newCount}) * kSectorSize;
      if (k < first) {
        before += bytes;
        continue;
      }
      tailAll += bytes;
      if (units[k].squeezed) tailVideo += static_cast<double>(units[k].videoOut);
    }
    const double room = target - before - (tailAll - tailVideo);
    if (tailVideo <= 0 || room <= 0) continue;
    // An end that did not move its size, or one inside it: a longer one.
    if (std::any_of(shown.begin(), shown.end(), [&](const auto& e) { return e.first >= count && e.second <= 0; }))
      continue;
    const auto seen = shown.find(count);
    const double slope = seen != shown.end() ? seen->second : steer.alpha;
    const double ratio = std::pow(tailVideo / room, 1 / slope);
    if (ratio > kTailStep || ratio < 1 / kTailStep) continue;
    Steer tail = steer;
    tail.feedback = false;
    tail.unitFactors.clear();
    std::vector<uint32_t> which;
    bool moves = false;
    for (size_t k = first; k < n; ++k) {
      which.push_back(static_cast<uint32_t>(k));
      const double f = std::clamp(units[k].factor * ratio, 1.0, kMaxFactor);
      moves = moves || (units[k].squeezed && f != units[k].factor) || (!units[k].squeezed && f > 1);
      tail.unitFactors.push_back(f);
    }
    if (!moves) return false;
    uint64_t keep = 0;
    for (size_t k = 0; k < first; ++k) keep += uint64_t{units[k].newCount} * kSectorSize;
    vobs.TruncateTo(keep);
    std::vector<VobuOut> redone = Pass(job, settings, ts, which, tail, threads, false, &vobs);
    double redoneVideo = 0;
    for (const VobuOut& u : redone)
      if (u.squeezed) redoneVideo += static_cast<double>(u.videoOut);
    std::move(redone.begin(), redone.end(), units.begin() + static_cast<std::ptrdiff_t>(first));
    if (redoneVideo > 0 && std::fabs(std::log(ratio)) > 1e-4) {
      const double fell = std::log(tailVideo / redoneVideo) / std::log(ratio);
      // An end whose video did not answer its factors (pictures already at the coarsest
      // quantiser) was run again as it was, round after round, with the size in reach of a
      // longer end.
      shown[count] = fell > 0 ? std::clamp(fell, 0.2, 8.0) : 0;
    }
    if (std::getenv("KOA_SQUEEZE_TRACE"))
      std::fprintf(stderr, "vts %d end of %zu units again, factors x %.4f on slope %.2f (it showed %.2f)\n",
                   ts.vts, count, ratio, slope, shown.count(count) ? shown[count] : 0.0);
    return true;
  }
  return false;
}

// Writes the set's title VOBs in one pass. A pass that misses its budget (over it, or more than
// 1 % under) runs its end again with its factors moved a little; only a miss the end cannot take
// runs the whole pass again, planned anew (twice at the most). Returns the units of the last
// pass; *bytes: what they came to.
std::vector<VobuOut> WriteUnits(JobControl& job, const JobSettings& settings, const TitleSet& ts,
                                Workers& threads, double setBudget, Steer& steer, TitleVobs& vobs,
                                uint64_t* bytes) {
  std::vector<uint32_t> everyUnit(ts.vobus.size());
  for (size_t u = 0; u < everyUnit.size(); ++u) everyUnit[u] = static_cast<uint32_t>(u);
  std::vector<VobuOut> units;
  double lastAll = 0;
  for (int pass = 0;; ++pass) {
    // The title VOBs are written while the pass runs.
    vobs.Discard();
    units = Pass(job, settings, ts, everyUnit, steer, threads, pass == 0, &vobs);
    Measure m = MeasureUnits(units);
    if (std::getenv("KOA_SQUEEZE_TRACE"))
      std::fprintf(stderr, "vts %d full %d factor %.4f video %.0f -> %.0f all %.0f budget %.0f\n", ts.vts,
                   pass, steer.factor, m.videoIn, m.videoOut, m.all, setBudget);
    std::map<size_t, double> shown;
    for (int round = 0; steer.feedback && round < kTailRounds; ++round) {
      if (m.all <= setBudget && m.all >= setBudget * kLowest) break;
      if (!RedoTail(job, settings, ts, threads, setBudget, steer, vobs, units, shown)) break;
      m = MeasureUnits(units);
      if (std::getenv("KOA_SQUEEZE_TRACE"))
        std::fprintf(stderr, "vts %d end again: all %.0f budget %.0f\n", ts.vts, m.all, setBudget);
    }
    *bytes = static_cast<uint64_t>(m.all);
    if (m.all <= setBudget || pass >= 2 || !steer.feedback || steer.factor >= kMaxFactor) break;
    // Still too large: again, planned coarser; by half as much again when the pass before gave
    // as much (the output falls in steps, and a set of small pictures has long flat ones).
    const double flat = lastAll > 0 && m.all >= lastAll * 0.999 ? 1.5 : 1.01;
    lastAll = m.all;
    steer.factor = std::min(kMaxFactor, steer.factor * std::pow(m.all / setBudget, 1 / steer.alpha) * flat);
    steer.budget = setBudget * (kAim - 0.005 * (pass + 1));
  }
  return units;
}

// The new layout of the title VOBs: where every unit and every pack kept of it lies now.
SectorMap LayOut(const TitleSet& ts, const std::vector<VobuOut>& units) {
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
  return map;
}

// Stills of titles left out follow on in time from the unit before them (RetimeStills): the
// shift each one's packs need is kept with the unit for PutNavs.
void RetimeUnitStills(std::vector<VobuOut>& units) {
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

// The bytes of the copy: what it may take, what is written, and what the title sets still to
// come hold that no squeeze changes, and of video.
struct CopyBudget {
  uint64_t target = 0;
  uint64_t used = 0;
  uint64_t fixedLeft = 0;
  uint64_t videoLeft = 0;
  // The cut planned across the sets (PlanAcrossSets): by title set, the video it is planned to
  // keep and the search that planned it; and the sum planned for the sets still to come. Empty:
  // every set keeps the same share of its video.
  std::vector<double> planned;
  std::vector<SearchResult> searches;
  double plannedLeft = 0;
};

// Squeezes and writes one title set with the ratio the remaining budget allows: its title VOBs,
// menus and IFO. Returns the end state (200 to go on); *newSectors: the size of its new title VOBs.
// A copy without menus gives `titles` and the copy's number of the set's title 1.
long WriteTitleSet(JobControl& job, dvd_reader_t* r, const JobSettings& settings, const TitleSet& ts,
                   const OutputFolder& videoTs, int threads, CopyBudget& budget, uint32_t* newSectors,
                   const CopyTitles* titles = nullptr, int firstTitle = 0) {
  const uint64_t fixedHere = ts.FixedBytes();
  const int64_t budgetLeft = static_cast<int64_t>(budget.target) - static_cast<int64_t>(budget.used) -
                             static_cast<int64_t>(budget.fixedLeft);
  if (budgetLeft <= 0 && budget.videoLeft) return kStateCannotReach;
  const double even =
      budget.videoLeft
          ? std::min(1.0, static_cast<double>(budgetLeft) / static_cast<double>(budget.videoLeft))
          : 1;
  // With a plan across the sets, the set takes its planned part of what is left: the plan has
  // measured how far each set goes, and may cut a light set well under the share that gives up on
  // a set planned alone (a rotating test pattern beside grain was planned to keep 20 % of its
  // video; it goes down to 14 %).
  const size_t v = static_cast<size_t>(ts.vts);
  const bool across = v < budget.planned.size() && budget.planned[v] > 0 && budget.plannedLeft > 0;
  if (!across && even < kFloorRatio * 0.8) return kStateCannotReach;
  const double want = across ? std::min(1.0, static_cast<double>(budgetLeft) * budget.planned[v] /
                                                 budget.plannedLeft / static_cast<double>(ts.video))
                             : even;
  if (across) budget.plannedLeft -= budget.planned[v];
  const double setBudget = want * static_cast<double>(ts.video) + static_cast<double>(ts.NonVideoBytes());
  Workers workers(threads);
  Steer steer =
      PlanFactors(job, settings, ts, workers, want, setBudget, across ? &budget.searches[v] : nullptr);
  TitleVobs vobs(job, videoTs, ts.number);
  uint64_t bestOut = 0;
  std::vector<VobuOut> units = WriteUnits(job, settings, ts, workers, setBudget, steer, vobs, &bestOut);
  const uint64_t nonVideo = ts.NonVideoBytes();
  // After the last set with video to squeeze, nothing can make up for a set that came out too
  // large: the requantiser cannot squeeze these units further, so the size cannot be reached.
  if (budget.videoLeft == ts.video &&
      budget.used + fixedHere + bestOut - nonVideo + (budget.fixedLeft - fixedHere) > budget.target)
    return kStateCannotReach;
  TraceTime("units of vts " + std::to_string(ts.vts) + " written");
  const SectorMap map = LayOut(ts, units);
  RetimeUnitStills(units);
  PutNavs(vobs, units, map);
  vobs.Close();
  if (!titles)
    CopyDomain(job, r, ts.vts, DVD_READ_MENU_VOBS, videoTs / SetName(ts.number, "0.VOB"), settings.readFault);
  std::vector<uint8_t> ifo = ts.ifo;
  PatchVtsIfo(ifo, map, map.newTotal, ts.keepAudio, ts.stubs, ts.fps > 26 ? 3003 : 3600);
  if (titles) DropMenus(ifo, firstTitle, *titles);
  WriteFileBytes(job, videoTs / SetName(ts.number, "0.IFO"), ifo);
  WriteFileBytes(job, videoTs / SetName(ts.number, "0.BUP"), ifo);
  *newSectors = map.newTotal;
  budget.used += fixedHere + bestOut - nonVideo;
  budget.fixedLeft -= fixedHere;
  budget.videoLeft -= ts.video;
  return kStateDone;
}

// The title table last, once the title sets are written: a fresh one by dvdauthor, or the old
// one with every title set's sectors moved by delta[vts], and the old menus.
void WriteVmg(JobControl& job, dvd_reader_t* r, const JobSettings& settings,
              const std::vector<TitleSet>& sets, const std::vector<int64_t>& delta, const CopyTitles* fresh,
              const OutputFolder& videoTs) {
  if (fresh) {
    // A fresh title table over the title sets written, by dvdauthor.
    const bool ntsc =
        std::any_of(sets.begin(), sets.end(), [](const TitleSet& t) { return !t.omitted && t.fps > 26; });
    WriteFreshVmg(videoTs.Parent(), ntsc, *fresh);
    return;
  }
  std::vector<uint8_t> vmg = ReadIfo(r, 0, DVD_READ_INFO_FILE);
  PatchVmgIfo(vmg, delta);
  WriteFileBytes(job, videoTs / "VIDEO_TS.IFO", vmg);
  WriteFileBytes(job, videoTs / "VIDEO_TS.BUP", vmg);
  CopyDomain(job, r, 0, DVD_READ_MENU_VOBS, videoTs / "VIDEO_TS.VOB", settings.readFault);
}

// The titles of a fresh title table: every title of each title set kept, set after set, as
// dvdauthor numbers them; *firstTitle: by title set, the copy's number of its title 1.
CopyTitles NumberTitles(const std::vector<TitleSet>& sets, const DiscInfo& disc,
                        const std::vector<bool>& stubbed, std::vector<int>* firstTitle) {
  CopyTitles titles;
  firstTitle->assign(sets.size(), 0);
  int count = 0;
  titles.set.push_back(0);
  for (const TitleSet& ts : sets) {
    if (ts.vts == 0 || ts.omitted) continue;
    (*firstTitle)[static_cast<size_t>(ts.vts)] = count + 1;
    const int n = SetTitleCount(ts.ifo);
    count += n;
    titles.set.insert(titles.set.end(), static_cast<size_t>(n), ts.number);
  }
  titles.number.assign(disc.titles.size() + 1, 0);
  titles.whole.assign(static_cast<size_t>(count) + 1, false);
  for (size_t i = 0; i < disc.titles.size(); ++i) {
    const TitleInfo& t = disc.titles[i];
    if (t.vts < 1 || static_cast<size_t>(t.vts) >= sets.size()) continue;
    const int first = (*firstTitle)[static_cast<size_t>(t.vts)];
    if (!first || t.ttn < 1 || first + t.ttn - 1 > count) continue;
    titles.number[i + 1] = first + t.ttn - 1;
    titles.whole[static_cast<size_t>(first + t.ttn - 1)] = !stubbed[i];
  }
  return titles;
}

}  // namespace

long SqueezeDisc(JobControl& job, const JobSettings& settings, const DiscInfo& disc,
                 const OutputFolder& videoTs) {
  TraceTime("squeeze");
  Dvd dvd(settings.source);
  dvd_reader_t* r = dvd.Reader();
  const uint64_t target = settings.outputKBytes * 1024;

  // The plan: which titles and title sets are kept, and the bytes no squeeze changes.
  const bool freshVmg = settings.mode == kCopyMovieOnly;
  // A fresh title table has no menus, but may have a chain of commands that plays on from one
  // title to the next (its tables take up to 4 sectors more); else about as large as the old one.
  const uint64_t vmgBytes = (FileSize(r, 0, DVD_READ_INFO_FILE) + (freshVmg ? 4 * kSectorSize : 0)) * 2 +
                            (freshVmg ? 0 : FileSize(r, 0, DVD_READ_MENU_VOBS));
  const std::vector<bool> stubbed = StubbedTitles(settings, disc);
  if (freshVmg && std::find(stubbed.begin(), stubbed.end(), false) == stubbed.end())
    throw DiscError("no title is chosen for the copy");
  const std::vector<TitleSet> sets = PlanTitleSets(job, r, settings, disc, stubbed, freshVmg);
  uint64_t fixed = vmgBytes, video = 0, totalWork = 0;
  for (const TitleSet& ts : sets) {
    if (ts.vts != 0 && !ts.omitted) fixed += ts.FixedBytes();
    video += ts.video;
    totalWork += ts.TitleBytes();
  }
  if (fixed >= target) return kStateQualityTooLow;
  const double planned = video ? static_cast<double>(target - fixed) / static_cast<double>(video) : 1;
  if (planned < kFloorRatio) return kStateQualityTooLow;
  if (planned < kWarningRatio) job.ReportState(kStateQualityWarning);
  job.ReportState(kStateOpening + 100);

  const int threads = JobThreads(settings);
  job.SetTotal(totalWork + fixed);

  // Title sets in order, each with the ratio the remaining budget allows.
  CopyBudget budget;
  budget.target = target;
  budget.used = vmgBytes;
  budget.fixedLeft = fixed - vmgBytes;
  budget.videoLeft = video;
  budget.planned = PlanAcrossSets(job, settings, sets, threads, planned, planned * static_cast<double>(video),
                                  &budget.searches);
  for (double p : budget.planned) budget.plannedLeft += p;
  std::vector<int64_t> delta(sets.size(), 0);  // how far each title set moves on the copy
  int64_t shift = 0;
  // Without menus: the titles of the fresh title table, which their commands are turned to.
  std::vector<int> firstTitle;
  const CopyTitles titles = freshVmg ? NumberTitles(sets, disc, stubbed, &firstTitle) : CopyTitles{};
  for (const TitleSet& ts : sets) {
    if (ts.vts == 0 || ts.omitted) continue;
    uint32_t newSectors = 0;
    const long state =
        WriteTitleSet(job, r, settings, ts, videoTs, threads, budget, &newSectors,
                      freshVmg ? &titles : nullptr, freshVmg ? firstTitle[static_cast<size_t>(ts.vts)] : 0);
    if (state != kStateDone) return state;
    delta[static_cast<size_t>(ts.vts)] = shift;
    shift += int64_t{newSectors} - int64_t{ts.titleSectors};
  }
  WriteVmg(job, r, settings, sets, delta, freshVmg ? &titles : nullptr, videoTs);
  TraceTime("squeeze done");
  return kStateDone;
}

}  // namespace koa::engine
