// koa-requant IN OUT --ratio R [--sample-size BYTES | --full-frames]
//
// Requantises an MPEG-1/MPEG-2 video elementary stream toward the requested output/input ratio
// through KoaRequant's CVideoCoreCM3, which it creates by ProgID (the library must be registered,
// as must the outside library that serves the media samples). Samples are BYTES long (default
// 2048), or whole pictures with --full-frames. The last line printed is
//   in=<bytes> out=<bytes> ratio=<out/in> seconds=<s>
// When fed in pieces, a stream that does not end with a sequence end code gets one, so that the
// requantiser hands on its last slice. A ratio of 1 or more asks for nothing to be taken away: the
// stream is copied unchanged. What is not an MPEG-1/MPEG-2 video elementary stream is refused by
// name (a program or transport stream, with the command that takes its video out; no sequence
// header; no picture after it), and a run that gives no output is an error.
// Where the ratio reached lies more than 2 % above the one asked and the largest squeeze gives less,
// the stream is run again (counting only) at lower asks until it lands, and written at the best.
// Where the ratio reached still lies more than 2 % off the one asked, a line on standard error says so:
// "cannot be reached" where the largest squeeze gives more than the ask (measured in a second run,
// only then) or the ratio asked is above 1, and the output is then the smallest the stream gives
// (the stream itself where squeezing takes nothing away); "was missed" otherwise. An output no
// smaller than the stream is the stream itself.
// OUT is replaced only once it is complete (see the README on outputs); an interrupted run leaves
// nothing behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/media.h"
#include "platform/com/com.h"
#include "platform/win32/system/output_file.h"
#include "requant/com/video_core_cm3.h"
#include "requant/slice/start_code.h"

using koa::com::ComPtr;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: koa-requant IN OUT --ratio R [--sample-size BYTES | --full-frames]\n");
  return 2;
}

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "koa-requant: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
  return 1;
}

double FrameRateOf(std::span<const uint8_t> s) {
  static const double kRates[16] = {
      0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i + 8 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB3) {
      const double r = kRates[s[i + 7] & 15];
      return r > 0 ? r : 25;
    }
  return 25;
}

// Offsets where a new picture's sample begins: the first start code after slice data that is not
// a sequence end code.
std::vector<size_t> PictureBoundaries(std::span<const uint8_t> s, size_t* pictures) {
  std::vector<size_t> cuts{0};
  bool inSlices = false;
  *pictures = 0;
  const uint8_t* d = s.data();
  const size_t n = s.size();
  // A start code at i leaves the next search at i + 4.
  size_t i = 0;
  while (i + 4 <= n) {
    const uint8_t* hit = koa::requant::FindStartCode(d + i, d + n - 1);  // with its code byte
    if (hit == d + n - 1) break;
    i = static_cast<size_t>(hit - d);
    const int code = d[i + 3];
    if (code == 0x00) ++*pictures;
    if (code >= 0x01 && code <= 0xAF) {
      inSlices = true;
    } else if (inSlices && code != 0xB7) {
      cuts.push_back(i);
      inSlices = false;
    }
    i += 4;
  }
  return cuts;
}

// The input file, mapped read-only; a file that cannot be mapped (a pipe) is read instead, up to
// just past the largest input the tool takes.
class InputFile {
 public:
  static constexpr size_t kMaxInput = 0x7FFFFFFF;
  ~InputFile() {
    if (map_) munmap(map_, size_);
  }
  // False with errno set when the file cannot be read, or with Refused() saying why when it is
  // neither a regular file nor a block device (a FIFO or a terminal would be waited on for ever); a
  // regular file larger than the tool takes is not read at all (Bytes() is then empty and TooLarge()
  // true).
  bool Open(const char* path) {
    // O_NONBLOCK: the open of a FIFO does not wait for a writer; the kind is looked at first.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
      refused_ = S_ISDIR(st.st_mode)    ? "is a folder"
                 : S_ISFIFO(st.st_mode) ? "is a FIFO"
                 : S_ISCHR(st.st_mode)  ? "is a character device"
                 : S_ISSOCK(st.st_mode) ? "is a socket"
                                        : "is not a file";
      refused_ += ", not a regular file or a block device";
      close(fd);
      return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxInput) {
      too_large_ = true;
      close(fd);
      return true;
    }
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (m != MAP_FAILED) {
        map_ = m;
        size_ = static_cast<size_t>(st.st_size);
        close(fd);
        return true;
      }
    }
    uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return false;
      }
      if (n == 0) break;
      copy_.insert(copy_.end(), chunk, chunk + n);
      if (copy_.size() > kMaxInput) {  // too large: the caller says so
        too_large_ = true;
        copy_.clear();
        break;
      }
    }
    close(fd);
    size_ = copy_.size();
    return true;
  }
  bool TooLarge() const { return too_large_; }
  const std::string& Refused() const { return refused_; }
  std::span<const uint8_t> Bytes() const {
    return {map_ ? static_cast<const uint8_t*>(map_) : copy_.data(), size_};
  }

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
  bool too_large_ = false;
  std::string refused_;
  std::vector<uint8_t> copy_;
};

// The output file: written as the requantised samples come, in large writes. Not opened, it only
// counts the bytes.
class OutputFile {
 public:
  bool Open(const std::string& path) {
    buffer_.reserve(kBuffer);
    return open_ = file_.Open(path);
  }
  bool Append(const uint8_t* p, size_t n) {
    written_ += n;
    if (!open_) return true;
    if (buffer_.size() + n > kBuffer && !Flush()) return false;
    if (n >= kBuffer) return file_.Write(p, n);
    buffer_.insert(buffer_.end(), p, p + n);
    return true;
  }
  bool Commit() { return Flush() && file_.Commit(); }
  size_t Written() const { return written_; }
  const std::string& Error() const { return file_.Error(); }

 private:
  static constexpr size_t kBuffer = size_t{1} << 20;
  bool Flush() {
    const bool ok = file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  koa::sys::OutputFile file_;
  bool open_ = false;
  std::vector<uint8_t> buffer_;
  size_t written_ = 0;
};

// A transport stream: sync bytes every 188 bytes (192 with the time codes of a BDAV stream).
bool IsTransportStream(std::span<const uint8_t> s) {
  for (const size_t packet : {size_t{188}, size_t{192}}) {
    const size_t first = packet == 192 ? 4 : 0;
    size_t n = 0;
    for (size_t at = first; at < s.size() && n < 5 && s[at] == 0x47; at += packet) ++n;
    if (n >= std::min<size_t>(5, (s.size() - first + packet - 1) / packet) && n >= 2) return true;
  }
  return false;
}

// Why the bytes are not an MPEG-1/MPEG-2 video elementary stream the tool takes, in words that
// follow the file's name; empty when they are one. Inside such a stream no start code above 0xB8
// comes (0xB9 and up are the system layer's: packs, system headers, packets of streams), and a
// sequence header comes before the first picture, which has slices.
std::string NotAVideoStream(std::span<const uint8_t> s) {
  static const std::string kGive =
      ": give its video elementary stream, e.g. ffmpeg -i X -map 0:v -c copy -f mpeg2video OUT";
  const uint8_t* d = s.data();
  const uint8_t* end = d + s.size();
  // A container of audio alone has no video to take out (looked for only in a container).
  auto holdsVideo = [&] {
    static const uint8_t kPacket[3] = {0, 0, 1};
    for (const uint8_t* p = d; (p = std::search(p, end, kPacket, kPacket + 3)) != end; ++p)
      if (end - p > 3 && (p[3] & 0xF0) == 0xE0) return true;
    return false;
  };
  if (IsTransportStream(s))
    return "is an MPEG transport stream" + (holdsVideo() ? kGive : std::string(" without a video stream"));
  bool sequence = false, picture = false, inPicture = false;
  for (const uint8_t* p = d; end - p >= 4;) {
    const uint8_t* hit = koa::requant::FindStartCode(p, end - 1);
    if (hit == end - 1) break;
    const uint8_t code = hit[3];
    if (code == 0xBA || code == 0xBB)
      return "is an MPEG program stream" + (holdsVideo() ? kGive : std::string(" without a video stream"));
    if (code >= 0xB9) {
      char b[160];
      std::snprintf(b, sizeof b, "holds packets of the MPEG system layer (start code 0x%02X at byte %zu)",
                    code, static_cast<size_t>(hit - d));
      return b + (holdsVideo() ? kGive : std::string(", without a video stream"));
    }
    if (code == 0xB3) sequence = true;
    // A picture counts with its first slice (noise may hold a picture start code by chance).
    if (code == 0x00) inPicture = sequence;
    if (code >= 0x01 && code <= 0xAF && inPicture) picture = true;
    if (picture) break;  // a video stream: what follows is the requantiser's to read
    p = hit + 4;
  }
  if (!sequence) return "is not an MPEG-1/MPEG-2 video stream (no sequence header)";
  if (!picture) return "is not an MPEG-1/MPEG-2 video stream: no picture follows its sequence header";
  return {};
}

// The summary line is what callers read: a failed write to standard output is an error.
int PrintSummary(size_t in, size_t out, double seconds) {
  std::printf("in=%zu out=%zu ratio=%.6f seconds=%.6f\n", in, out,
              static_cast<double>(out) / static_cast<double>(in), seconds);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "koa-requant: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// What the command line asks for.
struct Options {
  std::string inPath, outPath;
  double ratio = -1;
  long sampleSize = 2048;
  bool fullFrames = false;
};

// Reads the arguments; false when they are not a valid command line.
bool ParseArguments(int argc, char** argv, Options& o) {
  if (argc < 5) return false;
  o.inPath = argv[1];
  o.outPath = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ratio" && i + 1 < argc) {
      char* end = nullptr;
      o.ratio = std::strtod(argv[++i], &end);
      if (*end || !(o.ratio > 0) || !std::isfinite(o.ratio)) return false;
    } else if (a == "--sample-size" && i + 1 < argc) {
      char* end = nullptr;
      o.sampleSize = std::strtol(argv[++i], &end, 10);
      if (*end || o.sampleSize <= 0 || o.sampleSize > (1L << 30)) return false;
    } else if (a == "--full-frames") {
      o.fullFrames = true;
    } else {
      return false;
    }
  }
  return o.ratio >= 0;
}

// The output is checked before any work is done for it; false after a message.
bool CheckOutput(const std::string& outPath) {
  koa::sys::OutputTarget target;
  std::string why;
  if (!koa::sys::ResolveOutput(outPath, &target, &why)) {
    std::fprintf(stderr, "koa-requant: %s %s\n", outPath.c_str(), why.c_str());
    return false;
  }
  return true;
}

// Reads the input and refuses what is not a video stream the tool takes; false after a message.
bool ReadInput(const std::string& inPath, InputFile& input) {
  if (!input.Open(inPath.c_str())) {
    if (!input.Refused().empty()) {
      std::fprintf(stderr, "koa-requant: %s %s\n", inPath.c_str(), input.Refused().c_str());
      return false;
    }
    std::fprintf(stderr, "koa-requant: cannot read %s: %s\n", inPath.c_str(), std::strerror(errno));
    return false;
  }
  if (input.TooLarge()) {
    std::fprintf(stderr, "koa-requant: %s is too large (the most taken is %zu bytes)\n", inPath.c_str(),
                 InputFile::kMaxInput);
    return false;
  }
  if (input.Bytes().empty()) {
    std::fprintf(stderr, "koa-requant: %s is empty\n", inPath.c_str());
    return false;
  }
  if (std::string why = NotAVideoStream(input.Bytes()); !why.empty()) {
    for (size_t at; (at = why.find("-i X")) != std::string::npos;) why.replace(at + 3, 1, inPath);
    std::fprintf(stderr, "koa-requant: %s %s\n", inPath.c_str(), why.c_str());
    return false;
  }
  return true;
}

// How far the ratio reached may lie from the one asked before the user is told.
constexpr double kMissShare = 0.02;

// Tells the user when the ratio reached lies more than 2 % off the one asked. Above it, the ask
// "cannot be reached" only when the largest squeeze gives no less (`smallest`: the ratio it gives,
// measured only then; below 0 when not measured).
void TellMiss(double asked, double reached, double smallest = -1) {
  if (std::fabs(reached - asked) <= kMissShare * asked) return;
  if (asked > 1)
    std::fprintf(stderr, "koa-requant: the ratio %g cannot be reached: the stream is copied unchanged\n",
                 asked);
  else if (reached > asked && smallest >= 0 && smallest > asked * (1 + kMissShare))
    std::fprintf(stderr,
                 "koa-requant: the ratio %g cannot be reached: %.3f is the nearest this stream gives\n",
                 asked, reached);
  else if (reached > asked)
    std::fprintf(stderr,
                 "koa-requant: the ratio %g was missed: %.3f reached (the largest squeeze gives %.3f)\n",
                 asked, reached, smallest);
  else
    std::fprintf(stderr, "koa-requant: the ratio %g was missed: %.3f reached\n", asked, reached);
}

// A ratio of 1 or more takes nothing away: the stream is copied as it is. Gives the exit code.
int CopyUnchanged(std::span<const uint8_t> in, const std::string& outPath, double asked) {
  OutputFile out;
  const auto t0 = std::chrono::steady_clock::now();
  if (!out.Open(outPath) || !out.Append(in.data(), in.size()) || !out.Commit()) {
    std::fprintf(stderr, "koa-requant: %s %s\n", outPath.c_str(), out.Error().c_str());
    return 1;
  }
  TellMiss(asked, static_cast<double>(out.Written()) / static_cast<double>(in.size()));
  return PrintSummary(in.size(), out.Written(),
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// How the stream is fed: its samples, their times, and what the requantiser is told of it.
struct FeedPlan {
  std::vector<std::pair<size_t, size_t>> samples;  // offset, length
  double fps = 25;
  double durationMs = 0;
  long kbps = 0;
  bool endsWithSequenceEnd = false;
};

inline constexpr uint8_t kSequenceEnd[4] = {0, 0, 1, 0xB7};

FeedPlan PlanFeed(std::span<const uint8_t> in, const Options& o) {
  FeedPlan plan;
  size_t pictures = 0;
  std::vector<size_t> cuts = PictureBoundaries(in, &pictures);
  plan.fps = FrameRateOf(in);
  plan.durationMs = (pictures ? pictures : 1) * 1000.0 / plan.fps;
  plan.kbps = static_cast<long>(in.size() * 8.0 / (plan.durationMs / 1000.0) / 1000.0);
  if (o.fullFrames) {
    cuts.push_back(in.size());
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
      if (cuts[i + 1] > cuts[i]) plan.samples.emplace_back(cuts[i], cuts[i + 1] - cuts[i]);
  } else {
    for (size_t p = 0; p < in.size(); p += static_cast<size_t>(o.sampleSize))
      plan.samples.emplace_back(p, std::min(in.size() - p, static_cast<size_t>(o.sampleSize)));
  }
  plan.endsWithSequenceEnd = in.size() >= 4 && std::memcmp(&in[in.size() - 4], kSequenceEnd, 4) == 0;
  return plan;
}

// The requantiser object, started on a stream, and the samples it is fed in.
class Requantiser {
 public:
  // Creates and starts the object; 0, or the tool's exit code after a message.
  int Start(const Options& o, const FeedPlan& plan) {
    HRESULT hr = koa::com::CreateInstanceByName(kVideoCoreCM3ProgId, IVideoCoreCM3::iid, core_.PutVoid());
    if (FAILED(hr)) return Fail("creating KoaRequant.VideoCoreCM3", hr);
    if (FAILED(hr = core_->Start(o.ratio, plan.kbps, plan.durationMs, plan.fps))) return Fail("Start", hr);
    VARIANT flag;
    VariantInit(&flag);
    flag.vt = VT_BOOL;
    flag.boolVal = o.fullFrames ? VARIANT_TRUE : VARIANT_FALSE;
    koa::com::Bstr name("FeedFullFrames");
    if (FAILED(hr = core_->SetAdditionalParam(name, flag))) return Fail("SetAdditionalParam", hr);
    // Samples come from the outside library's class factory, asked for once.
    if (FAILED(hr = CoGetClassObject(CLSID_CCompressedVideoFrame, CLSCTX_INPROC_SERVER, nullptr,
                                     IID_IClassFactory, sampleFactory_.PutVoid())))
      return Fail("creating media samples", hr);
    return 0;
  }
  // Hands one sample to the object and what it gives back to out.
  HRESULT Feed(const uint8_t* data, size_t size, double ts, double dur, OutputFile& out) {
    ComPtr<ICompressedVideoFrame> sample;
    HRESULT h = sampleFactory_->CreateInstance(nullptr, ICompressedVideoFrame::iid, sample.PutVoid());
    if (FAILED(h)) return h;
    if (FAILED(h = sample->AllocateBuffer(static_cast<LONG>(size)))) return h;
    BYTE* buf = nullptr;
    if (FAILED(h = sample->get_Buffer(&buf)) || (size && !buf)) return FAILED(h) ? h : E_FAIL;
    if (size) std::memcpy(buf, data, size);
    sample->put_TimeStamp(ts);
    sample->put_Duration(dur);
    ComPtr<IUnknown> result;
    h = core_->Transform(sample.Get(), result.Put());
    if (FAILED(h)) return h;
    if (!result) return S_OK;  // nothing completed in this call
    ComPtr<IMediaData> md;
    if (FAILED(h = result->QueryInterface(IMediaData::iid, md.PutVoid()))) return h;
    BYTE* o = nullptr;
    LONG n = 0;
    md->get_Buffer(&o);
    md->get_DataSize(&n);
    if (n > 0 && o && !out.Append(o, static_cast<size_t>(n))) writeFailed_ = true;
    return S_OK;
  }
  void Stop() { core_->Stop(); }
  bool WriteFailed() const { return writeFailed_; }

 private:
  ComPtr<IVideoCoreCM3> core_;
  ComPtr<IClassFactory> sampleFactory_;
  bool writeFailed_ = false;
};

// Feeds the whole stream through a requantiser started at `ratio` into out (opened, or counting
// only); 0, or the tool's exit code after a message.
int FeedThrough(std::span<const uint8_t> in, const Options& o, double ratio, OutputFile& out) {
  const FeedPlan plan = PlanFeed(in, o);
  Requantiser core;
  Options asked = o;
  asked.ratio = ratio;
  if (const int rc = core.Start(asked, plan)) return rc;
  const double msPerByte = plan.durationMs / static_cast<double>(in.size());
  const double msPerPicture = 1000.0 / plan.fps;
  HRESULT hr;
  for (size_t i = 0; i < plan.samples.size(); ++i) {
    const auto [off, len] = plan.samples[i];
    // Whole pictures are timed by their count, pieces by their place in the stream.
    const double ts =
        o.fullFrames ? static_cast<double>(i) * msPerPicture : static_cast<double>(off) * msPerByte;
    const double dur = o.fullFrames ? msPerPicture : static_cast<double>(len) * msPerByte;
    if (FAILED(hr = core.Feed(in.data() + off, len, ts, dur, out))) return Fail("Transform", hr);
  }
  if (!plan.endsWithSequenceEnd && !o.fullFrames) {
    if (FAILED(hr = core.Feed(kSequenceEnd, 4, plan.durationMs, 0, out))) return Fail("Transform", hr);
  }
  core.Stop();
  if (core.WriteFailed()) {
    std::fprintf(stderr, "koa-requant: %s %s\n", o.outPath.c_str(), out.Error().c_str());
    return 1;
  }
  return 0;
}

// The ask at which the stream lands nearest the one asked, found by runs that only count (at
// most five): the first ask scaled by how far the run missed, the next ones on the line through
// the last two runs. o.ratio itself when none does better.
double AskThatLands(std::span<const uint8_t> in, const Options& o, double reached) {
  double lastAsk = o.ratio, lastReached = reached;
  double ask = o.ratio * o.ratio / reached;
  double bestAsk = o.ratio, bestMiss = std::fabs(reached - o.ratio);
  for (int run = 0; run < 5 && bestMiss > 0.005 * o.ratio; ++run) {
    ask = std::clamp(ask, 1e-6, 0.999);
    OutputFile count;
    if (FeedThrough(in, o, ask, count) != 0) break;
    const double got = static_cast<double>(count.Written()) / static_cast<double>(in.size());
    if (std::fabs(got - o.ratio) < bestMiss) {
      bestMiss = std::fabs(got - o.ratio);
      bestAsk = ask;
    }
    const double next = got != lastReached ? ask + (o.ratio - got) * (ask - lastAsk) / (got - lastReached)
                                           : ask * o.ratio / got;
    lastAsk = ask;
    lastReached = got;
    ask = next > 0 ? next : ask * o.ratio / got;
  }
  return bestAsk;
}

// Requantises the stream into the output; gives the exit code.
int Requantise(std::span<const uint8_t> in, const Options& o) {
  OutputFile out;
  if (!out.Open(o.outPath)) {
    std::fprintf(stderr, "koa-requant: %s %s\n", o.outPath.c_str(), out.Error().c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (const int rc = FeedThrough(in, o, o.ratio, out)) return rc;
  // Nothing came out: no picture of the stream could be read (the output is not left behind).
  if (out.Written() == 0) {
    std::fprintf(stderr, "koa-requant: %s gave no output: none of its pictures could be read\n",
                 o.inPath.c_str());
    return 1;
  }
  if (!out.Commit()) {
    std::fprintf(stderr, "koa-requant: %s %s\n", o.outPath.c_str(), out.Error().c_str());
    return 1;
  }
  double reached = static_cast<double>(out.Written()) / static_cast<double>(in.size());
  size_t written = out.Written();
  // Above the ask: what the largest squeeze gives tells whether the ask could be reached at all.
  double smallest = -1;
  if (reached > o.ratio * (1 + kMissShare)) {
    OutputFile count;
    if (FeedThrough(in, o, 1e-9, count) == 0)
      smallest = static_cast<double>(count.Written()) / static_cast<double>(in.size());
  }
  // It could: the rate control, which sees the stream only as it comes, met pictures late in it that
  // squeeze less than those before (it cannot take more from the start for them). The whole file is
  // here, so the stream is run again at lower asks until the ratio lands, and written at the best.
  if (smallest >= 0 && smallest < o.ratio * (1 + kMissShare)) {
    const double best = AskThatLands(in, o, reached);
    if (best != o.ratio) {
      OutputFile again;
      if (!again.Open(o.outPath) || FeedThrough(in, o, best, again) != 0 || !again.Commit()) {
        std::fprintf(stderr, "koa-requant: %s %s\n", o.outPath.c_str(), again.Error().c_str());
        return 1;
      }
      written = again.Written();
      reached = static_cast<double>(written) / static_cast<double>(in.size());
    }
  }
  // It could not: the output is the smallest the stream gives, and the stream itself where
  // squeezing takes nothing away (a stream at the coarsest quantiser).
  if (smallest >= 0 && smallest > o.ratio * (1 + kMissShare) && reached > smallest) {
    OutputFile again;
    const bool whole = smallest >= 1;
    if (!again.Open(o.outPath) ||
        (whole ? !again.Append(in.data(), in.size()) : FeedThrough(in, o, 1e-9, again) != 0) ||
        !again.Commit()) {
      std::fprintf(stderr, "koa-requant: %s %s\n", o.outPath.c_str(), again.Error().c_str());
      return 1;
    }
    written = again.Written();
    reached = static_cast<double>(written) / static_cast<double>(in.size());
  } else if (written >= in.size()) {
    OutputFile again;
    if (!again.Open(o.outPath) || !again.Append(in.data(), in.size()) || !again.Commit()) {
      std::fprintf(stderr, "koa-requant: %s %s\n", o.outPath.c_str(), again.Error().c_str());
      return 1;
    }
    written = again.Written();
    reached = 1;
  }
  TellMiss(o.ratio, reached, smallest);
  return PrintSummary(in.size(), written,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) return Usage();
  koa::sys::RemoveTempFilesOnSignals();
  if (!CheckOutput(options.outPath)) return 1;
  InputFile input;
  if (!ReadInput(options.inPath, input)) return 1;
  if (options.ratio >= 1) return CopyUnchanged(input.Bytes(), options.outPath, options.ratio);
  CoInitialize(nullptr);
  const int rc = Requantise(input.Bytes(), options);
  CoUninitialize();
  return rc;
}
