#include "tools/koa-mkvremux/plan.h"

#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <malloc.h>
#include <matroska/KaxSegment.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/media.h"
#include "mkvstore/com/matroska_interfaces.h"
#include "mkvstore/com/mkv_logic.h"
#include "mkvstore/common/languages.h"
#include "mkvstore/common/vobsub_palette.h"
#include "mkvstore/reader/damage_walk.h"
#include "mkvstore/reader/matroska_reader.h"
#include "mkvstore/reader/segment_parser.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"
#include "platform/com/com.h"
#include "platform/win32/system/output_file.h"
#include "tools/common/disk_words.h"
#include "tools/common/mkv_engine.h"
#include "tools/koa-mkvremux/background_walk.h"
#include "tools/koa-mkvremux/input_checks.h"
#include "tools/koa-mkvremux/mpeg4_frame_rate.h"
#include "tools/koa-mkvremux/vorbis_timeline.h"

namespace koa::remux {

// IN, OUT and the options; none where the words do not make a command.
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--webm") == 0) {
      a.webm = true;
    } else if (std::strcmp(argv[i], "--video-only") == 0) {
      a.video_only = true;
    } else if (!a.in) {
      a.in = argv[i];
    } else if (!a.out) {
      a.out = argv[i];
    } else {
      return std::nullopt;
    }
  }
  if (!a.in || !a.out) return std::nullopt;
  return a;
}

// The video track the engine reads. Refused: a video codec that cannot be read, a file without a
// video track (a damaged track list reads as no tracks at all: what is damaged is said instead),
// anything but VP8 for WebM. Returns the exit status of a refusal, 0 otherwise.
int ChooseVideo(const Arguments& args, mkv::CMatroskaReader& reader, koa::tools::BackgroundWalk& walk,
                Plan& plan) {
  for (const TrackInfo& t : plan.tracks)
    if (t.type == 1 && reader.HasVideoTrack() && t.number == reader.VideoTrackNumber()) plan.video = &t;
  if (!plan.video) {
    for (const TrackInfo& t : plan.tracks)
      if (t.type == 1) return Fail(Describe(t) + ": this video codec cannot be read");
    std::string damage = walk.Get().overrun;
    if (damage.empty()) damage = TrackListProblem(args.in);
    if (!damage.empty())
      return Fail(std::string(args.in) + ": no video track can be read: " + damage + "; nothing written");
    return Fail(std::string(args.in) + ": the file has no video track to write");
  }
  const TrackInfo& vt = *plan.video;
  if (reader.VideoCodecCode() == -1) return Fail(Describe(vt) + ": this video codec cannot be read");
  if (args.webm && vt.codec != "V_VP8")
    return Fail("--webm: " + Describe(vt) + ": a WebM file takes VP8 video only");
  return 0;
}

// The audio tracks in the engine's order, each with how it is written; none with --video-only.
void ChooseAudio(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan) {
  for (uint64_t number : args.video_only ? std::vector<uint64_t>{} : reader.AudioTracks()) {
    for (const TrackInfo& t : plan.tracks) {
      if (t.type != 2 || t.number != number) continue;
      AudioIn a;
      a.track = t;
      a.plan = PlanAudio(t, args.webm);
      plan.audio.push_back(std::move(a));
    }
  }
}

// What a written file does not keep of the tracks it carries: their names, the segment's title, the
// video's language, and default flags other than the writer's (the first track of each kind).
void NoteTrackDetailsNotCarried(mkv::CMatroskaReader& reader, const Plan& plan) {
  if (const mkv::ElementContainer* info = reader.RootContainer().FindChild(mkv::ids::kInfo))
    if (auto title = mkv::GetText(info, mkv::ids::kTitle); title && !title->empty())
      Note("not carried: the segment title \"" + mkv::Utf8FromUtf16(*title) + "\"");
  std::vector<const TrackInfo*> video, audio;
  if (plan.video) video.push_back(plan.video);
  for (const AudioIn& a : plan.audio) audio.push_back(&a.track);
  const struct {
    const char* kind;
    const std::vector<const TrackInfo*>& tracks;
  } kinds[] = {{"video", video}, {"audio", audio}, {"subtitle", plan.vobsubs}};
  for (const auto& k : kinds) {
    for (const TrackInfo* t : k.tracks)
      if (!t->name.empty()) Note("not carried: the name \"" + t->name + "\" of " + Describe(*t));
    if (k.tracks.empty()) continue;
    std::vector<const TrackInfo*> flagged;
    for (const TrackInfo* t : k.tracks)
      if (t->default_flag) flagged.push_back(t);
    if (flagged.size() == 1 && flagged[0] == k.tracks[0]) continue;
    std::string which;
    for (size_t i = 0; i < flagged.size(); ++i)
      which += (i == 0 ? "" : i + 1 == flagged.size() ? " and " : ", ") + Describe(*flagged[i]);
    if (flagged.empty()) which = std::string("no ") + k.kind + " track";
    Note("not carried: the default flags: the file flags " + which +
         " as default; the copy flags its first " + k.kind + " track, " + Describe(*k.tracks[0]) +
         ", as a written file does");
  }
  if (plan.video && plan.video->language_text != "und")
    Note("not carried: the language \"" + plan.video->language_text + "\" of " + Describe(*plan.video) +
         ": a written file's video track is \"und\"");
}

// The VobSub tracks, which are carried; every other track and element not carried is named.
void ChooseSubtitles(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan) {
  for (const TrackInfo& t : plan.tracks) {
    bool carried = &t == plan.video;
    for (const AudioIn& a : plan.audio) carried = carried || a.track.number == t.number;
    if (t.type == 17 && t.codec == "S_VOBSUB" && !args.webm && reader.FindTrackReader(t.number)) {
      plan.vobsubs.push_back(&t);
      carried = true;
    }
    if (carried) continue;
    const char* reason = t.type == 1                      ? "a file holds one video track"
                         : t.type == 2 && args.video_only ? "--video-only"
                         : t.type == 2                    ? "this audio codec cannot be read"
                         : t.type == 17                   ? (args.webm ? "a WebM file holds no subtitles"
                                                                       : "the writer writes VobSub subtitles only")
                                        : "the writer writes video, audio and VobSub tracks only";
    Note("not carried: " + Describe(t) + ": " + reason);
  }
  for (const std::string& e : ElementsNotCarried(reader)) Note("not carried: " + e);
  NoteTrackDetailsNotCarried(reader, plan);
}

// Refused: a copy without the sound of a file that has sound (unless it was asked for), and more
// audio tracks than a file holds (the ones past that are named). Returns the exit status, 0 otherwise.
int CheckAudio(const Arguments& args, const Plan& plan) {
  if (plan.audio.empty() && !args.video_only)
    for (const TrackInfo& t : plan.tracks)
      if (t.type == 2)
        return Fail(std::string(args.in) +
                    ": no audio track of it can be written; nothing written (--video-only "
                    "writes the video alone)");
  if (plan.audio.size() > static_cast<size_t>(kMaxAudioTracks)) {
    std::string names;
    for (size_t i = kMaxAudioTracks; i < plan.audio.size(); ++i)
      names += (names.empty() ? "" : ", ") + Describe(plan.audio[i].track);
    return Fail(std::string(args.in) + ": has " + std::to_string(plan.audio.size()) +
                " audio tracks and a written file " + "holds at most " + std::to_string(kMaxAudioTracks) +
                "; these do not fit: " + names + "; nothing written");
  }
  return 0;
}

}  // namespace koa::remux
