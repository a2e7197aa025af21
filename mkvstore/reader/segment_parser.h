// The segment parser: reads the header elements of a Matroska segment, the cues and the cluster index.
#pragma once

#include <ebml/EbmlElement.h>
#include <ebml/EbmlStream.h>
#include <ebml/IOCallback.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/element_container.h"

namespace koa::mkv {

class BlockReadHelper;
class FrameHandlerBase;

namespace MatroskaParser {
struct cue_reference_t {
  uint64_t CueRefTime = 0;
  uint64_t CueRefCluster = 0;
  uint64_t CueRefNumber = 1;
  uint64_t CueRefCodecState = 0;
};
struct track_position_t {
  uint64_t CueTrack = 0;
  uint64_t CueClusterPosition = 0;
  uint64_t CueBlockNumber = 1;
  uint64_t CueCodecState = 0;
  ModList<cue_reference_t> references;
};
struct cue_t {
  uint64_t CueTime = 0;
  ModList<track_position_t> positions;
};
}  // namespace MatroskaParser

class CSegmentParser {
 public:
  // Parses the segment. The parser owns `segment`; stream and file stay the caller's. The cluster table
  // holds 8-byte little-endian cluster positions relative to the segment data (null/0 for none).
  CSegmentParser(libebml::EbmlStream& stream, libebml::EbmlElement* segment, libebml::IOCallback& file,
                 void* owner, const uint8_t* cluster_table, size_t cluster_table_length);
  virtual ~CSegmentParser();
  CSegmentParser(const CSegmentParser&) = delete;
  CSegmentParser& operator=(const CSegmentParser&) = delete;

  uint64_t TimecodeScale() const { return timecode_scale_; }
  uint64_t SegmentDataStart() const { return segment_data_start_; }
  uint64_t FirstClusterPosition() const { return first_cluster_position_; }
  const std::vector<uint64_t>& ClusterIndex() const { return cluster_index_; }
  const ElementContainer& RootContainer() const { return root_; }
  const ElementContainer* ChaptersContainer() const { return chapters_; }
  const ModList<MatroskaParser::cue_t>& CueList() const { return cues_; }
  const std::multimap<uint8_t, const ElementContainer*>& TrackIndex() const { return track_index_; }

  struct SeekEntry {
    uint32_t id;
    uint32_t id_length;
    uint64_t position;
  };
  const std::vector<SeekEntry>& SeekEntries() const { return seek_entries_; }

  // A stretch among the clusters that holds no cluster the reader can read (a damaged cluster ID or
  // size, bytes that are no element, an element of an ID no segment holds): from where the damage
  // begins to the next cluster found after it, or to the end of the segment. The cluster times (ns)
  // are those of the last cluster before it and of the cluster reading goes on at, where there are
  // such. Found by the scan that builds the cluster index, or where the file's SeekHead or a saved
  // cluster table lists a cluster.
  struct LostStretch {
    uint64_t from = 0, to = 0;
    std::optional<uint64_t> time_before, time_after;
    std::optional<uint64_t> cluster_before;  // the position of the last cluster read before it
    uint32_t unknown_id = 0;  // the ID of the element that stood there, 0 when the bytes are none
  };
  const std::vector<LostStretch>& LostStretches() const { return lost_; }

  // The track number of the default track of a type, -1 when there is none. `entry` gets its element.
  int64_t SelectDefaultTrack(uint8_t track_type, const ElementContainer*& entry) const;
  void FindTrackEntry(uint64_t track_number, const ElementContainer*& entry) const;
  // A new block reader for the track, owning the handler; the caller appends it to TrackReaders().
  std::unique_ptr<BlockReadHelper> CreateTrackReader(uint64_t track_number,
                                                     std::unique_ptr<FrameHandlerBase> handler,
                                                     bool unlimited_scan);
  ModList<BlockReadHelper>& TrackReaders() { return track_readers_; }
  // Two ISO 639-1 letters (first in the high byte) for a lower-case ISO 639-2 code; 0 when unknown.
  uint16_t LookupLanguageCode(const std::u16string& three_letters) const;

  libebml::EbmlStream& Stream() { return stream_; }
  libebml::IOCallback& File() { return file_; }
  libebml::EbmlElement* Segment() { return segment_.get(); }
  uint64_t FileSize() const { return file_size_; }
  void* Owner() const { return owner_; }

 private:
  bool LevelOnePass();
  bool WalkLevelOne(libebml::EbmlElement* element, int& upper, libebml::EbmlElement*& found);
  // Where the level-one pass goes on after a damaged top-level element.
  uint64_t AfterDamaged(const libebml::EbmlElement& element);
  void FollowSeekEntries();
  void ScanClusters();
  // Checks a cluster list taken from the file's SeekHead or a saved cluster table: a position listed
  // that holds no cluster (its ID or size damaged) is a lost stretch, as in the scan, and reading goes
  // on at the next cluster found after it.
  void CheckListedClusters();
  // Damage from `from` (`unknown_id` the ID that stood there, 0 for none): the stretch to the next
  // cluster found after it is noted, and where reading goes on is returned (`end` when nowhere).
  uint64_t NoteLost(uint64_t from, uint32_t unknown_id, std::optional<uint64_t> last_cluster, uint64_t end);
  // The first cluster at or after `from` that reads as one (its first child a ClusterTimecode, after a
  // CRC-32 or a Void at most); `end` when there is none before it.
  uint64_t FindClusterFrom(uint64_t from, uint64_t end);
  std::optional<uint64_t> ClusterTimeAt(uint64_t position, uint64_t end);
  void BuildTrackIndex();
  bool Recorded(uint64_t position) const;

  libebml::EbmlStream& stream_;
  libebml::IOCallback& file_;
  std::unique_ptr<libebml::EbmlElement> segment_;
  uint64_t file_size_ = 0;
  uint64_t segment_data_start_ = 0;
  uint64_t timecode_scale_ = 1'000'000;
  ElementContainer root_;
  std::vector<SeekEntry> seek_entries_;
  std::vector<uint64_t> cluster_index_;
  std::vector<LostStretch> lost_;
  std::vector<std::pair<ElementId, uint64_t>> level_one_;
  ModList<MatroskaParser::cue_t> cues_;
  uint64_t first_cluster_position_ = 0;
  std::multimap<uint8_t, const ElementContainer*> track_index_;
  const ElementContainer* chapters_ = nullptr;
  void* owner_;
  ModList<BlockReadHelper> track_readers_;
  std::unordered_map<uint32_t, uint16_t> languages_;
};

// Reads a whole master element from the stream after checking that it lies inside the file.
void ReadMasterChecked(libebml::EbmlStream& stream, libebml::EbmlElement& master, uint64_t file_size,
                       int& upper, libebml::EbmlElement*& found);
// Element heads read without the library, for checks before it reads (and allocates) anything.
// An EBML variable-size integer of at most eight bytes at `p` (`n` bytes there); `length` 0 when they
// hold none. A size or number has its length marker taken off, an element ID keeps it (`as_id`);
// `unknown` is a size with every value bit set (an element left open).
struct Vint {
  uint64_t value = 0;
  size_t length = 0;
  bool unknown = false;
};
Vint ReadVint(const uint8_t* p, size_t n, bool as_id = false);
bool IsMasterId(uint32_t id);
bool IsLevelOneId(uint32_t id);
bool ReadHead(libebml::IOCallback& io, uint64_t pos, uint64_t limit, uint32_t& id, uint64_t& size,
              uint64_t& data);
// False for a block the library cannot read safely.
bool BlockReadable(libebml::IOCallback& io, uint64_t data, uint64_t size);
// What a block's header says of its frames, and whether the library can take them apart (the rule of
// BlockReadable). `head` holds the block's first bytes: at least min(size, kBlockHeadMax) of them for a
// block with Xiph or EBML lacing, else 16 do.
inline constexpr uint64_t kLaceSizesMax = 8 * 255 + 255 * 255;
inline constexpr uint64_t kBlockHeadMax = 6 + kLaceSizesMax;
struct BlockLayout {
  bool head_read = false;  // a track number of at most two bytes (else the library refuses the block)
  bool readable = true;    // every frame can be taken apart
  uint64_t track = 0;
  int16_t timecode = 0;  // relative to the cluster's
  uint8_t flags = 0;
  unsigned lacing = 0;          // 0 none, 1 Xiph, 2 fixed size, 3 EBML
  size_t frames = 1;            // as the lace count says
  size_t header = 0;            // bytes before the first frame
  uint64_t frame_bytes = 0;     // bytes of all frames
  uint64_t largest = 0;         // bytes of the largest frame
  std::vector<uint64_t> sizes;  // of every frame, when the block is laced and readable
};
BlockLayout ReadBlockLayout(const uint8_t* head, size_t avail, uint64_t size);
// A block's time (ns): its cluster's ClusterTimecode plus the block's own relative time code, in ticks
// of `scale` ns. A time before 0 is 0; one past what 64 bits of nanoseconds hold (a damaged time code)
// is kNoBlockTime.
inline constexpr uint64_t kNoBlockTime = ~uint64_t{0};
uint64_t BlockTimeNs(uint64_t cluster_tc, int16_t relative, uint64_t scale);
// True when every element between start and end lies inside its parent, down to the leaves.
// With texts_to_mend, UTF-8 texts cut inside a character are listed there (file ranges) as well.
// The context of a child with this ID inside `ctx`; `upper` when the ID belongs to an enclosing level.
const libebml::EbmlSemanticContext* ChildContext(const libebml::EbmlSemanticContext& ctx, uint32_t id,
                                                 bool& upper);
// With a context, an element that belongs to an enclosing level fails the check too.
bool CheckTree(libebml::IOCallback& io, uint64_t start, uint64_t end, bool open_ended, int depth,
               std::vector<std::pair<uint64_t, uint64_t>>* texts_to_mend = nullptr,
               const libebml::EbmlSemanticContext* context = nullptr);
// Where an element of unknown size that starts its data at `data` ends: at the next top-level element.
uint64_t OpenEndedEnd(libebml::IOCallback& io, uint64_t data, uint64_t file_size);
// Where a cluster whose data starts at `data` (`size` as its head says, all ones for unknown) ends in
// fact, `limit` being the end of the segment or the file: where its size says when a top-level
// element or the limit follows there, otherwise where its children stop being cluster children (a
// size damaged larger or smaller than the children, or left open). `cut` is set when a child runs
// past the limit, which the file's end cuts short.
uint64_t ClusterEnd(libebml::IOCallback& io, uint64_t data, uint64_t size, uint64_t limit,
                    bool* cut = nullptr);
// Whether a top-level element (or a Void) that fits before `limit` begins at `pos`.
bool TopLevelAt(libebml::IOCallback& io, uint64_t pos, uint64_t limit);
// The master's children sorted by file position (stable).
std::vector<libebml::EbmlElement*> SortedChildren(libebml::EbmlElement& master);
uint64_t FileSizeOf(libebml::IOCallback& file);
ElementId IdOf(const libebml::EbmlElement& e);
// DateUTC (Unix seconds) to an OLE Automation date in local time; 0.0 when the conversion fails.
double OleDateFromUnixSeconds(int64_t seconds);

}  // namespace koa::mkv
