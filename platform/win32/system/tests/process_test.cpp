/*
 * Tests for starting and ending child processes, and for TitleRegistry, whose markers are files in
 * a folder named by process id that hold the process's start time and then a title. Process::Start
 * takes an argument vector plus extra environment entries, Wait takes a timeout and optionally a
 * clock, and Terminate signals only a child that is still running. ForkPublisher makes forked
 * children that publish markers, so EndProcessesWithTitle can be checked against real processes
 * that keep running, exit in time or are killed.
 */
#include "platform/win32/system/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/win32/system/files.h"
#include "platform/win32/system/instance.h"

namespace koa::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "koa_proc_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Process, ArgumentsArriveWholeAndNothingIsInterpreted) {
  TempDir d;
  // The name holds spaces, a semicolon, a $(x), backticks and quotes; the folder count of one
  // shows that touch got it as a single argument and nothing else was created.
  const std::string odd = (d.path / "a b; touch $(x) `y` 'q'").string();
  auto p = Process::Start({"touch", odd});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(10s));
  EXPECT_TRUE(WIFEXITED(*p->Status()) && WEXITSTATUS(*p->Status()) == 0);
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  EXPECT_FALSE(Process::Start({"/no/such/program"}));
  EXPECT_FALSE(Process::Start({}));
}

// The child sees our environment with the given variables set or replaced, and ours is unchanged.
TEST(Process, EnvironmentEntriesSetOrReplaceTheChildsVariables) {
  TempDir d;
  const fs::path out = d.path / "env";
  setenv("KOA_PROC_KEPT", "kept", 1);
  setenv("KOA_PROC_SET", "old", 1);
  // The output path reaches the script as $0 instead of being pasted into it; "KOA_PROC_NEW=a=b"
  // splits at its first "=", so the value is "a=b".
  auto p =
      Process::Start({"sh", "-c", "env > \"$0\"", out.string()}, {"KOA_PROC_SET=new", "KOA_PROC_NEW=a=b"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(10s));
  std::ifstream f(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);)
    if (l.rfind("KOA_PROC_", 0) == 0) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"KOA_PROC_KEPT=kept", "KOA_PROC_NEW=a=b", "KOA_PROC_SET=new"}));
  EXPECT_STREQ(getenv("KOA_PROC_SET"), "old");
  unsetenv("KOA_PROC_KEPT");
  unsetenv("KOA_PROC_SET");
}

TEST(Process, TerminateEndsOnlyOurRunningChild) {
  auto p = Process::Start({"sleep", "30"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Running());
  // A virtual wait gives up without sleeping for real.
  ManualClock clock;
  const auto real0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->Wait(60s, clock));
  EXPECT_LT(std::chrono::steady_clock::now() - real0, 10s);
  EXPECT_TRUE(p->Terminate());
  ASSERT_TRUE(p->Wait(10s));
  EXPECT_TRUE(WIFSIGNALED(*p->Status()));
  // Ended already: nothing is signalled, whatever process may hold the number now.
  EXPECT_FALSE(p->Terminate());
  auto q = Process::Start({"true"});
  ASSERT_TRUE(q && q->Wait(10s));
  // q has exited and been reaped by Wait, and a default Process has no child, so neither sends a
  // signal.
  EXPECT_FALSE(q->Terminate());
  EXPECT_FALSE(Process().Terminate());
}

TEST(Process, LinksThatLookLikeOptionsAreRefused) {
  // A link starting with "--" could be read as an option by the opener, so OpenLink fails for it.
  EXPECT_FALSE(OpenLink("--help"));
}

// The instance marker: a forked copy of this test program publishes a title and waits.
pid_t ForkPublisher(const std::string& folder, const std::string& title, bool exit_soon) {
  // The child publishes the title, exiting with 3 if it cannot, then either exits after 0.3 s or
  // waits in pause until a signal ends it; the parent polls up to 500 times, 2 ms apart, for the
  // marker and returns the pid either way.
  const pid_t pid = ::fork();
  if (pid == 0) {
    TitleRegistry reg(folder);
    if (!reg.Publish(title)) ::_exit(3);
    if (exit_soon) {
      ::usleep(300 * 1000);
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  // Wait until the file is there.
  for (int i = 0; i < 500 && !fs::exists(folder + "/" + std::to_string(pid)); ++i) ::usleep(2000);
  return pid;
}

TEST(TitleRegistry, EndsOnlyATerminatingCopyOfThisProgramOfThisUser) {
  TempDir d;
  const std::string folder = d.path.string();
  const std::string kTerm = "KOA Disc Twin - Terminating...";
  TitleRegistry mine(folder);
  ASSERT_TRUE(mine.Publish(kTerm));
  const pid_t running = ForkPublisher(folder, "KOA Disc Twin", false);
  const pid_t ending = ForkPublisher(folder, kTerm, false);
  // Another program with a forged marker, and a marker whose process is gone.
  auto other = Process::Start({"sleep", "30"});
  ASSERT_TRUE(other);
  // A marker holds the start time and then the title; this one carries the other process's true
  // start time.
  std::ofstream(d.path / std::to_string(other->Pid())) << *TitleRegistry::StartTime(other->Pid()) << "\n"
                                                       << kTerm << "\n";
  std::ofstream(d.path / "999999999") << "1\n" << kTerm << "\n";
  // The same pid with another start time (a reused number).
  const pid_t reused = ForkPublisher(folder, "x", false);
  // The fork's marker is overwritten with a start time that does not match the process, as if its
  // pid had been reused, so it must not be ended.
  std::ofstream(d.path / std::to_string(reused)) << "12345\n" << kTerm << "\n";

  EXPECT_EQ(mine.Find(kTerm), std::vector<pid_t>{ending});  // never itself
  ManualClock clock;
  EXPECT_EQ(mine.EndProcessesWithTitle(kTerm, 5s, clock), 1);
  // ending never exits by itself, so the manual clock must have run through the whole grace time
  // before it was killed with SIGKILL.
  EXPECT_GE(clock.Now() - ManualClock().Now(), 5s);  // the grace time was given first
  int st = 0;
  ASSERT_EQ(::waitpid(ending, &st, 0), ending);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_TRUE(other->Running());
  EXPECT_EQ(::waitpid(running, &st, WNOHANG), 0);
  EXPECT_EQ(::waitpid(reused, &st, WNOHANG), 0);
  EXPECT_FALSE(fs::exists(d.path / "999999999"));  // stale marker cleaned
  ::kill(running, SIGKILL);
  ::kill(reused, SIGKILL);
  ::waitpid(running, &st, 0);
  ::waitpid(reused, &st, 0);
  other->Terminate();
}

TEST(TitleRegistry, ATerminatingCopyThatFinishesInTimeIsNotKilled) {
  TempDir d;
  const std::string folder = d.path.string();
  const std::string kTerm = "KOA Disc Twin - Terminating...";
  TitleRegistry mine(folder);
  const pid_t ending = ForkPublisher(folder, kTerm, true);
  // The child exits after about 0.3 s, well inside the 10 s grace time, so it is counted but ends
  // with status 0 instead of being killed.
  EXPECT_EQ(mine.EndProcessesWithTitle(kTerm, 10s, CurrentClock()), 1);
  int st = 0;
  ASSERT_EQ(::waitpid(ending, &st, 0), ending);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(TitleRegistry, WithdrawRemovesTheMarker) {
  TempDir d;
  {
    TitleRegistry reg(d.path.string());
    ASSERT_TRUE(reg.Publish("KOA Disc Twin"));
    ASSERT_TRUE(reg.Publish("KOA Disc Twin - Terminating..."));
    EXPECT_TRUE(fs::exists(d.path / std::to_string(::getpid())));
  }
  // Leaving the scope destroys reg, which removes its marker; the second Publish reused the same
  // pid-named file.
  EXPECT_FALSE(fs::exists(d.path / std::to_string(::getpid())));
}

}  // namespace
}  // namespace koa::sys
