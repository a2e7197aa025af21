// Range checks over a DVD-Video structure's IFOs, shared by the squeeze engine and the preview
// player: a bounds-checked reader over an IFO's own bytes, the checks that take a title from the
// title table to its first program chain, and the walk over every program chain that a DVD
// navigator follows while it plays (program maps, cell tables, part-of-title entries). Each check
// throws DiscError naming the first fault; nothing here reads past what a table says it holds.
#pragma once

#include <dvdread/ifo_types.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct dvd_reader_s;

namespace koa::dvd {

struct DiscError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr uint64_t kIfoSectorSize = 2048;

// Big-endian fields of an IFO held in memory; every read and write is checked against the file.
class IfoBytes {
 public:
  explicit IfoBytes(std::vector<uint8_t>& b) : b_(b) {}
  // Throws DiscError unless n bytes from `at` lie inside the file.
  void Need(uint64_t at, uint64_t n) const;
  uint8_t U8(uint64_t at) const;
  uint16_t U16(uint64_t at) const;
  uint32_t U32(uint64_t at) const;
  void Put16(uint64_t at, uint16_t v);
  void Put32(uint64_t at, uint32_t v);
  // The byte offset of a table named by its sector number at `field`; 0 when absent.
  uint64_t Table(uint64_t field) const;
  size_t Size() const { return b_.size(); }

 private:
  std::vector<uint8_t>& b_;
};

// The file name of a title set's IFO: "VIDEO_TS.IFO" for 0, else "VTS_nn_0.IFO".
std::string IfoName(int titleSet);

// Throws DiscError unless the file starts with the IFO's magic ("DVDVIDEO-VMG" or "DVDVIDEO-VTS").
void CheckIfoMagic(const std::vector<uint8_t>& ifo, const char* magic);

// Entry `number` (1-based) of the title table: throws DiscError unless it names a title set in
// 1..titleSets.
void CheckTitleSet(const title_info_t& title, int number, int titleSets);

struct TitleChain {
  const ttu_t* parts = nullptr;  // the title's part-of-title entries in its title set
  const pgc_t* first = nullptr;  // the program chain of its first part
};

// The title's part-of-title entries and first program chain in its title set `vts`; throws
// DiscError when the title number, its parts or the chain lie outside the set's tables.
TitleChain CheckTitleChain(const title_info_t& title, int number, const ifo_handle_t& vts);

// Checks what a navigator follows in one program chain: the program map (ascending cell numbers
// inside the cell table), the cell playback and position tables, the angle-block marks of each
// cell, its sectors (inside the VOB file of `vobSectors` sectors when that is not 0) and its cell
// command. `where` names the chain in the error.
void CheckProgramChain(const pgc_t& pgc, const std::string& where, uint64_t vobSectors = 0);

// The file name of a title set's backup IFO: "VIDEO_TS.BUP" for 0, else "VTS_nn_0.BUP".
std::string BackupName(int titleSet);

// libdvdread finds a file of a disc image or drive with strtok(), whose place the whole process
// shares: two readers that open files in two threads at once find each other's names, or none.
// Every DVDOpenFile, DVDFileStat and ifoOpen of ours holds this lock (ifoOpen opens its file).
std::mutex& FileLookupLock();

// The bytes of title set `titleSet`'s IFO (0: VIDEO_TS.IFO), or with `backup` of its backup, read
// from the reader of the DVD's information files (InfoReaderOf); *present is false when the file
// does not open. Bytes that cannot be read end what is returned there. Throws DiscError for a file
// larger than any IFO.
std::vector<uint8_t> ReadInfoFile(dvd_reader_s* reader, int titleSet, bool backup, bool* present);

// Checks the raw bytes of the IFO of title set `titleSet` (0: VIDEO_TS.IFO) before libdvdread reads
// it: the file is an IFO of its kind and every table it names lies inside it, up to the last byte
// the table claims (libdvdread allocates what a table claims before it reads it, so one flipped
// length would cost gigabytes). Where the IFO does not open or is not an IFO of its kind,
// libdvdread reads the backup, and the backup is checked. Throws DiscError naming the file. A title
// set with neither file is left to ifoOpen, which tells what is missing.
void CheckIfoTables(dvd_reader_s* reader, int titleSet);

// The values of an IFO's header that readers check before they read its tables (libdvdread
// warns of each): the stream counts, the volume and side, a VMG's title set count, the end of its
// table of contents and its first-play chain, and where a title set's time maps lie in their
// table. Why they do not hold, or an empty string. Part of CheckIfoBytes.
std::string HeaderValueFault(std::vector<uint8_t>& ifo, int titleSet);

// The sizes in sectors of a DVD's files, by title set (0 the VMG), in the order of the disc: its
// IFO, menu VOBs, title VOBs and backup. A title set starts on the disc where the one before it
// ends.
struct SetSectors {
  uint64_t ifo = 0, menus = 0, titles = 0, backup = 0;
  uint64_t Total() const { return ifo + menus + titles + backup; }
};
using DiscLayout = std::vector<SetSectors>;

// The layout of the DVD open in `reader` (its files as they are, not the information files read in
// their place), for title sets 0 to `titleSets`.
DiscLayout ReadDiscLayout(dvd_reader_s* reader, int titleSets);

// The addresses of an information file of title set `titleSet` against the files as they lie on
// the disc (`layout`): where its IFO ends and its menu and title VOBs start, that its set does not
// end past its files, and for the VMG where each title's title set starts. Why they do not hold
// (naming the field, what it says and what the files say), or an empty string. A copy writes
// these from its own layout.
std::string LayoutFault(const std::vector<uint8_t>& ifo, int titleSet, const DiscLayout& layout);

// The fault LayoutFault finds in a VMG (`vmg`) when it is one title's title set number: another
// number in that one place makes the addresses hold, so the title would be copied as a title of
// the set it names, not of the one that starts at its sector. An empty string otherwise (a sound
// VMG, or addresses a copy writes anew from its own files).
std::string TitleSetNumberFault(const std::vector<uint8_t>& vmg, const DiscLayout& layout);

// The checks of CheckIfoTables on an information file's bytes; `name` names it in the error.
void CheckIfoBytes(std::vector<uint8_t>& ifo, int titleSet, const std::string& name);

// What readers check in an information file's tables once they lie inside it (CheckIfoBytes): every
// value libdvdread checks as it reads them (its CHECK_VALUE and zero checks, read from its warnings
// on the file alone in a private folder), and that each menu language unit's entry menus are menus
// a navigator can find. Throws DiscError naming the file and the value. The second form checks the
// file libdvdread reads for title set `titleSet` of the DVD open in `reader` (the backup of an IFO
// that does not open or is no IFO). Run after the checks that name a fault in the disc's own words,
// so that those are the ones told.
void CheckIfoValues(std::vector<uint8_t>& ifo, int titleSet, const std::string& name);
void CheckIfoValues(dvd_reader_s* reader, int titleSet);

// Why an information file does not hold together beyond its table ranges (a title set's title
// program chains use audio or subpicture streams it does not list, none plays one it lists, they
// are timed for another video standard than it names, or its time maps run past their table; a
// VMG lists the attributes of another
// number of title sets than it names), or an empty string. Meant for telling a damaged copy of an
// IFO from a sound one: an authoring tool may write what these doubt, a damaged copy's zeroed or
// changed bytes show as them.
std::string IfoInconsistency(std::vector<uint8_t>& ifo, int titleSet);

// What CheckDiscForPlayback checks in one IFO: the VMG's first-play chain and menus, or a title
// set's menus, title program chains and the parts of its titles; menuSectors and titleSectors are
// the sizes of the VOB sets the chains play (0: not known, not checked).
void CheckVmgChains(const ifo_handle_t& vmg, uint64_t menuSectors);
void CheckTitleSetChains(const ifo_handle_t& set, int titleSet, uint64_t menuSectors, uint64_t titleSectors);

// Checks every IFO file with CheckIfoTables, then opens every IFO of an open DVD and checks the
// title table, every title set's part-of-title table, every title and menu program chain and the
// first-play chain, as a navigator meets them; throws DiscError with the first fault. A structure
// that passes does not lead a navigator outside its tables.
void CheckDiscForPlayback(dvd_reader_s* reader);

}  // namespace koa::dvd
