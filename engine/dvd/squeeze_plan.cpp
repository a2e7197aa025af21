#include <dvdread/ifo_read.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/dvd/dvd_files.h"
#include "engine/dvd/ifo.h"
#include "engine/dvd/job_states.h"
#include "engine/dvd/squeeze_steps.h"
#include "engine/dvd/structure_check.h"
#include "engine/dvd/vobu.h"

namespace koa::engine::squeezing {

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

namespace {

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
    const std::bitset<256> drop = ts.DropAt(u);
    buf.resize(size_t{end - start} * kSectorSize);
    // Unreadable sectors are reported when the unit is copied.
    ReadSectorsPadded(f.Get(), ts.vts, DVD_READ_TITLE_VOBS, start, end - start, buf.data(), nullptr,
                      settings.readFault);
    for (uint32_t i = 0; i < end - start; ++i) {
      const PackInfo p = ParsePack(buf.data() + size_t{i} * kSectorSize);
      if (p.kind == PackKind::kVideo) video += kSectorSize;
      if (p.kind == PackKind::kAudio && drop.test(p.audioId)) dropped += kSectorSize;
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

// The audio streams each title of set ts.vts keeps, and so those that stay in its program chains
// and in its units. A title copied whole keeps what its selection keeps; a title left out (a stub)
// keeps no packs of its own, and its chains only the streams it still has in a cell it shares with
// a title copied whole. A stream stays in a cell when a title copied whole that plays the cell keeps
// it: a title that leaves it out but shares the cell is told so (`notes`). Streams no title names
// are left alone.
void ChooseAudio(dvd_reader_t* dvd, const JobSettings& settings, const DiscInfo& disc,
                 const std::vector<bool>& stubbed, TitleSet& ts, std::vector<std::string>* notes) {
  const int v = ts.vts;
  uint8_t named = 0;
  for (const TitleInfo& t : disc.titles)
    if (t.vts == v)
      for (const AudioTrack& a : t.audio) {
        named |= static_cast<uint8_t>(1u << a.stream);
        if (a.packId) ts.streamPacks[static_cast<size_t>(a.stream)].set(static_cast<size_t>(a.packId));
      }
  // Each title's own choice (the streams it does not name count as kept: their words are absent).
  std::vector<uint8_t> choice(disc.titles.size(), 0xFF);
  uint8_t keep = 0;
  bool any = false;
  for (size_t i = 0; i < disc.titles.size(); ++i) {
    const TitleInfo& t = disc.titles[i];
    if (t.vts != v) continue;
    ts.seconds += t.seconds;
    any = true;
    const TitleSelection* sel = i < settings.titles.size() ? &settings.titles[i] : nullptr;
    uint8_t own = static_cast<uint8_t>(~named);
    for (size_t a = 0; a < t.audio.size(); ++a)
      if (settings.languageRemoveMode != 0 || !sel || a >= sel->audioUsed.size() || sel->audioUsed[a])
        own |= static_cast<uint8_t>(1u << t.audio[a].stream);
    choice[i] = own;
    if (!stubbed[i]) keep |= own;
  }
  ts.keepAudio = any ? static_cast<uint8_t>(keep | ~named) : 0xFF;

  std::unique_ptr<ifo_handle_t, void (*)(ifo_handle_t*)> ifo(dvd::OpenIfo(dvd, v), [](ifo_handle_t* h) {
    if (h) ifoClose(h);
  });
  if (!ifo || !ifo->vts_ptt_srpt || !ifo->vts_pgcit)
    throw DiscError("VTS_" + std::to_string(v) + "_0.IFO does not open");
  const int chains = ifo->vts_pgcit->nr_of_pgci_srp;
  // The chains each title plays (by number, 1-based).
  std::vector<std::vector<int>> chainsOf(disc.titles.size());
  for (size_t i = 0; i < disc.titles.size(); ++i) {
    const TitleInfo& t = disc.titles[i];
    if (t.vts != v || t.ttn < 1 || t.ttn > ifo->vts_ptt_srpt->nr_of_srpts) continue;
    const ttu_t& ttu = ifo->vts_ptt_srpt->title[t.ttn - 1];
    for (int c = 0; c < ttu.nr_of_ptts; ++c) {
      const int n = ttu.ptt[c].pgcn;
      if (n >= 1 && n <= chains && std::find(chainsOf[i].begin(), chainsOf[i].end(), n) == chainsOf[i].end())
        chainsOf[i].push_back(n);
    }
  }
  auto cellsOf = [&](int n) -> std::pair<const cell_playback_t*, int> {
    const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[n - 1].pgc;
    if (!pgc || !pgc->cell_playback) return {nullptr, 0};
    return {pgc->cell_playback, pgc->nr_of_cells};
  };
  // The streams whose packs stay in each cell: those of the titles copied whole that play it (all
  // of them in an angle block, whose units are copied as they are).
  struct Cell {
    uint32_t first, last;
    uint8_t keep;
  };
  std::vector<Cell> cells;
  for (size_t i = 0; i < disc.titles.size(); ++i)
    for (int n : chainsOf[i]) {
      const auto [cell, count] = cellsOf(n);
      for (int k = 0; k < count; ++k) {
        const bool angle = cell[k].block_mode != 0 || cell[k].block_type != 0;
        cells.push_back({cell[k].first_sector, cell[k].last_sector,
                         static_cast<uint8_t>(angle        ? 0xFF
                                              : stubbed[i] ? 0
                                                           : choice[i])});
      }
    }
  auto keptIn = [&](uint32_t first, uint32_t last) {
    uint8_t k = 0;
    for (const Cell& c : cells)
      if (c.first <= last && first <= c.last) k |= c.keep;
    return static_cast<uint8_t>(k & ts.keepAudio);
  };
  ts.unitAudio.assign(ts.vobus.size(), ts.keepAudio);
  for (size_t u = 0; u < ts.vobus.size(); ++u) {
    const uint32_t start = ts.vobus[u];
    bool played = false;
    for (const Cell& c : cells) played = played || (c.first <= start && start <= c.last);
    if (played) ts.unitAudio[u] = keptIn(start, start);
  }
  // Each chain: the streams its titles keep that stay in a cell it plays; a chain no title plays
  // keeps those of the set.
  ts.chainAudio.assign(static_cast<size_t>(chains), ts.keepAudio);
  std::vector<bool> seen(static_cast<size_t>(chains), false);
  for (size_t i = 0; i < disc.titles.size(); ++i)
    for (int n : chainsOf[i]) {
      const auto [cell, count] = cellsOf(n);
      uint8_t stays = 0;
      for (int k = 0; k < count; ++k) stays |= keptIn(cell[k].first_sector, cell[k].last_sector);
      const size_t at = static_cast<size_t>(n - 1);
      const uint8_t mine = static_cast<uint8_t>(choice[i] & (stays | ~named));
      ts.chainAudio[at] = seen[at] ? static_cast<uint8_t>(ts.chainAudio[at] | mine) : mine;
      seen[at] = true;
    }
  // A title copied whole that leaves a stream out whose packs stay in a cell it shares.
  for (size_t i = 0; notes && i < disc.titles.size(); ++i) {
    const TitleInfo& t = disc.titles[i];
    if (t.vts != v || stubbed[i]) continue;
    for (const AudioTrack& a : t.audio) {
      const uint8_t bit = static_cast<uint8_t>(1u << a.stream);
      if (choice[i] & bit) continue;
      std::vector<int> with;
      for (size_t j = 0; j < disc.titles.size(); ++j) {
        if (j == i || disc.titles[j].vts != v || stubbed[j] || !(choice[j] & bit)) continue;
        bool shared = false;
        for (int n : chainsOf[i])
          for (int m : chainsOf[j]) {
            const auto [ci, ni] = cellsOf(n);
            const auto [cj, nj] = cellsOf(m);
            for (int x = 0; x < ni; ++x)
              for (int y = 0; y < nj; ++y)
                shared = shared ||
                         (ci[x].first_sector <= cj[y].last_sector && cj[y].first_sector <= ci[x].last_sector);
          }
        if (shared) with.push_back(static_cast<int>(j) + 1);
      }
      if (with.empty()) continue;
      std::string titles;
      for (int w : with) titles += (titles.empty() ? "" : ", ") + std::to_string(w);
      const char lang[3] = {static_cast<char>(a.language >> 8), static_cast<char>(a.language & 0xFF), 0};
      notes->push_back(
          "title " + std::to_string(i + 1) + " leaves out audio stream " + std::to_string(a.stream + 1) +
          " (" + (a.language ? std::string(lang) : std::string("--")) + "/" + a.codec +
          "), but its packs stay in the cells it shares with title" + (with.size() > 1 ? "s " : " ") +
          titles + ", which keep" + (with.size() > 1 ? "" : "s") + " it");
    }
  }
}

}  // namespace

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
    std::vector<std::string> notes;
    ChooseAudio(r, settings, disc, stubbed, ts, &notes);
    for (const std::string& note : notes) job.Tell(note);
    if (ts.ifo.size() > 0x200 && (ts.ifo[0x200] >> 4 & 3) == 0) ts.fps = 30000.0 / 1001;  // NTSC
    if (ts.vobus.empty() && ts.titleSectors)
      throw DiscError("title set " + std::to_string(v) + " has no VOBU address map");
    TraceTime("survey of vts " + std::to_string(v));
    Survey(settings, ts);
    job.ReportState(kStateOpening + v * 100 / (disc.titleSets + 1));
  }
  return sets;
}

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

}  // namespace koa::engine::squeezing
