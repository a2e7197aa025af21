#include "engine/dvd/structure_check.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/dvd/pack.h"
#include "engine/dvd/vobu.h"

namespace koa::engine {
namespace {

void Quiet(void*, dvd_logger_level_t, const char*, va_list) {}
const dvd_logger_cb kQuiet = {&Quiet};

struct Fault {
  std::string what;
};

// Offsets in the DSI of a NAV pack (the first video time and the end time of its VOB).
constexpr size_t kDsiVobStartPtm = 0x433, kDsiVobEndPtm = 0x437;

std::string Where(int vts, bool menu) {
  return (vts == 0 ? std::string("VIDEO_TS") : "VTS_" + std::to_string(vts)) + (menu ? " menus" : " titles");
}

std::string Time(int64_t ticks) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(ticks) / 90000);
  return b;
}

// A BCD playback time in 90 kHz ticks (frames at 25 or 30 per second, as players count them).
int64_t Ticks(const dvd_time_t& t) {
  auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); };
  const int64_t seconds = bcd(t.hour) * 3600 + bcd(t.minute) * 60 + bcd(t.second);
  const int frames = ((t.frame_u & 0x30) >> 4) * 10 + (t.frame_u & 0x0F);
  return seconds * 90000 + frames * ((t.frame_u & 0x80) ? 3000 : 3600);
}

struct DvdFileCloser {
  void operator()(dvd_file_t* f) const { DVDCloseFile(f); }
};

// Where the n-th reference frame of a unit's video ends: the pack holding its last byte, and the
// pack holding the start code after it (an authoring tool may name either).
struct RefEnd {
  uint32_t first = 0, last = 0;
};

std::vector<RefEnd> ReferenceEnds(const std::vector<uint8_t>& es, const std::vector<size_t>& esStart,
                                  const std::vector<uint32_t>& packOf) {
  struct Pic {
    size_t end = 0, next = 0;
    int type = 0, structure = 3;
  };
  std::vector<Pic> pics;
  const size_t n = es.size();
  bool inPicture = false, inSlices = false;
  Pic cur;
  int refFields = 0;  // reference pictures ended so far, a frame counting as two fields
  for (size_t i = 0; i + 3 < n; ++i) {
    // Start codes found by their 0x01 byte.
    const void* one = std::memchr(es.data() + i + 2, 1, n - 1 - (i + 2));
    if (!one) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(one) - es.data()) - 2;
    if (es[i] != 0 || es[i + 1] != 0) continue;
    const uint8_t code = es[i + 3];
    if (code >= 0x01 && code <= 0xAF) {
      inSlices = true;
    } else {
      if (inPicture && inSlices) {
        cur.end = i;
        cur.next = i;
        pics.push_back(cur);
        inPicture = false;
        if (cur.type == 1 || cur.type == 2) refFields += cur.structure == 3 ? 2 : 1;
        if (refFields >= 6) break;  // three reference frames have ended: the rest is not needed
      }
      inSlices = false;
      if (code == 0x00) {
        cur = Pic{};
        inPicture = true;
        if (i + 5 < n) cur.type = (es[i + 5] >> 3) & 7;
      } else if (code == 0xB5 && inPicture && i + 6 < n && (es[i + 4] >> 4) == 8) {
        cur.structure = es[i + 6] & 3;
      }
    }
    i += 2;
  }
  if (inPicture && inSlices) {
    cur.end = n;
    cur.next = n;
    pics.push_back(cur);
  }
  auto pack = [&](size_t byte) {
    const size_t j =
        static_cast<size_t>(std::upper_bound(esStart.begin(), esStart.end(), byte) - esStart.begin()) - 1;
    return packOf[j];
  };
  std::vector<RefEnd> out;
  for (size_t k = 0; k < pics.size() && out.size() < 3; ++k) {
    if (pics[k].type != 1 && pics[k].type != 2) continue;
    size_t last = k;
    // The two fields of a reference frame count once.
    if (pics[k].structure != 3 && k + 1 < pics.size() && pics[k + 1].structure != 3 &&
        (pics[k + 1].type == 1 || pics[k + 1].type == 2))
      last = k + 1;
    const Pic& p = pics[last];
    RefEnd r;
    r.first = pack(p.end ? p.end - 1 : 0);
    r.last = p.next < n ? pack(std::min(p.next + 3, n - 1)) : packOf.back();
    out.push_back(r);
    k = last;
  }
  return out;
}

struct Unit {
  uint32_t start = 0, end = 0;  // sectors, end one past
  uint32_t sPtm = 0, ePtm = 0;
  uint32_t vobStart = 0, vobEnd = 0;
};

void CheckPgc(const pgc_t* pgc, const std::string& where, const c_adt_t* cadt,
              const std::set<uint32_t>& starts, const std::map<uint32_t, Unit>& units, uint32_t sectors) {
  if (!pgc) return;
  if (pgc->nr_of_programs && !pgc->program_map) throw Fault{where + ": no program map"};
  for (int p = 0; p < pgc->nr_of_programs; ++p) {
    const int cell = pgc->program_map[p];
    if (cell < 1 || cell > pgc->nr_of_cells || (p > 0 && cell <= pgc->program_map[p - 1]))
      throw Fault{where + " program " + std::to_string(p + 1) + ": starts at cell " + std::to_string(cell) +
                  ", which is not a cell of its own"};
  }
  if (!pgc->cell_playback) return;
  for (int c = 0; c < pgc->nr_of_cells; ++c) {
    const cell_playback_t& cp = pgc->cell_playback[c];
    const std::string at = where + " cell " + std::to_string(c + 1);
    if (!starts.count(cp.first_sector) || !starts.count(cp.last_vobu_start_sector) ||
        cp.last_sector >= sectors || cp.last_vobu_start_sector > cp.last_sector ||
        cp.first_sector > cp.last_vobu_start_sector)
      throw Fault{at + " does not lie on VOBU starts"};
    // The cell is the one the cell address table holds under its VOB and cell number.
    if (cadt && pgc->cell_position) {
      const cell_position_t& pos = pgc->cell_position[c];
      const size_t n = (cadt->last_byte + 1 - 8) / 12;
      uint32_t lo = UINT32_MAX, hi = 0;
      for (size_t i = 0; i < n; ++i) {
        const cell_adr_t& a = cadt->cell_adr_table[i];
        if (a.vob_id != pos.vob_id_nr || a.cell_id != pos.cell_nr) continue;
        lo = std::min(lo, a.start_sector);
        hi = std::max(hi, a.last_sector);
      }
      if (lo == UINT32_MAX)
        throw Fault{at + ": names VOB " + std::to_string(pos.vob_id_nr) + " cell " +
                    std::to_string(pos.cell_nr) + ", which the cell address table does not hold"};
      if (cp.block_mode == 0 && (lo != cp.first_sector || hi != cp.last_sector))
        throw Fault{at + ": plays sectors " + std::to_string(cp.first_sector) + "-" +
                    std::to_string(cp.last_sector) + " but VOB " + std::to_string(pos.vob_id_nr) + " cell " +
                    std::to_string(pos.cell_nr) + " lies at " + std::to_string(lo) + "-" +
                    std::to_string(hi)};
    }
    // Its playback time is the time its units cover (interleaved cells hold other angles' units).
    if (cp.block_mode == 0 && !cp.interleaved) {
      int64_t covered = 0;
      for (auto it = units.find(cp.first_sector); it != units.end() && it->first <= cp.last_sector; ++it)
        covered += int64_t{it->second.ePtm} - int64_t{it->second.sPtm};
      const int64_t stated = Ticks(cp.playback_time);
      const int64_t slack = 2 * 3600 + stated / 500;
      if (covered - stated > slack || stated - covered > slack)
        throw Fault{at + ": its playback time is " + Time(stated) + " but its units last " + Time(covered)};
    }
  }
}

void CheckDomain(dvd_reader_t* dvd, int vts, bool menu, ifo_handle_t* ifo) {
  const dvd_read_domain_t domain = menu ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS;
  const vobu_admap_t* admap = menu ? ifo->menu_vobu_admap : ifo->vts_vobu_admap;
  const c_adt_t* cadt = menu ? ifo->menu_c_adt : ifo->vts_c_adt;
  const std::string where = Where(vts, menu);
  dvd_stat_t st;
  const bool hasVobs = DVDFileStat(dvd, vts, domain, &st) == 0 && st.size > 0;
  if (!hasVobs) {
    if (cadt && cadt->nr_of_vobs) throw Fault{where + ": cells without VOBs"};
    return;
  }
  const uint32_t sectors = static_cast<uint32_t>(st.size / kSectorSize);
  if (!admap) throw Fault{where + ": no VOBU address map"};
  const size_t n = (admap->last_byte + 1 - 4) / 4;
  std::unique_ptr<dvd_file_t, DvdFileCloser> f(DVDOpenFile(dvd, vts, domain));
  if (!f) throw Fault{where + ": VOBs do not open"};
  std::set<uint32_t> starts;
  std::map<uint32_t, Unit> units;
  std::vector<uint8_t> buf;
  uint32_t expected = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = admap->vobu_start_sectors[i];
    const std::string at = where + ": VOBU " + std::to_string(i) + " at sector " + std::to_string(s);
    if (s != expected) throw Fault{at + ": the chain expected sector " + std::to_string(expected)};
    buf.resize(kSectorSize);
    if (s >= sectors || DVDReadBlocks(f.get(), static_cast<int>(s), 1, buf.data()) != 1)
      throw Fault{at + ": outside the VOBs"};
    if (ParsePack(buf.data()).kind != PackKind::kNav) throw Fault{at + ": not a NAV pack"};
    const uint32_t named = Be32(buf.data() + nav::kDsiLbn);
    if (Be32(buf.data() + nav::kPciLbn) != s || named != s)
      throw Fault{at + ": the NAV pack names sector " + std::to_string(named)};
    const uint32_t ea = Be32(buf.data() + nav::kDsiVobuEa);
    if (uint64_t{s} + ea >= sectors) throw Fault{at + ": the unit ends after the VOBs"};
    expected = s + ea + 1;
    starts.insert(s);
    Unit u;
    u.start = s;
    u.end = expected;
    u.sPtm = Be32(buf.data() + nav::kPciStartPtm);
    u.ePtm = Be32(buf.data() + nav::kPciEndPtm);
    u.vobStart = Be32(buf.data() + kDsiVobStartPtm);
    u.vobEnd = Be32(buf.data() + kDsiVobEndPtm);
    if (u.ePtm < u.sPtm) throw Fault{at + ": it ends before it starts"};
    // The reference-picture ends against the video the unit holds.
    buf.resize(size_t{ea + 1} * kSectorSize);
    if (ea && DVDReadBlocks(f.get(), static_cast<int>(s + 1), ea, buf.data() + kSectorSize) !=
                  static_cast<ssize_t>(ea))
      throw Fault{at + ": the unit cannot be read"};
    std::vector<uint8_t> es;
    std::vector<size_t> esStart;
    std::vector<uint32_t> packOf;
    bool scrambled = false;
    for (uint32_t k = 1; k <= ea; ++k) {
      const PackInfo p = ParsePack(buf.data() + size_t{k} * kSectorSize);
      if (p.kind != PackKind::kVideo) continue;
      scrambled = scrambled || p.first.scrambling != 0;
      esStart.push_back(es.size());
      packOf.push_back(k);
      const uint8_t* d = buf.data() + size_t{k} * kSectorSize + p.first.payloadOffset;
      es.insert(es.end(), d, d + p.first.payloadLength);
    }
    if (!es.empty() && !scrambled) {
      const std::vector<RefEnd> ends = ReferenceEnds(es, esStart, packOf);
      for (size_t r = 0; r < ends.size(); ++r) {
        const uint32_t got = Be32(buf.data() + nav::kDsiRefEa + 4 * r);
        if (got < ends[r].first || got > ends[r].last)
          throw Fault{at + ": reference picture " + std::to_string(r + 1) + " ends at pack " +
                      std::to_string(ends[r].first) + " but the NAV pack says " + std::to_string(got)};
      }
    }
    units[s] = u;
  }
  if (expected != sectors)
    throw Fault{where + ": the VOBU chain ends at sector " + std::to_string(expected) + " of " +
                std::to_string(sectors)};
  if (cadt) {
    const size_t cells = (cadt->last_byte + 1 - 8) / 12;
    for (size_t i = 0; i < cells; ++i) {
      const cell_adr_t& c = cadt->cell_adr_table[i];
      if (!starts.count(c.start_sector) || c.last_sector >= sectors || c.last_sector < c.start_sector ||
          (starts.count(c.last_sector + 1) == 0 && c.last_sector + 1 != sectors))
        throw Fault{where + ": cell " + std::to_string(c.vob_id) + "/" + std::to_string(c.cell_id) +
                    " does not lie on VOBU bounds"};
    }
    // Inside a cell the time runs on from unit to unit, and a VOB ends when its last unit does. A cell
    // boundary may jump: authoring tools join separately encoded files there (dvdauthor leaves a
    // frame's gap), and players take a new time base at every cell.
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> vobs;  // VOB id: first and last sector
    for (size_t i = 0; i < cells; ++i) {
      const cell_adr_t& c = cadt->cell_adr_table[i];
      auto [it, fresh] = vobs.try_emplace(c.vob_id, c.start_sector, c.last_sector);
      if (!fresh) {
        it->second.first = std::min(it->second.first, c.start_sector);
        it->second.second = std::max(it->second.second, c.last_sector);
      }
      const Unit* prev = nullptr;
      for (auto u = units.find(c.start_sector); u != units.end() && u->first <= c.last_sector; ++u) {
        if (prev && u->second.sPtm != prev->ePtm && u->second.vobEnd)
          throw Fault{where + ": cell " + std::to_string(c.vob_id) + "/" + std::to_string(c.cell_id) +
                      " unit at sector " + std::to_string(u->second.start) + " starts at " +
                      Time(u->second.sPtm) + " where the unit before ended at " + Time(prev->ePtm)};
        prev = &u->second;
      }
    }
    for (const auto& [id, range] : vobs) {
      auto last = units.upper_bound(range.second);
      if (last == units.begin()) continue;
      const Unit& u = std::prev(last)->second;
      if (u.start < range.first) continue;
      if (u.vobEnd && u.ePtm != u.vobEnd)
        throw Fault{where + ": VOB " + std::to_string(id) + " ends at " + Time(u.ePtm) +
                    " but its NAV packs say " + Time(u.vobEnd)};
    }
  }
  if (!menu) {
    const pgcit_t* pgcit = ifo->vts_pgcit;
    if (pgcit)
      for (int i = 0; i < pgcit->nr_of_pgci_srp; ++i)
        CheckPgc(pgcit->pgci_srp[i].pgc, where + ": program chain " + std::to_string(i + 1), cadt, starts,
                 units, sectors);
  } else if (ifo->pgci_ut) {
    for (int l = 0; l < ifo->pgci_ut->nr_of_lus; ++l) {
      const pgcit_t* pgcit = ifo->pgci_ut->lu[l].pgcit;
      if (!pgcit) continue;
      for (int i = 0; i < pgcit->nr_of_pgci_srp; ++i)
        CheckPgc(pgcit->pgci_srp[i].pgc, where + ": program chain " + std::to_string(i + 1), cadt, starts,
                 units, sectors);
    }
  }
  if (!menu && ifo->vts_tmapt && ifo->vts_pgcit)
    for (int t = 0; t < ifo->vts_tmapt->nr_of_tmaps; ++t) {
      const vts_tmap_t& m = ifo->vts_tmapt->tmap[t];
      const pgc_t* pgc = t < ifo->vts_pgcit->nr_of_pgci_srp ? ifo->vts_pgcit->pgci_srp[t].pgc : nullptr;
      const std::string at = where + ": time map " + std::to_string(t + 1);
      if (m.nr_of_entries && m.tmu == 0) throw Fault{at + ": no time unit"};
      if (pgc && m.nr_of_entries &&
          int64_t{m.nr_of_entries} * m.tmu * 90000 > Ticks(pgc->playback_time) + 90000)
        throw Fault{at + ": " + std::to_string(m.nr_of_entries) + " entries of " + std::to_string(m.tmu) +
                    " s outrun its program chain of " + Time(Ticks(pgc->playback_time))};
      uint32_t last = 0;
      for (int e = 0; e < m.nr_of_entries; ++e) {
        const uint32_t s = m.map_ent[e] & 0x7FFFFFFF;
        const std::string entry = at + " entry " + std::to_string(e + 1);
        if (!starts.count(s)) throw Fault{entry + " is not a VOBU start"};
        if (pgc && pgc->cell_playback &&
            std::none_of(pgc->cell_playback, pgc->cell_playback + pgc->nr_of_cells,
                         [&](const cell_playback_t& c) { return c.first_sector <= s && s <= c.last_sector; }))
          throw Fault{entry + " lies outside its program chain's cells"};
        if (s < last && pgc && pgc->nr_of_cells == 1) throw Fault{entry + " goes back"};
        last = s;
      }
    }
}

// The chapters of every title lead to programs that exist, and those of a title played as one
// program chain stay in that chain.
void CheckTitles(ifo_handle_t* vmg, ifo_handle_t* ifo, int vts) {
  if (!ifo->vts_ptt_srpt || !ifo->vts_pgcit) return;
  for (int i = 0; i < vmg->tt_srpt->nr_of_srpts; ++i) {
    const title_info_t& t = vmg->tt_srpt->title[i];
    if (t.title_set_nr != vts) continue;
    const std::string at = "title " + std::to_string(i + 1);
    if (t.vts_ttn < 1 || t.vts_ttn > ifo->vts_ptt_srpt->nr_of_srpts)
      throw Fault{at + ": no such title in VTS_" + std::to_string(vts)};
    const ttu_t& ttu = ifo->vts_ptt_srpt->title[t.vts_ttn - 1];
    int pgcn = 0, pgn = 0;
    for (int c = 0; c < ttu.nr_of_ptts; ++c) {
      const ptt_info_t& p = ttu.ptt[c];
      const std::string ch = at + " chapter " + std::to_string(c + 1);
      if (p.pgcn < 1 || p.pgcn > ifo->vts_pgcit->nr_of_pgci_srp || !ifo->vts_pgcit->pgci_srp[p.pgcn - 1].pgc)
        throw Fault{ch + ": no program chain " + std::to_string(p.pgcn)};
      const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[p.pgcn - 1].pgc;
      if (p.pgn < 1 || p.pgn > pgc->nr_of_programs)
        throw Fault{ch + ": program chain " + std::to_string(p.pgcn) + " has no program " +
                    std::to_string(p.pgn)};
      if (!t.pb_ty.multi_or_random_pgc_title && c > 0 && (p.pgcn != pgcn || p.pgn <= pgn))
        throw Fault{ch + ": leads to program " + std::to_string(p.pgn) + " of program chain " +
                    std::to_string(p.pgcn) + ", outside its title's chain " + std::to_string(pgcn)};
      if (c == 0) pgcn = p.pgcn;
      pgn = p.pgn;
    }
  }
}

struct IfoCloser {
  void operator()(ifo_handle_t* h) const { ifoClose(h); }
};
using Ifo = std::unique_ptr<ifo_handle_t, IfoCloser>;

}  // namespace

std::string CheckDvdStructure(const std::string& path) {
  dvd_reader_t* dvd = DVDOpen2(nullptr, &kQuiet, path.c_str());
  if (!dvd) return "no DVD-Video structure in " + path;
  std::string fault;
  try {
    Ifo vmg(ifoOpen(dvd, 0));
    if (!vmg || !vmg->vmgi_mat || !vmg->tt_srpt) throw Fault{"VIDEO_TS.IFO does not open"};
    const int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
    CheckDomain(dvd, 0, true, vmg.get());
    for (int i = 0; i < vmg->tt_srpt->nr_of_srpts; ++i) {
      const title_info_t& t = vmg->tt_srpt->title[i];
      if (t.title_set_nr < 1 || t.title_set_nr > sets)
        throw Fault{"title " + std::to_string(i + 1) + ": no title set"};
    }
    for (int v = 1; v <= sets; ++v) {
      Ifo ifo(ifoOpen(dvd, v));
      if (!ifo) throw Fault{"VTS_" + std::to_string(v) + "_0.IFO does not open"};
      CheckDomain(dvd, v, true, ifo.get());
      CheckDomain(dvd, v, false, ifo.get());
      CheckTitles(vmg.get(), ifo.get(), v);
    }
  } catch (const Fault& f) {
    fault = f.what;
  }
  DVDClose(dvd);
  return fault;
}

}  // namespace koa::engine
