// Processes write into the same keys at the same moment, over and over, while another reads: nothing
// may be lost and no write may fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win32/registry/registry.h"
#include "platform/win32/registry/tests/temp_registry.h"

namespace koa::registry {
namespace {

using TwoProcessTest = TempRegistry;

constexpr int kWrites = 35;
constexpr int kWriters = 8;

// Each writer creates the shared key itself (both race to create it), then writes its own values
// and also overwrites one value both share.
int Writer(char tag, int startFd) {
  char go;
  if (read(startFd, &go, 1) != 1) return 2;
  for (int i = 0; i < kWrites; ++i) {
    Result<Key> key = Key::Create(Root::CurrentUser, "Shared\\Race" + std::to_string(i % 5));
    if (!key) return 3;
    std::string name = std::string(1, tag) + std::to_string(i);
    if (key.value.SetString(name, name + "-data") != Status::Ok) return 4;
    if (key.value.SetDword("last", static_cast<uint32_t>(tag)) != Status::Ok) return 5;
  }
  return 0;
}

// Reads the shared keys over and over until told to stop; 0 when every read answered.
int Reader(int stopFd) {
  for (;;) {
    for (int r = 0; r < 5; ++r) {
      Result<Key> key = Key::Open(Root::CurrentUser, "Shared\\Race" + std::to_string(r));
      if (!key && key.status != Status::NotFound) return 6;
      if (key && !key.value.Values()) return 7;
    }
    char c;
    if (read(stopFd, &c, 1) == 0) return 0;  // the parent closed the pipe
  }
}

TEST_F(TwoProcessTest, ConcurrentWritersLoseNothing) {
  // The parent uses the registry before forking: the children must not inherit anything stale.
  ASSERT_EQ(SetString(Root::CurrentUser, "Shared", "before", "fork"), Status::Ok);

  int start[2], stop[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe2(stop, O_NONBLOCK), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p <= kWriters; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      close(stop[1]);
      _exit(p == kWriters ? Reader(stop[0]) : Writer(static_cast<char>('a' + p), start[0]));
    }
    pids.push_back(pid);
  }
  close(start[0]);
  close(stop[0]);
  ASSERT_EQ(write(start[1], std::string(kWriters, 'g').data(), kWriters), kWriters);  // all start at once
  close(start[1]);
  for (int p = 0; p <= kWriters; ++p) {
    if (p == kWriters) close(stop[1]);  // the writers are done: the reader stops
    int status = 0;
    ASSERT_EQ(waitpid(pids[p], &status, 0), pids[p]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (p == kWriters ? "reader" : "writer");
  }

  EXPECT_EQ(GetString(Root::CurrentUser, "Shared", "before").value, "fork");
  EXPECT_EQ(SubKeyNames(Root::CurrentUser, "Shared").value.size(), 5u);
  int found = 0;
  for (int r = 0; r < 5; ++r) {
    Key key = Key::Open(Root::CurrentUser, "Shared\\Race" + std::to_string(r)).value;
    EXPECT_EQ(key.Values().value.size(), size_t{kWriters} * kWrites / 5 + 1);
    for (int i = r; i < kWrites; i += 5) {
      for (int w = 0; w < kWriters; ++w) {
        std::string name = std::string(1, static_cast<char>('a' + w)) + std::to_string(i);
        Result<std::string> v = key.GetString(name);
        found += v.ok() && v.value == name + "-data";
      }
    }
    uint32_t last = key.GetDword("last").value;
    EXPECT_TRUE(last >= 'a' && last < 'a' + kWriters);
  }
  EXPECT_EQ(found, kWriters * kWrites);
}

TEST_F(TwoProcessTest, ThreadsOfOneProcessLoseNothingEither) {
  auto writer = [](char tag, int* failures) {
    for (int i = 0; i < 60; ++i) {
      std::string name = std::string(1, tag) + std::to_string(i);
      if (SetString(Root::LocalMachine, "Threads", name, name) != Status::Ok) ++*failures;
    }
  };
  int failures[2] = {0, 0};
  std::thread a(writer, 'a', &failures[0]), b(writer, 'b', &failures[1]);
  a.join();
  b.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  EXPECT_EQ(Key::Open(Root::LocalMachine, "Threads").value.Values().value.size(), 120u);
}

}  // namespace
}  // namespace koa::registry
