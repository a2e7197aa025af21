/*
 * Unit tests for the frame handlers, each driven through Feed. Feed wraps the input bytes in a
 * DataBuffer, calls ProcessFrame, copies whatever buffer comes out, and frees it when the handler
 * replaced it. A State() of 0 means the handler set up; negative values mark a set-up that failed.
 * The tests cover prefix bytes, PCM byte swapping, ADTS headers and config parsing for AAC,
 * bounded zlib inflation, FLAC and Vorbis header queues, Ogg paging, and a handler chain.
 */
#include "mkvstore/reader/frame_handlers.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace koa::mkv {
namespace {

// Runs one frame through a handler; returns the bytes that come out (empty optional = none).
struct Result {
  // True when ProcessFrame put a new buffer in frame, which the caller must free.
  bool replaced;
  // False when the handler set frame to null, meaning it took the input but has nothing to give
  // out yet.
  bool has_frame;
  Bytes bytes;
};

// `in` is taken by value, so the DataBuffer viewing it stays valid for the whole call.
Result Feed(FrameHandlerBase& h, Bytes in, uint64_t tc = 0) {
  libmatroska::DataBuffer original(in.data(), static_cast<uint32_t>(in.size()));
  libmatroska::DataBuffer* frame = &original;
  Result r{};
  r.replaced = h.ProcessFrame(frame, tc);
  r.has_frame = frame != nullptr;
  // Null output and empty output both leave bytes empty; has_frame tells them apart.
  if (frame != nullptr && frame->Size() != 0)
    r.bytes.assign(frame->Buffer(), frame->Buffer() + frame->Size());
  // Only a replacement is released; `original` lives on the stack and must never be freed.
  if (r.replaced) ReleaseDataBuffer(frame);
  return r;
}

TEST(MkvReaderFrameHandlers, PrefixRestoresStrippedBytes) {
  Bytes prefix{0x0B, 0x77};
  FrameHandlerAC3 ac3(&prefix);
  EXPECT_EQ(ac3.State(), 0);
  Result r = Feed(ac3, {1, 2, 3});
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(r.bytes, (Bytes{0x0B, 0x77, 1, 2, 3}));

  // With no prefix the handler reports -1 and passes frames through unchanged.
  FrameHandlerAVC none(nullptr);
  EXPECT_EQ(none.State(), -1);
  r = Feed(none, {9, 9});
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(r.bytes, (Bytes{9, 9}));
}

TEST(MkvReaderFrameHandlers, BigEndianPcmIsSwappedInPlace) {
  struct Case {
    int depth;
    Bytes in, out;
  } cases[] = {
      {24, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {16, {1, 2}, {2, 1}},
      {16, {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}},
      {32, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {8, {1, 2}, {1, 2}},
      {40, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
  };
  // Bytes are reversed within each sample of depth/8 bytes. A trailing partial sample stays as it
  // is: at 16 bits, 5 bytes give 2,1,4,3,5. At 8 bits nothing changes, and 40 bits reports -1 and
  // passes bytes through. The swap is done in place, so nothing is replaced.
  for (const Case& c : cases) {
    FrameHandlerPCM_BE h(c.depth);
    EXPECT_EQ(h.State(), c.depth == 40 ? -1 : 0);
    Result r = Feed(h, c.in);
    EXPECT_FALSE(r.replaced);
    EXPECT_EQ(r.bytes, c.out) << c.depth;
  }
}

TEST(MkvReaderFrameHandlers, AacAdtsHeaders) {
  FrameHandlerAAC lc(2, 2, 44100, nullptr);
  EXPECT_EQ(lc.State(), 0);
  Result r = Feed(lc, Bytes(100, 0xAB));
  // 100 payload bytes plus a 7-byte header make 107.
  ASSERT_EQ(r.bytes.size(), 107u);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 7), (Bytes{0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}));
  uint8_t t[7];
  // Written without a frame, this header differs from the one fed above only in bytes 4 and 5.
  lc.WriteAdtsHeader(t, 7);
  EXPECT_EQ(Bytes(t, t + 7), (Bytes{0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}));
  FrameHandlerAAC lc48(6, 2, 48000, nullptr);
  lc48.WriteAdtsHeader(t, 7);
  EXPECT_EQ(Bytes(t, t + 7), (Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}));
  EXPECT_EQ(lc48.Mpeg4(), 1);

  Bytes asc{0x12, 0x10};
  // With a profile of -1, the settings come from the config bytes. A bad config gives -3, no
  // config gives -1, and a profile of 12 gives -4.
  FrameHandlerAAC plain(-1, 0, 0, &asc);
  EXPECT_EQ(plain.State(), 0);
  EXPECT_EQ(plain.Profile(), 1);
  EXPECT_EQ(plain.SamplingRate(), 44100u);
  EXPECT_EQ(plain.Channels(), 2u);
  Bytes bad{0x07, 0x10};
  EXPECT_EQ(FrameHandlerAAC(-1, 0, 0, &bad).State(), -3);
  EXPECT_EQ(FrameHandlerAAC(-1, 0, 0, nullptr).State(), -1);
  EXPECT_EQ(FrameHandlerAAC(12, 0, 0, nullptr).State(), -4);

  // Each pair checks one boundary from both sides: a rate one above the boundary maps to the next
  // lower index.
  EXPECT_EQ(SamplingFrequencyIndex(92016), 1);
  EXPECT_EQ(SamplingFrequencyIndex(92017), 0);
  EXPECT_EQ(SamplingFrequencyIndex(9390), 11);
  EXPECT_EQ(SamplingFrequencyIndex(9391), 10);
}

TEST(MkvReaderFrameHandlers, ZlibInflatesAndIsBounded) {
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  uLongf n = compressBound(plain.size());
  Bytes packed(n);
  // compressBound gives a worst-case size, and compress cuts n to the real length.
  ASSERT_EQ(compress(packed.data(), &n, plain.data(), plain.size()), Z_OK);
  packed.resize(n);
  CZLibDecoder z;
  Result r = Feed(z, packed);
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(r.bytes, plain);

  // Empty input still yields a replacement buffer, which holds no bytes.
  r = Feed(z, {});
  EXPECT_TRUE(r.replaced);
  EXPECT_TRUE(r.bytes.empty());

  // A damaged stream gives what inflated before the error.
  Bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
  r = Feed(z, cut);
  EXPECT_TRUE(r.replaced);
  EXPECT_LT(r.bytes.size(), plain.size());
  EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), plain.begin()));

  // A bomb stops near the output limit.
  Bytes zeros(64u << 20, 0);
  n = compressBound(zeros.size());
  Bytes bomb(n);
  ASSERT_EQ(compress2(bomb.data(), &n, zeros.data(), zeros.size(), 9), Z_OK);
  bomb.resize(n);
  r = Feed(z, bomb);
  EXPECT_GE(r.bytes.size(), CZLibDecoder::kOutputLimit);
  EXPECT_LE(r.bytes.size(), 3 * CZLibDecoder::kOutputLimit);
}

TEST(MkvReaderFrameHandlers, FlacQueuesHeaderOnRestart) {
  Bytes priv{'f', 'L', 'a', 'C', 0};
  FrameHandlerFlac f(&priv);
  // Restart queues the whole private, 5 bytes here, for output. A 3-byte private gives -3, and
  // none at all gives -1.
  f.Restart();
  EXPECT_EQ(f.QueuedBytes(), 5u);
  Bytes three{1, 2, 3};
  EXPECT_EQ(FrameHandlerFlac(&three).State(), -3);
  EXPECT_EQ(FrameHandlerFlac(nullptr).State(), -1);
}

TEST(MkvReaderFrameHandlers, ByteQueue) {
  FrameHandlerBase b;
  Bytes five{1, 2, 3, 4, 5};
  // The queue is first in, first out: popping 3 leaves 2, a pop of 10 returns just those 2
  // starting at 4, and a pop from an empty queue returns 0.
  b.PushBytes(five.data(), 5);
  uint8_t out[10];
  EXPECT_EQ(b.PopBytes(out, 3), 3u);
  EXPECT_EQ(b.QueuedBytes(), 2u);
  EXPECT_EQ(b.PopBytes(out, 10), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(b.PopBytes(out, 10), 0u);
}

// Builds a laced private: a leading 2, then the first two sizes as runs of 255 with a remainder
// (300 gives 255, 45), then three packets, each filled with the low byte of its own size. The
// third size is whatever remains.
Bytes VorbisPrivate(size_t a, size_t b, size_t c) {
  Bytes p{2};
  for (size_t s : {a, b}) {
    while (s >= 255) {
      p.push_back(255);
      s -= 255;
    }
    p.push_back(static_cast<uint8_t>(s));
  }
  for (size_t s : {a, b, c}) p.insert(p.end(), s, static_cast<uint8_t>(s));
  return p;
}

TEST(MkvReaderFrameHandlers, VorbisToOggPages) {
  Bytes priv = VorbisPrivate(30, 60, 3000);
  FrameHandlerOGGVorbis v(44100, &priv);
  v.Restart();
  ASSERT_EQ(v.State(), 0);
  // Small packets stay inside libogg until a page completes.
  bool saw_page = false;
  for (int i = 0; i < 200 && !saw_page; ++i) {
    // Timestamps are in nanoseconds, 20 ms apart. Every call replaces the frame, but a frame comes
    // out only once libogg completes a page.
    Result r = Feed(v, Bytes(100, 1), uint64_t(i) * 20'000'000);
    EXPECT_TRUE(r.replaced);
    if (r.has_frame) {
      saw_page = true;
      ASSERT_GE(r.bytes.size(), 27u);
      EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 4), (Bytes{'O', 'g', 'g', 'S'}));
      EXPECT_EQ(r.bytes[5], 2);  // beginning of stream
    }
  }
  EXPECT_TRUE(saw_page);

  Bytes three{3, 1, 1, 0, 0};
  // A leading 3 instead of 2 fails the set-up with -10, and after that the handler leaves frames
  // unreplaced.
  FrameHandlerOGGVorbis bad(44100, &three);
  bad.Restart();
  EXPECT_EQ(bad.State(), -10);
  EXPECT_FALSE(Feed(bad, {1, 2}).replaced);
}

TEST(MkvReaderFrameHandlers, VorbisLacingSizesAreChecked) {
  Bytes packets[3];
  // Sizes that claim more than the private holds.
  Bytes lying{2, 200, 200, 1, 2, 3};
  EXPECT_EQ(SplitVorbisHeaders(lying, packets), -11);
  // Lacing bytes of 255 that run to the end, with no closing size, give -11; an empty private
  // gives -10.
  Bytes run_to_end{2, 255, 255};
  EXPECT_EQ(SplitVorbisHeaders(run_to_end, packets), -11);
  EXPECT_EQ(SplitVorbisHeaders({}, packets), -10);
  // A 300-byte first packet needs two lacing bytes and still splits cleanly.
  EXPECT_EQ(SplitVorbisHeaders(VorbisPrivate(300, 2, 5), packets), 0);
  EXPECT_EQ(packets[0].size(), 300u);
  EXPECT_EQ(packets[2].size(), 5u);
}

TEST(MkvReaderFrameHandlers, ChainInflatesBeforeTheCodecHandler) {
  Bytes plain{0x11, 0x22, 0x33, 0x44};
  uLongf n = compressBound(plain.size());
  Bytes packed(n);
  ASSERT_EQ(compress(packed.data(), &n, plain.data(), plain.size()), Z_OK);
  packed.resize(n);
  // The first handler's output is fed to the second, so the frame is inflated before the ADTS
  // header is added.
  FrameHandlerChain chain(std::make_unique<CZLibDecoder>(),
                          std::make_unique<FrameHandlerAAC>(2, 2, 44100, nullptr));
  Result r = Feed(chain, packed);
  // 4 inflated bytes plus the 7-byte header make 11, with the header first.
  ASSERT_EQ(r.bytes.size(), 11u);
  EXPECT_EQ(Bytes(r.bytes.begin() + 7, r.bytes.end()), plain);
}

}  // namespace
}  // namespace koa::mkv
