// The damage walk over a file's elements: element after element, into every master element, naming
// what reading stops at or passes over.
#include "mkvstore/reader/damage_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/damage_walk_detail.h"

namespace koa::mkv {

WalkReport WalkFile(const char* path, std::vector<WalkTrack> tracks) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return {};
  }
  WalkReport report = walk::DamageWalk(fd, static_cast<uint64_t>(st.st_size), std::move(tracks)).Run();
  close(fd);
  return report;
}

namespace walk {

WalkReport DamageWalk::Run() {
  Level file;
  file.end = file_size_;
  levels_.push_back(std::move(file));
  while (report_.overrun.empty() && Step()) {
  }
  while (report_.overrun.empty() && levels_.size() > 1) Pop();
  for (const TrackState& t : states_)
    if (!t.pending.empty())
      report_.damage.push_back(t.pending + ": the track's frames from " + Seconds(t.last_time) +
                               " on are lost (no block of the track follows)");
  return std::move(report_);
}

bool DamageWalk::KnownTrack(uint64_t n) const {
  return std::any_of(tracks_.begin(), tracks_.end(), [n](const WalkTrack& t) { return t.number == n; });
}

DamageWalk::TrackState* DamageWalk::StateOf(uint64_t n) {
  for (size_t i = 0; i < tracks_.size(); ++i)
    if (tracks_[i].number == n) return &states_[i];
  return nullptr;
}

DamageWalk::Level* DamageWalk::ClusterLevel() {
  for (size_t i = levels_.size(); i-- > 1;)
    if (levels_[i].id == ids::kCluster || levels_[i].holds_cluster) return &levels_[i];
  return nullptr;
}

uint64_t DamageWalk::BlockTime(int16_t relative) {
  const Level* c = ClusterLevel();
  return BlockTimeNs(c ? c->cluster_tc : 0, relative, timecode_scale_);
}

std::string DamageWalk::BlockWords(uint64_t track, uint64_t time, uint64_t at) const {
  return "the block of track " + std::to_string(track) + " at " + Seconds(time) + " (byte " +
         std::to_string(at) + ")";
}

// Inside a cluster of known size every byte belongs to a block or another child of known size:
// bytes there that are no such element follow an element whose size is damaged, and the reader
// loses the rest of the cluster.
bool DamageWalk::InSizedCluster() const {
  return levels_.size() > 1 && !levels_.back().open_cluster && levels_.back().id == ids::kCluster;
}

// What the reader loses with the rest of the cluster after damage at `at`, by track.
std::string DamageWalk::RestOfCluster(uint64_t at) {
  const Level& c = levels_.back();
  const TrackRanges lost = BlocksAfterDamage(fd_, at, c.end, c.cluster_tc, timecode_scale_, tracks_);
  return " with the rest of the cluster at " + Seconds(BlockTimeNs(c.cluster_tc, 0, timecode_scale_)) + " (" +
         (lost.empty() ? std::string("no block of the tracks found in it") : lost.Words()) + ")";
}

void DamageWalk::NotAnElement() {
  char text[200];
  std::snprintf(text, sizeof text,
                "the bytes at byte %llu inside the cluster at byte %llu are not an element: the size of "
                "the element before them is damaged",
                static_cast<unsigned long long>(pos_), static_cast<unsigned long long>(levels_.back().at));
  report_.overrun = text;
}

// The element `id` at `at` runs to `end`, past the end of the file or of its parent (`parent_end`).
void DamageWalk::Describe(uint64_t id, uint64_t at, uint64_t end, uint64_t parent_end) {
  char text[300];
  std::string element = ElementAt(id, at);
  // Below the segment's own children (the track list, the chapters, a cluster), that child is named.
  if (levels_.size() > 2 && (end > file_size_ || levels_.size() > 3))
    element += " (inside " + ElementAt(levels_[2].id, levels_[2].at) + ")";
  if (end > file_size_) {
    std::snprintf(text, sizeof text,
                  "%s runs to byte %llu, past the end of the file (%llu bytes): ", element.c_str(),
                  static_cast<unsigned long long>(end), static_cast<unsigned long long>(file_size_));
    report_.overrun = std::string(text) + "it is cut short or damaged";
  } else {
    const Level& parent = levels_.back();
    std::snprintf(text, sizeof text,
                  "%s runs to byte %llu, past the end of %s that holds it (it ends at byte %llu)",
                  element.c_str(), static_cast<unsigned long long>(end),
                  ElementAt(parent.id, parent.at).c_str(), static_cast<unsigned long long>(parent_end));
    report_.overrun = std::string(text) + ": a size is damaged";
  }
}

// A cluster is left: where each of its tracks' first blocks is off from the track's block before the
// cluster by the same time, and no other block of it is off, its ClusterTimecode is damaged. One that
// moves its blocks back is named at once; one that moves them on (which a hole in every track also
// does) is named when the cluster after it moves them back by as much. Otherwise the first blocks that
// are off are named each.
void DamageWalk::JudgeFirstBlocks(const Level& l) {
  const Level::FirstCheck& f = l.first_checks;
  const double tick = static_cast<double>(timecode_scale_) + 1000.0;
  const bool moved = f.count > 0 && f.off == f.count && !f.other_off && f.shift_max - f.shift_min <= 2 * tick;
  const double shift = (f.shift_min + f.shift_max) / 2;
  const double before = moved_shift_;
  std::string held = std::move(moved_words_);
  moved_shift_ = 0;
  moved_words_.clear();
  if (moved && before != 0 && std::abs(shift + before) <= 2 * tick) {
    if (!held.empty()) report_.damage.push_back(held);
    return;
  }
  if (!moved) {
    report_.damage.insert(report_.damage.end(), f.words.begin(), f.words.end());
    return;
  }
  char text[200];
  std::snprintf(text, sizeof text, " moves every track's blocks %.3f s %s the clusters before it",
                std::abs(shift) / 1e9, shift < 0 ? "back against" : "on from");
  const std::string words = "the ClusterTimecode of the cluster at byte " + std::to_string(l.at) + " (at " +
                            Seconds(BlockTimeNs(l.cluster_tc, 0, timecode_scale_)) + ")" + text +
                            ": it is damaged, and its frames are played at the wrong time (" +
                            (l.ranges.empty() ? std::string("no blocks") : l.ranges.Words()) + ")";
  moved_shift_ = shift;
  if (shift < 0)
    report_.damage.push_back(words);
  else
    moved_words_ = words;
}

// A master element is left: what it held that was lost or damaged is named.
void DamageWalk::Leave(Level& l) {
  if (l.id == ids::kCluster) JudgeFirstBlocks(l);
  if (l.id == ids::kBlockGroup && !l.block_found && !l.group_damaged) {
    const Level* c = ClusterLevel();
    report_.damage.push_back("the BlockGroup at byte " + std::to_string(l.at) + " (in the cluster at " +
                             Seconds(BlockTime(0)) + ", byte " + std::to_string(c ? c->at : 0) +
                             ") holds no Block: its Block's ID is damaged, and " +
                             (l.lost_block.empty() ? std::string("the block") : l.lost_block) + " is lost");
  }
  if (l.holds_cluster)
    report_.damage.push_back(ElementAt(l.id, l.at) + " (ID " + Hex(l.id) + ") holds a cluster at " +
                             Seconds(BlockTimeNs(l.cluster_tc, 0, timecode_scale_)) +
                             ": the cluster's ID is damaged, and its blocks are lost (" +
                             (l.ranges.empty() ? std::string("none of the tracks") : l.ranges.Words()) + ")");
  if (l.id == ids::kCluster && BlockTimeNs(l.cluster_tc, 0, timecode_scale_) == kNoBlockTime)
    report_.damage.push_back("the ClusterTimecode of the cluster at byte " + std::to_string(l.at) + " (" +
                             std::to_string(l.cluster_tc) +
                             ") puts its blocks past any time a file can hold: it is damaged, and its blocks "
                             "come at no time they can be played at (" +
                             (l.ranges.empty() ? std::string("no blocks") : l.ranges.Words()) + ")");
  if (l.crc_bad) {
    std::string text =
        "the CRC-32 of " + ElementAt(l.id, l.at) + " does not match its bytes: some are damaged";
    if (l.id == ids::kCluster)
      text += " (the cluster at " + Seconds(BlockTimeNs(l.cluster_tc, 0, timecode_scale_)) + "; " +
              (l.ranges.empty() ? std::string("no blocks") : l.ranges.Words()) +
              "), its frames are read as they stand";
    report_.damage.push_back(text);
  }
}

void DamageWalk::Pop() {
  if (stream_.depth != 0 && stream_.depth == levels_.size() - 1) {
    FeedUpTo(stream_.end);
    levels_.back().crc_bad = !stream_.unread && static_cast<uint32_t>(stream_.crc) != stream_.want;
    stream_.depth = 0;
  }
  Level l = std::move(levels_.back());
  levels_.pop_back();
  // A cluster of unknown size ends where the walk has come to (the segment's next element, or the
  // end of what could be walked): its CRC-32 covers the bytes up to there.
  if (l.open_crc_at != 0) {
    const uint64_t end = std::min(pos_, l.end);
    if (end >= l.open_crc_at + 6) l.crc_bad = !CrcMatches(l.open_crc_at, end);
  }
  Leave(l);
}

// One element at `pos_`: false when the walk ends.
bool DamageWalk::Step() {
  while (levels_.size() > 1 && pos_ >= levels_.back().end) Pop();
  if (pos_ >= levels_.back().end) return false;
  // Headers are read through a small window: the many short blocks of an audio track then share
  // one read.
  if (pos_ < window_at_ || !WindowHas(pos_ + kHeader + 16)) {
    if (!LoadWindow(pos_)) return false;
  }
  const uint8_t* head = WindowAt(pos_);
  const size_t got = static_cast<size_t>(std::min<uint64_t>(kHeader, window_at_ + window_len_ - pos_));
  const Vint id = ReadVint(head, got, true);
  const Vint size = id.length ? ReadVint(head + id.length, got - id.length) : Vint{};
  if (!id.length || !size.length) return NoHead(head, got);
  if (levels_.back().open_cluster && IsSegmentChild(id.value)) {  // the open cluster ends here
    Pop();
    return true;
  }
  // One of the segment's own elements inside another (not a cluster): that one's size is damaged,
  // and it runs over what follows it.
  if (levels_.size() > 2 && levels_[1].id == ids::kSegment && levels_[2].id != ids::kCluster &&
      !levels_[2].holds_cluster && IsSegmentChild(id.value)) {
    char text[300];
    std::snprintf(text, sizeof text, "%s runs to byte %llu, over %s that follows it: its size is damaged",
                  ElementAt(levels_[2].id, levels_[2].at).c_str(),
                  static_cast<unsigned long long>(levels_[2].end), ElementAt(id.value, pos_).c_str());
    report_.overrun = text;
    return false;
  }
  const Level& parent = levels_.back();
  // A block inside a cluster: its ID is one a cluster holds, and it names one of the file's tracks.
  const bool in_cluster = (parent.id == ids::kCluster || parent.holds_cluster) && levels_.size() > 1;
  const bool in_group = parent.id == ids::kBlockGroup;
  // (One of the segment's own elements there says the size before it is damaged: told below.)
  if ((in_cluster || (in_group && levels_.size() > 2)) && !BelongsIn(id.value, in_group) &&
      !IsSegmentChild(id.value))
    return StrangeChild(id.value, in_group);
  Head h{id.value, size.value, size.unknown, pos_ + id.length + size.length};
  const bool is_block = id.value == ids::kSimpleBlock || id.value == ids::kBlock;
  const std::string foreign = is_block ? ForeignBlock(h.data) : std::string();
  return Sized(h, foreign);
}

// The element's size against its parent and the file; then the element itself.
bool DamageWalk::Sized(const Head& h, const std::string& foreign) {
  const Level& parent = levels_.back();
  if (h.data > parent.end) {
    Describe(h.id, pos_, h.data, parent.end);
    return false;
  }
  if (h.unknown) {
    // Only a segment or a cluster may be left open (a stream written as it went); elsewhere the
    // reader says what it makes of it.
    if (h.id == ids::kSegment || (h.id == ids::kCluster && levels_.size() > 1)) {
      Level l;
      l.at = pos_;
      l.end = parent.end;
      l.id = h.id;
      l.open_cluster = h.id == ids::kCluster;
      if (l.open_cluster && WindowHas(h.data + 6) && CrcAt(h.data)) l.open_crc_at = h.data;
      levels_.push_back(std::move(l));
      pos_ = h.data;
      return true;
    }
    if (InSizedCluster()) NotAnElement();
    return false;
  }
  if (h.size > parent.end - h.data) {
    Describe(h.id, pos_, h.data + h.size, parent.end);
    return false;
  }
  const uint64_t next = h.data + h.size;
  const bool in_cluster = (parent.id == ids::kCluster || parent.holds_cluster) && levels_.size() > 1;
  const bool in_group = parent.id == ids::kBlockGroup;
  if (!foreign.empty()) {
    report_.damage.push_back(foreign);
    if (in_group) levels_.back().group_damaged = true;
    pos_ = next;
    return true;
  }
  if (in_cluster || in_group) ClusterChild(h, in_cluster, in_group);
  if (h.id == ids::kTimecodeScale) {
    uint64_t scale = 0;
    if (SmallUint(h.data, h.size, scale) && scale > 0) timecode_scale_ = scale;
  }
  if (IsMaster(h.id) && levels_.size() < kMaxDepth)
    EnterMaster(h, next);
  else
    pos_ = next;
  return true;
}

// Bytes at `pos_` that are no element head (`got` of them in the window). Cut inside one at the end
// of the file is told, and so are such bytes inside a cluster; inside a BlockGroup they are its Block
// or another child damaged, and the walk goes on after the group; other damage is left to the reader.
bool DamageWalk::NoHead(const uint8_t* head, size_t got) {
  if (pos_ + got >= file_size_ && got < kHeader) {
    Describe(0, pos_, pos_ + kHeader, file_size_);
  } else if (levels_.back().id == ids::kBlockGroup && levels_.size() > 2) {
    GroupNoHead(head, got);
    pos_ = levels_.back().end;
    return true;
  } else if (InSizedCluster()) {
    NotAnElement();
  }
  return false;
}

void DamageWalk::GroupNoHead(const uint8_t* head, size_t got) {
  Level& group = levels_.back();
  if (group.block_found) {
    if (group.group_damaged) return;
    // After its Block: the size before these bytes is damaged, and the reader passes the whole
    // group over.
    report_.damage.push_back(
        "the bytes at byte " + std::to_string(pos_) + " inside the BlockGroup at byte " +
        std::to_string(group.at) +
        " are not an element: the size of the element before them is damaged, and " +
        (group.lost_block.empty() ? std::string("the group's block") : group.lost_block) + " is lost");
    group.group_damaged = true;
    return;
  }
  // The block's own bytes may still name its track and time (one ID byte, a size, the block).
  std::string which = "its block";
  // The size as it stands first, then every length it may have had.
  const size_t real = ReadVint(head + 1, got - 1).length;
  for (size_t k = 0; k <= 8 && which == "its block"; ++k) {
    const size_t size_len = k == 0 ? real : k;
    if (size_len == 0 || (k != 0 && k == real)) continue;
    const uint64_t data = pos_ + 1 + size_len;
    if (!WindowHas(data + 4) || data >= group.end) break;
    const BlockLayout layout =
        ReadBlockLayout(WindowAt(data), window_at_ + window_len_ - data, group.end - data);
    if (layout.head_read && KnownTrack(layout.track))
      which = BlockWords(layout.track, BlockTime(layout.timecode), pos_);
  }
  report_.damage.push_back("the bytes at byte " + std::to_string(pos_) + " inside the BlockGroup at byte " +
                           std::to_string(group.at) + " are not an element: " + which +
                           " is damaged and lost");
  group.group_damaged = true;
}

// An element at `pos_` that no cluster (or BlockGroup) holds: a block's ID is damaged.
bool DamageWalk::StrangeChild(uint64_t id, bool in_group) {
  const Level& cluster = in_group ? levels_[levels_.size() - 2] : levels_.back();
  char text[300];
  std::snprintf(text, sizeof text,
                "the element at byte %llu (ID %llX) inside %s is none that %s holds: a block's ID is "
                "damaged, and what it held is lost",
                static_cast<unsigned long long>(pos_), static_cast<unsigned long long>(id),
                ElementAt(cluster.id, cluster.at).c_str(), in_group ? "a BlockGroup" : "a cluster");
  // In a cluster of known size the reader stops at it and reads on at the next cluster: the rest
  // of this one is named by what it still holds, and the walk reads on there too.
  if (!in_group && InSizedCluster()) {
    report_.damage.push_back(std::string(text) + RestOfCluster(pos_));
    for (TrackState& t : states_) t.timed_have = false;  // the time to the next blocks is named
    pos_ = levels_.back().end;
    return true;
  }
  report_.overrun = text;
  return false;
}

// A block (its data at `data`) that names no track of the file: its track number is damaged, and no
// reader takes it. "" for a block of one of the tracks, or when there are none to check against.
std::string DamageWalk::ForeignBlock(uint64_t data) {
  if (tracks_.empty() || !WindowHas(data + 4)) return "";
  const uint8_t* b = WindowAt(data);
  const Vint track = ReadVint(b, static_cast<size_t>(window_at_ + window_len_ - data));
  if (track.length && track.length <= 2 && KnownTrack(track.value)) return "";
  // Its time code follows the number; one that cannot be read is taken to have had one byte.
  const size_t after = track.length && track.length <= 2 ? track.length : 1;
  const int16_t relative = static_cast<int16_t>(b[after] << 8 | b[after + 1]);
  const std::string number =
      track.length ? "names track " + std::to_string(track.value) + ", which the file does not have"
                   : "has a track number that cannot be read";
  return "the block at byte " + std::to_string(pos_) + " (at " + Seconds(BlockTime(relative)) +
         (track.length ? "" : " or near it") + ") " + number +
         ": its track number is damaged, and the block is lost";
}

// A child of a cluster or a BlockGroup: its time code, blocks turned into other elements, and the
// block itself.
void DamageWalk::ClusterChild(const Head& h, bool in_cluster, bool in_group) {
  Level& holder = levels_.back();
  if (h.id == ids::kClusterTimecode && in_cluster) {
    uint64_t tc = 0;
    if (SmallUint(h.data, h.size, tc)) holder.cluster_tc = tc;
  }
  NumberOrVoid(h, in_group);
  const bool is_block = h.id == ids::kSimpleBlock || h.id == ids::kBlock;
  // Another child of a BlockGroup that holds what reads as a block: the Block's ID damaged into it.
  if (in_group && !is_block && !holder.block_found && holder.lost_block.empty() && h.size >= 4 &&
      WindowHas(h.data + 4)) {
    const BlockLayout layout = LayoutAt(h.data, h.size);
    if (layout.head_read && KnownTrack(layout.track) && layout.readable)
      holder.lost_block = BlockWords(layout.track, BlockTime(layout.timecode), pos_);
  }
  if (is_block) BlockElement(h, in_group);
}

// A block's ID damaged into a number of more than eight bytes, a CRC-32 of other than four, an
// EncryptedBlock, or a Void that holds what reads as a block of one of the tracks.
void DamageWalk::NumberOrVoid(const Head& h, bool in_group) {
  Level& holder = levels_.back();
  const bool number = h.id == ids::kClusterTimecode || h.id == ids::kClusterPosition ||
                      h.id == ids::kPrevSize || h.id == ids::kBlockDuration || h.id == ids::kReferenceBlock ||
                      h.id == ids::kReferencePriority;
  if ((number && h.size > 8) || (h.id == ids::kCRC32 && h.size != 4) || h.id == ids::kEncryptedBlock) {
    report_.damage.push_back(ElementAt(h.id, pos_) + " (ID " + Hex(h.id) + ", " + std::to_string(h.size) +
                             " bytes) inside " + ElementAt(holder.id, holder.at) +
                             " is no element a reader takes: a block's ID is damaged, and the block is lost");
    if (in_group) holder.group_damaged = true;
  }
  if (h.id != ids::kVoid || h.size < 4 || !WindowHas(h.data + 4)) return;
  const BlockLayout layout = LayoutAt(h.data, h.size);
  const uint8_t* p = WindowAt(h.data);
  const bool blank = std::all_of(p, p + std::min<uint64_t>(h.size, window_at_ + window_len_ - h.data),
                                 [](uint8_t b) { return b == 0; });
  if (!blank && layout.head_read && KnownTrack(layout.track) && layout.readable) {
    report_.damage.push_back("the Void element at byte " + std::to_string(pos_) + " holds " +
                             BlockWords(layout.track, BlockTime(layout.timecode), pos_) +
                             ": the block's ID is damaged, and the block is lost");
    if (in_group) holder.group_damaged = true;
  }
}

// A SimpleBlock or a Block: its head read whole, its blocks counted for its cluster, and checked
// against its track unless it stands in an element that is no cluster (no reader sees it).
void DamageWalk::BlockElement(const Head& h, bool in_group) {
  Level& holder = levels_.back();
  if (in_group) holder.block_found = true;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(h.size, kBlockHeadMax));
  const uint8_t* block = nullptr;
  size_t avail = 0;
  if (WindowHas(h.data + std::min<uint64_t>(want, 16))) {
    block = WindowAt(h.data);
    avail = static_cast<size_t>(std::min<uint64_t>(want, window_at_ + window_len_ - h.data));
  }
  BlockLayout layout;
  if (block) layout = ReadBlockLayout(block, avail, h.size);
  if (!block || ((layout.lacing == 1 || layout.lacing == 3) && avail < want)) {
    if (ReadBytes(h.data, want, scratch_)) layout = ReadBlockLayout(scratch_.data(), want, h.size);
  }
  if (!layout.head_read) return;
  const uint64_t time = BlockTime(layout.timecode);
  if (in_group && holder.lost_block.empty()) holder.lost_block = BlockWords(layout.track, time, pos_);
  Level* c = ClusterLevel();
  if (c) c->ranges.Add(layout.track, time);
  if (c && c->holds_cluster) {
    // No reader sees it: the track's next block is not checked against it.
    if (TrackState* t = StateOf(layout.track)) t->have_last = false;
  } else {
    OnBlock(pos_, h.data, h.size, layout);
  }
}

// Whether the master element at `pos_`, one of the segment's own and no cluster, holds what a
// cluster holds (its first child a ClusterTimecode, after a CRC-32 where there is one): a cluster
// whose ID is damaged.
bool DamageWalk::HoldsCluster(const Head& h) const {
  if (!(levels_.size() == 2 && levels_[1].id == ids::kSegment && h.id != ids::kCluster &&
        IsSegmentChild(h.id) && WindowHas(h.data + 2)))
    return false;
  uint64_t first_at = h.data;
  if (WindowHas(h.data + 8) && CrcAt(h.data)) first_at = h.data + 6;
  const Vint first =
      ReadVint(WindowAt(first_at), static_cast<size_t>(window_at_ + window_len_ - first_at), true);
  return first.length && first.value == ids::kClusterTimecode;
}

// The walk goes into a master element that ends at `next`; a CRC-32 there, its first child, covers
// the rest of the element.
void DamageWalk::EnterMaster(const Head& h, uint64_t next) {
  Level level;
  level.at = pos_;
  level.end = next;
  level.id = h.id;
  level.holds_cluster = HoldsCluster(h);
  if (h.size >= 6 && WindowHas(h.data + 6) && CrcAt(h.data)) {
    if (stream_.depth == 0)
      StartCrc(h.data, next);
    else
      level.crc_bad = !CrcMatches(h.data, next);
  }
  const bool check_started = stream_.depth == levels_.size();
  levels_.push_back(std::move(level));
  pos_ = h.data;
  // The check starts with the bytes the window holds already; a small one gives way to a large.
  if (check_started && window_ == large_.get())
    FeedWindow();
  else if (check_started && !LoadWindow(pos_))
    window_len_ = 0;
}

}  // namespace walk
}  // namespace koa::mkv
