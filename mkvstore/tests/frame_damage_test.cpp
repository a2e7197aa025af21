// Blocks whose frames their track cannot hold: a track number damaged (unreadable, or another track's),
// lacing bits or lace sizes damaged in tracks of codecs without a sync word. Both tools name each
// with the block's byte, koa-mkvdump exits 1 and koa-mkvremux 3; the undamaged files give no word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "mkvstore/tests/support.h"

using namespace koa::mkvtest;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A block of a file: where it starts, its track, its lacing and the byte of its flags.
struct BlockAt {
  size_t at = 0, flags = 0;
  unsigned track = 0, lacing = 0;
  long time_ms = 0;
};

// Every block in the file's clusters, in file order (one-byte track numbers).
std::vector<BlockAt> Blocks(const std::string& b) {
  const Ebml e{b};
  const Ebml::Element segment = e.At(e.At(0).end);
  std::vector<BlockAt> out;
  long cluster_ms = 0;
  auto add = [&](const Ebml::Element& block) {
    const size_t flags = block.data + 3;
    const int16_t relative = static_cast<int16_t>(static_cast<uint8_t>(b[block.data + 1]) << 8 |
                                                  static_cast<uint8_t>(b[block.data + 2]));
    out.push_back({block.at, flags, static_cast<unsigned>(static_cast<uint8_t>(b[block.data]) & 0x7F),
                   (static_cast<uint8_t>(b[flags]) >> 1) & 3u, cluster_ms + relative});
  };
  for (const Ebml::Element& cluster : e.Children(segment)) {
    if (cluster.id != 0x1F43B675) continue;
    for (const Ebml::Element& child : e.Children(cluster)) {
      if (child.id == 0xE7) {  // the cluster's time
        cluster_ms = 0;
        for (size_t i = child.data; i < child.end; ++i)
          cluster_ms = cluster_ms << 8 | static_cast<uint8_t>(b[i]);
      }
      if (child.id == 0xA3) add(child);
      if (child.id == 0xA0)
        for (const Ebml::Element& g : e.Children(child))
          if (g.id == 0xA1) add(g);
    }
  }
  return out;
}

// The block of `track` with that lacing (any when -1) found first after the file's middle.
BlockAt Middle(const std::string& b, unsigned track, int lacing) {
  const std::vector<BlockAt> all = Blocks(b);
  for (size_t i = all.size() / 2; i < all.size(); ++i)
    if (all[i].track == track && (lacing < 0 || all[i].lacing == static_cast<unsigned>(lacing)))
      return all[i];
  return {};
}

std::string Set(std::string file, size_t at, uint8_t value) {
  file[at] = static_cast<char>(value);
  return file;
}

// The byte ending the first frame's size of a Xiph- or EBML-laced block.
size_t FirstSizeEnd(const std::string& b, const BlockAt& k) {
  size_t end = k.flags + 2;
  if (k.lacing == 1) {
    while (static_cast<uint8_t>(b[end]) == 0xFF) ++end;
    return end;
  }
  size_t n = 0;
  Ebml{b}.Vint(end, n);
  return end + n - 1;
}

// Runs a tool on a file: its exit status and what it said on stderr.
// The tests of this file run side by side on the same fixtures: each run's stderr goes to a file of
// its own process.
int Said(const std::vector<std::string>& argv, std::string& said) {
  const std::string log = argv[1] + "." + std::to_string(getpid()) + ".said";
  std::vector<std::string> sh = {"sh", "-c", "\"$0\" \"$1\" ${2:+\"$2\"} >/dev/null 2>\"$LOG\""};
  sh.insert(sh.end(), argv.begin(), argv.end());
  setenv("LOG", log.c_str(), 1);
  const int rc = RunProgram(sh);
  said = ReadAll(log);
  std::remove(log.c_str());
  return rc;
}

// The files the cases damage: H.264, Opus and Vorbis from ffmpeg (no CRC-32); mkvmerge's of them with
// Opus and Vorbis in Xiph lacing and in EBML lacing; H.264, FLAC and PCM from ffmpeg, and mkvmerge's of
// them (FLAC in EBML lacing, PCM in fixed-size lacing).
struct Files {
  std::string ov_src, fp_src, ov, ov_ebml, fp;
};
Files MakeFiles() {
  RegisterServers();
  auto ffmpeg = [](std::vector<std::string> tail) {
    std::vector<std::string> a = {"ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=160x120:rate=25:d=4",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "anoisesrc=d=4:r=48000:a=0.2",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=d=4:sample_rate=44100",
                                  "-fflags",
                                  "+bitexact",
                                  "-c:v",
                                  "libx264",
                                  "-g",
                                  "25",
                                  "-write_crc32",
                                  "0"};
    a.insert(a.end(), tail.begin(), tail.end());
    a.push_back("OUT");
    return a;
  };
  const std::string ov_src =
      Fixture("fd_ov_src.mkv", {ffmpeg({"-map", "0", "-map", "1", "-map", "2", "-c:a:0", "libopus", "-b:a:0",
                                        "64k", "-c:a:1", "libvorbis", "-ac:a:1", "2", "-f", "matroska"})});
  const std::string fp_src =
      Fixture("fd_fp_src.mkv", {ffmpeg({"-map", "0", "-map", "1", "-map", "1", "-c:a:0", "flac", "-c:a:1",
                                        "pcm_s16le", "-f", "matroska"})});
  const std::string ov =
      Fixture("fd_ov_xiph.mkv", {{"mkvmerge", "-q", "--engage", "lacing_xiph", "-o", "OUT", ov_src}});
  const std::string ov_ebml =
      Fixture("fd_ov_ebml.mkv", {{"mkvmerge", "-q", "--engage", "lacing_ebml", "-o", "OUT", ov_src}});
  const std::string fp = Fixture("fd_fp.mkv", {{"mkvmerge", "-q", "-o", "OUT", fp_src}});
  return {ov_src, fp_src, ov, ov_ebml, fp};
}

// The last packet time (s) of a file's stream as ffprobe reads it.
double LastPacket(const std::string& file, int stream) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", std::to_string(stream), "-show_entries",
              "packet=pts_time", "-of", "csv=p=0", file},
             &out);
  std::stringstream in(out);
  double last = -1;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = std::max(last, std::stod(line));
  return last;
}

// A stream of a file decoded by ffmpeg to 16-bit samples as they are (every channel).
std::string Decoded(const std::string& file, const std::string& map) {
  const std::string raw = file + ".raw";
  RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file, "-map", map, "-f", "s16le", raw});
  return ReadAll(raw);
}

}  // namespace

TEST(FrameDamage, BlocksTheirTrackCannotHoldAreNamed) {
  const Files files = MakeFiles();
  const std::string &ov_src = files.ov_src, &fp_src = files.fp_src, &ov = files.ov, &ov_ebml = files.ov_ebml,
                    &fp = files.fp;
  const std::string o = ReadAll(ov), oe = ReadAll(ov_ebml), f = ReadAll(fp), s = ReadAll(ov_src);
  const std::string dump = BuildDir() + "/bin/koa-mkvdump", remux = BuildDir() + "/bin/koa-mkvremux";
  std::string said;
  for (const std::string& clean : {ov_src, ov, ov_ebml, fp_src, fp}) {
    EXPECT_EQ(Said({dump, clean}, said), 0) << clean << ": " << said;
    EXPECT_EQ(said, "") << clean;
  }
  const BlockAt video = Middle(s, 1, 0), s_vorbis = Middle(s, 3, 0);
  const BlockAt opus_xiph = Middle(o, 2, 1), vorbis_xiph = Middle(o, 3, 1);
  const BlockAt opus_ebml = Middle(oe, 2, 3), vorbis_ebml = Middle(oe, 3, 3);
  const BlockAt flac = Middle(f, 2, 3), pcm = Middle(f, 3, 2);
  for (const BlockAt* k :
       {&video, &s_vorbis, &opus_xiph, &vorbis_xiph, &opus_ebml, &vorbis_ebml, &flac, &pcm})
    ASSERT_NE(k->at, 0u);
  auto lacing = [](const std::string& b, const BlockAt& k, unsigned bits) {
    return Set(b, k.flags, static_cast<uint8_t>((static_cast<uint8_t>(b[k.flags]) & ~6) | bits << 1));
  };
  auto plus_one = [](const std::string& b, size_t at) {
    return Set(b, at, static_cast<uint8_t>(static_cast<uint8_t>(b[at]) + 1));
  };
  auto byte = [](const BlockAt& k) { return "(byte " + std::to_string(k.at) + ")"; };
  const struct {
    const char* name;
    std::string file;
    std::string said;
  } cases[] = {
      {"track number unreadable", Set(s, video.flags - 3, 0x00),
       "the block at byte " + std::to_string(video.at) + " (at "},
      {"track number of no track", Set(s, video.flags - 3, 0x85),
       " s) names track 5, which the file does not have"},
      {"H.264 frame as Opus", Set(s, video.flags - 3, 0x82), byte(video)},
      {"Opus, EBML lacing to none", lacing(oe, opus_ebml, 0), byte(opus_ebml)},
      {"Opus, EBML lacing to Xiph", lacing(oe, opus_ebml, 1), byte(opus_ebml)},
      {"Vorbis, EBML lacing to none", lacing(oe, vorbis_ebml, 0), byte(vorbis_ebml)},
      {"Vorbis, Xiph lacing to none", lacing(o, vorbis_xiph, 0), byte(vorbis_xiph)},
      {"Opus, first Xiph lace size + 1", plus_one(o, FirstSizeEnd(o, opus_xiph)), byte(opus_xiph)},
      {"PCM, fixed lacing to Xiph", lacing(f, pcm, 1), byte(pcm)},
      {"FLAC, EBML lacing to none", lacing(f, flac, 0), byte(flac)},
      {"FLAC, first EBML lace size + 1", plus_one(f, FirstSizeEnd(f, flac)), byte(flac)},
  };
  for (const auto& c : cases) {
    const std::string in = TextFile("fd_" + std::to_string(&c - cases) + ".mkv", c.file);
    EXPECT_EQ(Said({dump, in}, said), 1) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    EXPECT_EQ(Said({remux, in, in + ".remux.mkv"}, said), 3) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
  }
}

// A carried track's frames lost to damage leave a hole of their length in the copy: what follows keeps
// its time. Vorbis gets packets of silence, PCM as many zero samples as the lost block held.
TEST(FrameDamage, HolesInCarriedAudioKeepTheirTime) {
  const Files files = MakeFiles();
  const std::string o = ReadAll(files.ov), f = ReadAll(files.fp);
  const std::string remux = BuildDir() + "/bin/koa-mkvremux";
  std::string said;
  // A block's lace count set to 255: its lacing header cannot be taken apart, and the block is lost.
  const BlockAt vorbis = Middle(o, 3, 1);
  ASSERT_NE(vorbis.at, 0u);
  // A PCM block, not the first, whose next one has a time (whole milliseconds) a third of a millisecond
  // or more off where its samples start: the hole is the lost block's samples, not the block times'
  // difference.
  BlockAt pcm;
  {
    const std::vector<BlockAt> all = Blocks(f);
    double exact = 0;  // ms, by the samples of the blocks before (mono, 16-bit, 48 kHz)
    const BlockAt* before = nullptr;
    size_t seen = 0;
    for (const BlockAt& k : all) {
      if (k.track != 3) continue;
      if (++seen > 2 && before->lacing == 2 && std::abs(k.time_ms - exact) >= 0.3 && pcm.at == 0)
        pcm = *before;
      exact += static_cast<double>(Ebml{f}.At(k.at).end - (k.flags + 2)) / 2 / 48.0;
      before = &k;
    }
  }
  ASSERT_NE(pcm.at, 0u);
  const std::string vorbis_in = TextFile("fd_hole_vorbis.mkv", Set(o, vorbis.flags + 1, 0xFF));
  const std::string pcm_in = TextFile("fd_hole_pcm.mkv", Set(f, pcm.flags + 1, 0xFF));
  ASSERT_EQ(Said({remux, files.ov, files.ov + ".remux.mkv"}, said), 0) << said;
  ASSERT_EQ(Said({remux, vorbis_in, vorbis_in + ".remux.mkv"}, said), 3) << said;
  EXPECT_NE(said.find("coded silence"), std::string::npos) << said;
  // (the copy's streams: video, Opus as AAC, Vorbis)
  const double clean_end = LastPacket(files.ov + ".remux.mkv", 2);
  ASSERT_GT(clean_end, 3.9);
  EXPECT_NEAR(LastPacket(vorbis_in + ".remux.mkv", 2), clean_end, 0.004);
  // The copy decodes without a word from ffmpeg, and its sound is the clean copy's but for the hole.
  std::string errors;
  RunProgram(
      {"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -map 0:2 -f null - 2>&1", vorbis_in + ".remux.mkv"},
      &errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(Said({remux, files.fp, files.fp + ".remux.mkv"}, said), 0) << said;
  ASSERT_EQ(Said({remux, pcm_in, pcm_in + ".remux.mkv"}, said), 3) << said;
  const std::string clean = Decoded(files.fp + ".remux.mkv", "0:a:1"),
                    holed = Decoded(pcm_in + ".remux.mkv", "0:a:1");
  ASSERT_EQ(holed.size(), clean.size());
  size_t first = 0, last = 0;
  for (size_t i = 0; i < clean.size(); i += 2)
    if (clean.compare(i, 2, holed, i, 2) != 0) {
      if (first == 0) first = i;
      last = i;
    }
  // As many samples as the lost block held (mono, 16-bit), no more, no fewer.
  const size_t lost = Ebml{f}.At(pcm.at).end - (pcm.flags + 2);
  EXPECT_EQ(last + 2 - first, lost);
}

// A block ID damaged inside a cluster: the reader reads on at the next cluster, and what the rest of
// the cluster held is named per track, every block of it.
TEST(FrameDamage, ADamagedBlockIdNamesTheRestOfItsCluster) {
  const Files files = MakeFiles();
  const std::string s = ReadAll(files.ov_src);  // ffmpeg's: one frame a block
  const std::string dump = BuildDir() + "/bin/koa-mkvdump";
  // Frames per track as the dump reads them.
  auto frames = [&](const std::string& file) {
    std::string out;
    RunProgram({"sh", "-c", "\"$0\" \"$1\" 2>/dev/null", dump, file}, &out);
    std::map<std::string, long> n;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);) ++n[line.substr(0, line.find('\t'))];
    return n;
  };
  const std::vector<BlockAt> all = Blocks(s);
  const BlockAt& hit = all[all.size() / 2];
  const std::string in = TextFile("fd_block_id.mkv", Set(s, hit.at, 0x48));
  std::string said;
  EXPECT_EQ(Said({dump, in}, said), 1) << said;
  EXPECT_NE(said.find("the element at byte " + std::to_string(hit.at)), std::string::npos) << said;
  const std::map<std::string, long> clean = frames(files.ov_src), got = frames(in);
  for (const auto& [track, n] : clean) {
    const long lost = n - (got.count(track) ? got.at(track) : 0);
    const long named = lost - (track == std::to_string(hit.track) ? 1 : 0);
    if (named == 0) continue;
    EXPECT_NE(said.find("track " + track + ": " + std::to_string(named) + " block"), std::string::npos)
        << "track " << track << " lost " << lost << ": " << said;
  }
}
