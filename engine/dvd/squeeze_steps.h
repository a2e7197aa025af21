// The steps of the squeeze of a whole DVD, one file each: the plan (squeeze_plan.cpp: what is kept
// of each title set, its bytes estimated), the search of the scale factors on samples
// (squeeze_search.cpp), the passes that requantise and write the units (squeeze_passes.cpp), and
// the landing (squeeze.cpp: the new layout, NAV packs, IFOs, menus and title table).
#pragma once

#include <dvdread/dvd_reader.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/dvd/ifo_check.h"
#include "engine/dvd/disc.h"
#include "engine/dvd/job_control.h"
#include "engine/dvd/job_settings.h"
#include "engine/dvd/no_menus.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/title_vobs.h"

namespace koa::engine::squeezing {

struct SqueezeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// With KOA_SQUEEZE_TRACE set, where the squeeze is: a line on standard error with the CPU seconds
// of the process and the wall seconds since the squeeze began.
void TraceTime(const std::string& what);

// The bytes of one of the disc's IFOs.
std::vector<uint8_t> ReadIfo(dvd_reader_t* dvd, int vts, dvd_read_domain_t domain);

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
  uint8_t keepAudio = 0xFF;  // logical streams (IFO order) still present somewhere in the set
  // Each title's choice holds for that title. By program chain (VTS_PGCIT order): the streams it
  // still has (those its titles keep, and whose packs stay in a cell it plays). By unit: the
  // streams whose packs stay in it (those a title copied whole that plays its cell keeps); a unit
  // no title plays keeps keepAudio.
  std::vector<uint8_t> chainAudio;
  std::vector<uint8_t> unitAudio;
  std::array<std::bitset<256>, 8> streamPacks;  // by logical stream: the pack ids it is carried in
  // The pack ids that go from unit u.
  std::bitset<256> DropAt(size_t u) const {
    const uint8_t keep = u < unitAudio.size() ? unitAudio[u] : keepAudio;
    std::bitset<256> drop;
    for (size_t a = 0; a < 8; ++a)
      if (!(keep & (1u << a))) drop |= streamPacks[a];
    return drop;
  }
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

// The requantiser's scale factor: 1 keeps the quantisers, higher ones coarsen every quantiser by
// about that much. Beyond the highest every code is at its top anyway.
constexpr double kMaxFactor = 40;
// Where the writing pass aims, as a share of the set's budget.
constexpr double kAim = 0.994;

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

// The measures of a pass's units: video bytes in and out, and all the bytes they came out as.
struct Measure {
  double videoIn = 0, videoOut = 0, all = 0;
};

Measure MeasureUnits(const std::vector<VobuOut>& got);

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

// The threads of the passes over one title set, each with its own reader of the set's title VOBs
// and its own requantiser, kept from pass to pass: opening the DVD costs a thread more than its
// share of a search round on a sample.
struct Workers {
  struct Tools;
  explicit Workers(int count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  int threads;
  std::vector<std::unique_ptr<Tools>> tools;
  // Thread t's tools, the reader opened on first use.
  Tools& For(size_t t, const JobSettings& settings, const TitleSet& ts);
};

// Plan.

// Which titles are left out: as stubs, or (mode 2) with their title set when none of it is copied.
std::vector<bool> StubbedTitles(const JobSettings& settings, const DiscInfo& disc);

// The plan: every title set read, what is kept of it chosen and its bytes estimated from a
// sample. sets[0] stands for the VMG and stays empty.
std::vector<TitleSet> PlanTitleSets(JobControl& job, dvd_reader_t* r, const JobSettings& settings,
                                    const DiscInfo& disc, const std::vector<bool>& stubbed, bool freshVmg);

// The titles of a fresh title table: every title of each title set kept, set after set, as
// dvdauthor numbers them; *firstTitle: by title set, the copy's number of its title 1.
CopyTitles NumberTitles(const std::vector<TitleSet>& sets, const DiscInfo& disc,
                        const std::vector<bool>& stubbed, std::vector<int>* firstTitle);

// Search.

// The set's factors: its units share one scale factor, found on a sample of them (spread evenly,
// nothing written; starting from the points of an earlier search of that sample when given); the
// writing pass then steers it within a narrow band so that the set meets `setBudget`. With
// nothing to squeeze (want 1, no video) the factor stays 1.
Steer PlanFactors(JobControl& job, const JobSettings& settings, const TitleSet& ts, Workers& threads,
                  double want, double setBudget, const SearchResult* earlier = nullptr);

// The cut planned across the title sets (one scale factor for all of them): the video bytes
// planned for each set (by title set number; 0 for sets without video), and the searches to
// start each set's own from.
std::vector<double> PlanAcrossSets(JobControl& job, const JobSettings& settings,
                                   const std::vector<TitleSet>& sets, int threads, double share,
                                   double videoBudget, std::vector<SearchResult>* searches);

// The share of its video a set keeps at factor f, from the points of its search.
double KeptAt(const SearchResult& search, double f);

// Passes.

// One pass over the units `which` of a title set: returns the rewritten units in order. With
// `into`, their bytes are written to the title VOBs in order as they are finished.
std::vector<VobuOut> Pass(JobControl& job, const JobSettings& settings, const TitleSet& ts,
                          const std::vector<uint32_t>& which, const Steer& steer, Workers& workers,
                          bool countProgress = true, TitleVobs* into = nullptr);

// Writes the set's title VOBs in one pass (its end, or the whole pass, run again when it misses
// its budget). Returns the units of the last pass; *bytes: what they came to.
std::vector<VobuOut> WriteUnits(JobControl& job, const JobSettings& settings, const TitleSet& ts,
                                Workers& threads, double setBudget, Steer& steer, TitleVobs& vobs,
                                uint64_t* bytes);

}  // namespace koa::engine::squeezing
