// Analysis of a DVD-Video structure through libdvdread: titles in title-table order with their
// durations, chapters, audio and subpicture streams and sizes, the region mask, the main-movie
// titles and whether the title VOBs carry scrambled packs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/dvd/ifo_check.h"
#include "common/dvd/sound_info.h"

struct dvd_reader_s;
struct dvd_file_s;

namespace koa::engine {

using dvd::DiscError;

// What a reason for a damaged DVD is told with: "the DVD is damaged: VTS_01_0.IFO: ...".
inline constexpr const char* kDamagedDisc = "the DVD is damaged: ";

struct AudioTrack {
  int stream = 0;         // the stream number in the title set (0-7), as the IFO lists it
  int packId = 0;         // what its packs carry: 0x80+n AC-3, 0x88+n DTS, 0xA0+n LPCM, 0xC0+n MPEG
  uint16_t language = 0;  // two letters, "en" = 0x656E; 0 when none
  int format = 0;         // 0 AC-3, 2/3 MPEG, 4 LPCM, 6 DTS
  std::string codec;      // "AC3", "MPEG", "LPCM", "DTS", "SDDS", "?"
};

struct TitleInfo {
  int vts = 0;  // title set number, 1-based
  int ttn = 0;  // title number inside the set, 1-based
  double seconds = 0;
  int chapters = 0;
  std::vector<AudioTrack> audio;  // the streams available in the title's first program chain
  int subpictures = 0;
  uint64_t bytes = 0;  // the title's cells
};

struct DiscInfo {
  std::vector<TitleInfo> titles;  // title-table order
  int titleSets = 0;
  uint64_t inputBytes = 0;  // every file of the structure
  int regionMask = 0;       // low byte of the VMG category
  bool isProtected = false;
  std::vector<int> movieTitles;  // indexes into titles
  // What the user is told of the information files read in place of the DVD's own (a damaged or
  // missing IFO read from its backup), one line each (dvd::InfoNotes).
  std::vector<std::string> notes;
  // The faults of the information files read as the disc has them (Dvd::Kept): a copy keeps them.
  std::vector<std::string> kept;
};

// An open DVD (a folder with VIDEO_TS, the VIDEO_TS folder itself, an image or a drive), quiet on
// stderr. A title set whose IFO and backup differ is read with the sound one of the two as both
// (dvd::SoundInfo): the IFO of a damaged IFO with a sound backup, or a missing one, is the backup,
// and a copy writes the sound bytes under both names; where neither is known sound, each is read
// and copied as the disc has it. Its information files are read through
// dvd::InfoReaderOf(Reader()) (dvd::OpenIfo, DvdFile, StatFile do).
class Dvd {
 public:
  // Throws DiscError when nothing DVD-like opens there, or when the path or one of the DVD's files
  // in the folder is not what it can be read from (CheckDvdFiles).
  explicit Dvd(const std::string& path);
  ~Dvd();
  Dvd(const Dvd&) = delete;
  Dvd& operator=(const Dvd&) = delete;
  dvd_reader_s* Reader() const { return reader_; }
  const std::string& Path() const { return path_; }
  // The information files read in place of the DVD's own, as the user is told of them.
  const dvd::InfoNotes& Notes() const { return sound_->Notes(); }
  // The faults of the information files read as the DVD has them (dvd::SoundInfo::Kept).
  const dvd::InfoNotes& Kept() const { return sound_->Kept(); }

 private:
  dvd_reader_s* reader_ = nullptr;
  std::string path_;
  std::unique_ptr<dvd::SoundInfo> sound_;
};

// Throws DiscError unless `path` is a folder, a regular file (an image) or a block device (a
// drive), and every file of a DVD in the folder (its VIDEO_TS folder, or the folder itself) is a
// regular file: a reader would wait for ever on a FIFO or read a character device without end.
void CheckDvdFiles(const std::string& path);

// Makes reads of a source fail as on a damaged disc (tests): true for a read of count sectors from
// block of title set vts's file in the libdvdread domain given.
using ReadFault = std::function<bool(int vts, int domain, uint32_t block, uint32_t count)>;

// Reads `count` sectors from `block` of an open file (title set vts, domain). Sectors that cannot
// be read become padding packs (their clock taken from the last pack read); their numbers within
// the file are added to *bad when given. Returns how many there were.
int ReadSectorsPadded(dvd_file_s* file, int vts, int domain, uint32_t block, uint32_t count, uint8_t* out,
                      std::vector<uint32_t>* bad = nullptr, const ReadFault& fault = {});

// Reads the structure; progress(percent) is called as the title sets are read. Throws DiscError
// for an IFO that does not open or does not hold together, also as a navigator follows it
// (dvd::CheckDiscForPlayback): what the preview refuses is refused here too.
DiscInfo AnalyseDisc(Dvd& dvd, const std::function<void(int)>& progress = {});

// The pack id of an IFO audio_format value and a physical stream number.
int AudioPackId(int format, int physical);

// The audio codec name of an IFO audio_format value.
std::string AudioCodecName(int format);

// Main-movie titles: the longest and every title within this share of its duration.
inline constexpr double kMovieShare = 0.95;

}  // namespace koa::engine
