#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/dvd/dvd_files.h"
#include "engine/dvd/squeeze_steps.h"
#include "engine/dvd/structure_check.h"
#include "engine/dvd/vobu.h"
#include "requant/slice/slice.h"

namespace koa::engine::squeezing {

namespace {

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
  opt.dropAudio = ts.DropAt(u);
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

// How far under its budget a set may land, and how much the factors of the end of a pass may
// move to bring it there, in how many runs of an end (each costs a small part of a whole pass); a
// miss the end of the pass cannot take runs the whole pass again.
constexpr double kLowest = 0.99, kTaken = 0.98;
constexpr double kTailStep = 1.12;
constexpr int kTailRounds = 5;
// Whole passes run again after the first, at the most, before the set is given up or written at
// its best pass under the budget.
constexpr int kWholePasses = 4;

}  // namespace

struct Workers::Tools {
  std::unique_ptr<Dvd> dvd;
  std::unique_ptr<DvdFile> file;
  UnitSqueezer squeezer;
  std::vector<uint8_t> buf;
};

Workers::Workers(int count) : threads(std::max(count, 1)), tools(static_cast<size_t>(threads)) {}

Workers::~Workers() = default;

Workers::Tools& Workers::For(size_t t, const JobSettings& settings, const TitleSet& ts) {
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

Measure MeasureUnits(const std::vector<VobuOut>& got) {
  Measure m;
  for (const VobuOut& u : got) {
    m.videoIn += static_cast<double>(u.videoIn);
    m.videoOut += static_cast<double>(u.videoOut);
    m.all += static_cast<double>(uint64_t{u.newCount}) * kSectorSize;
  }
  return m;
}

// One pass over the units `which` of a title set: returns the rewritten units in order. With
// `into`, their bytes are written to the title VOBs in order as they are finished.
std::vector<VobuOut> Pass(JobControl& job, const JobSettings& settings, const TitleSet& ts,
                          const std::vector<uint32_t>& which, const Steer& steer, Workers& workers,
                          bool countProgress, TitleVobs* into) {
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

namespace {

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
    if (std::any_of(shown.begin(), shown.end(),
                    [&](const auto& e) { return e.first >= count && e.second <= 0; }))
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

}  // namespace

// Writes the set's title VOBs in one pass. A pass that misses its budget (over it, or more than
// 1 % under) runs its end again with its factors moved a little; only a miss the end cannot take
// runs the whole pass again, planned anew between the passes over and under the budget (a few
// times at the most). A set still over its budget is run once at the coarsest factor before it is
// given up, so that "cannot be reached" means the largest squeeze gives more; and one that ends
// over its budget after a pass under it is written again as that pass was (a pass is the same
// bytes for the same plan). Returns the units of the last pass; *bytes: what they came to.
std::vector<VobuOut> WriteUnits(JobControl& job, const JobSettings& settings, const TitleSet& ts,
                                Workers& threads, double setBudget, Steer& steer, TitleVobs& vobs,
                                uint64_t* bytes) {
  std::vector<uint32_t> everyUnit(ts.vobus.size());
  for (size_t u = 0; u < everyUnit.size(); ++u) everyUnit[u] = static_cast<uint32_t>(u);
  std::vector<VobuOut> units;
  // The whole passes so far: the planned factor of the nearest over the budget and of the nearest
  // under it (log size over the aim), and the plan of the best pass under the budget.
  double overF = 0, overG = 0, underF = 0, underG = 0, lastAll = 0, bestUnder = 0;
  bool triedTop = false, again = false;
  std::optional<Steer> bestPlan;
  const double aim = setBudget * kAim;
  for (int pass = 0;; ++pass) {
    // The title VOBs are written while the pass runs.
    vobs.Discard();
    units = Pass(job, settings, ts, everyUnit, steer, threads, pass == 0, &vobs);
    Measure m = MeasureUnits(units);
    const double planned = m.all;  // what the pass gave at its factor, before its end is run again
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
    if (again) break;  // the best pass under the budget, run again as it was
    // A pass whose end cannot bring it within 1 % is taken within 2 %: a whole pass more costs as
    // much as the first, and where the output falls in steps it lands no nearer.
    const bool over = m.all > setBudget, landed = !over && m.all >= setBudget * kTaken;
    if (landed || !steer.feedback || m.all <= 0) break;
    // The bracket counts each pass as its factor gave it: an end run again moves some of its
    // units alone.
    const bool plannedOver = planned > setBudget;
    const double g = std::log(planned / aim);
    if (plannedOver) {
      if (overF == 0 || steer.factor > overF) overF = steer.factor, overG = std::max(g, 1e-3);
    } else {
      if (underF == 0 || steer.factor < underF) underF = steer.factor, underG = std::min(g, -1e-3);
    }
    if (!over && m.all > bestUnder) bestUnder = m.all, bestPlan = steer;
    if (over && steer.factor >= kMaxFactor) break;  // the largest squeeze gives more
    // Out of passes: over the budget, the coarsest factor once (then a few more passes between
    // it and the passes over), else the best pass under the budget again.
    if (pass >= kWholePasses + (triedTop ? 2 : 0)) {
      if (over && !triedTop && underF == 0) {
        triedTop = true;
        steer.factor = kMaxFactor;
        continue;
      }
      if (over && bestPlan) {
        steer = *bestPlan;
        bestPlan.reset();
        again = true;
        continue;
      }
      break;
    }
    double next;
    if (overF > 0 && underF > 0) {
      next = std::exp(std::log(overF) + overG / (overG - underG) * (std::log(underF) - std::log(overF)));
    } else {
      // One side only: on the plan's slope; by half as much again when the pass before gave as
      // much (the output falls in steps, and a set of small pictures has long flat ones).
      const double flat = lastAll > 0 && std::fabs(planned / lastAll - 1) < 0.001 ? 1.5 : 1.01;
      next = steer.factor * std::pow(planned / aim, 1 / steer.alpha);
      next = plannedOver ? next * flat : next / flat;
    }
    lastAll = planned;
    next = std::clamp(next, 1.0, kMaxFactor);
    if (std::fabs(std::log(next / steer.factor)) < 1e-4) {
      // Nothing left to move: over the budget, the coarsest factor once before it is given up.
      if (!over || triedTop || underF > 0) break;
      triedTop = true;
      next = kMaxFactor;
    }
    steer.factor = next;
    steer.budget = setBudget * (over ? kAim - 0.005 * (pass + 1) : kAim);
  }
  return units;
}

}  // namespace koa::engine::squeezing
