// One frame on its way into the file: its bytes, its time and duration (ns), the times of the frames
// it references, and the track it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace koa::mkvw {

enum class TrackKind : uint8_t { Video, Audio, Subtitle };

struct CWriterFrame {
  std::vector<uint8_t> data;
  int64_t unrounded_time = 0;
  int64_t unrounded_duration = 0;
  int64_t backward_reference = -1;  // time of an earlier frame this one depends on, -1 none
  int64_t forward_reference = -1;   // time of a frame not earlier than this one, -1 none
  int64_t duration = 0;
  int64_t time = 0;
  bool subtitle = false;
  bool video = false;
  bool key = false;             // a video key frame (no references)
  uint32_t track = 0;           // track number in the file (1-based)
  bool lacing = true;           // the track allows lacing
  int64_t discard_padding = 0;  // ns of its decoded end the player drops (the last frame of a track)
  size_t Length() const { return data.size(); }
};

}  // namespace koa::mkvw
