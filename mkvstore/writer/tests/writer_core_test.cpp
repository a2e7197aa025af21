// The writer's parts that need no COM: rounding, interleaving, clusters and blocks, audio splitting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mkvstore/common/vobsub_palette.h"
#include "mkvstore/writer/cluster_writer.h"
#include "mkvstore/writer/ebml_bytes.h"
#include "mkvstore/writer/interleave_queue.h"
#include "mkvstore/writer/writer_logic.h"

namespace koa::mkvw {
namespace {

constexpr int64_t kMs = 1000000;

CWriterFrame Frame(uint32_t track, int64_t time_ms, int64_t duration_ms, size_t bytes = 10,
                   bool video = false) {
  CWriterFrame f;
  f.track = track;
  f.time = time_ms * kMs;
  f.duration = duration_ms * kMs;
  f.video = video;
  f.data.assign(bytes, static_cast<uint8_t>(track));
  return f;
}

// Records what the queue releases: "v0", "a1:24", "s100".
struct Recorder : FrameSink {
  std::vector<std::string> order;
  bool AddFrame(CWriterFrame&& f) override {
    const std::string kind = f.video ? "v" : f.subtitle ? "s" : "a" + std::to_string(f.track) + ":";
    order.push_back(kind + std::to_string(f.time / kMs));
    return true;
  }
};

TEST(Rounding, WholeMillisecondsHalfUp) {
  const struct {
    int64_t in, out;
  } cases[] = {{1499999, 1000000}, {1500000, 2000000}, {0, 0}, {40000000, 40000000}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(RoundToMs(c.in), c.out) << c.in;
}

TEST(InterleaveQueue, ReleasesVideoAndAudioInTimeOrder) {
  Recorder r;
  CInterleaveQueue q;
  q.Start(&r, 1, 0);
  // 40 ms video and 24 ms audio: nothing leaves while the audio queue is empty.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(q.Push(CInterleaveQueue::kVideo, 0, Frame(1, 40 * i, 40, 10, true)), 0);
  EXPECT_TRUE(r.order.empty());
  for (int i = 0; i < 5; ++i) q.Push(CInterleaveQueue::kAudio, 0, Frame(2, 24 * i, 24));
  // a2:96 waits: with no video queued nothing tells how far the video has got.
  const std::vector<std::string> want = {"v0", "a2:0", "a2:24", "v40", "a2:48", "a2:72", "v80"};
  EXPECT_EQ(r.order, want);
  // Everything still queued comes out at the end, video first at equal times.
  q.Push(CInterleaveQueue::kAudio, 0, Frame(2, 120, 24));
  for (int i = 6; i < 16; ++i) q.Push(CInterleaveQueue::kAudio, 0, Frame(2, 24 * i, 24));
  ASSERT_TRUE(q.Drain());
  EXPECT_EQ(r.order.size(), 3u + 16u);
  EXPECT_EQ(r.order.back(), "a2:360");
}

TEST(InterleaveQueue, VideoLeftAtTheEndKeepsItsDecodeOrder) {
  // B-frames: the frames arrive in decode order (I P B B ...), times out of order. The audio ends
  // early, so the last video frames are still queued when the file is closed.
  const int64_t decode_order[] = {0, 120, 40, 80, 240, 160, 200, 360, 280, 320};
  const struct {
    const char* name;
    int audio_frames;  // 40 ms each
    int subtitle_at;   // -1: none
  } cases[] = {{"audio ends at once", 0, -1}, {"audio ends halfway", 5, -1}, {"with a subtitle", 3, 170}};
  for (const auto& c : cases) {
    Recorder r;
    CInterleaveQueue q;
    q.Start(&r, 1, 1);
    for (int64_t t : decode_order) q.Push(CInterleaveQueue::kVideo, 0, Frame(1, t, 40, 10, true));
    for (int i = 0; i < c.audio_frames; ++i) q.Push(CInterleaveQueue::kAudio, 0, Frame(2, 40 * i, 40));
    if (c.subtitle_at >= 0) {
      CWriterFrame s = Frame(3, c.subtitle_at, 500);
      s.subtitle = true;
      q.Push(CInterleaveQueue::kData, 0, std::move(s));
    }
    ASSERT_TRUE(q.Drain()) << c.name;
    std::vector<std::string> video, rest;
    for (const std::string& f : r.order) (f[0] == 'v' ? video : rest).push_back(f);
    std::vector<std::string> want;
    for (int64_t t : decode_order) want.push_back("v" + std::to_string(t));
    EXPECT_EQ(video, want) << c.name;
    EXPECT_EQ(rest.size(), static_cast<size_t>(c.audio_frames + (c.subtitle_at >= 0))) << c.name;
    // Audio and subtitles sit among the video by time: each after the video that came before it.
    for (size_t i = 0; i < r.order.size(); ++i) {
      if (r.order[i][0] == 'v') continue;
      const std::string& f = r.order[i];
      const int64_t t = std::stoll(f.substr(f[0] == 'a' ? f.find(':') + 1 : 1));
      int64_t position = 0;  // where the video had got: the sum of the durations released before it
      for (size_t k = 0; k < i; ++k) position += r.order[k][0] == 'v' ? 40 : 0;
      EXPECT_LE(t, position + 40) << c.name << " " << r.order[i];
      EXPECT_GE(t, position - 40) << c.name << " " << r.order[i];
    }
  }
}

TEST(InterleaveQueue, SubtitlesWaitUntilAReleasePassesThem) {
  Recorder r;
  CInterleaveQueue q;
  q.Start(&r, 1, 1);
  CWriterFrame s = Frame(3, 100, 500);
  s.subtitle = true;
  q.Push(CInterleaveQueue::kData, 0, std::move(s));
  for (int i = 0; i < 4; ++i) q.Push(CInterleaveQueue::kVideo, 0, Frame(1, 40 * i, 40, 10, true));
  for (int i = 0; i < 4; ++i) q.Push(CInterleaveQueue::kAudio, 0, Frame(2, 50 * i, 50));
  // Releases at m = 0, 40, 50, 80, 100: the subtitle at 100 waits while m is 100 and goes before 120.
  const std::vector<std::string> want = {"v0", "a2:0", "v40", "a2:50", "v80", "a2:100", "s100", "v120"};
  EXPECT_EQ(r.order, want);
}

TEST(InterleaveQueue, ATrackThatStopsEarlyLosesNothingOfTheOthers) {
  Recorder r;
  CInterleaveQueue q;
  q.Start(&r, 2, 0);
  // The second audio track stops after 1 s; the first and the video go on for 10 s.
  for (int i = 0; i < 250; ++i) q.Push(CInterleaveQueue::kVideo, 0, Frame(1, 40 * i, 40, 10, true));
  for (int i = 0; i < 25; ++i) q.Push(CInterleaveQueue::kAudio, 1, Frame(3, 40 * i, 40));
  for (int i = 0; i < 250; ++i) q.Push(CInterleaveQueue::kAudio, 0, Frame(2, 40 * i, 40));
  ASSERT_TRUE(q.Drain());
  EXPECT_EQ(r.order.size(), 525u);
  for (size_t i = 1; i < r.order.size(); ++i) {
    const auto t = [](const std::string& s) { return std::stoll(s.substr(s.find_last_of("v:") + 1)); };
    EXPECT_LE(t(r.order[i - 1]), t(r.order[i])) << i;
  }
}

TEST(InterleaveQueue, MemoryBudgetReleasesAheadOfATrackThatNeverGetsSamples) {
  Recorder r;
  CInterleaveQueue q;
  q.Start(&r, 2, 0, 1000);
  for (int i = 0; i < 100; ++i) {
    q.Push(CInterleaveQueue::kVideo, 0, Frame(1, 40 * i, 40, 50, true));
    q.Push(CInterleaveQueue::kAudio, 0, Frame(2, 40 * i, 40, 50));
  }
  EXPECT_LE(q.QueuedBytes(), 1000u);
  EXPECT_GT(r.order.size(), 150u);
}

// A sink that keeps the file in memory.
struct Memory : ByteSink {
  std::vector<uint8_t> bytes;
  bool fail = false;
  bool Write(const uint8_t* d, size_t n) override {
    if (fail) return false;
    bytes.insert(bytes.end(), d, d + n);
    return true;
  }
  uint64_t Position() const override { return bytes.size(); }
};

// Cluster timecodes (ms) of the clusters written, read back from the bytes.
std::vector<uint64_t> ClusterTimes(const std::vector<uint8_t>& b, const std::vector<uint64_t>& positions) {
  std::vector<uint64_t> out;
  for (uint64_t p : positions) {
    size_t i = p + 4;
    int len = 1;
    while (!(b[i] & (0x80 >> (len - 1)))) ++len;
    i += len;
    EXPECT_EQ(b[i], 0xE7);
    const int n = b[i + 1] & 0x7F;
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | b[i + 2 + k];
    out.push_back(v);
  }
  return out;
}

TEST(ClusterWriter, ClusterBreaks) {
  struct Case {
    const char* name;
    std::vector<CWriterFrame> frames;
    std::vector<uint64_t> clusters;
  };
  std::vector<Case> cases;
  {
    // 61 pending frames: the next video key frame opens a cluster; one at time 0 never does.
    Case c{"key frame after 60", {}, {0, 2440}};
    for (int i = 0; i < 62; ++i) {
      CWriterFrame f = Frame(1, 40 * i, 40, 10, true);
      if (i != 61) f.backward_reference = i ? 40 * (i - 1) * kMs : -1;
      if (i == 0) f.backward_reference = -1;
      c.frames.push_back(std::move(f));
    }
    c.frames[61].backward_reference = -1;
    cases.push_back(std::move(c));
  }
  {
    Case c{"key frames at 0", {}, {0}};
    for (int i = 0; i < 70; ++i) c.frames.push_back(Frame(1, 0, 0, 10, true));
    cases.push_back(std::move(c));
  }
  {
    // More than 1.5 MB: the frame that passes the limit is the last of its cluster.
    Case c{"bytes", {}, {0, 120}};
    for (int i = 0; i < 4; ++i) c.frames.push_back(Frame(2, 40 * i, 40, 600000));
    cases.push_back(std::move(c));
  }
  {
    // Key frames 60 s apart, non-key frames every 10 s between: no cluster spans more than 32.767 s.
    Case c{"span", {}, {0, 40000, 80000}};
    for (int i = 0; i < 12; ++i) {
      CWriterFrame n = Frame(1, 10000 * i, 10000, 10, true);
      if (i % 6) n.backward_reference = 10000 * (i - 1) * kMs;
      c.frames.push_back(std::move(n));
    }
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    Memory m;
    CClusterWriter w;
    w.Start(&m, 0, false);
    for (auto& f : c.frames) ASSERT_TRUE(w.AddFrame(std::move(f)));
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(ClusterTimes(m.bytes, w.ClusterPositions()), c.clusters) << c.name;
  }
}

TEST(ClusterWriter, BlocksReferencesLacingAndDurations) {
  Memory m;
  CClusterWriter w;
  w.Start(&m, 0, false);
  w.AddFrame(Frame(1, 0, 40, 5, true));
  CWriterFrame b = Frame(1, 80, 40, 5, true);
  b.backward_reference = 40 * kMs;  // 40 ms before
  w.AddFrame(std::move(b));
  CWriterFrame p = Frame(1, 40, 40, 5, true);
  p.forward_reference = 120 * kMs;  // 80 ms after
  w.AddFrame(std::move(p));
  for (int i = 0; i < 3; ++i) w.AddFrame(Frame(2, 24 * i, 24, 4));  // one laced block
  CWriterFrame s = Frame(3, 10, 1500, 3);
  s.subtitle = true;
  s.lacing = false;
  s.duration = 1499999999;  // rounds to 1500 ms
  w.AddFrame(std::move(s));
  ASSERT_TRUE(w.Flush());
  const std::vector<uint8_t>& d = m.bytes;
  auto has = [&](std::vector<uint8_t> pattern) {
    return FindBytes(d.data(), d.size(), pattern.data(), pattern.size(), 0) >= 0;
  };
  EXPECT_TRUE(has({0xFB, 0x81, 0xD8}));              // ReferenceBlock -40
  EXPECT_TRUE(has({0xFB, 0x81, 0x50}));              // ReferenceBlock +80
  EXPECT_TRUE(has({0x82, 0x00, 0x00, 0x04, 0x02}));  // track 2, time 0, fixed lacing, 3 frames
  EXPECT_TRUE(has({0x9B, 0x82, 0x05, 0xDC}));        // BlockDuration 1500
  // Cues: the key frame and the subtitle.
  ASSERT_EQ(w.Cues().size(), 2u);
  EXPECT_EQ(w.WrittenDuration(), 1510 * kMs);
}

TEST(ClusterWriter, WriteFailureIsReported) {
  Memory m;
  m.fail = true;
  CClusterWriter w;
  w.Start(&m, 0, false);
  w.AddFrame(Frame(2, 0, 40, 10));
  EXPECT_FALSE(w.Flush());
}

TEST(AudioSplit, AdtsFramesAreCutByTheirLength) {
  // Two ADTS frames; the first one's payload holds the sync pattern FF F1 50 itself.
  auto adts = [](std::vector<uint8_t> payload) {
    const size_t len = payload.size() + 7;
    std::vector<uint8_t> f = {0xFF,
                              0xF1,
                              0x50,
                              static_cast<uint8_t>(0x80 | (len >> 11)),
                              static_cast<uint8_t>(len >> 3),
                              static_cast<uint8_t>((len & 7) << 5 | 0x1F),
                              0xFC};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  std::vector<uint8_t> data = adts({1, 0xFF, 0xF1, 0x50, 2, 3});
  const std::vector<uint8_t> second = adts({9, 9});
  data.insert(data.end(), second.begin(), second.end());
  auto spans = SplitAdts(data.data(), data.size(), 2);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].size, 6u);
  EXPECT_EQ((*spans)[1].offset, 13u + 7u);
  EXPECT_EQ((*spans)[1].size, 2u);
  // A truncated run, or bytes that are not ADTS, do not split.
  EXPECT_FALSE(SplitAdts(data.data(), data.size() - 1, 2));
  const uint8_t junk[10] = {1, 2, 3};
  EXPECT_FALSE(SplitAdts(junk, sizeof junk, 1));
}

TEST(AudioSplit, FrameCountsAndEqualParts) {
  // MP3: a first buffer of 2,304 samples whose payload is one block long is one frame; later two.
  EXPECT_EQ(AudioFrameCount(0x55, 2304, 418, 418, true), 1);
  EXPECT_EQ(AudioFrameCount(0x55, 2304, 836, 418, false), 2);
  EXPECT_EQ(AudioFrameCount(0x50, 1152, 0, 0, false), 1);
  EXPECT_EQ(AudioFrameCount(0xA106, 2048, 0, 0, false), 2);
  EXPECT_EQ(AudioFrameCount(1, 1764, 0, 0, false), 1);
  EXPECT_TRUE(SplitEqual(836, 2));
  EXPECT_FALSE(SplitEqual(837, 2));  // an odd payload is an error, not a silent drop
  EXPECT_EQ(AudioBlockDuration(0x50, 48000, 40 * kMs), 24 * kMs);
  EXPECT_EQ(AudioBlockDuration(1, 48000, 40 * kMs), 40 * kMs);
}

TEST(WriterLogic, CodecIdsIndexAndSamplingIndex) {
  EXPECT_EQ(VideoCodecId(0x20387076), "V_VP8");            // "vp8 "
  EXPECT_EQ(VideoCodecId(0x34363268), "V_MPEG4/ISO/AVC");  // "h264"
  EXPECT_EQ(VideoCodecId(0x44495658), "V_MS/VFW/FOURCC");  // "XVID"
  EXPECT_EQ(VideoCodecId(0x3267706D), "V_MPEG2");          // "mpg2"
  EXPECT_EQ(AacSamplingIndex(44100), 4);
  EXPECT_EQ(AacSamplingIndex(48000), 3);
  EXPECT_EQ(AacSamplingIndex(8000), 11);
  // The palette comes as the reader hands it out (V, U, Y entries); the index names the colours again.
  uint8_t palette[64] = {};
  const uint32_t colours[16] = {0x808080, 0xffffff, 0x101010, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12000000};
  for (int i = 0; i < 16; ++i) {
    const uint32_t entry = mkv::PaletteEntryFromColour(colours[i]);
    for (int b = 0; b < 4; ++b) palette[4 * i + b] = static_cast<uint8_t>(entry >> (8 * b));
  }
  const std::string idx = BuildVobSubIndex(720, 576, palette);
  EXPECT_EQ(idx.rfind("size: 720x576\norg: 0, 25\n", 0), 0u);
  EXPECT_NE(idx.find("palette: 808080, ffffff, 101010, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12000000\n"),
            std::string::npos)
      << idx;
  EXPECT_EQ(idx.substr(idx.size() - 22), "000000, 000000, 000000");
}

}  // namespace
}  // namespace koa::mkvw
