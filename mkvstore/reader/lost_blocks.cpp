// The blocks the reader loses to damage, read from the file around it: those after damage inside a
// cluster, and those on either side of a stretch among the clusters that holds no readable cluster.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/damage_words.h"
#include "mkvstore/reader/segment_parser.h"

namespace koa::mkv {
namespace walk {
namespace {

// The element at `at` of the `n` bytes of `b`: its ID, where its data starts and where it ends (0 when
// it does not fit).
size_t HeadIn(const std::vector<uint8_t>& b, size_t at, uint64_t& id, size_t& data) {
  const size_t n = b.size();
  const Vint i = ReadVint(b.data() + at, n - at, true);
  if (!i.length) return 0;
  const Vint z = ReadVint(b.data() + at + i.length, n - at - i.length);
  if (!z.length || z.unknown || z.value > n - at - i.length - z.length) return 0;
  id = i.value;
  data = at + i.length + z.length;
  return data + static_cast<size_t>(z.value);
}

// For every position of `b`: whether the elements from there are blocks, groups and Voids up to the
// end of `b` exactly. Worked out from the end, each position from the one its element ends at, so
// every position is read once.
std::vector<bool> RunsToEnd(const std::vector<uint8_t>& b) {
  std::vector<bool> runs(b.size() + 1, false);
  runs[b.size()] = true;
  for (size_t at = b.size(); at-- > 0;) {
    uint64_t id = 0;
    size_t data = 0;
    const size_t next = HeadIn(b, at, id, data);
    runs[at] =
        next != 0 && (id == ids::kSimpleBlock || id == ids::kBlockGroup || id == ids::kVoid) && runs[next];
  }
  return runs;
}

bool ReadWhole(int fd, uint64_t at, std::vector<uint8_t>& b) {
  for (size_t got = 0; got < b.size();) {
    const ssize_t r = pread(fd, b.data() + got, b.size() - got, static_cast<off_t>(at + got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

TrackRanges BlocksAfterDamage(int fd, uint64_t from, uint64_t end, uint64_t cluster_tc, uint64_t scale,
                              const std::vector<WalkTrack>& tracks) {
  TrackRanges out;
  if (end <= from + 1 || end - from > (uint64_t{64} << 20)) return out;
  std::vector<uint8_t> b(static_cast<size_t>(end - from));
  if (!ReadWhole(fd, from, b)) return out;
  const size_t n = b.size();
  auto block_at = [&](size_t data, size_t stop) {
    const BlockLayout l = ReadBlockLayout(b.data() + data, stop - data, stop - data);
    const bool known =
        std::any_of(tracks.begin(), tracks.end(), [&](const WalkTrack& t) { return t.number == l.track; });
    if (l.head_read && known) out.Add(l.track, BlockTimeNs(cluster_tc, l.timecode, scale));
  };
  const std::vector<bool> runs = RunsToEnd(b);
  for (size_t start = 1; start < n; ++start) {
    if ((b[start] != ids::kSimpleBlock && b[start] != ids::kBlockGroup) || !runs[start]) continue;
    uint64_t id = 0;
    size_t data = 0;
    for (size_t at = start; at < n;) {
      const size_t next = HeadIn(b, at, id, data);
      if (id == ids::kSimpleBlock) block_at(data, next);
      for (size_t g = data; id == ids::kBlockGroup && g < next;) {
        uint64_t gid = 0;
        size_t gdata = 0;
        const size_t gnext = HeadIn(b, g, gid, gdata);
        if (gnext == 0 || gnext > next) break;
        if (gid == ids::kBlock) block_at(gdata, gnext);
        g = gnext;
      }
      at = next;
    }
    break;
  }
  return out;
}

namespace {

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

// The element head at `pos` of the file: ID, size and where its data starts, and the first bytes of
// its data in `rest` (zeros past what the file gave). False at bytes that are no head.
bool HeadAt(int fd, uint64_t pos, uint64_t& id, uint64_t& size, uint64_t& data, uint8_t (&rest)[8]) {
  uint8_t b[12 + 8];
  const ssize_t n = pread(fd, b, sizeof b, static_cast<off_t>(pos));
  if (n < 2) return false;
  const Vint i = ReadVint(b, static_cast<size_t>(n), true);
  if (!i.length) return false;
  const Vint s = ReadVint(b + i.length, static_cast<size_t>(n) - i.length);
  if (!s.length || s.unknown) return false;
  id = i.value;
  size = s.value;
  data = pos + i.length + s.length;
  const size_t off = i.length + s.length;
  for (size_t k = 0; k < sizeof rest; ++k) rest[k] = off + k < static_cast<size_t>(n) ? b[off + k] : 0;
  return true;
}

// Where the block of the cluster child at `cdata` (`csize` bytes, ID `cid`) starts: the child itself
// for a SimpleBlock, its Block for a BlockGroup; 0 for other children.
uint64_t BlockOf(int fd, uint64_t cid, uint64_t cdata, uint64_t csize) {
  if (cid == ids::kSimpleBlock) return cdata;
  if (cid != ids::kBlockGroup) return 0;
  uint8_t rest[8];
  for (uint64_t g = cdata; g < cdata + csize;) {
    uint64_t gid, gsize, gdata;
    if (!HeadAt(fd, g, gid, gsize, gdata, rest)) break;
    if (gid == ids::kBlock) return gdata;
    g = gdata + gsize;
  }
  return 0;
}

// The blocks of the cluster whose data is [data, end) into `out`.
void AddClusterBlocks(int fd, uint64_t data, uint64_t end, uint64_t scale, BlockTimes& out) {
  uint64_t tc = 0;
  uint8_t rest[8];
  for (uint64_t pos = data; pos < end;) {
    uint64_t cid, csize, cdata;
    if (!HeadAt(fd, pos, cid, csize, cdata, rest) || cdata + csize > end) break;
    if (cid == ids::kClusterTimecode && csize <= 8) {
      tc = 0;
      for (uint64_t k = 0; k < csize; ++k) tc = tc << 8 | rest[k];
    }
    const uint64_t block = BlockOf(fd, cid, cdata, csize);
    uint8_t b[8];
    if (block != 0 && pread(fd, b, sizeof b, static_cast<off_t>(block)) == static_cast<ssize_t>(sizeof b)) {
      const BlockLayout layout = ReadBlockLayout(b, sizeof b, csize);
      if (layout.head_read) out.Add(layout.track, BlockTimeNs(tc, layout.timecode, scale));
    }
    pos = cdata + csize;
  }
}

BlockTimes ClusterBlockTimes(int fd, uint64_t at, uint64_t file_size, uint64_t scale, size_t clusters,
                             size_t tracks) {
  BlockTimes out;
  for (size_t c = 0; c < clusters && at < file_size; ++c) {
    uint64_t id, size, data;
    uint8_t rest[8];
    if (!HeadAt(fd, at, id, size, data, rest) || id != ids::kCluster) break;
    const uint64_t end = std::min(file_size, data + size);
    AddClusterBlocks(fd, data, end, scale, out);
    if (out.by_track.size() >= tracks) break;
    at = end;
  }
  return out;
}

// "of track 1 after its block at 2.000 s and before its block at 3.040 s, of track 2 ..."
std::string PerTrack(int fd, uint64_t file_size, uint64_t scale, const CSegmentParser::LostStretch& lost,
                     const std::vector<uint64_t>& tracks) {
  std::string per_track;
  const BlockTimes before = lost.cluster_before
                                ? ClusterBlockTimes(fd, *lost.cluster_before, file_size, scale, 1, 0)
                                : BlockTimes{};
  const BlockTimes after =
      lost.to < file_size ? ClusterBlockTimes(fd, lost.to, file_size, scale, 8, tracks.size()) : BlockTimes{};
  for (uint64_t n : tracks) {
    const auto* b = before.Of(n);
    const auto* a = after.Of(n);
    if (!b && !a) continue;
    if (!per_track.empty()) per_track += ", ";
    per_track += "of track " + std::to_string(n);
    if (b) per_track += " after its block at " + Seconds(b->second);
    if (b && a) per_track += " and";
    if (a) per_track += " before its block at " + Seconds(a->first);
  }
  return per_track;
}

}  // namespace
}  // namespace walk

std::vector<std::string> LostStretchWords(const CSegmentParser& parser, const char* path,
                                          const std::vector<uint64_t>& tracks) {
  using walk::Seconds;
  std::vector<std::string> out;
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
    const std::string per_track =
        file_size != 0 && !tracks.empty() ? walk::PerTrack(fd, file_size, scale, lost, tracks) : "";
    const std::string go_on = " are lost; reading goes on at byte " + std::to_string(lost.to);
    if (!per_track.empty())
      text += per_track + go_on;
    else if (lost.time_before && lost.time_after)
      text += "after the cluster at " + Seconds(*lost.time_before) + " and before the one at " +
              Seconds(*lost.time_after) + go_on;
    else if (lost.time_after)
      text += "before the cluster at " + Seconds(*lost.time_after) + go_on;
    else if (lost.time_before)
      text += "after the cluster at " + Seconds(*lost.time_before) + " are lost; no cluster follows";
    else
      text += "there are lost";
    if (!per_track.empty() && lost.to >= file_size) text += " (no cluster follows)";
    out.push_back(text);
  }
  if (fd >= 0) close(fd);
  return out;
}

}  // namespace koa::mkv
