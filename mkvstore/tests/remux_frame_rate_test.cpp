// An MPEG-4 part 2 track without a default duration is copied at its own frame rate: from its video
// object layer header where that gives a fixed rate (Xvid), else from its frames' times (ffmpeg's
// encoder, B-frames in packed form); the copy decodes as the source does.
#include <gtest/gtest.h>

#include "mkvstore/tests/support.h"

using namespace koa::mkvtest;

TEST(RemuxFrameRate, Mpeg4Part2WithoutDefaultDurationKeepsItsRate) {
  RegisterServers();
  const struct {
    const char* name;
    const char* rate;
    const char* codec;
    const char* want;  // ffprobe's r_frame_rate of the copy
  } cases[] = {
      {"ffmpeg's encoder, B-frames, 25 fps", "25", "mpeg4", "25/1"},
      {"Xvid, 23.976 fps", "24000/1001", "libxvid", "24000/1001"},
      {"ffmpeg's encoder, B-frames, 29.97 fps", "30000/1001", "mpeg4", "30000/1001"},
  };
  for (const auto& c : cases) {
    const std::string base = std::string("rate_") + c.codec + "_" + std::to_string(&c - cases);
    const std::string avi =
        Fixture(base + ".avi", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 std::string("testsrc=size=160x120:d=4:rate=") + c.rate, "-c:v", c.codec,
                                 "-vtag", "XVID", "-bf", "2", "OUT"}});
    const std::string mkv = Fixture(
        base + ".mkv", {{"mkvmerge", "-q", "-o", "OUT", avi},
                        {"mkvpropedit", "-q", "OUT", "--edit", "track:v1", "--delete", "default-duration"}});
    const std::string out = mkv + ".remux.mkv";
    ASSERT_EQ(RunProgram({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>/dev/null", BuildDir() + "/bin/koa-mkvremux",
                          mkv, out}),
              0)
        << c.name;
    std::string rate, errors;
    RunProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=r_frame_rate",
                "-of", "csv=p=0", out},
               &rate);
    EXPECT_EQ(rate, std::string(c.want) + "\n") << c.name;
    RunProgram({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", out}, &errors);
    EXPECT_EQ(errors, "") << c.name;
  }
}
