#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/dvd/squeeze_steps.h"

namespace koa::engine::squeezing {

namespace {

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
// Units between a unit and the last one the steering of its factor looks at: kSteerLag, and an
// eighth of a shorter set (kShortSteerLag at least), so that its end is steered too.
constexpr size_t kSteerLag = 64, kShortSteerLag = 8;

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
                          double target, const SearchResult* earlier) {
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
  // Out of rounds with the target still bracketed: the pass starts between the two ends rather
  // than at the nearer of them. Where the output falls in a cliff (every slice coded at the same
  // quantiser crosses a rounding step at once), the nearer end lay 15 % under the target and the
  // steering's band could not climb back.
  if (result.planFactor <= 0 && haveLo && haveHi) result.planFactor = Between(loF, loG, hiF, hiG);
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

}  // namespace

Steer PlanFactors(JobControl& job, const JobSettings& settings, const TitleSet& ts, Workers& threads,
                  double want, double setBudget, const SearchResult* earlier) {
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

}  // namespace koa::engine::squeezing
