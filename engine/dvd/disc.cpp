/*
 * Opens a DVD through libdvdread and turns its tables into a DiscInfo. Dvd first checks that the
 * path and its DVD files can be read at all, then opens the reader and its dvd::SoundInfo.
 * AnalyseDisc reads VIDEO_TS.IFO and then each title set's IFO, checking every table before it is
 * opened, and collects each title's duration, streams and cell bytes. It then marks the main-movie
 * titles and runs whole-disc checks, any of which throws DiscError. ReadSectorsPadded reads
 * sectors on its own and turns the ones that cannot be read into padding packs.
 */
#include "engine/dvd/disc.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>

#include "engine/dvd/dvd_files.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/vobu.h"

namespace koa::engine {
namespace {

// Drops every message; passed to DVDOpen2 so that libdvdread writes nothing to stderr.
void QuietLog(void*, dvd_logger_level_t, const char*, va_list) {}
const dvd_logger_cb kQuiet = {&QuietLog};

// Closes an IFO handle on every path out, including a DiscError thrown in the middle of the
// analysis.
struct IfoCloser {
  void operator()(ifo_handle_t* h) const {
    if (h) ifoClose(h);
  }
};
using Ifo = std::unique_ptr<ifo_handle_t, IfoCloser>;

// A packed-BCD byte, one decimal digit per nibble: 0x59 gives 5*10+9 = 59.
int Bcd(uint8_t v) {
  return (v >> 4) * 10 + (v & 15);
}

// The top two bits of frame_u give the rate (3 means 30000/1001, anything else 25), and its low
// six bits hold the BCD frame count. For example, 01:30:15 with frame_u 0xD2 (rate code 3, frames
// 0x12) gives 3600+1800+15+12/29.97 ≈ 5415.4 s.
double Seconds(const dvd_time_t& t) {
  const int fpsCode = (t.frame_u >> 6) & 3;
  const double fps = fpsCode == 3 ? 30000.0 / 1001 : 25.0;
  return Bcd(t.hour) * 3600.0 + Bcd(t.minute) * 60.0 + Bcd(t.second) + Bcd(t.frame_u & 0x3F) / fps;
}

// True when one of the first packs of the title set's title VOBs carries scrambled PES data.
bool Scrambled(dvd_reader_t* dvd, int vts) {
  ssize_t n = 0;
  constexpr int kPacks = 64;
  std::vector<uint8_t> buf(kPacks * kSectorSize);
  {
    const DvdFile f(dvd, vts, DVD_READ_TITLE_VOBS);
    if (!f.Get()) return false;
    n = DVDReadBlocks(f.Get(), 0, kPacks, buf.data());
  }
  // Only the blocks actually read are looked at: a short read checks fewer, and an error (n < 0)
  // checks none.
  for (ssize_t i = 0; i < n; ++i) {
    const PackInfo p = ParsePack(buf.data() + i * kSectorSize);
    // A pack that ParsePack cannot make sense of is skipped, not counted as scrambled.
    if (p.kind == PackKind::kInvalid) continue;
    if (p.first.scrambling || (p.hasSecondPes && p.second.scrambling)) return true;
  }
  return false;
}

// A disc in a drive (a block device): the copyright information of its lead-in says whether its
// content is protected, also where the drive refuses to read the scrambled sectors themselves.
bool DriveSaysProtected(const std::string& path) {
  struct stat st;
  // Folders, images and anything else that is not a block device answer false, since only a drive
  // has a lead-in to ask.
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  dvd_struct s{};
  s.copyright.type = DVD_STRUCT_COPYRIGHT;
  s.copyright.layer_num = 0;
  const bool yes = ioctl(fd, DVD_READ_STRUCT, &s) == 0 && s.copyright.cpst != 0;
  close(fd);
  return yes;
}

}  // namespace

// For example, format 0 with physical stream 1 gives 0x81. Format 7 and unknown formats give 0.
int AudioPackId(int format, int physical) {
  switch (format) {
    case 0:
      return 0x80 + physical;
    case 6:
      return 0x88 + physical;
    case 4:
      return 0xA0 + physical;
    case 2:
    case 3:
      return 0xC0 + physical;
    default:
      return 0;
  }
}

std::string AudioCodecName(int format) {
  switch (format) {
    case 0:
      return "AC3";
    case 2:
    case 3:
      return "MPEG";
    case 4:
      return "LPCM";
    case 6:
      return "DTS";
    case 7:
      return "SDDS";
    default:
      return "?";
  }
}

// A regular file or a block device passes with no further check. A folder is scanned, and so is
// the DVD files folder inside it when DvdFilesFolder names one other than the folder itself.
void CheckDvdFiles(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) throw DiscError("cannot open " + path);
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
  if (!S_ISDIR(st.st_mode)) throw DiscError(path + " is neither a folder, a disc image nor a drive");
  namespace fs = std::filesystem;
  // The error_code form of directory_iterator does not throw: a folder that cannot be listed
  // yields no entries and rejects nothing.
  std::error_code ec;
  std::vector<std::string> folders = {path};
  if (const std::string files = dvd::DvdFilesFolder(path); files != path) folders.push_back(files);
  for (const std::string& folder : folders)
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
      // Files that are not DVD files are ignored, whatever they are.
      if (!dvd::IsDvdFileName(e.path().filename().string())) continue;
      struct stat f;
      if (stat(e.path().c_str(), &f) != 0 || !S_ISREG(f.st_mode))
        throw DiscError("cannot open " + path + ": " + e.path().string() + " is not a regular file");
    }
}

Dvd::Dvd(const std::string& path) : path_(path) {
  // Runs before DVDOpen2, so that a FIFO or a character device never reaches libdvdread.
  CheckDvdFiles(path);
  reader_ = DVDOpen2(nullptr, &kQuiet, path.c_str());
  if (!reader_) throw DiscError("no DVD-Video structure in " + path);
  // A constructor that throws runs no destructor, so the reader it has already opened is closed
  // here before rethrowing.
  try {
    sound_ = std::make_unique<dvd::SoundInfo>(reader_);
  } catch (...) {
    DVDClose(reader_);
    throw;
  }
}

// Tries one read of the whole range first. Only if that fails does it retry sector by sector,
// padding each sector that still fails.
int ReadSectorsPadded(dvd_file_s* f, int vts, int domain, uint32_t block, uint32_t count, uint8_t* out,
                      std::vector<uint32_t>* bad, const ReadFault& fault) {
  auto read = [&](uint32_t b, uint32_t n, uint8_t* to) {
    // The fault hook is consulted before every read, including each single-sector retry, so a test
    // can fail individual sectors.
    if (fault && fault(vts, domain, b, n)) return false;
    return DVDReadBlocks(f, static_cast<int>(b), n, to) == static_cast<ssize_t>(n);
  };
  if (count == 0) return 0;
  // When the whole read succeeds, nothing is parsed and 0 is returned.
  if (read(block, count, out)) return 0;
  // Holds the clock of the last valid pack read. Unreadable sectors before any valid pack get
  // clock 0.
  uint64_t scr = 0;
  int n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* p = out + size_t{i} * kSectorSize;
    if (read(block + i, 1, p)) {
      const PackInfo pi = ParsePack(p);
      if (pi.kind != PackKind::kInvalid) scr = pi.scr;
      continue;
    }
    MakePaddingPack(p, scr, 25200);
    ++n;
    if (bad) bad->push_back(block + i);
  }
  return n;
}

// sound_ is released before the reader it was built from is closed.
Dvd::~Dvd() {
  sound_.reset();
  if (reader_) DVDClose(reader_);
}

DiscInfo AnalyseDisc(Dvd& dvd, const std::function<void(int)>& progress) {
  dvd_reader_t* r = dvd.Reader();
  DiscInfo disc;
  // Each IFO's tables are checked against the file before libdvdread allocates what they claim.
  dvd::CheckIfoTables(r, 0);
  Ifo vmg(dvd::OpenIfo(r, 0));
  // Both the information table and the title search pointer table are read below.
  if (!vmg || !vmg->vmgi_mat || !vmg->tt_srpt) throw DiscError("VIDEO_TS.IFO does not open");
  // Bits 16-23 of the category: 0x00FE0000 gives 0xFE.
  disc.regionMask = static_cast<int>((vmg->vmgi_mat->vmg_category >> 16) & 0xFF);
  disc.titleSets = vmg->vmgi_mat->vmg_nr_of_title_sets;
  disc.inputBytes = FileSize(r, 0, DVD_READ_INFO_FILE) + FileSize(r, 0, DVD_READ_INFO_BACKUP_FILE) +
                    FileSize(r, 0, DVD_READ_MENU_VOBS);
  // The drive is asked first. Scrambled then runs only while the disc is not yet known to be
  // protected, which spares its reads.
  disc.isProtected = DriveSaysProtected(dvd.Path());
  disc.notes = dvd.Notes();
  disc.kept = dvd.Kept();
  if (progress) progress(0);

  const tt_srpt_t* tt = vmg->tt_srpt;
  // One more slot than there are sets, so a set number indexes its IFO directly; slot 0 stays
  // empty.
  std::vector<Ifo> sets(static_cast<size_t>(disc.titleSets) + 1);
  for (int v = 1; v <= disc.titleSets; ++v) {
    dvd::CheckIfoTables(r, v);
    sets[static_cast<size_t>(v)].reset(dvd::OpenIfo(r, v));
    if (!sets[static_cast<size_t>(v)]) throw DiscError(dvd::IfoName(v) + " does not open");
    disc.inputBytes += FileSize(r, v, DVD_READ_INFO_FILE) + FileSize(r, v, DVD_READ_INFO_BACKUP_FILE) +
                       FileSize(r, v, DVD_READ_MENU_VOBS) + FileSize(r, v, DVD_READ_TITLE_VOBS);
    if (!disc.isProtected && Scrambled(r, v)) disc.isProtected = true;
    // With 3 title sets this reports 25, 50 and 75; the 100 comes only after the final checks.
    if (progress) progress(v * 100 / (disc.titleSets + 1));
  }

  for (int i = 0; i < tt->nr_of_srpts; ++i) {
    const title_info_t& t = tt->title[i];
    TitleInfo info;
    info.vts = t.title_set_nr;
    info.ttn = t.vts_ttn;
    info.chapters = t.nr_of_ptts;
    // Runs before info.vts is used to index sets.
    dvd::CheckTitleSet(t, i + 1, disc.titleSets);
    ifo_handle_t* vts = sets[static_cast<size_t>(info.vts)].get();
    const dvd::TitleChain chain = dvd::CheckTitleChain(t, i + 1, *vts);
    const ttu_t& ttu = *chain.parts;
    const pgc_t* pgc = chain.first;
    info.seconds = Seconds(pgc->playback_time);
    const vtsi_mat_t* mat = vts->vtsi_mat;
    // At most 8 streams, and only those whose control word has bit 15 set. Bits 8-10 of that word
    // give the physical number used for the pack id.
    for (int a = 0; a < 8 && a < mat->nr_of_vts_audio_streams; ++a) {
      if (!(pgc->audio_control[a] & 0x8000)) continue;
      const audio_attr_t& attr = mat->vts_audio_attr[a];
      AudioTrack track;
      track.stream = a;
      track.packId = AudioPackId(attr.audio_format, (pgc->audio_control[a] >> 8) & 7);
      track.format = attr.audio_format;
      track.codec = AudioCodecName(attr.audio_format);
      // Only codes from 0x6161 to 0x7A7A with language type 1 are kept; any other leaves 0.
      if (attr.lang_type == 1 && attr.lang_code >= 0x6161 && attr.lang_code <= 0x7A7A)
        track.language = attr.lang_code;
      info.audio.push_back(track);
    }
    // A subpicture stream counts when bit 31 of its control word is set, up to 32 streams.
    for (int s = 0; s < 32 && s < mat->nr_of_vts_subp_streams; ++s)
      if (pgc->subp_control[s] & 0x80000000u) ++info.subpictures;
    // The title's bytes: the cells of every program chain its chapters name, each chain once.
    std::vector<int> seen;
    for (int c = 0; c < ttu.nr_of_ptts; ++c) {
      const int n = ttu.ptt[c].pgcn;
      // Chain numbers out of range, or already counted for this title, are skipped. Chapters that
      // share one chain therefore add its cells only once.
      if (n < 1 || n > vts->vts_pgcit->nr_of_pgci_srp || std::count(seen.begin(), seen.end(), n)) continue;
      seen.push_back(n);
      const pgc_t* chain = vts->vts_pgcit->pgci_srp[n - 1].pgc;
      if (!chain || !chain->cell_playback) continue;
      for (int k = 0; k < chain->nr_of_cells; ++k) {
        const cell_playback_t& cell = chain->cell_playback[k];
        // A cell whose last sector lies before its first adds nothing. Sectors 100 to 199 add 100
        // sectors.
        if (cell.last_sector >= cell.first_sector)
          info.bytes += (uint64_t{cell.last_sector} - cell.first_sector + 1) * kSectorSize;
      }
    }
    disc.titles.push_back(std::move(info));
  }

  // With a longest title of 7200 s and a share of 0.95, the threshold is 6840 s, so a 6900 s title
  // is a movie title too. When every duration is 0, no title is one.
  double longest = 0;
  for (const TitleInfo& t : disc.titles) longest = std::max(longest, t.seconds);
  for (size_t i = 0; i < disc.titles.size(); ++i)
    if (longest > 0 && disc.titles[i].seconds >= longest * kMovieShare)
      disc.movieTitles.push_back(static_cast<int>(i));
  // What a navigator follows: the preview refuses a disc whose walk fails, and so does the copy.
  dvd::CheckDiscForPlayback(r);
  // The values readers check in each IFO's tables (a copy would carry them to its readers).
  for (int v = 0; v <= disc.titleSets; ++v) dvd::CheckIfoValues(r, v);
  // Last, a title whose title set number names another set than the one the files start at its
  // sector: a copy writes every start sector from its own files, so it would come out as a title of
  // the set it names with nothing to tell.
  bool present = false;
  const std::string numbered = dvd::TitleSetNumberFault(dvd::ReadInfoFile(r, 0, false, &present),
                                                        dvd::ReadDiscLayout(r, disc.titleSets));
  // The fault is reported only when VIDEO_TS.IFO itself was found to read.
  if (present && !numbered.empty()) throw DiscError(dvd::IfoName(0) + ": " + numbered);
  if (progress) progress(100);
  return disc;
}

}  // namespace koa::engine
