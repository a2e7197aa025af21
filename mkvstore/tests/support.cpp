/*
 * Gives every test process the same COM registry under the build folder, runs outside programs
 * without a shell, and builds media fixtures on first use. Fixture and TextFile write under a
 * temporary name in one shared fixture folder and then rename into place. Fixture also holds a
 * per-name file lock, so test processes running side by side make each file once while the others
 * wait and then reuse it. RegisterServers must run before any object is created: NewFile calls it,
 * and tests that start koa-mkvremux call it so the tool inherits the same KOA_REGISTRY_DIR through
 * the environment. The remaining functions measure results: a Goertzel tone share, samples decoded
 * by ffmpeg, and a BGRA PSNR.
 */
#include "mkvstore/tests/support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/media.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"

extern char** environ;

namespace koa::mkvtest {

namespace fs = std::filesystem;

std::string BuildDir() {
  // With KOA_BUILD_DIR unset every path below is relative to the current directory.
  const char* b = std::getenv("KOA_BUILD_DIR");
  return b ? b : ".";
}

namespace {
bool Registered() {
  // Registration counts as done only when each of these six classes resolves to a ProgId; a single
  // empty answer sends the caller on to register both libraries.
  for (const CLSID* c : {&CLSID_CMatroskaFile3, &CLSID_CFileInfo, &CLSID_CVideoTransformFilter,
                         &CLSID_CKOAAudioFormat, &CLSID_CAudioBuffer, &CLSID_CSubpictureEncoder}) {
    if (com::ProgIdOf(*c).empty()) return false;
  }
  return true;
}
}  // namespace

void RegisterServers() {
  // call_once makes repeat calls free; if the body throws, the flag stays unset and the next call
  // tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    // One registry per build folder, shared by the test processes: registering takes seconds.
    const fs::path dir = fs::path(BuildDir()) / "mkvcom-registry";
    fs::create_directories(dir);
    // Set before registering and before CoInitialize, and inherited by every program RunProgram
    // starts through environ, so they read the same registry.
    setenv("KOA_REGISTRY_DIR", dir.c_str(), 1);
    const int lock = open((dir / "register.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // The exclusive lock makes a second test process wait here until the first has finished
    // registering; if the lock file cannot be opened, registration goes ahead unlocked.
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!Registered()) {
      for (const char* lib : {"KoaOutside.so", "KoaMkvStore.so"}) {
        // canonical throws when the library is not there, which surfaces as an exception from
        // RegisterServers.
        const std::string path = fs::canonical(BuildDir() + "/lib/" + lib).string();
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) throw std::runtime_error(dlerror());
        // Each library registers itself through its exported DllRegisterServer; a missing export
        // or a failed HRESULT throws with the library named, and the handle stays open.
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
        if (!reg || FAILED(reg())) throw std::runtime_error(std::string("cannot register ") + lib);
      }
    }
    // Closing the descriptor drops the flock, so waiting processes go on and find every class
    // registered.
    if (lock >= 0) close(lock);
    CoInitialize(nullptr);
  });
}

int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> args;
  // posix_spawnp wants a null-terminated char* array; these pointers borrow from argv, which
  // outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (pipe(pipe_fd) != 0) return -1;
    // The child's standard output becomes the pipe's write end, and the child drops its copy of
    // the read end.
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // Standard error is always discarded; tests that need it wrap the command in sh with 2>&1.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp looks the program up on PATH and hands it the current environment,
  // KOA_REGISTRY_DIR included.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once, so read returns 0 when the child exits; with it left
  // open the loop below would never end.
  if (out) close(pipe_fd[1]);
  if (rc != 0) {
    if (out) close(pipe_fd[0]);
    return -1;
  }
  if (out) {
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipe_fd[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, as a failed spawn does; otherwise its exit code, such as
  // the 3 the remux tool returns for a partial copy.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
fs::path FixtureDir() {
  fs::path d = fs::path(BuildDir()) / "mkvcom-fixtures";
  fs::create_directories(d);
  return d;
}
}  // namespace

std::string TextFile(const std::string& name, const std::string& text) {
  const fs::path p = FixtureDir() / name;
  // The pid suffix keeps two processes writing the same name from sharing a temporary; the rename
  // replaces the file whole, so a reader never sees half of it. The file is written again on every
  // call.
  const fs::path tmp = p.string() + ".tmp" + std::to_string(getpid());
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
  return p.string();
}

std::string Fixture(const std::string& name, const std::vector<std::vector<std::string>>& commands) {
  const fs::path p = FixtureDir() / name;
  // Fast path without the lock. Fixtures are cached by name only, so changing a fixture's commands
  // needs a new name or an emptied mkvcom-fixtures folder.
  if (fs::exists(p)) return p.string();
  // Test processes run side by side: one makes the file while the others wait for it.
  const int lock = open((FixtureDir() / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  // Unlock closes the lock file on every return and when a command failure throws, which releases
  // the flock.
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) close(fd);
    }
  } unlock{lock};
  // Checked again under the lock, because another process may have made the file while this one
  // waited.
  if (fs::exists(p)) return p.string();
  const std::string tmp = (FixtureDir() / (std::to_string(getpid()) + "-" + name)).string();
  // cmd is a copy, so replacing "OUT" leaves the caller's commands as given; the commands run in
  // order and may build on one another's output.
  for (auto cmd : commands) {
    for (auto& a : cmd)
      if (a == "OUT") a = tmp;
    if (RunProgram(cmd) != 0) throw std::runtime_error("fixture command failed for " + name + ": " + cmd[0]);
  }
  // The temporary lies in the same folder, so the rename puts the finished file in place in one
  // step.
  fs::rename(tmp, p);
  return p.string();
}

namespace {
std::vector<std::string> Ffmpeg(std::vector<std::string> args) {
  // -y lets each command overwrite the temporary, -nostdin keeps ffmpeg off the terminal, and -v
  // error keeps its output quiet.
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"};
std::vector<std::string> Sine(int rate) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate)};
}
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

std::string H264Pcm() {
  return Fixture("h264_pcm.mkv", {Ffmpeg(Join({kVideo,
                                               Sine(44100),
                                               {"-t", "4", "-c:v", "libx264", "-g", "25", "-c:a", "pcm_s16le",
                                                "-ac", "2", "-f", "matroska", "OUT"}}))});
}

std::string SeekFile() {
  return Fixture("seek.mkv", {Ffmpeg(Join({kVideo,
                                           Sine(48000),
                                           {"-t", "10", "-c:v", "mpeg4", "-g", "25", "-c:a", "pcm_s16le",
                                            "-cluster_time_limit", "100", "-f", "matroska", "OUT"}}))});
}

std::string WebmFile() {
  return Fixture(
      "vp8.webm",
      {Ffmpeg(Join(
          {kVideo, Sine(48000), {"-t", "2", "-c:v", "libvpx", "-c:a", "libvorbis", "-f", "webm", "OUT"}}))});
}

std::string SrtFile() {
  const std::string srt = TextFile("markup.srt",
                                   "1\n00:00:00,500 --> 00:00:01,500\nFish & <chips>\n\n"
                                   "2\n00:00:02,000 --> 00:00:03,000\nsecond \"line\"\n\n");
  const std::string video = H264Pcm();
  return Fixture("srt.mkv", {{"mkvmerge", "-q", "-o", "OUT", video, srt}});
}

std::string ChapterFile() {
  const std::string chapters = TextFile("chapters.txt",
                                        "CHAPTER01=00:00:00.000\nCHAPTER01NAME=Intro\n"
                                        "CHAPTER02=00:00:01.000\nCHAPTER02NAME=Middle\n"
                                        "CHAPTER03=00:00:03.000\nCHAPTER03NAME=End\n");
  const std::string plain = H264Pcm();
  return Fixture("chapters.mkv", {{"mkvmerge", "-q", "-o", "OUT", "--chapters", chapters, plain}});
}

std::string DelayedAudio() {
  return Fixture("delayed.mkv", {Ffmpeg(Join({kVideo,
                                              {"-itsoffset", "0.5"},
                                              Sine(44100),
                                              {"-t", "3", "-c:v", "mpeg4", "-g", "25", "-c:a", "pcm_s16le",
                                               "-ac", "1", "-f", "matroska", "OUT"}}))});
}

std::string GermanAudio() {
  return Fixture("german.mkv",
                 {Ffmpeg(Join({kVideo,
                               Sine(44100),
                               {"-t", "1", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-metadata:s:a:0",
                                "language=ger", "-f", "matroska", "OUT"}}))});
}

com::ComPtr<IMatroskaFile4> NewFile() {
  RegisterServers();
  com::ComPtr<IMatroskaFile4> f;
  // The HRESULT is not checked: on failure the returned pointer is empty.
  CoCreateInstance(CLSID_CMatroskaFile3, nullptr, CLSCTX_ALL, IMatroskaFile4::iid, f.PutVoid());
  return f;
}

HRESULT Open(IMatroskaFile4* f, const std::string& path) {
  com::Bstr name{std::string_view(path)};
  return f->OpenFile(name);
}

Tone MeasureTone(const int16_t* samples, size_t count, size_t stride, double rate, double frequency) {
  Tone t;
  // An empty range or a stride of 0 leaves rms and share at 0; so do all-zero samples, by the
  // check after the loop.
  if (count == 0 || stride == 0) return t;
  // Goertzel recurrence: after the loop s1 and s2 hold the last two states, from which the power
  // at `frequency` follows. `rate` is the rate of the samples visited, so with a stride over
  // interleaved channels it is the per-channel rate.
  const double w = 2 * M_PI * frequency / rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  size_t n = 0;
  for (size_t i = 0; i < count; i += stride, ++n) {
    const double x = samples[i];
    energy += x * x;
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  if (n == 0 || energy <= 0) return t;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;  // |X(f)|^2
  // n counts visited samples, so count 10 with stride 3 visits indices 0, 3, 6 and 9 and n is 4.
  t.rms = std::sqrt(energy / static_cast<double>(n));
  // A sine of amplitude A over n samples gives |X|^2 = (A n / 2)^2 and an energy of A^2 n / 2.
  t.share = 2 * power / (static_cast<double>(n) * energy);
  return t;
}

std::vector<int16_t> DecodedAudio(const std::string& file, int rate) {
  std::string raw;
  RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar",
              std::to_string(rate), "-f", "s16le", "-"},
             &raw);
  // Two bytes per little-endian sample; an odd last byte is dropped, and a failed decode gives an
  // empty vector because the exit code is not checked.
  std::vector<int16_t> out(raw.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

double PsnrBgr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a[4 * i + c]) - b[4 * i + c];
      sum += d * d;
    }
  const double mse = sum / (3.0 * static_cast<double>(pixels));
  // Identical pictures have an MSE of 0 and get 99 dB instead of an infinite value; an MSE of 1
  // gives 10 log10(65025), about 48.1 dB. The fourth byte of each pixel, alpha, is never compared.
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace koa::mkvtest
