// The codec checks the damage walk judges frames by: every packet an encoder may write passes with
// its length in samples, and each rule a damaged packet breaks is caught.
#include "mkvstore/reader/frame_checks.h"

#include <gtest/gtest.h>

#include <vector>

namespace koa::mkv {
namespace {

TEST(FrameChecks, OpusPacketsByTheirTocAndLengths) {
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    int samples;  // -1: malformed
  } cases[] = {
      {"empty", {}, -1},
      {"code 0, CELT 20 ms", {0xF8, 1, 2, 3}, 960},
      {"code 0, SILK 60 ms", {0x18, 1}, 2880},
      {"code 0, no frame bytes", {0xF8}, 960},
      {"code 1, two equal frames", {0xF9, 1, 2, 3, 4}, 1920},
      {"code 1, odd frame bytes", {0xF9, 1, 2, 3}, -1},
      {"code 2, first 2 of 3 bytes", {0xFA, 2, 1, 2, 3}, 1920},
      {"code 2, first longer than the packet", {0xFA, 9, 1, 2}, -1},
      {"code 3 CBR, 3 frames of 1 byte", {0xFB, 0x03, 1, 2, 3}, 2880},
      {"code 3 CBR, bytes not in 3 parts", {0xFB, 0x03, 1, 2}, -1},
      {"code 3, no frames", {0xFB, 0x00}, -1},
      {"code 3, 7 frames of 20 ms (over 120 ms)", {0xFB, 0x07, 1, 2, 3, 4, 5, 6, 7}, -1},
      {"code 3 VBR, 2 frames", {0xFB, 0x82, 1, 9, 8, 7}, 1920},
      {"code 3 VBR, a length past the packet", {0xFB, 0x82, 9, 1}, -1},
      {"code 3 CBR, padding", {0xFB, 0x42, 2, 1, 2, 0, 0}, 1920},
      {"code 3 CBR, padding past the packet", {0xFB, 0x42, 9, 1, 2}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OpusPacketSamples(c.packet.data(), c.packet.size()), c.samples) << c.name;
}

TEST(FrameChecks, FlacFrameHeadersByTheirSyncAndCrc) {
  // A fixed-block-size header of 4,096 samples (code 12), 48 kHz, stereo, 16 bits, frame 0, CRC-8.
  std::vector<uint8_t> h = {0xFF, 0xF8, 0xCA, 0x18, 0x00, 0x00};
  uint8_t crc = 0;
  for (size_t i = 0; i + 1 < h.size(); ++i) {
    crc ^= h[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
  }
  h.back() = crc;
  EXPECT_EQ(FlacFrameSamples(h.data(), h.size()), 4096);
  for (size_t i = 0; i < h.size(); ++i) {
    std::vector<uint8_t> d = h;
    d[i] ^= 0x10;
    EXPECT_EQ(FlacFrameSamples(d.data(), d.size()), -1) << "byte " << i;
  }
}

TEST(FrameChecks, VorbisModesFromTheSetupHeader) {
  // Identification header (block sizes 256 and 2048), an empty comment header, and a set-up header
  // that ends with two modes (short, long) and the framing bit, in Vorbis bit order.
  std::vector<uint8_t> id(30, 0);
  id[0] = 1;
  id[28] = 0xB8;
  const std::vector<uint8_t> comment = {3, 'v', 'o', 'r', 'b', 'i', 's'};
  // Mode count less one (6 bits) = 1; mode 0: flag 0, window 0, transform 0, mapping 0; mode 1: flag 1,
  // ..., mapping 0; framing bit 1: 6 + 41 + 41 + 1 = 89 bits, after 8 bits of other set-up data.
  std::vector<bool> bits(8, false);
  for (int i = 0; i < 6; ++i) bits.push_back(i == 0);
  for (int mode = 0; mode < 2; ++mode) {
    bits.push_back(mode == 1);
    for (int i = 0; i < 40; ++i) bits.push_back(false);
  }
  bits.push_back(true);
  std::vector<uint8_t> setup = {5, 'v', 'o', 'r', 'b', 'i', 's'};
  setup.resize(7 + (bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) setup[7 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
  std::vector<uint8_t> cp = {2, static_cast<uint8_t>(id.size()), static_cast<uint8_t>(comment.size())};
  cp.insert(cp.end(), id.begin(), id.end());
  cp.insert(cp.end(), comment.begin(), comment.end());
  cp.insert(cp.end(), setup.begin(), setup.end());
  const VorbisModes m = ReadVorbisModes(cp);
  ASSERT_TRUE(m.valid);
  EXPECT_EQ(m.long_block, (std::vector<uint8_t>{0, 1}));
  const uint8_t short_packet = 0x00, long_packet = 0x02, not_audio = 0x01;
  EXPECT_EQ(VorbisPacketBlocksize(m, &short_packet, 1), 256u);
  EXPECT_EQ(VorbisPacketBlocksize(m, &long_packet, 1), 2048u);
  EXPECT_EQ(VorbisPacketBlocksize(m, &not_audio, 1), 0u);
}

}  // namespace
}  // namespace koa::mkv
