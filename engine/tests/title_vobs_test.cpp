// The title VOBs of a pass that is thrown away: what cannot be removed never ends up in the copy.
#include "engine/dvd/title_vobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "engine/dvd/pack.h"

namespace koa::engine {
namespace {

namespace fs = std::filesystem;

// Writes and closes for real; the removal of a file named in `stuck` fails that many times.
class FileJob final : public JobControl {
 public:
  void Checkpoint() override {}
  void WriteAll(int fd, const void* data, size_t size) override {
    ASSERT_EQ(::write(fd, data, size), static_cast<ssize_t>(size));
  }
  void CloseOutput(OutputFile& file) override { ASSERT_EQ(::close(file.Release()), 0); }
  bool RemoveOutput(const OutputPath& path) override {
    auto it = stuck.find(path.Name());
    if (it != stuck.end() && it->second > 0) {
      --it->second;
      errno = EBUSY;
      return false;
    }
    return ::unlinkat(path.Dir(), path.Name().c_str(), 0) == 0 || errno == ENOENT;
  }
  void SetTotal(uint64_t) override {}
  void AddDone(uint64_t) override {}
  void ReportState(long) override {}
  void ReportBadSectors(int, int, const std::vector<uint32_t>&) override {}
  std::map<std::string, int> stuck;
};

constexpr int kAlways = 1000;

TEST(TitleVobs, APassThrownAwayLeavesNothingInTheCopy) {
  const struct Case {
    const char* what;
    std::vector<int> passes;  // sectors each pass writes (one sector a file)
    std::map<std::string, int> stuck;
    bool fails;
  } cases[] = {
      {"removed", {3, 1}, {}, false},
      {"written over where it cannot be removed", {3, 3}, {{"VTS_01_2.VOB", kAlways}}, false},
      {"removed at the end where the last pass did not write over it", {3, 2}, {{"VTS_01_3.VOB", 1}}, false},
      {"a stray piece that cannot be removed fails the copy", {3, 2}, {{"VTS_01_3.VOB", kAlways}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::path(::testing::TempDir()) / ("title-vobs-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    FileJob job;
    job.stuck = c.stuck;
    const OutputFolder folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir.string());
    TitleVobs vobs(job, folder, 1, 1);
    for (size_t pass = 0; pass < c.passes.size(); ++pass) {
      vobs.Discard();
      const std::vector<uint8_t> bytes(static_cast<size_t>(c.passes[pass]) * kSectorSize,
                                       static_cast<uint8_t>('a' + pass));
      vobs.Write(bytes.data(), bytes.size());
    }
    if (c.fails) {
      try {
        vobs.Close();
        ADD_FAILURE() << "the stray piece was not reported";
      } catch (const OutputError& e) {
        EXPECT_NE(std::string(e.what()).find("VTS_01_3.VOB"), std::string::npos) << e.what();
      }
      continue;
    }
    vobs.Close();
    // Exactly the last pass's files, each with the last pass's bytes.
    const int last = c.passes.back();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), last);
    for (int i = 1; i <= last; ++i) {
      std::ifstream in(dir / ("VTS_01_" + std::to_string(i) + ".VOB"), std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(got, std::string(kSectorSize, static_cast<char>('a' + c.passes.size() - 1))) << i;
    }
    fs::remove_all(dir);
  }
}

// The end of a pass written again: the title VOBs hold what came before the cut and then the new
// end, split as ever, and no file past the new end.
TEST(TitleVobs, AnEndWrittenAgainFollowsWhatIsKept) {
  const struct Case {
    const char* what;
    int first, keep, again;  // sectors: the pass, kept of it, the new end (two sectors a file)
  } cases[] = {
      {"inside the last file", 5, 4, 2},
      {"at a file's end", 6, 4, 1},
      {"back across files", 6, 1, 2},
      {"all of it", 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::path(::testing::TempDir()) / ("title-vobs-end-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    FileJob job;
    const OutputFolder folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir.string());
    TitleVobs vobs(job, folder, 1, 2);
    std::vector<uint8_t> want;
    for (int i = 0; i < c.first; ++i) want.insert(want.end(), kSectorSize, static_cast<uint8_t>('a' + i));
    vobs.Write(want.data(), want.size());
    vobs.TruncateTo(uint64_t{static_cast<uint32_t>(c.keep)} * kSectorSize);
    want.resize(static_cast<size_t>(c.keep) * kSectorSize);
    const std::vector<uint8_t> end(static_cast<size_t>(c.again) * kSectorSize, 'z');
    vobs.Write(end.data(), end.size());
    want.insert(want.end(), end.begin(), end.end());
    EXPECT_EQ(vobs.Written(), want.size());
    vobs.Close();
    std::vector<uint8_t> got;
    size_t files = 0;
    for (int n = 1; fs::exists(dir / ("VTS_01_" + std::to_string(n) + ".VOB")); ++n, ++files) {
      std::ifstream in(dir / ("VTS_01_" + std::to_string(n) + ".VOB"), std::ios::binary);
      const std::vector<uint8_t> part((std::istreambuf_iterator<char>(in)), {});
      EXPECT_LE(part.size(), 2 * kSectorSize);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(files, (want.size() / kSectorSize + 1) / 2);
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
}  // namespace koa::engine
