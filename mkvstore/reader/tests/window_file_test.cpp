// The windowed read-only file: every read gives the file's bytes, and the access patterns of the track
// readers cost about one pass over the file.
#include "mkvstore/reader/window_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mkvstore/reader/tests/fixtures.h"

namespace koa::mkv::test {
namespace {

// A file of n pseudo-random bytes in the fixture folder.
std::string RandomFile(const std::string& name, size_t n, std::vector<uint8_t>& bytes) {
  std::mt19937 rng(7);
  bytes.resize(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  const std::string path = FixtureDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
    std::fclose(f);
  }
  return path;
}

TEST(WindowFile, EveryReadGivesTheFilesBytes) {
  std::vector<uint8_t> bytes;
  const size_t n = 5 * WindowFile::kMaxWindow + 12345;
  WindowFile f(RandomFile("window-random.bin", n, bytes));
  EXPECT_EQ(f.Size(), n);
  std::mt19937 rng(11);
  std::vector<uint8_t> got;
  // Jumps anywhere, short and long reads, reads across window ends and past the end of the file, and
  // reads larger than a window.
  for (int i = 0; i < 3000; ++i) {
    const uint64_t at = rng() % (n + 100);
    const size_t len = i % 50 == 0 ? WindowFile::kMaxWindow + rng() % 100000 : rng() % 70000;
    f.setFilePointer(static_cast<int64>(at));
    got.assign(len, 0xA5);
    const size_t want = at < n ? std::min<size_t>(len, n - at) : 0;
    ASSERT_EQ(f.read(got.data(), len), want) << "at " << at << " len " << len;
    ASSERT_TRUE(
        std::equal(got.begin(), got.begin() + static_cast<long>(want), bytes.begin() + static_cast<long>(at)))
        << "at " << at << " len " << len;
    // Past the end the buffer reads as zeros, never as what it held before (libebml decodes a head
    // byte it asked for whether it came or not).
    ASSERT_TRUE(std::all_of(got.begin() + static_cast<long>(want), got.end(), [](uint8_t b) { return b == 0; }))
        << "at " << at << " len " << len;
    ASSERT_EQ(f.getFilePointer(), at + want);
  }
  f.setFilePointer(-10, libebml::seek_end);
  EXPECT_EQ(f.getFilePointer(), n - 10);
  f.setFilePointer(4, libebml::seek_current);
  EXPECT_EQ(f.getFilePointer(), n - 6);
  EXPECT_THROW(f.setFilePointer(-1), std::runtime_error);
  EXPECT_THROW(WindowFile{FixtureDir()}, std::runtime_error);
  EXPECT_THROW(WindowFile{FixtureDir() + "/no-such-file"}, std::runtime_error);
}

TEST(WindowFile, TwoReadersSweepingTheSameClustersReadTheFileOnce) {
  // Clusters holding blocks of two tracks, 5,000 bytes of video and 3,000 of audio in turn. The video
  // reader sweeps a cluster (reading the heads and its own blocks, passing over the audio), then the
  // audio reader sweeps the same cluster, as the remuxer's readers do. Clusters larger than the usual
  // windows (3.5 MB: a second of 720p video at 28 Mb/s) are held when the file is told of them.
  std::vector<uint8_t> bytes;
  const size_t pair = 8000;
  uint8_t head[12], block[5000];
  for (const size_t cluster : {size_t{250000}, size_t{3504000}}) {
    const size_t clusters = std::max<size_t>(3, 10'000'000 / cluster);
    const std::string path = RandomFile("window-clusters.bin", cluster * clusters, bytes);
    WindowFile f(path);
    std::vector<uint64_t> positions;
    for (size_t c = 0; c < clusters; ++c) positions.push_back(c * cluster);
    f.HoldClusters(positions);
    auto sweep = [&](uint64_t start, bool video) {
      for (uint64_t p = start; p + pair <= start + cluster; p += pair) {
        f.setFilePointer(static_cast<int64>(p));
        ASSERT_EQ(f.read(head, sizeof head), sizeof head);
        if (video) {
          ASSERT_EQ(f.read(block, 4988), 4988u);
        }
        f.setFilePointer(static_cast<int64>(p + 5000));
        ASSERT_EQ(f.read(head, sizeof head), sizeof head);
        if (!video) {
          ASSERT_EQ(f.read(block, 2988), 2988u);
          ASSERT_EQ(std::memcmp(block, bytes.data() + p + 5012, 2988), 0);
        }
      }
    };
    for (size_t c = 0; c < clusters; ++c) {
      sweep(c * cluster, true);
      sweep(c * cluster, false);
    }
    // Each byte is asked of the system about once (a window read twice would add a megabyte).
    EXPECT_LE(f.BytesRead(), bytes.size() + bytes.size() / 100) << cluster;

    // A scan that visits each cluster's head reads a small window per cluster, not the whole file.
    WindowFile scan(path);
    for (size_t c = 0; c < clusters; ++c) {
      scan.setFilePointer(static_cast<int64>(c * cluster));
      ASSERT_EQ(scan.read(head, sizeof head), sizeof head);
    }
    EXPECT_LE(scan.BytesRead(), clusters * WindowFile::kMinWindow) << cluster;
  }
}

TEST(WindowFile, AReaderOfSmallBlocksBetweenLargeOnesReadsLittleMoreThanItsBlocks) {
  // Two audio blocks of 600 bytes, then a video block of 60,000 the reader passes over by its head:
  // the audio of a film read on its own.
  std::vector<uint8_t> bytes;
  const size_t group = 61200, groups = 100;
  WindowFile f(RandomFile("window-sparse.bin", group * groups, bytes));
  uint8_t head[12], block[600];
  for (size_t g = 0; g < groups; ++g) {
    const uint64_t at = g * group;
    for (uint64_t p : {at, at + 600}) {
      f.setFilePointer(static_cast<int64>(p));
      ASSERT_EQ(f.read(head, sizeof head), sizeof head);
      ASSERT_EQ(f.read(block, sizeof block - sizeof head), sizeof block - sizeof head);
      ASSERT_EQ(std::memcmp(block, bytes.data() + p + sizeof head, sizeof block - sizeof head), 0);
    }
    f.setFilePointer(static_cast<int64>(at + 1200));
    ASSERT_EQ(f.read(head, sizeof head), sizeof head);
  }
  EXPECT_LE(f.BytesRead(), bytes.size() / 10);
}

}  // namespace
}  // namespace koa::mkv::test
