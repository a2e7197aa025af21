#include "engine/dvd/structure_check.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/dvd/ifo_check.h"
#include "engine/dvd/core_count.h"
#include "engine/dvd/disc.h"
#include "engine/dvd/disc_probe.h"
#include "engine/dvd/dvd_files.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/vobu.h"
#include "requant/slice/start_code.h"

namespace koa::engine {
namespace {

void Quiet(void*, dvd_logger_level_t, const char*, va_list) {}
const dvd_logger_cb kQuiet = {&Quiet};

struct Fault {
  std::string what;
};

// How far a unit inside a cell may start from where the unit before it ended, in 90 kHz ticks:
// 0.7 s, the longest time a program stream may go without a time stamp, within which decoders
// follow a stream's clock without being told of a break (where parts were joined the step is a
// few frames, the difference of their audio and video lengths).
constexpr int64_t kJoinTicks = 63000;

// Offsets in the DSI of a NAV pack (the first video time and the end time of its VOB).
constexpr size_t kDsiVobStartPtm = 0x433, kDsiVobEndPtm = 0x437;

std::string Where(int vts, bool menu) {
  return (vts == 0 ? std::string("VIDEO_TS") : "VTS_" + std::to_string(vts)) + (menu ? " menus" : " titles");
}

// A VOB set's tables, named by the file that holds them ("VTS_1 titles, VTS_01_0.IFO").
std::string InIfo(int vts, bool menu) {
  return Where(vts, menu) + ", " + dvd::IfoName(vts);
}

// The file k (0-based) of a VOB set: the menus are one file, the titles up to nine.
std::string VobName(int vts, bool menu, size_t k) {
  if (menu) return SetName(vts, vts ? "0.VOB" : "VOB");
  return SetName(vts, std::to_string(k + 1) + ".VOB");
}

// Sector s of a VOB set whose files have the sizes `parts`, named by its file and the byte in it
// ("VTS_1 titles, VTS_01_2.VOB at byte 10240"); a sector past them all lies past the last file.
std::string InVob(int vts, bool menu, const std::vector<uint64_t>& parts, uint32_t s) {
  uint64_t first = 0;  // the set's sector where file k starts
  size_t k = 0;
  for (; k + 1 < parts.size() && s >= first + parts[k] / kSectorSize; ++k) first += parts[k] / kSectorSize;
  return Where(vts, menu) + ", " + VobName(vts, menu, k) + " at byte " +
         std::to_string((uint64_t{s} - first) * kSectorSize);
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

// Where the n-th reference frame of a unit's video ends: the pack holding its last byte, and the
// pack holding the start code after it (an authoring tool may name either).
struct RefEnd {
  uint32_t first = 0, last = 0;
};

// Finds the ends of the first three reference pictures of a unit's video. The video is fed as it
// is gathered, pack by pack: scanning stops once three reference frames have ended, so the rest of
// the unit's video is neither gathered nor scanned.
class RefScan {
 public:
  void Reset() { *this = RefScan(); }

  // Scans es on from where the last call stopped. `whole`: es holds all of the unit's video.
  // Returns true when the ends are known.
  bool Feed(const std::vector<uint8_t>& es, bool whole) {
    const size_t n = es.size();
    size_t i = i_;
    while (!done_ && i + 3 < n) {
      const size_t at = static_cast<size_t>(requant::FindStartCode(es.data() + i, es.data() + n) - es.data());
      if (at + 3 >= n) {  // none whose code byte is here yet
        i = std::max(i, std::min(at, n - 2));
        break;
      }
      i = at;
      // Until the video is whole, a start code is taken only with the bytes after it that tell
      // its picture's type and structure.
      if (!whole && i + 7 >= n) break;
      const uint8_t code = es[i + 3];
      if (code >= 0x01 && code <= 0xAF) {
        inSlices_ = true;
      } else {
        if (inPicture_ && inSlices_) {
          cur_.end = i;
          cur_.next = i;
          pics_.push_back(cur_);
          inPicture_ = false;
          if (cur_.type == 1 || cur_.type == 2) refFields_ += cur_.structure == 3 ? 2 : 1;
          if (refFields_ >= 6) done_ = true;  // three reference frames have ended
        }
        inSlices_ = false;
        if (code == 0x00) {
          cur_ = Pic{};
          inPicture_ = true;
          if (i + 5 < n) cur_.type = (es[i + 5] >> 3) & 7;
        } else if (code == 0xB5 && inPicture_ && i + 6 < n && (es[i + 4] >> 4) == 8) {
          cur_.structure = es[i + 6] & 3;
        }
      }
      i += 3;
    }
    i_ = i;
    if (!done_ && whole) {
      if (inPicture_ && inSlices_) {
        cur_.end = n;
        cur_.next = n;
        pics_.push_back(cur_);
      }
      done_ = true;
    }
    return done_;
  }

  // The ends, once Feed returned true, in packs: packOf[j] is the pack of the j-th piece of the
  // video, which starts at es byte esStart[j]; n is es's size.
  std::vector<RefEnd> Ends(const std::vector<size_t>& esStart, const std::vector<uint32_t>& packOf,
                           size_t n) const {
    auto pack = [&](size_t byte) {
      const size_t j =
          static_cast<size_t>(std::upper_bound(esStart.begin(), esStart.end(), byte) - esStart.begin()) - 1;
      return packOf[j];
    };
    std::vector<RefEnd> out;
    for (size_t k = 0; k < pics_.size() && out.size() < 3; ++k) {
      if (pics_[k].type != 1 && pics_[k].type != 2) continue;
      size_t last = k;
      // The two fields of a reference frame count once.
      if (pics_[k].structure != 3 && k + 1 < pics_.size() && pics_[k + 1].structure != 3 &&
          (pics_[k + 1].type == 1 || pics_[k + 1].type == 2))
        last = k + 1;
      const Pic& p = pics_[last];
      RefEnd r;
      r.first = pack(p.end ? p.end - 1 : 0);
      r.last = p.next < n ? pack(std::min(p.next + 3, n - 1)) : packOf.back();
      out.push_back(r);
      k = last;
    }
    return out;
  }

 private:
  struct Pic {
    size_t end = 0, next = 0;
    int type = 0, structure = 3;
  };
  std::vector<Pic> pics_;
  Pic cur_;
  bool inPicture_ = false, inSlices_ = false, done_ = false;
  int refFields_ = 0;  // reference pictures ended so far, a frame counting as two fields
  size_t i_ = 0;
};

struct Unit {
  uint32_t start = 0, end = 0;  // sectors, end one past
  uint32_t sPtm = 0, ePtm = 0;
  uint32_t vobStart = 0, vobEnd = 0;
};

// A cell of a program chain whose sectors do not lie on unit starts inside the VOB set.
bool PlaybackOffUnits(const cell_playback_t& cp, const std::set<uint32_t>& starts, uint32_t sectors) {
  return !starts.count(cp.first_sector) || !starts.count(cp.last_vobu_start_sector) ||
         cp.last_sector >= sectors || cp.last_vobu_start_sector > cp.last_sector ||
         cp.first_sector > cp.last_vobu_start_sector;
}

// A cell of the cell address table that does not start at a unit and end where a unit (or the VOB
// set) ends.
bool AddressOffUnits(const cell_adr_t& c, const std::set<uint32_t>& starts, uint32_t sectors) {
  return !starts.count(c.start_sector) || c.last_sector >= sectors || c.last_sector < c.start_sector ||
         (starts.count(c.last_sector + 1) == 0 && c.last_sector + 1 != sectors);
}

size_t AddressCount(const c_adt_t& cadt) {
  return (cadt.last_byte + 1 - 8) / 12;
}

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
    if (PlaybackOffUnits(cp, starts, sectors)) throw Fault{at + " does not lie on VOBU starts"};
    // The cell is the one the cell address table holds under its VOB and cell number.
    if (cadt && pgc->cell_position) {
      const cell_position_t& pos = pgc->cell_position[c];
      const size_t n = AddressCount(*cadt);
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
      // The steps at joins inside the cell (see CheckCellTimes) count: a player holds a picture over
      // a gap and plays an overlap out.
      int64_t covered = 0;
      const Unit* prev = nullptr;
      for (auto it = units.find(cp.first_sector); it != units.end() && it->first <= cp.last_sector; ++it) {
        const Unit& u = it->second;
        covered += int64_t{u.ePtm} - int64_t{u.sPtm};
        if (prev && std::abs(int64_t{u.sPtm} - int64_t{prev->ePtm}) <= kJoinTicks)
          covered += int64_t{u.sPtm} - int64_t{prev->ePtm};
        prev = &u;
      }
      const int64_t stated = Ticks(cp.playback_time);
      const int64_t slack = 2 * 3600 + stated / 500;
      if (covered - stated > slack || stated - covered > slack)
        throw Fault{at + ": its playback time is " + Time(stated) + " but its units last " + Time(covered)};
    }
  }
}

// What reading one unit found: the fields of its NAV pack, or the fault of the unit alone (the
// words that follow its place).
struct UnitScan {
  Unit unit;
  uint32_t ea = 0;  // the unit's end address: its last sector, counted from its NAV pack
  std::string fault;
};

// The sectors of a VOB set, read ahead in large blocks into a buffer of the thread's.
class Blocks {
 public:
  Blocks(dvd_file_t* file, uint32_t sectors, std::vector<uint8_t>& buf)
      : file_(file), sectors_(sectors), buf_(buf) {}

  // n sectors from s, or null when they cannot be read.
  const uint8_t* Get(uint32_t s, uint32_t n) {
    if (s >= first_ && uint64_t{s} + n <= uint64_t{first_} + count_)
      return buf_.data() + size_t{s - first_} * kSectorSize;
    uint32_t want = n;
    if (s < sectors_) want = std::max(n, std::min(kReadAhead, sectors_ - s));
    if (Read(s, want) || (want != n && Read(s, n))) return buf_.data();
    count_ = 0;
    return nullptr;
  }

 private:
  // 512 KB: sequential reads of that size go as fast from a drive or a file as larger ones, and
  // every page of a fresh buffer costs a page fault when first written (on some virtual machines
  // tens of microseconds each: a 4 MB buffer cost a short title's check 0.03 s).
  static constexpr uint32_t kReadAhead = 256;

  bool Read(uint32_t s, uint32_t n) {
    if (buf_.size() < size_t{n} * kSectorSize) buf_.resize(size_t{n} * kSectorSize);
    if (DVDReadBlocks(file_, static_cast<int>(s), n, buf_.data()) != static_cast<ssize_t>(n)) return false;
    first_ = s;
    count_ = n;
    return true;
  }

  dvd_file_t* file_;
  uint32_t sectors_;
  std::vector<uint8_t>& buf_;
  uint32_t first_ = 0, count_ = 0;
};

// The video of a unit gathered as far as its first three reference pictures (a thread's buffers).
struct RefScratch {
  std::vector<uint8_t> es;
  std::vector<size_t> esStart;
  std::vector<uint32_t> packOf;
  RefScan refs;
};

// A thread's working buffers.
struct Scratch {
  std::vector<uint8_t> buf;
  RefScratch ref;
};

// A NAV pack that is none, or names another sector than its own, s.
std::string NavPackFault(const uint8_t* nav, uint32_t s) {
  if (ParsePack(nav).kind != PackKind::kNav) return ": not a NAV pack";
  const uint32_t named = Be32(nav + nav::kDsiLbn);
  if (Be32(nav + nav::kPciLbn) != s || named != s)
    return ": the NAV pack names sector " + std::to_string(named);
  return {};
}

// The reference-picture end addresses of a unit's NAV pack against the unit's video (`count`
// sectors, the NAV pack first). Its video is gathered only as far as its first three reference
// pictures.
std::string ReferenceEndFault(const uint8_t* unit, uint32_t count, RefScratch& w) {
  const uint32_t ea = count - 1;
  w.es.clear();
  w.esStart.clear();
  w.packOf.clear();
  w.refs.Reset();
  bool scrambled = false, known = false;
  uint32_t k = 1;
  auto scrambledFrom = [&](uint32_t from) {
    for (uint32_t j = from; j <= ea; ++j) {
      const PackInfo p = ParsePack(unit + size_t{j} * kSectorSize);
      if (p.kind == PackKind::kVideo && p.first.scrambling != 0) return true;
    }
    return false;
  };
  for (uint32_t upTo = std::min<uint32_t>(ea, 64); !scrambled && !known; upTo = std::min(ea, upTo * 2)) {
    for (; k <= upTo; ++k) {
      const PackInfo p = ParsePack(unit + size_t{k} * kSectorSize);
      if (p.kind != PackKind::kVideo) continue;
      scrambled = scrambled || p.first.scrambling != 0;
      w.esStart.push_back(w.es.size());
      w.packOf.push_back(k);
      const uint8_t* d = unit + size_t{k} * kSectorSize + p.first.payloadOffset;
      w.es.insert(w.es.end(), d, d + p.first.payloadLength);
    }
    known = w.refs.Feed(w.es, k > ea);
  }
  // Scrambled video is not looked into.
  if (w.es.empty() || scrambled) return {};
  const std::vector<RefEnd> ends = w.refs.Ends(w.esStart, w.packOf, w.es.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    const uint32_t got = Be32(unit + nav::kDsiRefEa + 4 * i);
    if ((got < ends[i].first || got > ends[i].last) && !scrambledFrom(k))
      return ": reference picture " + std::to_string(i + 1) + " ends at pack " +
             std::to_string(ends[i].first) + " but the NAV pack says " + std::to_string(got);
  }
  return {};
}

// Reads the unit whose NAV pack the address map puts at sector s of a VOB set of `sectors` sectors:
// the NAV pack names its own sector, the unit ends inside the VOBs and can be read, and the
// reference-picture end addresses of the NAV pack match the unit's video.
UnitScan ScanUnit(Blocks& blocks, uint32_t s, uint32_t sectors, Scratch& w) {
  UnitScan r;
  const uint8_t* nav = s < sectors ? blocks.Get(s, 1) : nullptr;
  if (!nav) return {{}, 0, ": outside the VOBs"};
  if (std::string fault = NavPackFault(nav, s); !fault.empty()) return {{}, 0, fault};
  const uint32_t ea = Be32(nav + nav::kDsiVobuEa);
  if (uint64_t{s} + ea >= sectors) return {{}, 0, ": the unit ends after the VOBs"};
  r.ea = ea;
  r.unit.start = s;
  r.unit.end = s + ea + 1;
  r.unit.sPtm = Be32(nav + nav::kPciStartPtm);
  r.unit.ePtm = Be32(nav + nav::kPciEndPtm);
  r.unit.vobStart = Be32(nav + kDsiVobStartPtm);
  r.unit.vobEnd = Be32(nav + kDsiVobEndPtm);
  if (r.unit.ePtm < r.unit.sPtm) return {{}, 0, ": it ends before it starts"};
  const uint8_t* unit = blocks.Get(s, ea + 1);
  if (!unit) return {{}, 0, ": the unit cannot be read"};
  if (std::string fault = ReferenceEndFault(unit, ea + 1, w.ref); !fault.empty()) return {{}, 0, fault};
  return r;
}

// One VOB set (the menus or the titles of a title set, or the VMG's menus) and what reading its
// units found.
struct Domain {
  int vts = 0;
  bool menu = false;
  ifo_handle_t* ifo = nullptr;
  bool hasVobs = false;
  uint32_t sectors = 0;
  std::vector<uint64_t> parts;  // the sizes of its files
  std::vector<uint32_t> map;    // the VOBU address map's entries
  std::vector<UnitScan> scans;  // per entry; after a unit's fault the rest of its piece is unread
  std::atomic<bool> unopened{false};

  dvd_read_domain_t ReadDomain() const { return menu ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS; }
  const vobu_admap_t* Admap() const { return menu ? ifo->menu_vobu_admap : ifo->vts_vobu_admap; }
};

Domain& AddDomain(std::deque<Domain>& domains, dvd_reader_t* dvd, int vts, bool menu, ifo_handle_t* ifo) {
  Domain& d = domains.emplace_back();
  d.vts = vts;
  d.menu = menu;
  d.ifo = ifo;
  const FileStat stat = StatFile(dvd, vts, d.ReadDomain());
  d.hasVobs = stat.size > 0;
  d.parts = stat.parts.empty() || menu ? std::vector<uint64_t>{stat.size} : stat.parts;
  if (!d.hasVobs || !d.Admap()) return d;
  d.sectors = static_cast<uint32_t>(stat.size / kSectorSize);
  const vobu_admap_t* admap = d.Admap();
  d.map.assign(admap->vobu_start_sectors, admap->vobu_start_sectors + (admap->last_byte + 1 - 4) / 4);
  d.scans.resize(d.map.size());
  return d;
}

// Reads the units of every VOB set, in pieces of about 64 MB shared out among `threads` threads,
// each with a reader of its own.
// Returns false when goOn (asked before each unit) said to stop.
bool ScanUnits(const std::string& path, std::deque<Domain>& domains, int threads,
               const std::function<bool()>& goOn) {
  struct Piece {
    Domain* domain;
    size_t from, to;
  };
  constexpr uint32_t kPieceSectors = 32768;
  constexpr size_t kPieceUnits = 4096;
  std::vector<Piece> pieces;
  for (Domain& d : domains)
    for (size_t from = 0, i = 0; from < d.map.size(); from = i) {
      for (i = from + 1; i < d.map.size() && i - from < kPieceUnits; ++i)
        if (d.map[i] >= d.map[from] && d.map[i] - d.map[from] >= kPieceSectors) break;
      pieces.push_back({&d, from, i});
    }
  std::atomic<size_t> next{0};
  std::atomic<bool> halted{false};
  auto work = [&] {
    dvd_reader_t* dvd = DVDOpen2(nullptr, &kQuiet, path.c_str());
    Scratch w;
    for (size_t p; (p = next++) < pieces.size();) {
      Domain& d = *pieces[p].domain;
      const DvdFile f(dvd, d.vts, d.ReadDomain());
      if (!f.Get()) {
        d.unopened = true;
        continue;
      }
      Blocks blocks(f.Get(), d.sectors, w.buf);
      for (size_t i = pieces[p].from; i < pieces[p].to && !halted; ++i) {
        if (goOn && !goOn()) {
          halted = true;
          break;
        }
        d.scans[i] = ScanUnit(blocks, d.map[i], d.sectors, w);
        if (!d.scans[i].fault.empty()) break;
      }
    }
    if (dvd) DVDClose(dvd);
  };
  const size_t n = std::min(pieces.size(), static_cast<size_t>(std::max(threads, 1)));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < n; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return !halted;
}

// Inside a cell the time runs on from unit to unit (a cell boundary may jump: players take a new
// time base at every cell). Where separately encoded parts were joined into one stream (ffmpeg's
// concat, an editor's cut), the unit after the join may start a little before or after the unit
// before it ended; players hold a picture over such a gap or show the next ones a little late
// over such an overlap, and the copy carries the times as they are. Up to kJoinTicks either way it
// is a note; a unit further off, which no player follows, is damage.
void CheckCellTimes(const cell_adr_t& c, const std::map<uint32_t, Unit>& units,
                    const std::function<std::string(uint32_t)>& in, std::vector<std::string>* notes) {
  const Unit* prev = nullptr;
  const std::string cell = "cell " + std::to_string(c.vob_id) + "/" + std::to_string(c.cell_id);
  for (auto u = units.find(c.start_sector); u != units.end() && u->first <= c.last_sector; ++u) {
    const Unit& unit = u->second;
    if (prev && unit.sPtm != prev->ePtm && unit.vobEnd) {
      const int64_t off = int64_t{unit.sPtm} - int64_t{prev->ePtm};
      const std::string at = in(unit.start) + ": " + cell + " unit at sector " + std::to_string(unit.start);
      if (off > kJoinTicks || off < -kJoinTicks)
        throw Fault{at + " starts at " + Time(unit.sPtm) + " where the unit before ended at " +
                    Time(prev->ePtm)};
      if (notes)
        notes->push_back(at + " starts " + Time(off < 0 ? -off : off) + (off < 0 ? " before" : " after") +
                         " the unit before it ended (a join of separately encoded parts)");
    }
    prev = &unit;
  }
}

void CheckDomain(const Domain& d, std::vector<std::string>* notes) {
  const bool menu = d.menu;
  const ifo_handle_t* ifo = d.ifo;
  const c_adt_t* cadt = menu ? ifo->menu_c_adt : ifo->vts_c_adt;
  // A fault of the tables is named by the IFO, one of the units by the VOB file and byte where it
  // lies (a unit the address map puts past the VOBs, by the IFO).
  const std::string where = InIfo(d.vts, menu);
  const uint32_t sectors = d.sectors;
  auto in = [&](uint32_t s) { return s < sectors ? InVob(d.vts, menu, d.parts, s) : where; };
  if (!d.hasVobs) {
    if (cadt && cadt->nr_of_vobs) throw Fault{where + ": cells without VOBs"};
    return;
  }
  if (!d.Admap()) throw Fault{where + ": no VOBU address map"};
  if (d.unopened) throw Fault{Where(d.vts, menu) + ", " + VobName(d.vts, menu, 0) + ": VOBs do not open"};
  std::set<uint32_t> starts;
  std::map<uint32_t, Unit> units;
  uint32_t expected = 0;
  for (size_t i = 0; i < d.map.size(); ++i) {
    const uint32_t s = d.map[i];
    auto at = [&] { return in(s) + ": VOBU " + std::to_string(i) + " at sector " + std::to_string(s); };
    if (s != expected) throw Fault{at() + ": the chain expected sector " + std::to_string(expected)};
    const UnitScan& u = d.scans[i];
    if (!u.fault.empty()) throw Fault{at() + u.fault};
    expected = s + u.ea + 1;
    starts.insert(s);
    units[s] = u.unit;
  }
  if (expected != sectors)
    throw Fault{in(expected) + ": the VOBU chain ends at sector " + std::to_string(expected) + " of " +
                std::to_string(sectors)};
  if (cadt) {
    const size_t cells = AddressCount(*cadt);
    for (size_t i = 0; i < cells; ++i) {
      const cell_adr_t& c = cadt->cell_adr_table[i];
      if (AddressOffUnits(c, starts, sectors))
        throw Fault{where + ": cell " + std::to_string(c.vob_id) + "/" + std::to_string(c.cell_id) +
                    " does not lie on VOBU bounds"};
    }
    // A VOB ends when its last unit does.
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> vobs;  // VOB id: first and last sector
    for (size_t i = 0; i < cells; ++i) {
      const cell_adr_t& c = cadt->cell_adr_table[i];
      auto [it, fresh] = vobs.try_emplace(c.vob_id, c.start_sector, c.last_sector);
      if (!fresh) {
        it->second.first = std::min(it->second.first, c.start_sector);
        it->second.second = std::max(it->second.second, c.last_sector);
      }
      CheckCellTimes(c, units, in, notes);
    }
    for (const auto& [id, range] : vobs) {
      auto last = units.upper_bound(range.second);
      if (last == units.begin()) continue;
      const Unit& u = std::prev(last)->second;
      if (u.start < range.first) continue;
      if (u.vobEnd && u.ePtm != u.vobEnd)
        throw Fault{in(u.start) + ": VOB " + std::to_string(id) + " ends at " + Time(u.ePtm) +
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

std::string UnitFault(const uint8_t* unit, uint32_t count, uint32_t sector, bool video) {
  if (count == 0) return ": outside the VOBs";
  if (std::string fault = NavPackFault(unit, sector); !fault.empty()) return fault;
  // The walk follows the units by their end addresses; a copy goes by the address map.
  const uint32_t ea = Be32(unit + nav::kDsiVobuEa);
  if (ea != count - 1)
    return ": the NAV pack ends the unit at sector " + std::to_string(uint64_t{sector} + ea) +
           ", the address map at " + std::to_string(uint64_t{sector} + count - 1);
  if (Be32(unit + nav::kPciEndPtm) < Be32(unit + nav::kPciStartPtm)) return ": it ends before it starts";
  if (!video) return {};
  thread_local RefScratch w;
  return ReferenceEndFault(unit, count, w);
}

std::string TitleAddressFault(const ifo_handle_t& ifo, int vts, const std::vector<uint32_t>& map,
                              const std::vector<uint64_t>& parts, uint32_t sectors) {
  if (map.empty() || sectors == 0) return {};
  const std::string where = InIfo(vts, false);
  if (map.front() != 0)
    return (map.front() < sectors ? InVob(vts, false, parts, map.front()) : where) + ": VOBU 0 at sector " +
           std::to_string(map.front()) + ": the chain expected sector 0";
  const std::set<uint32_t> starts(map.begin(), map.end());
  if (const c_adt_t* cadt = ifo.vts_c_adt)
    for (size_t i = 0; i < AddressCount(*cadt); ++i) {
      const cell_adr_t& c = cadt->cell_adr_table[i];
      if (AddressOffUnits(c, starts, sectors))
        return where + ": cell " + std::to_string(c.vob_id) + "/" + std::to_string(c.cell_id) +
               " does not lie on VOBU bounds";
    }
  const pgcit_t* pgcit = ifo.vts_pgcit;
  if (!pgcit) return {};
  for (int i = 0; i < pgcit->nr_of_pgci_srp; ++i) {
    const pgc_t* pgc = pgcit->pgci_srp[i].pgc;
    if (!pgc || !pgc->cell_playback) continue;
    for (int c = 0; c < pgc->nr_of_cells; ++c)
      if (PlaybackOffUnits(pgc->cell_playback[c], starts, sectors))
        return where + ": program chain " + std::to_string(i + 1) + " cell " + std::to_string(c + 1) +
               " does not lie on VOBU starts";
  }
  if (const vts_tmapt_t* tmapt = ifo.vts_tmapt)
    for (int t = 0; t < tmapt->nr_of_tmaps; ++t)
      for (int e = 0; e < tmapt->tmap[t].nr_of_entries; ++e)
        if (!starts.count(tmapt->tmap[t].map_ent[e] & 0x7FFFFFFF))
          return where + ": time map " + std::to_string(t + 1) + " entry " + std::to_string(e + 1) +
                 " is not a VOBU start";
  return {};
}

std::string CheckDvdStructure(const std::string& path, int threads, std::vector<std::string>* notes,
                              const std::function<bool()>& goOn, bool judgeLayout,
                              std::vector<std::string>* kept) {
  if (threads <= 0) threads = CoreCount();
  // The tables are read in the disc probe's process first (a damaged one cannot take this one
  // down), with the analysis's and the navigator's checks: what the copy and the preview refuse is
  // a fault here too.
  if (const ProbeVerdict probe = ProbeDisc(path); probe.kind != ProbeVerdict::kSound) return probe.why;
  // Read as the engine reads it (an IFO that differs from its sound backup is read as the backup).
  std::unique_ptr<Dvd> disc;
  try {
    disc = std::make_unique<Dvd>(path);
  } catch (const DiscError& e) {
    return e.what();
  }
  if (notes) *notes = disc->Notes();
  if (kept) *kept = disc->Kept();
  dvd_reader_t* dvd = disc->Reader();
  std::string fault;
  try {
    // The IFOs are opened first (each checked against its file before libdvdread allocates what
    // its tables claim), then every unit of every VOB set is read, in parallel, and last the faults
    // are looked for in the order of the disc: the first one found is the one a walk from the
    // start would meet.
    auto ifoTables = [&](int vts) {
      try {
        dvd::CheckIfoTables(dvd, vts);
        return std::string();
      } catch (const dvd::DiscError& e) {
        return std::string(e.what());
      }
    };
    if (std::string bad = ifoTables(0); !bad.empty()) throw Fault{bad};
    Ifo vmg(dvd::OpenIfo(dvd, 0));
    if (!vmg || !vmg->vmgi_mat || !vmg->tt_srpt) throw Fault{"VIDEO_TS.IFO does not open"};
    const int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
    std::vector<Ifo> ifos;
    std::string unopened;  // why the title set after the last one in ifos does not open
    for (int v = 1; v <= sets && unopened.empty(); ++v) {
      unopened = ifoTables(v);
      if (!unopened.empty()) break;
      Ifo ifo(dvd::OpenIfo(dvd, v));
      if (!ifo)
        unopened = dvd::IfoName(v) + " does not open";
      else
        ifos.push_back(std::move(ifo));
    }
    // The addresses that the files fix (where each IFO ends, each VOB set starts, each title set
    // starts on the disc), in the information files as they are read, against the files as they are.
    const dvd::DiscLayout layout = dvd::ReadDiscLayout(dvd, sets);
    for (int v = 0; judgeLayout && v <= static_cast<int>(ifos.size()); ++v) {
      bool present = false;
      const std::vector<uint8_t> bytes = dvd::ReadInfoFile(dvd, v, false, &present);
      if (const std::string why = dvd::LayoutFault(bytes, v, layout); present && !why.empty())
        throw Fault{dvd::IfoName(v) + ": " + why};
    }
    std::deque<Domain> domains;
    AddDomain(domains, dvd, 0, true, vmg.get());
    for (size_t i = 0; i < ifos.size(); ++i) {
      AddDomain(domains, dvd, static_cast<int>(i + 1), true, ifos[i].get());
      AddDomain(domains, dvd, static_cast<int>(i + 1), false, ifos[i].get());
    }
    if (!ScanUnits(path, domains, threads, goOn)) return {};

    CheckDomain(domains[0], notes);
    for (int i = 0; i < vmg->tt_srpt->nr_of_srpts; ++i) {
      const title_info_t& t = vmg->tt_srpt->title[i];
      if (t.title_set_nr < 1 || t.title_set_nr > sets)
        throw Fault{"title " + std::to_string(i + 1) + ": no title set"};
    }
    for (int v = 1; v <= sets; ++v) {
      if (static_cast<size_t>(v) > ifos.size()) throw Fault{unopened};
      CheckDomain(domains[static_cast<size_t>(2 * v - 1)], notes);
      CheckDomain(domains[static_cast<size_t>(2 * v)], notes);
      CheckTitles(vmg.get(), ifos[static_cast<size_t>(v - 1)].get(), v);
    }
    // Last, the values readers check in each IFO's tables (faults named above in the disc's own
    // words come first).
    for (int v = 0; v <= sets; ++v) {
      try {
        dvd::CheckIfoValues(dvd, v);
      } catch (const dvd::DiscError& e) {
        throw Fault{e.what()};
      }
    }
  } catch (const Fault& f) {
    fault = f.what;
  }
  return fault;
}

}  // namespace koa::engine
