/*
 * Builds test fixtures by running external tools without a shell, caches them under a build-tree
 * folder, and reads them back with the engine. RunProgram spawns one command with its stdout piped
 * back to the caller. MakeFixture runs a list of such commands against a temporary name and
 * renames the result into place, so the cached name only ever holds a finished file. ProbePackets
 * turns ffprobe's CSV output into Packet records, and ReadAllFrames builds the same records from
 * an engine track reader, so tests can compare the two.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

extern char** environ;

namespace koa::mkv::test {

// Returns -1 when the pipe or the spawn fails or the child does not exit normally; otherwise it
// returns the child's exit code. posix_spawnp looks argv[0] up on PATH.
int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, it closes its copy of the read end, and its
  // stderr goes to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading; otherwise read never sees end of file,
  // because a writer would still hold the pipe.
  close(fds[1]);
  std::string text;
  char buf[65536];
  // The pipe is drained before waitpid, so a child with large output cannot block on a full pipe.
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // A failed spawn is only reported after both pipe ends are closed; no pid exists then, so
  // waitpid is skipped.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& FixtureDir() {
  // The lambda runs once for the whole process; without KOA_BUILD_DIR the folder goes under /tmp.
  static const std::string dir = [] {
    const char* build = std::getenv("KOA_BUILD_DIR");
    std::string d = std::string(build != nullptr ? build : "/tmp") + "/mkvreader-fixtures";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::string WriteTextFile(const std::string& name, const std::string& text) {
  const std::string path = FixtureDir() + "/" + name;
  // The pid in the temporary name keeps parallel test processes apart, and rename puts the
  // finished file in place in one step. An empty path comes back if the temporary file cannot be
  // opened.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

std::string MakeFixture(const std::string& name, const std::vector<std::vector<std::string>>& commands) {
  // The name carries a hash of the commands: a file made by the same commands (by an earlier test
  // process, which ctest runs one per test) is used again; changed commands make a new file.
  std::string all;
  for (const auto& command : commands)
    for (const std::string& a : command) all += a + '\x1f';
  char tag[17];
  // Sixteen hex digits plus the terminating NUL fill the 17-byte buffer.
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(all)));
  // For example, "clip.mkv" becomes "clip-<tag>.mkv"; a name with no dot just gets "-<tag>"
  // appended.
  const size_t dot = name.rfind('.');
  const std::string stored =
      name.substr(0, dot) + "-" + tag + (dot == std::string::npos ? "" : name.substr(dot));
  const std::string path = FixtureDir() + "/" + stored;
  // The mutex serialises building within one process; across processes, the per-pid temporary
  // names and the rename keep writers apart.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (access(path.c_str(), R_OK) == 0) return path;
  // Each command writes a temporary name; the result is renamed into place.
  const std::string tmp = FixtureDir() + "/tmp" + std::to_string(getpid()) + "-" + stored;
  for (const auto& command : commands) {
    std::vector<std::string> argv;
    // Every command writes to the same temporary file, so later commands can rework what earlier
    // ones made.
    for (const std::string& a : command) argv.push_back(a == "@OUT" ? tmp : a);
    const int rc = RunProgram(argv);
    // mkvmerge exits 1 for warnings.
    if (rc != 0 && !(argv[0] == "mkvmerge" && rc == 1)) {
      ADD_FAILURE() << "fixture command failed: " << argv[0] << " for " << name;
      // On failure the temporary file is removed and the path is still returned, but nothing
      // exists at it.
      std::remove(tmp.c_str());
      return path;
    }
  }
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

OpenedFile OpenWithEngine(const std::string& path, SubtitleHost* host, const Bytes& table) {
  OpenedFile o;
  try {
    // StdIOCallback throws when the file cannot be opened, and then the result has a null file and
    // a null reader.
    o.file = std::make_unique<libebml::StdIOCallback>(path.c_str(), MODE_READ);
  } catch (const std::exception&) {
    return o;
  }
  if (!OpenSegment(*o.file, o.segment)) return o;
  o.reader =
      std::make_unique<CMatroskaReader>(*o.segment.stream, o.segment.segment.release(), *o.file, nullptr,
                                        table.empty() ? nullptr : table.data(), table.size(), host);
  return o;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

std::vector<Packet> ProbePackets(const std::string& path, int stream) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", std::to_string(stream), "-show_entries",
              "packet=pts_time,size,flags,data_hash", "-show_data_hash", "CRC32", "-of", "csv=p=0", path},
             &out);
  std::vector<Packet> packets;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // pts,size,flags,CRC32:xxxxxxxx
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string part;
    while (std::getline(ls, part, ',')) f.push_back(part);
    if (f.size() < 4) continue;
    Packet p;
    // The small epsilon keeps float error from dropping a millisecond: "1.001" gives
    // 1000.9999999…, and adding 1e-6 lets floor return 1001.
    p.time_ms = static_cast<int64_t>(std::floor(std::stod(f[0]) * 1000.0 + 1e-6));
    p.size = std::stoul(f[1]);
    p.key = f[2].find('K') != std::string::npos;
    // The hash field reads "CRC32:xxxxxxxx", and the hex digits after the colon are parsed.
    p.crc = static_cast<uint32_t>(std::stoul(f[3].substr(f[3].find(':') + 1), nullptr, 16));
    packets.push_back(p);
  }
  return packets;
}

std::vector<Bytes> ReadAllFrames(BlockReadHelper& reader, std::vector<Packet>* packets) {
  std::vector<Bytes> frames;
  libmatroska::DataBuffer* buffer = nullptr;
  while (reader.ReadFrame(buffer)) {
    Bytes b;
    // A null or empty buffer gives an empty frame, whose CRC is that of zero bytes.
    if (buffer != nullptr && buffer->Size() != 0)
      b.assign(buffer->Buffer(), buffer->Buffer() + buffer->Size());
    // Only a buffer the reader replaced belongs to the caller and is released here. The frame time
    // is cut from nanoseconds to whole milliseconds.
    if (reader.BufferReplaced()) ReleaseDataBuffer(buffer);
    if (packets != nullptr)
      packets->push_back({static_cast<int64_t>(reader.FrameTime() / 1'000'000), reader.FrameIsKey(), b.size(),
                          Crc32(b.data(), b.size())});
    frames.push_back(std::move(b));
  }
  return frames;
}

}  // namespace koa::mkv::test
