// A DVD's information files read as the sound one of each pair: where a title set's IFO and its
// backup differ (a damaged sector, a rip cut short, a bad copy) or one of them is missing, both
// names read as the one of the two that holds together (SoundInfoFile), so that what is analysed,
// played and copied is the disc as it was authored, and a copy writes the sound file twice. Where
// no check tells which of two differing files is sound, each is read as the disc has it (the IFO
// is what players read), so that a copy keeps both.
//
// Two ways, one rule:
// - SoundInfo serves whoever reads through libdvdread calls of ours (the squeeze engine and its
//   checks): the information files are read from a second reader over a private folder that holds
//   them as they should be read, for a DVD folder, a disc image and a drive alike; its VOBs are
//   read from the DVD itself.
// - SoundFolder serves a navigator that opens a DVD by its path and reads the IFOs itself: a
//   private folder that shows a DVD folder's files, with the sound information files in place.
#pragma once

#include <dvdread/ifo_types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct dvd_reader_s;

namespace koa::dvd {

// Why one information file of title set `titleSet` (0: the VMG) does not hold together as a
// reader of the DVD open in `dvd` would find it, or an empty string: its tables against the file
// and each other (CheckIfoBytes, IfoInconsistency, the time maps), the file as libdvdread opens it,
// its program chains as a navigator follows them (CheckVmgChains, CheckTitleSetChains) inside the
// DVD's VOB sets, and every address against its own VOBU address map: the map rises from sector 0
// inside its VOB set, and each cell and time map entry starts on a unit, as the structure walk of a
// copy finds them. A VMG names title sets that are on the DVD and titles they hold, and a title
// set holds the titles (and their chapters) that the DVD's title table puts in it. Where its VOBU
// address maps differ from those of `other` (the other file of its pair), the units it puts
// elsewhere start with NAV packs that name their sectors and end where its next unit starts, and
// its cells whose playback times differ last as long as their units do. The
// file is read in a private folder of its own; `dvd` gives the VOB sets and the other information
// files (null: not checked against them).
// Without `doubts`, what an authoring tool may write is left out (IfoInconsistency, the values
// CheckIfoValues reads, the addresses a copy writes anew, cell times against their units): what is left no tool writes, so it is a
// fault of the file even where no other file tells it from a sound one.
std::string InfoFileFault(dvd_reader_s* dvd, const std::vector<uint8_t>& file, int titleSet,
                          const std::vector<uint8_t>& other = {}, bool doubts = true);

// Which of a title set's two information files a copy should read: the IFO, unless the IFO and its
// backup differ and the IFO has a fault (InfoFileFault) that the backup has not. *why gets the
// IFO's fault, if it has one (also where the backup has one too and the IFO is read). `bup` is empty when
// there is no backup, `ifo` when there is no IFO.
enum class InfoFile { kIfo, kBackup };
InfoFile SoundInfoFile(dvd_reader_s* dvd, const std::vector<uint8_t>& ifo, const std::vector<uint8_t>& bup,
                       int titleSet, std::string* why = nullptr);

// What a reader of a DVD tells its user of the information files it reads in place of the DVD's
// own ("VTS_01_0.IFO is damaged (WHY); its backup VTS_01_0.BUP is read in its place"), of an IFO
// and backup that differ where no check tells which is sound (both kept as the disc has them),
// and of the faults of information files read as the disc has them for want of a sound backup
// ("... are damaged alike (WHY); a copy keeps them as the disc has them, and players may stop
// there"), one line per title set.
using InfoNotes = std::vector<std::string>;

// The information files to read in place of a DVD's own, by upper-case name ("VTS_01_0.IFO"): for
// each title set (0 the VMG, then as many as the VMG that is read names) whose IFO and backup
// differ and the backup is the sound one, the backup under the IFO's name; the IFO, when the
// backup is missing; the backup, when the IFO is missing. Empty when the DVD is read as it is.
// *notes (when given) gets what the reader tells of them.
using InfoFiles = std::map<std::string, std::vector<uint8_t>>;
InfoFiles SoundInfoReplacements(dvd_reader_s* reader, InfoNotes* notes = nullptr);

// Reads the information files of the DVD open in `reader` and, where one of a pair is to be read
// in place of the other, writes every information file of the DVD as it is to be read into a
// private folder under $TMPDIR and opens a second reader on it: from then on InfoReaderOf(reader)
// and everything that reads through it (OpenIfo, CheckIfoTables, the engine's file reads) see the
// sound files. Removes the folder and forgets the second reader when it goes; `reader` must
// outlive it. Throws DiscError when the folder cannot be made.
class SoundInfo {
 public:
  explicit SoundInfo(dvd_reader_s* reader);
  ~SoundInfo();
  SoundInfo(const SoundInfo&) = delete;
  SoundInfo& operator=(const SoundInfo&) = delete;
  // Whether the information files are read from the private folder.
  bool Replaced() const { return info_ != nullptr; }
  // What the reader tells of the files it reads in place of the DVD's own (a backup for a damaged
  // or missing IFO).
  const InfoNotes& Notes() const { return notes_; }
  // The faults (InfoFileFault) of the information files read as the disc has them, which no sound
  // backup stands in for: a copy keeps them, and a check names them.
  const InfoNotes& Kept() const { return kept_; }

 private:
  dvd_reader_s* reader_;
  dvd_reader_s* info_ = nullptr;
  InfoNotes kept_;
  std::string folder_;
  InfoNotes notes_;
};

// The reader a DVD's information files are read from: the second reader of a SoundInfo made for
// `reader`, else `reader` itself.
dvd_reader_s* InfoReaderOf(dvd_reader_s* reader);

// ifoOpen on the reader of the DVD's information files.
ifo_handle_t* OpenIfo(dvd_reader_s* reader, int titleSet);

// A DVD folder as a navigator should open it. Path() is a private folder under $TMPDIR (removed
// when this goes) whose VIDEO_TS holds the information files to read in place of the folder's own
// (SoundInfoReplacements) and links to every other file of the DVD, or `path` itself when there is
// nothing to replace or `path` is not a folder (an image or a drive is opened as it is). Throws
// DiscError when the folder cannot be made.
class SoundFolder {
 public:
  explicit SoundFolder(const std::string& path);
  ~SoundFolder();
  SoundFolder(const SoundFolder&) = delete;
  SoundFolder& operator=(const SoundFolder&) = delete;
  const std::string& Path() const { return open_; }
  const InfoNotes& Notes() const { return notes_; }

 private:
  std::string open_;
  InfoNotes notes_;
  std::string folder_;  // the private folder, or empty
};

// Whether a file name is one a DVD's reader opens in its folder: VIDEO_TS.IFO/BUP/VOB and
// VTS_nn_n.IFO/BUP/VOB, in any case.
bool IsDvdFileName(const std::string& name);

// The folder of a DVD folder that holds its files: its VIDEO_TS folder (in any case), else itself.
std::string DvdFilesFolder(const std::string& path);

}  // namespace koa::dvd
