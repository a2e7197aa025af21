// Two processes write into one key at the same moment, over and over: nothing may be lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/win32/registry/registry.h"
#include "platform/win32/registry/tests/temp_registry.h"

namespace koa::registry {
namespace {

using TwoProcessTest = TempRegistry;

constexpr int kWrites = 150;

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

TEST_F(TwoProcessTest, ConcurrentWritersLoseNothing) {
  // The parent uses the registry before forking: the children must not inherit anything stale.
  ASSERT_EQ(SetString(Root::CurrentUser, "Shared", "before", "fork"), Status::Ok);

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      close(start[1]);
      _exit(Writer(p == 0 ? 'a' : 'b', start[0]));
    }
  }
  close(start[0]);
  ASSERT_EQ(write(start[1], "gg", 2), 2);  // both start at once
  close(start[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  EXPECT_EQ(GetString(Root::CurrentUser, "Shared", "before").value, "fork");
  EXPECT_EQ(SubKeyNames(Root::CurrentUser, "Shared").value.size(), 5u);
  int found = 0;
  for (int r = 0; r < 5; ++r) {
    Key key = Key::Open(Root::CurrentUser, "Shared\\Race" + std::to_string(r)).value;
    EXPECT_EQ(key.Values().value.size(), 2u * kWrites / 5 + 1);
    for (int i = r; i < kWrites; i += 5) {
      for (char tag : {'a', 'b'}) {
        std::string name = std::string(1, tag) + std::to_string(i);
        Result<std::string> v = key.GetString(name);
        found += v.ok() && v.value == name + "-data";
      }
    }
    uint32_t last = key.GetDword("last").value;
    EXPECT_TRUE(last == 'a' || last == 'b');
  }
  EXPECT_EQ(found, 2 * kWrites);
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
