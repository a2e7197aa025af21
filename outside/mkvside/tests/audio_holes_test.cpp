// Audio that koa-mkvremux decodes and encodes again (Opus, AC-3, FLAC) keeps its time where frames of the
// source are lost to damage: the hole gets silence of its length, so the copy's audio ends where a copy
// of the undamaged file ends, and the audio after the hole plays with its video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mkvstore/tests/support.h"

using namespace koa::mkvtest;

namespace {

// The SimpleBlocks and Blocks of track 2 (the audio) of a file, in file order.
std::vector<Ebml::Element> AudioBlocks(const std::string& b) {
  const Ebml e{b};
  std::vector<Ebml::Element> out;
  const Ebml::Element segment = e.At(e.At(0).end);
  for (const Ebml::Element& cluster : e.Children(segment)) {
    if (cluster.id != 0x1F43B675) continue;
    for (const Ebml::Element& child : e.Children(cluster)) {
      if (child.id == 0xA3 && static_cast<uint8_t>(b[child.data]) == 0x82) out.push_back(child);
      if (child.id != 0xA0) continue;
      for (const Ebml::Element& block : e.Children(child))
        if (block.id == 0xA1 && static_cast<uint8_t>(b[block.data]) == 0x82) out.push_back(block);
    }
  }
  return out;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A 4 s file of ffmpeg's with MPEG-4 video and a 440 Hz tone in the codec given.
std::string Made(const std::string& name, const std::string& codec) {
  return Fixture(name, {{"ffmpeg",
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
                         "sine=d=4:sample_rate=48000",
                         "-fflags",
                         "+bitexact",
                         "-c:v",
                         "mpeg4",
                         "-c:a",
                         codec,
                         "-f",
                         "matroska",
                         "OUT"}});
}

// Where the first audio track of a file ends: its last packet's time plus duration, in ms.
double AudioEnd(const std::string& file) {
  std::string out;
  EXPECT_EQ(RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                        "packet=pts_time,duration_time", "-of", "csv=p=0", file},
                       &out),
            0)
      << file;
  double end = 0;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    end = std::max(end, (std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1))) * 1000.0);
  }
  return end;
}

}  // namespace

TEST(DecodedAudio, HolesLeftByDamageKeepTheirLength) {
  RegisterServers();
  const std::string opus = Made("holes_opus.mkv", "libopus"), ac3 = Made("holes_ac3.mkv", "ac3"),
                    flac = Made("holes_flac.mkv", "flac");
  // mkvmerge laces AC-3: eight frames of 32 ms share a block.
  const std::string laced = Fixture("holes_ac3_laced.mkv", {{"mkvmerge", "-q", "-o", "OUT", ac3}});
  // Damages to the audio blocks from the middle of a file on.
  const auto voided = [](std::string file, size_t count) {  // block IDs into Void: the blocks are lost
    const std::string original = file;
    const std::vector<Ebml::Element> blocks = AudioBlocks(original);
    for (size_t i = blocks.size() / 2; i < blocks.size() / 2 + count && i < blocks.size(); ++i)
      file[blocks[i].at] = static_cast<char>(0xEC);
    return file;
  };
  const auto lace_count_raised = [](std::string file) {  // the block is left out, its frames lost
    const std::string original = file;
    const std::vector<Ebml::Element> blocks = AudioBlocks(original);
    const size_t count = blocks[blocks.size() / 2].data + 4;  // track, time code, flags, then the count
    file[count] = static_cast<char>(static_cast<uint8_t>(file[count]) + 1);
    return file;
  };
  const auto late_time_code = [](std::string file, int ms) {  // one block stamped late: nothing is lost
    const std::string original = file;
    const std::vector<Ebml::Element> blocks = AudioBlocks(original);
    const Ebml::Element block = blocks[blocks.size() / 2];
    const int t = static_cast<int16_t>(static_cast<uint8_t>(file[block.data + 1]) << 8 |
                                       static_cast<uint8_t>(file[block.data + 2])) +
                  ms;
    file[block.data + 1] = static_cast<char>(t >> 8);
    file[block.data + 2] = static_cast<char>(t);
    return file;
  };
  const struct {
    const char* name;
    std::string source;  // the undamaged file
    std::string damaged;
    double frame_ms;  // one frame of the source's codec
  } cases[] = {
      {"Opus, 5 blocks lost", opus, voided(Read(opus), 5), 20},
      {"AC-3, 5 blocks lost", ac3, voided(Read(ac3), 5), 32},
      {"FLAC, 3 blocks lost", flac, voided(Read(flac), 3), 96},
      {"laced AC-3, a block lost", laced, voided(Read(laced), 1), 32},
      {"laced AC-3, lace count raised", laced, lace_count_raised(Read(laced)), 32},
      {"Opus, a block stamped 200 ms late", opus, late_time_code(Read(opus), 200), 20},
  };
  const std::string remux = BuildDir() + "/bin/koa-mkvremux";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = TextFile("holes_" + std::to_string(&c - cases) + ".mkv", c.damaged);
    std::string said;
    ASSERT_EQ(
        RunProgram({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", remux, c.source, in + ".clean.mkv"}, &said), 0)
        << said;
    const double clean = AudioEnd(in + ".clean.mkv");
    ASSERT_GT(clean, 3500.0);
    // The damage is named (exit 3), and the copy's audio still ends where the clean copy's does.
    EXPECT_EQ(RunProgram({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", remux, in, in + ".remux.mkv"}, &said), 3)
        << said;
    EXPECT_NEAR(AudioEnd(in + ".remux.mkv"), clean, c.frame_ms) << said;
  }
}
