// Reading through the Matroska file object: video frames compressed and decoded, audio by duration,
// seeking in the three modes, skipping, subtitles, and the rules for calls from several places.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "common/media.h"
#include "mkvstore/tests/support.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"

using namespace koa::mkvtest;
using koa::com::Bstr;
using koa::com::ComPtr;

namespace {

// Times and durations are in milliseconds, as the tests compare them with 40 ms frame steps. null
// starts true so that a read that yields nothing needs no extra handling.
struct Sample {
  double time = 0, duration = 0;
  bool key = false;
  LONG size = 0;
  bool null = true;
};

// Reads one video frame into a Sample. It expects S_OK even at the end of the track. When the
// result has no IMediaData, the Sample keeps its defaults with null set, which callers use as the
// end-of-track signal. The key flag is filled only when the frame is compressed, so decoded
// pictures always report key as false.
Sample ReadVideo(IMatroskaFile4* f) {
  ComPtr<IUnknown> unk;
  Sample s;
  EXPECT_EQ(f->ReadVideo(unk.Put()), S_OK);
  ComPtr<IMediaData> m = unk.As<IMediaData>();
  if (!m) return s;
  s.null = false;
  m->get_TimeStamp(&s.time);
  m->get_Duration(&s.duration);
  m->get_DataSize(&s.size);
  if (ComPtr<ICompressedVideoFrame> c = unk.As<ICompressedVideoFrame>()) {
    VARIANT_BOOL k = 0;
    c->get_IsKeyFrame(&k);
    s.key = k != 0;
  }
  return s;
}

// Asks for the given length of audio and expects S_OK whatever the outcome. An empty result, such
// as at the end of the track or for a zero or negative length, shows up as a null buffer rather
// than as a failing HRESULT.
ComPtr<IAudioBuffer> ReadAudio(IMatroskaFile4* f, double ms) {
  ComPtr<IUnknown> unk;
  EXPECT_EQ(f->ReadAudio(ms, unk.Put()), S_OK);
  return unk.As<IAudioBuffer>();
}

// Calls any double getter of the file through a member pointer. The HRESULT is dropped, so a
// getter that fails without writing gives 0.
double Get(IMatroskaFile4* f, HRESULT (IMatroskaFile4::*g)(double*)) {
  double v = 0;
  (f->*g)(&v);
  return v;
}

TEST(Reading, AudioByDurationChainsTimeStamps) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, H264Pcm()), S_OK);
  // One second at 44100 Hz comes back as exactly 44100 samples, starting at 0.
  ComPtr<IAudioBuffer> a = ReadAudio(f, 1000);
  ASSERT_TRUE(a);
  LONG samples = 0, rate = 0;
  double t = -1, d = 0;
  a->get_SampleCount(&samples);
  a->get_SampleRate(&rate);
  a->get_TimeStamp(&t);
  a->get_Duration(&d);
  EXPECT_EQ(samples, 44100);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(t, 0);
  EXPECT_NEAR(d, 1000, 1e-6);
  // The second buffer must start where the first ended, with no gap or overlap, so consecutive
  // reads chain their time stamps.
  ComPtr<IAudioBuffer> b = ReadAudio(f, 10.01);
  ASSERT_TRUE(b);
  b->get_SampleCount(&samples);
  b->get_TimeStamp(&t);
  EXPECT_EQ(samples, 440);
  EXPECT_NEAR(t, d, 1e-9);
  // A zero or negative length gives no buffer, yet the call still returns S_OK.
  EXPECT_FALSE(ReadAudio(f, 0));
  EXPECT_FALSE(ReadAudio(f, -5));
  // PCM passes the converter unchanged: the bytes are the track's own.
  BYTE* data = nullptr;
  LONG size = 0;
  b->get_Buffer(&data);
  b->get_DataSize(&size);
  // Stereo 16-bit PCM takes 4 bytes per sample frame, so 440 frames need 1760 bytes. The 18 extra
  // bytes come before the samples, which is why the sample loops elsewhere start at offset 18.
  EXPECT_EQ(size, 18 + 440 * 4);
  // Reading on past the end hands out the rest, then nothing; a huge skip ends with the track.
  EXPECT_EQ(f->SkipAudio(1e12), S_OK);
  EXPECT_FALSE(ReadAudio(f, 100));
  // After the huge skip the audio clock sits at the track's end, about 4 s. The 30 ms slack allows
  // for the last block's length.
  EXPECT_NEAR(Get(f, &IMatroskaFile4::get_audioCurrentTime), 4000, 30);
}

TEST(Reading, CompressedAudioDecodesToItsToneAndLength) {
  // FLAC goes through the audio codec, the others through the converter; each comes out as PCM of the
  // track's length in one stream of buffers, holding the 440 Hz tone that went in (a mono sine of 1/8
  // full scale made stereo: RMS 2048 a channel).
  for (const char* codec : {"flac", "libmp3lame", "mp2", "ac3", "aac", "libvorbis", "dca"}) {
    std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v",
                                     "error",  "-y",       "-f",
                                     "lavfi",  "-i",       "sine=frequency=440:sample_rate=48000",
                                     "-t",     "3",        "-ac",
                                     "2",      "-c:a",     codec};
    // ffmpeg needs this option before it will use its dca encoder.
    if (std::string(codec) == "dca") make.insert(make.end(), {"-strict", "-2"});
    make.insert(make.end(), {"-f", "matroska", "OUT"});
    const std::string file = Fixture(std::string("tone_") + codec + ".mkv", {make});
    auto f = NewFile();
    ASSERT_EQ(Open(f, file), S_OK) << codec;
    double total = 0, expect = 0;
    std::vector<int16_t> left;
    for (;;) {
      // Reads the track in 500 ms pieces until no buffer comes back. Each piece must start where
      // the previous one ended.
      ComPtr<IAudioBuffer> a = ReadAudio(f, 500);
      if (!a) break;
      double t = 0, d = 0;
      a->get_TimeStamp(&t);
      a->get_Duration(&d);
      EXPECT_NEAR(t, expect, 1e-6) << codec;
      expect = t + d;
      total += d;
      BYTE* data = nullptr;
      LONG size = 0, channels = 0, bits = 0;
      a->get_Buffer(&data);
      a->get_DataSize(&size);
      a->get_Channels(&channels);
      a->get_BitsPerSample(&bits);
      ASSERT_EQ(channels, 2) << codec;
      ASSERT_TRUE(bits == 16 || bits == 24 || bits == 32) << codec << " " << bits;
      // The left channel's samples, their high 16 bits.
      const LONG width = bits / 8;
      for (LONG at = 18; at + 2 * width <= size; at += 2 * width)
        left.push_back(static_cast<int16_t>(data[at + width - 2] | data[at + width - 1] << 8));
    }
    EXPECT_NEAR(total, 3000, 60) << codec;
    // The middle second, away from the codecs' start-up and end.
    ASSERT_GT(left.size(), 96000u) << codec;
    const Tone tone = MeasureTone(left.data() + 48000, 48000, 1, 48000, 440);
    // 205 is about 10 % of the expected 2048.
    EXPECT_NEAR(tone.rms, 2048, 205) << codec;
    EXPECT_GT(tone.share, 0.95) << codec;
  }
}

TEST(Reading, DecodedPicturesMatchFfmpegsInTimeOrder) {
  // A moving test pattern in each codec the reader decodes: the pictures handed out are those ffmpeg
  // decodes from the same file (within the rounding of the colour conversion), in the same order.
  // RealVideo comes into Matroska through mkvmerge from a RealMedia file (its header in CodecPrivate).
  const struct {
    const char* name;
    std::vector<std::string> codec;
    bool real = false;
  } cases[] = {
      {"h264", {"-c:v", "libx264", "-bf", "2", "-g", "12"}},
      {"mpeg2", {"-c:v", "mpeg2video", "-bf", "2", "-q:v", "3"}},
      {"mpeg4", {"-c:v", "mpeg4", "-q:v", "3"}},
      {"msmpeg4", {"-c:v", "msmpeg4", "-q:v", "3"}},
      {"vp8", {"-c:v", "libvpx", "-b:v", "1M"}},
      {"huffyuv", {"-c:v", "huffyuv"}},
      {"rv20", {"-c:v", "rv20", "-q:v", "3"}, true},
  };
  constexpr int kW = 160, kH = 120, kFrames = 12;
  for (const auto& c : cases) {
    std::vector<std::string> make = {
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
        "-t",     "2"};
    make.insert(make.end(), c.codec.begin(), c.codec.end());
    make.insert(make.end(), {"-f", c.real ? "rm" : "matroska", "OUT"});
    const std::string name = std::string("pic_") + c.name;
    // For RealVideo the encoder writes a RealMedia file first, then mkvmerge turns it into
    // Matroska. Otherwise ffmpeg writes Matroska directly.
    const std::string file =
        c.real ? Fixture(name + ".mkv", {{"mkvmerge", "-q", "-o", "OUT", Fixture(name + ".rm", {make})}})
               : Fixture(name + ".mkv", {make});
    std::string reference;
    // ffmpeg decodes the first kFrames pictures as raw BGRA, the layout the reader hands out, into
    // one buffer of kW*kH*4 bytes per picture.
    RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-frames:v", std::to_string(kFrames), "-f",
                "rawvideo", "-pix_fmt", "bgra", "-"},
               &reference);
    ASSERT_EQ(reference.size(), size_t{kW} * kH * 4 * kFrames) << c.name;
    auto f = NewFile();
    ASSERT_EQ(Open(f, file), S_OK) << c.name;
    double last = -1;
    for (int i = 0; i < kFrames; ++i) {
      ComPtr<IUnknown> unk;
      ASSERT_EQ(f->ReadVideo(unk.Put()), S_OK);
      ComPtr<IUncompressedVideoFrame> pic = unk.As<IUncompressedVideoFrame>();
      ASSERT_TRUE(pic) << c.name << " " << i;
      LONG w = 0, h = 0, stride = 0;
      BYTE* px = nullptr;
      double t = 0;
      pic->get_Width(&w);
      pic->get_Height(&h);
      pic->get_Stride(0, &stride);
      pic->get_Plane(0, &px);
      pic->get_TimeStamp(&t);
      ASSERT_EQ(w, kW);
      ASSERT_EQ(h, kH);
      ASSERT_EQ(stride, kW * 4);
      // Time stamps must rise strictly. This shows the pictures come out in presentation order
      // even for codecs with B-frames.
      EXPECT_GT(t, last) << c.name;
      last = t;
      // Picture i of the reference starts i whole pictures into the buffer.
      const auto* want = reinterpret_cast<const uint8_t*>(reference.data()) + size_t{kW} * kH * 4 * i;
      // A PSNR above 35 dB over the colour channels allows for rounding in the colour conversion
      // but not for a wrong or shifted picture.
      EXPECT_GT(PsnrBgr(px, want, size_t{kW} * kH), 35.0) << c.name << " picture " << i;
    }
  }
}

TEST(Reading, SwitchingAudioTracksKeepsThePosition) {
  const std::string two = Fixture("two_audio.mkv", {{"ffmpeg",
                                                     "-nostdin",
                                                     "-v",
                                                     "error",
                                                     "-y",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "testsrc=size=64x48:rate=25",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "sine=sample_rate=44100",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "sine=frequency=300:sample_rate=48000",
                                                     "-t",
                                                     "3",
                                                     "-map",
                                                     "0",
                                                     "-map",
                                                     "1",
                                                     "-map",
                                                     "2",
                                                     "-c:v",
                                                     "mpeg4",
                                                     "-c:a",
                                                     "pcm_s16le",
                                                     "-metadata:s:a:0",
                                                     "language=eng",
                                                     "-metadata:s:a:1",
                                                     "language=ger",
                                                     "-f",
                                                     "matroska",
                                                     "OUT"}});
  auto f = NewFile();
  ASSERT_EQ(Open(f, two), S_OK);
  LONG n = 0;
  f->get_audioTracksCount(&n);
  ASSERT_EQ(n, 2);
  USHORT lang = 0;
  f->get_audioLanguageCode(&lang);
  EXPECT_EQ(lang, 0x656E);
  // Moves the audio position to 700 ms on the first track before switching.
  ASSERT_TRUE(ReadAudio(f, 700));
  ASSERT_EQ(f->put_audioTrackNumber(1), S_OK);
  f->get_audioLanguageCode(&lang);
  EXPECT_EQ(lang, 0x6465);
  // The new track is the 48 kHz one, and its first buffer starts at 700 ms. The switch keeps the
  // position instead of rewinding.
  ComPtr<IAudioBuffer> a = ReadAudio(f, 100);
  ASSERT_TRUE(a);
  LONG rate = 0;
  double t = 0;
  a->get_SampleRate(&rate);
  a->get_TimeStamp(&t);
  EXPECT_EQ(rate, 48000);
  EXPECT_NEAR(t, 700, 1e-6);
  // A subtitle number out of range is ignored.
  EXPECT_EQ(f->put_dataTrackNumber(3), S_OK);
  // -1 means no subtitle track is selected, so the out-of-range number left the selection as it
  // was.
  f->get_dataTrackNumber(&n);
  EXPECT_EQ(n, -1);
}

TEST(Reading, CompressedFramesKeepTheirTimes) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  f->put_CompressedVideo(VARIANT_TRUE);
  int frames = 0, keys = 0;
  for (;;) {
    Sample s = ReadVideo(f);
    if (s.null) break;
    // The seek file has 40 ms frames with a key frame every 25th, one per second. Frame n is
    // therefore stamped n*40, and 250 frames give ten key frames.
    EXPECT_NEAR(s.time, frames * 40.0, 1e-6);
    EXPECT_EQ(s.duration, 40.0);
    EXPECT_EQ(s.key, frames % 25 == 0);
    keys += s.key;
    ++frames;
  }
  EXPECT_EQ(frames, 250);
  EXPECT_EQ(keys, 10);
}

TEST(Reading, DecodedFramesAreBackToBackToTheEnd) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, H264Pcm()), S_OK);
  double end = 0;
  int frames = 0;
  for (;;) {
    ComPtr<IUnknown> unk;
    f->ReadVideo(unk.Put());
    ComPtr<IUncompressedVideoFrame> v = unk.As<IUncompressedVideoFrame>();
    if (!v) break;
    double t = 0, d = 0;
    v->get_TimeStamp(&t);
    v->get_Duration(&d);
    // Each picture must begin exactly where the previous one ended. Together with the final check
    // against videoDuration, this shows the pictures cover the whole track with no gaps.
    EXPECT_NEAR(t, end, 1e-6);
    end = t + d;
    ++frames;
    LONG w = 0;
    v->get_Width(&w);
    EXPECT_EQ(w, 160);
  }
  EXPECT_EQ(frames, 100);
  EXPECT_NEAR(end, Get(f, &IMatroskaFile4::get_videoDuration), 1e-6);
}

TEST(Reading, SeekModes) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  // Mode 0, decoded: the next frame starts exactly at the target.
  ASSERT_EQ(f->Seek(5300), S_OK);
  Sample s = ReadVideo(f);
  // 5300 is not on a frame boundary, since frames start every 40 ms and 5280 = 132*40. The decoded
  // frame is trimmed to start at the target and keep only the remaining 20 ms.
  EXPECT_NEAR(s.time, 5300, 1e-6);
  EXPECT_NEAR(s.duration, 20, 1e-6);  // the rest of the frame that started at 5280
  // Mode 1: the key frame at or before the target.
  f->put_SeekMode(1);
  ASSERT_EQ(f->Seek(5300), S_OK);
  // Key frames fall on whole seconds, so the last one at or before 5300 is at 5000.
  EXPECT_NEAR(Get(f, &IMatroskaFile4::get_videoCurrentTime), 5000, 1e-6);
  // Mode 2: the first key frame after it.
  f->put_SeekMode(2);
  ASSERT_EQ(f->Seek(5300), S_OK);
  EXPECT_NEAR(Get(f, &IMatroskaFile4::get_videoCurrentTime), 6000, 1e-6);
  // Past the last key frame: the track's end.
  ASSERT_EQ(f->Seek(9500), S_OK);
  EXPECT_NEAR(Get(f, &IMatroskaFile4::get_videoCurrentTime), Get(f, &IMatroskaFile4::get_videoDuration), 41);
  // Compressed: the first frame after a seek is a key frame.
  f->put_SeekMode(0);
  f->put_CompressedVideo(VARIANT_TRUE);
  // Even in mode 0, compressed reading restarts at a key frame. It must be at or before the target
  // and less than one key interval, 1000 ms, earlier.
  for (double x : {0.0, 2500.0, 7999.0}) {
    ASSERT_EQ(f->Seek(x), S_OK);
    s = ReadVideo(f);
    EXPECT_TRUE(s.key) << x;
    EXPECT_LE(s.time, x) << x;
    EXPECT_GT(s.time + 1000, x) << x;
  }
  // Audio follows the seek.
  ASSERT_EQ(f->Seek(3000), S_OK);
  ComPtr<IAudioBuffer> a = ReadAudio(f, 100);
  ASSERT_TRUE(a);
  double t = 0;
  a->get_TimeStamp(&t);
  // Audio resumes exactly at the seek target, not at the key frame that video backs up to.
  EXPECT_EQ(t, 3000);
}

TEST(Reading, OpusSeekDecodesThroughItsPreRoll) {
  // After a seek into Opus the first samples handed out are those of a decode from the start (ffmpeg's):
  // the decoder runs through the track's pre-roll before the target, as Opus needs. Block times in the
  // file are whole milliseconds, so the samples are looked for within a millisecond of the target.
  // Without the pre-roll they come out at 5-9 dB, with it at 27-34 dB.
  const std::string file =
      Fixture("opus_sweep.mkv", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "aevalsrc=0.25*sin(2*PI*(200+300*t)*t)+0.05*sin(2*PI*1500*t*t):s=48000:d=4",
                                  "-c:a", "libopus", "-f", "matroska", "OUT"}});
  const std::vector<int16_t> want = DecodedAudio(file);
  // The reference must cover nearly the whole 4 s at 48 kHz, allowing for 960 samples trimmed at
  // the ends.
  ASSERT_GT(want.size(), 4u * 48000 - 960);
  auto f = NewFile();
  ASSERT_EQ(Open(f, file), S_OK);
  for (double x : {1000.0, 2347.0, 3010.0}) {
    ASSERT_EQ(f->Seek(x), S_OK) << x;
    ComPtr<IAudioBuffer> a = ReadAudio(f, 40);
    ASSERT_TRUE(a) << x;
    double t = -1;
    a->get_TimeStamp(&t);
    EXPECT_NEAR(t, x, 1e-6);
    BYTE* data = nullptr;
    LONG size = 0, channels = 0, bits = 0;
    a->get_Buffer(&data);
    a->get_DataSize(&size);
    a->get_Channels(&channels);
    a->get_BitsPerSample(&bits);
    ASSERT_EQ(channels, 1);
    const LONG width = bits / 8;
    std::vector<int16_t> got;  // the high 16 bits
    // The channel count is asserted to be one, so each sample is one width-byte value. Its top two
    // bytes give the 16-bit value.
    for (LONG at = 18; at + width <= size; at += width)
      got.push_back(static_cast<int16_t>(data[at + width - 2] | data[at + width - 1] << 8));
    // 40 ms at 48 kHz is 1920 samples.
    ASSERT_EQ(got.size(), 40u * 48) << x;
    double best = -100;  // signal-to-noise ratio in dB against ffmpeg's samples
    // Block times are whole milliseconds, so the comparison slides over ±48 samples, ±1 ms, around
    // the target. Sample index x*48 is x ms at 48 kHz, and the best match is kept. For x = 2347
    // the window starts between samples 112608 and 112704.
    for (int lag = -48; lag <= 48; ++lag) {
      const size_t from = static_cast<size_t>(x * 48 + lag);
      double error = 0, signal = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        const double d = got[i] - want[from + i];
        error += d * d;
        signal += double(want[from + i]) * want[from + i];
      }
      // The error is floored at 1 so an exact match gives a large finite ratio instead of dividing
      // by zero.
      best = std::max(best, 10 * std::log10(signal / std::max(error, 1.0)));
    }
    EXPECT_GT(best, 20) << "at " << x << " ms";
  }
}

TEST(Reading, AudioSeekBeforeTheFirstBlockGivesSilence) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, DelayedAudio()), S_OK);
  // The file's first audio block comes later than 200 ms. The test shows sound begins at 500 ms.
  ASSERT_EQ(f->Seek(200), S_OK);
  ComPtr<IAudioBuffer> a = ReadAudio(f, 300);
  ASSERT_TRUE(a);
  LONG samples = 0, size = 0;
  BYTE* data = nullptr;
  a->get_SampleCount(&samples);
  a->get_Buffer(&data);
  a->get_DataSize(&size);
  // 300 ms at 44100 Hz is 13230 samples. The gap before the first block is filled with zero
  // samples instead of being skipped.
  EXPECT_EQ(samples, 13230);
  bool silent = true;
  for (LONG i = 18; i < size; ++i) silent = silent && data[i] == 0;
  EXPECT_TRUE(silent);
  // This buffer starts at 200 + 300 = 500 ms, where the track's own blocks begin, and so must hold
  // sound.
  ComPtr<IAudioBuffer> b = ReadAudio(f, 20);
  ASSERT_TRUE(b);
  b->get_Buffer(&data);
  b->get_DataSize(&size);
  bool sound = false;
  for (LONG i = 18; i < size; ++i) sound = sound || data[i] != 0;
  EXPECT_TRUE(sound);
  double t = 0;
  b->get_TimeStamp(&t);
  EXPECT_NEAR(t, 500, 1e-6);
}

TEST(Reading, SkipAndClosedErrors) {
  auto f = NewFile();
  // Seek on a file that is not open fails with this code, while SkipVideo below does not fail.
  EXPECT_EQ(f->Seek(10), static_cast<HRESULT>(0x80040307u));
  EXPECT_EQ(f->SkipVideo(10), S_OK);  // no video track selected: nothing to do
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  // A negative skip is rejected with its own error code.
  EXPECT_EQ(f->SkipVideo(-1), static_cast<HRESULT>(0x80040308u));
  const double before = Get(f, &IMatroskaFile4::get_videoCurrentTime);
  EXPECT_EQ(f->SkipVideo(0), S_OK);
  EXPECT_EQ(Get(f, &IMatroskaFile4::get_videoCurrentTime), before);
  // Skipping in decoded mode, like a mode 0 seek, lands on the exact time. Starting from 0, a skip
  // of 1010 makes the next frame start at 1010.
  EXPECT_EQ(f->SkipVideo(1010), S_OK);
  Sample s = ReadVideo(f);
  EXPECT_NEAR(s.time, 1010, 1e-6);
  EXPECT_EQ(f->SkipData(5), S_OK);
  ComPtr<IUnknown> data;
  // The seek file has no subtitle track, so ReadData succeeds but hands out nothing.
  EXPECT_EQ(f->ReadData(data.Put()), S_OK);
  EXPECT_FALSE(data);
}

TEST(Reading, SubtitlesDrawnOrHandedOut) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, SrtFile()), S_OK);
  LONG n = 0;
  f->get_dataTracksCount(&n);
  ASSERT_EQ(n, 1);
  f->get_dataTrackNumber(&n);
  EXPECT_EQ(n, -1);
  // The VARIANT is pre-filled so the test can show that GetAdditionalParam leaves it alone when no
  // subtitle track is selected.
  VARIANT untouched;
  VariantInit(&untouched);
  untouched.vt = VT_I4;
  untouched.lVal = 77;
  Bstr xml_name{std::string_view("SubtitleXML")};
  EXPECT_EQ(f->GetAdditionalParam(xml_name, &untouched), S_OK);
  EXPECT_EQ(untouched.vt, VT_I4);  // no track selected

  ASSERT_EQ(f->put_dataTrackNumber(0), S_OK);
  // Drawing on: the subtitle goes into the pictures it covers (they differ from the same pictures
  // read without a subtitle track), ReadData gives nothing.
  auto plain = NewFile();
  ASSERT_EQ(Open(plain, SrtFile()), S_OK);
  auto next_picture = [](IMatroskaFile4* from) {
    ComPtr<IUnknown> frame;
    from->ReadVideo(frame.Put());
    return frame.As<IUncompressedVideoFrame>();
  };
  // Copies plane 0 of a picture, its stride times its height in bytes, so two pictures can be
  // compared byte for byte.
  auto pixels = [](IUncompressedVideoFrame* pic) {
    BYTE* px = nullptr;
    LONG stride = 0, h = 0;
    pic->get_Plane(0, &px);
    pic->get_Stride(0, &stride);
    pic->get_Height(&h);
    return std::vector<BYTE>(px, px + stride * h);
  };
  ComPtr<IUncompressedVideoFrame> pic;
  for (int i = 0; i < 25; ++i) {  // 0 to 960 ms: drawn from 500 ms on
    pic = next_picture(f);
    ComPtr<IUncompressedVideoFrame> undrawn = next_picture(plain);
    ASSERT_TRUE(pic && undrawn);
    double t = 0;
    pic->get_TimeStamp(&t);
    // A picture must differ from its plain twin exactly when its time is at or after 500 ms.
    // Before 500 ms both must match.
    EXPECT_EQ(pixels(pic) != pixels(undrawn), t >= 500) << t;
  }
  ComPtr<IUnknown> data;
  f->ReadData(data.Put());
  EXPECT_FALSE(data);

  VARIANT off;
  VariantInit(&off);
  off.vt = VT_I4;
  off.lVal = 0;
  Bstr draw{std::string_view("DrawSP")};
  // DrawSP takes only a VT_BOOL. An I4 value leaves drawing on, so ReadData still gives nothing.
  f->SetAdditionalParam(draw, off);  // wrong type: ignored
  f->ReadData(data.Put());
  EXPECT_FALSE(data);
  off.vt = VT_BOOL;
  off.boolVal = VARIANT_FALSE;
  // With drawing off, the subtitle's text is handed out through ReadData instead. It is the raw
  // text, with none of the escaping the XML form gets.
  f->SetAdditionalParam(draw, off);
  f->ReadData(data.Put());
  ComPtr<IMediaData> m = data.As<IMediaData>();
  ASSERT_TRUE(m);
  BYTE* text = nullptr;
  LONG size = 0;
  m->get_Buffer(&text);
  m->get_DataSize(&size);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), size), "Fish & <chips>");

  // The subtitle text: well-formed, the markup escaped, the same on every request.
  f->Seek(0);
  VARIANT v1, v2;
  VariantInit(&v1);
  VariantInit(&v2);
  ASSERT_EQ(f->GetAdditionalParam(xml_name, &v1), S_OK);
  ASSERT_EQ(f->GetAdditionalParam(xml_name, &v2), S_OK);
  ASSERT_EQ(v1.vt, VT_BSTR);
  const std::string x1 = koa::com::Utf8FromBstr(v1.bstrVal), x2 = koa::com::Utf8FromBstr(v2.bstrVal);
  EXPECT_EQ(x1, x2);
  pugi::xml_document doc;
  // The text contains & and < and >, so it only parses as XML if those characters were escaped.
  ASSERT_TRUE(doc.load_string(x1.c_str())) << x1;
  const std::string srt = doc.child("Subtitle").child_value("Text");
  EXPECT_NE(srt.find("Fish & <chips>"), std::string::npos) << x1;
  EXPECT_NE(srt.find("00:00:02,000 --> 00:00:03,000"), std::string::npos) << x1;
  EXPECT_EQ(srt.find("3\n"), std::string::npos) << x1;
  VariantClear(&v1);
  VariantClear(&v2);
}

TEST(Reading, FileWithOnlySubtitles) {
  const std::string srt = TextFile("only.srt", "1\n00:00:01,000 --> 00:00:02,000\nalone\n\n");
  const std::string only = Fixture("subtitles_only.mkv", {{"mkvmerge", "-q", "-o", "OUT", srt}});
  auto f = NewFile();
  ASSERT_EQ(Open(f, only), S_OK);
  LONG n = 0;
  f->get_videoTracksCount(&n);
  EXPECT_EQ(n, 0);
  f->get_dataTracksCount(&n);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(f->put_dataTrackNumber(0), S_OK);
  VARIANT v;
  VariantInit(&v);
  Bstr name{std::string_view("SubtitleXML")};
  ASSERT_EQ(f->GetAdditionalParam(name, &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_NE(koa::com::Utf8FromBstr(v.bstrVal).find("alone"), std::string::npos);
  VariantClear(&v);
  ComPtr<IUnknown> frame;
  // A file with no video track reads no frames but still returns S_OK. Seeking such a file also
  // succeeds.
  EXPECT_EQ(f->ReadVideo(frame.Put()), S_OK);
  EXPECT_FALSE(frame);
  EXPECT_EQ(f->Seek(1500), S_OK);
}

// A decoder double whose pictures come out at a scripted spacing.
std::atomic<double> g_spacing{40};
// Counts every non-null Push into the double, so a test can tell whether the file object fed the
// decoder at all.
std::atomic<int> g_pushes{0};

// Stands in for the video decoder. Each pushed frame is replaced by an empty picture whose time
// stamp is its push count times g_spacing. With a spacing of 42, the pictures come out at 0, 42,
// 84 and so on.
class SpacedFilter final : public IVideoTransformFilter, public koa::com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(11)
  KOA_SLOT_IMPL(12)
  KOA_SLOT_IMPL(15)
  KOA_SLOT_IMPL(22)
  KOA_SLOT_IMPL(23) KOA_SLOT_IMPL(24) KOA_SLOT_IMPL(25) HRESULT get_State(LONG* s) override {
    *s = 0;
    return S_OK;
  }
  HRESULT SetCodec(LONG) override {
    return CoCreateInstance(CLSID_CKOAVideoFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            format_.PutVoid());
  }
  HRESULT get_ColorSpace(LONG*) override { return E_NOTIMPL; }
  HRESULT StartEncoding() override { return E_NOTIMPL; }
  HRESULT StopEncoding() override { return S_OK; }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  // A null input is allowed only as end of stream. Each push overwrites out_, so a picture that is
  // not pulled before the next push is lost.
  HRESULT Push(LONG eos, IUnknown* in) override {
    if (!in) return eos ? S_OK : E_INVALIDARG;
    ++g_pushes;
    ComPtr<IUncompressedVideoFrame> f;
    CoCreateInstance(CLSID_CUncompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER,
                     IID_IUncompressedVideoFrame, f.PutVoid());
    // n_ keeps counting across opens of the same filter object, and g_spacing is read at each
    // push. A change of spacing therefore applies from the next push on.
    f->put_TimeStamp(n_++ * g_spacing.load());
    out_ = f;
    return S_OK;
  }
  // Hands out the last pushed picture once. Later pulls give null until the next push.
  HRESULT Pull(IUnknown** out) override {
    *out = out_ ? out_.As<IUnknown>().Detach() : nullptr;
    out_.Reset();
    return S_OK;
  }
  // format_ is filled only by SetCodec. Before that call, the format handed out is empty.
  HRESULT get_Format(IUnknown** f) override { return format_.CopyTo(f); }
  HRESULT put_Format(IUnknown*) override { return S_OK; }
  HRESULT get_Converter(IUnknown** c) override {
    return CoCreateInstance(CLSID_CVideoFrameConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(c));
  }

 protected:
  // Only IVideoTransformFilter is answered here, beyond whatever KOA_IUNKNOWN_IMPL handles itself.
  void* QueryInternal(REFIID iid) override {
    return iid == IVideoTransformFilter::iid ? static_cast<IVideoTransformFilter*>(this) : nullptr;
  }

 private:
  int n_ = 0;
  ComPtr<IUnknown> format_;
  ComPtr<IUncompressedVideoFrame> out_;
};

class ScriptedDecoder : public ::testing::Test {
 protected:
  // Registering the factory under the decoder's class ID makes the file object's CoCreateInstance
  // of that class in this process get SpacedFilter. TearDown revokes it so other tests get the
  // real decoder.
  void SetUp() override {
    RegisterServers();
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(koa::com::ClassFactory<SpacedFilter>::Make(IID_IClassFactory, factory.PutVoid()), S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_CVideoTransformFilter, factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  void TearDown() override { CoRevokeClassObject(cookie_); }
  // Returns the frame rate the opened file reports, or 0 when it has no video format.
  static double FrameRate(IMatroskaFile4* f) {
    ComPtr<IUnknown> unk;
    f->get_videoFormat(unk.Put());
    double r = 0;
    if (ComPtr<IKOAVideoFormat> v = unk.As<IKOAVideoFormat>()) v->get_FrameRate(&r);
    return r;
  }
  DWORD cookie_ = 0;
};

TEST_F(ScriptedDecoder, MeasuredFrameDurationCorrectsTheTrack) {
  const std::string ntsc = Fixture("ntsc.mkv", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                                 "-i", "testsrc=size=64x48:rate=30000/1001", "-t", "1",
                                                 "-c:v", "mpeg4", "-f", "matroska", "OUT"}});
  const std::string pal = SeekFile();
  const struct {
    std::string file;
    double spacing, rate;
  } cases[] = {
      {ntsc, 42.0, 1000.0 / 41.708333},  // film rate snapped
      {pal, 50.0, 20.0},                 // more than 10 % off: taken
      {pal, 40.1, 25.0},                 // close enough: the track's value stays
  };
  auto f = NewFile();
  // The same file object is reopened for each case, so each Open must drop the previous file.
  // Setting the spacing first makes the measuring pass see it.
  for (const auto& c : cases) {
    g_spacing = c.spacing;
    ASSERT_EQ(Open(f, c.file), S_OK) << c.spacing;
    EXPECT_NEAR(FrameRate(f), c.rate, 1e-3) << c.spacing;
  }
  const std::string two =
      Fixture("two_frames.mkv",
              {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25",
                "-frames:v", "2", "-c:v", "mpeg4", "-f", "matroska", "OUT"}});
  // A file of two frames opens: it is measured from what it has.
  EXPECT_EQ(Open(f, two), S_OK);
  LONG status = -1;
  f->get_Status(&status);
  EXPECT_EQ(status, 1);
}

TEST_F(ScriptedDecoder, SettingsSkipTheMeasurement) {
  g_spacing = 40;
  auto f = NewFile();
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  VARIANT v;
  VariantInit(&v);
  Bstr name{std::string_view("MediaFileSettingsXML")};
  // Saves the settings XML of a measured open, then hands it back before the next open.
  ASSERT_EQ(f->GetAdditionalParam(name, &v), S_OK);
  f->CloseFile();
  ASSERT_EQ(f->SetAdditionalParam(name, v), S_OK);
  // The counter is reset only after the first open, so zero pushes shows the second open skipped
  // the measuring decode entirely.
  g_pushes = 0;
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  EXPECT_EQ(g_pushes.load(), 0);
  VARIANT again;
  VariantInit(&again);
  f->GetAdditionalParam(name, &again);
  // The settings read back match the ones passed in, so nothing was measured afresh.
  EXPECT_EQ(koa::com::Utf8FromBstr(again.bstrVal), koa::com::Utf8FromBstr(v.bstrVal));
  VariantClear(&v);
  VariantClear(&again);
}

TEST(Reading, MembersCallEachOtherAndThreadsShareTheObject) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  ASSERT_EQ(Open(f, SeekFile()), S_OK);  // OpenFile runs CloseFile inside its lock
  std::atomic<bool> stop{false};
  // The reader thread reads audio and video continuously and rewinds at the end of video.
  // Meanwhile the main thread seeks and skips on the same object, so every call must hold up
  // against the others.
  std::thread reader([&] {
    while (!stop) {
      ComPtr<IUnknown> a;
      f->ReadAudio(40, a.Put());
      ComPtr<IUnknown> v;
      f->ReadVideo(v.Put());
      if (!v) f->Seek(0);
    }
  });
  for (int i = 0; i < 20; ++i) {
    // The seeks step from 0 to 7600 ms, all inside the 10 s track, so each must succeed whatever
    // the reader thread is doing.
    EXPECT_EQ(f->Seek(i * 400.0), S_OK);
    EXPECT_EQ(f->SkipVideo(30), S_OK);
    ComPtr<IUnknown> v;
    EXPECT_EQ(f->ReadVideo(v.Put()), S_OK);
  }
  stop = true;
  reader.join();
  // Closing while nothing else runs must still succeed after the shared use.
  EXPECT_EQ(f->CloseFile(), S_OK);
}

}  // namespace
