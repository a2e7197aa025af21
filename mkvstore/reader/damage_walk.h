// The damage walk: a pass over a Matroska file's element headers, beside the reader, that finds where
// the file is cut short or a size is damaged (reading then stops early) and the blocks and elements
// that reading passes over or reads wrong without stopping. Each finding is one sentence for the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkvstore/reader/element_container.h"
#include "mkvstore/reader/frame_checks.h"

namespace koa::mkv {

class CSegmentParser;

// What a track's blocks must show to be checked against each other: its number, the default
// duration of its frames (ns; 0 when the file gives none) and what its codec says of its frames (as
// they stand in the file: none for a track with a content encoding).
struct WalkTrack {
  uint64_t number = 0;
  uint64_t default_duration = 0;
  TrackFrames frames;
  bool video = false;  // its frames are never laced
  bool audio = false;  // its blocks follow one another without gaps
};

// The walk's view of a track from its TrackEntry.
WalkTrack WalkTrackOf(const ElementContainer* entry);

// What the walk found. `overrun`: where the file is cut short or a size is damaged, so that reading
// stops early ("" when all is in order); the walk ends there. `damage`: blocks and elements whose
// frames are lost or changed while reading goes on past them, one sentence each.
struct WalkReport {
  std::string overrun;
  std::vector<std::string> damage;
};

// Walks every element of the file at `path`, header by header, into every master element. It ends at
// the first element whose size runs past the element that holds it or past the end of the file (a
// file cut short, or a damaged size), or, inside a cluster, at bytes that are no element or, in a
// cluster of unknown size, an element that is no cluster element: a block whose ID is damaged, which
// no reader takes (in a cluster of known size that one is named with the blocks the rest of the
// cluster holds, which the reader loses with it, and the walk reads on after the cluster). On the way
// it checks every block and element that reading passes over or reads wrong without stopping, and
// names each in `damage`:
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
// - a block whose time contradicts the track's blocks before it, where the track's frames last a known
//   time (their codec's frame length, or an audio track's default duration): a time that goes back,
//   or moves by what no whole number of the track's frames lasts; a cluster whose ClusterTimecode
//   moves every track's blocks alike (one that moves them on is named once the next cluster moves
//   them back: a hole in every track looks the same), and one whose time is past any a file can hold;
// - an element whose CRC-32 does not match its bytes, in clusters of unknown size too (the frames are
//   still read as they stand).
// A file that cannot be opened gives an empty report.
WalkReport WalkFile(const char* path, std::vector<WalkTrack> tracks = {});

// What the reader passed over among the clusters (`parser.LostStretches()`), a sentence for each
// stretch: the bytes, what stood there, the frames lost, and where reading went on. With the file
// (`path`) and its track numbers, the frames lost are given per track by the blocks read on either
// side: those after the track's last block before the stretch and before its first block after it.
std::vector<std::string> LostStretchWords(const CSegmentParser& parser, const char* path = nullptr,
                                          const std::vector<uint64_t>& tracks = {});

}  // namespace koa::mkv
