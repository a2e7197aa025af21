// The walk over a Matroska file's element headers that finds where the file is cut short or a size
// is damaged: koa-mkvdump and koa-mkvremux both say so and end with their "read as far as it goes"
// status instead of a silent success.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/segment_parser.h"

namespace koa::tools {

namespace overrun_detail {
namespace mkv = koa::mkv;

// Reads an EBML variable-size integer at p; marker bit removed when `strip`. 0 length on a bad one.
struct Vint {
  uint64_t value = 0;
  int length = 0;
  bool unknown = false;  // all value bits set: a size left open
};
inline Vint ReadVint(const uint8_t* p, size_t avail, bool strip) {
  Vint v;
  if (avail == 0 || p[0] == 0) return v;
  int len = 1;
  while (!(p[0] & (0x80 >> (len - 1)))) ++len;
  if (static_cast<size_t>(len) > avail) return v;
  uint64_t value = strip ? (p[0] & (0xFF >> len)) : p[0];
  bool ones = (p[0] & (0xFF >> len)) == (0xFF >> len);
  for (int i = 1; i < len; ++i) {
    value = (value << 8) | p[i];
    ones = ones && p[i] == 0xFF;
  }
  v.value = value;
  v.length = len;
  v.unknown = strip && ones;
  return v;
}

// Element IDs of Matroska's master elements (those made of further elements); IDs are unique across
// the format, so one set serves every level.
inline bool IsMaster(uint64_t id) {
  namespace ids = mkv::ids;
  static constexpr uint32_t kMasters[] = {
      ids::kEBML,
      ids::kSegment,
      ids::kSeekHead,
      ids::kSeek,
      ids::kInfo,
      ids::kChapterTranslate,
      ids::kTracks,
      ids::kTrackEntry,
      ids::kVideo,
      ids::kAudio,
      ids::kColour,
      ids::kMasteringMetadata,
      ids::kProjection,
      ids::kTrackOperation,
      ids::kTrackCombinePlanes,
      ids::kTrackPlane,
      ids::kTrackJoinBlocks,
      ids::kTrackTranslate,
      ids::kBlockAdditionMapping,
      ids::kContentEncodings,
      ids::kContentEncoding,
      ids::kContentCompression,
      ids::kContentEncryption,
      ids::kContentEncAESSettings,
      ids::kCluster,
      ids::kSilentTracks,
      ids::kBlockGroup,
      ids::kBlockAdditions,
      ids::kBlockMore,
      ids::kSlices,
      ids::kTimeSlice,
      ids::kReferenceFrame,
      ids::kCues,
      ids::kCuePoint,
      ids::kCueTrackPositions,
      ids::kCueReference,
      ids::kAttachments,
      ids::kAttachedFile,
      ids::kChapters,
      ids::kEditionEntry,
      ids::kChapterAtom,
      ids::kChapterTrack,
      ids::kChapterDisplay,
      ids::kChapProcess,
      ids::kChapProcessCommand,
      ids::kEditionDisplay,
      ids::kTags,
      ids::kTag,
      ids::kTargets,
      ids::kSimpleTag,
  };
  return std::find(std::begin(kMasters), std::end(kMasters), id) != std::end(kMasters);
}

// "the Tracks element at byte 293" for the elements a user may know by name, "the element at byte N"
// for the others.
inline std::string ElementAt(uint64_t id, uint64_t at) {
  namespace ids = mkv::ids;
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

// The segment's own children: one of them ends a cluster whose size was left open.
inline bool IsSegmentChild(uint64_t id) {
  namespace ids = mkv::ids;
  return id == ids::kSeekHead || id == ids::kInfo || id == ids::kTracks || id == ids::kCluster ||
         id == ids::kCues || id == ids::kAttachments || id == ids::kChapters || id == ids::kTags;
}

// Whether an element of this ID belongs in a cluster (`in_group` false) or in a BlockGroup (true):
// anything else there is a block whose ID is damaged, which no reader takes.
inline bool BelongsIn(uint64_t id, bool in_group) {
  namespace ids = mkv::ids;
  static constexpr uint32_t kCluster[] = {ids::kClusterTimecode, ids::kSilentTracks, ids::kClusterPosition,
                                          ids::kPrevSize,        ids::kSimpleBlock,  ids::kBlockGroup,
                                          ids::kEncryptedBlock,  ids::kVoid,         ids::kCRC32};
  static constexpr uint32_t kGroup[] = {ids::kBlock,
                                        0xA2 /* BlockVirtual */,
                                        ids::kBlockAdditions,
                                        ids::kBlockDuration,
                                        0xFA /* ReferencePriority */,
                                        ids::kReferenceBlock,
                                        0xFD /* ReferenceVirtual */,
                                        0xA4 /* CodecState */,
                                        ids::kDiscardPadding,
                                        ids::kSlices,
                                        ids::kReferenceFrame,
                                        ids::kVoid,
                                        ids::kCRC32};
  if (in_group) return std::find(std::begin(kGroup), std::end(kGroup), id) != std::end(kGroup);
  return std::find(std::begin(kCluster), std::end(kCluster), id) != std::end(kCluster);
}

}  // namespace overrun_detail

// Walks every element of the file, header by header, into every master element: the first whose
// size runs past the element that holds it or past the end of the file (a file cut short, or a
// damaged size), or, inside a cluster, an element that is no cluster element, or a block that names a
// track the file does not have (`tracks`: the file's track numbers; none, no such check): a block
// whose ID or track number is damaged, which no reader takes. "" when all is in order.
inline std::string FindOverrun(const char* path, std::vector<uint64_t> tracks = {}) {
  using namespace overrun_detail;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  std::string problem;
  // The master elements being walked, outermost first; the file itself is the first.
  struct Level {
    uint64_t at, end;
    uint64_t id;
    bool open_cluster;  // a cluster of unknown size: it ends where the segment's next child starts
  };
  std::vector<Level> levels;
  auto describe = [&](uint64_t id, uint64_t at, uint64_t end, uint64_t parent_end) {
    char text[300];
    std::string element = ElementAt(id, at);
    // Below the segment's own children (the track list, the chapters, a cluster), that child is named.
    if (levels.size() > 2 && (end > file_size || levels.size() > 3))
      element += " (inside " + ElementAt(levels[2].id, levels[2].at) + ")";
    if (end > file_size) {
      std::snprintf(text, sizeof text,
                    "%s runs to byte %llu, past the end of the file (%llu bytes): ", element.c_str(),
                    static_cast<unsigned long long>(end), static_cast<unsigned long long>(file_size));
      problem = std::string(text) + "it is cut short or damaged";
    } else {
      const Level& parent = levels.back();
      std::snprintf(text, sizeof text,
                    "%s runs to byte %llu, past the end of %s that holds it (it ends at byte %llu)",
                    element.c_str(), static_cast<unsigned long long>(end),
                    ElementAt(parent.id, parent.at).c_str(), static_cast<unsigned long long>(parent_end));
      problem = std::string(text) + ": a size is damaged";
    }
  };
  constexpr size_t kMaxDepth = 32;  // Matroska nests far less; deeper is not walked
  levels.push_back({0, file_size, 0, false});
  uint64_t pos = 0;
  // Inside a cluster of known size every byte belongs to a block or another child of known size:
  // bytes there that are no such element follow an element whose size is damaged, and the reader
  // loses the rest of the cluster.
  auto in_sized_cluster = [&] {
    return levels.size() > 1 && !levels.back().open_cluster && levels.back().id == mkv::ids::kCluster;
  };
  auto not_an_element = [&] {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the bytes at byte %llu inside the cluster at byte %llu are not an element: the size of "
                  "the element before them is damaged",
                  static_cast<unsigned long long>(pos), static_cast<unsigned long long>(levels.back().at));
    problem = text;
  };
  uint8_t window[2048];
  uint64_t window_at = 0;
  size_t window_len = 0;
  while (problem.empty()) {
    while (levels.size() > 1 && pos >= levels.back().end) levels.pop_back();
    const Level& parent = levels.back();
    if (pos >= parent.end) break;
    // Headers are read through a small window: the many short blocks of an audio track then share
    // one read.
    constexpr size_t kHeader = 12;
    if (pos < window_at || pos + kHeader > window_at + window_len) {
      const ssize_t n = pread(fd, window, sizeof window, static_cast<off_t>(pos));
      if (n <= 0) break;
      window_at = pos;
      window_len = static_cast<size_t>(n);
    }
    const uint8_t* head = window + (pos - window_at);
    const ssize_t got = static_cast<ssize_t>(std::min<uint64_t>(kHeader, window_at + window_len - pos));
    const Vint id = ReadVint(head, static_cast<size_t>(got), false);
    const Vint size =
        id.length ? ReadVint(head + id.length, static_cast<size_t>(got) - id.length, true) : Vint{};
    if (!id.length || !size.length) {
      // Not an element header. Cut inside one at the end of the file is told, and so are such bytes
      // inside a cluster; other damage is left to the reader.
      if (pos + static_cast<uint64_t>(got) >= file_size && static_cast<size_t>(got) < kHeader) {
        describe(0, pos, pos + kHeader, file_size);
      } else if (in_sized_cluster()) {
        not_an_element();
      }
      break;
    }
    if (parent.open_cluster && IsSegmentChild(id.value)) {  // the open cluster ends here
      levels.pop_back();
      continue;
    }
    // One of the segment's own elements inside another (not a cluster): that one's size is damaged,
    // and it runs over what follows it.
    if (levels.size() > 2 && levels[1].id == mkv::ids::kSegment && levels[2].id != mkv::ids::kCluster &&
        IsSegmentChild(id.value)) {
      char text[300];
      std::snprintf(text, sizeof text, "%s runs to byte %llu, over %s that follows it: its size is damaged",
                    ElementAt(levels[2].id, levels[2].at).c_str(),
                    static_cast<unsigned long long>(levels[2].end), ElementAt(id.value, pos).c_str());
      problem = text;
      break;
    }
    const uint64_t data = pos + id.length + size.length;
    // A block inside a cluster: its ID is one a cluster holds, and it names one of the file's tracks.
    const bool in_cluster = parent.id == mkv::ids::kCluster && levels.size() > 1;
    const bool in_group = parent.id == mkv::ids::kBlockGroup;
    // (One of the segment's own elements there says the size before it is damaged: told below.)
    if ((in_cluster || (in_group && levels.size() > 2)) && !BelongsIn(id.value, in_group) &&
        !IsSegmentChild(id.value)) {
      const Level& cluster = in_group ? levels[levels.size() - 2] : levels.back();
      char text[300];
      std::snprintf(text, sizeof text,
                    "the element at byte %llu (ID %llX) inside %s is none that %s holds: a block's ID is "
                    "damaged, and what it held is lost",
                    static_cast<unsigned long long>(pos), static_cast<unsigned long long>(id.value),
                    ElementAt(cluster.id, cluster.at).c_str(), in_group ? "a BlockGroup" : "a cluster");
      problem = text;
      break;
    }
    if (!tracks.empty() && (id.value == mkv::ids::kSimpleBlock || id.value == mkv::ids::kBlock) &&
        data < static_cast<uint64_t>(window_at + window_len)) {
      const Vint track =
          ReadVint(window + (data - window_at), static_cast<size_t>(window_at + window_len - data), true);
      if (track.length && std::find(tracks.begin(), tracks.end(), track.value) == tracks.end()) {
        char text[300];
        std::snprintf(
            text, sizeof text,
            "the block at byte %llu names track %llu, which the file does not have: its track number "
            "is damaged, and the block is lost",
            static_cast<unsigned long long>(pos), static_cast<unsigned long long>(track.value));
        problem = text;
        break;
      }
    }
    if (data > parent.end) {
      describe(id.value, pos, data, parent.end);
      break;
    }
    if (size.unknown) {
      // Only a segment or a cluster may be left open (a stream written as it went); elsewhere the
      // reader says what it makes of it.
      if (id.value == mkv::ids::kSegment || (id.value == mkv::ids::kCluster && levels.size() > 1)) {
        levels.push_back({pos, parent.end, id.value, id.value == mkv::ids::kCluster});
        pos = data;
        continue;
      }
      if (in_sized_cluster()) not_an_element();
      break;
    }
    if (size.value > parent.end - data) {
      describe(id.value, pos, data + size.value, parent.end);
      break;
    }
    if (IsMaster(id.value) && levels.size() < kMaxDepth) {
      levels.push_back({pos, data + size.value, id.value, false});
      pos = data;
    } else {
      pos = data + size.value;
    }
  }
  close(fd);
  return problem;
}

// What the reader passed over among the clusters, a sentence for each stretch: the bytes, what stood
// there, the frames lost by their cluster times, and where reading went on.
inline std::vector<std::string> LostStretchWords(const koa::mkv::CSegmentParser& parser) {
  std::vector<std::string> out;
  auto seconds = [](uint64_t ns) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f s", static_cast<double>(ns) / 1e9);
    return std::string(t);
  };
  for (const auto& lost : parser.LostStretches()) {
    char what[200];
    if (lost.unknown_id != 0)
      std::snprintf(what, sizeof what,
                    "an element of ID %X, which no segment holds, stands where a cluster would",
                    lost.unknown_id);
    else
      std::snprintf(what, sizeof what, "they are no element: a cluster's ID or size is damaged");
    std::string text = "bytes " + std::to_string(lost.from) + " to " + std::to_string(lost.to) +
                       " hold no cluster that can be read (" + what + "): the frames ";
    if (lost.time_before && lost.time_after)
      text += "after the cluster at " + seconds(*lost.time_before) + " and before the one at " +
              seconds(*lost.time_after) + " are lost; reading goes on at byte " + std::to_string(lost.to);
    else if (lost.time_after)
      text += "before the cluster at " + seconds(*lost.time_after) + " are lost; reading goes on at byte " +
              std::to_string(lost.to);
    else if (lost.time_before)
      text += "after the cluster at " + seconds(*lost.time_before) + " are lost; no cluster follows";
    else
      text += "there are lost";
    out.push_back(text);
  }
  return out;
}

}  // namespace koa::tools
