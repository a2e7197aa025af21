#include "common/dvd/ifo_check.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>

#include "common/dvd/sound_info.h"

namespace koa::dvd {

void IfoBytes::Need(uint64_t at, uint64_t n) const {
  if (at > b_.size() || n > b_.size() - at) throw DiscError("damaged IFO: a table lies outside the file");
}

uint8_t IfoBytes::U8(uint64_t at) const {
  Need(at, 1);
  return b_[at];
}

uint16_t IfoBytes::U16(uint64_t at) const {
  Need(at, 2);
  return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]);
}

uint32_t IfoBytes::U32(uint64_t at) const {
  Need(at, 4);
  return uint32_t{b_[at]} << 24 | uint32_t{b_[at + 1]} << 16 | uint32_t{b_[at + 2]} << 8 | b_[at + 3];
}

void IfoBytes::Put16(uint64_t at, uint16_t v) {
  Need(at, 2);
  b_[at] = static_cast<uint8_t>(v >> 8);
  b_[at + 1] = static_cast<uint8_t>(v);
}

void IfoBytes::Put32(uint64_t at, uint32_t v) {
  Need(at, 4);
  for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint64_t IfoBytes::Table(uint64_t field) const {
  const uint64_t s = U32(field);
  if (s == 0) return 0;
  Need(s * kIfoSectorSize, 8);
  return s * kIfoSectorSize;
}

std::string IfoName(int titleSet) {
  if (titleSet == 0) return "VIDEO_TS.IFO";
  char name[32];
  std::snprintf(name, sizeof name, "VTS_%02d_0.IFO", titleSet);
  return name;
}

void CheckIfoMagic(const std::vector<uint8_t>& b, const char* magic) {
  if (b.size() < 0x100 || std::memcmp(b.data(), magic, 12) != 0)
    throw DiscError(std::string("not an IFO: ") + magic);
}

void CheckTitleSet(const title_info_t& t, int number, int titleSets) {
  if (t.title_set_nr < 1 || t.title_set_nr > titleSets)
    throw DiscError("title " + std::to_string(number) + ": no title set");
}

TitleChain CheckTitleChain(const title_info_t& t, int number, const ifo_handle_t& vts) {
  const std::string title = "title " + std::to_string(number);
  if (!vts.vts_ptt_srpt || !vts.vts_ptt_srpt->title || !vts.vts_pgcit || !vts.vtsi_mat || t.vts_ttn < 1 ||
      t.vts_ttn > vts.vts_ptt_srpt->nr_of_srpts)
    throw DiscError(title + ": no program chain");
  const ttu_t& ttu = vts.vts_ptt_srpt->title[t.vts_ttn - 1];
  if (ttu.nr_of_ptts < 1 || !ttu.ptt) throw DiscError(title + ": no chapters");
  // A navigator cannot play a title the title table gives no chapters.
  if (t.nr_of_ptts < 1)
    throw DiscError(title + ": the title table counts no chapters, its title set " +
                    std::to_string(ttu.nr_of_ptts));
  const int pgcn = ttu.ptt[0].pgcn;
  if (pgcn < 1 || pgcn > vts.vts_pgcit->nr_of_pgci_srp || !vts.vts_pgcit->pgci_srp ||
      !vts.vts_pgcit->pgci_srp[pgcn - 1].pgc)
    throw DiscError(title + ": program chain out of range");
  return {&ttu, vts.vts_pgcit->pgci_srp[pgcn - 1].pgc};
}

void CheckProgramChain(const pgc_t& pgc, const std::string& where, uint64_t vobSectors) {
  const int cells = pgc.nr_of_cells, programs = pgc.nr_of_programs;
  if (programs > cells) throw DiscError(where + ": more programs than cells");
  if (programs > 0 && !pgc.program_map) throw DiscError(where + ": no program map");
  if (cells > 0 && (!pgc.cell_playback || !pgc.cell_position)) throw DiscError(where + ": no cell table");
  int previous = 0;
  for (int p = 0; p < programs; ++p) {
    const int cell = pgc.program_map[p];
    if (cell <= previous || cell > cells)
      throw DiscError(where + ": program " + std::to_string(p + 1) + " starts outside the cell table");
    previous = cell;
  }
  const int cellCommands = pgc.command_tbl ? pgc.command_tbl->nr_of_cell : 0;
  for (int c = 0; c < cells; ++c) {
    const cell_playback_t& cell = pgc.cell_playback[c];
    const std::string at = where + ", cell " + std::to_string(c + 1);
    // A cell outside an angle block is of no block type; a cell inside one is of the angle type.
    if (cell.block_mode == 0 ? cell.block_type != 0 : cell.block_type != 1)
      throw DiscError(at + ": block mode and type disagree");
    if (cell.first_sector > cell.last_vobu_start_sector || cell.last_vobu_start_sector > cell.last_sector)
      throw DiscError(at + ": sectors out of order");
    if (vobSectors && cell.last_sector >= vobSectors) throw DiscError(at + ": lies outside its VOB file");
    if (cell.cell_cmd_nr > cellCommands) throw DiscError(at + ": command outside the command table");
  }
}

namespace {

struct IfoCloser {
  void operator()(ifo_handle_t* h) const {
    if (h) ifoClose(h);
  }
};
using Ifo = std::unique_ptr<ifo_handle_t, IfoCloser>;

uint64_t VobSectors(dvd_reader_t* r, int vts, dvd_read_domain_t domain) {
  dvd_stat_t st;
  const std::lock_guard lock(FileLookupLock());
  if (DVDFileStat(r, vts, domain, &st) != 0 || st.size <= 0) return 0;
  return static_cast<uint64_t>(st.size) / kIfoSectorSize;
}

void CheckChains(const pgcit_t* it, const std::string& where, uint64_t vobSectors) {
  if (!it) return;
  if (it->nr_of_pgci_srp > 0 && !it->pgci_srp) throw DiscError(where + ": no program chain table");
  for (int i = 0; i < it->nr_of_pgci_srp; ++i) {
    const std::string name = where + " program chain " + std::to_string(i + 1);
    if (!it->pgci_srp[i].pgc) throw DiscError(name + ": missing");
    CheckProgramChain(*it->pgci_srp[i].pgc, name, vobSectors);
  }
}

void CheckMenus(const pgci_ut_t* ut, const std::string& where, uint64_t vobSectors) {
  if (!ut) return;
  if (ut->nr_of_lus > 0 && !ut->lu) throw DiscError(where + ": no menu table");
  for (int l = 0; l < ut->nr_of_lus; ++l) CheckChains(ut->lu[l].pgcit, where + " menu", vobSectors);
}

// Whether libdvdread reads the program chain at byte `pgc` of the file: its header, its command
// table (at most 255 commands) and its program map and cell tables lie inside the file.
bool ChainReads(const IfoBytes& bytes, uint64_t pgc) {
  constexpr uint64_t kChainHeader = 0xEC, kCommandHeader = 8, kCommand = 8, kCellPlayback = 24,
                     kCellPosition = 4;
  try {
    bytes.Need(pgc, kChainHeader);
    const uint64_t programs = bytes.U8(pgc + 2), cells = bytes.U8(pgc + 3);
    const uint16_t commands = bytes.U16(pgc + 0xE4), map = bytes.U16(pgc + 0xE6),
                   playback = bytes.U16(pgc + 0xE8), position = bytes.U16(pgc + 0xEA);
    if (commands) {
      const uint64_t n =
          uint64_t{bytes.U16(pgc + commands)} + bytes.U16(pgc + commands + 2) + bytes.U16(pgc + commands + 4);
      if (n > 255) return false;
      bytes.Need(pgc + commands + kCommandHeader, n * kCommand);
    }
    if (programs && map) bytes.Need(pgc + map, programs);
    if (cells && playback) bytes.Need(pgc + playback, cells * kCellPlayback);
    if (cells && position) bytes.Need(pgc + position, cells * kCellPosition);
    return true;
  } catch (const DiscError&) {
    return false;
  }
}

// libdvdread leaves a program chain of a table that it cannot read out and goes on, but a second
// search pointer to the same chain then takes a reference on the chain left out (a null pointer):
// a chain that several search pointers of one table share must read.
void CheckSharedChains(const IfoBytes& bytes, uint64_t pgcit, const std::string& name) {
  const uint16_t entries = bytes.U16(pgcit);
  std::map<uint32_t, int> uses;
  for (uint64_t i = 0; i < entries; ++i) ++uses[bytes.U32(pgcit + 8 + 8 * i + 4)];
  for (const auto& [start, count] : uses)
    if (count > 1 && !ChainReads(bytes, pgcit + start))
      throw DiscError(name + ": a program chain that several entries share cannot be read");
}

}  // namespace

namespace {

constexpr uint64_t kMaxIfoBytes = 32u << 20;

const char* Magic(int title) {
  return title ? "DVDVIDEO-VTS" : "DVDVIDEO-VMG";
}

bool HasMagic(const std::vector<uint8_t>& b, int title) {
  return b.size() >= 0x100 && std::memcmp(b.data(), Magic(title), 12) == 0;
}

}  // namespace

std::mutex& FileLookupLock() {
  static std::mutex lock;
  return lock;
}

std::vector<uint8_t> ReadInfoFile(dvd_reader_t* reader, int title, bool backup, bool* present) {
  std::vector<uint8_t> b;
  dvd_reader_t* info = InfoReaderOf(reader);
  dvd_file_t* f = nullptr;
  {
    const std::lock_guard lock(FileLookupLock());
    f = DVDOpenFile(info, title, backup ? DVD_READ_INFO_BACKUP_FILE : DVD_READ_INFO_FILE);
  }
  *present = f != nullptr;
  if (!f) return b;
  const ssize_t blocks = DVDFileSize(f);
  if (blocks > 0 && static_cast<uint64_t>(blocks) * kIfoSectorSize <= kMaxIfoBytes) {
    b.resize(static_cast<size_t>(blocks) * kIfoSectorSize);
    DVDFileSeek(f, 0);
    const ssize_t got = DVDReadBytes(f, b.data(), b.size());
    b.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  DVDCloseFile(f);
  if (blocks > 0 && static_cast<uint64_t>(blocks) * kIfoSectorSize > kMaxIfoBytes)
    throw DiscError((backup ? BackupName(title) : IfoName(title)) + " is larger than any IFO");
  return b;
}

std::string BackupName(int titleSet) {
  std::string name = IfoName(titleSet);
  return name.replace(name.size() - 3, 3, "BUP");
}

void CheckIfoTables(dvd_reader_t* r, int title) {
  const std::string name = IfoName(title);
  bool present = false;
  std::vector<uint8_t> b = ReadInfoFile(r, title, false, &present);
  if (!present || !HasMagic(b, title)) {
    // libdvdread reads the backup of an IFO that does not open or is no IFO of its kind.
    bool backup = false;
    std::vector<uint8_t> bup = ReadInfoFile(r, title, true, &backup);
    if (!backup) {
      if (!present) return;  // ifoOpen tells what is missing
      CheckIfoMagic(b, Magic(title));
    }
    if (!HasMagic(bup, title))
      throw DiscError(present ? name + " and its backup are not IFOs" : BackupName(title) + " is not an IFO");
    CheckIfoBytes(bup, title, BackupName(title));
    return;
  }
  CheckIfoBytes(b, title, name);
}

std::string HeaderValueFault(std::vector<uint8_t>& b, int title) {
  const IfoBytes bytes(b);
  try {
    auto count = [&](uint64_t at, unsigned most, const char* what) -> std::string {
      // The byte before each count is zero: the two read as one 16-bit count.
      const unsigned n = bytes.U16(at);
      return n > most ? std::string("it counts ") + std::to_string(n) + " " + what + ", more than " +
                            std::to_string(most)
                      : std::string();
    };
    // The header's reserved bytes are zero, and so are the attributes of streams past the counts.
    struct Zero {
      uint64_t at, size;
    };
    static constexpr Zero kVmgZero[] = {{0x10, 12}, {0x20, 1},  {0x2B, 19},  {0x68, 24},  {0x88, 56},
                                        {0xE0, 32}, {0x102, 1}, {0x10C, 56}, {0x144, 17}, {0x15C, 162}};
    static constexpr Zero kVtsZero[] = {
        {0x10, 12},  {0x20, 1},   {0x26, 2},    {0x28, 2},  {0x2A, 1},  {0x2B, 19},  {0x3E, 2},
        {0x40, 32},  {0x60, 8},   {0x68, 24},   {0x84, 4},  {0x88, 56}, {0xE8, 24},  {0x102, 1},
        {0x10C, 56}, {0x144, 17}, {0x15C, 162}, {0x1FE, 2}, {0x202, 1}, {0x244, 17}, {0x316, 2}};
    auto zero = [&](uint64_t at, uint64_t size) {
      for (uint64_t i = 0; i < size; ++i)
        if (bytes.U8(at + i) != 0) return false;
      return true;
    };
    auto reserved = [&]() -> std::string {
      for (const Zero& z : title ? std::span<const Zero>(kVtsZero) : std::span<const Zero>(kVmgZero))
        if (!zero(z.at, z.size)) return "its reserved bytes at " + std::to_string(z.at) + " are not zero";
      return {};
    };
    if (title == 0) {
      const uint32_t lastByte = bytes.U32(0x80), firstPlay = bytes.U32(0x84);
      const unsigned volumes = bytes.U16(0x26), volume = bytes.U16(0x28), side = bytes.U8(0x2A);
      if (volumes == 0 || volume == 0 || volume > volumes)
        return "it is volume " + std::to_string(volume) + " of " + std::to_string(volumes);
      if (side != 1 && side != 2) return "it names disc side " + std::to_string(side);
      if (bytes.U16(0x3E) == 0) return "it names no title set";
      if (lastByte < 341) return "its table of contents ends at byte " + std::to_string(lastByte);
      if (firstPlay >= lastByte)
        return "its first-play program chain lies at byte " + std::to_string(firstPlay) +
               ", past the end of its table of contents";
      for (auto why : {count(0x102, 1, "menu audio streams"), count(0x154, 1, "menu subpicture streams")})
        if (!why.empty()) return why;
      return reserved();
    }
    for (auto why : {count(0x102, 1, "menu audio streams"), count(0x154, 1, "menu subpicture streams"),
                     count(0x202, 8, "audio streams"), count(0x254, 32, "subpicture streams")})
      if (!why.empty()) return why;
    if (std::string why = reserved(); !why.empty()) return why;
    for (uint64_t a = bytes.U8(0x203); a < 8; ++a)
      if (!zero(0x204 + 8 * a, 8))
        return "the attributes of audio stream " + std::to_string(a + 1) + " are not zero";
    for (uint64_t sp = bytes.U8(0x255); sp < 32; ++sp)
      if (!zero(0x256 + 6 * sp, 6))
        return "the attributes of subpicture stream " + std::to_string(sp + 1) + " are not zero";
    // The time maps follow their table's header and lie on 4 bytes.
    if (const uint64_t tmapt = bytes.Table(0xD4)) {
      const uint64_t maps = bytes.U16(tmapt);
      for (uint64_t i = 0; i < maps; ++i) {
        const uint32_t at = bytes.U32(tmapt + 8 + 4 * i);
        if (at % 4 != 0 || at < 8 + 4 * maps)
          return "time map " + std::to_string(i + 1) + " lies at byte " + std::to_string(at) +
                 " of its table";
      }
    }
  } catch (const DiscError&) {
    return "its header lies outside the file";
  }
  return {};
}

namespace {

std::string EntryMenuFault(const IfoBytes& bytes, int title);

// What libdvdread says while it reads `file` as the IFO of title set `title`, alone in a private
// folder: the first of its warnings (a CHECK_VALUE or zero check that fails, a table it cuts short,
// a program chain it leaves out), without the place in its source ("Zero check failed for
// pgc->zero_1 : 0xffff"). Empty when it reads the file without a word, or when the folder cannot
// be made (nothing is then known against the file).
std::string ReaderDoubt(const std::vector<uint8_t>& ifo, int title) {
  // The addresses the disc's files fix (where the IFO ends, its VOB sets start and its set ends) are
  // judged against the files (LayoutFault) and written anew by every copy: libdvdread is shown
  // values that agree with the file, so that it speaks only of the rest.
  std::vector<uint8_t> file = ifo;
  if (file.size() >= 0x100) {
    IfoBytes bytes(file);
    const uint32_t last = static_cast<uint32_t>((file.size() + kIfoSectorSize - 1) / kIfoSectorSize - 1);
    const bool menus = bytes.U32(0xC0) != 0;
    bytes.Put32(0x0C, 0x7FFFFFFF);
    bytes.Put32(0x1C, last);
    if (menus) bytes.Put32(0xC0, last + 1);
    if (title != 0 && bytes.U32(0xC4) != 0) bytes.Put32(0xC4, last + (menus ? 2 : 1));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/koa-ifo-XXXXXX";
  if (!mkdtemp(root.data())) return {};
  const std::string folder = root + "/VIDEO_TS", path = folder + "/" + IfoName(title);
  bool written = mkdir(folder.c_str(), 0700) == 0;
  if (written) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    written = fd >= 0;
    for (size_t done = 0; written && done < file.size();) {
      const ssize_t n = write(fd, file.data() + done, file.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<size_t>(n);
    }
    if (fd >= 0 && close(fd) != 0) written = false;
  }
  std::vector<std::string> said;
  if (written) {
    static const dvd_logger_cb log = {[](void* to, dvd_logger_level_t, const char* format, va_list args) {
      char line[512];
      std::vsnprintf(line, sizeof line, format, args);
      static_cast<std::vector<std::string>*>(to)->push_back(line);
    }};
    const std::lock_guard lock(FileLookupLock());
    if (dvd_reader_t* r = DVDOpen2(&said, &log, root.c_str())) {
      said.clear();  // a folder opened on no device is told so
      if (ifo_handle_t* h = ifoOpen(r, title))
        ifoClose(h);
      else if (said.empty())
        said.push_back("the file does not open");
      DVDClose(r);
    }
  }
  unlink(path.c_str());
  rmdir(folder.c_str());
  rmdir(root.c_str());
  if (said.empty()) return {};
  std::string why = said.front();
  // "CHECK_VALUE failed in src/ifo_read.c:897 for X": the place says nothing to a user.
  if (const size_t in = why.find(" in "), for_ = why.find(" for ");
      in != std::string::npos && for_ != std::string::npos && in < for_ && why.find(':', in) < for_)
    why.erase(in, for_ - in);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why;
}

}  // namespace

void CheckIfoBytes(std::vector<uint8_t>& b, int title, const std::string& name) {
  CheckIfoMagic(b, Magic(title));
  IfoBytes bytes(b);
  // Table fields: where the sector number is, and whether the table's last byte is its first field
  // (the address maps) rather than its second.
  struct Field {
    uint64_t at;
    bool lastFirst;
  };
  static constexpr Field kVmg[] = {{0xC4, false}, {0xC8, false}, {0xCC, false},
                                   {0xD0, false}, {0xD8, false}, {0xDC, true}};
  static constexpr Field kVts[] = {{0xC8, false}, {0xCC, false}, {0xD0, false}, {0xD4, false},
                                   {0xD8, false}, {0xDC, true},  {0xE0, false}, {0xE4, true}};
  for (const Field& field : title ? std::span<const Field>(kVts) : std::span<const Field>(kVmg)) {
    uint64_t last = 0;
    try {
      const uint64_t table = bytes.Table(field.at);
      if (!table) continue;
      last = bytes.U32(table + (field.lastFirst ? 0 : 4));
      bytes.Need(table, last + 1);
    } catch (const DiscError&) {
      throw DiscError(name + ": a table lies outside the file");
    }
    // A table holds at least its header (libdvdread sizes what follows the header from the length).
    if (last + 1 < (field.lastFirst ? 4u : 8u))
      throw DiscError(name + ": a table is shorter than its header");
  }
  // The time maps: libdvdread leaves out a table whose maps it cannot read (a player then seeks
  // without them), and a copy rewrites every entry; each map and its entries lie inside the file.
  if (title != 0)
    if (const uint64_t tmapt = bytes.Table(0xD4)) {
      const uint64_t maps = bytes.U16(tmapt);
      auto inFile = [&](uint64_t at, uint64_t n) { return at <= bytes.Size() && n <= bytes.Size() - at; };
      if (!inFile(tmapt + 8, 4 * maps))
        throw DiscError(name + ": the time map table counts " + std::to_string(maps) +
                        " maps, more than the file holds");
      for (uint64_t i = 0; i < maps; ++i) {
        const uint64_t at = tmapt + bytes.U32(tmapt + 8 + 4 * i);
        const std::string map = name + ": time map " + std::to_string(i + 1);
        if (!inFile(at, 4)) throw DiscError(map + " lies outside the file");
        const uint64_t entries = bytes.U16(at + 2);
        if (!inFile(at + 4, 4 * entries))
          throw DiscError(map + " counts " + std::to_string(entries) + " entries, more than the file holds");
      }
    }
  // The title table's entries lie inside it: libdvdread reads as many as it holds, and a copy
  // rewrites every title's entry.
  if (title == 0)
    if (const uint64_t tt = bytes.Table(0xC4)) {
      const uint64_t count = bytes.U16(tt);
      if (8 + 12 * count > uint64_t{bytes.U32(tt + 4)} + 1)
        throw DiscError(name + ": the title table counts " + std::to_string(count) +
                        " titles, more than it holds");
    }
  // The title sets' attributes: libdvdread reads one record for each title set the table counts,
  // and loses what it allocated for all of them when one lies outside the file.
  if (title == 0)
    if (const uint64_t atrt = bytes.Table(0xD0)) {
      constexpr uint64_t kAttributes = VTS_ATTRIBUTES_SIZE;
      for (uint64_t i = 0, sets = bytes.U16(atrt); i < sets; ++i) {
        try {
          bytes.Need(atrt + bytes.U32(atrt + 8 + 4 * i), kAttributes);
        } catch (const DiscError&) {
          throw DiscError(name + ": the attributes of title set " + std::to_string(i + 1) +
                          " lie outside the file");
        }
      }
    }
  // The first-play chain: libdvdread frees the command table of one it cannot read twice.
  if (title == 0)
    if (const uint64_t fp = bytes.U32(0x84); fp && !ChainReads(bytes, fp))
      throw DiscError(name + ": the first-play program chain cannot be read");
  // The program chain tables: the titles' (a title set's) and every language unit's menus. Each
  // table's search pointers lie inside the file: libdvdread reads a menu table's header and then
  // its pointers, and a unit whose pointers it cannot read takes it down (it frees the pointers
  // it never had).
  struct Chains {
    uint64_t at;
    std::string name;
  };
  std::vector<Chains> tables;
  if (title != 0) tables.push_back({bytes.Table(0xCC), name + ": the titles' program chain table"});
  if (const uint64_t ut = bytes.Table(title ? 0xD0 : 0xC8)) {
    std::map<uint32_t, int> seen;  // units that share a table are read once
    for (uint64_t l = 0, units = bytes.U16(ut); l < units; ++l) {
      const std::string unit = name + ": menu language unit " + std::to_string(l + 1);
      uint32_t start = 0;
      try {
        start = bytes.U32(ut + 8 + 8 * l + 4);
      } catch (const DiscError&) {
        throw DiscError(unit + " lies outside the file");
      }
      if (!seen.emplace(start, 0).second) continue;
      tables.push_back({ut + start, unit + "'s program chain table"});
    }
  }
  for (const Chains& t : tables) {
    if (!t.at) continue;
    try {
      bytes.Need(t.at, 8 + 8 * uint64_t{bytes.U16(t.at)});
    } catch (const DiscError&) {
      throw DiscError(t.name + " lies outside the file");
    }
    CheckSharedChains(bytes, t.at, name);
    // A chain libdvdread cannot read is left out, and what it allocated for its command table is
    // lost; a navigator then meets a missing chain.
    for (uint64_t i = 0, n = bytes.U16(t.at); i < n; ++i)
      if (!ChainReads(bytes, t.at + bytes.U32(t.at + 8 + 8 * i + 4)))
        throw DiscError(t.name + ": program chain " + std::to_string(i + 1) + " cannot be read");
  }
  // Its tables lie inside it: the values readers check.
  if (const std::string why = HeaderValueFault(b, title); !why.empty()) throw DiscError(name + ": " + why);
}

void CheckIfoValues(std::vector<uint8_t>& b, int title, const std::string& name) {
  // Every value libdvdread checks in its tables (the program chains, their commands, cells and cell
  // positions, the cell addresses, the title set attributes, the part-of-title and title tables):
  // one it doubts is a value a reader of the disc or of a copy is warned of.
  if (const std::string why = ReaderDoubt(b, title); !why.empty())
    throw DiscError(name + ": a value readers check does not hold (libdvdread: " + why + ")");
  try {
    if (const std::string why = EntryMenuFault(IfoBytes(b), title); !why.empty())
      throw DiscError(name + ": " + why);
  } catch (const DiscError& e) {
    if (std::string(e.what()).rfind(name + ": ", 0) == 0) throw;
    throw DiscError(name + ": its menus lie outside the file");
  }
}

void CheckIfoValues(dvd_reader_s* r, int title) {
  bool present = false;
  std::vector<uint8_t> b = ReadInfoFile(r, title, false, &present);
  if (!present || !HasMagic(b, title)) {
    bool backup = false;
    std::vector<uint8_t> bup = ReadInfoFile(r, title, true, &backup);
    if (backup && HasMagic(bup, title)) CheckIfoValues(bup, title, BackupName(title));
    return;
  }
  CheckIfoValues(b, title, IfoName(title));
}

namespace {

// A time of the tables (hours, minutes, seconds, frames in BCD, the frame rate in the top bits of
// the frames) that is no time: a digit past 9, or minutes or seconds past 59.
bool NoTime(uint32_t t) {
  const uint32_t digits = t & 0xFFFFFF3F;  // the rate bits are no digits
  for (int shift = 0; shift < 32; shift += 4)
    if (((digits >> shift) & 0xF) > 9) return true;
  return ((t >> 20) & 0xF) > 5 || ((t >> 12) & 0xF) > 5;
}

// A menu language unit whose entry menus a navigator cannot find (the title menu of the VMG; the
// root, subpicture, audio, angle or chapter menu of a title set): an entry menu of no type it knows,
// or a unit that names entry menus (its "menus" bits) and holds none. A navigator sent to one
// stops (libdvdnav aborts). Why, or an empty string.
std::string EntryMenuFault(const IfoBytes& bytes, int title) {
  const uint64_t ut = bytes.Table(title ? 0xD0 : 0xC8);
  if (!ut) return {};
  for (uint64_t l = 0, units = bytes.U16(ut); l < units; ++l) {
    const std::string unit = "menu language unit " + std::to_string(l + 1);
    const uint64_t pgcit = ut + bytes.U32(ut + 8 + 8 * l + 4);
    bool entries = false;
    for (uint64_t i = 0, n = bytes.U16(pgcit); i < n; ++i) {
      const uint8_t category = bytes.U8(pgcit + 8 + 8 * i);
      const unsigned type = category & 0x0F;
      if (!(category & 0x80)) continue;
      entries = true;
      if (title == 0 ? type != 2 : (type < 3 || type > 7))
        return unit + "'s program chain " + std::to_string(i + 1) + " is an entry menu of no known type (" +
               std::to_string(type) + ")";
    }
    if ((bytes.U8(ut + 8 + 8 * l + 3) & 0xF8) && !entries) return unit + " names entry menus and holds none";
  }
  return {};
}

// Why the tables of an information file do not hold together in what a navigator follows but no
// reader checks: the title table's end against its titles, each title program chain's title, the
// entry menus each menu language unit says it has, and the playback times of every chain and
// cell. A damaged copy's changed bytes show as these; an authoring tool writes none of them.
std::string ChainInconsistency(const IfoBytes& bytes, int title) {
  if (title == 0) {
    if (const uint64_t tt = bytes.Table(0xC4)) {
      const uint64_t titles = bytes.U16(tt), end = bytes.U32(tt + 4);
      if (end != 0 && end != 8 + 12 * titles - 1)
        return "the title table ends at byte " + std::to_string(end) + ", its " + std::to_string(titles) +
               " titles at " + std::to_string(8 + 12 * titles - 1);
    }
  }
  // A title set's time maps: libdvdread reads a set without them, but every set with titles has them.
  if (title != 0 && !bytes.Table(0xD4) && bytes.Table(0xCC) && bytes.U16(bytes.Table(0xCC)) > 0)
    return "it has no time map table";
  // Every program chain: each table's chains with the table's name.
  struct Table {
    uint64_t at;
    std::string name;
    int menus;  // the menus its language unit says it has; -1 for the titles' table
  };
  std::vector<Table> tables;
  std::vector<uint64_t> chains;
  if (title != 0)
    if (const uint64_t pgcit = bytes.Table(0xCC)) tables.push_back({pgcit, "title program chain", -1});
  if (const uint64_t ut = bytes.Table(title ? 0xD0 : 0xC8))
    for (uint64_t l = 0, units = bytes.U16(ut); l < units; ++l)
      tables.push_back({ut + bytes.U32(ut + 8 + 8 * l + 4),
                        "menu language unit " + std::to_string(l + 1) + "'s program chain",
                        bytes.U8(ut + 8 + 8 * l + 3)});
  if (title == 0)
    if (const uint64_t fp = bytes.U32(0x84)) chains.push_back(fp);
  const uint64_t titles = title ? [&] {
    const uint64_t ptt = bytes.Table(0xC8);
    return ptt ? uint64_t{bytes.U16(ptt)} : 0;
  }() : 0;
  for (const Table& t : tables) {
    unsigned entries = 0;  // the entry menus the table holds, as the unit's bits
    for (uint64_t i = 0, n = bytes.U16(t.at); i < n; ++i) {
      const uint8_t category = bytes.U8(t.at + 8 + 8 * i);
      const std::string chain = t.name + " " + std::to_string(i + 1);
      chains.push_back(t.at + bytes.U32(t.at + 8 + 8 * i + 4));
      if (t.menus < 0) {
        // A title chain belongs to a title of the set.
        const unsigned number = category & 0x7F;
        if (number < 1 || number > titles)
          return chain + " belongs to title " + std::to_string(number) + " of " + std::to_string(titles);
      } else if (category & 0x80) {
        // An entry menu: the title menu of the VMG, the root, subpicture, audio, angle or chapter
        // menu of a title set (types 2 and 3 to 7).
        const unsigned type = category & 0x0F;
        if (title == 0 ? type != 2 : (type < 3 || type > 7))
          return chain + " is an entry menu of type " + std::to_string(type);
        entries |= title == 0 ? 0x80u : 0x80u >> (type - 3);
      }
    }
    if (t.menus < 0) continue;
    static const char* const kMenus[] = {"root", "subpicture", "audio", "angle", "chapter"};
    const std::string unit = t.name.substr(0, t.name.find('\''));
    const unsigned named = static_cast<unsigned>(t.menus) & 0xF8;
    for (unsigned bit = 0; bit < 5; ++bit) {
      const unsigned mask = 0x80u >> bit;
      const std::string menu = title == 0 ? "title" : kMenus[bit];
      if ((named & mask) && !(entries & mask))
        return unit + " names a " + menu + " menu that none of its chains is";
      if (!(named & mask) && (entries & mask)) return unit + " holds a " + menu + " menu it does not name";
    }
  }
  for (const uint64_t pgc : chains) {
    if (NoTime(bytes.U32(pgc + 4))) return "a program chain's playback time is no time";
    const uint64_t cells = bytes.U8(pgc + 3), playback = bytes.U16(pgc + 0xE8);
    for (uint64_t c = 0; playback && c < cells; ++c)
      if (NoTime(bytes.U32(pgc + playback + 24 * c + 4))) return "a cell's playback time is no time";
  }
  return {};
}

}  // namespace

std::string IfoInconsistency(std::vector<uint8_t>& b, int title) {
  try {
    if (std::string why = ChainInconsistency(IfoBytes(b), title); !why.empty()) return why;
  } catch (const DiscError&) {
    return "a program chain lies outside the file";
  }
  if (title == 0) {
    try {
      const IfoBytes bytes(b);
      const uint64_t atrt = bytes.Table(0xD0);
      const int sets = bytes.U16(0x3E), listed = atrt ? bytes.U16(atrt) : sets;
      if (listed != sets)
        return "it names " + std::to_string(sets) + " title sets and lists the attributes of " +
               std::to_string(listed);
    } catch (const DiscError&) {
      return "the title set attributes lie outside the file";
    }
    return {};
  }
  try {
    const IfoBytes bytes(b);
    const int audio = bytes.U16(0x202), subpictures = bytes.U16(0x254);
    const int standard = (bytes.U8(0x200) >> 4) & 3;  // 0 NTSC, 1 PAL
    const uint64_t pgcit = bytes.Table(0xCC);
    if (!pgcit) return {};
    unsigned used = 0;  // the audio streams some title program chain plays
    const uint64_t chains = bytes.U16(pgcit);
    for (uint64_t i = 0; i < chains; ++i) {
      const uint64_t pgc = pgcit + bytes.U32(pgcit + 8 + 8 * i + 4);
      const std::string chain = "title program chain " + std::to_string(i + 1);
      for (int a = 0; a < 8; ++a)
        if ((bytes.U16(pgc + 0x0C + 2 * a) & 0x8000) && a >= audio)
          return chain + " uses audio stream " + std::to_string(a + 1) + " of " + std::to_string(audio);
      for (int sp = 0; sp < 32; ++sp)
        if ((bytes.U32(pgc + 0x1C + 4 * sp) & 0x80000000u) && sp >= subpictures)
          return chain + " uses subpicture stream " + std::to_string(sp + 1) + " of " +
                 std::to_string(subpictures);
      for (int a = 0; a < audio && a < 8; ++a) used |= (bytes.U16(pgc + 0x0C + 2 * a) & 0x8000) ? 1u << a : 0;
      const int rate = bytes.U8(pgc + 7) >> 6;  // 1: 25 frames a second, 3: 30
      if ((rate == 1 && standard != 1) || (rate == 3 && standard != 0))
        return chain + " is timed at " + (rate == 1 ? "25" : "30") + " frames a second, the video is " +
               (standard == 1   ? "PAL"
                : standard == 0 ? "NTSC"
                                : "of no standard");
    }
    // The time maps inside their table (libdvdread reads them wherever in the file they lie).
    if (const uint64_t tmapt = bytes.Table(0xD4)) {
      const uint64_t size = uint64_t{bytes.U32(tmapt + 4)} + 1, maps = bytes.U16(tmapt);
      if (8 + 4 * maps > size)
        return "the time map table counts " + std::to_string(maps) + " maps, more than it holds";
      for (uint64_t m = 0; m < maps; ++m) {
        const uint64_t at = bytes.U32(tmapt + 8 + 4 * m);
        if (at < 8 || at + 4 + 4 * uint64_t{bytes.U16(tmapt + at + 2)} > size)
          return "time map " + std::to_string(m + 1) + " runs past its table";
      }
    }
    // An audio stream the title set lists that none of its titles plays: its chains' presence bits lost.
    for (int a = 0; a < audio && a < 8 && chains > 0; ++a)
      if (!(used & (1u << a)))
        return "no title program chain plays audio stream " + std::to_string(a + 1) + " of " +
               std::to_string(audio);
  } catch (const DiscError&) {
    return "a program chain lies outside the file";
  }
  return {};
}

void CheckVmgChains(const ifo_handle_t& vmg, uint64_t menuSectors) {
  if (vmg.first_play_pgc) CheckProgramChain(*vmg.first_play_pgc, "first-play program chain", menuSectors);
  CheckMenus(vmg.pgci_ut, "VIDEO_TS", menuSectors);
}

void CheckTitleSetChains(const ifo_handle_t& set, int v, uint64_t menuSectors, uint64_t titleSectors) {
  const std::string name = "VTS_" + std::to_string(v);
  CheckMenus(set.pgci_ut, name, menuSectors);
  CheckChains(set.vts_pgcit, name + " title", titleSectors);
  // Every part of every title in the set: its chain and its program inside that chain.
  const vts_ptt_srpt_t* ptt = set.vts_ptt_srpt;
  if (!ptt) return;
  if (ptt->nr_of_srpts > 0 && (!ptt->title || !set.vts_pgcit)) throw DiscError(name + ": no program chains");
  for (int t = 0; t < ptt->nr_of_srpts; ++t) {
    const ttu_t& ttu = ptt->title[t];
    if (ttu.nr_of_ptts > 0 && !ttu.ptt)
      throw DiscError(name + ": title " + std::to_string(t + 1) + " has no parts");
    for (int p = 0; p < ttu.nr_of_ptts; ++p) {
      const std::string part = name + " title " + std::to_string(t + 1) + " part " + std::to_string(p + 1);
      const int pgcn = ttu.ptt[p].pgcn, pgn = ttu.ptt[p].pgn;
      if (pgcn < 1 || pgcn > set.vts_pgcit->nr_of_pgci_srp)
        throw DiscError(part + ": program chain out of range");
      if (pgn < 1 || pgn > set.vts_pgcit->pgci_srp[pgcn - 1].pgc->nr_of_programs)
        throw DiscError(part + ": program out of range");
    }
  }
}

void CheckDiscForPlayback(dvd_reader_s* r) {
  CheckIfoTables(r, 0);
  Ifo vmg(OpenIfo(r, 0));
  if (!vmg || !vmg->vmgi_mat || !vmg->tt_srpt || !vmg->tt_srpt->title)
    throw DiscError("VIDEO_TS.IFO does not open");
  const int titleSets = vmg->vmgi_mat->vmg_nr_of_title_sets;
  CheckVmgChains(*vmg, VobSectors(r, 0, DVD_READ_MENU_VOBS));

  std::vector<Ifo> sets(static_cast<size_t>(titleSets) + 1);
  for (int v = 1; v <= titleSets; ++v) {
    Ifo& set = sets[static_cast<size_t>(v)];
    CheckIfoTables(r, v);
    set.reset(OpenIfo(r, v));
    if (!set || !set->vtsi_mat) throw DiscError(IfoName(v) + " does not open");
    CheckTitleSetChains(*set, v, VobSectors(r, v, DVD_READ_MENU_VOBS), VobSectors(r, v, DVD_READ_TITLE_VOBS));
  }

  const tt_srpt_t* tt = vmg->tt_srpt;
  for (int i = 0; i < tt->nr_of_srpts; ++i) {
    const title_info_t& t = tt->title[i];
    CheckTitleSet(t, i + 1, titleSets);
    const TitleChain chain = CheckTitleChain(t, i + 1, *sets[t.title_set_nr]);
    if (t.nr_of_ptts > chain.parts->nr_of_ptts)
      throw DiscError("title " + std::to_string(i + 1) + ": more chapters than its title set lists");
  }
}

}  // namespace koa::dvd

namespace koa::dvd {

namespace {

// The most room an authoring tool leaves between a set's files and the next set (sectors).
constexpr uint64_t kLayoutGap = 1024;

}  // namespace

DiscLayout ReadDiscLayout(dvd_reader_s* reader, int titleSets) {
  DiscLayout layout(static_cast<size_t>(std::max(titleSets, 0)) + 1);
  auto sectors = [&](int v, dvd_read_domain_t domain) -> uint64_t {
    dvd_stat_t st;
    const std::lock_guard lock(FileLookupLock());
    if (DVDFileStat(reader, v, domain, &st) != 0) return 0;
    return (static_cast<uint64_t>(st.size) + kIfoSectorSize - 1) / kIfoSectorSize;
  };
  for (int v = 0; v <= titleSets; ++v) {
    SetSectors& s = layout[static_cast<size_t>(v)];
    s.ifo = sectors(v, DVD_READ_INFO_FILE);
    s.backup = sectors(v, DVD_READ_INFO_BACKUP_FILE);
    // A missing file of the pair is written from the other one: it takes as many sectors.
    if (!s.ifo) s.ifo = s.backup;
    if (!s.backup) s.backup = s.ifo;
    s.menus = sectors(v, DVD_READ_MENU_VOBS);
    if (v) s.titles = sectors(v, DVD_READ_TITLE_VOBS);
  }
  return layout;
}

std::string LayoutFault(const std::vector<uint8_t>& file, int titleSet, const DiscLayout& layout) {
  if (titleSet < 0 || static_cast<size_t>(titleSet) >= layout.size() || file.size() < 0x100) return {};
  std::vector<uint8_t> copy = file;
  const IfoBytes bytes(copy);
  const SetSectors& set = layout[static_cast<size_t>(titleSet)];
  auto says = [](const char* field, uint64_t is, uint64_t files) {
    return std::string(field) + " is " + std::to_string(is) + ", the files put it at " +
           std::to_string(files);
  };
  try {
    if (bytes.U32(0x1C) + uint64_t{1} != set.ifo)
      return says("its last sector", bytes.U32(0x1C), set.ifo - 1);
    // Menu VOBs start after the IFO; without them the field is 0, or where they would start
    // (dvdauthor writes that for a title table with a menu of commands alone).
    const uint64_t menus = bytes.U32(0xC0);
    if (menus != set.ifo && (set.menus || menus != 0))
      return says("the start sector of its menu VOBs", menus, set.menus ? set.ifo : 0);
    if (titleSet != 0 && bytes.U32(0xC4) != set.ifo + set.menus)
      return says("the start sector of its title VOBs", bytes.U32(0xC4), set.ifo + set.menus);
    // The set's last sector: an authoring tool may leave it short of its files, or leave room after
    // them (dvdauthor's title table without menu VOBs ends 26 sectors past its files), but not
    // more than kLayoutGap.
    const uint64_t last = bytes.U32(0x0C);
    if (last < 2 * uint64_t{bytes.U32(0x1C)} || last + 1 > set.Total() + kLayoutGap)
      return says("the last sector of its set", last, set.Total() - 1);
    if (titleSet != 0) return {};
    // Each title set starts after the one before it ends (the VMG first), with no more room
    // between them than kLayoutGap; every title of a set names the same start.
    const uint64_t tt = bytes.Table(0xC4);
    std::vector<uint64_t> start(layout.size(), UINT64_MAX), named(layout.size(), 0), files(layout.size(), 0);
    for (size_t v = 1; v < layout.size(); ++v) files[v] = files[v - 1] + layout[v - 1].Total();
    for (uint64_t i = 0, n = tt ? bytes.U16(tt) : 0; i < n; ++i) {
      const uint64_t e = tt + 8 + 12 * i;
      const size_t v = bytes.U8(e + 6);
      if (v < 1 || v >= layout.size()) continue;  // no title set: the title table's check names it
      const uint64_t at = bytes.U32(e + 8);
      if (start[v] != UINT64_MAX && start[v] != at) {
        // The title named is the one whose start lies farther from where the files put the set.
        auto off = [&](uint64_t s) { return s > files[v] ? s - files[v] : files[v] - s; };
        const bool later = off(at) >= off(start[v]);
        return "title " + std::to_string(later ? i + 1 : named[v]) +
               ": the start sector of its title set is " + std::to_string(later ? at : start[v]) +
               ", another title of the set names " + std::to_string(later ? start[v] : at);
      }
      start[v] = at;
      named[v] = i + 1;
    }
    uint64_t end = std::max(set.Total(), last + 1);  // where the set before ends
    for (size_t v = 1; v < layout.size(); ++v) {
      if (start[v] == UINT64_MAX) {
        end += layout[v].Total();
        continue;
      }
      if (start[v] < end || start[v] > end + kLayoutGap)
        return "title set " + std::to_string(v) + " starts at sector " + std::to_string(start[v]) +
               ", the files put it at " + std::to_string(end);
      end = start[v] + layout[v].Total();
    }
  } catch (const DiscError&) {
    return "its addresses lie outside the file";
  }
  return {};
}

std::string TitleSetNumberFault(const std::vector<uint8_t>& vmg, const DiscLayout& layout) {
  const std::string fault = LayoutFault(vmg, 0, layout);
  if (fault.empty() || vmg.size() < 0x100) return {};
  std::vector<uint8_t> tried = vmg;
  IfoBytes bytes(tried);
  try {
    const uint64_t tt = bytes.Table(0xC4);
    for (uint64_t i = 0, n = tt ? bytes.U16(tt) : 0; i < n; ++i) {
      const uint64_t at = tt + 8 + 12 * i + 6;
      const uint8_t number = bytes.U8(at);
      for (size_t v = 1; v < layout.size() && v < 100; ++v) {
        if (v == number) continue;
        tried[at] = static_cast<uint8_t>(v);
        if (LayoutFault(tried, 0, layout).empty()) return fault;
      }
      tried[at] = number;
    }
  } catch (const DiscError&) {
  }
  return {};
}

}  // namespace koa::dvd
