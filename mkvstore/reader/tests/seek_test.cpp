// Seeking and the cluster index on files with many clusters.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures.h"

namespace koa::mkv::test {
namespace {

std::vector<std::string> Ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> v{"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// 10 s of video at 10 frames per second, a key frame every second, one frame per cluster: 100 clusters.
std::string Source() {
  return MakeFixture(
      "ten_seconds.mkv",
      {Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10:duration=10", "-c:v", "libx264", "-g", "10",
               "-keyint_min", "10", "-sc_threshold", "0", "-bf", "0", "-f", "matroska", "@OUT"})});
}
// Cluster entries in a second SeekHead at the end.
std::string HundredClustersMetaSeek() {
  return MakeFixture("hundred_meta.mkv", {{"mkvmerge", "-q", "-o", "@OUT", "--cluster-length", "0",
                                           "--clusters-in-meta-seek", Source()}});
}
// Neither Cues nor cluster entries: the index comes from a scan.
std::string HundredClustersScan() {
  return MakeFixture("hundred_scan.mkv",
                     {{"mkvmerge", "-q", "-o", "@OUT", "--cluster-length", "0", "--no-cues", Source()}});
}
// Audio and video, clusters of 100 ms as ffmpeg cuts them.
std::string AudioVideo() {
  return MakeFixture("av_clusters.mkv",
                     {Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10:duration=10", "-f", "lavfi",
                              "-i", "sine=sample_rate=44100:duration=10", "-c:v", "libx264", "-g", "10",
                              "-c:a", "aac", "-cluster_time_limit", "99", "-f", "matroska", "@OUT"})});
}

int64_t NextVideoMs(CMatroskaReader& r, bool* key = nullptr) {
  FrameView f;
  if (!r.ReadVideoFrame(f)) return -1;
  if (key != nullptr) *key = f.key;
  return static_cast<int64_t>(f.time_ns / 1'000'000);
}

TEST(MkvReaderClusterIndex, EverySourceGivesTheSameHundredClusters) {
  OpenedFile meta = OpenWithEngine(HundredClustersMetaSeek());
  OpenedFile scan = OpenWithEngine(HundredClustersScan());
  ASSERT_TRUE(meta.reader && scan.reader);
  EXPECT_EQ(meta.reader->ClusterIndex().size(), 100u);
  EXPECT_EQ(scan.reader->ClusterIndex().size(), 100u);
  // The meta seek lists clusters; the scan file has no cluster entries at all.
  size_t listed = 0;
  for (const auto& s : meta.reader->SeekEntries()) listed += s.id == ids::kCluster;
  EXPECT_EQ(listed, 100u);
  for (const auto& s : scan.reader->SeekEntries()) EXPECT_NE(s.id, ids::kCluster);

  // The exported index, given back as a table, is used as it stands.
  Bytes table;
  ASSERT_TRUE(scan.reader->ExportClusterIndex(table));
  EXPECT_EQ(table.size(), 800u);
  OpenedFile again = OpenWithEngine(HundredClustersScan(), nullptr, table);
  EXPECT_EQ(again.reader->ClusterIndex(), scan.reader->ClusterIndex());
  // A table of 20 bytes gives two entries; the trailing 4 bytes are ignored.
  Bytes short_table(table.begin(), table.begin() + 20);
  OpenedFile two = OpenWithEngine(HundredClustersScan(), nullptr, short_table);
  EXPECT_EQ(two.reader->ClusterIndex().size(), 2u);
}

TEST(MkvReaderSeek, KeyFrameAtOrBefore) {
  OpenedFile f = OpenWithEngine(HundredClustersMetaSeek());
  CMatroskaReader& r = *f.reader;
  ASSERT_TRUE(r.HasVideo());
  EXPECT_EQ(r.VideoEndTime(), 9'900'000'000u);  // the last block has no duration
  struct Case {
    int64_t t_ms, expect_ms;
  } cases[] = {{0, 0},       {50, 0},      {999, 0},     {1000, 1000}, {4999, 4000},
               {5000, 5000}, {5050, 5000}, {3750, 3000}, {9950, 9000}, {20000, 9000}};
  for (const Case& c : cases) {
    ASSERT_TRUE(r.SeekVideoKeyFrame(static_cast<uint64_t>(c.t_ms) * 1'000'000)) << c.t_ms;
    EXPECT_EQ(r.VideoFrameTime() / 1'000'000, static_cast<uint64_t>(c.expect_ms)) << c.t_ms;
    bool key = false;
    EXPECT_EQ(NextVideoMs(r, &key), c.expect_ms) << c.t_ms;
    EXPECT_TRUE(key);
    EXPECT_EQ(NextVideoMs(r), c.expect_ms + 100) << c.t_ms;
  }
}

TEST(MkvReaderSeek, NextKeyFrameIsStrictlyAfter) {
  OpenedFile f = OpenWithEngine(HundredClustersScan());
  CMatroskaReader& r = *f.reader;
  struct Case {
    int64_t t_ms, expect_ms;
  } cases[] = {{0, 1000}, {5000, 6000}, {5050, 6000}, {8999, 9000}};
  for (const Case& c : cases) {
    ASSERT_TRUE(r.SeekVideoNextKeyFrame(static_cast<uint64_t>(c.t_ms) * 1'000'000)) << c.t_ms;
    EXPECT_EQ(NextVideoMs(r), c.expect_ms) << c.t_ms;
  }
  EXPECT_FALSE(r.SeekVideoNextKeyFrame(9'500'000'000));
}

TEST(MkvReaderSeek, ClusterEstimateStepsToTheClusterAtOrBefore) {
  OpenedFile f = OpenWithEngine(HundredClustersMetaSeek());
  BlockReadHelper* reader = f.reader->FindTrackReader(f.reader->VideoTrackNumber());
  ASSERT_NE(reader, nullptr);
  for (int64_t t : {0, 3750, 3800, 5001, 9999}) {
    ASSERT_TRUE(reader->SeekCluster(static_cast<uint64_t>(t) * 1'000'000, 0));
    EXPECT_EQ(reader->ClusterTime() / 1'000'000, static_cast<uint64_t>(t / 100 * 100)) << t;
  }
  // Past the end: the last cluster for video; the audio mode goes one back when it starts >100 ms late.
  ASSERT_TRUE(reader->SeekCluster(30'000'000'000, 0));
  EXPECT_EQ(reader->ClusterTime(), 9'900'000'000u);
}

TEST(MkvReaderSeek, AudioBlockCoveringTheTime) {
  OpenedFile f = OpenWithEngine(AudioVideo());
  CMatroskaReader& r = *f.reader;
  ASSERT_TRUE(r.HasAudio());
  std::vector<uint64_t> times;
  {
    BlockReadHelper* reader = r.FindTrackReader(r.CurrentAudioTrackNumber());
    libmatroska::DataBuffer* b = nullptr;
    while (reader->ReadFrame(b)) {
      times.push_back(reader->FrameTime());
      if (reader->BufferReplaced()) ReleaseDataBuffer(b);
    }
  }
  ASSERT_GT(times.size(), 100u);
  for (uint64_t t_ms : {0ull, 1234ull, 5000ull, 7777ull}) {
    const uint64_t t = t_ms * 1'000'000;
    ASSERT_TRUE(r.SeekAudio(t)) << t_ms;
    // The block at or before t whose successor is after t.
    auto it = std::upper_bound(times.begin(), times.end(), t);
    const uint64_t expect = it == times.begin() ? *it : *(it - 1);
    EXPECT_EQ(r.AudioFrameTime(), expect) << t_ms;
    AudioFrame frame;
    ASSERT_TRUE(r.ReadCompressedAudioFrame(frame));
    EXPECT_EQ(frame.time_ns, expect);
  }
}

// A cluster whose ID or size is damaged costs that cluster alone, wherever the cluster list comes from
// (the file's SeekHead, a saved cluster table, the scan): the stretch is noted, and reading and seeking
// go on at the next cluster.
TEST(MkvReaderSeek, DamagedClusterIsPassedOverWhereverTheClusterListComesFrom) {
  Bytes table;
  {
    OpenedFile scan = OpenWithEngine(HundredClustersScan());
    ASSERT_TRUE(scan.reader && scan.reader->ExportClusterIndex(table));
  }
  const struct {
    const char* name;
    std::string file;
    bool saved_table;
  } lists[] = {{"SeekHead", HundredClustersMetaSeek(), false},
               {"saved table", HundredClustersScan(), true},
               {"scan", HundredClustersScan(), false}};
  // The byte of the cluster's head damaged, and what it becomes.
  const struct {
    const char* name;
    size_t at;
    char value;
  } damages[] = {
      {"ID into an unknown one", 3, '\x57'}, {"ID into no element", 0, '\x00'}, {"size", 4, '\x00'}};
  for (const auto& list : lists) {
    std::string bytes;
    {
      std::ifstream in(list.file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // One frame a cluster: the cluster of the key frame at 4 s is the 41st (the SeekHead that lists the
    // clusters comes after them).
    std::vector<size_t> clusters;
    for (size_t at = bytes.find("\x1F\x43\xB6\x75"); at != std::string::npos;
         at = bytes.find("\x1F\x43\xB6\x75", at + 1))
      clusters.push_back(at);
    ASSERT_GE(clusters.size(), 100u) << list.name;
    for (const auto& damage : damages) {
      const std::string what = std::string(list.name) + ", " + damage.name;
      std::string damaged = bytes;
      damaged[clusters[40] + damage.at] = damage.value;
      const std::string path = WriteTextFile(
          "damaged_" + std::to_string(&list - lists) + std::to_string(&damage - damages) + ".mkv", damaged);
      OpenedFile f = OpenWithEngine(path, nullptr, list.saved_table ? table : Bytes{});
      ASSERT_TRUE(f.reader && f.reader->HasVideo()) << what;
      CMatroskaReader& r = *f.reader;
      ASSERT_EQ(r.LostStretches().size(), 1u) << what;
      EXPECT_EQ(r.LostStretches()[0].from, clusters[40]) << what;
      EXPECT_EQ(r.LostStretches()[0].to, clusters[41]) << what;
      EXPECT_EQ(r.LostStretches()[0].time_before, 3'900'000'000u) << what;
      EXPECT_EQ(r.LostStretches()[0].time_after, 4'100'000'000u) << what;
      // Every frame but the lost one, in order.
      std::vector<int64_t> times;
      for (int64_t t; times.size() < 200 && (t = NextVideoMs(r)) >= 0;) times.push_back(t);
      std::vector<int64_t> expect;
      for (int64_t t = 0; t < 10000; t += 100)
        if (t != 4000) expect.push_back(t);
      EXPECT_EQ(times, expect) << what;
      // A seek into the lost stretch lands on the key frame before it and reads on past it; the next
      // key frame after it is the one that follows.
      ASSERT_TRUE(r.SeekVideoKeyFrame(4'050'000'000)) << what;
      bool key = false;
      EXPECT_EQ(NextVideoMs(r, &key), 3000) << what;
      EXPECT_TRUE(key) << what;
      for (int i = 0; i < 9; ++i) NextVideoMs(r);
      EXPECT_EQ(NextVideoMs(r), 4100) << what;
      ASSERT_TRUE(r.SeekVideoNextKeyFrame(3'500'000'000)) << what;
      EXPECT_EQ(NextVideoMs(r), 5000) << what;
    }
  }
}

TEST(MkvReaderSeek, TrackWithoutKeyFramesEndsTheSearch) {
  // Every frame of an AAC track is a key frame; a search on the subtitle-less video of the scan file that
  // starts past its end still stops.
  OpenedFile f = OpenWithEngine(HundredClustersScan());
  BlockReadHelper* reader = f.reader->FindTrackReader(f.reader->VideoTrackNumber());
  reader->SetTrackNumber(99);  // no block belongs to this track any more
  EXPECT_FALSE(reader->SeekKeyFrame(5'000'000'000));
  EXPECT_FALSE(reader->SeekNextKeyFrame(5'000'000'000));
}

}  // namespace
}  // namespace koa::mkv::test
