// What the damage walk shares between its files: the words it names elements, times and lost blocks
// with, and which elements it expects where. Not part of the reader's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkvstore/reader/damage_walk.h"

namespace koa::mkv::walk {

// "1.960 s"
std::string Seconds(uint64_t ns);
// "4843": an element ID in hexadecimal, as the format writes it.
std::string Hex(uint64_t id);
// "the Tracks element at byte 293" for the elements a user may know by name, "the element at byte N"
// for the others.
std::string ElementAt(uint64_t id, uint64_t at);

// Element IDs of Matroska's master elements (those made of further elements); IDs are unique across
// the format, so one set serves every level.
bool IsMaster(uint64_t id);
// The segment's own children: one of them ends a cluster whose size was left open.
bool IsSegmentChild(uint64_t id);
// Whether an element of this ID belongs in a cluster (`in_group` false) or in a BlockGroup (true):
// anything else there is a block whose ID is damaged, which no reader takes.
bool BelongsIn(uint64_t id, bool in_group);

// The frames of each track seen inside one element, by time: what a lost or damaged cluster held.
class TrackRanges {
 public:
  void Add(uint64_t track, uint64_t time);
  bool empty() const { return ranges_.empty(); }
  // "track 1: 25 blocks from 1.000 s to 1.960 s; track 2: ..."
  std::string Words() const;

 private:
  struct Range {
    uint64_t track, first, last;
    size_t frames;
  };
  std::vector<Range> ranges_;
};

// The blocks a cluster still holds after damage at `from` that the reader stops at: the first run of
// whole cluster elements (blocks, groups, Voids) that starts after `from` and ends where the cluster
// does (`end`), read from the file (`fd`); their blocks by track, those of `tracks` only. Empty when
// no such run is found (or the rest is over 64 MB).
TrackRanges BlocksAfterDamage(int fd, uint64_t from, uint64_t end, uint64_t cluster_tc, uint64_t scale,
                              const std::vector<WalkTrack>& tracks);

}  // namespace koa::mkv::walk
