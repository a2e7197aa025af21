// The damage walk's state, shared by its files: the element walk (damage_walk.cpp), the bytes it reads
// and the CRC-32 checks made on the way (damage_walk_io.cpp), and the checks of each block against
// its track (damage_walk_blocks.cpp). Not part of the reader's interface.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/damage_walk.h"
#include "mkvstore/reader/damage_words.h"
#include "mkvstore/reader/frame_checks.h"
#include "mkvstore/reader/segment_parser.h"

namespace koa::mkv::walk {

class DamageWalk {
 public:
  DamageWalk(int fd, uint64_t file_size, std::vector<WalkTrack> tracks);
  DamageWalk(const DamageWalk&) = delete;
  DamageWalk& operator=(const DamageWalk&) = delete;
  WalkReport Run();

 private:
  // A master element being walked; the file itself is the first.
  struct Level {
    uint64_t at = 0, end = 0;
    uint64_t id = 0;
    bool open_cluster = false;   // a cluster of unknown size: it ends where the segment's next child starts
    bool crc_bad = false;        // its CRC-32 does not match
    uint64_t open_crc_at = 0;    // a cluster of unknown size: its CRC-32, checked once its end is found
    bool holds_cluster = false;  // one of the segment's elements, other than a cluster, with a cluster inside
    bool block_found = false;    // a BlockGroup: its Block was read
    bool group_damaged = false;  // a BlockGroup: damage inside it is named already
    std::string lost_block;      // a BlockGroup: the block another child of it holds
    uint64_t cluster_tc = 0;     // a cluster: its ClusterTimecode
    TrackRanges ranges;          // a cluster: its blocks, by track
    // A cluster: each track's first block against the track's block before the cluster.
    struct FirstCheck {
      size_t count = 0, off = 0;            // checked, and found off by more than a tick
      double shift_min = 0, shift_max = 0;  // how far off (ns), of those off
      std::vector<std::string> words;       // what each says of its block
      bool other_off = false;               // another block of the cluster is off
    } first_checks;
  };
  // A track's blocks as the walk meets them (in the file's order).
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
    double timed_own = 0;  // ns the last block checked lasts by its own frames
    // The last block checked was named for its time: the block before it, and what that one lasts.
    bool moved = false;
    bool before_have = false;  // the block before the last one checked was checked too
    uint64_t before_moved_time = 0;
    double before_moved_own = 0;
    uint64_t timed_at = 0, timed_time = 0;
  };
  // The check of the CRC-32 of the outermost element that has one, made as the walk reads on through
  // it: the element's bytes before `pos` have gone into `crc`; the check ends at `end`.
  struct CrcStream {
    size_t depth = 0;  // the element's index in `levels_`; 0 when no check is under way
    uint64_t pos = 0, end = 0;
    uint32_t want = 0;
    uLong crc = 0;
    bool unread = false;  // the file did not give every byte: nothing can be said
  };
  // An element head as the walk read it at `pos_`.
  struct Head {
    uint64_t id = 0, size = 0;
    bool unknown = false;
    uint64_t data = 0;  // where its data starts
  };
  static constexpr size_t kHeader = 12;    // the bytes an element head takes at most
  static constexpr size_t kMaxDepth = 32;  // Matroska nests far less; deeper is not walked

  // The element walk (damage_walk.cpp).
  bool Step();
  bool NoHead(const uint8_t* head, size_t got);
  void GroupNoHead(const uint8_t* head, size_t got);
  bool StrangeChild(uint64_t id, bool in_group);
  std::string ForeignBlock(uint64_t data);
  bool Sized(const Head& h, const std::string& foreign);
  void ClusterChild(const Head& h, bool in_cluster, bool in_group);
  void NumberOrVoid(const Head& h, bool in_group);
  void BlockElement(const Head& h, bool in_group);
  void EnterMaster(const Head& h, uint64_t next);
  bool HoldsCluster(const Head& h) const;
  void Leave(Level& l);
  void JudgeFirstBlocks(const Level& l);
  void Pop();
  void Describe(uint64_t id, uint64_t at, uint64_t end, uint64_t parent_end);
  void NotAnElement();
  std::string RestOfCluster(uint64_t at);
  bool InSizedCluster() const;
  Level* ClusterLevel();
  uint64_t BlockTime(int16_t relative);
  std::string BlockWords(uint64_t track, uint64_t time, uint64_t at) const;
  bool KnownTrack(uint64_t n) const;
  TrackState* StateOf(uint64_t n);

  // The bytes read and the CRC-32 checks (damage_walk_io.cpp).
  bool LoadWindow(uint64_t at);
  void FeedWindow();
  void FeedUpTo(uint64_t to);
  void StartCrc(uint64_t data, uint64_t next);
  bool CrcMatches(uint64_t crc_at, uint64_t end);
  bool ReadBytes(uint64_t at, size_t n, std::vector<uint8_t>& out);
  bool BytesAt(uint64_t at, size_t n, uint8_t* out);
  BlockLayout LayoutAt(uint64_t data, uint64_t size);
  bool SmallUint(uint64_t data, uint64_t size, uint64_t& value) const;
  bool WindowHas(uint64_t end) const { return end <= window_at_ + window_len_; }
  const uint8_t* WindowAt(uint64_t at) const { return window_ + (at - window_at_); }
  // Whether the window holds the head of a CRC-32 element (its ID, a size of four) at `at`.
  bool CrcAt(uint64_t at) const { return WindowAt(at)[0] == ids::kCRC32 && WindowAt(at)[1] == 0x80 + 4; }

  // The checks of a track's blocks (damage_walk_blocks.cpp).
  void OnBlock(uint64_t at, uint64_t data, uint64_t size, const BlockLayout& layout);
  bool CheckFrames(const WalkTrack& track, TrackState* t, uint64_t at, uint64_t data, uint64_t size,
                   const BlockLayout& layout, uint64_t time);
  void CheckTimed(const WalkTrack& track, TrackState& t, uint64_t at, const BlockLayout& layout,
                  uint64_t time, bool frames_bad);
  void CheckLaceTime(const WalkTrack& track, TrackState& t, uint64_t time, uint64_t track_number);
  void Remember(TrackState& t, uint64_t at, uint64_t time, const BlockLayout& layout);

  const int fd_;
  const uint64_t file_size_;
  const std::vector<WalkTrack> tracks_;
  std::vector<TrackState> states_;
  std::vector<Level> levels_;
  WalkReport report_;
  uint64_t pos_ = 0;
  uint64_t timecode_scale_ = 1'000'000;
  // How far the last cluster named as moved by its time code moved its blocks (ns; 0 for none): the
  // cluster after it moves them back.
  double moved_shift_ = 0;
  std::string moved_words_;  // what names a cluster that moved its blocks on, until one moves them back
  // The bytes the walk reads headers from: a small window read at the element it has come to, or,
  // inside an element with a CRC-32, a large one of the bytes the check reads anyway (every byte of
  // the file is then read once, in pieces that stay in the processor's cache for the check).
  uint8_t small_[2048];
  static constexpr size_t kLarge = size_t{512} << 10;
  std::unique_ptr<uint8_t[]> large_;  // allocated at the first CRC-32, never zeroed
  const uint8_t* window_ = small_;
  uint64_t window_at_ = 0;
  size_t window_len_ = 0;
  CrcStream stream_;
  std::vector<uint8_t> scratch_, head_scratch_;
  const ReadAt read_at_;  // bytes of the file for the frame checks: from the window where it holds them
};

}  // namespace koa::mkv::walk
