#include "common/dvd/sound_info.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/dvd/ifo_check.h"
#include "common/dvd/ifo_links.h"

namespace koa::dvd {
namespace {

namespace fs = std::filesystem;

void QuietLog(void*, dvd_logger_level_t, const char*, va_list) {}
const dvd_logger_cb kQuiet = {&QuietLog};

// The second readers of the SoundInfo objects alive, by the reader they serve.
std::mutex registryLock;
std::map<dvd_reader_s*, dvd_reader_s*>& Registry() {
  static std::map<dvd_reader_s*, dvd_reader_s*> readers;
  return readers;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A file of the pair as the reader reads it; one too large for an IFO reads as no bytes (it is
// not the sound one).
std::vector<uint8_t> Read(dvd_reader_s* reader, int titleSet, bool backup, bool* present) {
  try {
    return ReadInfoFile(reader, titleSet, backup, present);
  } catch (const DiscError&) {
    *present = true;
    return {};
  }
}

// The number of title sets a VMG names (at most 99); 0 when the bytes are no VMG.
int TitleSets(const std::vector<uint8_t>& vmg) {
  if (vmg.size() < 0x100 || std::memcmp(vmg.data(), "DVDVIDEO-VMG", 12) != 0) return 0;
  return std::min(99, vmg[0x3E] << 8 | vmg[0x3F]);
}

// Reads every information file of the DVD: *all gets each one as it is to be read (the files of
// the DVD with the replacements in place), *notes what a reader tells of them, *kept the faults of
// differing files read as the disc has them (both damaged), *alike the title sets whose IFO and
// backup are the same bytes (AlikeFaults judges them once the sound files are in place); returns
// the replacements.
InfoFiles Scan(dvd_reader_s* reader, InfoFiles* all, InfoNotes* notes, InfoNotes* kept = nullptr,
               std::vector<std::pair<int, std::vector<uint8_t>>>* alike = nullptr) {
  InfoFiles replaced;
  int titleSets = 0;
  for (int vts = 0; vts <= titleSets; ++vts) {
    const std::string ifoName = IfoName(vts), bupName = BackupName(vts);
    bool hasIfo = false, hasBup = false;
    std::vector<uint8_t> ifo = Read(reader, vts, false, &hasIfo);
    std::vector<uint8_t> bup = Read(reader, vts, true, &hasBup);
    std::string why;
    if (hasIfo && !hasBup) {
      replaced[bupName] = ifo;  // a copy writes both
    } else if (hasBup && !(hasIfo && ifo == bup)) {
      if (SoundInfoFile(reader, ifo, bup, vts, &why) == InfoFile::kBackup) {
        replaced[ifoName] = bup;
        if (notes)
          notes->push_back(ifoName + (hasIfo ? " is damaged (" + why + ")" : " is missing") +
                           "; its backup " + bupName + " is read in its place");
        why.clear();
      } else if (hasIfo) {
        size_t at = 0;
        while (at < ifo.size() && at < bup.size() && ifo[at] == bup[at]) ++at;
        const std::string from = " (from byte " + std::to_string(at) + ")";
        std::string bupFault;
        if (why.empty()) bupFault = InfoFileFault(reader, bup, vts, ifo);
        if (!bupFault.empty()) {
          // A sound IFO stands in for its damaged backup.
          replaced[bupName] = ifo;
          if (notes)
            notes->push_back(bupName + " differs from " + ifoName + from + " and is damaged (" + bupFault +
                             "); " + ifoName + " is read, and a copy writes it in its place");
        } else if (notes) {
          // No check tells which is sound: each is kept as the disc has it, so that a copy loses
          // neither.
          notes->push_back(why.empty()
                               ? ifoName + " and its backup " + bupName + " differ" + from +
                                     " and neither is damaged; " + ifoName +
                                     " is read, as players read it, and a copy keeps each as the disc has it"
                               : ifoName + " is damaged (" + why + ") and so is its backup " + bupName +
                                     ", which differs from it" + from +
                                     "; a copy keeps each as the disc has it, and players may stop there");
        }
      }
    } else if (hasIfo && alike) {
      alike->emplace_back(vts, ifo);
    }
    if (kept && hasIfo && !why.empty()) kept->push_back(why);
    if (all) {
      if (hasIfo) (*all)[ifoName] = ifo;
      if (hasBup) (*all)[bupName] = bup;
      for (const std::string& name : {ifoName, bupName})
        if (replaced.count(name)) (*all)[name] = replaced[name];
    }
    if (vts == 0) {
      const auto read = replaced.find(ifoName);
      titleSets = TitleSets(read != replaced.end() ? read->second : ifo);
    }
  }
  return replaced;
}

// The faults of the information files whose backups are the same bytes (`alike`: title set and
// bytes), judged against the DVD's other information files as they are read (so once any sound
// backup stands in for a damaged IFO): no backup tells them sound, so they are read and copied as
// the disc has them. Each goes to *notes, told, and to *kept.
void AlikeFaults(dvd_reader_s* reader, const std::vector<std::pair<int, std::vector<uint8_t>>>& alike,
                 InfoNotes* notes, InfoNotes* kept) {
  for (const auto& [vts, ifo] : alike) {
    const std::string why = InfoFileFault(reader, ifo, vts, {}, false);
    if (why.empty() || why.rfind("cannot be checked", 0) == 0) continue;
    notes->push_back(IfoName(vts) + " and its backup " + BackupName(vts) + " are damaged alike (" + why +
                     "); a copy keeps them as the disc has them, and players may stop there");
    kept->push_back(why);
  }
}

// A fresh private folder with an empty VIDEO_TS folder in it; `what` names the DVD in the error.
std::string MakePrivateFolder(const std::string& what) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/koa-dvd-XXXXXX";
  if (!mkdtemp(root.data()) || mkdir((root + "/VIDEO_TS").c_str(), 0700) != 0) {
    const std::string why = std::strerror(errno);
    if (root.back() != 'X') rmdir(root.c_str());
    throw DiscError("cannot make a folder to read " + what + " through: " + why);
  }
  return root;
}

void WriteNew(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) throw DiscError("cannot write " + path.string());
}

void RemoveFolder(const std::string& folder) {
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

// The whole of a regular file of at most 32 MB (as large as an IFO may be); none for anything else.
std::optional<std::vector<uint8_t>> ReadSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::vector<uint8_t>> bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (32 << 20)) {
    bytes.emplace(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != bytes->size()) bytes.reset();
  }
  close(fd);
  return bytes;
}

// Whether a DVD folder's information files all come in pairs of the same bytes, its files named in
// upper case: then it reads as it is, and no reader of the DVD need be opened to say so
// (opening one costs as much as reading the pairs). False says only that the files must be read
// as a reader reads them.
bool PairsAlike(const std::string& path) {
  const std::string folder = DvdFilesFolder(path);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (IsDvdFileName(name) && name != Upper(name)) return false;
  }
  if (ec) return false;
  int titleSets = 0;
  for (int vts = 0; vts <= titleSets; ++vts) {
    const auto ifo = ReadSmall(folder + "/" + IfoName(vts));
    if (!ifo || ifo != ReadSmall(folder + "/" + BackupName(vts))) return false;
    if (vts == 0) titleSets = TitleSets(*ifo);
  }
  return true;
}

// The sectors of a VOB set of the DVD (0 when it has none, or there is no DVD).
uint64_t SetSectors(dvd_reader_s* dvd, int vts, dvd_read_domain_t domain) {
  dvd_stat_t st;
  if (!dvd) return 0;
  const std::lock_guard lock(FileLookupLock());
  if (DVDFileStat(dvd, vts, domain, &st) != 0 || st.size <= 0) return 0;
  return static_cast<uint64_t>(st.size) / kIfoSectorSize;
}

// A BCD playback time in 90 kHz ticks.
int64_t Ticks(const dvd_time_t& t) {
  auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); };
  const int64_t seconds = bcd(t.hour) * 3600 + bcd(t.minute) * 60 + bcd(t.second);
  const int frames = ((t.frame_u & 0x30) >> 4) * 10 + (t.frame_u & 0x0F);
  return seconds * 90000 + frames * ((t.frame_u & 0x80) ? 3000 : 3600);
}

// The program chains of a VOB set: a title set's title chains, or every menu language unit's.
std::vector<const pgc_t*> Chains(const ifo_handle_t& h, bool menu) {
  std::vector<const pgc_t*> chains;
  auto add = [&](const pgcit_t* it) {
    if (!it || !it->pgci_srp) return;
    for (int i = 0; i < it->nr_of_pgci_srp; ++i) chains.push_back(it->pgci_srp[i].pgc);
  };
  if (!menu) {
    add(h.vts_pgcit);
  } else if (h.pgci_ut && h.pgci_ut->lu) {
    for (int l = 0; l < h.pgci_ut->nr_of_lus; ++l) add(h.pgci_ut->lu[l].pgcit);
  }
  return chains;
}

// A VOB set's addresses against its own VOBU address map, as the structure walk meets them: the
// map rises from sector 0 inside the set's `sectors`; every cell of the cell address table and of
// the program chains lies on units; a title set's time maps have a time unit, do not outrun their
// chains and point at units inside them. An empty string when they hold.
std::string AddressFault(const ifo_handle_t& h, bool menu, uint64_t sectors, const std::string& where) {
  const vobu_admap_t* admap = menu ? h.menu_vobu_admap : h.vts_vobu_admap;
  // Cells of a set without VOBs (as the structure walk finds them).
  if (const c_adt_t* table = menu ? h.menu_c_adt : h.vts_c_adt; !sectors && table && table->nr_of_vobs)
    return where + ": cells without VOBs";
  if (!admap || !sectors) return {};
  const size_t units = admap->last_byte >= 3 ? (admap->last_byte + 1 - 4) / 4 : 0;
  std::set<uint32_t> starts;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t s = admap->vobu_start_sectors[i];
    if (s >= sectors || (i == 0 && s != 0) || (i > 0 && s <= admap->vobu_start_sectors[i - 1]))
      return where + ": the VOBU address map puts unit " + std::to_string(i) + " at sector " +
             std::to_string(s);
    starts.insert(s);
  }
  auto onUnits = [&](uint32_t first, uint32_t last) {
    return starts.count(first) && last < sectors && last >= first &&
           (starts.count(last + 1) || last + 1 == sectors);
  };
  if (const c_adt_t* table = menu ? h.menu_c_adt : h.vts_c_adt)
    for (size_t i = 0, n = table->last_byte >= 7 ? (table->last_byte + 1 - 8) / 12 : 0; i < n; ++i) {
      const cell_adr_t& c = table->cell_adr_table[i];
      if (!onUnits(c.start_sector, c.last_sector))
        return where + ": cell " + std::to_string(c.vob_id) + "/" + std::to_string(c.cell_id) +
               " does not lie on VOBU bounds";
    }
  const c_adt_t* cadt = menu ? h.menu_c_adt : h.vts_c_adt;
  const std::vector<const pgc_t*> chains = Chains(h, menu);
  for (size_t i = 0; i < chains.size(); ++i) {
    const pgc_t* pgc = chains[i];
    if (!pgc || !pgc->cell_playback) continue;
    for (int c = 0; c < pgc->nr_of_cells; ++c) {
      const cell_playback_t& cp = pgc->cell_playback[c];
      const std::string at =
          where + ": program chain " + std::to_string(i + 1) + " cell " + std::to_string(c + 1);
      if (!starts.count(cp.first_sector) || !starts.count(cp.last_vobu_start_sector) ||
          cp.last_sector >= sectors)
        return at + " does not lie on VOBU starts";
      // The cell is the one the cell address table holds under its VOB and cell number.
      if (!cadt || !pgc->cell_position) continue;
      const cell_position_t& pos = pgc->cell_position[c];
      uint32_t lo = UINT32_MAX, hi = 0;
      for (size_t a = 0, n = cadt->last_byte >= 7 ? (cadt->last_byte + 1 - 8) / 12 : 0; a < n; ++a) {
        const cell_adr_t& e = cadt->cell_adr_table[a];
        if (e.vob_id != pos.vob_id_nr || e.cell_id != pos.cell_nr) continue;
        lo = std::min(lo, e.start_sector);
        hi = std::max(hi, e.last_sector);
      }
      if (lo == UINT32_MAX)
        return at + ": names VOB " + std::to_string(pos.vob_id_nr) + " cell " + std::to_string(pos.cell_nr) +
               ", which the cell address table does not hold";
      if (cp.block_mode == 0 && (lo != cp.first_sector || hi != cp.last_sector))
        return at + ": plays other sectors than VOB " + std::to_string(pos.vob_id_nr) + " cell " +
               std::to_string(pos.cell_nr);
    }
  }
  if (menu || !h.vts_tmapt || !h.vts_tmapt->tmap) return {};
  for (int t = 0; t < h.vts_tmapt->nr_of_tmaps; ++t) {
    const vts_tmap_t& m = h.vts_tmapt->tmap[t];
    const pgc_t* pgc = static_cast<size_t>(t) < chains.size() ? chains[static_cast<size_t>(t)] : nullptr;
    const std::string at = where + ": time map " + std::to_string(t + 1);
    if (m.nr_of_entries && m.tmu == 0) return at + ": no time unit";
    if (pgc && m.nr_of_entries &&
        int64_t{m.nr_of_entries} * m.tmu * 90000 > Ticks(pgc->playback_time) + 90000)
      return at + ": " + std::to_string(m.nr_of_entries) + " entries of " + std::to_string(m.tmu) +
             " s outrun its program chain";
    for (int e = 0; e < m.nr_of_entries && m.map_ent; ++e) {
      const uint32_t s = m.map_ent[e] & 0x7FFFFFFF;
      const std::string entry = at + " entry " + std::to_string(e + 1);
      if (!starts.count(s)) return entry + " is not a VOBU start";
      if (pgc && pgc->cell_playback &&
          std::none_of(pgc->cell_playback, pgc->cell_playback + pgc->nr_of_cells,
                       [&](const cell_playback_t& c) { return c.first_sector <= s && s <= c.last_sector; }))
        return entry + " lies outside its program chain's cells";
    }
  }
  return {};
}

// The VOBU starts of an information file's address map at `field` (0xE4: a title set's titles,
// 0xDC: the menus), read from its bytes; none where it cannot be read.
std::vector<uint32_t> RawAddressMap(const std::vector<uint8_t>& file, uint64_t field) {
  std::vector<uint32_t> map;
  try {
    std::vector<uint8_t> copy = file;
    const IfoBytes b(copy);
    if (const uint64_t at = b.Table(field))
      for (uint64_t i = 0, last = b.U32(at); last >= 3 && i < (last + 1 - 4) / 4; ++i)
        map.push_back(b.U32(at + 4 + 4 * i));
  } catch (const DiscError&) {
    map.clear();
  }
  return map;
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Reads the sector s of a VOB set into `nav`: true when it is a NAV pack that names s as its own.
bool ReadNavPack(dvd_file_t* f, uint32_t s, std::vector<uint8_t>& nav) {
  static constexpr uint8_t kPrivate2[] = {0, 0, 1, 0xBF};  // the PCI and DSI packets
  return DVDReadBlocks(f, static_cast<int>(s), 1, nav.data()) == 1 &&
         std::memcmp(&nav[0x26], kPrivate2, 4) == 0 && std::memcmp(&nav[0x400], kPrivate2, 4) == 0 &&
         Be32(&nav[0x2D]) == s && Be32(&nav[0x40B]) == s;
}

// Where the units of an address map differ from those of the other file of its pair, the VOBs
// have the last word: each such unit starts with a NAV pack that names its own sector and ends
// where the next unit of the map starts (or the VOB set ends). An empty string when they do.
std::string UnitsFault(dvd_reader_s* dvd, int titleSet, bool menu, const std::vector<uint32_t>& map,
                       const std::vector<uint32_t>& other, uint64_t sectors, const std::string& where) {
  if (!dvd || map == other) return {};
  dvd_file_t* f = nullptr;
  {
    const std::lock_guard lock(FileLookupLock());
    f = DVDOpenFile(dvd, titleSet, menu ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS);
  }
  if (!f) return {};
  std::vector<uint8_t> nav(kIfoSectorSize);
  std::string fault;
  for (size_t i = 0; i < map.size() && fault.empty(); ++i) {
    if (i < other.size() && other[i] == map[i] &&
        (i + 1 >= map.size() || (i + 1 < other.size() && other[i + 1] == map[i + 1])))
      continue;
    const uint32_t s = map[i];
    const std::string unit =
        where + ": the VOBU address map puts unit " + std::to_string(i) + " at sector " + std::to_string(s);
    if (!ReadNavPack(f, s, nav)) {
      fault = unit + ", where no unit starts";
    } else {
      const uint64_t next = i + 1 < map.size() ? map[i + 1] : sectors;
      if (uint64_t{s} + Be32(&nav[0x40F]) + 1 != next)
        fault = unit + ", whose unit does not end where the next one starts";
    }
  }
  DVDCloseFile(f);
  return fault;
}

// The cells of the program chains of a VOB set (the titles, or every menu language unit's) in an
// information file's bytes, chain by chain; none where they cannot be read.
struct RawCell {
  uint8_t category = 0;  // block mode, block type, seamless play, interleaved...
  uint32_t time = 0, first = 0, last = 0;
};
std::vector<std::vector<RawCell>> RawCells(const std::vector<uint8_t>& file, int titleSet, bool menu) {
  std::vector<std::vector<RawCell>> chains;
  try {
    std::vector<uint8_t> copy = file;
    const IfoBytes b(copy);
    std::vector<uint64_t> tables;  // the program chain tables: the titles', or each menu language unit's
    if (!menu) {
      tables.push_back(b.Table(0xCC));
    } else if (const uint64_t ut = b.Table(titleSet ? 0xD0 : 0xC8)) {
      for (uint64_t l = 0, units = b.U16(ut); l < units; ++l)
        tables.push_back(ut + b.U32(ut + 8 + 8 * l + 4));
    }
    for (const uint64_t pgcit : tables)
      for (uint64_t i = 0, n = pgcit ? b.U16(pgcit) : 0; i < n; ++i) {
        const uint64_t pgc = pgcit + b.U32(pgcit + 8 + 8 * i + 4), cells = b.U8(pgc + 3),
                       at = b.U16(pgc + 0xE8);
        std::vector<RawCell>& chain = chains.emplace_back();
        for (uint64_t c = 0; at && c < cells; ++c) {
          const uint64_t cell = pgc + at + 24 * c;
          chain.push_back({b.U8(cell), b.U32(cell + 4), b.U32(cell + 8), b.U32(cell + 20)});
        }
      }
  } catch (const DiscError&) {
    chains.clear();
  }
  return chains;
}

// Where a cell's playback time differs from the other file's, the units it plays have the last
// word: the time their NAV packs cover is the time the cell states, within the structure walk's
// slack. An empty string when it is.
std::string CellTimesFault(dvd_reader_s* dvd, int titleSet, bool menu, const std::vector<uint8_t>& file,
                           const std::vector<uint8_t>& other, const std::string& where) {
  const std::vector<std::vector<RawCell>> cells = RawCells(file, titleSet, menu),
                                          others = RawCells(other, titleSet, menu);
  const std::vector<uint32_t> map = RawAddressMap(file, menu ? 0xDC : 0xE4);
  dvd_file_t* f = nullptr;
  std::vector<uint8_t> nav(kIfoSectorSize);
  std::string fault;
  for (size_t i = 0; i < cells.size() && fault.empty(); ++i)
    for (size_t c = 0; c < cells[i].size() && fault.empty(); ++c) {
      const RawCell& cell = cells[i][c];
      // Angle blocks and interleaved cells hold other cells' units.
      if ((i < others.size() && c < others[i].size() && others[i][c].time == cell.time) ||
          (cell.category & 0xC4))
        continue;
      if (!f) {
        const std::lock_guard lock(FileLookupLock());
        f = dvd ? DVDOpenFile(dvd, titleSet, menu ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS) : nullptr;
        if (!f) return {};
      }
      int64_t covered = 0;
      for (auto u = std::lower_bound(map.begin(), map.end(), cell.first); u != map.end() && *u <= cell.last;
           ++u)
        if (ReadNavPack(f, *u, nav)) covered += int64_t{Be32(&nav[0x3D])} - int64_t{Be32(&nav[0x39])};
      const dvd_time_t t = {static_cast<uint8_t>(cell.time >> 24), static_cast<uint8_t>(cell.time >> 16),
                            static_cast<uint8_t>(cell.time >> 8), static_cast<uint8_t>(cell.time)};
      const int64_t stated = Ticks(t), slack = 2 * 3600 + stated / 500;
      if (covered - stated > slack || stated - covered > slack) {
        char text[96];
        std::snprintf(text, sizeof text, ": its playback time is %.3f s but its units last %.3f s",
                      static_cast<double>(stated) / 90000, static_cast<double>(covered) / 90000);
        fault = where + ": program chain " + std::to_string(i + 1) + " cell " + std::to_string(c + 1) + text;
      }
    }
  if (f) DVDCloseFile(f);
  return fault;
}

// A title set's part-of-title entries as its information file on the DVD lists them: the number
// of parts of each of its titles. The IFO's, or the backup's where the IFO's tables do not lie
// inside it; none where neither reads.
std::vector<uint64_t> RawTitleParts(dvd_reader_s* dvd, int titleSet) {
  for (const bool backup : {false, true}) {
    bool present = false;
    std::vector<uint8_t> b;
    try {
      b = ReadInfoFile(dvd, titleSet, backup, &present);
      CheckIfoBytes(b, titleSet, IfoName(titleSet));
      const IfoBytes bytes(b);
      const uint64_t ptt = bytes.Table(0xC8);
      if (!ptt) return {};
      const uint64_t titles = bytes.U16(ptt), end = uint64_t{bytes.U32(ptt + 4)} + 1;
      std::vector<uint64_t> parts;
      for (uint64_t t = 0; t < titles; ++t) {
        const uint64_t from = bytes.U32(ptt + 8 + 4 * t),
                       to = t + 1 < titles ? bytes.U32(ptt + 12 + 4 * t) : end;
        parts.push_back(to > from ? (to - from) / 4 : 0);
      }
      return parts;
    } catch (const DiscError&) {
    }
  }
  return {};
}

// The titles of the DVD's title table that lie in title set `titleSet`: their numbers in the set
// and their chapter counts, from VIDEO_TS.IFO (or its backup, where the IFO's tables do not lie
// inside it); none where neither reads.
struct RawTitle {
  int number = 0, ttn = 0, chapters = 0;
};
std::vector<RawTitle> RawTitlesOf(dvd_reader_s* dvd, int titleSet) {
  for (const bool backup : {false, true}) {
    try {
      bool present = false;
      std::vector<uint8_t> b = ReadInfoFile(dvd, 0, backup, &present);
      CheckIfoBytes(b, 0, IfoName(0));
      const IfoBytes bytes(b);
      const uint64_t tt = bytes.Table(0xC4);
      std::vector<RawTitle> titles;
      for (uint64_t i = 0, n = tt ? bytes.U16(tt) : 0; i < n; ++i) {
        const uint64_t e = tt + 8 + 12 * i;
        if (bytes.U8(e + 6) == titleSet)
          titles.push_back({static_cast<int>(i + 1), bytes.U8(e + 7), bytes.U16(e + 2)});
      }
      return titles;
    } catch (const DiscError&) {
    }
  }
  return {};
}

// The bytes of an information file of the DVD whose tables lie inside it: the IFO's, else the
// backup's; empty when neither reads.
std::vector<uint8_t> RawInfoFile(dvd_reader_s* dvd, int titleSet) {
  for (const bool backup : {false, true}) {
    try {
      bool present = false;
      std::vector<uint8_t> b = ReadInfoFile(dvd, titleSet, backup, &present);
      CheckIfoBytes(b, titleSet, IfoName(titleSet));
      return b;
    } catch (const DiscError&) {
    }
  }
  return {};
}

// What a title set's chains may link to beyond their file: the titles and title sets of the DVD's
// title table.
LinkScope ScopeOf(dvd_reader_s* dvd) {
  LinkScope scope;
  std::vector<uint8_t> vmg = dvd ? RawInfoFile(dvd, 0) : std::vector<uint8_t>();
  if (vmg.empty()) return scope;
  const IfoBytes bytes(vmg);
  scope.titleSets = bytes.U16(0x3E);
  if (const uint64_t tt = bytes.Table(0xC4)) scope.titles = bytes.U16(tt);
  return scope;
}

// The checks of InfoFileFault on an information file that libdvdread opened; `other` is the other
// file of its pair (empty when there is none).
void CheckOpenedInfoFile(dvd_reader_s* dvd, const ifo_handle_t& h, int titleSet,
                         const std::vector<uint8_t>& file, const std::vector<uint8_t>& other, bool doubts) {
  const uint64_t menus = SetSectors(dvd, titleSet, DVD_READ_MENU_VOBS);
  const std::string where = titleSet ? "VTS_" + std::to_string(titleSet) : std::string("VIDEO_TS");
  std::string fault;
  // The units of a VOB set where this file's addresses differ from the other one's.
  auto units = [&](bool menu, uint64_t sectors) {
    const uint64_t field = menu ? 0xDC : 0xE4;
    const std::string set = where + (menu ? " menus" : " titles");
    std::string why = UnitsFault(dvd, titleSet, menu, RawAddressMap(file, field), RawAddressMap(other, field),
                                 sectors, set);
    // A cell's stated time against its units' is left to doubts: dvdauthor states a joined title's
    // cells longer than their NAV packs cover.
    return why.empty() && doubts ? CellTimesFault(dvd, titleSet, menu, file, other, set) : why;
  };
  if (titleSet == 0) {
    if (!h.vmgi_mat || !h.tt_srpt || !h.tt_srpt->title) throw DiscError("no title table");
    CheckVmgChains(h, menus);
    const int sets = h.vmgi_mat->vmg_nr_of_title_sets;
    // Each title set it names is on the DVD, and each title is one its title set holds.
    std::vector<std::vector<uint64_t>> parts(static_cast<size_t>(sets) + 1);
    for (int v = 1; dvd && v <= sets; ++v) {
      dvd_stat_t st;
      const std::lock_guard lock(FileLookupLock());
      if (DVDFileStat(dvd, v, DVD_READ_INFO_FILE, &st) != 0 &&
          DVDFileStat(dvd, v, DVD_READ_INFO_BACKUP_FILE, &st) != 0)
        throw DiscError("title set " + std::to_string(v) + " has no information file on the DVD");
    }
    for (int v = 1; dvd && v <= sets; ++v) parts[static_cast<size_t>(v)] = RawTitleParts(dvd, v);
    for (int i = 0; i < h.tt_srpt->nr_of_srpts; ++i) {
      const title_info_t& t = h.tt_srpt->title[i];
      const std::string title = "title " + std::to_string(i + 1);
      CheckTitleSet(t, i + 1, sets);
      const std::vector<uint64_t>& inSet = parts[t.title_set_nr];
      if (t.vts_ttn < 1 || t.nr_of_ptts < 1 || (!inSet.empty() && t.vts_ttn > inSet.size()))
        throw DiscError(title + ": no program chain");
      if (!inSet.empty() && t.nr_of_ptts > inSet[t.vts_ttn - 1u])
        throw DiscError(title + ": more chapters than its title set lists");
    }
    fault = NavigationFault(h, 0, {});
    if (fault.empty() && dvd) {
      std::vector<std::vector<uint8_t>> setFiles(static_cast<size_t>(sets) + 1);
      for (int v = 1; v <= sets; ++v) setFiles[static_cast<size_t>(v)] = RawInfoFile(dvd, v);
      fault = AngleFault(file, setFiles);
      for (int v = 1; fault.empty() && v <= sets; ++v)
        if (!setFiles[static_cast<size_t>(v)].empty())
          fault = CategoryFault(file, setFiles[static_cast<size_t>(v)], v);
    }
    if (fault.empty()) fault = AddressFault(h, true, menus, where + " menus");
    if (fault.empty()) fault = units(true, menus);
    if (fault.empty() && dvd && doubts) fault = LayoutFault(file, 0, ReadDiscLayout(dvd, sets));
  } else {
    if (!h.vtsi_mat) throw DiscError("no title set information");
    const uint64_t titles = SetSectors(dvd, titleSet, DVD_READ_TITLE_VOBS);
    CheckTitleSetChains(h, titleSet, menus, titles);
    // The titles the title table puts in this set are titles it holds, with their chapters.
    for (const RawTitle& t : dvd ? RawTitlesOf(dvd, titleSet) : std::vector<RawTitle>{}) {
      const std::string title = "title " + std::to_string(t.number);
      const vts_ptt_srpt_t* ptt = h.vts_ptt_srpt;
      if (!ptt || !ptt->title || t.ttn < 1 || t.ttn > ptt->nr_of_srpts)
        throw DiscError(title + ": no program chain");
      if (t.chapters > ptt->title[t.ttn - 1].nr_of_ptts)
        throw DiscError(title + ": more chapters than its title set lists");
    }
    fault = NavigationFault(h, titleSet, ScopeOf(dvd));
    if (fault.empty() && dvd) {
      const std::vector<uint8_t> vmg = RawInfoFile(dvd, 0);
      if (!vmg.empty()) fault = CategoryFault(vmg, file, titleSet);
      // Its titles play as many angles as the title table gives them.
      std::vector<std::vector<uint8_t>> sets(static_cast<size_t>(titleSet) + 1);
      sets[static_cast<size_t>(titleSet)] = file;
      if (fault.empty() && !vmg.empty()) fault = AngleFault(vmg, sets);
    }
    if (fault.empty()) fault = AddressFault(h, true, menus, where + " menus");
    if (fault.empty()) fault = AddressFault(h, false, titles, where + " titles");
    if (fault.empty()) fault = units(true, menus);
    if (fault.empty()) fault = units(false, titles);
    if (fault.empty() && dvd && doubts) fault = LayoutFault(file, titleSet, ReadDiscLayout(dvd, titleSet));
  }
  if (!fault.empty()) throw DiscError(fault);
}

}  // namespace

std::string InfoFileFault(dvd_reader_s* dvd, const std::vector<uint8_t>& file, int titleSet,
                          const std::vector<uint8_t>& other, bool doubts) {
  const std::string name = IfoName(titleSet);
  std::vector<uint8_t> bytes = file;
  try {
    CheckIfoBytes(bytes, titleSet, name);
  } catch (const DiscError& e) {
    return e.what();
  }
  try {
    if (doubts) CheckIfoValues(bytes, titleSet, name);
  } catch (const DiscError& e) {
    return e.what();
  }
  if (std::string why = doubts ? IfoInconsistency(bytes, titleSet) : std::string(); !why.empty())
    return name + ": " + why;
  // libdvdread reads it from a folder of its own, where nothing else stands in for it.
  std::string folder;
  try {
    folder = MakePrivateFolder(name);
    WriteNew(fs::path(folder) / "VIDEO_TS" / name, bytes);
  } catch (const DiscError& e) {
    RemoveFolder(folder);
    return std::string("cannot be checked: ") + e.what();
  }
  std::string why;
  if (dvd_reader_s* r = DVDOpen2(nullptr, &kQuiet, folder.c_str())) {
    ifo_handle_t* h = nullptr;
    {
      const std::lock_guard lock(FileLookupLock());
      h = ifoOpen(r, titleSet);
    }
    if (!h) why = name + " does not open";
    try {
      if (h) CheckOpenedInfoFile(dvd, *h, titleSet, bytes, other, doubts);
    } catch (const DiscError& e) {
      why = name + ": " + e.what();
    }
    if (h) ifoClose(h);
    DVDClose(r);
  } else {
    why = "cannot be checked: " + folder + " does not open";
  }
  RemoveFolder(folder);
  return why;
}

InfoFile SoundInfoFile(dvd_reader_s* dvd, const std::vector<uint8_t>& ifo, const std::vector<uint8_t>& bup,
                       int titleSet, std::string* why) {
  if (bup.empty() || ifo == bup) return InfoFile::kIfo;
  std::string fault = InfoFileFault(dvd, ifo, titleSet, bup);
  const bool backup = !fault.empty() && InfoFileFault(dvd, bup, titleSet, ifo).empty();
  if (why) *why = std::move(fault);
  // Both sound but different, or both damaged: the IFO, as every reader takes it.
  return backup ? InfoFile::kBackup : InfoFile::kIfo;
}

InfoFiles SoundInfoReplacements(dvd_reader_s* reader, InfoNotes* notes) {
  return Scan(reader, nullptr, notes);
}

SoundInfo::SoundInfo(dvd_reader_s* reader) : reader_(reader) {
  InfoFiles all;
  std::vector<std::pair<int, std::vector<uint8_t>>> alike;
  if (Scan(reader, &all, &notes_, &kept_, &alike).empty()) {
    AlikeFaults(reader, alike, &notes_, &kept_);
    return;
  }
  folder_ = MakePrivateFolder("the DVD");
  try {
    for (const auto& [name, bytes] : all) WriteNew(fs::path(folder_) / "VIDEO_TS" / name, bytes);
  } catch (...) {
    RemoveFolder(folder_);
    throw;
  }
  info_ = DVDOpen2(nullptr, &kQuiet, folder_.c_str());
  if (!info_) {
    RemoveFolder(folder_);
    throw DiscError("cannot read the DVD's information files through " + folder_);
  }
  {
    const std::lock_guard lock(registryLock);
    Registry()[reader_] = info_;
  }
  AlikeFaults(reader, alike, &notes_, &kept_);
}

SoundInfo::~SoundInfo() {
  if (info_) {
    {
      const std::lock_guard lock(registryLock);
      Registry().erase(reader_);
    }
    DVDClose(info_);
  }
  RemoveFolder(folder_);
}

dvd_reader_s* InfoReaderOf(dvd_reader_s* reader) {
  const std::lock_guard lock(registryLock);
  const auto it = Registry().find(reader);
  return it == Registry().end() ? reader : it->second;
}

ifo_handle_t* OpenIfo(dvd_reader_s* reader, int titleSet) {
  dvd_reader_s* info = InfoReaderOf(reader);
  const std::lock_guard lock(FileLookupLock());
  return ifoOpen(info, titleSet);
}

SoundFolder::SoundFolder(const std::string& path) : open_(path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || PairsAlike(path)) return;
  dvd_reader_s* reader = DVDOpen2(nullptr, &kQuiet, path.c_str());
  if (!reader) return;
  InfoFiles replaced;
  try {
    replaced = SoundInfoReplacements(reader, &notes_);
  } catch (...) {
    DVDClose(reader);
    throw;
  }
  DVDClose(reader);
  if (replaced.empty()) return;
  folder_ = MakePrivateFolder(path);
  const fs::path into = fs::path(folder_) / "VIDEO_TS";
  try {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(DvdFilesFolder(path), ec)) {
      const std::string name = Upper(e.path().filename().string());
      if (IsDvdFileName(name) && !replaced.count(name) && !fs::exists(into / name))
        fs::create_symlink(fs::absolute(e.path()), into / name);
    }
    for (const auto& [name, bytes] : replaced) WriteNew(into / name, bytes);
  } catch (const fs::filesystem_error& e) {
    RemoveFolder(folder_);
    throw DiscError("cannot read " + path + ": " + e.what());
  } catch (...) {
    RemoveFolder(folder_);
    throw;
  }
  open_ = folder_;
}

SoundFolder::~SoundFolder() {
  RemoveFolder(folder_);
}

bool IsDvdFileName(const std::string& name) {
  const std::string n = Upper(name);
  auto ext = [&](size_t at) {
    const std::string e = n.substr(at);
    return e == ".IFO" || e == ".BUP" || e == ".VOB";
  };
  if (n.size() == 12 && n.rfind("VIDEO_TS", 0) == 0) return ext(8);
  return n.size() == 12 && n.rfind("VTS_", 0) == 0 && std::isdigit(static_cast<unsigned char>(n[4])) &&
         std::isdigit(static_cast<unsigned char>(n[5])) && n[6] == '_' &&
         std::isdigit(static_cast<unsigned char>(n[7])) && ext(8);
}

std::string DvdFilesFolder(const std::string& path) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(path, ec))
    if (Upper(e.path().filename().string()) == "VIDEO_TS" && e.is_directory(ec)) return e.path().string();
  return path;
}

}  // namespace koa::dvd
