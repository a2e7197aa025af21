// Track set-up of the engine: default tracks, languages, format headers, handlers' output, chapters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "fixtures.h"

namespace koa::mkv::test {
namespace {

// Puts the shared options first: no stdin, errors only, overwrite and one thread, followed by the
// caller's arguments.
std::vector<std::string> Ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> v{"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// One sine input is mapped seven times, and each stream gets its own codec, in the order that
// AudioFormatHeaders indexes 0 to 6.
std::string AudioCodecs() {
  return MakeFixture(
      "codecs.mkv",
      {Ffmpeg({"-f",     "lavfi",     "-i",     "sine=frequency=300:sample_rate=48000:duration=1",
               "-ac",    "2",         "-map",   "0",
               "-map",   "0",         "-map",   "0",
               "-map",   "0",         "-map",   "0",
               "-map",   "0",         "-map",   "0",
               "-c:a:0", "mp2",       "-c:a:1", "libmp3lame",
               "-c:a:2", "ac3",       "-c:a:3", "flac",
               "-c:a:4", "libvorbis", "-c:a:5", "pcm_s16le",
               "-c:a:6", "aac",       "-f",     "matroska",
               "@OUT"})});
}

// Two video and two audio tracks whose flags and languages are set afterwards.
std::string Flagged() {
  // Tracks 1 and 2 are video and 3 and 4 are audio. The edits make v1 not default, v2 forced, a1
  // German and not default, and a2 French and default. They also set the segment date that
  // DateAfter2038KeepsItsYear reads.
  return MakeFixture("flagged.mkv",
                     {Ffmpeg({"-f",   "lavfi",    "-i",   "testsrc=size=32x24:rate=5:duration=1",
                              "-f",   "lavfi",    "-i",   "sine=sample_rate=8000:duration=1",
                              "-map", "0",        "-map", "0",
                              "-map", "1",        "-map", "1",
                              "-c:v", "mpeg4",    "-c:a", "pcm_s16le",
                              "-f",   "matroska", "@OUT"}),
                      {"mkvpropedit",
                       "-q",
                       "@OUT",
                       "--edit",
                       "track:v1",
                       "--set",
                       "flag-default=0",
                       "--edit",
                       "track:v2",
                       "--set",
                       "flag-forced=1",
                       "--edit",
                       "track:a1",
                       "--set",
                       "language=ger",
                       "--set",
                       "flag-default=0",
                       "--edit",
                       "track:a2",
                       "--set",
                       "flag-default=1",
                       "--set",
                       "language=fre",
                       "--edit",
                       "info",
                       "--set",
                       "date=2040-06-01T12:00:00Z"}});
}

TEST(MkvReaderTracks, DefaultFlagsDecideTheTracks) {
  OpenedFile f = OpenWithEngine(Flagged());
  ASSERT_TRUE(f.reader);
  CMatroskaReader& r = *f.reader;
  const ElementContainer* entry = nullptr;
  // The second video track is forced; the first is not default.
  EXPECT_EQ(r.SelectDefaultTrack(1, entry), 2);
  EXPECT_EQ(r.VideoTrackNumber(), 2u);
  // The default audio track comes first; its language is looked up lower-cased.
  ASSERT_EQ(r.AudioTrackCount(), 2u);
  // Track 4 is a2, which is default, so it is listed before track 3.
  EXPECT_EQ(r.AudioTracks(), (std::vector<uint64_t>{4, 3}));
  EXPECT_EQ(r.AudioLanguage(), 0x6672);  // fr
  r.SelectAudioTrack(1);
  EXPECT_EQ(r.CurrentAudioTrackIndex(), 1);
  EXPECT_EQ(r.AudioLanguage(), 0x6465);  // de
  EXPECT_EQ(r.AudioTrackLanguage(), 0x6465);
  // SelectAudioTrack ignores an index outside the list, and the current track stays.
  r.SelectAudioTrack(2);  // out of range: no change
  EXPECT_EQ(r.CurrentAudioTrackIndex(), 1);
  // No track has type 17, so the result is -1 and entry is cleared.
  EXPECT_EQ(r.SelectDefaultTrack(17, entry), -1);
  EXPECT_EQ(entry, nullptr);
}

// Three-letter codes are expected to map to two letters packed high byte first, as the comments on
// AudioLanguage show. Unknown codes and two-letter input give 0.
TEST(MkvReaderTracks, LanguageTable) {
  OpenedFile f = OpenWithEngine(Flagged());
  CMatroskaReader& r = *f.reader;
  EXPECT_EQ(r.LookupLanguageCode(u"eng"), 0x656E);
  EXPECT_EQ(r.LookupLanguageCode(u"mol"), 0x6D6F);
  EXPECT_EQ(r.LookupLanguageCode(u"hbs"), 0x7368);
  EXPECT_EQ(r.LookupLanguageCode(u"scc"), 0x7372);
  EXPECT_EQ(r.LookupLanguageCode(u"pli"), 0x7069);
  EXPECT_EQ(r.LookupLanguageCode(u"xyz"), 0);
  EXPECT_EQ(r.LookupLanguageCode(u"en"), 0);
}

TEST(MkvReaderTracks, DateAfter2038KeepsItsYear) {
  // Sets the time zone to UTC, so no local offset shifts the date read from the file.
  setenv("TZ", "UTC", 1);
  tzset();
  OpenedFile f = OpenWithEngine(Flagged());
  const ElementContainer* info = f.reader->RootContainer().FindChild(ids::kInfo);
  ASSERT_NE(info, nullptr);
  const ElementValue* date = info->GetValue(ids::kDateUTC);
  ASSERT_NE(date, nullptr);
  // 2040-06-01 12:00 UTC is OLE day 51288.5.
  EXPECT_DOUBLE_EQ(std::get<double>(*date), 51288.5);
  // 978307200 s is 11323 days of 86400 s. Adding the 25569 days from OLE day 0 to the Unix epoch
  // gives 36892.
  EXPECT_DOUBLE_EQ(OleDateFromUnixSeconds(978307200), 36892.0);
}

TEST(MkvReaderTracks, AudioFormatHeaders) {
  OpenedFile f = OpenWithEngine(AudioCodecs());
  CMatroskaReader& r = *f.reader;
  ASSERT_EQ(r.AudioTrackCount(), 7u);
  // Selects the track and copies its header, or gives an empty vector when there is none.
  auto header = [&](int index) {
    r.SelectAudioTrack(index);
    const Bytes* h = r.AudioFormatHeader();
    return h ? *h : Bytes();
  };
  // Fields are read little-endian; le32 joins two 16-bit halves.
  auto le16 = [](const Bytes& h, size_t o) { return h[o] | (h[o + 1] << 8); };
  auto le32 = [&](const Bytes& h, size_t o) { return uint32_t(le16(h, o)) | uint32_t(le16(h, o + 2)) << 16; };

  Bytes mp2 = header(0);
  ASSERT_EQ(mp2.size(), 40u);
  EXPECT_EQ(le16(mp2, 0), 0x50);
  EXPECT_EQ(le16(mp2, 18), 2);  // layer 2
  EXPECT_EQ(le16(mp2, 24), 1);  // two channels

  Bytes mp3 = header(1);
  ASSERT_EQ(mp3.size(), 30u);
  // The 12 bytes after the 18-byte common part are compared byte for byte.
  EXPECT_EQ(Bytes(mp3.begin() + 18, mp3.end()), (Bytes{1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0x71, 0x05}));

  Bytes ac3 = header(2);
  EXPECT_EQ(ac3.size(), 18u);
  EXPECT_EQ(le16(ac3, 0), 0x92);

  Bytes flac = header(3);
  EXPECT_EQ(le16(flac, 0), 0x24);
  EXPECT_EQ(le16(flac, 12), 4);
  // The byte rate is the block align times the sample rate: 4 × 48000 = 192000, the same as the
  // PCM track.
  EXPECT_EQ(le32(flac, 8), 4u * 48000);

  Bytes vorbis = header(4);
  ASSERT_EQ(vorbis.size(), 30u);
  EXPECT_EQ(le16(vorbis, 0), 0x674F);
  EXPECT_EQ(le32(vorbis, 26), 3u);

  Bytes pcm = header(5);
  ASSERT_EQ(pcm.size(), 18u);
  EXPECT_EQ(le16(pcm, 0), 1);
  EXPECT_EQ(le16(pcm, 12), 4);
  EXPECT_EQ(le32(pcm, 8), 192000u);

  Bytes aac = header(6);
  ASSERT_EQ(aac.size(), 33u);
  EXPECT_EQ(le16(aac, 0), 0xA106);
  EXPECT_EQ(le32(aac, 8), 48000u);  // one eighth of the PCM rate (32-bit samples)
  EXPECT_EQ(le16(aac, 22), 0);      // A_AAC
  // The header is 26 bytes plus these seven, 33 bytes in all, the size ExpectDecodes strips from
  // each AAC frame.
  EXPECT_EQ(Bytes(aac.begin() + 26, aac.end()), (Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}));
  EXPECT_EQ(r.AudioSampleRate(), 48000u);
  EXPECT_EQ(r.AudioChannels(), 2);
  EXPECT_EQ(r.AudioBitDepth(), 32);

  // FLAC frames come without the header, every other codec's with it.
  r.SelectAudioTrack(3);
  AudioFrame frame;
  ASSERT_TRUE(r.ReadCompressedAudioFrame(frame));
  ASSERT_GE(frame.data.size(), 2u);
  EXPECT_EQ(frame.data[0], 0xFF);  // FLAC frame sync
  r.SelectAudioTrack(1);
  ASSERT_TRUE(r.ReadCompressedAudioFrame(frame));
  // An MP3 frame starts with the same 30 bytes that AudioFormatHeader returned.
  EXPECT_EQ(Bytes(frame.data.begin(), frame.data.begin() + 30), mp3);
}

// Writes what the handlers make of a track and lets ffmpeg decode it, failing on any decoding error.
void ExpectDecodes(CMatroskaReader& r, int index, size_t header_size, const char* format, const char* name) {
  // Frames without data are skipped. The rest lose header_size bytes in front and are joined into
  // one stream, written to a file and given to ffmpeg, where -xerror turns any decoding error into
  // a non-zero exit.
  r.SelectAudioTrack(index);
  std::string stream;
  AudioFrame frame;
  int frames = 0;
  while (r.ReadCompressedAudioFrame(frame)) {
    if (!frame.has_data) continue;
    ASSERT_GE(frame.data.size(), header_size);
    stream.append(frame.data.begin() + static_cast<ptrdiff_t>(header_size), frame.data.end());
    ++frames;
  }
  ASSERT_GT(frames, 0);
  // The process id in the name keeps files of separate test processes apart.
  const std::string path = FixtureDir() + "/" + name + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << stream;
  EXPECT_EQ(RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-f", format, "-i", path, "-f",
                        "null", "-"}),
            0)
      << name;
  // The file is removed only when the test has passed, so a failing stream stays behind.
  if (!::testing::Test::HasFailure()) std::remove(path.c_str());
}

// 30 and 33 are the Vorbis and AAC header sizes checked in AudioFormatHeaders.
TEST(MkvReaderTracks, VorbisAndAacOutputDecodes) {
  OpenedFile f = OpenWithEngine(AudioCodecs());
  ExpectDecodes(*f.reader, 4, 30, "ogg", "vorbis.ogg");
  ExpectDecodes(*f.reader, 6, 33, "aac", "adts.aac");
}

TEST(MkvReaderTracks, VorbisRestartsWithHeadersAfterASeek) {
  OpenedFile f = OpenWithEngine(AudioCodecs());
  CMatroskaReader& r = *f.reader;
  r.SelectAudioTrack(4);
  // Half a second, in the nanosecond units that VideoFrameDuration also uses (40,000,000 for 25
  // frames a second).
  ASSERT_TRUE(r.SeekAudio(500'000'000));
  AudioFrame frame;
  bool page = false;
  while (!page && r.ReadCompressedAudioFrame(frame)) page = frame.has_data;
  ASSERT_TRUE(page);
  ASSERT_GE(frame.data.size(), 30u + 6);
  // After the 30-byte header comes an Ogg page; byte 5 of its header holds the page flags.
  EXPECT_EQ(std::string(frame.data.begin() + 30, frame.data.begin() + 34), "OggS");
  EXPECT_EQ(frame.data[30 + 5], 2);  // a new stream begins
}

TEST(MkvReaderTracks, VideoAndChapters) {
  const std::string srt = WriteTextFile("t.srt", "1\n00:00:00,000 --> 00:00:00,500\nx\n\n");
  const std::string meta =
      WriteTextFile("t.meta",
                    ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=One\n[CHAPTER]\n"
                    "TIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Two\n");
  // The metadata file gives two chapters in milliseconds, and mkvpropedit sets a display size that
  // differs from the 64x48 pixel size.
  const std::string path =
      MakeFixture("h264_chapters.mkv",
                  {Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-i", meta, "-map",
                           "0", "-map_chapters", "1", "-c:v", "libx264", "-f", "matroska", "@OUT"}),
                   {"mkvpropedit", "-q", "@OUT", "--edit", "track:v1", "--set", "display-width=853", "--set",
                    "display-height=480"}});
  OpenedFile f = OpenWithEngine(path);
  CMatroskaReader& r = *f.reader;
  EXPECT_TRUE(r.HasVideo());
  EXPECT_EQ(r.VideoCodecCode(), 257);
  EXPECT_EQ(r.VideoFourCC(), 0x31435641u);
  EXPECT_EQ(r.VideoPixelWidth(), 64u);
  EXPECT_EQ(r.VideoPixelHeight(), 48u);
  EXPECT_EQ(r.VideoDisplayWidth(), 853u);
  EXPECT_EQ(r.VideoDisplayHeight(), 480u);
  EXPECT_EQ(r.VideoFrameDuration(), 40'000'000u);
  const ElementContainer* entry = nullptr;
  r.FindTrackEntry(1, entry);
  Bytes priv;
  r.VideoCodecPrivate(priv, false);
  // For this track, the processed private data equals the CodecPrivate element as stored.
  EXPECT_EQ(priv, *GetBytes(entry, ids::kCodecPrivate));
  EXPECT_EQ(priv[0], 1);  // avcC version
  ASSERT_EQ(r.ChapterCount(), 2);
  EXPECT_EQ(r.ChapterStarts(), (std::vector<double>{0, 400}));
  EXPECT_EQ(r.ChapterNames()[1], u"Two");
  Bytes index;
  // ExportClusterIndex is expected to succeed on this file.
  EXPECT_TRUE(r.ExportClusterIndex(index));
}

// An AVI stream tagged div3 and remuxed by mkvmerge; its private data is expected to be a 40-byte
// header.
TEST(MkvReaderTracks, VideoForWindowsFourCC) {
  const std::string avi =
      MakeFixture("msmpeg.avi", {Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", "-c:v",
                                         "msmpeg4", "-vtag", "div3", "-f", "avi", "@OUT"})});
  const std::string path = MakeFixture("div3.mkv", {{"mkvmerge", "-q", "-o", "@OUT", avi}});
  OpenedFile f = OpenWithEngine(path);
  CMatroskaReader& r = *f.reader;
  EXPECT_EQ(r.LookupVideoCodec().code, 4095);
  EXPECT_EQ(r.VideoFourCC(), 0x33564944u);  // "DIV3"
  EXPECT_EQ(r.VideoCodecCode(), 265);
  EXPECT_EQ(r.VideoBitCount(), 24);
  Bytes after, raw;
  r.VideoCodecPrivate(after, false);
  r.VideoCodecPrivate(raw, true);
  EXPECT_EQ(raw.size(), 40u);
  // Processed, the private data is empty, while the raw form keeps all 40 bytes.
  EXPECT_TRUE(after.empty());
}

// Plain text, and an EBML head naming another document type, must both fail to open and leave no
// segment behind.
TEST(MkvReaderOpenSegment, RejectsWhatIsNotMatroska) {
  const std::string text = WriteTextFile("not.mkv", "this is not an EBML file at all");
  const std::string webm_head =
      WriteTextFile("other.mkv", std::string("\x1A\x45\xDF\xA3\x88\x42\x82\x85other", 13));
  for (const std::string& p : {text, webm_head}) {
    libebml::StdIOCallback file(p.c_str(), MODE_READ);
    OpenedSegment s;
    EXPECT_FALSE(OpenSegment(file, s)) << p;
    EXPECT_FALSE(s.segment);
  }
  // A missing file throws in the library: the caller sees a failure, never a half-open file.
  EXPECT_FALSE(OpenWithEngine(FixtureDir() + "/missing.mkv").reader);
  // A header with no Segment after it.
  const std::string head_only =
      WriteTextFile("head_only.mkv", std::string("\x1A\x45\xDF\xA3\x8B\x42\x82\x88matroska", 16));
  libebml::StdIOCallback file(head_only.c_str(), MODE_READ);
  OpenedSegment s;
  // The head alone is not enough: OpenSegment fails while ReadDocType still reads "matroska", so
  // the failure comes from the missing Segment.
  EXPECT_FALSE(OpenSegment(file, s));
  EXPECT_EQ(ReadDocType(file), "matroska");
}

}  // namespace
}  // namespace koa::mkv::test
