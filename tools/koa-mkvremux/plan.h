// koa-mkvremux: the command line, and the plan of the copy settled before anything is written.
#pragma once

#include <optional>

#include "tools/koa-mkvremux/background_walk.h"
#include "tools/koa-mkvremux/streams_in.h"

namespace koa::remux {

// What the command line asks for.
struct Arguments {
  const char* in = nullptr;
  const char* out = nullptr;
  bool webm = false, video_only = false;
};

// IN, OUT and the options; none where the words do not make a command.
std::optional<Arguments> ParseArguments(int argc, char** argv);

// What is written, and what is refused or left out, settled before anything is written.
struct Plan {
  std::vector<TrackInfo> tracks;
  const TrackInfo* video = nullptr;  // one of tracks
  std::vector<AudioIn> audio;
  std::vector<const TrackInfo*> vobsubs;  // of tracks
};

// The video track the engine reads. Refused: a video codec that cannot be read, a file without a
// video track (a damaged track list reads as no tracks at all: what is damaged is said instead),
// anything but VP8 for WebM. Returns the exit status of a refusal, 0 otherwise.
int ChooseVideo(const Arguments& args, mkv::CMatroskaReader& reader, koa::tools::BackgroundWalk& walk,
                Plan& plan);

// The audio tracks in the engine's order, each with how it is written; none with --video-only.
void ChooseAudio(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan);

// What a written file does not keep of the tracks it carries: their names, the segment's title, the
// video's language, and default flags other than the writer's (the first track of each kind).
void NoteTrackDetailsNotCarried(mkv::CMatroskaReader& reader, const Plan& plan);

// The VobSub tracks, which are carried; every other track and element not carried is named.
void ChooseSubtitles(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan);

// Refused: a copy without the sound of a file that has sound (unless it was asked for), and more
// audio tracks than a file holds (the ones past that are named). Returns the exit status, 0 otherwise.
int CheckAudio(const Arguments& args, const Plan& plan);

}  // namespace koa::remux
