// koa-mkvdump FILE [--tracks] [--track N]... [--no-hash]
//   --tracks  one line per track: number, type, codec ID, language.
//   --track N only track N (repeatable); a number the file has no track for is an error.
//   --no-hash reads every sample the same way but prints "-" for the MD5 (for timing the reading).
//   otherwise one line per sample, track after track, tab-separated: track number, time (ms, 3
//   decimals), duration (ms), key flag (1/0), size (bytes) and the MD5 of the bytes as the library
//   hands them out. The video track is read through the KoaMkvStore COM object (compressed frames);
//   audio and subtitle tracks through its reader engine, frame by frame as their decoders get them.
// The servers are found through the registry in KOA_REGISTRY_DIR (register them with koa-regsvr).
// A file that is cut short, or has an element whose size runs past the element that holds it or past
// the end of the file, is read as far as it goes; the tool says so and exits 1. So it does where a
// block's frames cannot all be read (a damaged lacing header or lace count, a BlockGroup whose Block is
// damaged, a block's or a cluster's ID damaged into another element, a track number that cannot be read
// or names no track of the file, frames that are none of their codec's or do not fill the time to the
// track's next block), naming the block by track, time and byte, and where an element's CRC-32 does not match
// its bytes (its frames are still given). A stretch among the clusters that holds no readable cluster (a
// damaged cluster ID or size) is passed over to the next cluster: the tool names the bytes and the frames
// lost, and exits 1. So does a write error on standard output.
#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <ebml/StdIOCallback.h>
#include <fcntl.h>
#include <malloc.h>
#include <matroska/KaxSegment.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/media.h"
#include "mkvstore/com/matroska_interfaces.h"
#include "mkvstore/reader/damage_walk.h"
#include "mkvstore/reader/matroska_reader.h"
#include "platform/com/com.h"
#include "tools/common/mkv_engine.h"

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

using koa::tools::EngineFile;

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

// MD5 of a sample as 32 lower-case hex digits and a NUL (33 bytes at hex), through libcrypto; one context per
// thread, reused.
void Md5Hex(const uint8_t* data, size_t size, char* hex) {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  static thread_local Context c;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!c.ctx || !EVP_DigestInit_ex(c.ctx, EVP_md5(), nullptr) || !EVP_DigestUpdate(c.ctx, data, size) ||
      !EVP_DigestFinal_ex(c.ctx, md, &len) || len != 16) {
    std::fprintf(stderr, "koa-mkvdump: MD5 is not available from libcrypto\n");
    std::exit(1);
  }
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) {
    hex[2 * i] = kDigits[md[i] >> 4];
    hex[2 * i + 1] = kDigits[md[i] & 15];
  }
  hex[32] = 0;
}

// MD5s worked out on a few threads beside the reading: one core hashes more slowly than the reader
// reads. A sample is not copied for it: the frame object the library handed out is kept until its
// bytes are hashed (a sample the engine lends only until its next read is copied). The readers hand
// the samples over in groups, and wait while too many bytes are waiting, so that what is in memory
// at once stays small: on a large file, memory touched for the first time costs more than the MD5s.
class Hasher {
  static constexpr size_t kGroupBytes = size_t{1} << 20;
  static constexpr size_t kGroupJobs = 256;
  static constexpr size_t kMaxWaitingBytes = size_t{6} << 20;
  struct Job {
    const uint8_t* data;
    size_t offset;  // into the copies, until the group is handed over
    size_t size;
    char* hex;  // 33 bytes
  };
  struct Batch {
    std::vector<Job> jobs;
    std::vector<ComPtr<IUnknown>> objects;  // what holds the bytes that were not copied
    std::vector<uint8_t> copies;
    size_t bytes = 0;
  };

 public:
  // A group of samples of one reader, handed over when it holds enough bytes.
  class Group {
   public:
    explicit Group(Hasher& h) : hasher_(h) {}
    ~Group() { Flush(); }
    // Bytes that stay valid while `object` lives.
    void Add(const uint8_t* data, size_t size, char* hex, ComPtr<IUnknown> object) {
      group_.jobs.push_back({data, 0, size, hex});
      group_.objects.push_back(std::move(object));
      Added(size);
    }
    // Bytes lent only until the reader's next read: copied.
    void AddCopy(const uint8_t* data, size_t size, char* hex) {
      group_.jobs.push_back({nullptr, group_.copies.size(), size, hex});
      group_.copies.insert(group_.copies.end(), data, data + size);
      Added(size);
    }
    void Flush() {
      if (group_.jobs.empty()) return;
      for (Job& j : group_.jobs)
        if (!j.data) j.data = group_.copies.data() + j.offset;
      hasher_.Submit(std::move(group_));
      group_ = {};
    }

   private:
    void Added(size_t size) {
      group_.bytes += size;
      if (group_.bytes >= kGroupBytes || group_.jobs.size() >= kGroupJobs) Flush();
    }
    Hasher& hasher_;
    Batch group_;
  };

  explicit Hasher(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Hasher() { Finish(); }
  // Waits until every sample handed over is hashed, and ends the threads.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      ending_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Submit(Batch&& b) {
    std::unique_lock<std::mutex> l(mutex_);
    ++producers_waiting_;
    room_.wait(l, [&] { return waiting_bytes_ == 0 || waiting_bytes_ + b.bytes <= kMaxWaitingBytes; });
    --producers_waiting_;
    waiting_bytes_ += b.bytes;
    queue_.push_back(std::move(b));
    l.unlock();
    work_.notify_one();
  }
  void Work() {
    for (;;) {
      Batch b;
      {
        std::unique_lock<std::mutex> l(mutex_);
        work_.wait(l, [&] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      for (const Job& j : b.jobs) Md5Hex(j.data, j.size, j.hex);
      const size_t bytes = b.bytes;
      b = {};  // the frames and copies go before more are let in
      bool wake = false;
      {
        std::lock_guard<std::mutex> l(mutex_);
        waiting_bytes_ -= bytes;
        wake = producers_waiting_ > 0;
      }
      if (wake) room_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<Batch> queue_;
  size_t waiting_bytes_ = 0;
  int producers_waiting_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// The lines of one track, in reading order; the MD5s are filled in by the hasher.
class SampleLines {
 public:
  // Hex is where the MD5 goes (null without hashing).
  char* Add(uint64_t track, double time_ms, double duration_ms, bool key, size_t size) {
    samples_.push_back({track, time_ms, duration_ms, key, size, {'-', 0}});
    return g_hash ? samples_.back().hex : nullptr;
  }
  // After the hasher has finished.
  void AppendTo(std::string& text) const {
    for (const Sample& p : samples_) {
      char line[160];
      const int len = std::snprintf(line, sizeof line, "%llu\t%.3f\t%.3f\t%d\t%zu\t%s\n",
                                    static_cast<unsigned long long>(p.track), p.time_ms, p.duration_ms,
                                    p.key ? 1 : 0, p.size, p.hex);
      if (len > 0) text.append(line, std::min<size_t>(static_cast<size_t>(len), sizeof line - 1));
    }
  }

 private:
  struct Sample {
    uint64_t track;
    double time_ms, duration_ms;
    bool key;
    size_t size;
    char hex[33];
  };
  std::deque<Sample> samples_;  // addresses stay put as samples are added
};

// The video track through the COM object.
int DumpVideo(const char* path, uint64_t number, const std::string& codec, SampleLines& out, Hasher& hasher) {
  ComPtr<IMatroskaFile4> file;
  HRESULT hr =
      koa::com::CreateInstanceByName("KoaMkvStore.MatroskaFile3", IMatroskaFile4::iid, file.PutVoid());
  if (FAILED(hr) || !file) {
    std::fprintf(stderr, "koa-mkvdump: cannot create KoaMkvStore.MatroskaFile3: 0x%08X\n",
                 static_cast<unsigned>(hr));
    return 1;
  }
  koa::com::Bstr name{koa::com::Utf16FromPath(path)};
  hr = file->OpenFile(name);
  if (FAILED(hr)) {
    // The other tracks are read by the engine all the same.
    std::fprintf(
        stderr,
        "koa-mkvdump: %s: track %llu (%s): the video codec cannot be read (OpenFile failed: 0x%08X)\n", path,
        static_cast<unsigned long long>(number), codec.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  file->put_CompressedVideo(VARIANT_TRUE);
  file->Seek(0);
  Hasher::Group group(hasher);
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
    const size_t n = data ? static_cast<size_t>(size) : 0;
    if (char* hex = out.Add(number, t, d, key != VARIANT_FALSE, n)) {
      group.Add(data, n, hex, std::move(unk));
    }
  }
  group.Flush();
  file->CloseFile();
  return 0;
}

// Any other track through the engine's block reader for it.
void DumpTrack(mkv::CMatroskaReader& r, uint64_t number, SampleLines& out, Hasher& hasher) {
  mkv::BlockReadHelper* reader = r.FindTrackReader(number);
  if (!reader) return;
  reader->SeekCluster(0, 0);
  mkv::HeldFrame held;
  mkv::FrameView v;
  Hasher::Group group(hasher);
  while (mkv::CMatroskaReader::ReadInto(reader, held, v)) {
    if (!v.has_data) continue;
    char* hex = out.Add(number, static_cast<double>(v.time_ns) / 1e6,
                        static_cast<double>(v.duration_ns) / 1e6, v.key, v.size);
    if (!hex) continue;
    group.AddCopy(v.data, v.size, hex);  // the bytes are the engine's only until its next read
  }
}

int Usage() {
  std::fprintf(stderr, "usage: koa-mkvdump FILE [--tracks] [--track N]... [--no-hash]\n");
  return 2;
}

bool TrackNumber(const char* text, uint64_t* n) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  *n = std::strtoull(text, &end, 10);
  return errno == 0 && *end == 0;
}

// Standard output is the tool's product: a failed write is an error.
int Finish(int rc) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "koa-mkvdump: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return rc;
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
      uint64_t n = 0;
      if (!TrackNumber(argv[++i], &n)) {
        std::fprintf(stderr, "koa-mkvdump: --track wants a track number, not \"%s\"\n", argv[i]);
        return 2;
      }
      chosen.push_back(n);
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
  std::string open_error;
  if (!koa::tools::OpenEngine(path, e, &open_error)) {
    if (!open_error.empty()) std::fprintf(stderr, "koa-mkvdump: %s: %s\n", path, open_error.c_str());
    std::fprintf(stderr, "koa-mkvdump: %s: not a readable Matroska or WebM file\n", path);
    return 1;
  }
  // The walk over every element header runs beside the reading (thousands of small reads on a
  // large file). Everything readable is still given; damage is told at the end, where it
  // is not missed.
  std::vector<mkv::WalkTrack> walk_tracks;
  for (const auto& [type, entry] : e.reader->TrackIndex()) walk_tracks.push_back(mkv::WalkTrackOf(entry));
  std::vector<uint64_t> walk_numbers;
  for (const mkv::WalkTrack& t : walk_tracks) walk_numbers.push_back(t.number);
  std::future<mkv::WalkReport> walk = std::async(std::launch::async, mkv::WalkFile, path, walk_tracks);
  auto done = [&](int rc) {
    for (const std::string& lost : mkv::LostStretchWords(*e.reader, path, walk_numbers)) {
      std::fprintf(stderr, "koa-mkvdump: %s: %s\n", path, lost.c_str());
      rc = 1;
    }
    const mkv::WalkReport report = walk.get();
    for (const std::string& damage : report.damage) {
      std::fprintf(stderr, "koa-mkvdump: %s: %s\n", path, damage.c_str());
      rc = 1;
    }
    if (!report.overrun.empty()) {
      std::fprintf(stderr, "koa-mkvdump: %s: %s; read as far as it goes\n", path, report.overrun.c_str());
      rc = 1;
    }
    return Finish(rc);
  };
  const std::vector<Track> tracks = ListTracks(*e.reader);
  for (uint64_t n : chosen) {
    if (std::none_of(tracks.begin(), tracks.end(), [n](const Track& t) { return t.number == n; })) {
      std::fprintf(stderr, "koa-mkvdump: %s: no track %llu\n", path, static_cast<unsigned long long>(n));
      return 1;
    }
  }
  if (tracks.empty()) {
    std::fprintf(stderr, "koa-mkvdump: %s: no tracks\n", path);
    done(1);
    return 1;
  }
  if (list) {
    for (const Track& t : tracks)
      std::printf("%llu\t%s\t%s\t%s\n", static_cast<unsigned long long>(t.number), TypeName(t.type),
                  t.codec.c_str(), t.language.c_str());
    return done(0);
  }
  CoInitialize(nullptr);
  // The video track is read through the COM object on this thread while the engine of this tool
  // reads the other tracks on a second one (each has its own file handle); the lines come out in
  // track order afterwards.
  std::map<uint64_t, SampleLines> lines;
  int rc = 0;
  const bool has_video = e.reader->HasVideoTrack();
  const uint64_t video = e.reader->VideoTrackNumber();
  std::vector<uint64_t> others;
  bool want_video = false;
  std::string video_codec;
  for (const Track& t : tracks) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), t.number) == chosen.end()) continue;
    lines[t.number];
    if (has_video && t.number == video) {
      want_video = true;
      video_codec = t.codec;
    } else if (e.reader->FindTrackReader(t.number) == nullptr) {
      // A track the engine has no reader for: its codec is not taken. Named; the others are read.
      std::fprintf(stderr, "koa-mkvdump: %s: track %llu (%s, %s): this codec cannot be read\n", path,
                   static_cast<unsigned long long>(t.number), TypeName(t.type), t.codec.c_str());
      rc = 1;
    } else {
      others.push_back(t.number);
    }
  }
  Hasher hasher(g_hash ? std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4) : 0);
  std::thread worker([&] {
    for (uint64_t n : others) DumpTrack(*e.reader, n, lines.at(n), hasher);
  });
  if (want_video) rc |= DumpVideo(path, video, video_codec, lines.at(video), hasher);
  worker.join();
  hasher.Finish();
  std::string text;
  for (auto& [n, track_lines] : lines) {
    text.clear();
    track_lines.AppendTo(text);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  CoUninitialize();
  return done(rc);
}
