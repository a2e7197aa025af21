/*
 * Turns the subtitle blocks the engine reads into subtitle samples, and a VobSub index's
 * "palette:" line into the writer's 64 palette bytes. NextSubtitle keeps one packet ready per
 * track in `next`, with `has` saying whether there is one. It is called once when a track is
 * opened and again after each sample is taken. Once `done` is set, later calls only clear the held
 * sample.
 */
#include "tools/koa-mkvremux/streams_in.h"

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

// The next subtitle packet of a track as a subtitle sample, or none at the end.
void NextSubtitle(SubtitlesIn& s) {
  // The previous sample is dropped first, so a call that reaches the end leaves `has` false and
  // `next` empty.
  s.has = false;
  s.next.Reset();
  mkv::FrameView v;
  while (!s.done) {
    if (!mkv::CMatroskaReader::ReadInto(s.reader, s.held, v)) {
      s.done = true;
      return;
    }
    // A frame without bytes is skipped; it does not end the track.
    if (!v.has_data) continue;
    ComPtr<IMediaData> m = Make<IMediaData>(CLSID_CSubtitleData);
    // A failed allocation ends the track as if it had no more packets.
    if (!m || FAILED(m->AllocateBuffer(static_cast<LONG>(v.size)))) {
      s.done = true;
      return;
    }
    BYTE* p = nullptr;
    m->get_Buffer(&p);
    if (v.size) std::memcpy(p, v.data, v.size);
    m->put_DataSize(static_cast<LONG>(v.size));
    // The time is kept in milliseconds both on the sample and in `time_ms`, so the caller can
    // order the tracks without asking the sample.
    s.time_ms = static_cast<double>(v.time_ns) / 1e6;
    m->put_TimeStamp(s.time_ms);
    m->put_Duration(static_cast<double>(v.duration_ns) / 1e6);
    s.next = m;
    s.has = true;
    return;
  }
}

// The 64 palette bytes of the subtitle data format for a VobSub index's "palette:" line: the entries
// the reader makes of its RRGGBB values, little-endian.
std::vector<uint8_t> VobSubPalette(const std::vector<uint8_t>& idx) {
  // The output is 16 entries of 4 bytes each, zero-filled. An index without a palette line, or
  // with fewer than 16 values, leaves the remaining entries zero.
  std::vector<uint8_t> out(64, 0);
  const std::string text(idx.begin(), idx.end());
  const size_t at = text.find("palette:");
  if (at == std::string::npos) return out;
  const char* p = text.c_str() + at + 8;
  for (int i = 0; i < 16; ++i) {
    char* end = nullptr;
    // A value with no hex digits leaves `end` at `p`, which stops the loop.
    const unsigned long v = std::strtoul(p, &end, 16);
    if (end == p) break;
    const uint32_t entry = mkv::PaletteEntryFromColour(static_cast<uint32_t>(v));
    // Each entry goes in lowest byte first: for example, 0x11223344 is stored as 44 33 22 11 at
    // offset 4*i.
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(entry >> (8 * b));
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return out;
}

}  // namespace koa::remux
