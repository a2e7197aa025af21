/*
 * Finds what the input lacks or has damaged where the copy cannot hold it. EndsEarly compares the
 * end the segment declares with the file's size; AvcConfigProblem walks an avcC record's two
 * parameter-set lists; TrackListProblem opens the file again, reads its first mebibyte and walks
 * element headers to the Segment and then its children before the first Cluster;
 * ElementsNotCarried counts chapters and looks for tags and attachments. Each returns an empty
 * result (nullopt, "", an empty list) when it finds nothing to report.
 */
#include "tools/koa-mkvremux/input_checks.h"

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
#include "tools/koa-mkvremux/mpeg4_frame_rate.h"
#include "tools/koa-mkvremux/vorbis_timeline.h"

namespace koa::remux {

std::optional<Truncation> EndsEarly(mkv::CMatroskaReader& r) {
  libebml::EbmlElement* segment = r.Segment();
  // A segment of unknown size declares no end, so it cannot be found short.
  if (!segment || !segment->IsFiniteSize()) return std::nullopt;
  // For example, a segment at byte 40 with a 12-byte header and 1000 bytes of data needs 1052
  // bytes; a 900-byte file gives Truncation{900, 1052}.
  const uint64_t needed = segment->GetElementPosition() + segment->HeadSize() + segment->GetSize();
  if (needed <= r.FileSize()) return std::nullopt;
  return Truncation{r.FileSize(), needed};
}

// Elements of the segment the writer does not write.
// What is wrong with an H.264 track's CodecPrivate (its avcC record: version 1, then the parameter
// sets, each with its length), "" when it reads to its end.
std::string AvcConfigProblem(const std::vector<uint8_t>& c) {
  if (c.empty()) return "";
  // The record is non-empty here, so its first byte can always be read and reported as the
  // version.
  if (c.size() < 7 || c[0] != 1) return "it is no avcC record (version " + std::to_string(c[0]) + ")";
  // Bytes 0 to 4 hold the version, profile, compatibility, level and NAL length size; byte 5
  // starts the first list.
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= c.size()) return "it ends before its parameter sets";
    // The first list's count sits in the low five bits of its byte; the second list's count takes
    // the whole byte.
    const int count = list == 0 ? (c[at] & 0x1F) : c[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > c.size()) return "it ends inside its parameter sets";
      // A two-byte big-endian length: 0x00 0x1A gives 26.
      const size_t length = size_t{c[at]} << 8 | c[at + 1];
      at += 2;
      if (length == 0 || at + length > c.size())
        return "a parameter set of " + std::to_string(length) + " bytes runs past its " +
               std::to_string(c.size()) + " bytes";
      at += length;
    }
  }
  // Bytes left after the second list are not checked.
  return "";
}

// Why a file shows no track list where the element walk found every size in order: its Tracks
// element is missing, or stands where the SeekHead does not find it (its ID damaged). "" when the
// segment has a Tracks element.
std::string TrackListProblem(const char* path) {
  namespace ids = mkv::ids;
  using mkv::ReadVint;
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> head(1 << 20);
  f.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A short or unopenable file leaves fewer bytes; with none, no Segment is found and the result
  // is "".
  head.resize(static_cast<size_t>(f.gcount()));
  struct Element {
    uint64_t id = 0, at = 0, data = 0, end = 0;
  };
  // The ID is read with its marker bits kept, so it compares with the ids constants; an unknown
  // size runs to `limit`, and a known size is clipped to it.
  auto element = [&](uint64_t at, uint64_t limit) -> std::optional<Element> {
    if (at >= head.size()) return std::nullopt;
    const auto id = ReadVint(head.data() + at, head.size() - at, true);
    if (!id.length) return std::nullopt;
    const auto size = ReadVint(head.data() + at + id.length, head.size() - at - id.length);
    if (!size.length) return std::nullopt;
    Element e{id.value, at, at + id.length + size.length, 0};
    e.end = size.unknown ? limit : std::min<uint64_t>(limit, e.data + size.value);
    return e;
  };
  std::optional<Element> segment;
  for (uint64_t at = 0; !segment;) {
    const std::optional<Element> e = element(at, head.size());
    if (!e) return "";
    if (e->id == ids::kSegment) segment = e;
    at = e->end;
  }
  uint64_t listed = 0;  // where the SeekHead puts the Tracks element, from the segment's data
  bool listed_seen = false;
  // Only elements before the first Cluster are looked at; a Tracks element among them means
  // nothing is wrong.
  for (uint64_t at = segment->data; at < segment->end;) {
    const std::optional<Element> e = element(at, segment->end);
    if (!e || e->id == ids::kCluster) break;
    if (e->id == ids::kTracks) return "";
    if (e->id == ids::kSeekHead) {
      for (uint64_t s = e->data; s < e->end;) {
        const std::optional<Element> seek = element(s, e->end);
        if (!seek) break;
        uint64_t seek_id = 0, position = 0;
        bool has_position = false;
        for (uint64_t c = seek->data; c < seek->end;) {
          const std::optional<Element> child = element(c, seek->end);
          if (!child) break;
          uint64_t v = 0;
          // The child's data as a big-endian number, stopping where the read bytes end.
          for (uint64_t i = child->data; i < child->end && i < head.size(); ++i) v = v << 8 | head[i];
          if (child->id == ids::kSeekID) seek_id = v;
          if (child->id == ids::kSeekPosition) position = v, has_position = true;
          c = child->end;
        }
        // Only the first SeekHead entry that names Tracks sets the position.
        if (seek_id == ids::kTracks && has_position && !listed_seen) listed = position, listed_seen = true;
        s = seek->end;
      }
    }
    at = e->end;
  }
  if (!listed_seen) return "the segment has no Tracks element (its track list)";
  // A SeekPosition counts from the start of the segment's data.
  const uint64_t at = segment->data + listed;
  const std::optional<Element> e = element(at, segment->end);
  char text[200];
  std::snprintf(
      text, sizeof text,
      "the SeekHead puts the Tracks element (the track list) at byte %llu, where the ID reads %llx: "
      "the element is damaged",
      static_cast<unsigned long long>(at), static_cast<unsigned long long>(e ? e->id : 0));
  return text;
}

std::vector<std::string> ElementsNotCarried(mkv::CMatroskaReader& r) {
  std::vector<std::string> out;
  if (r.ChapterCount() > 0) out.push_back(std::to_string(r.ChapterCount()) + " chapters");
  auto has = [&](const mkv::ElementId& id) {
    // Counting SeekHead entries as well as the parsed children also finds elements the reader only
    // knows from the SeekHead.
    if (r.RootContainer().FindChild(id)) return true;
    for (const auto& e : r.SeekEntries())
      if (e.id == id.value) return true;
    return false;
  };
  if (has(mkv::ids::kTags)) out.push_back("the tags");
  if (has(mkv::ids::kAttachments)) out.push_back("the attachments");
  return out;
}

}  // namespace koa::remux
