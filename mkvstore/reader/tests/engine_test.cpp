// The engine against real files made by ffmpeg and mkvmerge, compared with ffprobe's packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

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

// MPEG-4 ASP and MPEG-2 video as ffmpeg writes them, without CRC-32 elements (the file is edited below).
std::string FfmpegVideoNoCrc() {
  return MakeFixture("ffmpeg_video_nocrc.mkv",
                     {Ffmpeg({"-f",           "lavfi", "-i",     "testsrc=size=64x48:rate=25:duration=1",
                              "-map",         "0",     "-map",   "0",
                              "-c:v:0",       "mpeg4", "-bf",    "1",
                              "-g",           "6",     "-c:v:1", "mpeg2video",
                              "-write_crc32", "0",     "-f",     "matroska",
                              "@OUT"})});
}

// An EBML element header read from a file's bytes.
struct ElementHead {
  uint64_t id = 0, size = 0;
  size_t at = 0, size_at = 0, data = 0, end = 0;
  int size_length = 0;
};
bool ReadHead(const std::string& b, size_t at, ElementHead& h) {
  auto vint = [&](size_t p, bool strip, uint64_t& v, int& n) {
    if (p >= b.size() || b[p] == 0) return false;
    const auto first = static_cast<uint8_t>(b[p]);
    n = 1;
    while (!(first & (0x80 >> (n - 1)))) ++n;
    if (p + n > b.size()) return false;
    v = strip ? (first & (0xFF >> n)) : first;
    for (int i = 1; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b[p + i]);
    return true;
  };
  int id_length = 0;
  if (!vint(at, false, h.id, id_length) || !vint(at + id_length, true, h.size, h.size_length)) return false;
  h.at = at;
  h.size_at = at + id_length;
  h.data = h.size_at + h.size_length;
  h.end = h.data + h.size;
  return h.end <= b.size();
}
// Writes `v` into the `n` bytes at `at` as an EBML size (marker bit set) or, unmarked, as an unsigned value.
void PutNumber(std::string& b, size_t at, int n, uint64_t v, bool size) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<char>(v & 0xFF);
  if (size) b[at] = static_cast<char>(static_cast<uint8_t>(b[at]) | (0x80 >> (n - 1)));
}
std::string Element(uint32_t id, const std::string& data) {
  std::string e;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (id >> shift || !e.empty()) e += static_cast<char>((id >> shift) & 0xFF);
  e += static_cast<char>(0x80 | data.size());  // every element made here is under 127 bytes
  return e + data;
}

// The file with track `track`'s frames stored header-stripped, as Matroska allows: the frames' common
// prefix is taken off each frame and named once in the track's ContentCompression (algorithm 3). Every
// cluster and block keeps its place (a Void fills what a frame gave up, and the Void before the track
// list gives the room its ContentEncodings take), so the Cues stay right; the SeekHead is set to where
// the elements before the track list moved. Empty when the file is not as ffmpeg writes it.
std::string StripCommonPrefix(const std::string& in, uint64_t track) {
  ElementHead ebml, segment;
  if (!ReadHead(in, 0, ebml) || !ReadHead(in, ebml.end, segment) || segment.id != ids::kSegment) return "";
  std::vector<ElementHead> top;
  for (size_t at = segment.data; at < segment.end;) {
    ElementHead h;
    if (!ReadHead(in, at, h)) return "";
    top.push_back(h);
    at = h.end;
  }
  auto children = [&](const ElementHead& parent) {
    std::vector<ElementHead> out;
    for (size_t at = parent.data; at < parent.end;) {
      ElementHead h;
      if (!ReadHead(in, at, h)) return std::vector<ElementHead>{};
      out.push_back(h);
      at = h.end;
    }
    return out;
  };
  // The frames of the track: where each one's data starts past its block header, and where its block ends.
  struct Frame {
    ElementHead block;
    size_t data;
  };
  std::vector<Frame> frames;
  for (const ElementHead& cluster : top) {
    if (cluster.id != ids::kCluster) continue;
    for (const ElementHead& child : children(cluster)) {
      std::vector<ElementHead> blocks;
      if (child.id == ids::kSimpleBlock) blocks.push_back(child);
      if (child.id == ids::kBlockGroup)
        for (const ElementHead& g : children(child))
          if (g.id == ids::kBlock) blocks.push_back(g);
      for (const ElementHead& b : blocks) {
        if (static_cast<uint8_t>(in[b.data]) != (0x80 | track)) continue;   // one-byte track numbers
        if ((static_cast<uint8_t>(in[b.data + 3]) & 0x06) != 0) return "";  // laced: not for video
        frames.push_back({b, b.data + 4});
      }
    }
  }
  if (frames.empty()) return "";
  std::string prefix = in.substr(frames[0].data, frames[0].block.end - frames[0].data);
  for (const Frame& f : frames) {
    size_t n = 0;
    while (n < prefix.size() && f.data + n < f.block.end && in[f.data + n] == prefix[n]) ++n;
    prefix.resize(n);
  }
  if (prefix.size() < 2 || prefix.size() > 64) return "";  // a Void needs two bytes
  std::string out = in;
  for (const Frame& f : frames) {
    const size_t k = prefix.size();
    PutNumber(out, f.block.size_at, f.block.size_length, f.block.size - k, true);
    out.replace(f.data, f.block.end - f.data, in.substr(f.data + k, f.block.end - f.data - k));
    out.insert(f.block.end - k, Element(ids::kVoid, std::string(k - 2, '\0')));
  }
  // The track's ContentEncodings, put at the end of its TrackEntry.
  auto number = [](int id, uint8_t v) {
    return Element(static_cast<uint32_t>(id), std::string(1, static_cast<char>(v)));
  };
  const std::string encodings =
      Element(ids::kContentEncodings,
              Element(ids::kContentEncoding,
                      number(ids::kContentEncodingOrder, 0) + number(ids::kContentEncodingScope, 1) +
                          number(ids::kContentEncodingType, 0) +
                          Element(ids::kContentCompression, number(ids::kContentCompAlgo, 3) +
                                                                Element(ids::kContentCompSettings, prefix))));
  const size_t grow = encodings.size();
  const ElementHead* tracks = nullptr;
  const ElementHead* room = nullptr;  // the Void the track list takes its room from
  for (const ElementHead& h : top) {
    if (h.id == ids::kTracks) tracks = &h;
    if (h.id == ids::kVoid && !tracks && h.size >= grow + 2) room = &h;
  }
  if (!tracks || !room) return "";
  std::optional<ElementHead> entry;
  for (const ElementHead& e : children(*tracks)) {
    if (e.id != ids::kTrackEntry) continue;
    for (const ElementHead& c : children(e))
      if (c.id == ids::kTrackNumber && c.size == 1 && static_cast<uint8_t>(in[c.data]) == track) entry = e;
    if (entry) break;
  }
  if (!entry) return "";
  const ElementHead entry_head = *entry;
  // Everything between the Void and the end of the entry moves back by `grow` (the frames lie past it).
  PutNumber(out, entry_head.size_at, entry_head.size_length, entry_head.size + grow, true);
  PutNumber(out, tracks->size_at, tracks->size_length, tracks->size + grow, true);
  out.insert(entry_head.end, encodings);
  PutNumber(out, room->size_at, room->size_length, room->size - grow, true);
  out.erase(room->end - grow, grow);
  // SeekHead entries of the elements that moved.
  for (const ElementHead& head : top) {
    if (head.id != ids::kSeekHead) continue;
    for (const ElementHead& seek : children(head)) {
      for (const ElementHead& c : children(seek)) {
        if (c.id != ids::kSeekPosition) continue;
        uint64_t v = 0;
        for (size_t i = c.data; i < c.end; ++i) v = v << 8 | static_cast<uint8_t>(in[i]);
        const uint64_t at = segment.data + v;
        if (at >= room->end && at <= entry_head.end)
          PutNumber(out, c.data, static_cast<int>(c.size), v - grow, false);
      }
    }
  }
  return out;
}

// Header stripping of the MPEG-4 track: made from the ffmpeg file by taking the frames' common prefix
// off (mkvmerge's own --compression mpeg4_p2 writes uninitialised bytes into the frames).
std::string Stripped() {
  static const std::string path = [] {
    const std::string source = FfmpegVideoNoCrc();
    std::string bytes;
    {
      std::ifstream f(source, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    const std::string stripped = StripCommonPrefix(bytes, 1);
    EXPECT_FALSE(stripped.empty()) << source << ": not as ffmpeg writes it";
    const std::string name = source.substr(0, source.rfind('.')) + "-stripped.mkv";
    const std::string tmp = name + ".tmp" + std::to_string(getpid());
    std::ofstream(tmp, std::ios::binary) << stripped;
    std::rename(tmp.c_str(), name.c_str());
    return name;
  }();
  return path;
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
  bool extract = false;               // compare with mkvextract's raw track instead of ffprobe
  std::string (*source)() = nullptr;  // the file ffprobe reads, when not the fixture itself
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
  const std::vector<Packet> theirs = ProbePackets(c.source ? c.source() : path, c.stream);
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
                      TrackCase{Stripped, 0, "header-stripped mpeg4", false, FfmpegVideoNoCrc},
                      TrackCase{Stripped, 1, "mpeg2 beside stripped", false, FfmpegVideoNoCrc},
                      TrackCase{Vfw, 0, "vfw xvid"}, TrackCase{WebM, 0, "vp8"},
                      TrackCase{WebM, 1, "webm vorbis"}),
    [](const ::testing::TestParamInfo<TrackCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace koa::mkv::test
