// The command-line tools as a user meets them: special outputs, interruptions, bad inputs, file
// names that are not UTF-8, damaged files and write errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/missing_tool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string Bin(const std::string& tool) {
  return Env("KOA_BUILD_DIR") + "/bin/" + tool;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
mode_t ModeOf(const std::string& path, bool follow = false) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 0;
  return st.st_mode;
}
// Entries of a folder whose name holds ".tmp.": what an interrupted write would leave.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path());
  return out;
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Starts a program with its output in files of dir; stdout_path replaces the file for standard
// output (as /dev/full).
pid_t Start(const std::vector<std::string>& argv, const std::string& dir,
            const std::string& stdout_path = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (stdout_path.empty() ? dir + "/.out" : stdout_path).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}
Result Wait(pid_t pid, const std::string& dir) {
  Result r;
  int st = 0;
  // A tool that hangs is a failure, not a stuck test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t done = 0;
  while (pid > 0 && (done = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (pid > 0 && done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "still running after 30 s: killed";
    r.status = -1;
  } else if (done == pid) {
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }
  r.out = ReadFile(dir + "/.out");
  r.err = ReadFile(dir + "/.err");
  fs::remove(dir + "/.out");
  fs::remove(dir + "/.err");
  return r;
}

bool HaveFfmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

class ToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("koa-tools-" + std::to_string(getpid()));
    fs::create_directories(root_ + "/registry");
    setenv("KOA_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    for (const char* lib : {"KoaOutside.so", "KoaRequant.so", "KoaMkvStore.so", "KoaPictureIO.so"}) {
      Result r = Wait(Start({Bin("koa-regsvr"), Env("KOA_BUILD_DIR") + "/lib/" + lib}, root_), root_);
      ASSERT_EQ(r.status, 0) << lib << ": " << r.err;
    }
    // A small picture made by hand: 2x2, 24 bits per pixel.
    std::string bmp = {'B', 'M'};
    auto le32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto le16 = [&](uint16_t v) { bmp.append({static_cast<char>(v), static_cast<char>(v >> 8)}); };
    le32(54 + 16), le32(0), le32(54), le32(40), le32(2), le32(2), le16(1), le16(24), le32(0), le32(16);
    le32(2835), le32(2835), le32(0), le32(0);
    bmp += std::string("\x10\x20\x30\x40\x50\x60\0\0\x70\x80\x90\xA0\xB0\xC0\0\0", 16);
    WriteFile(root_ + "/in.bmp", bmp);
    mpeg_ = Env("KOA_SOURCE_DIR") + "/requant/tests/data/fields_ipb.m2v";
    if (HaveFfmpeg()) {
      mkv_ = root_ + "/in.mkv";
      const std::string cmd =
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
          "sine=sample_rate=48000 -t 2 -c:v mpeg4 -c:a aac '" +
          mkv_ + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    dir_ = root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  Result Run(const std::vector<std::string>& argv, const std::string& stdout_path = "") {
    return Wait(Start(argv, dir_, stdout_path), dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The two tools that write a file: the command line that writes out.
  struct Writer {
    const char* name;
    std::function<std::vector<std::string>(const std::string& out)> argv;
  };
  std::vector<Writer> Writers() const {
    std::vector<Writer> writers = {
        {"koa-requant",
         [](const std::string& out) {
           return std::vector<std::string>{Bin("koa-requant"), mpeg_, out, "--ratio", "0.7"};
         }},
        {"koa-picture", [](const std::string& out) {
           return std::vector<std::string>{Bin("koa-picture"), root_ + "/in.bmp", out};
         }}};
    if (!mkv_.empty())
      writers.push_back({"koa-mkvremux", [](const std::string& out) {
                           return std::vector<std::string>{Bin("koa-mkvremux"), mkv_, out};
                         }});
    return writers;
  }

  static std::string root_, mpeg_, mkv_;
  std::string dir_;
};
std::string ToolsTest::root_, ToolsTest::mpeg_, ToolsTest::mkv_;

TEST_F(ToolsTest, OutputsThatAreNotRegularFilesAreRefusedAndLeftAlone) {
  struct Kind {
    const char* name;
    std::function<bool(const std::string&)> make;
    bool (*is)(mode_t);
  } kinds[] = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; },
       [](mode_t m) { return S_ISFIFO(m); }},
      {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; },
       [](mode_t m) { return S_ISDIR(m); }},
      // The null device's own numbers; only root may make one.
      {"device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       [](mode_t m) { return S_ISCHR(m); }},
      {"link to a fifo",
       [](const std::string& p) {
         return mkfifo((p + ".target").c_str(), 0600) == 0 &&
                symlink((p + ".target").c_str(), p.c_str()) == 0;
       },
       [](mode_t m) { return S_ISLNK(m); }},
  };
  for (const Writer& w : Writers()) {
    for (const Kind& k : kinds) {
      const std::string out = Path(std::string(w.name) + "-" + k.name + ".png");
      if (!k.make(out)) {
        std::printf("[  SKIPPED ] %s into a %s: cannot make one here (%s)\n", w.name, k.name,
                    std::strerror(errno));
        continue;
      }
      Result r = Run(w.argv(out));
      EXPECT_NE(r.status, 0) << w.name << " " << k.name;
      EXPECT_NE(r.err.find("not a regular file"), std::string::npos)
          << w.name << " " << k.name << ": " << r.err;
      EXPECT_TRUE(k.is(ModeOf(out))) << w.name << " " << k.name;
    }
  }
  EXPECT_TRUE(Leftovers(dir_).empty());
}

TEST_F(ToolsTest, AnExistingOutputKeepsItsRightsAndALinkHasItsFileReplaced) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    const std::string priv = Path(std::string(w.name) + "-private.png");
    WriteFile(priv, "old");
    chmod(priv.c_str(), 0600);
    ASSERT_EQ(Run(w.argv(priv)).status, 0);
    EXPECT_EQ(ModeOf(priv) & 07777, 0600u);
    EXPECT_NE(ReadFile(priv), "old");

    // A link keeps pointing at its file, which gets the new contents.
    const std::string target = Path(std::string(w.name) + "-target.png"),
                      link = Path(std::string(w.name) + "-link.png");
    WriteFile(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(Run(w.argv(link)).status, 0);
    EXPECT_TRUE(S_ISLNK(ModeOf(link)));
    EXPECT_GT(ReadFile(target).size(), 3u);

    // A link to nothing is refused: the tool does not make up a file where it points.
    const std::string dangling = Path(std::string(w.name) + "-dangling.png");
    ASSERT_EQ(symlink(Path("nowhere.png").c_str(), dangling.c_str()), 0);
    Result r = Run(w.argv(dangling));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("nowhere.png")));
  }
  EXPECT_TRUE(Leftovers(dir_).empty());
}

// A link as output is followed only where an ordinary open through it would be: in a shared sticky
// folder (as /tmp) a link made by another user, not the folder's owner, is refused and its file left
// as it was. Giving a link to another user takes root.
TEST_F(ToolsTest, ALinkAnotherUserMadeInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kOther = 4242, kFolderOwner = 4343;
  struct Case {
    const char* name;
    mode_t folder;
    uid_t folderOwner, linkOwner;
    bool followed;
  } cases[] = {
      {"another user's link in a shared sticky folder", 01777, 0, kOther, false},
      {"the folder owner's link", 01777, kFolderOwner, kFolderOwner, true},
      {"the user's own link", 01777, kFolderOwner, 0, true},
      {"a shared folder that is not sticky", 0777, 0, kOther, true},
      {"a sticky folder only its owner writes", 01755, 0, kOther, true},
  };
  const std::string target = Path("root-owned.png");
  for (const Writer& w : Writers()) {
    for (const Case& c : cases) {
      // Every tool meets the refusal; the rule itself is shared, so one tool meets the rest.
      if (c.followed && std::strcmp(w.name, "koa-picture") != 0) continue;
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      const std::string folder = Path(std::string(w.name) + "-" + std::to_string(&c - cases));
      ASSERT_TRUE(fs::create_directory(folder));
      ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
      ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
      const std::string link = folder + "/out.png";
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
      WriteFile(target, "precious");
      Result r = Run(w.argv(link));
      if (c.followed) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(ReadFile(target), "precious");
      } else {
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("symbolic link another user made"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(target), "precious");
      }
      EXPECT_TRUE(S_ISLNK(ModeOf(link)));
      EXPECT_TRUE(Leftovers(folder).empty());
    }
  }
  // Such a link as a folder on the way is not followed either, whatever the links after it: here
  // S/b is another user's link to a folder of its own, where out.png is a link to our file.
  const std::string shared = Path("S"), theirs = Path("theirs");
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(fs::create_directory(theirs));
  ASSERT_EQ(symlink(theirs.c_str(), (shared + "/b").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/b").c_str(), kOther, kOther), 0);
  ASSERT_EQ(symlink(target.c_str(), (theirs + "/out.png").c_str()), 0);
  ASSERT_EQ(lchown((theirs + "/out.png").c_str(), kOther, kOther), 0);
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(std::string(w.name) + ": a link on the way");
    WriteFile(target, "precious");
    Result r = Run(w.argv(shared + "/b/out.png"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("leads through " + shared + "/b, which is a symbolic link another user made"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_TRUE(Leftovers(theirs).empty());
  }
}

TEST_F(ToolsTest, AnInterruptedWriteLeavesNoTemporaryFile) {
  // Inputs long enough to be stopped in the middle: the stream fixture many times over, and a
  // Matroska file of 30 seconds.
  const std::string one = ReadFile(mpeg_);
  std::string many;
  for (int i = 0; i < 300; ++i) many += one;
  const std::string m2v = Path("long.m2v");
  WriteFile(m2v, many);
  struct Job {
    std::string name;
    std::vector<std::string> argv;
    size_t temps;  // temporary files there are once the writing is under way
  };
  std::vector<Job> jobs;
  for (int sig : {SIGINT, SIGTERM})
    jobs.push_back({"koa-requant " + std::to_string(sig),
                    {Bin("koa-requant"), m2v, Path("out" + std::to_string(sig) + ".m2v"), "--ratio", "0.6"},
                    1});
  if (!mkv_.empty()) {
    const std::string mkv = Path("long.mkv");
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=sample_rate=48000 -t 30 -c:v mpeg4 -c:a aac '" +
        mkv + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The tool's own temporary file, and the one the library writes before renaming it onto that.
    jobs.push_back(
        {"koa-mkvremux " + std::to_string(SIGTERM), {Bin("koa-mkvremux"), mkv, Path("out.mkv")}, 2});
  }
  for (const Job& job : jobs) {
    const int sig = std::stoi(job.name.substr(job.name.find(' ') + 1));
    const pid_t pid = Start(job.argv, dir_);
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      seen = Leftovers(dir_).size() >= job.temps;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(seen) << job.name << ": the temporary files never appeared";
    kill(pid, sig);
    Result r = Wait(pid, dir_);
    if (r.status == 0) {
      std::printf("[  SKIPPED ] %s: the signal came after the run had finished\n", job.name.c_str());
      continue;
    }
    EXPECT_EQ(r.status, 128 + sig) << job.name;
    EXPECT_TRUE(Leftovers(dir_).empty()) << job.name;
    EXPECT_FALSE(fs::exists(job.argv[2])) << job.name;
  }
  if (mkv_.empty()) return;
  // SIGKILL cannot be caught: the temporaries stay until the next run to the same output removes
  // those of processes that are gone. One of a live process (this test's) is not touched.
  const std::string out = Path("killed.mkv");
  const pid_t pid = Start({Bin("koa-mkvremux"), Path("long.mkv"), out}, dir_);
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    seen = Leftovers(dir_).size() >= 2;
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(seen);
  kill(pid, SIGKILL);
  const Result killed = Wait(pid, dir_);
  if (killed.status == 0) GTEST_SKIP() << "the run had finished before the kill";
  ASSERT_GE(Leftovers(dir_).size(), 2u);
  const std::string live = out + ".tmp." + std::to_string(getpid());
  WriteFile(live, "x");
  const Result again = Run({Bin("koa-mkvremux"), mkv_, out});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Leftovers(dir_), std::vector<std::string>{live});
  fs::remove(live);
}

TEST_F(ToolsTest, RequantInputsThatAreNotVideoStreamsAreRefused) {
  std::string noise(65536, 0);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    const char* says;  // null: the container's name and the way out of it
  };
  std::vector<Case> cases = {
      {"empty", [](const std::string& p) { WriteFile(p, ""); }, "empty"},
      {"noise", [&](const std::string& p) { WriteFile(p, noise); }, "no sequence header"},
      {"zeros", [](const std::string& p) { WriteFile(p, std::string(1 << 20, '\0')); }, "no sequence header"},
      // 3 GB, sparse: refused by its size before a byte of it is read.
      {"huge",
       [](const std::string& p) {
         WriteFile(p, "");
         ASSERT_EQ(truncate(p.c_str(), 3LL << 30), 0);
       },
       "too large"},
      // Read, it would wait for a writer for ever.
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "is a folder"},
      // A sequence header and then noise: no picture to requantise (the run would give nothing).
      {"header-noise",
       [&](const std::string& p) {
         const std::string es = ReadFile(mpeg_);
         WriteFile(p, es.substr(0, es.find(std::string("\0\0\1\xB8", 4))) + noise + noise);
       },
       "is not an MPEG-1/MPEG-2 video stream: no picture follows its sequence header"},
  };
  // The video stream in a program stream and in a transport stream: refused by name, with the way
  // to its video elementary stream.
  if (HaveFfmpeg())
    for (const char* format : {"vob", "mpegts"})
      cases.push_back({format,
                       [format](const std::string& p) {
                         const std::string cmd = "ffmpeg -nostdin -v error -y -fflags +genpts -i '" + mpeg_ +
                                                 "' -c copy -f " + format + " '" + p + "'";
                         ASSERT_EQ(std::system(cmd.c_str()), 0);
                       },
                       nullptr});
  // MPEG audio alone, bare and in a program stream: no video to point the way to.
  if (HaveFfmpeg())
    for (const auto& [format, says] : {std::pair<const char*, const char*>{"mp2", "no sequence header"},
                                       {"mpeg", "is an MPEG program stream without a video stream"}})
      cases.push_back({std::string("audio-") + format,
                       [format](const std::string& p) {
                         const std::string cmd = std::string(
                                                     "ffmpeg -nostdin -v error -y -f lavfi -i "
                                                     "sine=f=440:sample_rate=48000 -t 1 -c:a mp2 -f ") +
                                                 format + " '" + p + "'";
                         ASSERT_EQ(std::system(cmd.c_str()), 0);
                       },
                       says});
  for (const Case& c : cases) {
    const std::string in = Path(c.name), out = Path(c.name + ".out");
    c.make(in);
    const std::string says = c.says ? c.says
                                    : in + " is an MPEG " + (c.name == "vob" ? "program" : "transport") +
                                          " stream: give its video elementary stream, e.g. ffmpeg -i " + in +
                                          " -map 0:v -c copy -f mpeg2video OUT";
    const auto t0 = std::chrono::steady_clock::now();
    Result r = Run({Bin("koa-requant"), in, out, "--ratio", "0.7"});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.name;
    fs::remove(in);
  }
}

TEST_F(ToolsTest, ARatioOfOneOrMoreCopiesTheStreamUnchanged) {
  const std::string in = ReadFile(mpeg_);
  for (const char* ratio : {"1", "1.5", "0.5"}) {
    const std::string out = Path(std::string("out") + ratio);
    Result r = Run({Bin("koa-requant"), mpeg_, out, "--ratio", ratio});
    ASSERT_EQ(r.status, 0) << ratio << ": " << r.err;
    if (std::strtod(ratio, nullptr) >= 1) {
      EXPECT_EQ(ReadFile(out), in) << ratio;
      EXPECT_NE(r.out.find("ratio=1.000000"), std::string::npos) << r.out;
    } else {
      EXPECT_LT(ReadFile(out).size(), in.size() * 0.8) << ratio;
    }
  }
}

// A stream coded at the coarsest quantiser gives nothing to take away: whatever is asked, the
// output is the stream itself (it was rewritten, with a sequence end code added).
TEST_F(ToolsTest, AStreamThatCannotShrinkIsCopiedUnchanged) {
  const std::string in = Path("top.m2v"), out = Path("top.out.m2v");
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i "
      "'testsrc2=size=352x288:rate=25,noise=alls=60:allf=t:all_seed=5' -t 0.5 "
      "-c:v mpeg2video -qscale:v 31 -qmin 31 -g 12 -bf 2 -f mpeg2video '" +
      in + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Result r = Run({Bin("koa-requant"), in, out, "--ratio", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = ReadFile(in), got = ReadFile(out);
  EXPECT_TRUE(got == bytes) << got.size() << " bytes written of " << bytes.size();
  EXPECT_NE(r.err.find("the ratio 0.5 cannot be reached: 1.000 is the nearest this stream gives"),
            std::string::npos)
      << r.err;
}

TEST_F(ToolsTest, PictureInputsThatCannotBeLoadedSayWhy) {
  // A FIFO with a writer: refused at once, not read twice (the second open would wait for ever).
  const std::string fifo = Path("pipe.bmp");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  // Wider than the most the picture layer loads (2^20 pixels a side).
  std::string huge = ReadFile(root_ + "/in.bmp");
  huge[18] = 0, huge[19] = 0, huge[20] = 0x20, huge[21] = 0;  // 2 M pixels wide
  WriteFile(Path("huge.bmp"), huge);
  WriteFile(Path("text.bmp"), "just some words\n");
  // Headers of the library's own formats naming 20000 pixels a side, over the most a load takes.
  auto le16 = [](std::string& s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); };
  auto be32 = [](std::string& s, uint32_t v) {
    for (int b = 24; b >= 0; b -= 8) s += char(v >> b & 0xFF);
  };
  std::string pcx = std::string("\x0a\x05\x01\x08", 4) + std::string(4, '\0');
  le16(pcx, 19999), le16(pcx, 1);
  pcx.resize(65, '\0');
  pcx += '\x03';
  le16(pcx, 20000);
  pcx.resize(128 + 64, '\0');
  std::string tga = std::string("\0\0\x02", 3) + std::string(9, '\0');
  le16(tga, 20000), le16(tga, 1);
  tga += std::string("\x18\0", 2) + std::string(64, '\0');
  std::string ras;
  for (uint32_t v : {0x59A66A95u, 20000u, 1u, 24u, 60000u, 1u, 0u, 0u}) be32(ras, v);
  std::string psd = std::string("8BPS\0\x01", 6) + std::string(6, '\0') + std::string("\0\x03", 2);
  be32(psd, 20000), be32(psd, 20000);
  psd += std::string("\0\x08\0\x03", 4) + std::string(14, '\0');
  for (const auto& [name, bytes] :
       {std::pair{"huge.pcx", pcx}, {"huge.tga", tga}, {"huge.ras", ras}, {"huge.psd", psd}}) {
    WriteFile(Path(name), bytes);
  }
  const struct {
    std::string in;
    const char* says;
  } cases[] = {{fifo, "FIFO"},
               {Path("huge.bmp"), "larger than"},
               {Path("huge.pcx"), "larger than"},
               {Path("huge.tga"), "larger than"},
               {Path("huge.ras"), "larger than"},
               {Path("huge.psd"), "larger than"},
               {Path("text.bmp"), "not a picture format"}};
  for (const auto& c : cases) {
    for (bool info : {true, false}) {
      const std::vector<std::string> argv =
          info ? std::vector<std::string>{Bin("koa-picture"), "--info", c.in}
               : std::vector<std::string>{Bin("koa-picture"), c.in, Path("o.png")};
      Result r = Run(argv);
      EXPECT_EQ(r.status, 1) << c.in;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.in << ": " << r.err;
    }
  }
  close(keep);
  EXPECT_FALSE(fs::exists(Path("o.png")));
  // The metadata of a file that is not there is an error too; the files that are there still print.
  Result r = Run({Bin("koa-picture"), "--metadata", Path("missing.jpg"), root_ + "/in.bmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.jpg: No such file"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("missing.jpg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("== " + root_ + "/in.bmp\n<MetaData>"), std::string::npos) << r.out;
  // Bytes that are no picture have no metadata: an error, not an empty record.
  std::string noise(5000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(Path("noise.jpg"), noise);
  r = Run({Bin("koa-picture"), "--metadata", Path("noise.jpg")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("noise.jpg: cannot be loaded: not a picture format"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("<MetaData>"), std::string::npos) << r.out;
}

// A save onto a full disk says so, in every format, and leaves nothing. The disk is a small file
// system of its own in a private mount namespace, which takes root.
TEST_F(ToolsTest, APictureSavedOntoAFullDiskSaysTheDiskIsFull) {
  if (geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a mount namespace";
  // 400 x 400 pixels of noise: no format packs it into the 64 kB there are.
  std::string bmp = ReadFile(root_ + "/in.bmp").substr(0, 54);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(v >> (8 * i));
  };
  put32(2, 54 + 400 * 400 * 3), put32(18, 400), put32(22, 400), put32(34, 400 * 400 * 3);
  uint32_t seed = 1;
  for (int i = 0; i < 400 * 400 * 3; ++i)
    bmp += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  WriteFile(Path("noise.bmp"), bmp);
  const std::string disk = Path("disk");
  fs::create_directories(disk);
  for (const char* ext : {"png", "bmp", "tga", "tif", "jpg"}) {
    const std::string out = disk + "/o." + ext;
    Result r = Run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs -o size=64k tmpfs " + disk + " && " + Bin("koa-picture") + " " +
                        Path("noise.bmp") + " " + out + "; rc=$?; ls -A " + disk + "; exit $rc"});
    EXPECT_EQ(r.status, 1) << ext;
    EXPECT_NE(r.err.find(out + ": cannot be saved: the disk is full"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << ext << ": left on the disk";
  }
}

TEST_F(ToolsTest, FileNamesThatAreNotUtf8KeepTheirBytes) {
  const std::string in = Path("in\xff.bmp"), out = Path("out\xfe\xe9.png");
  fs::copy_file(root_ + "/in.bmp", in);
  Result r = Run({Bin("koa-picture"), in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(out));
  r = Run({Bin("koa-picture"), "--info", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("width 2"), std::string::npos);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string()[0] != '.';
  EXPECT_EQ(entries, 2u);  // nothing saved under another name
  if (mkv_.empty()) KOA_MISSING_TOOL("ffmpeg is not installed: the Matroska part is skipped");
  const std::string mkv = Path("m\xff.mkv");
  fs::copy_file(mkv_, mkv);
  r = Run({Bin("koa-mkvdump"), mkv});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Run({Bin("koa-mkvdump"), mkv_}).out);
}

TEST_F(ToolsTest, DamagedMatroskaFilesAndBadArgumentsAreErrors) {
  if (mkv_.empty()) KOA_MISSING_TOOL("ffmpeg is not installed");
  const std::string whole = ReadFile(mkv_);
  Result r = Run({Bin("koa-mkvdump"), mkv_});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 50);
  // Damaged sizes, each rewritten as an 8-byte number (the bytes after it move on): the first
  // cluster's runs past the end of the file, and its first block's one byte past that cluster.
  const auto vint_length = [](char lead) {
    int len = 1;
    while (len < 8 && !(static_cast<unsigned char>(lead) & (0x80 >> (len - 1)))) ++len;
    return len;
  };
  const auto vint_value = [&](const std::string& s, size_t at) {
    const int len = vint_length(s[at]);
    uint64_t v = static_cast<unsigned char>(s[at]) & (0xFF >> len);
    for (int i = 1; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  const auto resized = [&](size_t element, uint64_t size) {
    const size_t field = element + vint_length(whole[element]);
    std::string wide(1, '\x01');
    for (int i = 6; i >= 0; --i) wide.push_back(static_cast<char>(size >> (8 * i)));
    return whole.substr(0, field) + wide + whole.substr(field + vint_length(whole[field]));
  };
  const size_t cluster = whole.find("\x1F\x43\xB6\x75");
  ASSERT_NE(cluster, std::string::npos);
  const size_t cluster_data = cluster + 4 + vint_length(whole[cluster + 4]);
  const size_t cluster_end = cluster_data + vint_value(whole, cluster + 4);
  WriteFile(Path("overrun.mkv"), resized(cluster, whole.size()));
  size_t block = cluster_data;  // the cluster's children up to its first SimpleBlock
  while (static_cast<unsigned char>(whole[block]) != 0xA3) {
    const size_t field = block + vint_length(whole[block]);
    block = field + vint_length(whole[field]) + vint_value(whole, field);
    ASSERT_LT(block, cluster_end);
  }
  WriteFile(Path("block.mkv"), resized(block, cluster_end - (block + 1 + 8) + 1));
  // The same block two bytes longer in its own size field: the cluster still fits, its rest is lost.
  std::string grown = whole;
  const size_t size_end = block + 1 + vint_length(whole[block + 1]) - 1;
  grown[size_end] = static_cast<char>(static_cast<unsigned char>(grown[size_end]) + 2);
  WriteFile(Path("grown.mkv"), grown);
  WriteFile(Path("cut3000.mkv"), whole.substr(0, 3000));
  WriteFile(Path("half.mkv"), whole.substr(0, whole.size() / 2));
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{Path("cut3000.mkv")}, "past the end"},
      {{Path("half.mkv")}, "past the end"},
      {{Path("overrun.mkv")}, "past the end of the file"},
      {{Path("block.mkv")}, "that holds it"},
      {{Path("grown.mkv")}, "damaged"},
      {{mkv_, "--track", "abc"}, "track number"},
      {{mkv_, "--track", "99"}, "no track 99"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Bin("koa-mkvdump")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    r = Run(argv);
    EXPECT_NE(r.status, 0) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << ": " << r.err;
  }
  // An EBML header of unknown size is refused, and nothing libebml made of it is lost (under the
  // checked build the leak checker would speak).
  WriteFile(Path("open_head.mkv"),
            std::string("\x1A\x45\xDF\xA3\xFF\x42\x82\x88matroska\x18\x53\x80\x67\x01", 17) +
                std::string(7, '\xFF') + std::string(1024, '\x42'));
  r = Run({Bin("koa-mkvdump"), Path("open_head.mkv")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("not a readable Matroska or WebM file"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
  // A FIFO is refused at once, not waited on.
  ASSERT_EQ(mkfifo(Path("fifo.mkv").c_str(), 0600), 0);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{Bin("koa-mkvdump"), Path("fifo.mkv")},
        {Bin("koa-mkvremux"), Path("fifo.mkv"), Path("from-fifo.mkv")}}) {
    r = Run(argv);
    EXPECT_EQ(r.status, 1) << argv[0];
    EXPECT_NE(r.err.find("not a regular file or a block device"), std::string::npos) << r.err;
  }
  // What a cut file still holds is given.
  r = Run({Bin("koa-mkvdump"), Path("half.mkv")});
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 10);
  // A remux of what a damaged file still holds is written, but says where it lost the rest (status 3).
  for (const char* damaged : {"grown.mkv", "half.mkv"}) {
    r = Run({Bin("koa-mkvremux"), Path(damaged), Path(std::string("remux-") + damaged)});
    EXPECT_EQ(r.status, 3) << damaged << ": " << r.err;
    EXPECT_NE(r.err.find(Path(damaged) + ": the "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(Path(std::string("remux-") + damaged))) << damaged;
    int frames = 0;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "frames=%d", &frames), 1) << r.out;
    EXPECT_LT(frames, 50) << damaged;  // 2 s at 25 frames a second in the whole file
  }
}

TEST_F(ToolsTest, WriteErrorsOnStandardOutputAreErrors) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  ASSERT_EQ(Run({Bin("koa-picture"), root_ + "/in.bmp", Path("p.png")}).status, 0);
  std::vector<std::vector<std::string>> cases = {
      {Bin("koa-picture"), "--info", Path("p.png")},
      {Bin("koa-requant"), mpeg_, Path("r.m2v"), "--ratio", "0.7"},
  };
  if (!mkv_.empty()) cases.push_back({Bin("koa-mkvdump"), mkv_});
  for (const auto& argv : cases) {
    Result r = Run(argv, "/dev/full");
    EXPECT_EQ(r.status, 1) << argv[0];
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << argv[0] << ": " << r.err;
  }
}

// Servers register under HKEY_CLASSES_ROOT: a failure names that root and why, and leaves no empty
// database behind. The folder is a file system of its own (read-only, or full) in a private mount
// namespace, which takes root.
TEST_F(ToolsTest, RegistrationSaysInWordsWhatFailed) {
  const std::string registry = Path("registry"), library = Env("KOA_BUILD_DIR") + "/lib/KoaOutside.so";
  const bool mounts = geteuid() == 0 && std::system("unshare -m --propagation private true 2>/dev/null") == 0;
  struct Case {
    const char* name;
    std::string setup;  // shell commands run in the folder's namespace before koa-regsvr
    const char* says;
    bool mounted;
  } cases[] = {
      {"a damaged database", "printf '%4096s' x > " + registry + "/HKEY_CLASSES_ROOT.db", "corrupt", false},
      {"a read-only file system", "mount -t tmpfs -o ro,size=64k tmpfs " + registry, "read-only", true},
      {"a full disk",
       "mount -t tmpfs -o size=16k tmpfs " + registry + " && cat /dev/zero > " + registry + "/fill",
       "the disk is full", true},
      {"a full disk under a registry",
       "mount -t tmpfs -o size=256k tmpfs " + registry + " && KOA_REGISTRY_DIR=" + registry + " " +
           Bin("koa-regsvr") + " " + Env("KOA_BUILD_DIR") +
           "/lib/KoaRequant.so >/dev/null && cat /dev/zero > " + registry + "/fill",
       "the disk is full", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mounted && !mounts) {
      std::printf("[  SKIPPED ] %s: needs root and a mount namespace\n", c.name);
      continue;
    }
    fs::remove_all(registry);
    fs::create_directories(registry);
    const std::string script = c.setup + " 2>/dev/null; KOA_REGISTRY_DIR=" + registry + " " +
                               Bin("koa-regsvr") + " " + library + "; rc=$?; echo \"empty:$(find " +
                               registry + " -type f -empty)\"; exit $rc";
    std::vector<std::string> argv = {"/bin/sh", "-c", script};
    if (c.mounted) argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "--propagation", "private"});
    Result r = Run(argv);
    EXPECT_NE(r.out.find("empty:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("koa-regsvr: HKEY_CLASSES_ROOT in " + registry + " cannot be written"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("HKEY_LOCAL_MACHINE"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("HKEY_CURRENT_USER"), std::string::npos) << r.err;
  }
}

}  // namespace
