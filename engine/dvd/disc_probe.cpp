#include "engine/dvd/disc_probe.h"

#include <dlfcn.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/dvd/ifo_check.h"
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

void ProbeDiscOrThrow(const std::string& path, const ProbeOptions& options) {
  const ProbeVerdict v = ProbeDisc(path, options);
  if (v.kind == ProbeVerdict::kRefused) throw DiscError(v.why);
  if (v.kind == ProbeVerdict::kDamaged) throw DiscError(kDamagedDisc + v.why);
}

}  // namespace koa::engine
