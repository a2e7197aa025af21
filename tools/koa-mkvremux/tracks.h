// koa-mkvremux: the tracks of the input as the copy names them, the words of failures and notes,
// and the COM objects the copy is made with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/media.h"
#include "mkvstore/com/matroska_interfaces.h"
#include "mkvstore/reader/matroska_reader.h"
#include "outside/formats/formats.h"
#include "platform/com/com.h"

namespace koa::remux {

using koa::com::ComPtr;
namespace mkv = koa::mkv;

constexpr int kMaxAudioTracks = 8;

struct TrackInfo {
  uint64_t number = 0;
  uint8_t type = 0;
  std::string codec;
  std::vector<uint8_t> codec_private;
  LONG rate = 0, channels = 0;
  uint16_t language = 0;      // two letters; 0 for "und" or a language the table does not hold
  std::string language_text;  // the three letters the file gives, lower case
  std::string name;           // the track's Name, "" for none
  bool default_flag = true;   // FlagDefault (1 where the element is absent)
};

std::vector<TrackInfo> Tracks(mkv::CMatroskaReader& r);

std::string Describe(const TrackInfo& t);

// The words for a failure: the error kind's text, or what a codec's own code means.
std::string Words(HRESULT hr);

int Fail(const std::string& what);

int Fail(const std::string& what, HRESULT hr);

void Note(const std::string& what);

// The language of the writer's current audio or subtitle track: its two letters, or the file's three
// where the language has no two-letter form; none set is "und".
void SetLanguage(IMatroskaFile4* writer, const char* which, const TrackInfo& t);

ComPtr<IMatroskaFile4> NewObject();

template <class I>
ComPtr<I> Make(const CLSID& clsid) {
  ComPtr<I> p;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<I>, p.PutVoid());
  return p;
}

SAFEARRAY* Bytes(const uint8_t* prefix, size_t n, const std::vector<uint8_t>& rest, size_t from = 0);

int32_t Tag4(const char (&s)[5]);

}  // namespace koa::remux
