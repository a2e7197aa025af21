// koa-mkvdump against ffprobe: every sample the library hands out, per track and in order, has the
// time, key flag, size and bytes that ffprobe reports for that packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "mkvstore/tests/support.h"

using namespace koa::mkvtest;

namespace {

struct Packet {
  long long time_ms;
  bool key;
  long size;
  std::string md5;
  bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Packet& p) {
  return o << p.time_ms << "ms key=" << p.key << " size=" << p.size << " " << p.md5;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, sep)) out.push_back(field);
  return out;
}

// Track number -> packets, from koa-mkvdump.
std::map<int, std::vector<Packet>> Dump(const std::string& file) {
  std::string out;
  EXPECT_EQ(RunProgram({BuildDir() + "/bin/koa-mkvdump", file}, &out), 0) << file;
  std::map<int, std::vector<Packet>> tracks;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    const auto f = Split(line, '\t');
    if (f.size() != 6) continue;
    tracks[std::stoi(f[0])].push_back({std::llround(std::stod(f[1])), f[3] == "1", std::stol(f[4]), f[5]});
  }
  return tracks;
}

// Stream index + 1 -> packets, from ffprobe (its stream order is the file's track order).
std::map<int, std::vector<Packet>> Probe(const std::string& file) {
  std::string out;
  EXPECT_EQ(RunProgram({"ffprobe", "-v", "error", "-show_packets", "-show_data_hash", "md5", "-show_entries",
                        "packet=stream_index,pts_time,flags,size,data_hash", "-of", "csv=p=0", file},
                       &out),
            0);
  std::map<int, std::vector<Packet>> tracks;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    const auto f = Split(line, ',');
    if (f.size() < 5) continue;  // side data may follow
    std::string md5;
    for (const std::string& field : f)
      if (field.rfind("MD5:", 0) == 0) md5 = field.substr(4);
    tracks[std::stoi(f[0]) + 1].push_back(
        {std::llround(std::stod(f[1]) * 1000), f[3].front() == 'K', std::stol(f[2]), md5});
  }
  return tracks;
}

std::vector<std::string> Ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> a = {"ffmpeg",
                                "-nostdin",
                                "-v",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=160x120:rate=25",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=sample_rate=48000",
                                "-t",
                                "2"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back("OUT");
  return a;
}

TEST(Dump, SamplesMatchFfprobe) {
  RegisterServers();
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool audio_bytes;  // false where the library rewrites the frames (byte order)
  } cases[] = {
      {"d_h264_mp3.mkv", {"-c:v", "libx264", "-bf", "2", "-c:a", "libmp3lame", "-f", "matroska"}, true},
      {"d_mpeg4_ac3.mkv", {"-c:v", "mpeg4", "-c:a", "ac3", "-f", "matroska"}, true},
      {"d_mpeg2_mp2.mkv", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "matroska"}, true},
      {"d_vfw_flac.mkv", {"-c:v", "msmpeg4", "-c:a", "flac", "-f", "matroska"}, true},
      {"d_vp8.webm", {"-c:v", "libvpx", "-an", "-f", "webm"}, true},
      {"d_pcm_be.mkv", {"-c:v", "mpeg4", "-c:a", "pcm_s16be", "-f", "matroska"}, false},
  };
  std::vector<std::pair<std::string, bool>> files;
  for (const auto& c : cases) files.emplace_back(Fixture(c.name, {Ffmpeg(c.args)}), c.audio_bytes);
  // Muxed by mkvmerge: a text subtitle track beside H.264 and PCM; chapters.
  files.emplace_back(SrtFile(), true);
  files.emplace_back(ChapterFile(), true);
  for (const auto& [file, audio_bytes] : files) {
    const auto& c = std::as_const(file);
    auto ours = Dump(file);
    auto theirs = Probe(file);
    ASSERT_EQ(ours.size(), theirs.size()) << c;
    for (auto& [track, packets] : theirs) {
      std::vector<Packet>& got = ours[track];
      ASSERT_EQ(got.size(), packets.size()) << c << " track " << track;
      long long block_time = -1;
      for (size_t i = 0; i < packets.size(); ++i) {
        // Where the library swaps the byte order, or ffprobe prints side data instead of the hash,
        // the bytes are not compared.
        if ((track == 2 && !audio_bytes) || packets[i].md5.empty()) got[i].md5 = packets[i].md5;
        // Frames laced into one block carry the block's time; ffprobe spreads them over its duration.
        const long long raw = got[i].time_ms;
        if (i > 0 && raw == block_time && raw < packets[i].time_ms) got[i].time_ms = packets[i].time_ms;
        block_time = raw;
        ASSERT_EQ(got[i], packets[i]) << c << " track " << track << " sample " << i;
      }
    }
  }
}

TEST(Dump, TrackListAndBadFiles) {
  RegisterServers();
  std::string out;
  ASSERT_EQ(RunProgram({BuildDir() + "/bin/koa-mkvdump", GermanAudio(), "--tracks"}, &out), 0);
  EXPECT_EQ(out, "1\tvideo\tV_MPEG4/ISO/ASP\tund\n2\taudio\tA_PCM/INT/LIT\tger\n");
  EXPECT_NE(RunProgram({BuildDir() + "/bin/koa-mkvdump", "/nonexistent.mkv"}, &out), 0);
  EXPECT_NE(RunProgram({BuildDir() + "/bin/koa-mkvdump"}, &out), 0);
}

// A damaged cluster costs at most that cluster: reading goes on at the next one, and both tools say
// which bytes held no readable cluster and end with their damage status. A cluster whose size alone
// is damaged loses nothing (it ends where its blocks do), but the damaged size is still told.
TEST(Dump, DamagedClustersArePassedOverAndNamed) {
  RegisterServers();
  const std::string source = Fixture("clusters_source.mkv", {{"ffmpeg",
                                                              "-nostdin",
                                                              "-v",
                                                              "error",
                                                              "-y",
                                                              "-f",
                                                              "lavfi",
                                                              "-i",
                                                              "testsrc2=s=320x240:r=25:d=4",
                                                              "-f",
                                                              "lavfi",
                                                              "-i",
                                                              "sine=d=4:sample_rate=48000",
                                                              "-c:v",
                                                              "libx264",
                                                              "-g",
                                                              "25",
                                                              "-bf",
                                                              "2",
                                                              "-c:a",
                                                              "aac",
                                                              "-f",
                                                              "matroska",
                                                              "OUT"}});
  // The same frames as mkvmerge writes them, its clusters listed in a SeekHead after them: the cluster
  // list then comes from there instead of from a scan.
  const std::string listed =
      Fixture("clusters_listed.mkv", {{"mkvmerge", "-q", "--clusters-in-meta-seek", "-o", "OUT", source}});
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Where the first four clusters begin.
  auto clusters_of = [](const std::string& file) {
    std::vector<size_t> clusters;
    for (size_t at = file.find("\x1F\x43\xB6\x75"); at != std::string::npos && clusters.size() < 4;
         at = file.find("\x1F\x43\xB6\x75", at + 1))
      clusters.push_back(at);
    return clusters;
  };
  const std::string bytes = read(source), listed_bytes = read(listed);
  const std::vector<size_t> clusters = clusters_of(bytes), listed_clusters = clusters_of(listed_bytes);
  ASSERT_EQ(clusters.size(), 4u);
  ASSERT_EQ(listed_clusters.size(), 4u);
  const size_t third = clusters[2], fourth = clusters[3];
  const size_t listed_third = listed_clusters[2], listed_fourth = listed_clusters[3];
  // The file with the byte at `at` set to `value`.
  auto damaged = [](std::string file, size_t at, char value) {
    file[at] = value;
    return file;
  };
  // The third cluster said to hold `size` bytes (its size field keeps its length).
  auto sized = [&](uint64_t size) {
    std::string m = bytes;
    const size_t field = third + 4;
    int n = 1;
    while (n < 8 && !(static_cast<uint8_t>(m[field]) & (0x80 >> (n - 1)))) ++n;
    for (int i = n - 1; i >= 0; --i, size >>= 8) m[field + i] = static_cast<char>(size & 0xFF);
    m[field] = static_cast<char>(m[field] | (0x80 >> (n - 1)));
    return m;
  };
  const uint64_t third_size = fourth - third - 4 - 3;  // ffmpeg writes sizes of three bytes here
  // The first block of the third cluster, found by walking its children (the size fields say how long
  // each is), its ID damaged, or its track number.
  auto vint = [&](size_t at, size_t& length) {
    length = 1;
    while (length < 8 && !(static_cast<uint8_t>(bytes[at]) & (0x80 >> (length - 1)))) ++length;
    uint64_t v = static_cast<uint8_t>(bytes[at]) & (0xFF >> length);
    for (size_t i = 1; i < length; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  size_t length = 0;
  vint(third + 4, length);  // the cluster's size
  size_t block = third + 4 + length;
  while (block < fourth && static_cast<uint8_t>(bytes[block]) != 0xA3) {
    vint(block, length);  // the ID
    const size_t id_length = length;
    const uint64_t size = vint(block + id_length, length);
    block += id_length + length + size;
  }
  ASSERT_LT(block, fourth);
  vint(block + 1, length);
  std::string block_id = bytes, block_track = bytes;
  block_id[block] = '\xD4';
  block_track[block + 1 + length] = '\x9F';  // track 31
  auto lost = [](size_t from, size_t to) {
    return "bytes " + std::to_string(from) + " to " + std::to_string(to) +
           " hold no cluster that can be read";
  };
  const struct {
    const char* name;
    std::string file;
    bool frames_lost;
    std::string said;
    bool listed = false;  // mkvmerge's file, its clusters listed in its SeekHead
  } cases[] = {
      {"ID into an unknown one", damaged(bytes, third + 3, '\x57'), true,
       lost(third, fourth) + " (an element of ID 1F43B657"},
      {"ID into no element", damaged(bytes, third, '\x00'), true,
       lost(third, fourth) + " (they are no element"},
      {"size into no size", damaged(bytes, third + 4, '\x00'), true,
       lost(third, fourth) + " (they are no element"},
      // The first cluster's ID into one of another level: the pass over the elements before the
      // clusters reads on over every cluster without meeting one.
      {"first ID into another level's", damaged(bytes, clusters[0], '\x69'), true,
       lost(clusters[0], clusters[1]) + " (an element of ID 6943"},
      {"first ID into an unknown one", damaged(bytes, clusters[0] + 3, '\xD7'), true,
       lost(clusters[0], clusters[1]) + " (an element of ID 1F43B6D7"},
      {"listed, ID into an unknown one", damaged(listed_bytes, listed_third + 3, '\x57'), true,
       lost(listed_third, listed_fourth) + " (an element of ID 1F43B657", true},
      {"listed, ID into no element", damaged(listed_bytes, listed_third, '\x00'), true,
       lost(listed_third, listed_fourth) + " (they are no element", true},
      {"listed, size into no size", damaged(listed_bytes, listed_third + 4, '\x00'), true,
       lost(listed_third, listed_fourth) + " (they are no element", true},
      {"listed, first ID into another level's", damaged(listed_bytes, listed_clusters[0], '\x69'), true,
       lost(listed_clusters[0], listed_clusters[1]) + " (an element of ID 6943", true},
      {"a block's ID", block_id, true,
       "the element at byte " + std::to_string(block) + " (ID D4) inside the Cluster element at byte " +
           std::to_string(third) + " is none that a cluster holds"},
      {"a block's track number", block_track, true,
       "the block at byte " + std::to_string(block) +
           " (at 1.920 s) names track 31, which the file does not have"},
      {"size over the next cluster", sized(third_size + 3000), false, "a size is damaged"},
      {"size short of its blocks", sized(third_size - 3000), false, "a size is damaged"},
      {"size past the end of the file", sized(bytes.size() * 4), false, "past the end of the file"},
  };
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  std::string text;
  ASSERT_EQ(RunProgram({BuildDir() + "/bin/koa-mkvdump", source}, &text), 0);
  const std::vector<std::string> ffmpeg_whole = lines(text);
  ASSERT_EQ(ffmpeg_whole.size(), 289u);  // 100 frames and 189 AAC blocks
  ASSERT_EQ(RunProgram({BuildDir() + "/bin/koa-mkvdump", listed}, &text), 0);
  const std::vector<std::string> listed_whole = lines(text);
  ASSERT_EQ(listed_whole.size(), 289u);
  for (const auto& c : cases) {
    const std::vector<std::string>& whole = c.listed ? listed_whole : ffmpeg_whole;
    const std::string in = TextFile(std::string("clusters_") + std::to_string(&c - cases) + ".mkv", c.file);
    const int rc =
        RunProgram({"sh", "-c", "\"$0\" \"$1\" 2>\"$1.said\"", BuildDir() + "/bin/koa-mkvdump", in}, &text);
    std::string said;
    {
      std::ifstream f(in + ".said");
      said.assign(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_EQ(rc, 1) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    const std::vector<std::string> got = lines(text);
    if (!c.frames_lost) {
      EXPECT_TRUE(got == whole) << c.name << ": " << got.size() << " samples";
      continue;
    }
    // Every sample read is the undamaged file's, in order; one cluster of four is missing, no more,
    // and the last samples of both tracks are there.
    EXPECT_TRUE(std::includes(whole.begin(), whole.end(), got.begin(), got.end(),
                              [&](const std::string& a, const std::string& b) {
                                return std::find(whole.begin(), whole.end(), a) <
                                       std::find(whole.begin(), whole.end(), b);
                              }))
        << c.name;
    EXPECT_LT(got.size(), whole.size()) << c.name;
    EXPECT_GE(got.size(), whole.size() * 2 / 3) << c.name;
    EXPECT_NE(std::find(got.begin(), got.end(), whole[99]), got.end()) << c.name;  // the last frame
    EXPECT_TRUE(!got.empty() && got.back() == whole.back()) << c.name;
    // The remux writes what is read and says the same.
    const std::string out = in + ".remux.mkv";
    const int remuxed = RunProgram(
        {"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", BuildDir() + "/bin/koa-mkvremux", in, out}, &said);
    EXPECT_EQ(remuxed, 3) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(
        said.find("frames=" +
                  std::to_string(std::count_if(got.begin(), got.end(),
                                               [](const std::string& l) { return l.rfind("1\t", 0) == 0; })) +
                  " "),
        std::string::npos)
        << c.name << ": " << said;
  }
}

}  // namespace

// A block whose frames cannot all be read, or an element whose CRC-32 does not match, is damage: both
// tools name it with the block's byte, koa-mkvdump exits 1 and koa-mkvremux 3, and the remux keeps the
// time of the audio after a hole (as many MP3 frames as a remux of the undamaged file).
TEST(Dump, DamagedBlocksAreNamed) {
  RegisterServers();
  // MPEG-4 part 2 and MP3 in BlockGroups, the MP3 frames laced, in 1 s clusters (mkvmerge); made
  // bit-exact, so that every run damages the same bytes.
  const std::string avi = Fixture("blocks_source.avi", {{"ffmpeg",
                                                         "-nostdin",
                                                         "-v",
                                                         "error",
                                                         "-y",
                                                         "-f",
                                                         "lavfi",
                                                         "-i",
                                                         "testsrc=size=160x120:rate=25:d=3",
                                                         "-f",
                                                         "lavfi",
                                                         "-i",
                                                         "sine=d=3:sample_rate=44100",
                                                         "-fflags",
                                                         "+bitexact",
                                                         "-c:v",
                                                         "mpeg4",
                                                         "-vtag",
                                                         "XVID",
                                                         "-c:a",
                                                         "libmp3lame",
                                                         "-b:a",
                                                         "64k",
                                                         "-f",
                                                         "avi",
                                                         "OUT"}});
  const std::string groups =
      Fixture("blocks_groups.mkv", {{"mkvmerge", "-q", "--deterministic", "49", "--engage", "no_simpleblocks",
                                     "--cluster-length", "1000ms", "-o", "OUT", avi}});
  // The same in SimpleBlocks (mkvmerge's default), the MP3 frames laced with their sizes coded.
  const std::string simple_file =
      Fixture("blocks_simple.mkv",
              {{"mkvmerge", "-q", "--deterministic", "49", "--cluster-length", "1000ms", "-o", "OUT", avi}});
  // ffmpeg's own file: SimpleBlocks, every cluster with a CRC-32.
  const std::string crc = Fixture("blocks_crc.mkv", {{"ffmpeg",
                                                      "-nostdin",
                                                      "-v",
                                                      "error",
                                                      "-y",
                                                      "-f",
                                                      "lavfi",
                                                      "-i",
                                                      "testsrc=size=160x120:rate=25:d=3",
                                                      "-f",
                                                      "lavfi",
                                                      "-i",
                                                      "sine=d=3:sample_rate=48000",
                                                      "-fflags",
                                                      "+bitexact",
                                                      "-c:v",
                                                      "mpeg4",
                                                      "-c:a",
                                                      "aac",
                                                      "-f",
                                                      "matroska",
                                                      "OUT"}});
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string g = read(groups), c = read(crc), m = read(simple_file);
  const Ebml ge{g}, ce{c}, me{m};
  auto clusters = [](const Ebml& e) {
    const Ebml::Element segment = e.At(e.At(0).end);
    std::vector<Ebml::Element> out;
    for (const Ebml::Element& child : e.Children(segment))
      if (child.id == 0x1F43B675) out.push_back(child);
    return out;
  };
  const std::vector<Ebml::Element> gc = clusters(ge), cc = clusters(ce), mc = clusters(me);
  ASSERT_GE(gc.size(), 3u);
  ASSERT_GE(cc.size(), 2u);
  // After the first cluster: the first MP3 block that is laced, and the first whose lacing codes sizes
  // (Xiph or EBML; mkvmerge uses fixed-size lacing where the frames are all of one size).
  struct Laced {
    size_t block = 0, flags = 0;
    size_t first_size_end = 0;  // the last byte of the first frame's size
  } laced, sized;
  for (size_t ci = 1; ci < gc.size(); ++ci)
    for (const Ebml::Element& group : ge.Children(gc[ci])) {
      if (group.id != 0xA0) continue;
      for (const Ebml::Element& block : ge.Children(group)) {
        if (block.id != 0xA1 || static_cast<uint8_t>(g[block.data]) != 0x82) continue;  // track 2
        const size_t flags = block.data + 3;
        const unsigned lacing = (static_cast<uint8_t>(g[flags]) >> 1) & 3;
        if (lacing != 0 && laced.block == 0) laced = {block.at, flags, 0};
        if ((lacing == 1 || lacing == 3) && sized.block == 0) {
          size_t end = flags + 2;
          if (lacing == 1)
            while (static_cast<uint8_t>(g[end]) == 0xFF) ++end;
          else
            end += [&] {
              size_t n = 0;
              ge.Vint(flags + 2, n);
              return n - 1;
            }();
          sized = {block.at, flags, end};
        }
      }
    }
  ASSERT_NE(laced.block, 0u);
  ASSERT_NE(sized.block, 0u);
  // An MP3 SimpleBlock after the first cluster whose lace sizes are coded.
  size_t msized = 0;
  for (size_t ci = 1; ci < mc.size() && msized == 0; ++ci)
    for (const Ebml::Element& block : me.Children(mc[ci]))
      if (msized == 0 && block.id == 0xA3 && static_cast<uint8_t>(m[block.data]) == 0x82 &&
          (((static_cast<uint8_t>(m[block.data + 3]) >> 1) & 3) % 2) == 1)
        msized = block.at;
  ASSERT_NE(msized, 0u);
  // A video Block after the first cluster whose size field has two bytes.
  size_t video = 0;
  for (size_t ci = 1; ci < gc.size() && video == 0; ++ci)
    for (const Ebml::Element& group : ge.Children(gc[ci]))
      for (const Ebml::Element& block : ge.Children(group))
        if (video == 0 && group.id == 0xA0 && block.id == 0xA1 &&
            static_cast<uint8_t>(g[block.data]) == 0x81 && block.data - block.at == 3 &&
            static_cast<uint8_t>(g[block.at + 2]) > 0)
          video = block.at;
  ASSERT_NE(video, 0u);
  const std::string vbyte = "(byte " + std::to_string(video) + ")";
  // A SimpleBlock of ffmpeg's file that is not its cluster's first child, and a byte of its payload.
  size_t simple = 0;
  for (const Ebml::Element& child : ce.Children(cc[1]))
    if (child.id == 0xA3 && simple == 0 && child.at > cc[1].data + 20) simple = child.at;
  ASSERT_NE(simple, 0u);
  const Ebml::Element simple_block = ce.At(simple);
  auto with = [](std::string file, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) file[at++] = static_cast<char>(v);
    return file;
  };
  auto plus = [](std::string file, size_t at, int delta) {
    file[at] = static_cast<char>(static_cast<uint8_t>(file[at]) + delta);
    return file;
  };
  const uint8_t lflags = static_cast<uint8_t>(g[laced.flags]);
  const std::string lbyte = "(byte " + std::to_string(laced.block) + ")";
  const std::string sbyte = "(byte " + std::to_string(sized.block) + ")";
  const struct {
    const char* name;
    std::string file;
    std::string said;
    bool groups;       // damage in one of mkvmerge's MP3 files (else ffmpeg's)
    bool frames_stay;  // every frame is still read (a CRC-32 mismatch)
  } cases[] = {
      {"lace count raised", plus(g, laced.flags + 1, 1), lbyte, true, false},
      {"lace count lowered", plus(g, laced.flags + 1, -1), lbyte, true, false},
      {"lace count 0xFF", with(g, laced.flags + 1, {0xFF}), lbyte, true, false},
      {"lacing bits none", with(g, laced.flags, {static_cast<uint8_t>(lflags & ~6)}), lbyte, true, false},
      {"lacing bits Xiph", with(g, laced.flags, {static_cast<uint8_t>((lflags & ~6) | 2)}), lbyte, true,
       false},
      {"first lace size", plus(g, sized.first_size_end, 1), sbyte, true, false},
      {"Block ID into no ID", with(g, laced.block, {0x00}), "byte " + std::to_string(laced.block), true,
       false},
      {"Block ID into CodecState", with(g, laced.block, {0xA4}), lbyte, true, false},
      {"Block size into no size", with(g, laced.block + 1, {0x00}), "byte " + std::to_string(laced.block),
       true, false},
      {"Block ID into Void", with(g, laced.block, {0xEC}), lbyte, true, false},
      // Its lace sizes coded: the size list is read whole before the Void is judged a block.
      {"Block ID into Void, sizes coded", with(g, sized.block, {0xEC}), sbyte, true, false},
      {"SimpleBlock ID into Void, sizes coded", with(m, msized, {0xEC}),
       "the Void element at byte " + std::to_string(msized) + " holds the block of track 2", true, false},
      // A video block whose lacing bits are set: its frame comes apart (or is left out).
      {"video block laced",
       with(g, video + 6, {static_cast<uint8_t>(static_cast<uint8_t>(g[video + 6]) | 2)}), vbyte, true,
       false},
      // A Block one byte shorter: a stray byte after it in its BlockGroup, which the reader then passes over
      // (here it begins an ID that runs into the next group).
      {"Block size one short", plus(g, video + 2, -1),
       "the element at byte " + std::to_string(ge.At(video).end - 1), true, false},
      {"Cluster ID into Tags", with(g, gc[1].at, {0x12, 0x54, 0xC3, 0x67}),
       "the Tags element at byte " + std::to_string(gc[1].at) + " (ID 1254C367) holds a cluster", true,
       false},
      {"SimpleBlock ID into Position", with(c, simple, {0xA7}),
       "the element at byte " + std::to_string(simple) + " (ID A7", false, false},
      {"a payload bit", plus(c, simple_block.data + 12, 1),
       "the CRC-32 of the Cluster element at byte " + std::to_string(cc[1].at), false, true},
      {"a block's time code", plus(c, simple_block.data + 2, 1),
       "the CRC-32 of the Cluster element at byte " + std::to_string(cc[1].at), false, true},
  };
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  // The number of audio buffers a remux wrote (MP3: one a frame, the silence put in included).
  auto audio_written = [](const std::string& said) {
    const size_t at = said.find(" audio=");
    return at == std::string::npos ? -1L : std::stol(said.substr(at + 7));
  };
  const std::string dump = BuildDir() + "/bin/koa-mkvdump", remux = BuildDir() + "/bin/koa-mkvremux";
  std::string text;
  ASSERT_EQ(RunProgram({dump, groups}, &text), 0) << text;
  const std::vector<std::string> groups_whole = lines(text);
  ASSERT_EQ(RunProgram({dump, crc}, &text), 0) << text;
  const std::vector<std::string> crc_whole = lines(text);
  // The undamaged file remuxed: how many MP3 frames it has.
  const std::string clean_out = groups + ".clean.mkv";
  ASSERT_EQ(RunProgram({remux, groups, clean_out}, &text), 0) << text;
  const long clean_audio = audio_written(text);
  ASSERT_GT(clean_audio, 100L);
  for (const auto& k : cases) {
    const std::string in = TextFile(std::string("blocks_") + std::to_string(&k - cases) + ".mkv", k.file);
    const int rc = RunProgram({"sh", "-c", "\"$0\" \"$1\" 2>\"$1.said\"", dump, in}, &text);
    std::string said;
    {
      std::ifstream f(in + ".said");
      said.assign(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_EQ(rc, 1) << k.name << ": " << said;
    EXPECT_NE(said.find(k.said), std::string::npos) << k.name << ": " << said;
    const std::vector<std::string>& whole = k.groups ? groups_whole : crc_whole;
    const std::vector<std::string> got = lines(text);
    if (k.frames_stay) {
      EXPECT_EQ(got.size(), whole.size()) << k.name;
    }
    const std::string out = in + ".remux.mkv";
    const int remuxed = RunProgram({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", remux, in, out}, &said);
    EXPECT_EQ(remuxed, 3) << k.name << ": " << said;
    EXPECT_NE(said.find(k.said), std::string::npos) << k.name << ": " << said;
    if (!k.groups || remuxed != 3) continue;
    // The audio after the damage keeps its time: a hole is filled with silence of its length, none is
    // closed up (a frame cut wrong may come out as two, or two as one).
    EXPECT_NEAR(audio_written(said), clean_audio, 1) << k.name << ": " << said;
  }
}

// A cluster of megabytes with a CRC-32 (a second of noisy video) is checked to its last byte: the walk
// reads it in pieces, and a changed byte anywhere in it is named (its frames are still read).
TEST(Dump, CrcOfALargeClusterIsCheckedToItsEnd) {
  RegisterServers();
  const std::string file =
      Fixture("crc_large_cluster.mkv",
              {{"ffmpeg",   "-nostdin",  "-v",
                "error",    "-y",        "-f",
                "lavfi",    "-i",        "testsrc=size=640x480:rate=25:d=1,noise=alls=60:allf=t",
                "-fflags",  "+bitexact", "-c:v",
                "mpeg4",    "-q:v",      "5",
                "-g",       "50",        "-f",
                "matroska", "OUT"}});
  std::string bytes;
  {
    std::ifstream f(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const Ebml e{bytes};
  const Ebml::Element segment = e.At(e.At(0).end);
  std::optional<Ebml::Element> cluster;
  for (const Ebml::Element& child : e.Children(segment))
    if (child.id == 0x1F43B675 && (!cluster || child.end - child.data > cluster->end - cluster->data))
      cluster = child;
  ASSERT_TRUE(cluster);
  ASSERT_GT(cluster->end - cluster->data, size_t{2} << 20);  // many times what the walk reads at once
  // Payload bytes: of the first block after the first megabyte, and the cluster's last byte.
  size_t middle = 0;
  for (const Ebml::Element& child : e.Children(*cluster))
    if (child.id == 0xA3 && middle == 0 && child.at > cluster->data + (size_t{1} << 20))
      middle = child.data + 20;
  ASSERT_NE(middle, 0u);
  const std::string dump = BuildDir() + "/bin/koa-mkvdump";
  std::string whole;
  ASSERT_EQ(RunProgram({"sh", "-c", "\"$0\" \"$1\" 2>&1", dump, file}, &whole), 0) << whole;
  const std::string named = "the CRC-32 of the Cluster element at byte " + std::to_string(cluster->at);
  for (const size_t at : {middle, cluster->end - 1}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(static_cast<uint8_t>(damaged[at]) ^ 0x01);
    const std::string in = TextFile("crc_large_cluster_" + std::to_string(at) + ".mkv", damaged);
    std::string out;
    const int rc = RunProgram({"sh", "-c", "\"$0\" \"$1\" 2>\"$1.said\"", dump, in}, &out);
    std::string said;
    {
      std::ifstream f(in + ".said");
      said.assign(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_EQ(rc, 1) << at << ": " << said;
    EXPECT_NE(said.find(named), std::string::npos) << at << ": " << said;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(whole.begin(), whole.end(), '\n')) << at;
  }
}

// A video codec the library does not read is named with its track, and the other tracks are still
// read; MPEG-4 part 2 under ffmpeg's own FourCC (FMP4) is read as XVID and DIVX are.
TEST(Dump, CodecsThatCannotBeReadAreNamed) {
  RegisterServers();
  const std::string vp9 =
      Fixture("codec_vp9.webm", {Ffmpeg({"-c:v", "libvpx-vp9", "-c:a", "libopus", "-f", "webm"})});
  const std::string avi =
      Fixture("codec_fmp4.avi", {Ffmpeg({"-c:v", "mpeg4", "-c:a", "libmp3lame", "-f", "avi"})});
  const std::string fmp4 = Fixture("codec_fmp4.mkv", {{"mkvmerge", "-q", "-o", "OUT", avi}});
  const struct {
    const char* name;
    std::string file;
    int rc;
    std::string said;  // on stderr ("" nothing)
  } cases[] = {
      {"VP9", vp9, 1, "track 1 (V_VP9): the video codec cannot be read"},
      {"FMP4", fmp4, 0, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const int rc = RunProgram(
        {"sh", "-c", "\"$0\" \"$1\" 2>\"$1.said\"", BuildDir() + "/bin/koa-mkvdump", c.file}, &out);
    std::string said;
    {
      std::ifstream f(c.file + ".said");
      said.assign(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_EQ(rc, c.rc) << c.name << ": " << said;
    if (c.said.empty()) {
      EXPECT_EQ(said, "") << c.name;
    } else
      EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    // Both tracks of the FMP4 file, the audio of the VP9 one: 2 s of sound in frames.
    size_t video = 0, audio = 0;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("1\t", 0) == 0) ++video;
      if (line.rfind("2\t", 0) == 0) ++audio;
    }
    EXPECT_EQ(video, c.rc == 0 ? 50u : 0u) << c.name;
    EXPECT_GT(audio, 40u) << c.name;
  }
}
