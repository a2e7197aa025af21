// Walks arbitrary bytes as a Matroska file with the damage walk, once with no tracks and once with the
// tracks the file's own track list gives, and reads them as the rest of a damaged cluster. Each walk
// must end in time linear in the bytes: run with -timeout to catch one that does not.
#include <ebml/MemReadIOCallback.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mkvstore/reader/damage_walk.h"
#include "mkvstore/reader/damage_words.h"
#include "mkvstore/reader/matroska_file.h"
#include "mkvstore/reader/matroska_reader.h"

using namespace koa::mkv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger inputs only take longer; a walk that is not linear shows well within this.
  if (size > (1 << 18)) return 0;
  // One in-memory file for the whole run, rewritten for each input.
  static const int fd = memfd_create("mkv", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  WalkFile(path.c_str());
  std::vector<WalkTrack> tracks;
  libebml::MemReadIOCallback file(data, size);
  OpenedSegment segment;
  try {
    if (OpenSegment(file, segment)) {
      CMatroskaReader r(*segment.stream, segment.segment.release(), file, nullptr, nullptr, 0, nullptr);
      for (const auto& [type, entry] : r.TrackIndex()) tracks.push_back(WalkTrackOf(entry));
    }
  } catch (const std::bad_alloc&) {
  }
  if (!tracks.empty()) WalkFile(path.c_str(), tracks);
  // The bytes as a cluster's rest after damage, its time code taken from the first bytes (the largest
  // ones too, which no sum may overflow on).
  uint64_t tc = 0;
  for (size_t i = 0; i < 8 && i < size; ++i) tc = tc << 8 | data[i];
  if (tracks.empty()) tracks.push_back(WalkTrack{1, 0, {}, false});
  walk::BlocksAfterDamage(fd, 0, size, tc, 1'000'000, tracks);
  return 0;
}
