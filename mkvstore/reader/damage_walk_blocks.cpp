// The damage walk's checks of each block against its track: its frames against their codec, and its
// frames against the time to the track's next block.
#include <cctype>
#include <cmath>
#include <cstdio>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/damage_walk_detail.h"

namespace koa::mkv {

namespace {

// What the codec of a track without a content encoding says of its frames.
TrackFrames FramesOf(const ElementContainer* entry, const std::string& codec) {
  using F = TrackFrames;
  const Bytes* cp = GetBytes(entry, ids::kCodecPrivate);
  F f;
  const float rate = GetFloat(entry, ids::kAudio, ids::kSamplingFrequency, 0.0f);
  f.rate = rate >= 1.0f && rate < 1e7f ? static_cast<uint32_t>(rate + 0.5f) : 0;
  if (codec == "A_MPEG/L1" || codec == "A_MPEG/L2" || codec == "A_MPEG/L3") f.kind = F::kMpegAudio;
  if (codec == "A_AC3" || codec == "A_EAC3")
    f.kind = F::kAc3, f.frame_samples = codec == "A_AC3" ? 1536 : 256;
  if (f.kind == F::kMpegAudio)
    f.frame_samples = codec == "A_MPEG/L1" ? 384 : codec == "A_MPEG/L3" && f.rate < 32000 ? 576 : 1152;
  if (codec.rfind("A_AAC", 0) == 0 && codec.find("SBR") == std::string::npos) {
    // The frames count in the core's rate where SBR doubles the track's.
    const AacConfig aac = cp ? ReadAacConfig(*cp) : AacConfig{};
    if (aac.valid) f.rate = aac.rate;
    if (aac.valid || (!cp && codec.find("/LC") != std::string::npos)) {
      f.kind = F::kAac;
      f.aac_samples = f.frame_samples = aac.valid ? aac.frame_samples : 1024;
    }
  }
  if (codec == "A_OPUS") f.kind = F::kOpus, f.rate = 48000;
  if (codec == "A_FLAC") f.kind = F::kFlac;
  if (codec == "A_VORBIS" && cp) {
    f.vorbis = ReadVorbisModes(*cp);
    if (f.vorbis.valid) f.kind = F::kVorbis;
  }
  if (codec == "A_PCM/INT/LIT" || codec == "A_PCM/INT/BIG" || codec == "A_PCM/FLOAT/IEEE") {
    const uint64_t channels = GetUInt64(entry, ids::kAudio, ids::kChannels, 1);
    const uint64_t bits = GetUInt64(entry, ids::kAudio, ids::kBitDepth, 0);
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
  if (IsMpeg4VisualCodec(codec, fourcc)) f.kind = F::kMpeg4Visual;
  if (f.Timed() && f.rate == 0) f.kind = F::kNone;
  return f;
}

}  // namespace

WalkTrack WalkTrackOf(const ElementContainer* entry) {
  WalkTrack t;
  t.number = GetUInt64(entry, ids::kTrackNumber, 0);
  t.default_duration = GetUInt64(entry, ids::kDefaultDuration, 0);
  t.video = GetUInt64(entry, ids::kTrackType, 0) == 1;
  t.audio = GetUInt64(entry, ids::kTrackType, 0) == 2;
  if (entry == nullptr || entry->FindChild(ids::kContentEncodings) != nullptr) return t;
  const auto c = GetText(entry, ids::kCodecID);
  if (c) t.frames = FramesOf(entry, Utf8FromUtf16(*c));
  return t;
}

namespace walk {

// The frames of a block against what its codec makes of them: a frame that is none of the codec's
// is cut wrong (a lace size or the lacing bits damaged) or another track's (the block's track
// number damaged). True when one fails.
bool DamageWalk::CheckFrames(const WalkTrack& track, TrackState* t, uint64_t at, uint64_t data, uint64_t size,
                             const BlockLayout& layout, uint64_t time) {
  using F = TrackFrames;
  t->samples = -1;
  const F& f = track.frames;
  if (f.kind == F::kNone || !layout.readable || size - layout.header >= (uint64_t{1} << 24)) return false;
  std::vector<uint64_t> sizes = layout.sizes;
  if (layout.lacing == 0) sizes.assign(1, size - layout.header);
  const FramesVerdict v = mkv::CheckFrames(f, read_at_, data + layout.header, sizes, t->vorbis_prev);
  t->samples = v.samples;
  if (v.bad == 0) return false;
  char text[300];
  if (f.kind == F::kMpegAudio || f.kind == F::kAc3)
    std::snprintf(text, sizeof text,
                  ": %zu of its %zu frames (the first: frame %zu) do not start with the codec's sync word: "
                  "its lacing is damaged, and its frames are cut wrong",
                  v.bad, sizes.size(), v.first_bad + 1);
  else if (layout.lacing != 0)
    std::snprintf(text, sizeof text,
                  ": %zu of its %zu frames (the first: frame %zu) are no %s frames: %s, and its frames are "
                  "cut wrong or lost",
                  v.bad, sizes.size(), v.first_bad + 1, FramesName(f.kind),
                  v.bad == sizes.size() ? "its lacing or track number is damaged" : "its lacing is damaged");
  else
    std::snprintf(text, sizeof text,
                  ": its frame (%llu bytes) is no %s frame: the block's lacing bits or track number are "
                  "damaged, and the frame is lost",
                  static_cast<unsigned long long>(sizes[0]), FramesName(f.kind));
  report_.damage.push_back(BlockWords(layout.track, time, at) + text);
  return true;
}

// A block of a codec whose frames tell their own length (or of an audio track whose frames last its
// default duration) against the time to the track's block before it: frames lost from it (glued
// together, a lace count lowered) or cut wrong leave the two apart by whole frames; a time that goes
// back, or moves by what no whole number of the track's frames lasts, is a damaged time code (the
// block's, or its cluster's). Block times are whole ticks of the time code scale, so they may be one
// tick off. The first block of each track in a cluster is judged with the cluster (see Leave).
void DamageWalk::CheckTimed(const WalkTrack& track, TrackState& t, uint64_t at, const BlockLayout& layout,
                            uint64_t time, bool frames_bad) {
  const bool by_default = !track.frames.Timed() && track.audio && track.default_duration > 0 &&
                          track.frames.kind == TrackFrames::kNone;
  if (!track.frames.Timed() && !by_default) return;
  const double tick = static_cast<double>(timecode_scale_) + 1000.0;
  Level* c = ClusterLevel();
  bool named_moved = false;
  if (t.timed_have && !frames_bad && layout.readable && time != kNoBlockTime &&
      t.timed_time != kNoBlockTime) {
    const double span = static_cast<double>(time) - static_cast<double>(t.timed_time);
    const double own = t.timed_own;
    // The time one frame lasts, where every frame of the track lasts alike.
    const double unit = by_default ? static_cast<double>(track.default_duration)
                        : track.frames.frame_samples
                            ? static_cast<double>(track.frames.frame_samples) * 1e9 / track.frames.rate
                            : 0;
    const bool first_in_cluster = c != nullptr && t.timed_at < c->at;
    // After a block named for its time, a block that follows on from the one before the named one
    // says the named block alone was moved: nothing more to say.
    const bool back_in_step =
        t.moved && std::abs(static_cast<double>(time) - static_cast<double>(t.before_moved_time) -
                            (t.before_moved_own + own)) <= tick;
    const bool off = std::abs(span - own) > tick && !back_in_step;
    // A block that follows on from the track's block before the last one: the last one is no block
    // of the track's run (a block of another track given its number, or its time moved).
    const bool odd_one = off && !t.moved && t.before_have &&
                         std::abs(static_cast<double>(time) - static_cast<double>(t.before_moved_time) -
                                  t.before_moved_own) <= tick;
    std::string words;
    if (odd_one) {
      words =
          BlockWords(layout.track, t.timed_time, t.timed_at) +
          " does not fit between the track's blocks at " + Seconds(t.before_moved_time) + " and " +
          Seconds(time) +
          ": its track number or its time code is damaged, and its frames are another track's or are played "
          "at the wrong time";
    } else if (off) {
      bool time_wrong = span < -tick;
      if (!time_wrong && unit >= 4 * tick)
        time_wrong = std::abs(span - std::round(span / unit) * unit) > tick;
      char text[400];
      if (time_wrong)
        std::snprintf(text, sizeof text,
                      " comes %.3f s %s the track's block before it (at %s, byte %llu), whose frames last "
                      "%.3f s: %s, so the time code of one of them or of its cluster is damaged, and its "
                      "frames are played at the wrong time",
                      std::abs(span) / 1e9, span < 0 ? "before" : "after", Seconds(t.timed_time).c_str(),
                      static_cast<unsigned long long>(t.timed_at), own / 1e9,
                      span < 0 ? "the time goes back" : "that is no whole number of the track's frames");
      else
        std::snprintf(text, sizeof text,
                      " lasts %.3f s by its own frames, where the time to the track's next block (at %s) is "
                      "%.3f s: its lacing or a block's track number is damaged, and frames up to %s are lost "
                      "or cut wrong",
                      own / 1e9, Seconds(time).c_str(), span / 1e9, Seconds(time).c_str());
      words = time_wrong ? BlockWords(layout.track, time, at) + text
                         : BlockWords(layout.track, t.timed_time, t.timed_at) + text;
      named_moved = time_wrong;
    }
    if (first_in_cluster) {
      // Judged when the cluster ends: a cluster whose every track moves alike is named as such.
      Level::FirstCheck& f = c->first_checks;
      ++f.count;
      if (off) {
        ++f.off;
        f.shift_min = f.off == 1 ? span - own : std::min(f.shift_min, span - own);
        f.shift_max = f.off == 1 ? span - own : std::max(f.shift_max, span - own);
        // A track that starts again later in a new cluster may have a hole there (files joined, a
        // stream that paused): for the codecs whose gaps were not judged before, only a cluster that
        // moves back again says that it was its time code.
        const bool may_be_hole =
            span > own &&
            !(track.frames.kind == TrackFrames::kOpus || track.frames.kind == TrackFrames::kVorbis ||
              track.frames.kind == TrackFrames::kPcm || track.frames.kind == TrackFrames::kFlac);
        if (!may_be_hole) f.words.push_back(words);
      }
    } else if (off) {
      if (c) c->first_checks.other_off = true;
      report_.damage.push_back(words);
    }
  }
  t.moved = named_moved;
  t.before_have = t.timed_have;
  t.before_moved_time = t.timed_time;
  t.before_moved_own = t.timed_own;
  t.timed_have = !frames_bad && layout.readable && (by_default || t.samples >= 0);
  t.timed_own = by_default ? static_cast<double>(layout.frames) * static_cast<double>(track.default_duration)
                           : static_cast<double>(t.samples) * 1e9 / track.frames.rate;
  t.timed_at = at;
  t.timed_time = time;
}

// A laced track's block against the time to its next one (at `time`): frames of the track's mean
// size that its bytes hold beyond its lace count, and a gap after it, say that frames were run
// together (the lace count lowered, the lacing bits cleared); a real gap in the track has no more
// bytes than frames. Frames that run past the next block say that the lace count is raised.
void DamageWalk::CheckLaceTime(const WalkTrack& track, TrackState& t, uint64_t time, uint64_t track_number) {
  const uint64_t d = track.default_duration;
  if (!(t.have_last && t.last_check && d > 0 && time >= t.last_time)) return;
  const uint64_t span = time - t.last_time;
  const uint64_t held = (span + d / 2) / d;  // frames the time to this block holds
  const double mean = t.frames ? static_cast<double>(t.bytes) / static_cast<double>(t.frames) : 0;
  const bool short_of =
      span > t.last_frames * d + d / 2 && mean > 0 &&
      static_cast<double>(t.last_bytes) >= (static_cast<double>(t.last_frames) + 0.75) * mean;
  const bool over = !t.last_unlaced && span + d / 2 < t.last_frames * d;
  if (!short_of && !over) return;
  char text[200];
  std::snprintf(text, sizeof text,
                " gives %zu frame%s where the time to the track's next block (%s) holds %llu", t.last_frames,
                t.last_frames == 1 ? "" : "s", Seconds(time).c_str(), static_cast<unsigned long long>(held));
  report_.damage.push_back(BlockWords(track_number, t.last_time, t.last_at) + text +
                           (short_of ? ": its lacing is damaged, and the frames in it up to " +
                                           Seconds(time) + " are lost or cut wrong"
                                     : ": its lacing is damaged, and its frames are cut wrong"));
}

// The block at hand becomes the track's last one, checked against the time to the next.
void DamageWalk::Remember(TrackState& t, uint64_t at, uint64_t time, const BlockLayout& layout) {
  if (t.have_last && t.last_bytes != 0) {
    t.bytes += t.last_bytes;
    t.frames += t.last_frames;
  }
  t.have_last = true;
  t.last_time = time;
  t.last_at = at;
  t.last_frames = layout.frames;
  t.last_bytes = layout.readable ? layout.frame_bytes : 0;
  t.last_unlaced = layout.lacing == 0;
  t.last_check = false;
  if (!layout.readable) {
    t.pending = BlockWords(layout.track, time, at) + " has a damaged lacing header (" +
                std::to_string(layout.frames) + " frames, " + std::to_string(layout.frame_bytes) +
                " bytes) and is left out";
    return;
  }
  if (layout.lacing != 0) t.laced = true;
  t.last_check = t.laced;
}

// A block of a track with its layout: checks it and the block before it of the same track.
void DamageWalk::OnBlock(uint64_t at, uint64_t data, uint64_t size, const BlockLayout& layout) {
  TrackState* t = StateOf(layout.track);
  if (t == nullptr) return;
  const uint64_t time = BlockTime(layout.timecode);
  const WalkTrack& track = tracks_[static_cast<size_t>(t - states_.data())];
  const bool frames_bad = CheckFrames(track, t, at, data, size, layout, time);
  // A video frame is never laced: a laced block of a video track has its flags damaged, and its frame
  // comes out cut in pieces (or not at all).
  if (track.video && layout.lacing != 0 && layout.readable) {
    report_.damage.push_back(BlockWords(layout.track, time, at) + " of a video track is laced (" +
                             std::to_string(layout.frames) +
                             " frames): its flags are damaged, and its frame comes out cut in pieces");
  }
  if (!t->pending.empty()) {
    report_.damage.push_back(t->pending + ": the track's frames from " + Seconds(t->last_time) +
                             " up to its next block at " + Seconds(time) + " are lost");
    t->pending.clear();
  }
  CheckLaceTime(track, *t, time, layout.track);
  CheckTimed(track, *t, at, layout, time, frames_bad);
  Remember(*t, at, time, layout);
}

}  // namespace walk
}  // namespace koa::mkv
