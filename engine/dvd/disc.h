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

struct dvd_reader_s;
struct dvd_file_s;

namespace koa::engine {

using dvd::DiscError;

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
};

// An open DVD (a folder with VIDEO_TS, the VIDEO_TS folder itself, or an image), quiet on stderr.
class Dvd {
 public:
  // Throws DiscError when nothing DVD-like opens there.
  explicit Dvd(const std::string& path);
  ~Dvd();
  Dvd(const Dvd&) = delete;
  Dvd& operator=(const Dvd&) = delete;
  dvd_reader_s* Reader() const { return reader_; }
  const std::string& Path() const { return path_; }

 private:
  dvd_reader_s* reader_ = nullptr;
  std::string path_;
};

// Makes reads of a source fail as on a damaged disc (tests): true for a read of count sectors from
// block of title set vts's file in the libdvdread domain given.
using ReadFault = std::function<bool(int vts, int domain, uint32_t block, uint32_t count)>;

// Reads `count` sectors from `block` of an open file (title set vts, domain). Sectors that cannot
// be read become padding packs (their clock taken from the last pack read); their numbers within
// the file are added to *bad when given. Returns how many there were.
int ReadSectorsPadded(dvd_file_s* file, int vts, int domain, uint32_t block, uint32_t count, uint8_t* out,
                      std::vector<uint32_t>* bad = nullptr, const ReadFault& fault = {});

// Reads the structure; progress(percent) is called as the title sets are read. Throws DiscError
// for an IFO that does not open or does not hold together.
DiscInfo AnalyseDisc(Dvd& dvd, const std::function<void(int)>& progress = {});

// The pack id of an IFO audio_format value and a physical stream number.
int AudioPackId(int format, int physical);

// The audio codec name of an IFO audio_format value.
std::string AudioCodecName(int format);

// Main-movie titles: the longest and every title within this share of its duration.
inline constexpr double kMovieShare = 0.95;

}  // namespace koa::engine
