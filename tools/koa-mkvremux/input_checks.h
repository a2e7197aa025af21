// koa-mkvremux: what the input lacks or has damaged where the copy cannot hold it: an early end,
// a damaged decoder set-up or track list, elements the writer does not write.
#pragma once

#include <optional>

#include "tools/koa-mkvremux/tracks.h"

namespace koa::remux {

// Where the input ends before its segment does: the file's size and the size the segment needs.
struct Truncation {
  uint64_t file_size = 0, needed = 0;
};

std::optional<Truncation> EndsEarly(mkv::CMatroskaReader& r);

// Elements of the segment the writer does not write.
// What is wrong with an H.264 track's CodecPrivate (its avcC record: version 1, then the parameter
// sets, each with its length), "" when it reads to its end.
std::string AvcConfigProblem(const std::vector<uint8_t>& c);

// Why a file shows no track list where the element walk found every size in order: its Tracks
// element is missing, or stands where the SeekHead does not find it (its ID damaged). "" when the
// segment has a Tracks element.
std::string TrackListProblem(const char* path);

std::vector<std::string> ElementsNotCarried(mkv::CMatroskaReader& r);

}  // namespace koa::remux
