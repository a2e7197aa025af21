// Files written element by element, for the cases the usual muxers do not write.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "fixtures.h"
#include "mkvstore/reader/damage_walk.h"
#include "mkvstore/reader/segment_parser.h"

namespace koa::mkv::test {
namespace {

// ---- a small EBML writer ----

void PutId(Bytes& out, uint32_t id) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
}
Bytes El(uint32_t id, const Bytes& payload) {
  Bytes out;
  PutId(out, id);
  out.push_back(0x01);  // 8-byte size
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t(payload.size()) >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes U(uint32_t id, uint64_t v) {
  Bytes p;
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return El(id, p);
}
Bytes F(uint32_t id, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes p;
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return El(id, p);
}
Bytes S(uint32_t id, const std::string& s) {
  return El(id, Bytes(s.begin(), s.end()));
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Block(uint32_t id, int track, int16_t timecode, bool key, const Bytes& frame) {
  Bytes p{static_cast<uint8_t>(0x80 | track), static_cast<uint8_t>(uint16_t(timecode) >> 8),
          static_cast<uint8_t>(timecode & 0xFF), static_cast<uint8_t>(key ? 0x80 : 0)};
  p.insert(p.end(), frame.begin(), frame.end());
  return El(id, p);
}
Bytes Simple(int track, int16_t tc, bool key, const Bytes& frame) {
  return Block(0xA3, track, tc, key, frame);
}
Bytes Cluster(uint64_t timecode, std::initializer_list<Bytes> blocks) {
  Bytes p = U(0xE7, timecode);
  for (const Bytes& b : blocks) p.insert(p.end(), b.begin(), b.end());
  return El(0x1F43B675, p);
}
Bytes Header(const char* doc = "matroska") {
  return El(0x1A45DFA3, Cat({U(0x4286, 1), U(0x42F7, 1), S(0x4282, doc), U(0x4287, 4), U(0x4285, 2)}));
}
Bytes Track(int number, int type, const std::string& codec, Bytes extra = {}) {
  return El(0xAE, Cat({U(0xD7, uint64_t(number)), U(0x83, uint64_t(type)), S(0x86, codec), extra}));
}
Bytes Video(uint64_t w, uint64_t h) {
  return El(0xE0, Cat({U(0xB0, w), U(0xBA, h)}));
}
Bytes Audio(double rate, uint64_t channels, Bytes extra = {}) {
  return El(0xE1, Cat({F(0xB5, rate), U(0x9F, channels), extra}));
}
Bytes Compression(uint64_t algo, const Bytes& settings = {}) {
  Bytes comp = U(0x4254, algo);
  if (!settings.empty()) comp = Cat({comp, El(0x4255, settings)});
  return El(0x6D80, El(0x6240, El(0x5034, comp)));
}

std::string Write(const std::string& name, const Bytes& body_after_header) {
  Bytes file = Header();
  file = Cat({file, El(0x18538067, body_after_header)});
  return WriteTextFile(name, std::string(file.begin(), file.end()));
}

std::vector<Bytes> Frames(CMatroskaReader& r, uint64_t track) {
  BlockReadHelper* reader = r.FindTrackReader(track);
  if (reader == nullptr) return {};
  return ReadAllFrames(*reader);
}

// ---- tests ----

TEST(MkvReaderCrafted, TrackDefaultsAndDimensions) {
  const Bytes tracks =
      El(0x1654AE6B,
         Cat({Track(1, 1, "V_MPEG4/ISO/AVC", Cat({U(0xB9, 0), El(0xE0, U(0x54B0, 720))})),
              Track(2, 1, "V_MPEG2", Cat({U(0x23E383, 0), Video(320, 240)})),
              El(0xAE, Cat({U(0xD7, 3), S(0x86, "V_MPEG2")})),  // no TrackType: not indexed
              Track(4, 2, "A_REAL/COOK", Audio(44100, 2)), Track(5, 2, "A_QUICKTIME/QDM2", Audio(22050, 1)),
              Track(6, 2, "A_PCM/INT/LIT",
                    Audio(44100.9, 6, El(0x7D7B, Bytes{0xEA, 0x16, 0x00, 0x80, 0xE7, 0x19})))}));
  const std::string path =
      Write("crafted_defaults.mkv", Cat({El(0x1549A966, U(0x2AD7B1, 1000000)), tracks,
                                         Cluster(0, {Simple(1, 0, true, {1}), Simple(6, 0, true, {0, 0})})}));
  OpenedFile f = OpenWithEngine(path);
  ASSERT_TRUE(f.reader);
  CMatroskaReader& r = *f.reader;
  // The first video track is disabled and nothing is flagged: the fallback takes it anyway.
  EXPECT_EQ(r.VideoTrackNumber(), 1u);
  EXPECT_EQ(r.VideoPixelWidth(), 720u);  // from DisplayWidth
  EXPECT_EQ(r.VideoDisplayWidth(), 720u);
  EXPECT_FALSE(r.HasVideo());  // no height at all
  EXPECT_EQ(r.VideoFrameDuration(), 41'695'785u);
  EXPECT_EQ(r.TrackIndex().count(1), 2u);
  // COOK is dropped, QDM2 counted without a format header, PCM with its channel mask.
  EXPECT_EQ(r.AudioTracks(), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(r.AudioFormatHeader(), nullptr);
  r.SelectAudioTrack(1);
  EXPECT_EQ(r.AudioChannelMask(), 0x3Fu);
  EXPECT_EQ(r.AudioSampleRate(), 44100u);
  ASSERT_NE(r.AudioFormatHeader(), nullptr);
  EXPECT_EQ(r.AudioFormatHeader()->size(), 18u);
}

TEST(MkvReaderCrafted, ZeroDefaultDurationAndShortChannelPositions) {
  const Bytes tracks =
      El(0x1654AE6B, Cat({Track(1, 1, "V_MPEG2", Cat({U(0x23E383, 0), Video(320, 240)})),
                          Track(2, 2, "A_PCM/INT/LIT", Audio(8000, 6, El(0x7D7B, Bytes{1, 2, 3})))}));
  OpenedFile f =
      OpenWithEngine(Write("crafted_zero.mkv", Cat({tracks, Cluster(0, {Simple(1, 0, true, {1})})})));
  EXPECT_EQ(f.reader->VideoFrameDuration(), 40'000'000u);
  EXPECT_TRUE(f.reader->HasVideo());
  EXPECT_EQ(f.reader->AudioChannelMask(), 3u);
}

TEST(MkvReaderCrafted, HeaderStrippingAndCompressionOnAudio) {
  Bytes plain(200);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  uLongf n = compressBound(plain.size());
  Bytes packed(n);
  compress(packed.data(), &n, plain.data(), plain.size());
  packed.resize(n);
  const Bytes tracks = El(
      0x1654AE6B, Cat({Track(1, 2, "A_AC3", Cat({Audio(48000, 2), Compression(3, {0x0B, 0x77})})),
                       Track(2, 2, "A_MPEG/L3", Cat({Audio(48000, 2), Compression(3, {0xFF, 0xFB})})),
                       Track(3, 2, "A_PCM/INT/BIG", Cat({Audio(48000, 1, U(0x6264, 24)), Compression(0)}))}));
  OpenedFile f = OpenWithEngine(
      Write("crafted_strip.mkv", Cat({tracks, Cluster(0, {Simple(1, 0, true, {1, 2}), Simple(2, 0, true, {3}),
                                                          Simple(3, 0, true, packed)})})));
  CMatroskaReader& r = *f.reader;
  EXPECT_EQ(Frames(r, 1), (std::vector<Bytes>{{0x0B, 0x77, 1, 2}}));
  EXPECT_EQ(Frames(r, 2), (std::vector<Bytes>{{0xFF, 0xFB, 3}}));
  // Inflated first, then turned from big-endian 24-bit samples to little-endian.
  std::vector<Bytes> pcm = Frames(r, 3);
  ASSERT_EQ(pcm.size(), 1u);
  ASSERT_EQ(pcm[0].size(), 200u);
  EXPECT_EQ(Bytes(pcm[0].begin(), pcm[0].begin() + 6), (Bytes{2, 1, 0, 5, 4, 3}));
  EXPECT_EQ(pcm[0][198], 198);  // the last two bytes are no whole sample
}

TEST(MkvReaderCrafted, BadSizesInCodecPrivates) {
  // An ACM header that claims a 1000-byte extension but holds 4 bytes; Vorbis headers whose laced sizes
  // run past the private.
  Bytes acm(18 + 4, 0);
  acm[0] = 0x61;  // some tag other than PCM
  acm[2] = 2;
  acm[16] = 0xE8;
  acm[17] = 0x03;
  const Bytes vorbis{2, 200, 200, 1, 2, 3};
  const Bytes tracks =
      El(0x1654AE6B, Cat({Track(1, 2, "A_MS/ACM", Cat({Audio(8000, 2), El(0x63A2, acm)})),
                          Track(2, 2, "A_VORBIS", Cat({Audio(8000, 2), El(0x63A2, vorbis)}))}));
  OpenedFile f = OpenWithEngine(Write(
      "crafted_sizes.mkv", Cat({tracks, Cluster(0, {Simple(1, 0, true, {7}), Simple(2, 0, true, {8, 9})})})));
  CMatroskaReader& r = *f.reader;
  r.SelectAudioTrack(0);
  ASSERT_NE(r.AudioFormatHeader(), nullptr);
  const Bytes& h = *r.AudioFormatHeader();
  EXPECT_EQ(h.size(), 22u);
  EXPECT_EQ(h[16] | (h[17] << 8), 4);
  EXPECT_EQ(h[14] | (h[15] << 8), 16);  // no bit depth given
  EXPECT_EQ(r.FindTrackReader(2)->Handler()->State(), -11);
  EXPECT_EQ(Frames(r, 2), (std::vector<Bytes>{{8, 9}}));
}

TEST(MkvReaderCrafted, InfoAfterTheClustersIsFoundThroughTheSeekHead) {
  // SeekHead -> Tracks, Cluster, then Info with a timecode scale of 10 ms; positions are relative to the
  // segment data. The SeekHead has a fixed size, so its positions can be computed first.
  const Bytes tracks = El(0x1654AE6B, Track(1, 1, "V_MPEG2", Video(16, 16)));
  const Bytes cluster = Cluster(3, {Simple(1, 0, true, {1}), Simple(1, 2, false, {2})});
  const Bytes info = El(0x1549A966, U(0x2AD7B1, 10'000'000));
  auto seek = [](uint32_t id, uint64_t pos) {
    Bytes idb;
    PutId(idb, id);
    return El(0x4DBB, Cat({El(0x53AB, idb), U(0x53AC, pos)}));
  };
  Bytes head = El(0x114D9B74, Cat({seek(0x1654AE6B, 0), seek(0x1549A966, 0)}));
  const uint64_t tracks_at = head.size();
  const uint64_t info_at = tracks_at + tracks.size() + cluster.size();
  head = El(0x114D9B74, Cat({seek(0x1654AE6B, tracks_at), seek(0x1549A966, info_at)}));
  OpenedFile f = OpenWithEngine(Write("crafted_late_info.mkv", Cat({head, tracks, cluster, info})));
  CMatroskaReader& r = *f.reader;
  EXPECT_EQ(r.TimecodeScale(), 10'000'000u);
  FrameView v;
  ASSERT_TRUE(r.ReadVideoFrame(v));
  EXPECT_EQ(v.time_ns, 30'000'000u);
  ASSERT_TRUE(r.ReadVideoFrame(v));
  EXPECT_EQ(v.time_ns, 50'000'000u);
  EXPECT_FALSE(v.key);
}

TEST(MkvReaderCrafted, BlockGroupsReferencesAndLaces) {
  auto group = [](int16_t tc, std::initializer_list<Bytes> extra, const Bytes& frame) {
    Bytes p = Block(0xA1, 1, tc, false, frame);
    for (const Bytes& e : extra) p = Cat({p, e});
    return El(0xA0, p);
  };
  // An EBML-laced SimpleBlock of three frames: sizes 2, 3 and the rest (1).
  Bytes laced{0x81, 0x00, 0x0A, 0x80 | 0x06, 0x02, 0x82, 0xC0 /* +1 as a signed vint */, 7, 7, 8, 8, 8, 9};
  const Bytes tracks = El(0x1654AE6B, Track(1, 1, "V_MPEG2", Video(16, 16)));
  const Bytes cluster =
      Cluster(0, {group(0, {}, {1}), group(40, {U(0x9B, 40), El(0xFB, Bytes{0xD8})}, {2}),
                  group(80, {El(0xFB, Bytes{0})}, {3}), El(0xA3, laced),
                  // A fixed-size lace of 256 frames: the library cannot read it.
                  El(0xA3, Cat({Bytes{0x81, 0x00, 0x0B, 0x80 | 0x04, 0xFF}, Bytes(256, 5)})),
                  Simple(1, 12, true, {6})});
  OpenedFile f = OpenWithEngine(Write("crafted_groups.mkv", Cat({tracks, cluster})));
  BlockReadHelper* reader = f.reader->FindTrackReader(1);
  std::vector<Packet> packets;
  std::vector<Bytes> frames = ReadAllFrames(*reader, &packets);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[6], (Bytes{6}));
  EXPECT_TRUE(packets[0].key);   // no reference
  EXPECT_FALSE(packets[1].key);  // references -40
  EXPECT_TRUE(packets[2].key);   // its only reference is 0
  EXPECT_EQ(frames[3], (Bytes{7, 7}));
  EXPECT_EQ(frames[4], (Bytes{8, 8, 8}));
  EXPECT_EQ(frames[5], (Bytes{9}));
  for (int i = 3; i < 6; ++i) EXPECT_EQ(packets[static_cast<size_t>(i)].time_ms, 10);
}

TEST(MkvReaderCrafted, ChaptersAndTags) {
  auto atom = [](uint64_t start, Bytes display) {
    return El(0xB6, Cat({U(0x73C4, 1), U(0x91, start), display}));
  };
  const Bytes chapters =
      El(0x1043A770, El(0x45B9, Cat({atom(1'999'999, El(0x80, Cat({S(0x85, "Eins"), S(0x437C, "ger")}))),
                                     atom(5'000'000'000, {}), El(0xB6, El(0x80, S(0x85, "no start")))})));
  const Bytes tags = El(0x1254C367, {});
  const Bytes tracks = El(0x1654AE6B, Track(1, 1, "V_MPEG2", Video(16, 16)));
  OpenedFile f = OpenWithEngine(
      Write("crafted_chapters.mkv", Cat({chapters, tags, tracks, Cluster(0, {Simple(1, 0, true, {1})})})));
  CMatroskaReader& r = *f.reader;
  EXPECT_EQ(r.ChapterStarts(), (std::vector<double>{1, 5000}));
  EXPECT_EQ(r.ChapterNames(), (std::vector<std::u16string>{u"Eins", u""}));
  EXPECT_EQ(r.RootContainer().FindChild(ids::kTags), nullptr);  // an empty Tags element is not kept
}

TEST(MkvReaderCrafted, TruncatedAndDamagedFilesOpen) {
  const Bytes tracks = El(0x1654AE6B, Track(1, 1, "V_MPEG2", Video(16, 16)));
  Bytes body =
      Cat({tracks, Cluster(0, {Simple(1, 0, true, {1})}), Cluster(40, {Simple(1, 0, true, {2, 2})})});
  Bytes file = Cat({Header(), El(0x18538067, body)});
  // Cut inside the second cluster, and a Tracks element whose size runs past the file.
  file.resize(file.size() - 3);
  const std::string cut = WriteTextFile("crafted_cut.mkv", std::string(file.begin(), file.end()));
  OpenedFile f = OpenWithEngine(cut);
  ASSERT_TRUE(f.reader);
  std::vector<Bytes> frames = Frames(*f.reader, 1);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Bytes{1}));

  Bytes lying = Cat({Header(), El(0x18538067, tracks)});
  lying[lying.size() - tracks.size() + 5] = 0x7F;  // huge Tracks size
  OpenedFile g = OpenWithEngine(WriteTextFile("crafted_lying.mkv", std::string(lying.begin(), lying.end())));
  ASSERT_TRUE(g.reader);
  EXPECT_FALSE(g.reader->HasVideoTrack());
}

TEST(MkvReaderCrafted, DamagedLacesAreLeftOut) {
  // Xiph lace sizes larger than the block, an EBML lace with a zero size, a fixed lace that does not
  // divide: none may hang, leak or hand out bytes from outside the block; the good block after them is read.
  const Bytes tracks = El(0x1654AE6B, Track(1, 2, "A_PCM/INT/LIT", Audio(8000, 1)));
  auto laced = [](uint8_t lacing, Bytes rest) {
    return El(0xA3, Cat({Bytes{0x81, 0x00, 0x00, static_cast<uint8_t>(0x80 | (lacing << 1))}, rest}));
  };
  const Bytes cluster =
      Cluster(0, {laced(1, {0x02, 0xFF, 0x40, 0x10, 1, 2, 3}), laced(3, {0x01, 0x80, 1, 2}),
                  laced(2, {0x02, 1, 2, 3, 4}), laced(1, {0x01, 0x02, 4, 4, 5}), laced(3, {0x00, 0x81, 7, 7}),
                  laced(3, {0x00, 0x82, 8, 8}), Simple(1, 1, true, {6})});
  OpenedFile f = OpenWithEngine(Write("crafted_bad_laces.mkv", Cat({tracks, cluster})));
  EXPECT_EQ(Frames(*f.reader, 1), (std::vector<Bytes>{{4, 4}, {5}, {8, 8}, {6}}));
}

TEST(MkvReaderCrafted, TextCutInsideACharacterKeepsTheTracks) {
  // A track name that ends in the middle of a UTF-8 character: the tracks are still read.
  const Bytes tracks =
      El(0x1654AE6B, Cat({Track(1, 1, "V_MPEG2", Cat({Video(16, 16), S(0x536E, "Caf\xC3")})),
                          Track(2, 2, "A_PCM/INT/LIT", Cat({Audio(8000, 1), S(0x536E, "ok")}))}));
  const Bytes info = El(0x1549A966, Cat({U(0x2AD7B1, 1000000), S(0x7BA9, "Title \xE2\x82")}));
  OpenedFile f = OpenWithEngine(
      Write("crafted_cut_text.mkv", Cat({info, tracks, Cluster(0, {Simple(1, 0, true, {1})})})));
  CMatroskaReader& r = *f.reader;
  EXPECT_TRUE(r.HasVideo());
  EXPECT_EQ(r.AudioTrackCount(), 1u);
  const ElementContainer* entry = nullptr;
  r.FindTrackEntry(1, entry);
  EXPECT_EQ(GetText(entry, ids::kName), u"Caf?");
  EXPECT_EQ(GetText(r.RootContainer().FindChild(ids::kInfo), ids::kTitle), u"Title ??");
  EXPECT_EQ(Frames(r, 1), (std::vector<Bytes>{{1}}));
}

TEST(MkvReaderCrafted, TypedGettersFallBackToTheDefault) {
  ElementContainer c;
  const ElementId big{0x01, 1}, small{0x02, 1}, text{0x03, 1}, real{0x04, 1};
  c.AddValue(big, uint64_t{3'000'000'000});
  c.AddValue(small, uint64_t{7});
  c.AddValue(small, uint64_t{8});  // a second value of the same ID: lookups give the first
  c.AddValue(text, std::u16string(u"abc"));
  c.AddValue(real, 2.5);
  EXPECT_EQ(GetInt(&c, big, -1), -1);
  EXPECT_EQ(GetUInt64(&c, big, 0), 3'000'000'000u);
  EXPECT_EQ(GetInt(&c, small, -1), 7);
  EXPECT_EQ(GetInt(&c, text, -1), -1);
  EXPECT_EQ(GetInt(&c, ElementId{0x05, 1}, 42), 42);
  EXPECT_FLOAT_EQ(GetFloat(&c, real, 0), 2.5f);
  EXPECT_FLOAT_EQ(GetFloat(&c, small, 0), 7.0f);
  EXPECT_EQ(GetInt(nullptr, small, 9), 9);
}

// A file that counts the bytes read through it.
class CountingFile final : public libebml::IOCallback {
 public:
  explicit CountingFile(const std::string& path) : file_(path.c_str(), MODE_READ) {}
  uint32_t read(void* buffer, size_t size) override {
    const uint32_t n = file_.read(buffer, size);
    bytes_read += n;
    return n;
  }
  void setFilePointer(int64_t offset, libebml::seek_mode mode) override {
    file_.setFilePointer(offset, mode);
  }
  size_t write(const void* buffer, size_t size) override { return file_.write(buffer, size); }
  uint64_t getFilePointer() override { return file_.getFilePointer(); }
  void close() override { file_.close(); }
  uint64_t bytes_read = 0;

 private:
  libebml::StdIOCallback file_;
};

TEST(MkvReaderCrafted, VideoTrackWithoutBlocksOpensInLinearTime) {
  // Clusters holding only audio: the video track's end-time scan must not read on to the end of the
  // file from every cluster position. Twice the clusters cost about twice the bytes read to open
  // (a scan per position costs four times): counted, so a busy machine cannot change the result.
  const Bytes tracks = El(
      0x1654AE6B, Cat({Track(1, 1, "V_MPEG2", Video(16, 16)), Track(2, 2, "A_PCM/INT/LIT", Audio(8000, 1))}));
  uint64_t read[2] = {};
  for (const size_t n : {size_t{200}, size_t{400}}) {
    SCOPED_TRACE(std::to_string(n) + " clusters");
    Bytes body = tracks;
    for (uint64_t i = 0; i < n; ++i) {
      const Bytes c = Cluster(i * 10, {Simple(2, 0, true, {1, 2})});
      body.insert(body.end(), c.begin(), c.end());
    }
    CountingFile file(Write("crafted_no_video_blocks.mkv", body));
    OpenedSegment segment;
    ASSERT_TRUE(OpenSegment(file, segment));
    CMatroskaReader r(*segment.stream, segment.segment.release(), file, nullptr, nullptr, 0, nullptr);
    read[n == 400] = file.bytes_read;
    EXPECT_EQ(r.ClusterIndex().size(), n);
    EXPECT_EQ(r.VideoEndTime(), 0u);
    FrameView v;
    EXPECT_FALSE(r.ReadVideoFrame(v));
    EXPECT_FALSE(r.SeekVideoKeyFrame(1'000'000'000));
  }
  EXPECT_LT(read[1], 3 * read[0]) << read[0] << " then " << read[1] << " bytes read to open";
}

// EBML integers as the block reader, the element heads and the damage walk read them.
TEST(MkvReaderCrafted, EbmlIntegers) {
  const struct {
    Bytes bytes;
    size_t n;
    bool as_id;
    uint64_t value;
    size_t length;
    bool unknown;
  } cases[] = {
      {{0x81}, 1, false, 1, 1, false},
      {{0x40, 0x02}, 2, false, 2, 2, false},
      {{0x1A, 0x45, 0xDF, 0xA3}, 4, true, 0x1A45DFA3, 4, false},
      {{0xFF}, 1, false, 0x7F, 1, true},  // a size left open
      {{0xFF}, 1, true, 0xFF, 1, false},  // an ID is never "unknown"
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, false, 0xFFFFFFFFFFFFFF, 8, true},
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 8, false, 0xFFFFFFFFFFFFFE, 8, false},
      {{0x00, 0x81}, 2, false, 0, 0, false},  // no length marker in the first byte
      {{0x40, 0x02}, 1, false, 0, 0, false},  // runs past the bytes there
      {{0x81}, 0, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    const Vint v = ReadVint(c.bytes.data(), c.n, c.as_id);
    EXPECT_EQ(v.length, c.length) << int(c.bytes[0]) << " " << c.n;
    if (c.length == 0) continue;
    EXPECT_EQ(v.value, c.value) << int(c.bytes[0]) << " " << c.n;
    EXPECT_EQ(v.unknown, c.unknown) << int(c.bytes[0]) << " " << c.n;
  }
}

// The damage walk's report of a small file: a block of a track the file does not have and a PCM block
// of no whole sample frames are damage read past, named by byte and time; the last block, whose size
// runs past the end of the file, is where reading stops. Without the file's tracks only that is named.
TEST(MkvReaderCrafted, DamageWalkReport) {
  // 8 kHz 16-bit stereo PCM: 40 ms are 320 sample frames of 4 bytes.
  const Bytes tracks = El(0x1654AE6B, Track(1, 2, "A_PCM/INT/LIT", Audio(8000, 2, U(0x6264, 16))));
  const Bytes good = Simple(1, 0, true, Bytes(1280, 0));
  const Bytes foreign = Simple(5, 20, true, Bytes(1280, 0));
  const Bytes torn = Simple(1, 40, true, Bytes(1283, 0));
  const Bytes first = Cluster(1000, {good, foreign, torn});
  const Bytes last = Cluster(2000, {Simple(1, 0, true, Bytes(1280, 0))});
  Bytes file = Cat({Header(), El(0x18538067, Cat({tracks, first, last}))});
  file[file.size() - 1285] += 0x10;  // the last byte of the last block's size
  const std::string path = WriteTextFile("crafted_walk.mkv", std::string(file.begin(), file.end()));
  const uint64_t first_at = Header().size() + 12 + tracks.size();
  const uint64_t foreign_at = first_at + 12 + U(0xE7, 0).size() + good.size();
  const uint64_t torn_at = foreign_at + foreign.size();
  const uint64_t last_at = first_at + first.size();
  const uint64_t last_block_at = last_at + 12 + U(0xE7, 0).size();
  const std::string cut = "the SimpleBlock element at byte " + std::to_string(last_block_at) +
                          " (inside the Cluster element at byte " + std::to_string(last_at) +
                          ") runs to byte " + std::to_string(last_block_at + 9 + 1284 + 0x10) +
                          ", past the end of the file (" + std::to_string(file.size()) +
                          " bytes): it is cut short or damaged";

  OpenedFile f = OpenWithEngine(path);
  ASSERT_TRUE(f.reader);
  std::vector<WalkTrack> walk;
  for (const auto& [type, entry] : f.reader->TrackIndex()) walk.push_back(WalkTrackOf(entry));
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_EQ(walk[0].frames.kind, TrackFrames::kPcm);
  const WalkReport report = WalkFile(path.c_str(), walk);
  EXPECT_EQ(
      report.damage,
      (std::vector<std::string>{
          "the block at byte " + std::to_string(foreign_at) +
              " (at 1.020 s) names track 5, which the file does not have: its track number is damaged, and "
              "the block is lost",
          "the block of track 1 at 1.040 s (byte " + std::to_string(torn_at) +
              "): its frame (1283 bytes) is no PCM frame: the block's lacing bits or track number are "
              "damaged, and the frame is lost"}));
  EXPECT_EQ(report.overrun, cut);

  const WalkReport blind = WalkFile(path.c_str());
  EXPECT_TRUE(blind.damage.empty());
  EXPECT_EQ(blind.overrun, cut);
  const WalkReport none = WalkFile((path + ".missing").c_str(), walk);
  EXPECT_TRUE(none.damage.empty() && none.overrun.empty());
}

// A damaged cluster of known size whose rest holds one block ID after another: the walk looks for the
// run of blocks that ends with the cluster once, not again from every block ID.
TEST(MkvReaderCrafted, DamageBeforeManyBlocksIsWalkedInLinearTime) {
  const Bytes tracks = El(0x1654AE6B, Track(1, 1, "V_MPEG2", Video(16, 16)));
  Bytes body = Cat({U(0xE7, 0), Bytes{0x80, 0x80}});      // an element of an ID no cluster holds
  const Bytes empty{0xA3, 0x84, 0x81, 0x00, 0x00, 0x80};  // an empty SimpleBlock of track 1
  for (int i = 0; i < 30000; ++i) body.insert(body.end(), empty.begin(), empty.end());
  body.insert(body.end(), {0xFF, 0xFF, 0xFF});  // no element
  const std::string path = Write("crafted_walk_linear.mkv", Cat({tracks, El(0x1F43B675, body)}));
  const auto start = std::chrono::steady_clock::now();
  const WalkReport report = WalkFile(path.c_str(), {WalkTrack{1, 0, {}, true}});
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  ASSERT_EQ(report.damage.size(), 1u);
  EXPECT_NE(report.damage[0].find("ID 80"), std::string::npos) << report.damage[0];
}

// Cluster time codes past what a time holds: the blocks are read and walked, and the cluster is named.
TEST(MkvReaderCrafted, BlockTimesPastWhatATimeHoldsAreNamed) {
  const Bytes tracks = El(0x1654AE6B, Track(1, 2, "A_PCM/INT/LIT", Audio(8000, 1, U(0x6264, 16))));
  const Bytes file_body = Cat({tracks, Cluster(0, {Simple(1, 0, true, Bytes(160, 0))}),
                               Cluster(0x7FFFFFFFFFFFFFFF, {Simple(1, 32767, true, Bytes(160, 0)),
                                                            Simple(1, -32768, true, Bytes(160, 0))}),
                               Cluster(~uint64_t{0}, {Simple(1, 1, true, Bytes(160, 0))})});
  const std::string path = Write("crafted_time_overflow.mkv", file_body);
  OpenedFile f = OpenWithEngine(path);
  ASSERT_TRUE(f.reader);
  ASSERT_NE(f.reader->FindTrackReader(1), nullptr);
  EXPECT_EQ(ReadAllFrames(*f.reader->FindTrackReader(1)).size(), 4u);
  std::vector<WalkTrack> walk;
  for (const auto& [type, entry] : f.reader->TrackIndex()) walk.push_back(WalkTrackOf(entry));
  const WalkReport report = WalkFile(path.c_str(), walk);
  size_t named = 0;
  for (const std::string& d : report.damage) {
    EXPECT_EQ(d.find("18446744073.709 s"), std::string::npos) << d;
    if (d.find("ClusterTimecode of the cluster at byte") != std::string::npos) ++named;
  }
  EXPECT_EQ(named, 2u);
}

// A cluster of unknown size (a stream written as it went) has its CRC-32 checked up to where the
// next cluster starts, as a sized one.
TEST(MkvReaderCrafted, CrcOfClustersOfUnknownSizeIsChecked) {
  const Bytes tracks = El(0x1654AE6B, Track(1, 2, "A_PCM/INT/LIT", Audio(8000, 1, U(0x6264, 16))));
  auto open_cluster = [](uint64_t tc, int16_t at) {
    const Bytes body = Cat({U(0xE7, tc), Simple(1, at, true, Bytes(160, 7))});
    const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    return Cat({Bytes{0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0x84,
                      static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                      static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)},
                body});
  };
  const Bytes clean = Cat({Header(), El(0x18538067, Cat({tracks, open_cluster(0, 0), open_cluster(20, 0)}))});
  const size_t second = clean.size() - open_cluster(20, 0).size();
  for (const size_t at : {second - 3, clean.size() - 3}) {  // a frame byte of each cluster
    Bytes file = clean;
    file[at] ^= 0x10;
    const std::string path = WriteTextFile("crafted_open_crc.mkv", std::string(file.begin(), file.end()));
    const WalkReport report = WalkFile(path.c_str());
    const size_t cluster_at = at < second ? second - open_cluster(0, 0).size() : second;
    ASSERT_EQ(report.damage.size(), 1u) << at;
    EXPECT_EQ(report.damage[0].rfind("the CRC-32 of the Cluster element at byte " +
                                         std::to_string(cluster_at) + " does not match its bytes",
                                     0),
              0u)
        << report.damage[0];
  }
  const std::string path = WriteTextFile("crafted_open_crc.mkv", std::string(clean.begin(), clean.end()));
  EXPECT_TRUE(WalkFile(path.c_str()).damage.empty());
}

// AAC (48 kHz, 1024 samples a frame) and MP3 (44.1 kHz, 1152) beside a video track, in three clusters
// of 0.64 s; each case damages the file one way and the walk must name it by what it says.
struct TimedFile {
  int16_t aac_shift_at = -1, aac_shift_ms = 0;  // one AAC block's time code moved
  uint64_t cluster_shift = 0;                   // the middle cluster's ClusterTimecode moved (ms)
  bool relabel_video = false;                   // a video block's track number made the AAC track's
  int lace_size_delta = 0;                      // the first size of the laced AAC block changed
};
Bytes TimedAudioFile(const TimedFile& c) {
  const Bytes aac_config{0x11, 0x90};  // AAC LC, 48 kHz, two channels
  const Bytes tracks =
      El(0x1654AE6B, Cat({Track(1, 2, "A_AAC", Cat({El(0x63A2, aac_config), Audio(48000, 2)})),
                          Track(2, 2, "A_MPEG/L3", Audio(44100, 2)), Track(3, 1, "V_MPEG2", Video(16, 16))}));
  const Bytes aac{0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};  // a silent stereo frame: it ends with END
  Bytes mp3(417, 0);                                    // MPEG-1 layer III, 128 kb/s, 44.1 kHz
  mp3[0] = 0xFF, mp3[1] = 0xFB, mp3[2] = 0x90, mp3[3] = 0x64;
  Bytes body = tracks;
  int aac_frame = 0, mp3_frame = 0;
  for (int k = 0; k < 3; ++k) {
    const int64_t start = 640 * k, end = start + 640;
    Bytes blocks;
    auto at = [&](int64_t ms) { return static_cast<int16_t>(ms - start); };
    for (int v = 0; v < 16; ++v)
      blocks = Cat({blocks, Simple(c.relabel_video && k == 1 && v == 3 ? 1 : 3, at(start + 40 * v), v == 0,
                                   Bytes{0, 0, 1, 0xB3, 7, 7, 0})});
    while (aac_frame * 1024 * 1000 / 48000 < end) {
      const int64_t ms = (aac_frame * 1024 * 1000 + 24000) / 48000;
      if (aac_frame == 40) {  // three frames in EBML lacing
        Bytes p{0x81,
                static_cast<uint8_t>(uint16_t(at(ms)) >> 8),
                static_cast<uint8_t>(at(ms) & 0xFF),
                0x86,
                2,
                static_cast<uint8_t>(0x80 | (aac.size() + c.lace_size_delta)),
                0xBF};
        for (int i = 0; i < 3; ++i) p = Cat({p, aac});
        blocks = Cat({blocks, El(0xA3, p)});
        aac_frame += 3;
        continue;
      }
      blocks =
          Cat({blocks,
               Simple(1, static_cast<int16_t>(at(ms) + (aac_frame == c.aac_shift_at ? c.aac_shift_ms : 0)),
                      true, aac)});
      ++aac_frame;
    }
    while (mp3_frame * 1152 * 1000 / 44100 < end) {
      blocks = Cat({blocks, Simple(2, at((mp3_frame * 1152 * 1000 + 22050) / 44100), true, mp3)});
      ++mp3_frame;
    }
    Bytes cluster = U(0xE7, static_cast<uint64_t>(start) + (k == 1 ? c.cluster_shift : 0));
    body = Cat({body, El(0x1F43B675, Cat({cluster, blocks}))});
  }
  return body;
}

TEST(MkvReaderCrafted, TimesFramesOfAKnownLengthContradictAreNamed) {
  const struct {
    const char* name;
    TimedFile file;
    std::vector<std::string> want;  // what each line named says, in order
  } cases[] = {
      {"clean", {}, {}},
      {"an AAC block 7 ms late",
       {10, 7},
       {"the block of track 1 at 0.220 s", "no whole number of the track's frames"}},
      {"an AAC block before the one before it",
       {12, -30},
       {"the block of track 1 at 0.226 s", "the time goes back"}},
      {"the middle cluster 64 ms late",
       {-1, 0, 64},
       {"the ClusterTimecode of the cluster at byte", "moves every track's blocks 0.064 s on"}},
      {"a video block in the AAC track",
       {-1, 0, 0, true},
       {"the block of track 1 at 0.760 s", "no AAC frame"}},
      {"a lace size of AAC frames one more",
       {-1, 0, 0, false, 1},
       {"the block of track 1 at 0.853 s", "no AAC frames"}},
  };
  for (const auto& c : cases) {
    const std::string path = Write("crafted_timed.mkv", TimedAudioFile(c.file));
    OpenedFile f = OpenWithEngine(path);
    ASSERT_TRUE(f.reader) << c.name;
    std::vector<WalkTrack> walk;
    for (const auto& [type, entry] : f.reader->TrackIndex()) walk.push_back(WalkTrackOf(entry));
    const WalkReport report = WalkFile(path.c_str(), walk);
    EXPECT_EQ(report.overrun, "") << c.name;
    ASSERT_EQ(report.damage.size(), c.want.empty() ? 0u : 1u)
        << c.name << ": " << (report.damage.empty() ? "" : report.damage[0]);
    for (const std::string& w : c.want)
      EXPECT_NE(report.damage[0].find(w), std::string::npos) << c.name << ": " << report.damage[0];
  }
}

}  // namespace
}  // namespace koa::mkv::test
