// The walk over a Matroska file's element headers that finds where the file is cut short or a size
// is damaged: koa-mkvdump and koa-mkvremux both say so and end with their "read as far as it goes"
// status instead of a silent success.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/element_container.h"
#include "mkvstore/reader/frame_checks.h"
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

// What a track's blocks must show to be checked against each other: its number, the default
// duration of its frames (ns; 0 when the file gives none) and what its codec says of its frames (as
// they stand in the file: none for a track with a content encoding).
struct WalkTrack {
  uint64_t number = 0;
  uint64_t default_duration = 0;
  koa::mkv::TrackFrames frames;
  bool video = false;  // its frames are never laced
};

// The walk's view of a track from its TrackEntry.
inline WalkTrack WalkTrackOf(const koa::mkv::ElementContainer* entry) {
  namespace mkv = koa::mkv;
  using F = mkv::TrackFrames;
  WalkTrack t;
  t.number = mkv::GetUInt64(entry, mkv::ids::kTrackNumber, 0);
  t.default_duration = mkv::GetUInt64(entry, mkv::ids::kDefaultDuration, 0);
  t.video = mkv::GetUInt64(entry, mkv::ids::kTrackType, 0) == 1;
  if (entry == nullptr || entry->FindChild(mkv::ids::kContentEncodings) != nullptr) return t;
  const auto c = mkv::GetText(entry, mkv::ids::kCodecID);
  if (!c) return t;
  const std::string codec = mkv::Utf8FromUtf16(*c);
  const mkv::Bytes* cp = mkv::GetBytes(entry, mkv::ids::kCodecPrivate);
  F& f = t.frames;
  const float rate = mkv::GetFloat(entry, mkv::ids::kAudio, mkv::ids::kSamplingFrequency, 0.0f);
  f.rate = rate >= 1.0f && rate < 1e7f ? static_cast<uint32_t>(rate + 0.5f) : 0;
  if (codec == "A_MPEG/L1" || codec == "A_MPEG/L2" || codec == "A_MPEG/L3") f.kind = F::kMpegAudio;
  if (codec == "A_AC3" || codec == "A_EAC3") f.kind = F::kAc3;
  if (codec == "A_OPUS") f.kind = F::kOpus, f.rate = 48000;
  if (codec == "A_FLAC") f.kind = F::kFlac;
  if (codec == "A_VORBIS" && cp) {
    f.vorbis = mkv::ReadVorbisModes(*cp);
    if (f.vorbis.valid) f.kind = F::kVorbis;
  }
  if (codec == "A_PCM/INT/LIT" || codec == "A_PCM/INT/BIG" || codec == "A_PCM/FLOAT/IEEE") {
    const uint64_t channels = mkv::GetUInt64(entry, mkv::ids::kAudio, mkv::ids::kChannels, 1);
    const uint64_t bits = mkv::GetUInt64(entry, mkv::ids::kAudio, mkv::ids::kBitDepth, 0);
    if (bits % 8 == 0 && bits > 0 && bits <= 64 && channels > 0 && channels <= 64) {
      f.kind = F::kPcm;
      f.block_align = static_cast<uint32_t>(channels * bits / 8);
    }
  }
  if (codec == "V_MPEG4/ISO/AVC" && cp && cp->size() >= 7 && (*cp)[0] == 1 && ((*cp)[4] & 3) != 2) {
    f.kind = F::kAvc;
    f.avc_length_size = ((*cp)[4] & 3) + 1;
  }
  uint32_t fourcc = 0;
  if (cp && cp->size() >= 20)
    for (int i = 3; i >= 0; --i)
      fourcc = fourcc << 8 | static_cast<uint8_t>(std::toupper((*cp)[16 + static_cast<size_t>(i)]));
  if (mkv::IsMpeg4VisualCodec(codec, fourcc)) f.kind = F::kMpeg4Visual;
  if (f.Timed() && f.rate == 0) f.kind = F::kNone;
  return t;
}

// What the walk found. `overrun`: where the file is cut short or a size is damaged, so that reading
// stops early ("" when all is in order); the walk ends there. `damage`: blocks and elements whose
// frames are lost or changed while reading goes on past them, one sentence each.
struct WalkReport {
  std::string overrun;
  std::vector<std::string> damage;
};

namespace overrun_detail {

inline std::string Seconds(uint64_t ns) {
  char t[32];
  std::snprintf(t, sizeof t, "%.3f s", static_cast<double>(ns) / 1e9);
  return t;
}

// The frames of each track seen inside one element, by time: what a lost or damaged cluster held.
class TrackRanges {
 public:
  void Add(uint64_t track, uint64_t time) {
    for (Range& r : ranges_)
      if (r.track == track) {
        r.first = std::min(r.first, time);
        r.last = std::max(r.last, time);
        ++r.frames;
        return;
      }
    ranges_.push_back({track, time, time, 1});
  }
  bool empty() const { return ranges_.empty(); }
  // "track 1: 25 blocks from 1.000 s to 1.960 s; track 2: ..."
  std::string Words() const {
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

 private:
  struct Range {
    uint64_t track, first, last;
    size_t frames;
  };
  std::vector<Range> ranges_;
};

// The blocks a cluster still holds after damage at `from` that the reader stops at: the first run of
// whole cluster elements (blocks, groups, Voids) that starts after `from` and ends where the cluster
// does, read from the file (`fd`); their blocks by track, those of `known` tracks only. Empty when no
// such run is found (or the rest is over 64 MB).
template <class Known>
TrackRanges BlocksAfterDamage(int fd, uint64_t from, uint64_t end, uint64_t cluster_tc, uint64_t scale,
                              Known known) {
  TrackRanges out;
  if (end <= from + 1 || end - from > (uint64_t{64} << 20)) return out;
  std::vector<uint8_t> b(static_cast<size_t>(end - from));
  for (size_t got = 0; got < b.size();) {
    const ssize_t r = pread(fd, b.data() + got, b.size() - got, static_cast<off_t>(from + got));
    if (r <= 0) return out;
    got += static_cast<size_t>(r);
  }
  const size_t n = b.size();
  // The element at `at`: its ID, where its data starts and where it ends (0 when it does not fit).
  auto head = [&](size_t at, uint64_t& id, size_t& data) -> size_t {
    const Vint i = ReadVint(b.data() + at, n - at, false);
    if (!i.length) return 0;
    const Vint z = ReadVint(b.data() + at + i.length, n - at - i.length, true);
    if (!z.length || z.unknown || z.value > n - at - i.length - z.length) return 0;
    id = i.value;
    data = at + i.length + z.length;
    return data + static_cast<size_t>(z.value);
  };
  auto block_at = [&](size_t data, size_t stop) {
    const mkv::BlockLayout l = mkv::ReadBlockLayout(b.data() + data, stop - data, stop - data);
    if (l.head_read && known(l.track)) {
      const int64_t ticks = static_cast<int64_t>(cluster_tc) + l.timecode;
      out.Add(l.track, ticks <= 0 ? 0 : static_cast<uint64_t>(ticks) * scale);
    }
  };
  for (size_t start = 1; start < n; ++start) {
    if (b[start] != 0xA3 && b[start] != 0xA0) continue;
    // A run of cluster elements from here that ends with the cluster.
    size_t at = start;
    uint64_t id = 0;
    size_t data = 0;
    while (at < n) {
      const size_t next = head(at, id, data);
      if (next == 0 || (id != mkv::ids::kSimpleBlock && id != mkv::ids::kBlockGroup && id != mkv::ids::kVoid))
        break;
      at = next;
    }
    if (at != n) continue;
    for (at = start; at < n;) {
      const size_t next = head(at, id, data);
      if (id == mkv::ids::kSimpleBlock) block_at(data, next);
      for (size_t g = data; id == mkv::ids::kBlockGroup && g < next;) {
        uint64_t gid = 0;
        size_t gdata = 0;
        const size_t gnext = head(g, gid, gdata);
        if (gnext == 0 || gnext > next) break;
        if (gid == mkv::ids::kBlock) block_at(gdata, gnext);
        g = gnext;
      }
      at = next;
    }
    break;
  }
  return out;
}

}  // namespace overrun_detail

// Walks every element of the file, header by header, into every master element. It ends at the first
// element whose size runs past the element that holds it or past the end of the file (a file cut
// short, or a damaged size), or, inside a cluster, at bytes that are no element or, in a cluster of
// unknown size, an element that is no cluster element: a block whose ID is damaged, which no reader
// takes (in a cluster of known size that one is named with the blocks the rest of the cluster holds,
// which the reader loses with it, and the walk reads on after the cluster). On the way it checks every
// block and element that reading passes over or reads wrong without stopping, and names each in
// `damage`:
// - a block whose track number cannot be read or names a track the file does not have (`tracks`: the
//   file's tracks; none, no such check): the reader leaves it out;
// - a block whose frames are none of its codec's (checked where the codec's own structure says so
//   exactly: sync words, Opus packets, Vorbis packet types and modes, whole PCM samples, FLAC frame
//   headers, AVC NAL unit lengths, MPEG-4 part 2 start codes), and one whose frames, of a codec whose
//   frames tell their own length, do not fill the time to the track's next block;
// - a block whose lacing header cannot be taken apart (the reader leaves the block out);
// - a laced block whose frames do not fill the time to the track's next block (a lace count or the
//   lacing bits damaged: frames are lost or cut wrong), and an unlaced block of a laced track that
//   holds the bytes of several of its frames;
// - a BlockGroup without a Block that can be read (its ID or size damaged), a block turned into
//   another element (a Void holding a block of one of the tracks, a number of more than eight bytes);
// - one of the segment's elements that holds what a cluster holds (a cluster ID damaged into another);
// - an element whose CRC-32 does not match its bytes (the frames are still read as they stand).
inline WalkReport WalkFile(const char* path, std::vector<WalkTrack> tracks = {}) {
  using namespace overrun_detail;
  WalkReport report;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return report;
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  std::string& problem = report.overrun;
  // The bytes the walk reads headers from: a small window read at the element it has come to, or,
  // inside an element with a CRC-32, a large one of the bytes the check reads anyway (every byte of
  // the file is then read once, in pieces that stay in the processor's cache for the check).
  uint8_t small[2048];
  constexpr size_t kLarge = size_t{512} << 10;
  std::unique_ptr<uint8_t[]> large;  // allocated at the first CRC-32, never zeroed
  const uint8_t* window = small;
  uint64_t window_at = 0;
  size_t window_len = 0;
  auto known_track = [&](uint64_t n) {
    return std::any_of(tracks.begin(), tracks.end(), [n](const WalkTrack& t) { return t.number == n; });
  };
  // The master elements being walked, outermost first; the file itself is the first.
  struct Level {
    uint64_t at = 0, end = 0;
    uint64_t id = 0;
    bool open_cluster = false;   // a cluster of unknown size: it ends where the segment's next child starts
    bool crc_bad = false;        // its CRC-32 does not match
    bool holds_cluster = false;  // one of the segment's elements, other than a cluster, with a cluster inside
    bool block_found = false;    // a BlockGroup: its Block was read
    bool group_damaged = false;  // a BlockGroup: damage inside it is named already
    std::string lost_block;      // a BlockGroup: the block another child of it holds
    uint64_t cluster_tc = 0;     // a cluster: its ClusterTimecode
    TrackRanges ranges;          // a cluster: its blocks, by track
  };
  std::vector<Level> levels;
  auto make_level = [](uint64_t at, uint64_t end, uint64_t id, bool open_cluster) {
    Level l;
    l.at = at;
    l.end = end;
    l.id = id;
    l.open_cluster = open_cluster;
    return l;
  };
  uint64_t timecode_scale = 1'000'000;
  // The track's blocks as the walk meets them (in the file's order).
  struct TrackState {
    bool laced = false;  // some of its blocks are laced
    // The bytes and frames of its readable blocks, the last one left out until it is checked.
    uint64_t bytes = 0, frames = 0;
    bool have_last = false;
    uint64_t last_time = 0, last_at = 0, last_bytes = 0;
    size_t last_frames = 0;
    bool last_check = false;  // the block is checked against the time to the next one
    bool last_unlaced = false;
    // A block left out, named once the track's next block tells how far the loss goes.
    std::string pending;
    // Tracks whose frames tell their own length: the last block checked, and the samples it lasts.
    int64_t samples = -1;  // of the block at hand; -1 unknown
    uint32_t vorbis_prev = 0;
    bool timed_have = false;
    int64_t timed_ticks = 0, timed_samples = 0;
    uint64_t timed_at = 0, timed_time = 0;
  };
  std::vector<TrackState> states(tracks.size());
  auto state_of = [&](uint64_t n) -> TrackState* {
    for (size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].number == n) return &states[i];
    return nullptr;
  };
  auto cluster_level = [&]() -> Level* {
    for (size_t i = levels.size(); i-- > 1;)
      if (levels[i].id == mkv::ids::kCluster || levels[i].holds_cluster) return &levels[i];
    return nullptr;
  };
  auto block_time = [&](int16_t relative) {
    const Level* c = cluster_level();
    const int64_t ticks = static_cast<int64_t>(c ? c->cluster_tc : 0) + relative;
    return ticks <= 0 ? uint64_t{0} : static_cast<uint64_t>(ticks) * timecode_scale;
  };
  auto block_words = [&](uint64_t track, uint64_t time, uint64_t at) {
    return "the block of track " + std::to_string(track) + " at " + Seconds(time) + " (byte " +
           std::to_string(at) + ")";
  };
  // Bytes of the file for the frame checks: from the window where it holds them.
  const mkv::ReadAt read_at = [&](uint64_t at, size_t n, uint8_t* out) {
    if (at >= window_at && at + n <= window_at + window_len) {
      std::memcpy(out, window + (at - window_at), n);
      return true;
    }
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd, out + got, n - got, static_cast<off_t>(at + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  // The frames of a block against what its codec makes of them: a frame that is none of the codec's
  // is cut wrong (a lace size or the lacing bits damaged) or another track's (the block's track
  // number damaged). True when one fails.
  auto check_frames = [&](const WalkTrack& track, TrackState* t, uint64_t at, uint64_t data, uint64_t size,
                          const mkv::BlockLayout& layout, uint64_t time) {
    using F = mkv::TrackFrames;
    t->samples = -1;
    const F& f = track.frames;
    if (f.kind == F::kNone || !layout.readable || size - layout.header >= (uint64_t{1} << 24)) return false;
    std::vector<uint64_t> sizes = layout.sizes;
    if (layout.lacing == 0) sizes.assign(1, size - layout.header);
    const mkv::FramesVerdict v = mkv::CheckFrames(f, read_at, data + layout.header, sizes, t->vorbis_prev);
    t->samples = v.samples;
    if (v.bad == 0) return false;
    char text[300];
    if (f.kind == F::kMpegAudio || f.kind == F::kAc3)
      std::snprintf(text, sizeof text,
                    ": %zu of its %zu frames (the first: frame %zu) do not start with the codec's sync word: "
                    "its lacing is damaged, and its frames are cut wrong",
                    v.bad, sizes.size(), v.first_bad + 1);
    else if (layout.lacing != 0)
      std::snprintf(
          text, sizeof text,
          ": %zu of its %zu frames (the first: frame %zu) are no %s frames: %s, and its frames are "
          "cut wrong or lost",
          v.bad, sizes.size(), v.first_bad + 1, mkv::FramesName(f.kind),
          v.bad == sizes.size() ? "its lacing or track number is damaged" : "its lacing is damaged");
    else
      std::snprintf(text, sizeof text,
                    ": its frame (%llu bytes) is no %s frame: the block's lacing bits or track number are "
                    "damaged, and the frame is lost",
                    static_cast<unsigned long long>(sizes[0]), mkv::FramesName(f.kind));
    report.damage.push_back(block_words(layout.track, time, at) + text);
    return true;
  };
  // A block of a codec whose frames tell their own length against the time to the track's block
  // before it: frames lost from it (glued together, a lace count lowered) or cut wrong leave the two
  // apart. Block times are whole ticks of the time code scale, so they may be one tick off.
  auto check_timed = [&](const WalkTrack& track, TrackState& t, uint64_t at, const mkv::BlockLayout& layout,
                         uint64_t time, bool frames_bad) {
    if (!track.frames.Timed()) return;
    const Level* c = cluster_level();
    const int64_t ticks = static_cast<int64_t>(c ? c->cluster_tc : 0) + layout.timecode;
    if (t.timed_have && !frames_bad && layout.readable) {
      const double span = static_cast<double>(ticks - t.timed_ticks) * static_cast<double>(timecode_scale);
      const double own = static_cast<double>(t.timed_samples) * 1e9 / track.frames.rate;
      if (std::abs(span - own) > static_cast<double>(timecode_scale) + 1000.0) {
        char text[300];
        std::snprintf(text, sizeof text,
                      " lasts %.3f s by its own frames, where the time to the track's next block (at %s) is "
                      "%.3f s: its lacing or a block's track number is damaged, and frames up to %s are lost "
                      "or cut wrong",
                      own / 1e9, Seconds(time).c_str(), span / 1e9, Seconds(time).c_str());
        report.damage.push_back(block_words(layout.track, t.timed_time, t.timed_at) + text);
      }
    }
    t.timed_have = !frames_bad && layout.readable && t.samples >= 0;
    t.timed_ticks = ticks;
    t.timed_samples = t.samples;
    t.timed_at = at;
    t.timed_time = time;
  };
  // A block of a track with its layout: checks it and the block before it of the same track.
  auto on_block = [&](uint64_t at, uint64_t data, uint64_t size, const mkv::BlockLayout& layout) {
    TrackState* t = state_of(layout.track);
    if (t == nullptr) return;
    const uint64_t time = block_time(layout.timecode);
    const WalkTrack& track = tracks[static_cast<size_t>(t - states.data())];
    const uint64_t d = track.default_duration;
    const bool frames_bad = check_frames(track, t, at, data, size, layout, time);
    // A video frame is never laced: a laced block of a video track has its flags damaged, and its frame
    // comes out cut in pieces (or not at all).
    if (track.video && layout.lacing != 0 && layout.readable) {
      report.damage.push_back(block_words(layout.track, time, at) + " of a video track is laced (" +
                              std::to_string(layout.frames) +
                              " frames): its flags are damaged, and its frame comes out cut in pieces");
    }
    if (!t->pending.empty()) {
      report.damage.push_back(t->pending + ": the track's frames from " + Seconds(t->last_time) +
                              " up to its next block at " + Seconds(time) + " are lost");
      t->pending.clear();
    }
    // A laced track's block against the time to its next one: frames of the track's mean size that
    // its bytes hold beyond its lace count, and a gap after it, say that frames were run together (the
    // lace count lowered, the lacing bits cleared); a real gap in the track has no more bytes than
    // frames. Frames that run past the next block say that the lace count is raised.
    if (t->have_last && t->last_check && d > 0 && time >= t->last_time) {
      const uint64_t span = time - t->last_time;
      const uint64_t held = (span + d / 2) / d;  // frames the time to this block holds
      const double mean = t->frames ? static_cast<double>(t->bytes) / static_cast<double>(t->frames) : 0;
      const bool short_of =
          span > t->last_frames * d + d / 2 && mean > 0 &&
          static_cast<double>(t->last_bytes) >= (static_cast<double>(t->last_frames) + 0.75) * mean;
      const bool over = !t->last_unlaced && span + d / 2 < t->last_frames * d;
      if (short_of || over) {
        char text[200];
        std::snprintf(text, sizeof text,
                      " gives %zu frame%s where the time to the track's next block (%s) holds %llu",
                      t->last_frames, t->last_frames == 1 ? "" : "s", Seconds(time).c_str(),
                      static_cast<unsigned long long>(held));
        report.damage.push_back(block_words(layout.track, t->last_time, t->last_at) + text +
                                (short_of ? ": its lacing is damaged, and the frames in it up to " +
                                                Seconds(time) + " are lost or cut wrong"
                                          : ": its lacing is damaged, and its frames are cut wrong"));
      }
    }
    check_timed(track, *t, at, layout, time, frames_bad);
    if (t->have_last && t->last_bytes != 0) {
      t->bytes += t->last_bytes;
      t->frames += t->last_frames;
    }
    t->have_last = true;
    t->last_time = time;
    t->last_at = at;
    t->last_frames = layout.frames;
    t->last_bytes = layout.readable ? layout.frame_bytes : 0;
    t->last_unlaced = layout.lacing == 0;
    t->last_check = false;
    if (!layout.readable) {
      t->pending = block_words(layout.track, time, at) + " has a damaged lacing header (" +
                   std::to_string(layout.frames) + " frames, " + std::to_string(layout.frame_bytes) +
                   " bytes) and is left out";
      t->have_last = true;
      return;
    }
    if (layout.lacing != 0) t->laced = true;
    t->last_check = t->laced;
  };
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
  // Reads [at, at + n) into `out`; false when the file does not hold it.
  std::vector<uint8_t> scratch;
  auto read_bytes = [&](uint64_t at, size_t n, std::vector<uint8_t>& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  // The layout of what reads as a block at `data` (`size` bytes), its lacing header read whole: the
  // window may end inside a long Xiph or EBML size list, and then the head is read from the file.
  std::vector<uint8_t> head_scratch;
  auto layout_at = [&](uint64_t data, uint64_t size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, mkv::kBlockHeadMax));
    const size_t avail = static_cast<size_t>(std::min<uint64_t>(want, window_at + window_len - data));
    mkv::BlockLayout layout = mkv::ReadBlockLayout(window + (data - window_at), avail, size);
    if ((layout.lacing == 1 || layout.lacing == 3) && avail < want && read_bytes(data, want, head_scratch))
      layout = mkv::ReadBlockLayout(head_scratch.data(), want, size);
    return layout;
  };
  // The check of the CRC-32 of the outermost element that has one, made as the walk reads on through
  // it: the element's bytes before `pos` have gone into `crc`; the check ends at `end`.
  struct CrcStream {
    size_t depth = 0;  // the element's index in `levels`; 0 when no check is under way
    uint64_t pos = 0, end = 0;
    uint32_t want = 0;
    uLong crc = 0;
    bool unread = false;  // the file did not give every byte: nothing can be said
  } stream;
  // The bytes of the large window not yet in the check go into it.
  auto feed_window = [&] {
    if (stream.depth == 0 || window != large.get()) return;
    if (stream.pos < window_at || stream.pos >= window_at + window_len) return;
    const uint64_t to = std::min<uint64_t>(window_at + window_len, stream.end);
    if (to <= stream.pos) return;
    stream.crc =
        crc32_z(stream.crc, window + (stream.pos - window_at), static_cast<z_size_t>(to - stream.pos));
    stream.pos = to;
  };
  // The bytes of the element up to `to` that the check has not had are read and go into it (the large
  // window is used for them and holds nothing after).
  auto feed_up_to = [&](uint64_t to) {
    feed_window();
    to = std::min(to, stream.end);
    while (stream.pos < to && !stream.unread) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kLarge, to - stream.pos));
      window_len = 0;
      size_t got = 0;
      while (got < n) {
        const ssize_t r = pread(fd, large.get() + got, n - got, static_cast<off_t>(stream.pos + got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got < n) stream.unread = true;
      stream.crc = crc32_z(stream.crc, large.get(), got);
      stream.pos += got;
    }
  };
  // The headers at `at` onwards into the window; false when the file has nothing there.
  auto load_window = [&](uint64_t at) {
    if (stream.depth != 0 && at < stream.end) {
      feed_up_to(at);
      const ssize_t n = pread(fd, large.get(), kLarge, static_cast<off_t>(at));
      if (n <= 0) return false;
      window = large.get();
      window_at = at;
      window_len = static_cast<size_t>(n);
      feed_window();
      return true;
    }
    window = small;
    const ssize_t n = pread(fd, small, sizeof small, static_cast<off_t>(at));
    if (n <= 0) return false;
    window_at = at;
    window_len = static_cast<size_t>(n);
    return true;
  };
  // Whether the CRC-32 element at `crc_at` (its 4 bytes of value at crc_at + 2) matches the bytes
  // after it up to `end`: the check of an element inside one whose check is under way, read apart.
  auto crc_matches = [&](uint64_t crc_at, uint64_t end) {
    std::vector<uint8_t> stored;
    if (!read_bytes(crc_at + 2, 4, stored)) return true;
    const uint32_t want = uint32_t{stored[0]} | uint32_t{stored[1]} << 8 | uint32_t{stored[2]} << 16 |
                          uint32_t{stored[3]} << 24;
    uLong crc = crc32(0L, Z_NULL, 0);
    constexpr size_t kChunk = size_t{1} << 20;
    std::vector<uint8_t> chunk;
    for (uint64_t at = crc_at + 6; at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
      if (!read_bytes(at, n, chunk)) return true;
      crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
      at += n;
    }
    return static_cast<uint32_t>(crc) == want;
  };
  // A master element is left: what it held that was lost or damaged is named.
  auto leave = [&](Level& l) {
    if (l.id == mkv::ids::kBlockGroup && !l.block_found && !l.group_damaged) {
      const Level* c = cluster_level();
      report.damage.push_back("the BlockGroup at byte " + std::to_string(l.at) + " (in the cluster at " +
                              Seconds(block_time(0)) + ", byte " + std::to_string(c ? c->at : 0) +
                              ") holds no Block: its Block's ID is damaged, and " +
                              (l.lost_block.empty() ? std::string("the block") : l.lost_block) + " is lost");
    }
    if (l.holds_cluster)
      report.damage.push_back(ElementAt(l.id, l.at) + " (ID " +
                              [&] {
                                char hex[20];
                                std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(l.id));
                                return std::string(hex);
                              }() +
                              ") holds a cluster at " + Seconds(l.cluster_tc * timecode_scale) +
                              ": the cluster's ID is damaged, and its blocks are lost (" +
                              (l.ranges.empty() ? std::string("none of the tracks") : l.ranges.Words()) +
                              ")");
    if (l.crc_bad) {
      std::string text =
          "the CRC-32 of " + ElementAt(l.id, l.at) + " does not match its bytes: some are damaged";
      if (l.id == mkv::ids::kCluster)
        text += " (the cluster at " + Seconds(l.cluster_tc * timecode_scale) + "; " +
                (l.ranges.empty() ? std::string("no blocks") : l.ranges.Words()) +
                "), its frames are read as they stand";
      report.damage.push_back(text);
    }
  };
  auto pop = [&] {
    if (stream.depth != 0 && stream.depth == levels.size() - 1) {
      feed_up_to(stream.end);
      levels.back().crc_bad = !stream.unread && static_cast<uint32_t>(stream.crc) != stream.want;
      stream.depth = 0;
    }
    Level l = std::move(levels.back());
    levels.pop_back();
    leave(l);
  };
  constexpr size_t kMaxDepth = 32;  // Matroska nests far less; deeper is not walked
  levels.push_back(make_level(0, file_size, 0, false));
  uint64_t pos = 0;
  // Inside a cluster of known size every byte belongs to a block or another child of known size:
  // bytes there that are no such element follow an element whose size is damaged, and the reader
  // loses the rest of the cluster.
  auto in_sized_cluster = [&] {
    return levels.size() > 1 && !levels.back().open_cluster && levels.back().id == mkv::ids::kCluster;
  };
  // What the reader loses with the rest of the cluster after damage at `at`, by track.
  auto rest_of_cluster = [&](uint64_t at) {
    const Level& c = levels.back();
    const TrackRanges lost = BlocksAfterDamage(fd, at, c.end, c.cluster_tc, timecode_scale, known_track);
    return " with the rest of the cluster at " + Seconds(c.cluster_tc * timecode_scale) + " (" +
           (lost.empty() ? std::string("no block of the tracks found in it") : lost.Words()) + ")";
  };
  auto not_an_element = [&] {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the bytes at byte %llu inside the cluster at byte %llu are not an element: the size of "
                  "the element before them is damaged",
                  static_cast<unsigned long long>(pos), static_cast<unsigned long long>(levels.back().at));
    problem = text;
  };
  // The unsigned integer of `size` bytes at `data`, where the window holds it.
  auto small_uint = [&](uint64_t data, uint64_t size, uint64_t& value) {
    if (size > 8 || data < window_at || data + size > window_at + window_len) return false;
    value = 0;
    for (uint64_t i = 0; i < size; ++i) value = value << 8 | window[data - window_at + i];
    return true;
  };
  while (problem.empty()) {
    while (levels.size() > 1 && pos >= levels.back().end) pop();
    const Level& parent = levels.back();
    if (pos >= parent.end) break;
    // Headers are read through a small window: the many short blocks of an audio track then share
    // one read.
    constexpr size_t kHeader = 12;
    if (pos < window_at || pos + kHeader + 16 > window_at + window_len) {
      if (!load_window(pos)) break;
    }
    const uint8_t* head = window + (pos - window_at);
    const ssize_t got = static_cast<ssize_t>(std::min<uint64_t>(kHeader, window_at + window_len - pos));
    const Vint id = ReadVint(head, static_cast<size_t>(got), false);
    const Vint size =
        id.length ? ReadVint(head + id.length, static_cast<size_t>(got) - id.length, true) : Vint{};
    if (!id.length || !size.length) {
      // Not an element header. Cut inside one at the end of the file is told, and so are such bytes
      // inside a cluster; inside a BlockGroup they are its Block or another child damaged, and the walk
      // goes on after the group; other damage is left to the reader.
      if (pos + static_cast<uint64_t>(got) >= file_size && static_cast<size_t>(got) < kHeader) {
        describe(0, pos, pos + kHeader, file_size);
      } else if (levels.back().id == mkv::ids::kBlockGroup && levels.size() > 2) {
        Level& group = levels.back();
        if (!group.block_found) {
          // The block's own bytes may still name its track and time (one ID byte, a size, the block).
          std::string which = "its block";
          // The size as it stands first, then every length it may have had.
          const int real = ReadVint(head + 1, static_cast<size_t>(got) - 1, true).length;
          for (int k = 0; k <= 8 && which == "its block"; ++k) {
            const int size_len = k == 0 ? real : k;
            if (size_len == 0 || (k != 0 && k == real)) continue;
            const uint64_t data = pos + 1 + static_cast<uint64_t>(size_len);
            if (data + 4 > window_at + window_len || data >= group.end) break;
            const mkv::BlockLayout layout = mkv::ReadBlockLayout(
                window + (data - window_at), window_at + window_len - data, group.end - data);
            if (layout.head_read && known_track(layout.track))
              which = block_words(layout.track, block_time(layout.timecode), pos);
          }
          report.damage.push_back("the bytes at byte " + std::to_string(pos) +
                                  " inside the BlockGroup at byte " + std::to_string(group.at) +
                                  " are not an element: " + which + " is damaged and lost");
          group.group_damaged = true;
        } else if (!group.group_damaged) {
          // After its Block: the size before these bytes is damaged, and the reader passes the whole
          // group over.
          report.damage.push_back(
              "the bytes at byte " + std::to_string(pos) + " inside the BlockGroup at byte " +
              std::to_string(group.at) +
              " are not an element: the size of the element before them is damaged, and " +
              (group.lost_block.empty() ? std::string("the group's block") : group.lost_block) + " is lost");
          group.group_damaged = true;
        }
        pos = group.end;
        continue;
      } else if (in_sized_cluster()) {
        not_an_element();
      }
      break;
    }
    if (parent.open_cluster && IsSegmentChild(id.value)) {  // the open cluster ends here
      pop();
      continue;
    }
    // One of the segment's own elements inside another (not a cluster): that one's size is damaged,
    // and it runs over what follows it.
    if (levels.size() > 2 && levels[1].id == mkv::ids::kSegment && levels[2].id != mkv::ids::kCluster &&
        !levels[2].holds_cluster && IsSegmentChild(id.value)) {
      char text[300];
      std::snprintf(text, sizeof text, "%s runs to byte %llu, over %s that follows it: its size is damaged",
                    ElementAt(levels[2].id, levels[2].at).c_str(),
                    static_cast<unsigned long long>(levels[2].end), ElementAt(id.value, pos).c_str());
      problem = text;
      break;
    }
    const uint64_t data = pos + id.length + size.length;
    // A block inside a cluster: its ID is one a cluster holds, and it names one of the file's tracks.
    const bool in_cluster = (parent.id == mkv::ids::kCluster || parent.holds_cluster) && levels.size() > 1;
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
      // In a cluster of known size the reader stops at it and reads on at the next cluster: the rest
      // of this one is named by what it still holds, and the walk reads on there too.
      if (!in_group && in_sized_cluster()) {
        report.damage.push_back(std::string(text) + rest_of_cluster(pos));
        for (TrackState& t : states) t.timed_have = false;  // the time to the next blocks is named
        pos = levels.back().end;
        continue;
      }
      problem = text;
      break;
    }
    const bool is_block = id.value == mkv::ids::kSimpleBlock || id.value == mkv::ids::kBlock;
    // A block that names no track of the file: its track number is damaged, and no reader takes it.
    std::string foreign;
    if (!tracks.empty() && is_block && data + 4 <= static_cast<uint64_t>(window_at + window_len)) {
      const uint8_t* b = window + (data - window_at);
      const Vint track = ReadVint(b, static_cast<size_t>(window_at + window_len - data), true);
      if (!track.length || track.length > 2 || !known_track(track.value)) {
        // Its time code follows the number; one that cannot be read is taken to have had one byte.
        const size_t after = track.length && track.length <= 2 ? static_cast<size_t>(track.length) : 1;
        const int16_t relative = static_cast<int16_t>(b[after] << 8 | b[after + 1]);
        const std::string number =
            track.length ? "names track " + std::to_string(track.value) + ", which the file does not have"
                         : "has a track number that cannot be read";
        foreign = "the block at byte " + std::to_string(pos) + " (at " + Seconds(block_time(relative)) +
                  (track.length ? "" : " or near it") + ") " + number +
                  ": its track number is damaged, and the block is lost";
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
        levels.push_back(make_level(pos, parent.end, id.value, id.value == mkv::ids::kCluster));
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
    const uint64_t next = data + size.value;
    if (!foreign.empty()) {
      report.damage.push_back(foreign);
      if (in_group) levels.back().group_damaged = true;
      pos = next;
      continue;
    }
    if (in_cluster || in_group) {
      Level& holder = levels.back();
      if (id.value == mkv::ids::kClusterTimecode && in_cluster) {
        uint64_t tc = 0;
        if (small_uint(data, size.value, tc)) holder.cluster_tc = tc;
      }
      // A number of more than eight bytes, or a CRC-32 of other than four: a block's ID damaged into
      // one of these.
      const bool number = id.value == mkv::ids::kClusterTimecode || id.value == mkv::ids::kClusterPosition ||
                          id.value == mkv::ids::kPrevSize || id.value == mkv::ids::kBlockDuration ||
                          id.value == mkv::ids::kReferenceBlock || id.value == 0xFA /* ReferencePriority */;
      if ((number && size.value > 8) || (id.value == mkv::ids::kCRC32 && size.value != 4) ||
          id.value == mkv::ids::kEncryptedBlock) {
        report.damage.push_back(
            ElementAt(id.value, pos) + " (ID " +
            [&] {
              char hex[20];
              std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id.value));
              return std::string(hex);
            }() +
            ", " + std::to_string(size.value) + " bytes) inside " + ElementAt(holder.id, holder.at) +
            " is no element a reader takes: a block's ID is damaged, and the block is lost");
        if (in_group) holder.group_damaged = true;
      }
      // A Void that holds what reads as a block of one of the tracks: a block's ID damaged into Void.
      if (id.value == mkv::ids::kVoid && size.value >= 4 && data + 4 <= window_at + window_len) {
        const mkv::BlockLayout layout = layout_at(data, size.value);
        const uint8_t* p = window + (data - window_at);
        const bool blank = std::all_of(p, p + std::min<uint64_t>(size.value, window_at + window_len - data),
                                       [](uint8_t b) { return b == 0; });
        if (!blank && layout.head_read && known_track(layout.track) && layout.readable) {
          report.damage.push_back("the Void element at byte " + std::to_string(pos) + " holds " +
                                  block_words(layout.track, block_time(layout.timecode), pos) +
                                  ": the block's ID is damaged, and the block is lost");
          if (in_group) holder.group_damaged = true;
        }
      }
      // Another child of a BlockGroup that holds what reads as a block: the Block's ID damaged into it.
      if (in_group && !is_block && !holder.block_found && holder.lost_block.empty() && size.value >= 4 &&
          data + 4 <= window_at + window_len) {
        const mkv::BlockLayout layout = layout_at(data, size.value);
        if (layout.head_read && known_track(layout.track) && layout.readable)
          holder.lost_block = block_words(layout.track, block_time(layout.timecode), pos);
      }
      if (is_block) {
        if (in_group) holder.block_found = true;
        std::vector<uint8_t>& head_bytes = scratch;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size.value, mkv::kBlockHeadMax));
        const uint8_t* block = nullptr;
        size_t avail = 0;
        if (data + std::min<uint64_t>(want, 16) <= window_at + window_len) {
          block = window + (data - window_at);
          avail = static_cast<size_t>(std::min<uint64_t>(want, window_at + window_len - data));
        }
        mkv::BlockLayout layout;
        if (block) layout = mkv::ReadBlockLayout(block, avail, size.value);
        if (!block || ((layout.lacing == 1 || layout.lacing == 3) && avail < want)) {
          if (read_bytes(data, want, head_bytes))
            layout = mkv::ReadBlockLayout(head_bytes.data(), want, size.value);
        }
        if (layout.head_read && in_group && holder.lost_block.empty())
          holder.lost_block = block_words(layout.track, block_time(layout.timecode), pos);
        if (layout.head_read) {
          if (Level* c = cluster_level(); c && c->holds_cluster) {
            c->ranges.Add(layout.track, block_time(layout.timecode));
            // No reader sees it: the track's next block is not checked against it.
            if (TrackState* t = state_of(layout.track)) t->have_last = false;
          } else {
            if (Level* c2 = cluster_level()) c2->ranges.Add(layout.track, block_time(layout.timecode));
            on_block(pos, data, size.value, layout);
          }
        }
      }
    }
    if (id.value == mkv::ids::kTimecodeScale) {
      uint64_t scale = 0;
      if (small_uint(data, size.value, scale) && scale > 0) timecode_scale = scale;
    }
    if (IsMaster(id.value) && levels.size() < kMaxDepth) {
      Level level = make_level(pos, next, id.value, false);
      // One of the segment's own elements (not a cluster) whose first child is a ClusterTimecode holds
      // a cluster whose ID is damaged.
      if (levels.size() == 2 && levels[1].id == mkv::ids::kSegment && id.value != mkv::ids::kCluster &&
          IsSegmentChild(id.value) && data + 1 < window_at + window_len) {
        uint64_t first_at = data;
        // (after a CRC-32, which comes first where there is one)
        if (data + 7 < window_at + window_len && window[data - window_at] == 0xBF &&
            window[data - window_at + 1] == 0x84)
          first_at = data + 6;
        const Vint first = ReadVint(window + (first_at - window_at),
                                    static_cast<size_t>(window_at + window_len - first_at), false);
        if (first.length && first.value == mkv::ids::kClusterTimecode) level.holds_cluster = true;
      }
      // A CRC-32 must be the element's first child; it covers the rest of the element.
      if (size.value >= 6 && data + 6 <= window_at + window_len && window[data - window_at] == 0xBF &&
          window[data - window_at + 1] == 0x84) {
        if (stream.depth == 0) {
          if (!large) large.reset(new uint8_t[kLarge]);
          const uint8_t* v = window + (data + 2 - window_at);
          stream = CrcStream{};
          stream.depth = levels.size();
          stream.pos = data + 6;
          stream.end = next;
          stream.want = uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;
          stream.crc = crc32(0L, Z_NULL, 0);
        } else {
          level.crc_bad = !crc_matches(data, next);
        }
      }
      const bool check_started = stream.depth == levels.size();
      levels.push_back(std::move(level));
      pos = data;
      // The check starts with the bytes the window holds already; a small one gives way to a large.
      if (check_started && window == large.get())
        feed_window();
      else if (check_started && !load_window(pos))
        window_len = 0;
    } else {
      pos = next;
    }
  }
  while (problem.empty() && levels.size() > 1) pop();
  for (size_t i = 0; i < tracks.size(); ++i)
    if (!states[i].pending.empty())
      report.damage.push_back(states[i].pending + ": the track's frames from " +
                              Seconds(states[i].last_time) + " on are lost (no block of the track follows)");
  close(fd);
  return report;
}

// The walk on a thread of its own, started when the caller says: after the libraries the process loads
// are in, since each page-protection change of a library being loaded while a second thread runs costs
// a round of TLB flushes on the other processors. A report asked for before the start is made there
// and then.
class BackgroundWalk {
 public:
  BackgroundWalk(const char* path, std::vector<WalkTrack> tracks) : path_(path), tracks_(std::move(tracks)) {}
  void Start() {
    if (!report_.valid()) report_ = std::async(std::launch::async, WalkFile, path_, tracks_).share();
  }
  const WalkReport& Get() {
    if (!report_.valid()) report_ = std::async(std::launch::deferred, WalkFile, path_, tracks_).share();
    return report_.get();
  }

 private:
  const char* path_;
  std::vector<WalkTrack> tracks_;
  std::shared_future<WalkReport> report_;
};

// The walk alone for where reading stops early: "" when all is in order.
inline std::string FindOverrun(const char* path, std::vector<uint64_t> tracks = {}) {
  std::vector<WalkTrack> walk;
  for (uint64_t n : tracks) {
    WalkTrack w;
    w.number = n;
    walk.push_back(w);
  }
  return WalkFile(path, walk).overrun;
}

namespace overrun_detail {

// The times of the blocks of each track in the clusters from `at` on: every cluster up to `clusters`
// of them, or until each of `tracks` has a block. first/last per track number.
struct BlockTimes {
  std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> by_track;
  void Add(uint64_t track, uint64_t t) {
    for (auto& [n, range] : by_track)
      if (n == track) {
        range.first = std::min(range.first, t);
        range.second = std::max(range.second, t);
        return;
      }
    by_track.push_back({track, {t, t}});
  }
  const std::pair<uint64_t, uint64_t>* Of(uint64_t track) const {
    for (const auto& [n, range] : by_track)
      if (n == track) return &range;
    return nullptr;
  }
};
inline BlockTimes ClusterBlockTimes(int fd, uint64_t at, uint64_t file_size, uint64_t scale, size_t clusters,
                                    size_t tracks) {
  BlockTimes out;
  auto head = [&](uint64_t pos, uint64_t& id, uint64_t& size, uint64_t& data, uint8_t* rest,
                  size_t rest_len) {
    uint8_t b[12 + 8];
    const ssize_t n = pread(fd, b, sizeof b, static_cast<off_t>(pos));
    if (n < 2) return false;
    const Vint i = ReadVint(b, static_cast<size_t>(n), false);
    if (!i.length) return false;
    const Vint s = ReadVint(b + i.length, static_cast<size_t>(n) - i.length, true);
    if (!s.length || s.unknown) return false;
    id = i.value;
    size = s.value;
    data = pos + i.length + s.length;
    const size_t off = static_cast<size_t>(i.length + s.length);
    for (size_t k = 0; k < rest_len; ++k) rest[k] = off + k < static_cast<size_t>(n) ? b[off + k] : 0;
    return true;
  };
  for (size_t c = 0; c < clusters && at < file_size; ++c) {
    uint64_t id, size, data;
    uint8_t rest[8];
    if (!head(at, id, size, data, rest, sizeof rest) || id != mkv::ids::kCluster) break;
    const uint64_t end = std::min(file_size, data + size);
    uint64_t tc = 0;
    for (uint64_t pos = data; pos < end;) {
      uint64_t cid, csize, cdata;
      if (!head(pos, cid, csize, cdata, rest, sizeof rest) || cdata + csize > end) break;
      uint64_t block = 0;
      if (cid == mkv::ids::kClusterTimecode && csize <= 8) {
        tc = 0;
        for (uint64_t k = 0; k < csize; ++k) tc = tc << 8 | rest[k];
      } else if (cid == mkv::ids::kSimpleBlock) {
        block = cdata;
      } else if (cid == mkv::ids::kBlockGroup) {
        for (uint64_t g = cdata; g < cdata + csize;) {
          uint64_t gid, gsize, gdata;
          if (!head(g, gid, gsize, gdata, rest, sizeof rest)) break;
          if (gid == mkv::ids::kBlock) {
            block = gdata;
            break;
          }
          g = gdata + gsize;
        }
      }
      if (block != 0) {
        uint8_t b[8];
        if (pread(fd, b, sizeof b, static_cast<off_t>(block)) == static_cast<ssize_t>(sizeof b)) {
          const mkv::BlockLayout layout = mkv::ReadBlockLayout(b, sizeof b, csize);
          if (layout.head_read) {
            const int64_t ticks = static_cast<int64_t>(tc) + layout.timecode;
            out.Add(layout.track, ticks <= 0 ? 0 : static_cast<uint64_t>(ticks) * scale);
          }
        }
      }
      pos = cdata + csize;
    }
    if (out.by_track.size() >= tracks) break;
    at = end;
  }
  return out;
}

}  // namespace overrun_detail

// What the reader passed over among the clusters, a sentence for each stretch: the bytes, what stood
// there, the frames lost, and where reading went on. With the file (`path`) and its track numbers,
// the frames lost are given per track by the blocks read on either side: those after the track's last
// block before the stretch and before its first block after it.
inline std::vector<std::string> LostStretchWords(const koa::mkv::CSegmentParser& parser,
                                                 const char* path = nullptr,
                                                 const std::vector<uint64_t>& tracks = {}) {
  using namespace overrun_detail;
  std::vector<std::string> out;
  auto seconds = [](uint64_t ns) { return Seconds(ns); };
  const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  struct stat st;
  const uint64_t file_size = fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t scale = parser.TimecodeScale() ? parser.TimecodeScale() : 1'000'000;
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
    // Per track, by the blocks read on either side.
    std::string per_track;
    if (file_size != 0 && !tracks.empty()) {
      const BlockTimes before = lost.cluster_before
                                    ? ClusterBlockTimes(fd, *lost.cluster_before, file_size, scale, 1, 0)
                                    : BlockTimes{};
      const BlockTimes after = lost.to < file_size
                                   ? ClusterBlockTimes(fd, lost.to, file_size, scale, 8, tracks.size())
                                   : BlockTimes{};
      for (uint64_t n : tracks) {
        const auto* b = before.Of(n);
        const auto* a = after.Of(n);
        if (!b && !a) continue;
        if (!per_track.empty()) per_track += ", ";
        per_track += "of track " + std::to_string(n);
        if (b) per_track += " after its block at " + seconds(b->second);
        if (b && a) per_track += " and";
        if (a) per_track += " before its block at " + seconds(a->first);
      }
    }
    if (!per_track.empty())
      text += per_track + " are lost; reading goes on at byte " + std::to_string(lost.to);
    else if (lost.time_before && lost.time_after)
      text += "after the cluster at " + seconds(*lost.time_before) + " and before the one at " +
              seconds(*lost.time_after) + " are lost; reading goes on at byte " + std::to_string(lost.to);
    else if (lost.time_after)
      text += "before the cluster at " + seconds(*lost.time_after) + " are lost; reading goes on at byte " +
              std::to_string(lost.to);
    else if (lost.time_before)
      text += "after the cluster at " + seconds(*lost.time_before) + " are lost; no cluster follows";
    else
      text += "there are lost";
    if (!per_track.empty() && lost.to >= file_size) text += " (no cluster follows)";
    out.push_back(text);
  }
  if (fd >= 0) close(fd);
  return out;
}

}  // namespace koa::tools
