/*
 * Builds the helpers that the requantiser tests call: running external programs with their output
 * captured in per-process scratch files, reading and writing files, and making the stream corpus
 * on demand. Stream looks a name up in Recipes and either returns a kept file from the test data
 * folder or encodes it once with ffmpeg (or ffmpeg then mpeg2enc) into CorpusDir, with a file lock
 * so parallel test processes share one result. DecodeErrors, FrameHashes, LumaPsnr and
 * LumaMsePerFrame all go through Run and parse what ffmpeg prints. Requantise drives CSlice
 * directly, splitting the input into the given sample sizes.
 */
#include "requant/tests/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "requant/slice/slice.h"

namespace fs = std::filesystem;

namespace koa::requant::test {
namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, so callers
// see "no output" rather than an error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const char* kSource = "testsrc2=size=320x240:rate=25";
const char* kSource288 = "testsrc2=size=352x288:rate=25";

// How one corpus stream is made: exactly one of ffmpeg or mpeg2enc is meant to be filled, and
// Stream takes the ffmpeg path whenever that list is non-empty. source and seconds feed the lavfi
// input.
struct Recipe {
  std::vector<std::string> ffmpeg;    // encode with ffmpeg (after the input arguments)
  std::vector<std::string> mpeg2enc;  // or: y4m from ffmpeg into mpeg2enc with these options
  bool interlacedSource = false;
  const char* source = kSource;
  const char* seconds = "1";
  bool kept = false;  // not made here: kept in tests/data (see the README there)
};

// A recipe with no encoder options, marking a stream that Stream returns from
// KOA_REQUANT_TEST_DATA instead of encoding.
Recipe Kept() {
  Recipe r;
  r.kept = true;
  return r;
}

// Keyed by file name; Stream uses at(), so an unknown name throws std::out_of_range. Brace entries
// fill Recipe fields in declaration order: ffmpeg options, mpeg2enc options, interlacedSource,
// source, seconds.
const std::map<std::string, Recipe>& Recipes() {
  static const std::map<std::string, Recipe> r = {
      {"progressive.m2v", {{"-c:v", "mpeg2video", "-b:v", "2M", "-g", "12", "-bf", "2"}, {}}},
      {"interlaced.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "2M", "-g", "12", "-bf", "2", "-flags", "+ildct+ilme", "-top", "1"},
        {}}},
      {"altscan_vlc_nonlinear.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "2M", "-qmax", "28", "-g", "12", "-bf", "2", "-alternate_scan", "1",
         "-intra_vlc", "1", "-non_linear_quant", "1"},
        {}}},
      {"chroma422.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "3M", "-g", "12", "-bf", "2", "-pix_fmt", "yuv422p"}, {}}},
      {"dc10_adaptive_quant.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "2M", "-g", "12", "-bf", "2", "-dc", "10", "-mbd", "rd", "-trellis",
         "2", "-scplx_mask", "0.3", "-tcplx_mask", "0.3"},
        {}}},
      {"matrices.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "2M", "-g", "12", "-bf", "2", "-intra_matrix",
         "8,9,10,11,12,13,14,15,9,10,11,12,13,14,15,16,10,11,12,13,14,15,16,17,11,12,13,14,15,16,17,18,12,13,"
         "14,15,16,17,18,19,13,14,15,16,17,18,19,20,14,15,16,17,18,19,20,21,15,16,17,18,19,20,21,22",
         "-inter_matrix",
         "20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,24,24,24,24,24,24,24,24,24,24,24,24,24,24,24,24,"
         "28,28,28,28,28,28,28,28,28,28,28,28,28,28,28,28,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32"},
        {}}},
      {"q31.m2v", {{"-c:v", "mpeg2video", "-qscale:v", "31", "-g", "12", "-bf", "2"}, {}}},
      {"q2.m2v", {{"-c:v", "mpeg2video", "-qscale:v", "2", "-g", "12", "-bf", "2"}, {}}},
      {"q12.m2v", {{"-c:v", "mpeg2video", "-qscale:v", "12", "-g", "12", "-bf", "2"}, {}}},
      {"mpeg1.m1v", {{"-c:v", "mpeg1video", "-b:v", "1.5M", "-g", "12", "-bf", "2", "-f", "mpeg1video"}, {}}},
      {"mpeg1_slices.m1v",
       {{"-c:v", "mpeg1video", "-b:v", "1.5M", "-g", "12", "-bf", "0", "-slices", "4", "-f", "mpeg1video"},
        {}}},
      {"mpeg2enc_interlaced_dualprime.m2v",
       {{}, {"-f", "8", "-I", "1", "-M", "0", "--dualprime-mpeg2"}, true, kSource288}},
      {"mpeg2enc_progressive_kvcd.m2v", {{}, {"-f", "3", "-b", "3000", "-I", "0", "-K", "kvcd"}}},
      {"mpeg2enc_mpeg1.m1v", {{}, {"-f", "0", "-b", "1500"}}},
      {"fields_ipb.m2v", Kept()},
      {"fields_dualprime.m2v", Kept()},
      {"tall.m2v", {{"-c:v", "mpeg2video", "-b:v", "2M"}, {}, false, "testsrc2=size=64x2880:rate=25", "0.2"}},
      // Short streams for the rate control at every ask and sample size: three encoders near 9
      // Mbit/s, and the stream kinds the control must land on from the first pictures (MPEG-1 at
      // VCD rate, PAL with GOPs of 12, one GOP longer than the stream, closed GOPs of 6).
      {"mpeg1_noise_9m_4s.m1v",
       {{"-c:v", "mpeg1video", "-b:v", "9M", "-maxrate", "9M", "-bufsize", "1000k", "-g", "12", "-bf", "2",
         "-f", "mpeg1video"},
        {},
        false,
        "testsrc2=size=352x288:rate=25,noise=alls=10:allf=t",
        "4"}},
      {"dvd_interlaced_8m_4s.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "8M", "-maxrate", "9.8M", "-bufsize", "1835k", "-g", "15", "-bf", "2",
         "-flags", "+ildct+ilme", "-top", "1"},
        {},
        true,
        "testsrc2=size=720x576:rate=25,noise=alls=6:allf=t",
        "4"}},
      {"mpeg2enc_dvd_9m_4s.m2v",
       {{},
        {"-f", "8", "-b", "9000", "-q", "3"},
        false,
        "testsrc2=size=352x288:rate=25,noise=alls=10:allf=t",
        "4"}},
      {"vcd_mpeg1_gop15.m1v",
       {{"-c:v", "mpeg1video", "-b:v", "1150k", "-maxrate", "1150k", "-bufsize", "327k", "-g", "15", "-bf",
         "2", "-f", "mpeg1video"},
        {},
        false,
        "testsrc2=size=352x288:rate=25,noise=alls=8:allf=t",
        "6"}},
      {"pal_6m_gop12.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "6M", "-maxrate", "8M", "-bufsize", "1835k", "-g", "12", "-bf", "2"},
        {},
        false,
        "testsrc2=size=720x576:rate=25,noise=alls=8:allf=t",
        "4"}},
      {"long_gop.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "2M", "-maxrate", "3M", "-bufsize", "1835k", "-g", "300", "-bf", "2"},
        {},
        false,
        "testsrc2=size=352x288:rate=25,noise=alls=8:allf=t",
        "6"}},
      {"closed_gop6.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "2M", "-maxrate", "3M", "-bufsize", "1835k", "-g", "6", "-bf", "2",
         "-flags", "+cgop", "-sc_threshold", "1000000000"},
        {},
        false,
        "testsrc2=size=352x288:rate=25,noise=alls=8:allf=t",
        "6"}},
      // Even content at even quality (grey noise at one quantiser): every GOP should come out at
      // much the same quality.
      {"even_noise.m2v",
       {{"-c:v", "mpeg2video", "-qscale:v", "5", "-g", "12", "-bf", "2"},
        {},
        false,
        "color=c=gray:size=352x288:rate=25,noise=alls=12:allf=t",
        "4"}},
      // Detail under noise whose response to the squeeze lies well off the usual curve, and whose
      // first GOPs squeeze unlike the rest: the control must learn the stream, not the first I
      // picture.
      {"mandel_noise_7m_8s.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "7M", "-maxrate", "9M", "-bufsize", "1835k", "-g", "12", "-bf", "2"},
        {},
        false,
        "mandelbrot=size=720x576:rate=25,noise=alls=12:allf=t+u",
        "8"}},
      {"dvd_pal_60s.m2v",
       {{"-c:v", "mpeg2video", "-b:v", "8M", "-maxrate", "9.8M", "-bufsize", "1835k", "-g", "12", "-bf", "2"},
        {},
        false,
        "testsrc2=size=352x288:rate=25,noise=alls=12:allf=t",
        "60"}},
  };
  return r;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& stdinPath) {
  RunResult r;
  const std::string errPath = Scratch("run-stderr"), outPath = Scratch("run-stdout");
  pid_t pid = fork();
  // A failed fork returns the default result, whose status of -1 reads as "could not run".
  if (pid < 0) return r;
  if (pid == 0) {
    // In the child: stdin, stderr and stdout are redirected before exec; any failure exits with
    // 127, which the parent then sees as an ordinary exit status.
    if (!stdinPath.empty()) {
      int fd = open(stdinPath.c_str(), O_RDONLY);
      if (fd < 0) _exit(127);
      dup2(fd, 0);
      close(fd);
    }
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e < 0 || o < 0) _exit(127);
    dup2(e, 2);
    dup2(o, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit rather than exit, so the child never runs the parent's static destructors, one of
    // which would delete the shared scratch folder.
    _exit(127);
  }
  int status = 0;
  // The capture files are read only after the child has ended, so they hold its complete output; a
  // signal-killed child gives status -1.
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = Slurp(errPath);
  r.out = Slurp(outPath);
  return r;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool Exists(const std::string& path) {
  return fs::exists(path);
}

// Falls back to the system temp directory when KOA_BUILD_DIR is unset; the folder is created on
// every call, so callers can write into it at once.
std::string CorpusDir() {
  const char* b = std::getenv("KOA_BUILD_DIR");
  fs::path dir = fs::path(b ? b : fs::temp_directory_path().string()) / "requant-corpus";
  fs::create_directories(dir);
  return dir.string();
}

std::string Scratch(const std::string& name) {
  // One folder per test process, removed when the process ends.
  struct Folder {
    // The pid keeps parallel test processes from sharing scratch files.
    fs::path dir = fs::temp_directory_path() / ("koa-requant-test-" + std::to_string(getpid()));
    ~Folder() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  // Function-local static: created on first call, and its destructor removes the whole folder at
  // normal process exit.
  static Folder folder;
  fs::create_directories(folder.dir);
  return (folder.dir / name).string();
}

// Lists the streams meant for whole-corpus tests; the rate-control, noise and long streams in
// Recipes are not listed here and are reached by name through Stream.
const std::vector<CorpusEntry>& Corpus() {
  static const std::vector<CorpusEntry> c = {
      {"progressive.m2v", "progressive 4:2:0 with B pictures"},
      {"interlaced.m2v", "interlaced DCT and field motion"},
      {"altscan_vlc_nonlinear.m2v", "alternate scan, intra VLC table one, non-linear quantiser"},
      {"chroma422.m2v", "4:2:2"},
      {"dc10_adaptive_quant.m2v", "10-bit DC precision, per-macroblock quantiser changes"},
      {"matrices.m2v", "custom intra and non-intra matrices"},
      {"mpeg1.m1v", "MPEG-1"},
      {"mpeg1_slices.m1v", "MPEG-1, slices that start and end mid-row"},
      {"mpeg2enc_interlaced_dualprime.m2v", "mpeg2enc interlaced frame pictures with dual prime"},
      {"mpeg2enc_progressive_kvcd.m2v", "mpeg2enc with its own matrices"},
      {"mpeg2enc_mpeg1.m1v", "mpeg2enc MPEG-1"},
      {"tall.m2v", "2880 lines: slice_vertical_position_extension"},
      {"fields_ipb.m2v", "field pictures: I, P and B fields, field and 16x8 motion"},
      {"fields_dualprime.m2v", "field pictures: P fields with dual prime"},
  };
  return c;
}

std::string Stream(const std::string& name) {
  // Kept streams are never generated and never go through the lock.
  if (Recipes().at(name).kept) return (fs::path(KOA_REQUANT_TEST_DATA) / name).string();
  const std::string path = CorpusDir() + "/" + name;
  // Fast path without locking; the second check after taking the lock catches a stream another
  // process finished while this one waited.
  if (Exists(path)) return path;
  // Test processes run in parallel: one makes the stream while the others wait for it.
  struct Lock {
    int fd;
    // If the lock file cannot be opened the stream is still made, just without waiting on others.
    // Closing the descriptor in the destructor releases the flock.
    explicit Lock(const std::string& p) : fd(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
      if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~Lock() {
      if (fd >= 0) close(fd);
    }
  } lock(path + ".lock");
  if (Exists(path)) return path;
  const Recipe& r = Recipes().at(name);
  // Encoding into a per-process temporary name and renaming it at the end means other processes,
  // which only test for the final path, never see a half-written file.
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  std::vector<std::string> in = {"ffmpeg", "-v", "error",  "-y", "-f",
                                 "lavfi",  "-i", r.source, "-t", r.seconds};
  // Marks the generated frames top field first before encoding.
  if (r.interlacedSource) {
    in.push_back("-vf");
    in.push_back("setfield=tff");
  }
  if (!r.ffmpeg.empty()) {
    std::vector<std::string> a = in;
    a.insert(a.end(), r.ffmpeg.begin(), r.ffmpeg.end());
    bool hasFormat = false;
    for (const auto& x : r.ffmpeg) hasFormat |= x == "-f";
    // The temporary name ends in a pid, so ffmpeg cannot infer a container from the extension;
    // recipes that do not name a format get a raw MPEG-2 elementary stream.
    if (!hasFormat) {
      a.push_back("-f");
      a.push_back("mpeg2video");
    }
    a.push_back(tmp);
    RunResult rr = Run(a);
    if (rr.status != 0) throw std::runtime_error("ffmpeg failed for " + name + ": " + rr.err);
  } else {
    // mpeg2enc reads YUV4MPEG from stdin, so the source is first rendered to a temporary .y4m file
    // as 4:2:0 and passed as stdinPath.
    const std::string y4m = tmp + ".y4m";
    std::vector<std::string> a = in;
    for (const char* x : {"-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"}) a.push_back(x);
    a.push_back(y4m);
    RunResult rr = Run(a);
    if (rr.status != 0) throw std::runtime_error("ffmpeg (y4m) failed for " + name + ": " + rr.err);
    std::vector<std::string> e = {"mpeg2enc", "-v", "0"};
    e.insert(e.end(), r.mpeg2enc.begin(), r.mpeg2enc.end());
    e.push_back("-o");
    e.push_back(tmp);
    rr = Run(e, y4m);
    fs::remove(y4m);
    // An empty or missing output is treated as failure even when mpeg2enc exits with 0.
    if (rr.status != 0 || !Exists(tmp) || fs::file_size(tmp) == 0)
      throw std::runtime_error("mpeg2enc failed for " + name + ": " + rr.err);
  }
  fs::rename(tmp, path);
  return path;
}

// For example "mpeg1_slices.m1v" becomes "mpeg1_slices_m1v". The cast to unsigned char keeps
// isalnum defined for bytes above 127.
std::string ParamName(const std::string& stream) {
  std::string n = stream;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

bool HasFieldPictures(const std::vector<uint8_t>& s) {
  // Scans for a picture coding extension (extension start code whose next nibble is 8) and reads
  // picture_structure from the low two bits of its sixth byte; 3 is a frame picture, anything else
  // a field. The i + 7 bound keeps s[i + 6] inside the buffer.
  for (size_t i = 0; i + 7 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB5 && s[i + 4] >> 4 == 8 &&
        (s[i + 6] & 3) != 3)
      return true;
  return false;
}

std::string DecodeErrors(const std::string& path, int* frames) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  // ffmpeg's error-resilience bookkeeping does not balance over field pictures, so explode mode rejects
  // every field-coded frame without a message. With concealment off (which takes effect only
  // single-threaded) that bookkeeping stays out, and damaged slices are still reported.
  if (HasFieldPictures(ReadFile(path)))
    for (const char* a : {"-threads", "1", "-ec", "0"}) argv.push_back(a);
  // -xerror makes ffmpeg stop with a non-zero status on the first error, so the frame count then
  // covers only what decoded before it.
  for (const char* a : {"-err_detect", "+explode", "-xerror", "-i"}) argv.push_back(a);
  argv.push_back(path);
  for (const char* a : {"-f", "framemd5", "-"}) argv.push_back(a);
  RunResult r = Run(argv);
  // Counts framemd5 data lines; lines starting with '#' are header comments.
  if (frames) {
    int n = 0;
    std::istringstream s(r.out);
    for (std::string line; std::getline(s, line);)
      if (!line.empty() && line[0] != '#') ++n;
    *frames = n;
  }
  // Makes sure a failing decode never comes back as an empty, "clean" result.
  if (r.status != 0 && r.err.empty()) return "ffmpeg exited with " + std::to_string(r.status);
  return r.err;
}

std::vector<std::string> FrameHashes(const std::string& path) {
  RunResult r = Run({"ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"});
  std::vector<std::string> h;
  std::istringstream s(r.out);
  for (std::string line; std::getline(s, line);)
    if (!line.empty() && line[0] != '#') h.push_back(line.substr(line.rfind(',') + 1));
  return h;
}

std::vector<double> LumaMsePerFrame(const std::string& reference, const std::string& test) {
  // The psnr filter writes one line per frame to the stats file; the fixed name is reused and
  // removed once parsed.
  const std::string stats = Scratch("psnr-stats.log");
  RunResult r = Run({"ffmpeg", "-v", "error", "-nostats", "-i", reference, "-i", test, "-lavfi",
                     "[0][1]psnr=stats_file=" + stats, "-f", "null", "-"});
  std::vector<double> mse;
  std::istringstream s(Slurp(stats));
  for (std::string line; std::getline(s, line);) {
    const auto at = line.find("mse_y:");
    // The offset of 6 skips the "mse_y:" label itself.
    if (at != std::string::npos) mse.push_back(std::atof(line.c_str() + at + 6));
  }
  fs::remove(stats);
  return mse;
}

double LumaPsnr(const std::string& reference, const std::string& test) {
  // The summary PSNR line appears on stderr only at info level, hence -v info here rather than
  // error.
  RunResult r = Run({"ffmpeg", "-v", "info", "-nostats", "-i", reference, "-i", test, "-lavfi", "[0][1]psnr",
                     "-f", "null", "-"});
  const auto at = r.err.find("PSNR y:");
  // -1 means the summary line was not found, for instance when either input failed to decode.
  if (at == std::string::npos) return -1;
  const std::string v = r.err.substr(at + 7, r.err.find(' ', at + 7) - at - 7);
  // Identical pictures give an infinite PSNR, reported as the fixed value 100.
  if (v == "inf") return 100;
  return std::atof(v.c_str());
}

std::vector<uint8_t> Requantise(const std::vector<uint8_t>& in, int level, bool feedFullFrames,
                                const std::vector<size_t>& sampleSizes) {
  CSlice s;
  s.SetSqueezeLevel(level);
  s.SetFeedFullFrames(feedFullFrames);
  std::vector<uint8_t> out;
  size_t pos = 0, k = 0;
  while (pos < in.size()) {
    // Sample sizes are used in turn and wrap around; with sizes {188, 2048} and 5000 bytes the
    // calls get 188, 2048, 188, 2048 and then the remaining 528. An empty list feeds the whole
    // input in one call.
    const size_t n =
        sampleSizes.empty() ? in.size() : std::min(sampleSizes[k++ % sampleSizes.size()], in.size() - pos);
    const uint8_t* o = nullptr;
    size_t len = 0;
    s.Process(in.data() + pos, n, &o, &len);
    // Whatever CSlice hands back for each sample is appended straight away, before the next
    // Process call.
    out.insert(out.end(), o, o + len);
    pos += n;
  }
  return out;
}

}  // namespace koa::requant::test
