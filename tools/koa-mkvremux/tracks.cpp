/*
 * Builds the copy's TrackInfo records from the reader's track entries, words the tracks and
 * failures that are printed to stderr, sets a track's language on the writer, and makes the COM
 * objects and byte arrays the copy uses. Fail prints a message and returns 1, so callers can pass
 * its value straight back as their result. Note prints the same way without failing.
 */
#include "tools/koa-mkvremux/tracks.h"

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

// Gives one record per entry, in the reader's TrackIndex order. Absent elements take defaults:
// number 0, rate 8000, 1 channel, and the default flag on.
std::vector<TrackInfo> Tracks(mkv::CMatroskaReader& r) {
  std::vector<TrackInfo> out;
  for (const auto& [type, entry] : r.TrackIndex()) {
    TrackInfo t;
    t.type = type;
    t.number = mkv::GetUInt64(entry, mkv::ids::kTrackNumber, 0);
    if (auto c = mkv::GetText(entry, mkv::ids::kCodecID)) t.codec = mkv::Utf8FromUtf16(*c);
    if (auto p = r.TrackCodecPrivate(entry)) t.codec_private.assign(p->begin(), p->end());
    // A track without a Language element is English, as Matroska defines it.
    const auto lang = mkv::GetText(entry, mkv::ids::kLanguage);
    t.language_text = lang ? mkv::Utf8FromUtf16(*lang) : "eng";
    // Only ASCII upper-case letters are lowered, so "ENG" and "eng" look up the same code.
    for (char& c : t.language_text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    t.language = mkv::LanguageCodeOf(t.language_text);
    if (auto n = mkv::GetText(entry, mkv::ids::kName)) t.name = mkv::Utf8FromUtf16(*n);
    t.default_flag = mkv::GetUInt64(entry, mkv::ids::kFlagDefault, 1) != 0;
    // The float sampling frequency is truncated, so 44100.9 becomes 44100.
    t.rate = static_cast<LONG>(mkv::GetFloat(entry, mkv::ids::kAudio, mkv::ids::kSamplingFrequency, 8000.0f));
    t.channels = static_cast<LONG>(mkv::GetUInt64(entry, mkv::ids::kAudio, mkv::ids::kChannels, 1));
    out.push_back(std::move(t));
  }
  return out;
}

std::string Describe(const TrackInfo& t) {
  // For example, type 2 with codec "A_AAC" and number 3 reads "track 3 (audio, A_AAC)"; an empty
  // codec reads "no codec".
  const char* kind = t.type == 1 ? "video" : t.type == 2 ? "audio" : t.type == 17 ? "subtitles" : "other";
  return "track " + std::to_string(t.number) + " (" + kind + ", " + (t.codec.empty() ? "no codec" : t.codec) +
         ")";
}

// The words for a failure: the error kind's text, or what a codec's own code means.
std::string Words(HRESULT hr) {
  // Only the listed kinds are accepted, and the first one whose code matches wins. Any other code
  // falls through to the plain texts below.
  for (uint32_t kind = 1; kind <= 60; ++kind) {
    const koa::ErrorKind k = koa::LookupErrorKind(kind);
    if (k.hr == hr && (kind <= 24 || kind == 32 || kind == 33 || kind == 34 || kind == 50 || kind == 60))
      return koa::com::Utf8FromUtf16(k.text);
  }
  switch (hr) {
    case S_FALSE:
      return "the writer refused it";
    case E_INVALIDARG:
      return "the codec refused the data";
    case E_OUTOFMEMORY:
      return "out of memory";
    case E_FAIL:
      return "the codec failed";
    default:
      return "unknown error";
  }
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "koa-mkvremux: %s\n", what.c_str());
  return 1;
}

int Fail(const std::string& what, HRESULT hr) {
  char code[16];
  // The code is printed as eight hex digits. For example, E_FAIL gives "what: the codec failed
  // (0x80004005)".
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return Fail(what + ": " + Words(hr) + " (" + code + ")");
}

void Note(const std::string& what) {
  std::fprintf(stderr, "koa-mkvremux: %s\n", what.c_str());
}

// The language of the writer's current audio or subtitle track: its two letters, or the file's three
// where the language has no two-letter form; none set is "und".
void SetLanguage(IMatroskaFile4* writer, const char* which, const TrackInfo& t) {
  koa::com::Bstr name{std::string_view(which)};
  // A known code is set as a number. Otherwise the file's text is sent only when it is three
  // lower-case letters other than "und"; in every other case nothing is set.
  if (t.language) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI2;
    v.uiVal = t.language;
    writer->SetAdditionalParam(name, v);
    return;
  }
  const std::string& three = t.language_text;
  if (three.size() != 3 || three == "und" ||
      !std::all_of(three.begin(), three.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return;
  koa::com::Bstr text{std::string_view(three)};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text.Get();
  writer->SetAdditionalParam(name, v);
}

ComPtr<IMatroskaFile4> NewObject() {
  ComPtr<IMatroskaFile4> f;
  // The pointer stays null when creation fails, and callers check for that.
  koa::com::CreateInstanceByName("KoaMkvStore.MatroskaFile3", IMatroskaFile4::iid, f.PutVoid());
  return f;
}

SAFEARRAY* Bytes(const uint8_t* prefix, size_t n, const std::vector<uint8_t>& rest, size_t from) {
  // A `from` at or past the end of `rest` adds nothing. For example, n=2 with a 5-byte `rest` and
  // from=3 gives 2+2=4 bytes.
  const size_t tail = rest.size() > from ? rest.size() - from : 0;
  // The caller owns the returned array. It is null when creation fails.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n + tail));
  void* p = nullptr;
  if (sa && SUCCEEDED(SafeArrayAccessData(sa, &p))) {
    if (n) std::memcpy(p, prefix, n);
    if (tail) std::memcpy(static_cast<uint8_t*>(p) + n, rest.data() + from, tail);
    SafeArrayUnaccessData(sa);
  }
  return sa;
}

int32_t Tag4(const char (&s)[5]) {
  // The first character goes in the lowest byte: "abcd" gives 0x64636261.
  return static_cast<int32_t>(uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
                              uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24);
}

}  // namespace koa::remux
