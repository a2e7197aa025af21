#include "engine/dvd/disc_probe.h"

#include <dlfcn.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/dvd/ifo_check.h"
#include "common/dvd/sound_info.h"
#include "engine/dvd/disc.h"
#include "platform/win32/system/process.h"

extern char** environ;

namespace koa::engine {
namespace {

// Most a probe may write; its steps are a few dozen short lines.
constexpr size_t kMaxOutput = 64 * 1024;

void WriteLine(int fd, const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string SignalText(int sig) {
  const char* name = sigabbrev_np(sig);
  return "signal " + std::to_string(sig) + (name ? std::string(", SIG") + name : std::string());
}

struct IfoCloser {
  void operator()(ifo_handle_t* h) const {
    if (h) ifoClose(h);
  }
};

int64_t Nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A file changed this recently may change again within one tick of the file system's clock
// without its times showing it.
constexpr int64_t kSettledNs = 2000000000;

// The source as the probe is about to read it: the folder that holds its files and each DVD file
// in it (or the image), by identity, size and times. Empty where no verdict can be kept for it: a
// drive, whose disc changes without a trace, or a file changed within the last two seconds.
std::string SourceStamp(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return {};
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t settled = Nanoseconds(now) - kSettledNs;
  std::string stamp;
  auto add = [&](const std::string& name, const struct stat& f) {
    if (Nanoseconds(f.st_ctim) >= settled || Nanoseconds(f.st_mtim) >= settled) return false;
    for (const int64_t v : {int64_t(f.st_dev), int64_t(f.st_ino), int64_t(f.st_mode), int64_t(f.st_size),
                            Nanoseconds(f.st_mtim), Nanoseconds(f.st_ctim)})
      stamp += std::to_string(v) + ' ';
    stamp += name + '\n';
    return true;
  };
  if (!add(path, st)) return {};
  if (S_ISREG(st.st_mode)) return stamp;
  namespace fs = std::filesystem;
  const std::string folder = dvd::DvdFilesFolder(path);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (dvd::IsDvdFileName(it->path().filename().string())) names.push_back(it->path().filename().string());
  if (ec) return {};
  std::sort(names.begin(), names.end());
  if (folder != path) names.insert(names.begin(), ".");
  for (const std::string& name : names) {
    const std::string file = name == "." ? folder : folder + "/" + name;
    if (stat(file.c_str(), &st) != 0 || !add(file, st)) return {};
  }
  return stamp;
}

// Sound verdicts, each for a source as it stood when its probe began: a source that has not
// changed since reads the same, so its probe is not run again (the job after the open, the walk
// of the source after a fault).
struct KeptVerdict {
  std::string program, path, stamp;
};
std::mutex keptMutex;
std::deque<KeptVerdict> kept;
constexpr size_t kKeptVerdicts = 8;

bool KeptSound(const std::string& program, const std::string& path, const std::string& stamp) {
  std::lock_guard lock(keptMutex);
  return std::any_of(kept.begin(), kept.end(), [&](const KeptVerdict& k) {
    return k.program == program && k.path == path && k.stamp == stamp;
  });
}

void KeepSound(const std::string& program, const std::string& path, const std::string& stamp) {
  std::lock_guard lock(keptMutex);
  std::erase_if(kept, [&](const KeptVerdict& k) { return k.program == program && k.path == path; });
  kept.push_back({program, path, stamp});
  if (kept.size() > kKeptVerdicts) kept.pop_front();
}

ProbeVerdict RunProbe(const std::string& program, const std::string& path, const ProbeOptions& options);

}  // namespace

int RunDiscProbe(const std::string& path, int out) {
  std::unique_ptr<Dvd> dvd;
  try {
    dvd = std::make_unique<Dvd>(path);
  } catch (const std::exception& e) {
    WriteLine(out, std::string("refused: ") + e.what());
    return 1;
  }
  try {
    // Each IFO as libdvdread reads it for the analysis, the copy and the checker (the backup when
    // the IFO does not read), then the analysis with the navigator's walk over those tables.
    dvd_reader_t* r = dvd->Reader();
    WriteLine(out, "at: " + dvd::IfoName(0));
    dvd::CheckIfoTables(r, 0);
    std::unique_ptr<ifo_handle_t, IfoCloser> vmg(dvd::OpenIfo(r, 0));
    if (!vmg || !vmg->vmgi_mat) throw DiscError("VIDEO_TS.IFO does not open");
    for (int v = 1; v <= vmg->vmgi_mat->vmg_nr_of_title_sets; ++v) {
      WriteLine(out, "at: " + dvd::IfoName(v));
      dvd::CheckIfoTables(r, v);
      if (!std::unique_ptr<ifo_handle_t, IfoCloser>(dvd::OpenIfo(r, v)))
        throw DiscError(dvd::IfoName(v) + " does not open");
    }
    WriteLine(out, "at: the titles");
    AnalyseDisc(*dvd);
  } catch (const std::exception& e) {
    WriteLine(out, std::string("damaged: ") + e.what());
    return 1;
  }
  WriteLine(out, "sound");
  return 0;
}

std::string FindDiscProbe() {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FindDiscProbe), &info) && info.dli_fname && *info.dli_fname)
    folders.push_back(fs::path(info.dli_fname).parent_path());
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(self.parent_path());
  for (const fs::path& dir : folders) {
    for (const fs::path& candidate :
         {dir / "koa-dvdprobe", dir / ".." / "bin" / "koa-dvdprobe",
          dir / ".." / "lib" / "koadisctwin" / "koa-dvdprobe", dir / "koadisctwin" / "koa-dvdprobe"}) {
      if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec))
        return fs::absolute(candidate, ec).lexically_normal().string();
    }
  }
  return {};
}

ProbeVerdict ProbeDisc(const std::string& path, const ProbeOptions& options) {
  const std::string program = options.program.empty() ? FindDiscProbe() : options.program;
  if (program.empty())
    return {ProbeVerdict::kRefused, "the disc probe koa-dvdprobe is not installed beside the squeeze engine"};
  const std::string stamp = SourceStamp(path);
  if (!stamp.empty() && KeptSound(program, path, stamp)) return {ProbeVerdict::kSound, {}};
  ProbeVerdict v = RunProbe(program, path, options);
  if (v.kind == ProbeVerdict::kSound && !stamp.empty()) KeepSound(program, path, stamp);
  return v;
}

namespace {

ProbeVerdict RunProbe(const std::string& program, const std::string& path, const ProbeOptions& options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return {ProbeVerdict::kRefused, std::string("the disc probe cannot be started: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const sys::SpawnAttributes attr;
  std::string arg0 = program, arg1 = path;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, program.c_str(), &actions, attr.Get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return {ProbeVerdict::kRefused,
            "the disc probe " + program + " cannot be started: " + std::strerror(err)};
  }

  // Its steps and verdict, until it closes its end or its time is up.
  std::string output;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < kMaxOutput) output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // The last step begun and the verdict, when the probe came that far.
  std::string step = "the disc's tables";
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) break;  // a line cut off by the probe's end
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    if (line.rfind("at: ", 0) == 0) step = line.substr(4);
    if (line == "sound") return {ProbeVerdict::kSound, {}};
    if (line.rfind("refused: ", 0) == 0) return {ProbeVerdict::kRefused, line.substr(9)};
    if (line.rfind("damaged: ", 0) == 0) return {ProbeVerdict::kDamaged, line.substr(9)};
  }
  if (timedOut) {
    const long long ms = options.timeout.count();
    const std::string bound = ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
    return {ProbeVerdict::kDamaged, "reading " + step + " did not finish within " + bound};
  }
  // 126 and 127 before a first word: the probe never ran (the dynamic loader or exec refused it,
  // e.g. a shared library not found); that says nothing of the disc.
  if (output.empty() && WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return {ProbeVerdict::kRefused, "the disc probe " + program + " cannot be started (status " +
                                        std::to_string(WEXITSTATUS(status)) + ")"};
  if (WIFSIGNALED(status))
    return {ProbeVerdict::kDamaged,
            step + ": reading it crashed the DVD reader (" + SignalText(WTERMSIG(status)) + ")"};
  return {ProbeVerdict::kDamaged, step + ": reading it ended the DVD reader (status " +
                                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")"};
}

}  // namespace

void ProbeDiscOrThrow(const std::string& path, const ProbeOptions& options) {
  const ProbeVerdict v = ProbeDisc(path, options);
  if (v.kind == ProbeVerdict::kRefused) throw DiscError(v.why);
  if (v.kind == ProbeVerdict::kDamaged) throw DiscError(kDamagedDisc + v.why);
}

}  // namespace koa::engine
