// koa-mkvdump FILE [--tracks] [--track N]... [--no-hash]
//   --tracks  one line per track: number, type, codec ID, language.
//   --no-hash reads every sample the same way but prints "-" for the MD5 (for timing the reading).
//   otherwise one line per sample, track after track, tab-separated: track number, time (ms, 3
//   decimals), duration (ms), key flag (1/0), size (bytes) and the MD5 of the bytes as the library
//   hands them out. The video track is read through the KoaMkvStore COM object (compressed frames);
//   audio and subtitle tracks through its reader engine, frame by frame as their decoders get them.
// The servers are found through the registry in KOA_REGISTRY_DIR (register them with koa-regsvr).
#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <ebml/StdIOCallback.h>
#include <malloc.h>
#include <matroska/KaxSegment.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/media.h"
#include "mkvstore/com/matroska_interfaces.h"
#include "mkvstore/reader/matroska_reader.h"
#include "platform/com/com.h"
#include "tools/koa-mkvdump/md5.h"

namespace {

using koa::com::ComPtr;
namespace mkv = koa::mkv;

struct Track {
  uint64_t number = 0;
  uint8_t type = 0;
  std::string codec, language;
};

const char* TypeName(uint8_t t) {
  switch (t) {
    case 1:
      return "video";
    case 2:
      return "audio";
    case 17:
      return "subtitles";
    default:
      return "other";
  }
}

// The tool only reads subtitle packets: the engine's subtitle objects get outside objects that keep
// nothing, so every subtitle track the engine accepts has a reader.
struct Nothing : mkv::OutsideObject {};
class QuietRenderer : public mkv::TextRenderer {
 public:
  void SetAdditionalParam(const std::u16string&, const std::u16string&) override {}
  mkv::OutsideRef DuplicateRenderedData() override { return std::make_shared<Nothing>(); }
  int32_t Draw(mkv::SubtitleFrame&) override { return 0; }
  mkv::OutsideRef SampleAt(double) override { return nullptr; }
};
class QuietDecoder : public mkv::SubpictureDecoder {
 public:
  bool Push(const uint8_t*, size_t) override { return true; }
  std::shared_ptr<mkv::SubtitlePicture> Pull() override { return nullptr; }
  void SetPalette(const uint8_t (&)[64]) override {}
};
class QuietBlender : public mkv::SubpictureBlender {
 public:
  int32_t Blend(mkv::SubtitleFrame&, mkv::SubtitlePicture&, int32_t, int32_t) override { return 0; }
};
class QuietHost : public mkv::SubtitleHost {
 public:
  std::unique_ptr<mkv::TextRenderer> CreateTextRenderer() override {
    return std::make_unique<QuietRenderer>();
  }
  std::unique_ptr<mkv::SubpictureDecoder> CreateSubpictureDecoder() override {
    return std::make_unique<QuietDecoder>();
  }
  std::unique_ptr<mkv::SubpictureBlender> CreateBlender() override {
    return std::make_unique<QuietBlender>();
  }
  mkv::OutsideRef CreateDataSample(const uint8_t*, size_t) override { return std::make_shared<Nothing>(); }
  mkv::OutsideRef WrapDataFormat(const mkv::OutsideRef&) override { return std::make_shared<Nothing>(); }
};

// The file opened for the reader engine: header checked, segment found.
struct EngineFile {
  QuietHost host;
  std::unique_ptr<libebml::StdIOCallback> file;
  std::unique_ptr<libebml::EbmlStream> stream;
  std::unique_ptr<mkv::CMatroskaReader> reader;
};

bool OpenEngine(const char* path, EngineFile& e) {
  try {
    e.file = std::make_unique<libebml::StdIOCallback>(path, MODE_READ);
    e.stream = std::make_unique<libebml::EbmlStream>(*e.file);
    std::unique_ptr<libebml::EbmlElement> head(
        e.stream->FindNextID(EBML_INFO(libebml::EbmlHead), 0xFFFFFFFFL));
    if (!head) return false;
    head->SkipData(*e.stream, EBML_INFO_CONTEXT(EBML_INFO(libebml::EbmlHead)));
    libebml::EbmlElement* segment =
        e.stream->FindNextID(EBML_INFO(libmatroska::KaxSegment), 0xFFFFFFFFFFFFFFFFULL);
    if (!segment) return false;
    e.reader =
        std::make_unique<mkv::CMatroskaReader>(*e.stream, segment, *e.file, nullptr, nullptr, 0, &e.host);
    return true;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "koa-mkvdump: %s: %s\n", path, ex.what());
    return false;
  }
}

std::vector<Track> ListTracks(const mkv::CMatroskaReader& r) {
  std::vector<Track> out;
  for (const auto& [type, entry] : r.TrackIndex()) {
    Track t;
    t.type = type;
    t.number = mkv::GetUInt64(entry, mkv::ids::kTrackNumber, 0);
    if (auto c = mkv::GetText(entry, mkv::ids::kCodecID)) t.codec = mkv::Utf8FromUtf16(*c);
    auto lang = mkv::GetText(entry, mkv::ids::kLanguage);
    t.language = lang ? mkv::Utf8FromUtf16(*lang) : "eng";  // the element's default
    out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const Track& a, const Track& b) { return a.number < b.number; });
  return out;
}

bool g_hash = true;

void PrintSample(std::string& out, uint64_t track, double time_ms, double duration_ms, bool key,
                 const uint8_t* data, size_t size) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%llu\t%.3f\t%.3f\t%d\t%zu\t%s\n",
                              static_cast<unsigned long long>(track), time_ms, duration_ms, key ? 1 : 0, size,
                              g_hash ? koa::tools::Md5Hex(data, size).c_str() : "-");
  if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// The video track through the COM object.
int DumpVideo(const char* path, uint64_t number, std::string& out) {
  ComPtr<IMatroskaFile4> file;
  HRESULT hr =
      koa::com::CreateInstanceByName("KoaMkvStore.MatroskaFile3", IMatroskaFile4::iid, file.PutVoid());
  if (FAILED(hr) || !file) {
    std::fprintf(stderr, "koa-mkvdump: cannot create KoaMkvStore.MatroskaFile3: 0x%08X\n",
                 static_cast<unsigned>(hr));
    return 1;
  }
  koa::com::Bstr name{std::string_view(path)};
  hr = file->OpenFile(name);
  if (FAILED(hr)) {
    std::fprintf(stderr, "koa-mkvdump: %s: OpenFile failed: 0x%08X\n", path, static_cast<unsigned>(hr));
    return 1;
  }
  file->put_CompressedVideo(VARIANT_TRUE);
  file->Seek(0);
  for (;;) {
    ComPtr<IUnknown> unk;
    if (FAILED(file->ReadVideo(unk.Put())) || !unk) break;
    ComPtr<ICompressedVideoFrame> f = unk.As<ICompressedVideoFrame>();
    if (!f) break;
    double t = 0, d = 0;
    VARIANT_BOOL key = VARIANT_FALSE;
    LONG size = 0;
    BYTE* data = nullptr;
    f->get_TimeStamp(&t);
    f->get_Duration(&d);
    f->get_IsKeyFrame(&key);
    f->get_DataSize(&size);
    f->get_Buffer(&data);
    PrintSample(out, number, t, d, key != VARIANT_FALSE, data, data ? static_cast<size_t>(size) : 0);
  }
  file->CloseFile();
  return 0;
}

// Any other track through the engine's block reader for it.
void DumpTrack(mkv::CMatroskaReader& r, uint64_t number, std::string& out) {
  mkv::BlockReadHelper* reader = r.FindTrackReader(number);
  if (!reader) return;
  reader->SeekCluster(0, 0);
  mkv::HeldFrame held;
  mkv::FrameView v;
  while (mkv::CMatroskaReader::ReadInto(reader, held, v)) {
    if (!v.has_data) continue;
    PrintSample(out, number, static_cast<double>(v.time_ns) / 1e6, static_cast<double>(v.duration_ns) / 1e6,
                v.key, v.data, v.size);
  }
}

int Usage() {
  std::fprintf(stderr, "usage: koa-mkvdump FILE [--tracks] [--track N]... [--no-hash]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  bool list = false;
  std::vector<uint64_t> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tracks") == 0) {
      list = true;
    } else if (std::strcmp(argv[i], "--no-hash") == 0) {
      g_hash = false;
    } else if (std::strcmp(argv[i], "--track") == 0 && i + 1 < argc) {
      chosen.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      return Usage();
    }
  }
  if (!path) return Usage();
  // Clusters are read into buffers of a few megabytes, one after another: keep freed memory for the
  // next instead of returning it to the system and faulting fresh pages in each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  EngineFile e;
  if (!OpenEngine(path, e)) {
    std::fprintf(stderr, "koa-mkvdump: %s: not a readable Matroska or WebM file\n", path);
    return 1;
  }
  const std::vector<Track> tracks = ListTracks(*e.reader);
  if (list) {
    for (const Track& t : tracks)
      std::printf("%llu\t%s\t%s\t%s\n", static_cast<unsigned long long>(t.number), TypeName(t.type),
                  t.codec.c_str(), t.language.c_str());
    return 0;
  }
  CoInitialize(nullptr);
  // The video track is read through the COM object on this thread while the engine of this tool
  // reads the other tracks on a second one (each has its own file handle); the lines come out in
  // track order afterwards.
  std::map<uint64_t, std::string> lines;
  int rc = 0;
  const bool has_video = e.reader->HasVideoTrack();
  const uint64_t video = e.reader->VideoTrackNumber();
  std::vector<uint64_t> others;
  bool want_video = false;
  for (const Track& t : tracks) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), t.number) == chosen.end()) continue;
    lines[t.number];
    if (has_video && t.number == video) {
      want_video = true;
    } else {
      others.push_back(t.number);
    }
  }
  std::thread worker([&] {
    for (uint64_t n : others) DumpTrack(*e.reader, n, lines.at(n));
  });
  if (want_video) rc |= DumpVideo(path, video, lines.at(video));
  worker.join();
  for (const auto& [n, text] : lines) std::fwrite(text.data(), 1, text.size(), stdout);
  CoUninitialize();
  return rc;
}
