// koa-mkvremux IN OUT [--webm] [--video-only]
//   Reads every track of IN and writes it through the KoaMkvStore object into OUT, a Matroska file, or
//   a WebM file with --webm. Video goes unchanged, as compressed frames; audio whose codec the writer
//   takes (MPEG audio layers II and III, AAC LC, Vorbis; only Vorbis for WebM) is carried unchanged,
//   frame by frame; VobSub subtitle packets are carried. The carried tracks are read by the library's
//   reader engine in one pass over the clusters. A reading object gives the video format; any other
//   audio is decoded by a reading object and encoded again (PCM and FLAC as PCM, the rest as AAC, or
//   Vorbis for WebM). Every track keeps its language. Every track or element that is not carried is
//   named on stderr; a file whose only audio cannot be written is refused unless --video-only asks for
//   the video alone (no audio track is then written). The last line reads
//   "frames=N audio=N subtitles=N seconds=S" (audio: buffers written; seconds: wall time).
//   Exit status: 0 written; 1 refused or failed (the reason on stderr, nothing written); 2 usage;
//   3 written, but IN ended early, an element of it has a damaged size, a stretch among its
//   clusters holds no cluster that can be read (a damaged cluster ID or size; reading goes on at the
//   next cluster), a block's frames cannot all be read (a damaged lacing header, a BlockGroup whose
//   Block is damaged, a block's ID damaged into another element, a track number that cannot be read or
//   names no track of the file, frames that are none of their codec's or do not fill the time to the
//   track's next block), or an element's CRC-32 does not
//   match its bytes: the copy holds what could be read (stderr says where, and which frames are lost).
//   Audio after frames lost to damage keeps its time: the hole is filled with silence (carried PCM:
//   as many samples as the lost blocks held, where the track's blocks are all alike; carried Vorbis:
//   packets of silence).
// The servers are found through the registry in KOA_REGISTRY_DIR (register them with koa-regsvr).
// OUT is replaced only once the new file is complete, as every tool of this system replaces its
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mkvstore/reader/damage_walk.h"
#include "platform/com/com.h"
#include "platform/win32/system/output_file.h"
#include "tools/common/mkv_engine.h"
#include "tools/koa-mkvremux/background_walk.h"
#include "tools/koa-mkvremux/remux.h"

namespace {

using namespace koa::remux;

// The engine reads every carried track in one pass over the clusters: the video reader sweeps a cluster,
// and the audio and subtitle readers find the same bytes still in the file's windows.
using koa::tools::EngineFile;
using koa::tools::OpenEngine;

// The planned copy written into OUT's temporary file, step by step; the exit status.
int WriteCopy(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan, koa::sys::OutputFile& target,
              koa::tools::BackgroundWalk& walk, std::chrono::steady_clock::time_point started) {
  Remux remux(args, reader, plan, target.TempPath());
  if (const int rc = remux.OpenVideo()) return rc;
  if (const int rc = remux.OpenAudio()) return rc;
  remux.CloseVideoObject();
  remux.StartStreams();
  if (const int rc = remux.SetUpWriter()) return rc;
  walk.Start();  // now that the libraries are loaded
  remux.WriteStreams();
  remux.NoteSilence();
  return remux.Finish(target, walk, started);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> args = ParseArguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: koa-mkvremux IN OUT [--webm] [--video-only]\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  // Every frame passes through buffers of tens or hundreds of kilobytes, one after another: freed memory
  // is kept for the next instead of being returned to the system and faulted in fresh each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  EngineFile engine;
  std::string why;
  if (!OpenEngine(args->in, engine, &why))
    return Fail(std::string(args->in) + ": not a readable Matroska or WebM file" +
                (why.empty() ? "" : " (" + why + ")"));
  mkv::CMatroskaReader& reader = *engine.reader;
  Plan plan;
  plan.tracks = Tracks(reader);
  // The walk over every element header runs beside the writing of the copy (from when the libraries
  // are loaded): a size that runs past its element or the file makes the reader stop early, damage
  // costs frames, and the copy is then not the whole of IN.
  std::vector<mkv::WalkTrack> walk_tracks;
  for (const auto& [type, entry] : reader.TrackIndex()) walk_tracks.push_back(mkv::WalkTrackOf(entry));
  koa::tools::BackgroundWalk walk(args->in, walk_tracks);
  if (const int rc = ChooseVideo(*args, reader, walk, plan)) return rc;
  ChooseAudio(*args, reader, plan);
  ChooseSubtitles(*args, reader, plan);
  if (const int rc = CheckAudio(*args, plan)) return rc;
  koa::sys::RemoveTempFilesOnSignals();
  // The library writes into a temporary file of ours, which replaces OUT once the file is finished.
  koa::sys::OutputFile target;
  if (!target.Open(args->out)) return Fail(std::string(args->out) + ": " + target.Error());
  CoInitialize(nullptr);
  const int rc = WriteCopy(*args, reader, plan, target, walk, started);
  CoUninitialize();
  return rc;
}
