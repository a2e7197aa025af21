/*
 * Turns what the damage walk finds into words, and decides which IDs belong where. Times become
 * seconds with three decimals, IDs become hexadecimal, and elements become an optional name plus a
 * byte offset. TrackRanges collects each track's first time, last time and block count for one
 * line of text. The ID tests rest on the parser's IsMasterId and IsLevelOneId tables and on two
 * fixed lists of the children a cluster or a BlockGroup may hold.
 */
#include "mkvstore/reader/damage_words.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/segment_parser.h"

namespace koa::mkv::walk {

// The kNoBlockTime marker gets words of its own instead of a huge number of seconds. Any other
// value prints with three decimals: 1960000000 ns gives "1.960 s".
std::string Seconds(uint64_t ns) {
  if (ns == kNoBlockTime) return "a time past any a file can hold";
  char t[32];
  std::snprintf(t, sizeof t, "%.3f s", static_cast<double>(ns) / 1e9);
  return t;
}

// Upper-case, with no prefix or padding: 0x1A45DFA3 gives "1A45DFA3". The 20 bytes hold the 16
// digits of any 64-bit value plus the terminator.
std::string Hex(uint64_t id) {
  char hex[20];
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
  return hex;
}

std::string ElementAt(uint64_t id, uint64_t at) {
  // Only the IDs listed here get a name; any other ID yields "the element at byte N". The space
  // appended to each name keeps both forms spaced right.
  static constexpr struct {
    uint32_t id;
    const char* name;
  } kNames[] = {{ids::kSegment, "Segment"},
                {ids::kSeekHead, "SeekHead"},
                {ids::kInfo, "Info"},
                {ids::kTracks, "Tracks"},
                {ids::kTrackEntry, "TrackEntry"},
                {ids::kCodecPrivate, "CodecPrivate"},
                {ids::kVideo, "Video"},
                {ids::kAudio, "Audio"},
                {ids::kContentEncodings, "ContentEncodings"},
                {ids::kCluster, "Cluster"},
                {ids::kBlockGroup, "BlockGroup"},
                {ids::kSimpleBlock, "SimpleBlock"},
                {ids::kBlock, "Block"},
                {ids::kCues, "Cues"},
                {ids::kAttachments, "Attachments"},
                {ids::kChapters, "Chapters"},
                {ids::kEditionEntry, "EditionEntry"},
                {ids::kChapterAtom, "ChapterAtom"},
                {ids::kTags, "Tags"}};
  std::string name;
  for (const auto& n : kNames)
    if (n.id == id) name = std::string(n.name) + " ";
  return "the " + name + "element at byte " + std::to_string(at);
}

// IDs wider than 32 bits cannot be in the 32-bit table, so they are turned away before the
// narrowing cast, which would otherwise fold them onto a smaller ID.
bool IsMaster(uint64_t id) {
  return id <= UINT32_MAX && IsMasterId(static_cast<uint32_t>(id));
}

// Beyond the 32-bit guard, Segment and EBML are excluded on top of the level-one test, so only the
// segment's other top-level children count.
bool IsSegmentChild(uint64_t id) {
  return id <= UINT32_MAX && id != ids::kSegment && id != ids::kEBML &&
         IsLevelOneId(static_cast<uint32_t>(id));
}

bool BelongsIn(uint64_t id, bool in_group) {
  static constexpr uint32_t kCluster[] = {ids::kClusterTimecode, ids::kSilentTracks, ids::kClusterPosition,
                                          ids::kPrevSize,        ids::kSimpleBlock,  ids::kBlockGroup,
                                          ids::kEncryptedBlock,  ids::kVoid,         ids::kCRC32};
  static constexpr uint32_t kGroup[] = {ids::kBlock,
                                        ids::kBlockVirtual,
                                        ids::kBlockAdditions,
                                        ids::kBlockDuration,
                                        ids::kReferencePriority,
                                        ids::kReferenceBlock,
                                        ids::kReferenceVirtual,
                                        ids::kCodecState,
                                        ids::kDiscardPadding,
                                        ids::kSlices,
                                        ids::kReferenceFrame,
                                        ids::kVoid,
                                        ids::kCRC32};
  // Void and CRC-32 sit in both lists, since either may stand in a cluster or in a group.
  if (in_group) return std::find(std::begin(kGroup), std::end(kGroup), id) != std::end(kGroup);
  return std::find(std::begin(kCluster), std::end(kCluster), id) != std::end(kCluster);
}

// Keeps one Range per track, in first-seen order. A repeated track widens first and last to cover
// the new time and counts one more block: times 3, 1, 2 for track 1 give first 1, last 3, frames
// 3.
void TrackRanges::Add(uint64_t track, uint64_t time) {
  for (Range& r : ranges_)
    if (r.track == track) {
      r.first = std::min(r.first, time);
      r.last = std::max(r.last, time);
      ++r.frames;
      return;
    }
  ranges_.push_back({track, time, time, 1});
}

std::string TrackRanges::Words() const {
  // Sorts a copy, so the stored first-seen order stays as it was. A track with one block is given
  // a single time and others a span, with entries joined by "; ". No ranges give an empty string.
  std::vector<Range> sorted = ranges_;
  std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.track < b.track; });
  std::string text;
  for (const Range& r : sorted) {
    if (!text.empty()) text += "; ";
    text += "track " + std::to_string(r.track) + ": " + std::to_string(r.frames) +
            (r.frames == 1 ? " block at " + Seconds(r.first)
                           : " blocks from " + Seconds(r.first) + " to " + Seconds(r.last));
  }
  return text;
}

}  // namespace koa::mkv::walk
