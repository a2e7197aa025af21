// The engine against real files made by ffmpeg and mkvmerge, compared with ffprobe's packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "fixtures.h"

namespace koa::mkv::test {
namespace {

const std::string& Srt() {
  static const std::string path = WriteTextFile(
      "a.srt",
      "1\n00:00:00,200 --> 00:00:00,900\nHello & <world>\n\n2\n00:00:01,000 --> 00:00:01,500\nSecond\n\n");
  return path;
}
const std::string& ChapterMeta() {
  static const std::string path = WriteTextFile(
      "chapters.txt",
      ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\n"
      "START=1000\nEND=2000\ntitle=Two\n");
  return path;
}

std::vector<std::string> Ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> v{"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// H.264 with B-frames, AAC, SRT and chapters, as ffmpeg writes them (SimpleBlocks, Cues, no cluster seek).
std::string FfmpegAv() {
  return MakeFixture("ffmpeg_av.mkv", {Ffmpeg({"-f",
                                               "lavfi",
                                               "-i",
                                               "testsrc=size=64x48:rate=25:duration=2",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "sine=frequency=440:sample_rate=44100:duration=2",
                                               "-i",
                                               Srt(),
                                               "-i",
                                               ChapterMeta(),
                                               "-map",
                                               "0",
                                               "-map",
                                               "1",
                                               "-map",
                                               "2",
                                               "-map_chapters",
                                               "3",
                                               "-c:v",
                                               "libx264",
                                               "-g",
                                               "10",
                                               "-bf",
                                               "2",
                                               "-c:a",
                                               "aac",
                                               "-c:s",
                                               "srt",
                                               "-f",
                                               "matroska",
                                               "@OUT"})});
}

// Audio codecs side by side, as ffmpeg writes them.
std::string FfmpegAudio() {
  return MakeFixture(
      "ffmpeg_audio.mkv",
      {Ffmpeg({"-f",     "lavfi",     "-i",     "sine=frequency=300:sample_rate=48000:duration=1.5",
               "-map",   "0",         "-map",   "0",
               "-map",   "0",         "-map",   "0",
               "-map",   "0",         "-map",   "0",
               "-map",   "0",         "-map",   "0",
               "-c:a:0", "mp2",       "-c:a:1", "libmp3lame",
               "-c:a:2", "ac3",       "-c:a:3", "flac",
               "-c:a:4", "libvorbis", "-c:a:5", "pcm_s16le",
               "-c:a:6", "pcm_s16be", "-c:a:7", "pcm_s24be",
               "-f",     "matroska",  "@OUT"})});
}

// MPEG-4 ASP and MPEG-2 video.
std::string FfmpegVideo() {
  return MakeFixture(
      "ffmpeg_video.mkv",
      {Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-map", "0", "-map", "0",
               "-c:v:0", "mpeg4", "-bf", "1", "-g", "6", "-c:v:1", "mpeg2video", "-f", "matroska", "@OUT"})});
}

// mkvmerge's remux of the ffmpeg file: BlockGroups with references, cluster entries in a second
// SeekHead, lacing.
std::string MkvmergeAv() {
  return MakeFixture("mkvmerge_av.mkv", {{"mkvmerge", "-q", "-o", "@OUT", "--engage", "no_simpleblocks",
                                          "--clusters-in-meta-seek", FfmpegAv()}});
}

// mkvmerge without Cues, every track zlib-compressed.
std::string MkvmergeZlib() {
  return MakeFixture("mkvmerge_zlib.mkv",
                     {{"mkvmerge", "-q", "-o", "@OUT", "--no-cues", "--compression", "0:zlib",
                       "--compression", "1:zlib", "--compression", "2:zlib", FfmpegAv()}});
}

// mkvmerge's remux of the audio file: Xiph, EBML and fixed-size lacing.
std::string MkvmergeAudio() {
  return MakeFixture("mkvmerge_audio.mkv", {{"mkvmerge", "-q", "-o", "@OUT", FfmpegAudio()}});
}

// Header stripping (MPEG-4 start codes removed from every frame). Made byte for byte the same every
// time: with mkvmerge's random UIDs about one file in ten has ffprobe's MPEG-4 parser take some
// frames after the first P-frames for key frames ("header damaged"), which the file does not say.
std::string MkvmergeStripped() {
  return MakeFixture("mkvmerge_stripped.mkv", {{"mkvmerge", "-q", "--deterministic", "1", "-o", "@OUT",
                                                "--compression", "0:mpeg4_p2", FfmpegVideo()}});
}

// A Video for Windows track (MPEG-4 from an AVI file).
std::string Vfw() {
  const std::string avi =
      MakeFixture("xvid.avi", {Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v",
                                       "mpeg4", "-vtag", "xvid", "-g", "5", "-f", "avi", "@OUT"})});
  return MakeFixture("vfw.mkv", {{"mkvmerge", "-q", "-o", "@OUT", avi}});
}

std::string WebM() {
  return MakeFixture(
      "vp8.webm", {Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                           "sine=sample_rate=48000:duration=1", "-c:v", "libvpx", "-b:v", "100k", "-c:a",
                           "libvorbis", "-f", "webm", "@OUT"})});
}

struct TrackCase {
  std::string (*fixture)();
  int stream;
  const char* name;
  bool extract = false;  // compare with mkvextract's raw track instead of ffprobe
};

class MkvReaderTrackMatchesProbe : public ::testing::TestWithParam<TrackCase> {};

// Every frame of the track, after content decoding (zlib, header stripping) and before any codec
// handler, equals ffprobe's packet in order: size and data; times agree except inside laces.
TEST_P(MkvReaderTrackMatchesProbe, FramesEqualFfprobePackets) {
  const TrackCase& c = GetParam();
  const std::string path = c.fixture();
  OpenedFile f = OpenWithEngine(path);
  ASSERT_TRUE(f.reader) << path;
  CMatroskaReader& r = *f.reader;
  const uint64_t track = static_cast<uint64_t>(c.stream) + 1;
  const ElementContainer* entry = nullptr;
  r.FindTrackEntry(track, entry);
  ASSERT_NE(entry, nullptr);
  const bool video = std::get<uint8_t>(*entry->GetValue(ids::kTrackType)) == 1;
  auto reader = r.CreateTrackReader(track, r.WithContentDecoding(entry, nullptr, false), false);
  std::vector<Packet> ours;
  const std::vector<Bytes> frames = ReadAllFrames(*reader, &ours);
  if (c.extract) {
    const std::string out = FixtureDir() + "/extract-" + std::to_string(getpid()) + ".raw";
    ASSERT_EQ(RunProgram({"mkvextract", path, "tracks", std::to_string(c.stream) + ":" + out}), 0);
    std::string raw;
    {
      FILE* fp = std::fopen(out.c_str(), "rb");
      ASSERT_NE(fp, nullptr);
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) raw.append(buf, n);
      std::fclose(fp);
      std::remove(out.c_str());
    }
    std::string joined;
    for (const Bytes& b : frames) joined.append(b.begin(), b.end());
    EXPECT_GT(frames.size(), 10u);
    EXPECT_TRUE(joined == raw) << c.name << ": " << joined.size() << " bytes against " << raw.size();
    return;
  }
  const std::vector<Packet> theirs = ProbePackets(path, c.stream);
  ASSERT_EQ(ours.size(), theirs.size()) << c.name;
  ASSERT_FALSE(ours.empty());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].size, theirs[i].size) << c.name << " frame " << i;
    EXPECT_EQ(ours[i].crc, theirs[i].crc) << c.name << " frame " << i;
    if (std::llabs(ours[i].time_ms - theirs[i].time_ms) > 1) {
      EXPECT_TRUE(i > 0 && ours[i].time_ms == ours[i - 1].time_ms) << c.name << " time of frame " << i;
    }
    if (video) {
      EXPECT_EQ(ours[i].key, theirs[i].key) << c.name << " key of frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MkvReaderTrackMatchesProbe,
    ::testing::Values(TrackCase{FfmpegAv, 0, "ffmpeg h264"}, TrackCase{FfmpegAv, 1, "ffmpeg aac"},
                      TrackCase{FfmpegAv, 2, "ffmpeg srt"}, TrackCase{MkvmergeAv, 0, "blockgroup h264"},
                      TrackCase{MkvmergeAv, 1, "blockgroup aac"}, TrackCase{MkvmergeAv, 2, "blockgroup srt"},
                      TrackCase{MkvmergeZlib, 0, "zlib h264"}, TrackCase{MkvmergeZlib, 1, "zlib aac"},
                      TrackCase{MkvmergeZlib, 2, "zlib srt"}, TrackCase{FfmpegAudio, 0, "mp2"},
                      TrackCase{FfmpegAudio, 1, "mp3", true}, TrackCase{FfmpegAudio, 2, "ac3"},
                      TrackCase{FfmpegAudio, 3, "flac"}, TrackCase{FfmpegAudio, 4, "vorbis"},
                      TrackCase{FfmpegAudio, 5, "pcm le"}, TrackCase{FfmpegAudio, 6, "pcm be"},
                      TrackCase{FfmpegAudio, 7, "pcm be 24"}, TrackCase{MkvmergeAudio, 0, "laced mp2"},
                      TrackCase{MkvmergeAudio, 1, "laced mp3", true},
                      TrackCase{MkvmergeAudio, 2, "laced ac3"}, TrackCase{MkvmergeAudio, 3, "laced flac"},
                      TrackCase{MkvmergeAudio, 4, "xiph laced vorbis"},
                      TrackCase{MkvmergeAudio, 5, "laced pcm"}, TrackCase{FfmpegVideo, 0, "mpeg4 asp"},
                      TrackCase{FfmpegVideo, 1, "mpeg2"},
                      TrackCase{MkvmergeStripped, 0, "header-stripped mpeg4"}, TrackCase{Vfw, 0, "vfw xvid"},
                      TrackCase{WebM, 0, "vp8"}, TrackCase{WebM, 1, "webm vorbis"}),
    [](const ::testing::TestParamInfo<TrackCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace koa::mkv::test
