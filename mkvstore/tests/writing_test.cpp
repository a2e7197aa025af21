// Writing through the Matroska object: CreateVideoFile's checks, the timing of written frames, and
// files remuxed by koa-mkvremux checked with ffmpeg and mkvtoolnix.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/media.h"
#include "mkvstore/tests/support.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"

using namespace koa::mkvtest;
using koa::com::ComPtr;
namespace fs = std::filesystem;

namespace {

fs::path OutDir(const std::string& name) {
  // Each test gets its own folder per process, wiped first, so the emptiness checks start from
  // nothing and test processes running side by side never share output.
  const fs::path d = fs::path(BuildDir()) / "mkvcom-written" / (name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

ComPtr<IKOAVideoFormat> VideoFormat(LONG w, LONG h, double rate, LONG fourcc = 0x31435641) {
  ComPtr<IKOAVideoFormat> f;
  // None of these setters' results are checked; codec type 8 and the default fourcc are passed as
  // given.
  CoCreateInstance(CLSID_CKOAH264VideoFormat, nullptr, CLSCTX_INPROC_SERVER, IKOAVideoFormat::iid,
                   f.PutVoid());
  f->put_Width(w);
  f->put_Height(h);
  f->put_FrameRate(rate);
  f->put_InternalCodecType(8);
  f->put_fccHandler(fourcc);
  return f;
}

ComPtr<IMediaData> CompressedFrame(double time, double duration, bool key, size_t size, bool valid = true) {
  ComPtr<ICompressedVideoFrame> f;
  CoCreateInstance(CLSID_CCompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER, ICompressedVideoFrame::iid,
                   f.PutVoid());
  // The payload is `size` bytes of 0x11; the writer tests care only about its size, timing and key
  // flag. With valid false the stamp is set and then marked invalid, so the writer has to ignore
  // it.
  f->AllocateBuffer(static_cast<LONG>(size));
  BYTE* p = nullptr;
  f->get_Buffer(&p);
  std::memset(p, 0x11, size);
  f->put_DataSize(static_cast<LONG>(size));
  f->put_TimeStamp(time);
  if (!valid) f->put_TimeStampValid(0);
  f->put_Duration(duration);
  f->put_IsKeyFrame(key ? 1 : 0);
  return f.As<IMediaData>();
}

HRESULT Create(IMatroskaFile4* f, const fs::path& p) {
  koa::com::Bstr name{std::string_view(p.string())};
  return f->CreateVideoFile(name);
}

// Returns the program's standard output only; rc, when given, receives its exit code or -1.
std::string Output(const std::vector<std::string>& argv, int* rc = nullptr) {
  std::string out;
  const int r = RunProgram(argv, &out);
  if (rc) *rc = r;
  return out;
}

std::string Remux(const std::string& in, const fs::path& out, bool webm = false) {
  RegisterServers();  // the tool finds the servers through the registry the tests use
  std::vector<std::string> argv = {BuildDir() + "/bin/koa-mkvremux", in, out.string()};
  if (webm) argv.push_back("--webm");
  int rc = 0;
  const std::string text = Output(argv, &rc);
  // A non-zero exit marks the test failed, but the test goes on with whatever was written.
  EXPECT_EQ(rc, 0) << in;
  return text;
}

std::string VideoFramemd5(const std::string& file) {
  std::string out = Output(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:v", "-c", "copy", "-f", "framemd5", "-"});
  std::stringstream in(out), keep;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') keep << line << "\n";
  return keep.str();
}

std::string AudioMd5(const std::string& file, int track) {
  // Without -c copy ffmpeg decodes the track before hashing, so equal hashes mean equal decoded
  // audio even where the packets differ.
  return Output({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:a:" + std::to_string(track),
                 "-f", "md5", "-"});
}

// The hashes of the first audio track's packets, in order.
std::vector<std::string> AudioPackets(const std::string& file) {
  const std::string out = Output({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:a:0", "-c",
                                  "copy", "-f", "framemd5", "-"});
  std::vector<std::string> hashes;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash[, side data]
    std::stringstream fields(line);
    std::string field;
    // The empty body is intended: each getline overwrites `field`, so after six reads it holds the
    // sixth field, the hash. A line with fewer fields leaves its last one.
    for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
    }
    hashes.push_back(field);
  }
  return hashes;
}

double AudioSeconds(const std::string& file, int track) {
  const std::string s = Output({"ffprobe", "-v", "error", "-select_streams", "a:" + std::to_string(track),
                                "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file});
  double end = 0;
  std::stringstream in(s);
  for (std::string line; std::getline(in, line);) {
    double t = 0, d = 0;
    // A line with only a pts counts with a duration of 0; the result is the latest end of any
    // packet, e.g. a last packet at 5.98 s lasting 0.02 s gives 6.0.
    if (std::sscanf(line.c_str(), "%lf,%lf", &t, &d) >= 1) end = std::max(end, t + d);
  }
  return end;
}

// The file reads cleanly with mkvmerge and mkvinfo.
void ExpectClean(const std::string& file) {
  int rc = 0;
  const std::string json = Output({"mkvmerge", "-J", file}, &rc);
  EXPECT_EQ(rc, 0) << file;
  // The checks match mkvmerge's JSON text, spacing included, so the empty arrays must appear
  // literally.
  EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
  EXPECT_NE(json.find("\"warnings\": []"), std::string::npos) << json;
  const std::string info = Output({"mkvinfo", "-a", file}, &rc);
  EXPECT_EQ(rc, 0) << file;
  EXPECT_EQ(info.find("(warning)"), std::string::npos);
  EXPECT_EQ(info.find("(error)"), std::string::npos);
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(CreateVideoFile, RefusesWhatItCannotWriteAndLeavesNoFile) {
  const fs::path dir = OutDir("errors");
  // Each case names what is left out or wrong, the track count and rate to set, whether a file is
  // opened for reading first, the path to create and the HRESULT expected.
  struct Case {
    const char* name;
    LONG tracks;
    bool format;
    double rate;
    bool reading;
    fs::path path;
    HRESULT want;
  } cases[] = {
      {"no video track", 0, true, 25, false, dir / "a.mkv", static_cast<HRESULT>(0x80040305)},
      {"no format", 1, false, 25, false, dir / "b.mkv", static_cast<HRESULT>(0x80040309)},
      {"no frame rate", 1, true, 0, false, dir / "c.mkv", static_cast<HRESULT>(0x80040304)},
      {"while reading", 1, true, 25, true, dir / "d.mkv", static_cast<HRESULT>(0x80040307)},
      {"missing folder", 1, true, 25, false, dir / "none" / "e.mkv", static_cast<HRESULT>(0x80040303)},
      {"a folder", 1, true, 25, false, dir, static_cast<HRESULT>(0x80040303)},
  };
  // A fresh object per case, so no setting carries over from the case before.
  for (const Case& c : cases) {
    ComPtr<IMatroskaFile4> f = NewFile();
    if (c.reading) {
      ASSERT_EQ(Open(f.Get(), H264Pcm()), S_OK);
    }
    f->put_videoTracksCount(c.tracks);
    f->put_videoTrackNumber(0);
    // The format is put only where the case has one and nothing has been opened for reading.
    if (c.format && !c.reading) {
      ASSERT_EQ(f->put_videoFormat(VideoFormat(160, 120, c.rate).Get()), S_OK);
    }
    EXPECT_EQ(Create(f.Get(), c.path), c.want) << c.name;
    LONG status = -1;
    f->get_Status(&status);
    // Status reads 1 after the open in the reading case and 0 otherwise: the refused create leaves
    // the object as it was.
    EXPECT_EQ(status, c.reading ? 1 : 0) << c.name;
  }
  // An audio track without a format fails the start: nothing stays on disk, not even a temporary.
  ComPtr<IMatroskaFile4> f = NewFile();
  f->put_videoTracksCount(1);
  f->put_videoFormat(VideoFormat(160, 120, 25).Get());
  f->put_audioTracksCount(1);
  EXPECT_EQ(Create(f.Get(), dir / "f.mkv"), static_cast<HRESULT>(0x80040306));
  // This covers every case above as well, since all of them pointed into this folder; the
  // folder-path case named the folder itself, which must still exist and stay empty.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(WriteVideo, TimesDurationsAndNoOps) {
  const fs::path dir = OutDir("timing");
  const fs::path out = dir / "t.mkv";
  ComPtr<IMatroskaFile4> f = NewFile();
  EXPECT_EQ(f->WriteVideo(CompressedFrame(0, 40, true, 100).Get()), S_OK);  // closed: nothing
  f->put_videoTracksCount(1);
  f->put_videoTrackNumber(0);
  f->put_CompressedVideo(VARIANT_TRUE);
  f->put_videoFormat(VideoFormat(721, 481, 25).Get());
  ASSERT_EQ(Create(f.Get(), out), S_OK);
  EXPECT_FALSE(fs::exists(out));  // written under a temporary name until CloseFile
  EXPECT_EQ(f->WriteVideo(nullptr), S_OK);
  EXPECT_EQ(f->WriteVideo(CompressedFrame(0, 0, true, 100).Get()), S_OK);  // duration 0: one frame
  double t = 0;
  f->get_videoCurrentTime(&t);
  // A duration of 0 is taken as one frame at the format's 25 fps: 1000 / 25 = 40 ms, so the
  // writer's time is now 40.
  EXPECT_DOUBLE_EQ(t, 40.0);
  // Without a valid time stamp the frame goes at the writer's current time; a reused, larger buffer
  // writes only its data.
  ComPtr<IMediaData> big = CompressedFrame(999, 40, false, 300, false);
  // A 300-byte buffer said to hold 120 bytes; the written packet must be 120 bytes long.
  big->put_DataSize(120);
  EXPECT_EQ(f->WriteVideo(big.Get()), S_OK);
  ASSERT_EQ(f->CloseFile(), S_OK);
  ASSERT_TRUE(fs::exists(out));
  // One entry left: the finished file, with no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  const std::string packets = Output(
      {"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,size", "-of", "csv=p=0", out.string()});
  // The frame stamped 999 but marked invalid lands at 0.040 s, the writer's time after the first
  // frame.
  EXPECT_EQ(packets, "0.000000,100\n0.040000,120\n");
  // Compressed input keeps its size: 721 x 481 stays.
  const std::string info = Output({"mkvinfo", out.string()});
  EXPECT_NE(info.find("Pixel width: 721"), std::string::npos);
}

// A buffer of decoded audio as a reading object hands it out: a 1 kHz tone from sample `first` on.
ComPtr<IUnknown> ToneBuffer(LONG rate, LONG channels, LONG bits, size_t first, size_t count) {
  ComPtr<IMediaData> m;
  CoCreateInstance(CLSID_CAudioBuffer, nullptr, CLSCTX_INPROC_SERVER, IMediaData::iid, m.PutVoid());
  // width is bytes per sample; e.g. 1920 frames of stereo 32-bit audio make 1920 * 2 * 4 = 15360
  // bytes after the 18-byte header.
  const size_t width = static_cast<size_t>(bits / 8), bytes = count * static_cast<size_t>(channels) * width;
  m->AllocateBuffer(static_cast<LONG>(18 + bytes));
  BYTE* p = nullptr;
  m->get_Buffer(&p);
  // Writes the low k bytes of v, least significant first.
  auto put = [&](size_t at, uint32_t v, size_t k) {
    for (size_t i = 0; i < k; ++i) p[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  // The header, little-endian: format tag 1, channels, rate, bytes per second, bytes per sample
  // frame and bits, then a two-byte extra size of 0. For 48 kHz stereo 32-bit that is 384000 bytes
  // per second and 8 per frame.
  put(0, 1, 2);
  put(2, static_cast<uint32_t>(channels), 2);
  put(4, static_cast<uint32_t>(rate), 4);
  put(8, static_cast<uint32_t>(rate * channels * bits / 8), 4);
  put(12, static_cast<uint32_t>(channels * bits / 8), 2);
  put(14, static_cast<uint32_t>(bits), 2);
  put(16, 0, 2);
  BYTE* at = p + 18;
  for (size_t i = 0; i < count; ++i) {
    // Using sample index first + i keeps the sine's phase continuous from one buffer to the next.
    const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(first + i) / rate);
    // The half-scale value is scaled to 32 bits, and shifting by 32 - 8 * width keeps its top
    // bytes: a peak of 1073741824 becomes 16384 for 16-bit samples and stays whole for 32-bit
    // ones.
    const auto q = static_cast<int64_t>(std::llround(v * 2147483647.0));
    for (LONG c = 0; c < channels; ++c, at += width)
      put(static_cast<size_t>(at - p), static_cast<uint32_t>(q >> (32 - 8 * width)), width);
  }
  m->put_DataSize(static_cast<LONG>(18 + bytes));
  // Duration in milliseconds: 1920 frames at 48000 Hz give 40.
  m->put_Duration(static_cast<double>(count) * 1000.0 / rate);
  return m.As<IUnknown>();
}

// Each case picks one of the object's offered audio formats by index, sets its rate, channels and
// sample size and maybe a language, writes 6 s of tone beside 150 video frames, then checks the
// codec, the language, the length and the level of the decoded tone.
TEST(WriteAudio, EveryOfferedFormatGivesAPlayingTrackInTheLanguageSet) {
  const fs::path dir = OutDir("offered");
  const struct {
    const char* name;
    LONG file_type, index;
    LONG rate, channels, bits;           // the target format (PCM needs all three)
    LONG in_rate, in_channels, in_bits;  // the decoded audio handed in
    USHORT language;                     // 0: none set
    const char* codec;                   // as ffprobe names it
    const char* written_language;
  } cases[] = {
      {"PCM from 32-bit", 1, 0, 48000, 2, 16, 48000, 2, 32, 0x6465, "pcm_s16le", "ger"},
      {"PCM resampled", 1, 0, 48000, 2, 16, 44100, 1, 16, 0, "pcm_s16le", "und"},
      {"MP3", 1, 1, 48000, 2, 16, 48000, 2, 32, 0x6672, "mp3", "fre"},
      {"MPEG audio", 1, 2, 48000, 2, 16, 48000, 2, 16, 0x656E, "mp2", "eng"},
      {"AAC", 1, 3, 48000, 2, 16, 48000, 2, 32, 0, "aac", "und"},
      {"Vorbis", 1, 4, 48000, 2, 16, 48000, 2, 32, 0x6A61, "vorbis", "jpn"},
      {"WebM Vorbis", 2, 0, 44100, 2, 16, 44100, 2, 16, 0, "vorbis", "und"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FileType 2 is the WebM case and gets a .webm name; the others are .mkv.
    const fs::path out = dir / (std::string(c.name) + (c.file_type == 2 ? ".webm" : ".mkv"));
    ComPtr<IMatroskaFile4> f = NewFile();
    f->put_FileType(c.file_type);
    f->put_videoTracksCount(1);
    f->put_videoTrackNumber(0);
    f->put_CompressedVideo(VARIANT_TRUE);
    ASSERT_EQ(f->put_videoFormat(VideoFormat(160, 120, 25).Get()), S_OK);
    f->put_audioTracksCount(1);
    f->put_audioTrackNumber(0);
    ComPtr<IUnknown> unk;
    // The format object offered at this index is changed in place and handed back through
    // put_audioFormat.
    ASSERT_EQ(f->get_availableAudioFormat(c.index, unk.Put()), S_OK);
    ComPtr<IKOAAudioFormat> af = unk.As<IKOAAudioFormat>();
    af->put_SampleRate(c.rate);
    af->put_Channels(c.channels);
    af->put_SampleSize(c.bits);
    ASSERT_EQ(f->put_audioFormat(unk.Get()), S_OK);
    // A language of 0 sets nothing, and mkvmerge then reports und.
    if (c.language) {
      VARIANT v;
      v.vt = VT_UI2;
      v.uiVal = c.language;
      // The language goes in as a VT_UI2 under the name audioLanguageCode; the three-letter form
      // each code should give is in the case table.
      koa::com::Bstr name{std::string_view("audioLanguageCode")};
      f->SetAdditionalParam(name, v);
    }
    ASSERT_EQ(Create(f.Get(), out), S_OK);
    // 6 s of tone in 40 ms buffers beside 150 video frames.
    const size_t per = static_cast<size_t>(c.in_rate) / 25;
    for (size_t i = 0; i < 150; ++i) {
      // A key frame every 25 frames, once a second at 40 ms a frame.
      ASSERT_EQ(f->WriteVideo(CompressedFrame(40.0 * static_cast<double>(i), 40, i % 25 == 0, 50).Get()),
                S_OK);
      ASSERT_EQ(f->WriteAudio(ToneBuffer(c.in_rate, c.in_channels, c.in_bits, i * per, per).Get()), S_OK)
          << i;
    }
    ASSERT_EQ(f->CloseFile(), S_OK);
    const std::string probe = Output({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0", out.string()});
    EXPECT_EQ(probe, std::string(c.codec) + "\n");
    const std::string json = Output({"mkvmerge", "-J", out.string()});
    EXPECT_NE(json.find(std::string("\"language\": \"") + c.written_language + "\""), std::string::npos)
        << json;
    // 150 buffers of 40 ms make 6 s; 0.15 s of slack allows for how each codec frames the end.
    EXPECT_NEAR(AudioSeconds(out.string(), 0), 6.0, 0.15);
    const std::vector<int16_t> pcm = DecodedAudio(out.string());
    // More than 5 s at 48 kHz is needed for the 4 s window starting at 1 s.
    ASSERT_GT(pcm.size(), 48000u * 5);
    // The tone, at the level it was given (half scale: an RMS of about 11,585; mono spread over two
    // channels at -3 dB each), from 1 s to 5 s.
    const Tone t = MeasureTone(pcm.data() + 48000, 48000 * 4, 1, 48000, 1000);
    EXPECT_GT(t.share, 0.95);
    // 8192 is 11585 / sqrt(2), the level of a mono tone spread at -3 dB over two channels.
    EXPECT_NEAR(t.rms, c.in_channels < c.channels ? 8192 : 11585, 1000);
  }
}

// Each case has its format either refused by put_audioFormat or accepted and then refused by
// CreateVideoFile, and no case may leave a file behind.
TEST(WriteAudio, ACodecNoTrackCanHoldIsAnError) {
  const fs::path dir = OutDir("unwritable");
  const struct {
    const char* name;
    LONG file_type, tag, bits;
    HRESULT put, create;
  } cases[] = {
      {"DTS", 1, 0x2001, 16, static_cast<HRESULT>(0x80040306), S_OK},
      {"no tag", 1, 0, 16, static_cast<HRESULT>(0x80040306), S_OK},
      {"PCM without a sample size", 1, 1, 0, S_OK, static_cast<HRESULT>(0x80040306)},
      {"AAC into WebM", 2, 0xA106, 16, S_OK, static_cast<HRESULT>(0x80040306)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IMatroskaFile4> f = NewFile();
    f->put_FileType(c.file_type);
    f->put_videoTracksCount(1);
    f->put_CompressedVideo(VARIANT_TRUE);
    f->put_videoFormat(VideoFormat(160, 120, 25).Get());
    f->put_audioTracksCount(1);
    ComPtr<IKOAAudioFormat> af;
    // Tag 0xA106 takes the MPEG-4 audio format object; every other case uses the plain one.
    CoCreateInstance(c.tag == 0xA106 ? CLSID_CKOAMPEG4AudioFormat : CLSID_CKOAAudioFormat, nullptr,
                     CLSCTX_INPROC_SERVER, IKOAAudioFormat::iid, af.PutVoid());
    af->put_FormatTag(c.tag);
    af->put_SampleRate(48000);
    af->put_Channels(2);
    af->put_SampleSize(c.bits);
    EXPECT_EQ(f->put_audioFormat(af.Get()), c.put);
    // Where the format is refused there is nothing to create.
    if (c.put == S_OK) {
      EXPECT_EQ(Create(f.Get(), dir / "a.mkv"), c.create);
    }
  }
  // Every case that created pointed at a.mkv, so an empty folder shows none of them left a file or
  // a temporary.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(Remux, VideoPacketsAndPcmSurviveAndTheFileReadsCleanly) {
  const fs::path dir = OutDir("remux");
  // H.264, MPEG-4 part 2 and MPEG-2 with B-frames.
  const std::string mpeg2 = Fixture("mpeg2_bframes.mkv", {{"ffmpeg",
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
                                                           "sine=sample_rate=48000",
                                                           "-t",
                                                           "3",
                                                           "-c:v",
                                                           "mpeg2video",
                                                           "-bf",
                                                           "2",
                                                           "-c:a",
                                                           "pcm_s16le",
                                                           "-f",
                                                           "matroska",
                                                           "OUT"}});
  // H264Pcm, SeekFile with its short cluster time limit, and the MPEG-2 fixture with two B-frames,
  // whose pts and dts differ.
  for (const std::string& in : {H264Pcm(), SeekFile(), mpeg2}) {
    const fs::path out = dir / (fs::path(in).stem().string() + ".mkv");
    const std::string summary = Remux(in, out);
    // The tool's standard output is a single summary line; subtitles must be 0, as none of these
    // sources has any.
    EXPECT_TRUE(
        std::regex_search(summary, std::regex("^frames=\\d+ audio=\\d+ subtitles=0 seconds=[0-9.]+\n$")))
        << summary;
    ExpectClean(out.string());
    // Compared with == so a failure prints no hash listing.
    EXPECT_TRUE(VideoFramemd5(out.string()) == VideoFramemd5(in)) << in;
    EXPECT_EQ(AudioMd5(out.string(), 0), AudioMd5(in, 0)) << in;
    // The SeekHead finds Info, Tracks and Cues; the Cues point at clusters with key frames.
    const std::string info = Output({"mkvinfo", "-a", out.string()});
    for (const char* id : {"KaxInfo", "KaxTracks", "KaxCues"})
      EXPECT_NE(info.find(id), std::string::npos) << id;
    EXPECT_NE(info.find("Cue point"), std::string::npos);
    EXPECT_NE(info.find("Reference block"), std::string::npos);
  }
}

TEST(Remux, ShortFilesOpenAndLanguagesAreKept) {
  const fs::path dir = OutDir("short");
  // Files of a few frames: the frame duration is measured from what there is.
  const struct {
    const char* codec;
    int frames;
  } shorts[] = {{"libx264", 1}, {"libx264", 2}, {"libx264", 4}, {"mpeg4", 1}, {"mpeg4", 3}};
  // Each codec and frame count has its own fixture of exactly that many frames, and the count of
  // framemd5 lines after the remux must match it.
  for (const auto& c : shorts) {
    const std::string name = std::string(c.codec) + "_" + std::to_string(c.frames) + ".mkv";
    const std::string in = Fixture(
        name, {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25",
                "-frames:v", std::to_string(c.frames), "-c:v", c.codec, "OUT"}});
    Remux(in, dir / name);
    const std::string got = VideoFramemd5((dir / name).string());
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), c.frames) << name;
    EXPECT_EQ(got, VideoFramemd5(in)) << name;
  }
  // Every audio track keeps its language; one the source leaves undetermined stays so.
  const std::string in = Fixture("languages.mkv", {{"ffmpeg",
                                                    "-nostdin",
                                                    "-v",
                                                    "error",
                                                    "-y",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc2=s=160x120:r=25:d=1",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=f=440:d=1",
                                                    "-map",
                                                    "0",
                                                    "-map",
                                                    "1",
                                                    "-map",
                                                    "1",
                                                    "-map",
                                                    "1",
                                                    "-map",
                                                    "1",
                                                    "-c:v",
                                                    "libx264",
                                                    "-c:a",
                                                    "aac",
                                                    "-metadata:s:a:0",
                                                    "language=eng",
                                                    "-metadata:s:a:1",
                                                    "language=ger",
                                                    "-metadata:s:a:2",
                                                    "language=fre",
                                                    "-metadata:s:a:3",
                                                    "language=und",
                                                    "OUT"}});
  Remux(in, dir / "languages.mkv");
  // Collects every "language" value in mkvmerge's JSON, in the order the tracks are listed.
  auto languages = [](const std::string& file) {
    const std::string json = Output({"mkvmerge", "-J", file});
    std::vector<std::string> out;
    const std::regex language("\"language\": \"([a-z]+)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), language); it != std::sregex_iterator();
         ++it)
      out.push_back((*it)[1]);
    return out;
  };
  // The first und is the video track's, then the four audio tracks, the last tagged und in the
  // source.
  const std::vector<std::string> want = {"und", "eng", "ger", "fre", "und"};
  EXPECT_EQ(languages((dir / "languages.mkv").string()), want);
}

TEST(Remux, AudioEncodedAgainKeepsItsPlace) {
  // A 50 ms burst at 1 s in AC-3, E-AC-3, DTS and Opus, which are decoded and written again as AAC: the
  // burst stays where the source has it (the encoder's start-up delay and Opus's pre-skip taken off),
  // within a millisecond.
  const fs::path dir = OutDir("place");
  // dca is ffmpeg's DTS encoder; the -strict -2 below lets experimental encoders run.
  for (const std::string codec : {"ac3", "eac3", "dca", "libopus"}) {
    const std::string name = "burst_" + codec + ".mkv";
    const std::string in =
        Fixture(name, {{"ffmpeg",
                        "-nostdin",
                        "-v",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=s=64x48:r=25:d=3",
                        "-f",
                        "lavfi",
                        "-i",
                        "aevalsrc=if(between(t\\,1\\,1.05)\\,sin(2*PI*1000*t)\\,0):d=3:s=48000",
                        "-c:v",
                        "libx264",
                        "-c:a",
                        codec,
                        "-strict",
                        "-2",
                        "OUT"}});
    const fs::path out = dir / name;
    Remux(in, out);
    auto onset = [](const std::string& file) {
      const std::vector<int16_t> pcm = DecodedAudio(file);
      for (size_t i = 0; i < pcm.size(); ++i)
        if (std::abs(pcm[i]) > 3000) return static_cast<double>(i) / 48.0;  // ms
      // -1 marks a file with no loud sample, which then fails the checks below.
      return -1.0;
    };
    // Output against source within 1 ms, and the source itself within 15 ms of 1 s, so a source
    // that lost its burst fails too.
    EXPECT_NEAR(onset(out.string()), onset(in), 1.0) << codec;
    EXPECT_NEAR(onset(in), 1000.0, 15.0) << codec;
  }
}

TEST(Remux, SparseKeyFramesKeepEveryClusterUnder32s) {
  // 5 fps with a fixed 300-frame GOP and scene cuts off: key frames only at 0, 60 and 120 s of 130
  // s, far more than the 32.767 s a block may lie from its cluster.
  const std::string in = Fixture("sparse.mkv", {{"ffmpeg",      "-nostdin", "-v",
                                                 "error",       "-y",       "-f",
                                                 "lavfi",       "-i",       "testsrc=size=64x48:rate=5",
                                                 "-t",          "130",      "-c:v",
                                                 "libx264",     "-g",       "300",
                                                 "-keyint_min", "300",      "-sc_threshold",
                                                 "0",           "-f",       "matroska",
                                                 "OUT"}});
  const fs::path out = OutDir("sparse") / "sparse.mkv";
  Remux(in, out);
  ExpectClean(out.string());
  EXPECT_TRUE(VideoFramemd5(out.string()) == VideoFramemd5(in));
  // Every block lies within 32.767 s of its cluster's timestamp.
  const std::string info = Output({"mkvinfo", "-a", out.string()});
  // Cluster lines and block lines from mkvinfo -a both carry h:mm:ss times; a line matching the
  // cluster pattern counts as a cluster, and only other lines naming a Block count as blocks.
  std::regex cluster("Cluster timestamp: (\\d+):(\\d+):([0-9.]+)"),
      block("timestamp (\\d+):(\\d+):([0-9.]+)");
  double cluster_s = 0, worst = 0;
  int clusters = 0;
  for (const std::string& line : Lines(info)) {
    std::smatch m;
    // Reads the three captures of the latest match as seconds; it runs only after regex_search has
    // filled m.
    auto secs = [&] { return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]); };
    if (std::regex_search(line, m, cluster)) {
      cluster_s = secs();
      ++clusters;
    } else if (line.find("Block:") != std::string::npos && std::regex_search(line, m, block)) {
      // The worst offset of any block from the cluster before it.
      worst = std::max(worst, secs() - cluster_s);
    }
  }
  // At least five clusters for 130 s, so new clusters must start between key frames and not only
  // at them.
  EXPECT_GE(clusters, 5);
  // 32.767 s is the largest offset a block may have; anything below 32.768 passes.
  EXPECT_LT(worst, 32.768);
}

TEST(Remux, AnAudioTrackThatStopsEarlyLosesNothingOfTheOther) {
  // The second sine lasts 1 s while the output runs 6 s, so the second audio track ends five
  // seconds before the first.
  const std::string in = Fixture("early_stop.mkv", {{"ffmpeg",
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
                                                     "sine=frequency=440:sample_rate=48000",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "sine=frequency=880:sample_rate=48000:duration=1",
                                                     "-map",
                                                     "0:v",
                                                     "-map",
                                                     "1:a",
                                                     "-map",
                                                     "2:a",
                                                     "-t",
                                                     "6",
                                                     "-c:v",
                                                     "libx264",
                                                     "-c:a",
                                                     "pcm_s16le",
                                                     "-f",
                                                     "matroska",
                                                     "OUT"}});
  const fs::path out = OutDir("two_audio") / "two.mkv";
  Remux(in, out);
  ExpectClean(out.string());
  // The whole first track survives the second one's early end: same decoded hash, and its length
  // within 50 ms.
  EXPECT_EQ(AudioMd5(out.string(), 0), AudioMd5(in, 0));
  EXPECT_NEAR(AudioSeconds(out.string(), 0), 6.0, 0.05);
  EXPECT_NEAR(AudioSeconds(out.string(), 1), 1.0, 0.05);
}

// Audio the writer takes in its own codec is carried packet for packet; AC-3, E-AC-3 and Opus are
// decoded and written as AAC, FLAC as PCM. Every output decodes without error to the 440 Hz tone that went
// in, as loud (RMS within 10 %) and as long (within one frame). One test per codec, so each has its own time
// limit on a slow machine.
struct CodedAudioCase {
  // Names the fixture, the output file and the test instance.
  const char* codec;
  // The ffmpeg encoder that makes the fixture's audio.
  const char* encoder;
  // The Matroska codec ID the output must show for its audio.
  const char* codec_id;
  // Set where the output's audio packets must match the source's hash for hash.
  bool carried;
  // ffmpeg shows the source's video later by the audio's codec delay (Opus starts before 0); the
  // video's times in the file are compared by mkvmerge's reading instead.
  bool delayed = false;
};

// Three seconds of a test picture (MPEG-4 part 2) and a 440 Hz tone in the given audio codec.
std::string CodedAudioFixture(const std::string& codec, const std::string& encoder) {
  // Fixtures are shared by codec name; CodedAudioFixture("aac", "aac") is also the video source of
  // the VobSub test.
  return Fixture("audio_" + codec + ".mkv", {{"ffmpeg",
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
                                              "sine=frequency=440:sample_rate=48000",
                                              "-t",
                                              "3",
                                              "-c:v",
                                              "mpeg4",
                                              "-c:a",
                                              encoder,
                                              "-f",
                                              "matroska",
                                              "OUT"}});
}

// Parameterised over CodedAudioCase; each instance is named by its codec, e.g.
// Remux/CodedAudio.KeepsItsToneAndIsCarriedWherePossible/opus.
class CodedAudio : public ::testing::TestWithParam<CodedAudioCase> {};

// The carried cases keep their codec; the others come out as AAC or, for FLAC and 32-bit float
// PCM, as integer PCM.
INSTANTIATE_TEST_SUITE_P(Remux, CodedAudio,
                         ::testing::Values(CodedAudioCase{"aac", "aac", "A_AAC", true},
                                           CodedAudioCase{"mp3", "libmp3lame", "A_MPEG/L3", true},
                                           CodedAudioCase{"ac3", "ac3", "A_AAC", false},
                                           CodedAudioCase{"eac3", "eac3", "A_AAC", false},
                                           CodedAudioCase{"opus", "libopus", "A_AAC", false, true},
                                           CodedAudioCase{"mp2", "mp2", "A_MPEG/L2", true},
                                           CodedAudioCase{"vorbis", "libvorbis", "A_VORBIS", true},
                                           CodedAudioCase{"flac", "flac", "A_PCM/INT/LIT", false},
                                           CodedAudioCase{"float", "pcm_f32le", "A_PCM/INT/LIT", false}),
                         [](const ::testing::TestParamInfo<CodedAudioCase>& info) {
                           return std::string(info.param.codec);
                         });

TEST_P(CodedAudio, KeepsItsToneAndIsCarriedWherePossible) {
  const CodedAudioCase& c = GetParam();
  // All instances of this process share the codecs folder; each writes its own <codec>.mkv.
  const fs::path dir = OutDir("codecs");
  const std::string in = CodedAudioFixture(c.codec, c.encoder);
  const fs::path out = dir / (std::string(c.codec) + ".mkv");
  Remux(in, out);
  ExpectClean(out.string());
  // A plain text search for the codec ID anywhere in mkvmerge's JSON.
  EXPECT_NE(Output({"mkvmerge", "-J", out.string()}).find(c.codec_id), std::string::npos) << c.codec;
  if (c.delayed) {
    // Drops the stream, dts and pts fields by keeping from the third comma on: duration, size and
    // hash. A line with fewer than three commas is kept whole.
    auto untimed = [](const std::string& md5) {
      std::stringstream in(md5), keep;
      for (std::string line; std::getline(in, line);) {  // stream, dts, pts left out
        size_t at = 0;
        // Each pass finds the next comma after the one before, so three passes stop at the third.
        for (int i = 0; i < 3 && at != std::string::npos; ++i) at = line.find(',', at + 1);
        keep << (at == std::string::npos ? line : line.substr(at)) << "\n";
      }
      return keep.str();
    };
    EXPECT_TRUE(untimed(VideoFramemd5(out.string())) == untimed(VideoFramemd5(in))) << c.codec;
    auto first_video_block = [](const std::string& file) {
      const std::string info = Output({"mkvinfo", "-s", file});
      // mkvinfo -s prints one line per block; the first for track 1 holds the first video block's
      // timestamp, and 40 characters of it are compared.
      const size_t at = info.find("track 1, timestamp");
      return at == std::string::npos ? std::string() : info.substr(at, 40);
    };
    EXPECT_EQ(first_video_block(out.string()), first_video_block(in));
    // Two empty results would also compare equal above, so the source must have such a block.
    EXPECT_FALSE(first_video_block(in).empty());
  } else {
    EXPECT_TRUE(VideoFramemd5(out.string()) == VideoFramemd5(in)) << c.codec;
  }
  int rc = 0;
  std::string errors;
  // Through sh so ffmpeg's standard error, which RunProgram discards, reaches `errors`; "$0" is
  // the output path given after the script.
  rc = RunProgram({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -map 0:a -f null - 2>&1", out.string()},
                  &errors);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, "") << c.codec;
  // Lengths by the end of the last packet, within 0.043 s.
  EXPECT_NEAR(AudioSeconds(out.string(), 0), AudioSeconds(in, 0), 0.043) << c.codec;
  const std::vector<int16_t> before = DecodedAudio(in), after = DecodedAudio(out.string());
  ASSERT_GT(before.size(), 96000u) << c.codec;
  ASSERT_GT(after.size(), 96000u) << c.codec;
  // Both files decoded to 48 kHz mono and measured from 1 s to 2 s.
  const Tone want = MeasureTone(before.data() + 48000, 48000, 1, 48000, 440);
  const Tone got = MeasureTone(after.data() + 48000, 48000, 1, 48000, 440);
  // The level within 10 % of the source's RMS, and more than 95 % of the power at 440 Hz.
  EXPECT_NEAR(got.rms, want.rms, want.rms * 0.1) << c.codec;
  EXPECT_GT(got.share, 0.95) << c.codec;
  if (c.carried) {
    // Carried audio must be the same packets in the same order.
    EXPECT_EQ(AudioPackets(out.string()), AudioPackets(in)) << c.codec;
  }
}

TEST(Remux, TwentyFourBitFlacKeepsEveryBit) {
  // A quiet tone in 24-bit FLAC (its low bits matter): written as 24-bit PCM, it decodes to the very
  // samples the source does.
  const std::string in = Fixture("audio_flac24.mkv", {{"ffmpeg",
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
                                                       "sine=frequency=440:sample_rate=48000,volume=0.001",
                                                       "-t",
                                                       "2",
                                                       "-c:v",
                                                       "mpeg4",
                                                       "-c:a",
                                                       "flac",
                                                       "-sample_fmt",
                                                       "s32",
                                                       "-ac",
                                                       "2",
                                                       "-f",
                                                       "matroska",
                                                       "OUT"}});
  const fs::path out = OutDir("flac24") / "out.mkv";
  Remux(in, out);
  ExpectClean(out.string());
  const std::string info = Output({"mkvinfo", out.string()});
  EXPECT_NE(info.find("A_PCM/INT/LIT"), std::string::npos);
  EXPECT_NE(info.find("Bit depth: 24"), std::string::npos);
  auto samples = [](const std::string& f) {
    // Decoded to 32-bit little-endian samples, so every one of the 24 bits is compared.
    return Output({"ffmpeg", "-nostdin", "-v", "error", "-i", f, "-map", "0:a", "-f", "s32le", "-"});
  };
  const std::string want = samples(in), got = samples(out.string());
  // 2 s, 2 channels, 48000 Hz and 4 bytes a sample: 768000 bytes.
  ASSERT_EQ(want.size(), 2u * 2 * 48000 * 4);
  // Byte equality: not one sample may differ.
  EXPECT_TRUE(got == want);
}

// Runs koa-mkvremux on inputs it refuses or cannot copy whole and checks its exit code, the words
// it prints, and whether an output file is left.
TEST(Remux, RefusalsAndLossesAreNamedInWords) {
  std::vector<std::string> nine = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25"};
  // Nine sine inputs at 250 to 650 Hz in 50 Hz steps, each mapped as an audio track of its own
  // after the video.
  for (int i = 1; i <= 9; ++i)
    nine.insert(nine.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(200 + 50 * i)});
  nine.insert(nine.end(), {"-t", "1", "-map", "0:v"});
  for (int i = 1; i <= 9; ++i) nine.insert(nine.end(), {"-map", std::to_string(i) + ":a"});
  nine.insert(nine.end(), {"-c:v", "mpeg4", "-c:a", "pcm_s16le", "-f", "matroska", "OUT"});
  // A copy of H264Pcm cut after 400000 bytes by head; "$0" is the source and "$1" the temporary.
  const std::string cut =
      Fixture("cut.mkv", {{"sh", "-c", "head -c 400000 \"$0\" > \"$1\"", H264Pcm(), "OUT"}});
  // Audio in a codec that cannot be read (TrueHD) beside VP8 video.
  const std::string unreadable = Fixture("truehd.mkv", {{"ffmpeg", "-nostdin", "-v",
                                                         "error",  "-y",       "-f",
                                                         "lavfi",  "-i",       "testsrc=size=64x48:rate=25",
                                                         "-f",     "lavfi",    "-i",
                                                         "sine",   "-t",       "1",
                                                         "-c:v",   "libvpx",   "-c:a",
                                                         "truehd", "-strict",  "-2",
                                                         "-f",     "matroska", "OUT"}});
  const struct {
    const char* name;
    std::string in;
    const char* flags;
    // 0 where a file is written, perhaps with losses named; 1 where the input is refused; 3 where
    // the file is written up to where the input ends.
    int rc;
    // Each string must appear somewhere in the tool's combined output; with the video as track 1,
    // the ninth audio track is track 10.
    std::vector<std::string> said;
  } cases[] = {
      {"nine audio tracks",
       Fixture("nine_audio.mkv", {nine}),
       "",
       1,
       {"has 9 audio tracks", "at most 8", "these do not fit: track 10 (audio, A_PCM/INT/LIT)"}},
      {"H.264 into WebM", H264Pcm(), "--webm", 1, {"--webm", "V_MPEG4/ISO/AVC", "VP8 video only"}},
      {"text subtitles", SrtFile(), "", 0, {"not carried: track 3 (subtitles, S_TEXT/UTF8)"}},
      {"chapters", ChapterFile(), "", 0, {"not carried: 3 chapters"}},
      {"cut short", cut, "", 3, {"past the end of the file", "written up to"}},
      {"not Matroska", TextFile("plain.txt", "hello"), "", 1, {"not a readable Matroska or WebM file"}},
      {"only audio unreadable",
       unreadable,
       "--webm",
       1,
       {"no audio track of it can be written", "--video-only"}},
      {"video only asked",
       unreadable,
       "--webm --video-only",
       0,
       {"not carried: track 2 (audio, A_TRUEHD): --video-only"}},
  };
  RegisterServers();
  const fs::path dir = OutDir("words");
  for (const auto& c : cases) {
    const fs::path out = dir / "out.mkv";
    std::string said;
    // $3 is left unquoted so the flags split into separate arguments: "--webm --video-only"
    // becomes two, an empty string none. 2>&1 puts the tool's messages into `said`.
    const int rc = RunProgram({"sh", "-c", "\"$0\" \"$1\" \"$2\" $3 2>&1", BuildDir() + "/bin/koa-mkvremux",
                               c.in, out.string(), c.flags},
                              &said);
    EXPECT_EQ(rc, c.rc) << c.name << "\n" << said;
    for (const std::string& s : c.said) EXPECT_NE(said.find(s), std::string::npos) << c.name << ": " << said;
    // A file is left only for exit codes 0 and 3; a refusal leaves nothing.
    EXPECT_EQ(fs::exists(out), c.rc == 0 || c.rc == 3) << c.name;
    if (c.rc == 3) ExpectClean(out.string());  // what could be read is a whole file
    // Removed so the next case's existence check starts from nothing.
    fs::remove(out);
  }
}

// A remux onto a full disk says which disk is full, whether the room ends while frames are written
// or when the file is finished, and leaves nothing. The disk is a small file system of its own in a
// private mount namespace, which takes root.
TEST(Remux, AFullDiskIsNamed) {
  // The test skips unless it runs as root and unshare can make a private mount namespace.
  if (geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a mount namespace";
  // 2 MB of MPEG-4 at its finest quantiser: clusters large enough to go straight to the file.
  const std::string big = Fixture(
      "fine_mpeg4.mkv", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine", "-t", "4", "-c:v", "mpeg4",
                          "-q:v", "1", "-c:a", "pcm_s16le", "-f", "matroska", "OUT"}});
  const struct {
    const char* name;
    std::string in;
    // tmpfs size for the mount: 16k for a file that runs out of room when it is finished, 640k for
    // 2 MB of clusters that run out while they are written.
    const char* size;
    const char* said;
  } cases[] = {
      {"room ends at the end",
       Fixture("small_h264.mkv", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-f", "matroska",
                                   "OUT"}}),
       "16k",
       ": finishing the file failed: the disk of "},
      {"room ends while writing", big, "640k", " failed: the disk of "},
  };
  RegisterServers();
  const fs::path disk = OutDir("full-disk");
  for (const auto& c : cases) {
    std::string said;
    // Inside the namespace sh mounts a tmpfs of size $3 over the output folder $2, runs the tool
    // ($0) on input $1, keeps its exit code, and prints "left:" followed by ls -A of the folder.
    // The mount goes away with the namespace.
    const int rc = RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs -o size=$3 tmpfs \"$2\" && \"$0\" \"$1\" \"$2/out.mkv\" 2>&1; "
                               "rc=$?; echo \"left:$(ls -A \"$2\")\"; exit $rc",
                               BuildDir() + "/bin/koa-mkvremux", c.in, disk.string(), c.size},
                              &said);
    EXPECT_EQ(rc, 1) << c.name << "\n" << said;
    // The message names the folder twice, as the disk and as its mount point, since the tmpfs is
    // mounted right on it.
    EXPECT_NE(said.find(c.said + disk.string() + " (mounted at " + disk.string() + ") is full"), std::string::npos)
        << c.name << ": " << said;
    // "left:" followed at once by a newline means ls found nothing: neither the output nor a
    // temporary survived.
    EXPECT_NE(said.find("left:\n"), std::string::npos) << c.name << ": " << said;
  }
}

// What a written file keeps of the tracks it carries, or what is said where it cannot: a language
// without a two-letter form keeps its three letters, the end an MP3 track drops (its last block's
// DiscardPadding) is still dropped, and track names, the title and a default flag other than the
// writer's are named.
TEST(Remux, TrackDetailsAreKeptOrNamed) {
  std::vector<std::string> tones = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2"};
  // Three tone tracks at 300, 400 and 500 Hz after the video, all AAC.
  for (int f : {300, 400, 500})
    tones.insert(tones.end(), {"-f", "lavfi", "-i", "sine=d=2:frequency=" + std::to_string(f)});
  tones.insert(tones.end(), {"-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264", "-c:a",
                             "aac", "-f", "matroska", "OUT"});
  const std::string plain = Fixture("details_plain.mkv", {tones});
  // mkvmerge counts tracks from 0 with the video as 0, so its track 1 is the tool's track 2; the
  // title, the two names and the changed default flags are what the tool reports instead of
  // carrying.
  const std::string named = Fixture("details_named.mkv", {{"mkvmerge",
                                                           "-q",
                                                           "-o",
                                                           "OUT",
                                                           "--title",
                                                           "Mein Film",
                                                           "--track-name",
                                                           "1:Deutsch Stereo",
                                                           "--track-name",
                                                           "3:Kommentar",
                                                           "--default-track-flag",
                                                           "1:0",
                                                           "--default-track-flag",
                                                           "2:0",
                                                           "--default-track-flag",
                                                           "3:1",
                                                           "--language",
                                                           "1:haw",
                                                           "--language",
                                                           "2:ger",
                                                           "--language",
                                                           "3:eng",
                                                           plain}});
  // libmp3lame pads the last frame; the muxer says how much of it to drop.
  const std::string mp3 = Fixture("details_mp3.mkv", {{"ffmpeg",
                                                       "-nostdin",
                                                       "-v",
                                                       "error",
                                                       "-y",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "testsrc2=s=64x48:r=25:d=2",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "sine=d=2.01:sample_rate=44100",
                                                       "-c:v",
                                                       "libx264",
                                                       "-c:a",
                                                       "libmp3lame",
                                                       "-f",
                                                       "matroska",
                                                       "OUT"}});
  RegisterServers();
  const fs::path dir = OutDir("details");
  const fs::path out = dir / "named.mkv";
  std::string said;
  // Through sh to catch the tool's messages; the exit must be 0, since these details are reported,
  // not refused.
  ASSERT_EQ(RunProgram({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", BuildDir() + "/bin/koa-mkvremux", named,
                        out.string()},
                       &said),
            0)
      << said;
  for (const std::string& s :
       {std::string("not carried: the segment title \"Mein Film\""),
        std::string("not carried: the name \"Deutsch Stereo\" of track 2 (audio, A_AAC)"),
        std::string("not carried: the name \"Kommentar\" of track 4 (audio, A_AAC)"),
        std::string("the file flags track 4 (audio, A_AAC) as default; the copy flags its first audio track, "
                    "track 2 (audio, A_AAC)")})
    EXPECT_NE(said.find(s), std::string::npos) << s << "\n" << said;
  const std::string json = Output({"mkvmerge", "-J", out.string()});
  std::vector<std::string> languages;
  const std::regex language("\"language\": \"([a-z]+)\"");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), language); it != std::sregex_iterator(); ++it)
    languages.push_back((*it)[1]);
  // haw keeps its three letters, ger and eng come through, and the video track stays und.
  EXPECT_EQ(languages, (std::vector<std::string>{"und", "haw", "ger", "eng"})) << json;
  const fs::path copy = dir / "mp3.mkv";
  Remux(mp3, copy);
  // Equal decoded hashes show that the end the source drops is dropped in the copy too.
  EXPECT_EQ(AudioMd5(copy.string(), 0), AudioMd5(mp3, 0));
}

// Two seconds of H.264 and AAC made by ffmpeg, cut into chapters of equal length.
std::string ChapteredFile(const std::string& name, int chapters) {
  std::string meta = ";FFMETADATA1\n";
  // Chapter bounds in ms by integer division: six chapters start at 0, 333, 666, 1000, 1333 and
  // 1666, and the last ends at 2000.
  for (int i = 0; i < chapters; ++i)
    meta += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(i * 2000 / chapters) +
            "\nEND=" + std::to_string((i + 1) * 2000 / chapters) + "\ntitle=Chapter " +
            std::to_string(i + 1) + "\n";
  // Inputs 0 and 1 are the picture and the tone; the metadata text is input 2, from which
  // -map_chapters 2 takes the chapters.
  return Fixture(name, {{"ffmpeg",
                         "-nostdin",
                         "-v",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc2=s=64x48:r=25:d=2",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=d=2:sample_rate=48000",
                         "-i",
                         TextFile(name + ".txt", meta),
                         "-map",
                         "0",
                         "-map",
                         "1",
                         "-map_chapters",
                         "2",
                         "-c:v",
                         "libx264",
                         "-c:a",
                         "aac",
                         // The same bytes every time (no random UIDs): the damage tests cut at
                         // places found in them.
                         "-fflags",
                         "+bitexact",
                         "-f",
                         "matroska",
                         "OUT"}});
}

// Damage in the track list, the chapters or a track's CodecPrivate of a small ffmpeg-made file is
// named by the element it is in, instead of "no video track".
TEST(Remux, DamagedTrackListChaptersAndCodecPrivateAreNamed) {
  // Two chapters; the file's bytes are then edited in memory into each damaged case.
  const std::string source = ChapteredFile("damage_source.mkv", 2);
  std::string bytes;
  {
    std::ifstream f(source, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Where an element (by its ID bytes, first found from `from`) starts, and its size field.
  auto find = [&](const std::string& id, size_t from = 0) {
    const size_t at = bytes.find(id, from);
    EXPECT_NE(at, std::string::npos);
    return at;
  };
  // The length of the size field at `field`, from its leading zero bits: a first byte with the top
  // bit set means 1 byte, 0x40 to 0x7F means 2, and so on up to 8.
  auto size_length = [&](size_t field) {
    int n = 1;
    while (n < 8 && !(static_cast<uint8_t>(bytes[field]) & (0x80 >> (n - 1)))) ++n;
    return n;
  };
  // The element at `at` with an ID of `id_length` bytes said to hold `size` bytes (same field length).
  auto resized = [&](size_t at, size_t id_length, uint64_t size) {
    std::string m = bytes;
    const size_t field = at + id_length;
    const int n = size_length(field);
    // The new size is written big-endian into the field's n bytes, then the first byte gets its
    // length marker back: n = 2 and a size of 300 give 0x01 0x2C, then 0x41 0x2C.
    for (int i = n - 1; i >= 0; --i, size >>= 8) m[field + i] = static_cast<char>(size & 0xFF);
    m[field] = static_cast<char>(m[field] | (0x80 >> (n - 1)));
    return m;
  };
  auto data_size = [&](size_t at, size_t id_length) {
    const size_t field = at + id_length;
    const int n = size_length(field);
    // Masks off the length marker, then appends the following bytes: 0x41 0x2C reads back as 300.
    uint64_t v = static_cast<uint8_t>(bytes[field]) & (0xFF >> n);
    for (int i = 1; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes[field + i]);
    return v;
  };
  // The SeekHead names the IDs of the elements it lists: they are looked for past it.
  const size_t seek_head = find("\x11\x4D\x9B\x74");
  // Past the SeekHead: its start, the 4 ID bytes, its size field and its data.
  const size_t past_seek_head = seek_head + 4 + size_length(seek_head + 4) + data_size(seek_head, 4);
  const size_t tracks = find("\x16\x54\xAE\x6B", past_seek_head);
  // The first TrackEntry, searched for from the first byte of the Tracks data.
  const size_t entry = find("\xAE", tracks + 4 + size_length(tracks + 4));
  const size_t codec_private = find("\x63\xA2", entry);
  const size_t chapters = find("\x10\x43\xA7\x70", past_seek_head);
  const size_t edition = find("\x45\xB9", chapters);
  std::string unknown_tracks = bytes;
  // Changing the last byte of the Tracks ID leaves an element of an unknown ID where the track
  // list was.
  unknown_tracks[tracks + 3] = '\x6C';
  std::string garbled = bytes;
  // The start of the CodecPrivate data: past its 2 ID bytes and its size field.
  const size_t avcc = codec_private + 2 + size_length(codec_private + 2);
  // Bytes 1 to 20 of it become 0xFF while every size stays as it was, so only the content is
  // damaged.
  for (size_t i = 1; i < 21; ++i) garbled[avcc + i] = '\xFF';
  // Sizes grown past their parent: the TrackEntry claims 8 times the Tracks data, the CodecPrivate
  // 20 bytes more than it has, the EditionEntry 4 times the Chapters data. Only the chapter case
  // expects the tool to write, with exit code 3.
  const struct {
    const char* name;
    std::string file;
    int rc;
    std::vector<std::string> said;
  } cases[] = {
      {"tracks id",
       unknown_tracks,
       1,
       {"no video track can be read", "Tracks element", "damaged", "nothing written"}},
      {"track entry size",
       resized(entry, 1, data_size(tracks, 4) * 8),
       1,
       {"no video track can be read", "the TrackEntry element at byte " + std::to_string(entry),
        "past the end of the Tracks element at byte " + std::to_string(tracks), "nothing written"}},
      {"codec private size",
       resized(codec_private, 2, data_size(codec_private, 2) + 20),
       1,
       {"the CodecPrivate element at byte " + std::to_string(codec_private),
        "(inside the Tracks element at byte " + std::to_string(tracks) + ")",
        "past the end of the TrackEntry", "nothing written"}},
      {"codec private content",
       garbled,
       1,
       {"V_MPEG4/ISO/AVC): its CodecPrivate is damaged", "nothing written"}},
      {"edition size",
       resized(edition, 2, data_size(chapters, 4) * 4),
       3,
       {"the EditionEntry element at byte " + std::to_string(edition),
        "past the end of the Chapters element at byte " + std::to_string(chapters), "written up to"}},
  };
  RegisterServers();
  const fs::path dir = OutDir("damaged_head");
  for (const auto& c : cases) {
    const std::string in =
        TextFile(std::string("damaged_head_") + std::to_string(&c - cases) + ".mkv", c.file);
    const fs::path out = dir / "out.mkv";
    std::string said;
    const int rc = RunProgram(
        {"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", BuildDir() + "/bin/koa-mkvremux", in, out.string()}, &said);
    EXPECT_EQ(rc, c.rc) << c.name << "\n" << said;
    // No case may fall back to the generic no-video message.
    EXPECT_EQ(said.find("the file has no video track"), std::string::npos) << c.name << ": " << said;
    for (const std::string& s : c.said) EXPECT_NE(said.find(s), std::string::npos) << c.name << ": " << said;
    // Only the exit code 3 case leaves a file, and its video must match the undamaged source
    // packet for packet.
    EXPECT_EQ(fs::exists(out), c.rc == 3) << c.name;
    if (c.rc == 3) {
      EXPECT_TRUE(VideoFramemd5(out.string()) == VideoFramemd5(source)) << c.name;
    }
    fs::remove(out);
  }
}

// A damaged size of the chapters (or the tags) costs only that element: every track and frame is read
// as from the undamaged file, and the damage is named with the element and its byte.
TEST(Remux, DamagedChaptersCostOnlyTheChapters) {
  // Enough chapters for a two-byte size, which can reach the clusters.
  const std::string source = ChapteredFile("six_chapters.mkv", 6);
  std::string bytes;
  {
    std::ifstream f(source, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The segment's own elements, looked for past the SeekHead (which names their IDs; its size has one byte).
  const size_t seek_head = bytes.find("\x11\x4D\x9B\x74");
  ASSERT_NE(seek_head, std::string::npos);
  // The top bit set means a one-byte size field.
  ASSERT_TRUE(static_cast<uint8_t>(bytes[seek_head + 4]) & 0x80);
  // Start, 4 ID bytes, 1 size byte, and the size held in its low 7 bits.
  const size_t past_seek_head = seek_head + 5 + (static_cast<uint8_t>(bytes[seek_head + 4]) & 0x7F);
  auto after_seek_head = [&](const char* id) {
    const size_t at = bytes.find(id, past_seek_head);
    EXPECT_NE(at, std::string::npos) << id;
    return at;
  };
  const size_t chapters = after_seek_head("\x10\x43\xA7\x70"), tags = after_seek_head("\x12\x54\xC3\x67"),
               cluster = after_seek_head("\x1F\x43\xB6\x75");
  // The cases depend on this order: Chapters, then Tags, then the first Cluster.
  ASSERT_TRUE(chapters < tags && tags < cluster);
  // The element at `at` said to end at byte `end` (its two-byte size field rewritten).
  auto ending_at = [&](size_t at, size_t end) {
    // The top two bits 01 mark a two-byte size field, which the new size must fit.
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 4]) & 0xC0, 0x40) << at;
    // Size counted from the end of the 4-byte ID and 2-byte size: an element at 1000 ending at
    // 5300 gets 4294, written 0x50 0xC6.
    const size_t size = end - (at + 6);
    std::string m = bytes;
    m[at + 4] = static_cast<char>(0x40 | size >> 8);
    m[at + 5] = static_cast<char>(size & 0xFF);
    return m;
  };
  // 0x3FFE is the largest two-byte size, all ones being reserved in EBML, so the second case
  // reaches as far into the clusters as such a field can.
  const struct {
    const char* name;
    std::string file;
    std::string said;
  } cases[] = {
      {"chapters into the first cluster", ending_at(chapters, cluster + 300),
       "the Chapters element at byte " + std::to_string(chapters) + " runs to byte " +
           std::to_string(cluster + 300) + ", over the Tags element at byte " + std::to_string(tags)},
      {"chapters far into the clusters", ending_at(chapters, chapters + 6 + 0x3FFE),
       "the Chapters element at byte " + std::to_string(chapters)},
      {"tags into the first cluster", ending_at(tags, cluster + 300),
       "the Tags element at byte " + std::to_string(tags) + " runs to byte " + std::to_string(cluster + 300) +
           ", over the Cluster element at byte " + std::to_string(cluster)},
  };
  RegisterServers();
  const fs::path dir = OutDir("damaged_chapters");
  auto dump = [](const std::string& file, std::string* said = nullptr) {
    std::string out;
    // koa-mkvdump's standard output is the packet listing; its messages go to a .said file beside
    // the input, read back when asked for.
    RunProgram({"sh", "-c", "\"$0\" \"$1\" 2>\"$1.said\"", BuildDir() + "/bin/koa-mkvdump", file}, &out);
    if (said) {
      std::ifstream f(file + ".said");
      said->assign(std::istreambuf_iterator<char>(f), {});
    }
    std::string packets;  // the line of timings at the end differs run to run
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("frames=", 0) != 0) packets += line + "\n";
    return packets;
  };
  const std::string want = dump(source);
  ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 140) << want;  // 50 frames and 95 audio blocks
  const fs::path reference = dir / "reference.mkv";
  // The remux of the undamaged file is the reference for every damaged file's remux.
  Remux(source, reference);
  for (const auto& c : cases) {
    const std::string in =
        TextFile(std::string("damaged_chapters_") + std::to_string(&c - cases) + ".mkv", c.file);
    std::string said;
    // The damaged file's packet listing must be the undamaged one's, line for line.
    EXPECT_TRUE(dump(in, &said) == want) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    // The object opens it with every track.
    auto f = NewFile();
    ASSERT_EQ(Open(f, in), S_OK) << c.name;
    LONG audio_tracks = 0;
    f->get_audioTracksCount(&audio_tracks);
    // One audio track: the damage in Chapters or Tags must not hide the track list.
    EXPECT_EQ(audio_tracks, 1) << c.name;
    // A remux keeps every frame and decodes as the undamaged file's does; the damage is told.
    const fs::path out = dir / "out.mkv";
    const std::string remuxed =
        Output({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", BuildDir() + "/bin/koa-mkvremux", in, out.string()});
    EXPECT_NE(remuxed.find(c.said), std::string::npos) << c.name << ": " << remuxed;
    EXPECT_TRUE(VideoFramemd5(out.string()) == VideoFramemd5(reference.string())) << c.name;
    EXPECT_EQ(AudioMd5(out.string(), 0), AudioMd5(reference.string(), 0)) << c.name;
    fs::remove(out);
  }
}

TEST(Remux, FiveOneAudioWrittenAgainAsVorbisKeepsItsSixChannels) {
  // 5.1 AC-3, a tone of its own in each channel (a low one in the LFE), written again as Vorbis in a
  // WebM file: six channels come back, each with its tone.
  const int kTones[6] = {300, 500, 700, 60, 900, 1100};  // FL FR FC LFE BL BR
  std::string graph;
  // Six sines labelled c0 to c5 at the frequencies of kTones, joined into one 5.1 stream in the
  // channel order the table lists.
  for (int i = 0; i < 6; ++i)
    graph +=
        "sine=frequency=" + std::to_string(kTones[i]) + ":sample_rate=48000:d=2[c" + std::to_string(i) + "];";
  graph +=
      "[c0][c1][c2][c3][c4][c5]join=inputs=6:channel_layout=5.1:map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-BL|5.0-"
      "BR[a]";
  const std::string in = Fixture("five_one_tones.mkv", {{"ffmpeg",
                                                         "-nostdin",
                                                         "-v",
                                                         "error",
                                                         "-y",
                                                         "-f",
                                                         "lavfi",
                                                         "-i",
                                                         "testsrc2=s=64x48:r=25:d=2",
                                                         "-filter_complex",
                                                         graph,
                                                         "-map",
                                                         "0:v",
                                                         "-map",
                                                         "[a]",
                                                         "-c:v",
                                                         "libvpx",
                                                         "-c:a",
                                                         "ac3",
                                                         "-b:a",
                                                         "448k",
                                                         "-f",
                                                         "matroska",
                                                         "OUT"}});
  const fs::path out = OutDir("five_one") / "five_one.webm";
  // true adds --webm, so the AC-3 has to be written again as Vorbis.
  Remux(in, out, true);
  EXPECT_NE(Output({"mkvmerge", "-J", out.string()}).find("A_VORBIS"), std::string::npos);
  std::string pcm;
  ASSERT_EQ(
      RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-map", "0:a", "-f", "s16le", "-"},
                 &pcm),
      0);
  const std::string channels = Output({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                       "stream=channels", "-of", "csv=p=0", out.string()});
  // Only the first character: ffprobe prints the count and a newline.
  EXPECT_EQ(channels.substr(0, 1), "6") << channels;
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  // Six 16-bit samples per frame: 12 bytes.
  const size_t frames = pcm.size() / 12;
  // More than 1.5 s of frames, as the measurement runs from 0.5 s to 1.5 s.
  ASSERT_GT(frames, 72000u);
  for (int c = 0; c < 6; ++c) {
    // Stride 6 from offset c visits one channel: 48000 * 6 samples from frame 24000 on are one
    // second of that channel alone, at its rate of 48 kHz.
    const Tone t = MeasureTone(samples + 24000 * 6 + c, 48000 * 6, 6, 48000, kTones[c]);
    // A share above 0.9 at the channel's own tone shows the channel came back in its place and
    // unmixed.
    EXPECT_GT(t.share, 0.9) << "channel " << c << " rms " << t.rms;
    EXPECT_GT(t.rms, 1000) << "channel " << c;
  }
}

TEST(Remux, LateAudioAndHolesKeepTheirPlace) {
  // Audio that starts late, or has a hole, keeps its times: AAC and MPEG audio frames are carried
  // unchanged with frames of coded silence where the track has none, PCM gets zero samples there, and
  // Vorbis is decoded (silence before it) and encoded again. The tone is where the source has it, silence
  // where the source has no frames.
  auto late = [](const std::string& name, const std::string& codec) {
    // -itsoffset 0.5 applies to the input after it, the sine, so the audio starts half a second
    // after the video.
    return Fixture(name, {{"ffmpeg",     "-nostdin", "-v",
                           "error",      "-y",       "-f",
                           "lavfi",      "-i",       "testsrc=size=64x48:rate=25",
                           "-itsoffset", "0.5",      "-f",
                           "lavfi",      "-i",       "sine=frequency=440:sample_rate=48000",
                           "-t",         "3",        "-c:v",
                           "mpeg4",      "-c:a",     codec,
                           "-ac",        "1",        "-f",
                           "matroska",   "OUT"}});
  };
  // Two files appended by mkvmerge, the second one's audio half a second late: a hole from 2 to 2.5 s.
  const std::string first = Fixture("hole_a.mkv", {{"ffmpeg",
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
                                                    "sine=frequency=440:sample_rate=48000",
                                                    "-t",
                                                    "2",
                                                    "-c:v",
                                                    "mpeg4",
                                                    "-c:a",
                                                    "aac",
                                                    "-ac",
                                                    "1",
                                                    "-f",
                                                    "matroska",
                                                    "OUT"}});
  // mkvmerge's + appends the second file after the first.
  const std::string hole =
      Fixture("hole_aac.mkv", {{"mkvmerge", "-q", "-o", "OUT", first, "+", late("late_aac.mkv", "aac")}});
  // Frames 1 to 8 dropped from a track: a hole after its first frame, which the decoder must not take
  // for where the track starts.
  auto early_hole = [](const std::string& name, const std::string& codec) {
    const std::string whole = Fixture("whole_" + name, {{"ffmpeg",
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
                                                         "sine=frequency=440:sample_rate=48000",
                                                         "-t",
                                                         "2",
                                                         "-c:v",
                                                         "mpeg4",
                                                         "-c:a",
                                                         codec,
                                                         "-ac",
                                                         "1",
                                                         "-f",
                                                         "matroska",
                                                         "OUT"}});
    // The noise bitstream filter drops audio packets 1 to 8 and copies the rest unchanged.
    return Fixture(name, {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", whole, "-c", "copy", "-bsf:a",
                           "noise=drop='between(n\\,1\\,8)'", "-f", "matroska", "OUT"}});
  };
  // silent lists the spans without source frames and end the expected length in seconds: AC-3's 32
  // ms frames 1 to 8 gone leave a gap from 0.032 to 9 * 0.032 = 0.288 s, FLAC's 96 ms frames one
  // from 0.096 to 0.864.
  const struct {
    const char* name;
    std::string in;
    bool carried;
    std::vector<std::pair<double, double>> silent;  // spans (s) where the track has no frames
    double end;
    int exit = 0;  // 3 where the blocks' times tell of frames lost inside a cluster
  } cases[] = {
      {"late AAC", late("late_aac.mkv", "aac"), true, {{0, 0.45}}, 3},
      {"late MP2", late("late_mp2.mkv", "mp2"), true, {{0, 0.45}}, 3},
      {"late MP3", late("late_mp3.mkv", "libmp3lame"), true, {{0, 0.45}}, 3},
      {"late Vorbis", late("late_vorbis.mkv", "libvorbis"), false, {{0, 0.45}}, 3},
      {"late PCM", late("late_pcm.mkv", "pcm_s16le"), false, {{0, 0.45}}, 3},
      {"AAC with a hole", hole, true, {{2.05, 2.45}}, 5},
      // Decoded: 32 ms AC-3 frames and 96 ms FLAC frames.
      {"AC-3 with a hole after its first frame",
       early_hole("early_hole_ac3.mkv", "ac3"),
       false,
       {{0.032, 0.288}},
       2,
       3},
      // Carried, with packets of silence: Vorbis's first packet only primes the decoder.
      {"Vorbis with a hole after its first packet",
       early_hole("early_hole_vorbis.mkv", "libvorbis"),
       true,
       {{0.01, 0.16}},
       2,
       3},
      {"FLAC with a hole after its first frame",
       early_hole("early_hole_flac.mkv", "flac"),
       false,
       {{0.096, 0.864}},
       2},
  };
  const fs::path dir = OutDir("late");
  for (const auto& c : cases) {
    const fs::path out = dir / "out.mkv";
    // RegisterServers does its work once; calling it on each pass costs nothing.
    RegisterServers();
    std::string said;
    ASSERT_EQ(RunProgram({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", BuildDir() + "/bin/koa-mkvremux", c.in,
                          out.string()},
                         &said),
              c.exit)
        << c.name << ": " << said;
    ExpectClean(out.string());
    const std::vector<int16_t> pcm = DecodedAudio(out.string());
    // At least the expected length less 0.2 s, so the windows below have samples to read.
    ASSERT_GT(pcm.size(), static_cast<size_t>((c.end - 0.2) * 48000)) << c.name;
    // The track lasts as the source's does, within a frame.
    EXPECT_NEAR(static_cast<double>(pcm.size()) / 48000, c.end, 0.1) << c.name;
    // 0.1 s windows from 0.1 s on: one wholly inside a silent span must be quiet, one near a
    // span's edge (0.05 s before to 0.1 s after) is skipped, all others must hold the tone. For
    // late AAC, silent to 0.45, the windows at 0.1 to 0.3 are silent, 0.4 and 0.5 skipped, 0.6 on
    // tone.
    for (double t = 0.1; t + 0.1 < c.end; t += 0.1) {
      bool silent = false, near = false;
      for (const auto& [from, to] : c.silent) {
        silent = silent || (t >= from && t + 0.1 <= to);
        near = near || (t + 0.1 > from - 0.05 && t < to + 0.1);
      }
      if (near && !silent) continue;  // the edges, where a frame's worth of sound begins or ends
      // 4800 samples: one 0.1 s window at 48 kHz.
      const Tone tone = MeasureTone(pcm.data() + static_cast<size_t>(t * 48000), 4800, 1, 48000, 440);
      if (silent) {
        // An RMS below 50 counts as silence; sound must reach 2000 with 90 % of its power at 440
        // Hz.
        EXPECT_LT(tone.rms, 50) << c.name << " at " << t << " s";
      } else {
        EXPECT_GT(tone.rms, 2000) << c.name << " at " << t << " s";
        EXPECT_GT(tone.share, 0.9) << c.name << " at " << t << " s";
      }
    }
    if (c.carried) {
      // Every packet of the source is in the file, unchanged and in its order; the others are silence.
      const std::vector<std::string> source = AudioPackets(c.in), written = AudioPackets(out.string());
      // A subsequence test: each source packet is looked for after the last one found, so the
      // order counts and inserted packets are allowed.
      auto at = written.begin();
      bool all = true;
      for (const std::string& h : source) {
        at = std::find(at, written.end(), h);
        if (at == written.end()) {
          all = false;
          break;
        }
        ++at;
      }
      EXPECT_TRUE(all) << c.name;
      // More packets than the source: the holes were filled, and the tool says so.
      EXPECT_GT(written.size(), source.size()) << c.name;
      EXPECT_NE(said.find("of coded silence"), std::string::npos) << c.name << ": " << said;
    }
  }
}

TEST(WriteVideo, UncompressedPicturesAreEncodedInEachOfferedCodec) {
  // A moving pattern of BGRA pictures written through each codec offered for writing; ffmpeg decodes
  // the file to the same pictures (HuffYUV exactly, the others within their loss).
  constexpr LONG kW = 160, kH = 120;
  constexpr int kFrames = 10;
  // Blue rises left to right, green top to bottom, red is 230 inside a 40 x 40 box and 30 outside;
  // the box moves 4 pixels right per picture, and alpha is 255.
  auto pattern = [](int i) {
    std::vector<uint8_t> p(size_t{kW} * kH * 4);
    for (LONG y = 0; y < kH; ++y)
      for (LONG x = 0; x < kW; ++x) {
        uint8_t* px = &p[(size_t(y) * kW + x) * 4];
        px[0] = static_cast<uint8_t>(x * 255 / kW);
        px[1] = static_cast<uint8_t>(y * 255 / kH);
        const bool box = x >= 20 + 4 * i && x < 60 + 4 * i && y >= 40 && y < 80;
        px[2] = box ? 230 : 30;
        px[3] = 255;
      }
    return p;
  };
  // One BGRA picture in a single plane with a stride of 4 bytes per pixel, stamped i * 40 ms.
  auto picture = [&](int i) {
    ComPtr<IUncompressedVideoFrame> f;
    CoCreateInstance(CLSID_CUncompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER,
                     IID_IUncompressedVideoFrame, f.PutVoid());
    const std::vector<uint8_t> p = pattern(i);
    f->AllocateBuffer(static_cast<LONG>(p.size()));
    BYTE* b = nullptr;
    f->get_Buffer(&b);
    std::memcpy(b, p.data(), p.size());
    f->put_Plane(0, b);
    f->put_Stride(0, kW * 4);
    f->put_ColorSpace(kColourSpaceBGRA32);
    f->put_Width(kW);
    f->put_Height(kH);
    f->put_TimeStamp(i * 40.0);
    f->put_Duration(40.0);
    return f;
  };
  const struct {
    LONG index;  // in the offered list: XVID, AVC1, HFYU, VP8
    const char* codec_id;
    // Lowest PSNR accepted, in dB; 90 asks HuffYUV for identical pictures, as only those score 99.
    double psnr;
  } cases[] = {
      {0, "V_MS/VFW/FOURCC", 30}, {1, "V_MPEG4/ISO/AVC", 30}, {2, "V_MS/VFW/FOURCC", 90}, {3, "V_VP8", 30}};
  const fs::path dir = OutDir("encoded");
  for (const auto& c : cases) {
    ComPtr<IMatroskaFile4> f = NewFile();
    ComPtr<IUnknown> unk;
    // The object's own offered format at this index, sized and given a rate before it goes back
    // in.
    ASSERT_EQ(f->get_availableVideoFormat(c.index, unk.Put()), S_OK);
    ComPtr<IKOAVideoFormat> format = unk.As<IKOAVideoFormat>();
    ASSERT_TRUE(format);
    format->put_Width(kW);
    format->put_Height(kH);
    format->put_FrameRate(25);
    f->put_videoTracksCount(1);
    f->put_videoTrackNumber(0);
    ASSERT_EQ(f->put_videoFormat(format.Get()), S_OK);
    const fs::path out = dir / ("c" + std::to_string(c.index) + ".mkv");
    ASSERT_EQ(Create(f.Get(), out), S_OK) << c.codec_id;
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(f->WriteVideo(picture(i).Get()), S_OK) << c.codec_id;
    ASSERT_EQ(f->CloseFile(), S_OK);
    ExpectClean(out.string());
    EXPECT_NE(Output({"mkvmerge", "-J", out.string()}).find(c.codec_id), std::string::npos) << c.codec_id;
    const std::string decoded = Output(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    // Every picture decodes: 160 * 120 * 4 bytes times 10 = 768000 bytes.
    ASSERT_EQ(decoded.size(), size_t{kW} * kH * 4 * kFrames) << c.codec_id;
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> want = pattern(i);
      // Picture i starts i picture sizes into the decoded bytes.
      const auto* got = reinterpret_cast<const uint8_t*>(decoded.data()) + want.size() * i;
      EXPECT_GT(PsnrBgr(got, want.data(), size_t{kW} * kH), c.psnr) << c.codec_id << " picture " << i;
    }
  }
  // Codec type 0 has no encoder: the file starts, pictures are taken and nothing is written.
  ComPtr<IKOAVideoFormat> plain;
  CoCreateInstance(CLSID_CKOAVideoFormat, nullptr, CLSCTX_INPROC_SERVER, IKOAVideoFormat::iid,
                   plain.PutVoid());
  plain->put_Width(kW);
  plain->put_Height(kH);
  plain->put_FrameRate(25);
  plain->put_InternalCodecType(0);
  ComPtr<IMatroskaFile4> f = NewFile();
  f->put_videoTracksCount(1);
  f->put_videoTrackNumber(0);
  ASSERT_EQ(f->put_videoFormat(plain.Get()), S_OK);
  const fs::path none = dir / "none.mkv";
  ASSERT_EQ(Create(f.Get(), none), S_OK);
  EXPECT_EQ(f->WriteVideo(picture(0).Get()), S_OK);
  ASSERT_EQ(f->CloseFile(), S_OK);
  // No packet lines at all: ffprobe prints nothing.
  EXPECT_EQ(
      Output({"ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", none.string()}),
      "");
}

TEST(Remux, WebmHasNoLacingAndTheSamePackets) {
  const fs::path out = OutDir("webm") / "out.webm";
  Remux(WebmFile(), out, true);
  ExpectClean(out.string());
  const std::string info = Output({"mkvinfo", "-a", out.string()});
  EXPECT_NE(info.find("Document type: webm"), std::string::npos);
  // No track with its lacing flag at 1 and, by the check below, no laced block anywhere in the
  // listing.
  EXPECT_EQ(info.find("\"Lacing\" flag: 1"), std::string::npos);
  EXPECT_EQ(info.find("Codec's private data: size 40"), std::string::npos);  // VP8 has none
  EXPECT_EQ(info.find("lacing"), std::string::npos);                         // no laced block
  EXPECT_TRUE(VideoFramemd5(out.string()) == VideoFramemd5(WebmFile()));
  EXPECT_NE(Output({"mkvmerge", "-J", out.string()}).find("A_VORBIS"), std::string::npos);
}

namespace {

// A blank DVD subpicture packet of w x h pixels shown for `ms` milliseconds.
std::vector<uint8_t> Subpicture(int w, int h, int ms) {
  // Four leading bytes for the packet size and the offset of the first control sequence, both
  // filled in below.
  std::vector<uint8_t> p(4, 0);
  // The lines split into two halves, the top taking the odd one: h = 9 gives 5 and 4.
  const int top = (h + 1) / 2, bottom = h / 2;
  p.insert(p.end(), static_cast<size_t>(2 * (top + bottom)), 0);  // each line: fill to its end, colour 0
  // c1 is where the control sequences begin, right after the line data; c2 is 24 bytes on, the
  // size of seq1, so seq2 starts there. For 32 x 8: c1 = 4 + 16 = 20 and c2 = 44.
  const size_t c1 = p.size(), c2 = c1 + 4 + 3 + 3 + 7 + 5 + 1 + 1;
  auto put16 = [&](size_t at, size_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  // The header's second field points at c1.
  put16(2, c1);
  const int x2 = w - 1, y2 = h - 1;
  // Besides fixed bytes, seq1 holds c2, the last column and row (w - 1, h - 1), and the offsets 4
  // and 4 + 2 * top at which the top and the bottom halves' line data begin.
  const uint8_t seq1[] = {0,
                          0,
                          static_cast<uint8_t>(c2 >> 8),
                          static_cast<uint8_t>(c2),
                          0x03,
                          0x01,
                          0x23,
                          0x04,
                          0xFF,
                          0xF0,
                          0x05,
                          0,
                          static_cast<uint8_t>(x2 >> 8),
                          static_cast<uint8_t>(x2),
                          0,
                          static_cast<uint8_t>(y2 >> 8),
                          static_cast<uint8_t>(y2),
                          0x06,
                          0,
                          4,
                          static_cast<uint8_t>((4 + 2 * top) >> 8),
                          static_cast<uint8_t>(4 + 2 * top),
                          0x01,
                          0xFF};
  p.insert(p.end(), seq1, seq1 + sizeof seq1);
  // ms * 90 / 1024 in integer arithmetic: 1000 ms gives 87.
  const int delay = ms * 90 / 1024;
  const uint8_t seq2[] = {static_cast<uint8_t>(delay >> 8),
                          static_cast<uint8_t>(delay),
                          static_cast<uint8_t>(c2 >> 8),
                          static_cast<uint8_t>(c2),
                          0x02,
                          0xFF};
  p.insert(p.end(), seq2, seq2 + sizeof seq2);
  // The first field gets the whole size: 44 + 6 = 50 bytes for 32 x 8.
  put16(0, p.size());
  return p;
}

// A VobSub pair (.idx and .sub, one 2048-byte pack per packet) with three subtitles; returns the .idx.
std::string VobSubFiles(const std::string& size = "64x48") {
  // The index header gives the canvas size and a 16-entry palette, which the test below compares
  // with the extracted index.
  std::string idx =
      "# VobSub index file, v7 (do not modify this line!)\nsize: " + size +
      "\npalette: 000000, ffffff, 808080, "
      "ff0000, 00ff00, 0000ff, 101010, 202020, 303030, 404040, 505050, 606060, 707070, 909090, a0a0a0, "
      "b0b0b0\nid: en, index: 0\n";
  std::string sub;
  // Three subtitles at 0.5, 2 and 3.5 s, of heights 8, 10 and 12, each shown 1000 ms.
  const int starts[] = {500, 2000, 3500};
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> spu = Subpicture(32, 8 + 2 * i, 1000);
    std::string pack = {'\0', '\0',   '\x01', '\xBA', '\x44', '\0',   '\x04',
                        '\0', '\x04', '\x01', '\x01', '\x89', '\xC3', '\xF8'};
    // pes_len counts everything after its own two bytes: the nine header bytes that follow it,
    // then the subpicture.
    const size_t pes_len = 3 + 5 + 1 + spu.size();
    pack += std::string{'\0',
                        '\0',
                        '\x01',
                        '\xBD',
                        static_cast<char>(pes_len >> 8),
                        static_cast<char>(pes_len),
                        '\x81',
                        '\x80',
                        '\x05',
                        '\x21',
                        '\0',
                        '\x01',
                        '\0',
                        '\x01',
                        '\x20'};
    pack.append(spu.begin(), spu.end());
    // Padding fills the pack to exactly 2048 bytes: a 6-byte padding header, then pad bytes of
    // 0xFF.
    const size_t pad = 2048 - pack.size() - 6;
    pack += std::string{'\0', '\0', '\x01', '\xBE', static_cast<char>(pad >> 8), static_cast<char>(pad)};
    pack.append(pad, '\xFF');
    char line[80];
    // filepos is where this pack starts in the .sub: 0, 0x800 and 0x1000 for the three.
    std::snprintf(line, sizeof line, "timestamp: 00:00:%02d:%03d, filepos: %09zx\n", starts[i] / 1000,
                  starts[i] % 1000, sub.size());
    idx += line;
    sub += pack;
  }
  // The default size keeps the plain vobsub name; another size gets a pair of files of its own.
  const std::string stem = size == "64x48" ? "vobsub" : "vobsub_" + size;
  TextFile(stem + ".sub", sub);
  // The .sub is written first, then the .idx, whose path is returned.
  return TextFile(stem + ".idx", idx);
}

}  // namespace

TEST(Remux, VobSubPacketsAndIndexSurvive) {
  const std::string idx = VobSubFiles();
  const std::string video = CodedAudioFixture("aac", "aac");
  // mkvmerge reads the .idx and the .sub beside it.
  const std::string in = Fixture("vobsub.mkv", {{"mkvmerge", "-q", "-o", "OUT", video, idx}});
  const fs::path out = OutDir("vobsub") / "vobsub.mkv";
  const std::string summary = Remux(in, out);
  // All three subtitle packets are counted in the tool's summary.
  EXPECT_NE(summary.find("subtitles=3"), std::string::npos) << summary;
  ExpectClean(out.string());
  auto packets = [](const std::string& f) {
    std::stringstream in(Output(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", f, "-map", "0:s", "-c", "copy", "-f", "framemd5", "-"}));
    std::string keep;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') keep += line + "\n";
    return keep;
  };
  const std::string want = packets(in);
  // The first packet's pts, 500 ms, as framemd5 pads it.
  EXPECT_NE(want.find("0,        500,"), std::string::npos) << want;
  EXPECT_EQ(packets(out.string()), want);
  // The index names the video's size and the palette of the source.
  const fs::path extracted = out.parent_path() / "out.idx";
  // mkvextract's track 2 is the subtitles, after video 0 and audio 1; it writes the .idx named
  // here.
  EXPECT_EQ(RunProgram({"mkvextract", "-q", out.string(), "tracks", "2:" + extracted.string()}), 0);
  std::ifstream f(extracted);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("size: 64x48\n"), std::string::npos) << text;
  // Greys come back exactly, colours to within a step (the palette passes as V, U, Y entries).
  const size_t palette_at = text.find("palette:");
  ASSERT_NE(palette_at, std::string::npos) << text;
  const uint32_t source[16] = {0x000000, 0xffffff, 0x808080, 0xff0000, 0x00ff00, 0x0000ff,
                               0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x606060,
                               0x707070, 0x909090, 0xa0a0a0, 0xb0b0b0};
  // Past the 8 characters of "palette:"; strtoul skips the space before each entry.
  const char* p = text.c_str() + palette_at + 8;
  for (int i = 0; i < 16; ++i) {
    char* end = nullptr;
    const auto v = static_cast<uint32_t>(std::strtoul(p, &end, 16));
    ASSERT_NE(end, p) << text;
    for (int k = 0; k < 3; ++k)
      EXPECT_LE(std::abs(int((v >> (8 * k)) & 0xFF) - int((source[i] >> (8 * k)) & 0xFF)),
                (source[i] % 0x010101 == 0) ? 0 : 1)
          << "palette entry " << i << ": " << text;
    // Steps over the comma, if there is one.
    p = end + (*end == ',' ? 1 : 0);
  }
  // A canvas larger than the video (DVD subtitles over a smaller picture) stays the source's.
  const std::string big =
      Fixture("vobsub_720.mkv", {{"mkvmerge", "-q", "-o", "OUT", video, VobSubFiles("720x576")}});
  // The 720x576 canvas over the 64x48 video must stay 720x576 in the extracted index.
  Remux(big, out.parent_path() / "big.mkv");
  EXPECT_EQ(RunProgram({"mkvextract", "-q", (out.parent_path() / "big.mkv").string(), "tracks",
                        "2:" + (out.parent_path() / "big.idx").string()}),
            0);
  std::ifstream bf(out.parent_path() / "big.idx");
  const std::string big_text((std::istreambuf_iterator<char>(bf)), std::istreambuf_iterator<char>());
  EXPECT_NE(big_text.find("size: 720x576\n"), std::string::npos) << big_text;
  // One damaged packet (its control sequence said to lie past its end) costs that packet only, in words.
  std::string bytes;
  {
    // mkvmerge packs VobSub with zlib unless told not to.
    const std::string plain =
        Fixture("vobsub_plain.mkv", {{"mkvmerge", "-q", "-o", "OUT", video, "--compression", "0:none", idx}});
    std::ifstream src(plain, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  }
  // The second subtitle's packet is built again to find its bytes in the uncompressed file.
  const std::vector<uint8_t> second = Subpicture(32, 10, 1000);
  const size_t at = bytes.find(std::string(second.begin(), second.end()));
  ASSERT_NE(at, std::string::npos);
  // Bytes 2 and 3 hold the control sequence offset; 0xFFF0 points far past the end of this 54-byte
  // packet.
  bytes[at + 2] = '\xFF';
  bytes[at + 3] = '\xF0';
  const std::string damaged = TextFile("vobsub_damaged.mkv", bytes);
  int rc = -1;
  // exec "$0" "$@" runs the tool with the remaining arguments, and 2>&1 folds its messages into
  // the output.
  const std::string said = Output({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", BuildDir() + "/bin/koa-mkvremux",
                                   damaged, (out.parent_path() / "d.mkv").string()},
                                  &rc);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_NE(said.find("S_VOBSUB): the packet at 2.000 s is damaged"), std::string::npos) << said;
  EXPECT_NE(said.find("subtitles=2"), std::string::npos) << said;
  const std::string kept = packets((out.parent_path() / "d.mkv").string());
  // The damaged packet at 2 s is gone; the other two remain.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2) << kept;
}

TEST(WriteVideo, AFailedWriteIsReportedAndLeavesNoFile) {
  // A file size limit stands in for a full disk: writes past it fail (EFBIG).
  const fs::path dir = OutDir("full");
  ComPtr<IMatroskaFile4> f = NewFile();
  f->put_videoTracksCount(1);
  f->put_videoTrackNumber(0);
  f->put_CompressedVideo(VARIANT_TRUE);
  f->put_videoFormat(VideoFormat(64, 48, 25).Get());
  ASSERT_EQ(Create(f.Get(), dir / "full.mkv"), S_OK);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the test
  // process.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // 1 MiB; 100 frames of 100000 bytes would reach about 10 MB, well past it.
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  HRESULT hr = S_OK;
  // Stops at the first failed write; the failure may instead only show at CloseFile.
  for (int i = 0; i < 100 && hr == S_OK; ++i)
    hr = f->WriteVideo(CompressedFrame(40.0 * i, 40, i % 10 == 0, 100000).Get());
  const HRESULT closed = f->CloseFile();
  // The old limit and signal handling come back before any check, so later tests in this process
  // run with them.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(hr == static_cast<HRESULT>(0x80040303) || closed == static_cast<HRESULT>(0x80040303))
      << std::hex << hr << " " << closed;
  // Neither the file nor a temporary may remain.
  EXPECT_TRUE(fs::is_empty(dir));
}
