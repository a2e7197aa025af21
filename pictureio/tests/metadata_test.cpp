// The metadata record: its XML form both ways, the header readers on hand-made files, the TIFF
// directory walker over crafted buffers, and the writers' texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/missing_tool.h"
#include "pictureio/metadata/record.h"
#include "pictureio/tests/picture_test_support.h"

namespace {

using koa::pictureio::testing::HaveTool;
using koa::pictureio::testing::RunTool;

// Views a string's bytes as the unsigned byte pointer that the record's readers take; the pointer
// is only valid while the string lives and is unchanged.
const uint8_t* U(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Appends the low 16 bits of v, low byte first; higher bits are dropped by the char conversions,
// so Le32 can pass the full value and its upper half.
void Le16(std::string& s, uint32_t v) {
  s += char(v), s += char(v >> 8);
}
void Le32(std::string& s, uint32_t v) {
  Le16(s, v & 0xFFFF), Le16(s, v >> 16);
}
// Appends all four bytes of v, most significant first, as PNG lengths and CRCs and Sun raster
// headers need.
void Be32(std::string& s, uint32_t v) {
  s += char(v >> 24), s += char(v >> 16), s += char(v >> 8), s += char(v);
}

// A freshly built record serialises to a fixed skeleton: empty text elements, zero numbers,
// BitDepth 1 and MultiPageImage 0.
TEST(MetadataXml, ResetRecord) {
  CMetaDataRecord r;
  const std::string xml = r.BuildXml();
  // rfind with a start of 0 only matches at position 0, so this checks that the text begins with
  // the skeleton.
  EXPECT_EQ(xml.rfind("<MetaData><Title/><Author/><Description/><DateTime><Year>0</Year>", 0), 0u);
  const std::string tail = "<BitDepth>1</BitDepth><MultiPageImage>0</MultiPageImage></MetaData>";
  EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);
  // The first space or newline must be the blank inside the first "Not Defined" (its offset plus
  // 3), so no indentation or line breaks appear anywhere before it.
  EXPECT_EQ(xml.find_first_of(" \n"), xml.find("Not Defined") + 3);  // the only blanks are inside texts
  EXPECT_NE(xml.find("<ExposureTime>0</ExposureTime><ExposureCompensation/><ExposureProgram>Not Defined"),
            std::string::npos);
  EXPECT_NE(xml.find("<FocalLength>0</FocalLength><FNumber>0</FNumber>"), std::string::npos);
  if (HaveTool("xmllint")) {
    // The text goes to the shell as $0 and printf '%s' writes it unchanged, so no quoting of the
    // XML is needed; xmllint only checks that it is well formed.
    EXPECT_EQ(RunTool({"sh", "-c", "printf '%s' \"$0\" | xmllint --noout -", xml}), 0);
  }
}

// Each case sets one field on a reset record and looks for a fragment of the built text. Rationals
// stay fractions in some cases (1/60, 10/1250 unreduced, -2/3) and become decimals in others (0.3,
// 0.0, -1.5, 2.8). Focal length rounds half up (18.1 to 18, 18.5 to 19), and a zero denominator
// gives an empty element or 0. Codes without a text, such as flash 2 or metering 255, give empty
// elements.
TEST(MetadataXml, FieldRules) {
  struct Case {
    const char* what;
    void (*set)(CMetaDataRecord&);
    const char* expected;
  };
  const Case cases[] = {
      {"title escaped", [](CMetaDataRecord& r) { r.Title = "Tom & Jerry's <\"x\">"; },
       "<Title>Tom &amp; Jerry&apos;s &lt;&quot;x&quot;&gt;</Title>"},
      {"control bytes",
       [](CMetaDataRecord& r) {
         // The literal is split because "\x01b" would read as one hex escape; the explicit length
         // 4 keeps exactly 'a', 0x01, 'b', '\n'. The control byte must come out as '?' while the
         // newline is kept.
         r.Comment = std::string(
             "a\x01"
             "b\n",
             4);
       },
       "<Comment>a?b\n</Comment>"},
      {"exposure 1/60",
       [](CMetaDataRecord& r) {
         r.ExposureTime = {1, 60};
       },
       "<ExposureTime>1/60</ExposureTime>"},
      {"exposure 10/1250",
       [](CMetaDataRecord& r) {
         r.ExposureTime = {10, 1250};
       },
       "<ExposureTime>10/1250<"},
      {"exposure 3/10",
       [](CMetaDataRecord& r) {
         r.ExposureTime = {3, 10};
       },
       "<ExposureTime>0.3<"},
      {"exposure 0/1",
       [](CMetaDataRecord& r) {
         r.ExposureTime = {0, 1};
       },
       "<ExposureTime>0.0<"},
      {"shutter -3/2",
       [](CMetaDataRecord& r) {
         r.ShutterSpeed = {-3, 2};
       },
       "<ShutterSpeed>-1.5<"},
      {"compensation -2/3",
       [](CMetaDataRecord& r) {
         r.ExposureCompensation = {-2, 3};
       },
       ">-2/3</Exposure"},
      {"aperture 0/0",
       [](CMetaDataRecord& r) {
         r.LensAperture = {0, 0};
       },
       "<LensAperture/>"},
      {"focal 181/10",
       [](CMetaDataRecord& r) {
         r.FocalLength = {181, 10};
       },
       "<FocalLength>18<"},
      {"focal 185/10",
       [](CMetaDataRecord& r) {
         r.FocalLength = {185, 10};
       },
       "<FocalLength>19<"},
      {"fnumber 28/10",
       [](CMetaDataRecord& r) {
         r.FNumber = {28, 10};
       },
       "<FNumber>2.8<"},
      {"fnumber 4/0",
       [](CMetaDataRecord& r) {
         r.FNumber = {4, 0};
       },
       "<FNumber>0<"},
      {"flash 24", [](CMetaDataRecord& r) { r.FlashMode = 24; }, "<FlashMode>Auto, Did not fire<"},
      {"flash 2", [](CMetaDataRecord& r) { r.FlashMode = 2; }, "<FlashMode/>"},
      {"colour 65535", [](CMetaDataRecord& r) { r.ColorSpace = -1; }, "<ColorSpace>Uncalibrated<"},
      {"colour 2", [](CMetaDataRecord& r) { r.ColorSpace = 2; }, "<ColorSpace/>"},
      {"program 7", [](CMetaDataRecord& r) { r.ExposureProgram = 7; }, "<ExposureProgram>Portrait mode<"},
      {"metering 255", [](CMetaDataRecord& r) { r.MeteringMode = 255; }, "<MeteringMode/>"},
      {"signed 16 bits", [](CMetaDataRecord& r) { r.PageNumber = -1; }, "<PageNumber>-1<"},
  };
  for (const Case& c : cases) {
    CMetaDataRecord r;
    c.set(r);
    // The record's XmlText is printed on failure, so the whole text can be seen next to the
    // missing fragment.
    EXPECT_NE(r.BuildXml().find(c.expected), std::string::npos) << c.what << "\n" << r.XmlText;
  }
}

TEST(MetadataXml, Parse) {
  // The record is filled in both kinds of field: text and date fields, which ParseXml resets, and
  // ExposureTime, BitDepth and Orientation, which it leaves as they were.
  auto filled = [] {
    CMetaDataRecord r;
    r.Author = "Ann", r.Comment = "c", r.Year = 2009, r.JobHour = 3, r.ExposureTime = {1, 60},
    r.BitDepth = 24;
    r.Orientation = 6;
    return r;
  };
  struct Case {
    const char* what;
    std::string xml;
    const char* title;
  };
  // A root element of any name is read, but a declaration or comment before the root, malformed
  // markup and empty input all leave Title empty. The reset still happens in every case.
  const Case cases[] = {
      {"title only", "<MetaData><Title>Sea</Title></MetaData>", "Sea"},
      {"another root", "<Other><Title>Sea</Title></Other>", "Sea"},
      {"declaration first", "<?xml version=\"1.0\"?><MetaData><Title>Sea</Title></MetaData>", ""},
      {"comment first", "<!-- x --><MetaData><Title>Sea</Title></MetaData>", ""},
      {"malformed", "<MetaData><Title>Sea</MetaData>", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    CMetaDataRecord r = filled();
    r.ParseXml(c.xml);
    EXPECT_EQ(r.Title, c.title) << c.what;
    EXPECT_EQ(r.Author, "") << c.what;
    EXPECT_EQ(r.Comment, "") << c.what;
    EXPECT_EQ(r.Year, 0) << c.what;
    EXPECT_EQ(r.JobHour, 0) << c.what;
    // Only the denominator is checked; 60 proves the exposure set by filled() survived the parse.
    EXPECT_EQ(r.ExposureTime.Denominator, 60) << c.what;
    EXPECT_EQ(r.BitDepth, 24) << c.what;
    EXPECT_EQ(r.Orientation, 6) << c.what;
  }
  // A built text comes back whole.
  CMetaDataRecord a = filled();
  a.Title = "Tom & Jerry's", a.Summary = "14.07.2009", a.VersionNumber = -2, a.Month = 7;
  CMetaDataRecord b;
  // Round trip: escaped characters in Title, a dotted Summary and a negative VersionNumber survive
  // BuildXml followed by ParseXml.
  b.ParseXml(a.BuildXml());
  EXPECT_EQ(b.Title, a.Title);
  EXPECT_EQ(b.Summary, a.Summary);
  EXPECT_EQ(b.VersionNumber, -2);
  EXPECT_EQ(b.Month, 7);
  EXPECT_EQ(b.Author, "Ann");
}

// ---- Header readers -----------------------------------------------------------------------------

std::string PngChunk(const std::string& type, const std::string& data) {
  // Chunk layout: a 4-byte big-endian data length, the 4-byte type, the data, then a CRC over type
  // and data only.
  std::string c;
  Be32(c, uint32_t(data.size()));
  c += type + data;
  Be32(c, PngCrc(0, U(type + data), type.size() + data.size()));
  return c;
}

std::string Png(const std::vector<std::string>& chunks) {
  // The 8-byte PNG signature; its explicit length is needed because it contains a NUL-free but
  // binary byte run.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // IHDR's 13 data bytes are all 1; the readers under test only walk the chunks, so its contents
  // need not describe a real picture.
  s += PngChunk("IHDR", std::string(13, '\1'));
  for (const std::string& c : chunks) s += c;
  return s + PngChunk("IEND", "");
}

TEST(MetadataHeaders, PngChunks) {
  CMetaDataRecord r;
  r.OpenedByGdiplus = 1;
  // A tEXt chunk holds keyword, NUL, text. PageTitle is expected to fill Title and "Creation Time"
  // to fill Summary; the acTL frame count of 5, big-endian in the first four bytes, is expected to
  // set MultiPageImage.
  const std::string png = Png({PngChunk("tEXt", std::string("PageTitle\0Sea", 13)),
                               PngChunk("tEXt", std::string("Creation Time\0"
                                                            "2009",
                                                            18)),
                               PngChunk("acTL", std::string("\0\0\0\5\0\0\0\0", 8))});
  EXPECT_TRUE(r.ReadPngChunks(U(png), png.size()));
  EXPECT_EQ(r.Title, "Sea");
  EXPECT_EQ(r.Summary, "2009");
  EXPECT_EQ(r.MultiPageImage, 1);
  // A wrong CRC ends the reader: not taken, nothing later read.
  std::string bad =
      Png({PngChunk("tEXt", std::string("Title\0A", 7)), PngChunk("tEXt", std::string("Author\0B", 8))});
  // Offset 8 skips the signature and 25 the whole IHDR chunk (4 + 4 + 13 + 4). The Title chunk is
  // 12 + 7 bytes long, so minus 1 lands on the last byte of its CRC, which is flipped.
  bad[8 + 25 + 12 + 7 - 1] ^= 1;
  CMetaDataRecord s;
  s.OpenedByGdiplus = 1;
  EXPECT_FALSE(s.ReadPngChunks(U(bad), bad.size()));
  EXPECT_EQ(s.Author, "");
  // One frame is not several; and a file the picture layer did not open is not read here.
  const std::string one = Png({PngChunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8))});
  CMetaDataRecord t;
  t.OpenedByGdiplus = 1;
  EXPECT_TRUE(t.ReadPngChunks(U(one), one.size()));
  EXPECT_EQ(t.MultiPageImage, 0);
  // With OpenedByGdiplus cleared, the same valid file is refused.
  t.OpenedByGdiplus = 0;
  EXPECT_FALSE(t.ReadPngChunks(U(png), png.size()));
}

TEST(MetadataHeaders, TgaExtension) {
  // An 18-byte TGA header in which byte 16, the pixel depth, is 32; no footer follows.
  std::string tga(18, '\0');
  tga[16] = 32;
  tga += std::string(16, '\0');
  CMetaDataRecord none;
  // With no footer the reader returns false, yet the header's depth is still stored.
  EXPECT_FALSE(none.ReadTgaExtension(U(tga), tga.size()));
  EXPECT_EQ(none.BitDepth, 32);

  // The extension area begins with its own size, 495, little-endian. It holds the author at offset
  // 2, month, day and year as 16-bit values at 367, 369 and 371, and the version letter at 469.
  std::string area(495, '\0');
  area[0] = char(495 & 0xFF), area[1] = char(495 >> 8);
  std::memcpy(&area[2], "Ann", 3);
  area[367] = 7, area[369] = 14, area[371] = char(2009 & 0xFF), area[372] = char(2009 >> 8);
  area[469] = 'b';
  std::string with = tga + area;
  // The footer gives the extension area's offset (right after the 34 bytes before it), a developer
  // area offset of 0, and the 18-byte signature including its final NUL.
  Le32(with, uint32_t(tga.size()));
  Le32(with, 0);
  with += std::string("TRUEVISION-XFILE.\0", 18);
  CMetaDataRecord r;
  EXPECT_TRUE(r.ReadTgaExtension(U(with), with.size()));
  EXPECT_EQ(r.Author, "Ann");
  EXPECT_EQ(r.Year, 2009);
  EXPECT_EQ(r.Month, 7);
  EXPECT_EQ(r.Day, 14);
  EXPECT_EQ(r.VersionLetter, "b");
  // Changing the declared extension size to 494 makes the reader reject the area.
  with[tga.size()] = char(494 & 0xFF);
  CMetaDataRecord s;
  EXPECT_FALSE(s.ReadTgaExtension(U(with), with.size()));
}

// Builds a minimal file: a 16-byte header "FOVb", one property section, a directory listing that
// section, and a final 4-byte offset of the directory. Names and values are stored as
// NUL-terminated UTF-16LE strings in one character pool. Each property is a pair of character
// offsets into that pool.
std::string X3f(const std::vector<std::pair<std::string, std::string>>& props) {
  std::u16string chars;
  std::string pairs;
  for (const auto& [name, value] : props) {
    Le32(pairs, uint32_t(chars.size()));
    chars += std::u16string(name.begin(), name.end()) + u'\0';
    Le32(pairs, uint32_t(chars.size()));
    chars += std::u16string(value.begin(), value.end()) + u'\0';
  }
  // Section header: tag, then five 32-bit fields, of which the second is the property count and
  // the last is the pool length in characters.
  std::string sec = "SECp";
  Le32(sec, 0), Le32(sec, uint32_t(props.size())), Le32(sec, 0), Le32(sec, 0),
      Le32(sec, uint32_t(chars.size()));
  sec += pairs;
  for (char16_t c : chars) Le16(sec, c);
  std::string file = "FOVb" + std::string(12, '\0');
  const uint32_t sec_at = uint32_t(file.size());
  file += sec;
  const uint32_t dir_at = uint32_t(file.size());
  // Directory: tag, a zero, an entry count of 1, then the entry's section offset, length and type
  // "PROP".
  file += "SECd";
  Le32(file, 0), Le32(file, 1);
  Le32(file, sec_at), Le32(file, uint32_t(sec.size()));
  file += "PROP";
  Le32(file, dir_at);
  return file;
}

TEST(MetadataHeaders, X3fProperties) {
  struct Case {
    const char* time;
    int year, month, day, hour, minute, second;
  };
  // TIME is in seconds since 1970-01-01 UTC. 86400 is one day later, 951782400 lands on a leap
  // day, and 9000000000000000000 is out of range, so every date field stays 0.
  const Case cases[] = {{"86400", 1970, 1, 2, 0, 0, 0},
                        {"951782400", 2000, 2, 29, 0, 0, 0},
                        {"1247594759", 2009, 7, 14, 18, 5, 59},
                        {"9000000000000000000", 0, 0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    const std::string f =
        X3f({{"TIME", c.time}, {"EXPTIME", "250"}, {"CAMMODEL", "SD"}, {"CAMSERIAL", "123"}});
    CMetaDataRecord r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.ReadX3fProperties(U(f), f.size()));
    // Bounds the reader's time, so a huge TIME must not be converted by stepping through years one
    // by one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(r.Year, c.year) << c.time;
    EXPECT_EQ(r.Month, c.month) << c.time;
    EXPECT_EQ(r.Day, c.day) << c.time;
    EXPECT_EQ(r.Hour, c.hour) << c.time;
    EXPECT_EQ(r.Minute, c.minute) << c.time;
    EXPECT_EQ(r.Second, c.second) << c.time;
    // Model and serial number are joined with nothing between them: "SD" + "123".
    EXPECT_EQ(r.EquipmentModel, "SD123");
    EXPECT_EQ(r.BitDepth, 24);
  }
}

TEST(MetadataHeaders, BitDepths) {
  // PSD header: version 1 at byte 5, 3 channels in bytes 12-13 and 8 bits per channel in bytes
  // 22-23, so 3 x 8 = 24.
  std::string psd = "8BPS" + std::string(22, '\0');
  psd[5] = 1, psd[13] = 3, psd[23] = 8;
  std::string pcx(128, '\0');
  // PCX header: 8 bits per pixel at byte 3 and 3 colour planes at byte 65, again 24.
  pcx[0] = 10, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8, pcx[65] = 3;
  std::string ras;
  // Sun raster header of eight big-endian words: magic, width 2, height 2, depth 8, then length,
  // type and map fields; the depth 8 is taken as is.
  for (uint32_t v : {0x59A66A95u, 2u, 2u, 8u, 4u, 1u, 0u, 0u}) Be32(ras, v);
  // A bare codestream of 3 components with precision byte 7.
  std::string j2k("\xFF\x4F\xFF\x51\x00\x2F\x00\x00", 8);
  j2k += std::string(32, '\1');
  j2k += std::string("\x00\x03\x07\x01\x01\x07\x01\x01\x07\x01\x01", 11);
  struct Case {
    const char* what;
    std::string file;
    // A pointer to a member reader, so one loop drives readers that share a signature.
    bool (CMetaDataRecord::*reader)(const uint8_t*, size_t);
    int depth;
  };
  const Case cases[] = {{"PSD", psd, &CMetaDataRecord::ReadPsdBitDepth, 24},
                        {"PCX", pcx, &CMetaDataRecord::ReadPcxBitDepth, 24},
                        {"Sun raster", ras, &CMetaDataRecord::ReadRasBitDepth, 8},
                        {"JPEG 2000 codestream", j2k, &CMetaDataRecord::ReadJpeg2000BitDepth, 24}};
  for (const Case& c : cases) {
    CMetaDataRecord r;
    EXPECT_TRUE((r.*c.reader)(U(c.file), c.file.size())) << c.what;
    EXPECT_EQ(r.BitDepth, c.depth) << c.what;
  }
}

// ---- The TIFF directory walker --------------------------------------------------------------------

struct Entry {
  // One 12-byte TIFF directory entry; value is written as given, so short inline data sits in its
  // low bytes.
  uint16_t tag, type;
  uint32_t count, value;
};

// A little-endian directory at `at` of `out` (out grows to hold it).
void PutDirectory(std::string& out, size_t at, const std::vector<Entry>& entries, size_t count_override = 0) {
  std::string d;
  // count_override lets the stated entry count differ from the entries actually written; 0 means
  // use the real number.
  Le16(d, uint32_t(count_override ? count_override : entries.size()));
  for (const Entry& e : entries) Le16(d, e.tag), Le16(d, e.type), Le32(d, e.count), Le32(d, e.value);
  Le32(d, 0);
  // The buffer is only grown, never shrunk, so a directory can be laid over bytes already placed.
  if (out.size() < at + d.size()) out.resize(at + d.size(), '\0');
  out.replace(at, d.size(), d);
}

TEST(MetadataIfd, Directories) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int orientation;
  };
  // Orientation is held to 1..8: 9 becomes 8, 0 becomes 1, and with no entry the default 1 stays.
  const Case cases[] = {{"9 is lowered to 8", {{274, 3, 1, 9}}, 8},
                        {"0 is raised to 1", {{274, 3, 1, 0}}, 1},
                        {"missing stays 1", {{258, 3, 1, 8}}, 1}};
  for (const Case& c : cases) {
    std::string file(8, '\0');
    PutDirectory(file, 8, c.entries);
    CMetaDataRecord r;
    r.ReadIfd(U(file), file.size(), 0, 8, false, 0);
    EXPECT_EQ(r.Orientation, c.orientation) << c.what;
  }
  // 1001 entries: nothing read, bit depth untouched.
  std::string many(8, '\0');
  // The directory claims 1001 entries, and the buffer is padded to hold all of them, so refusal
  // comes from the count itself, not from running off the data.
  PutDirectory(many, 8, {{274, 3, 1, 6}, {258, 3, 1, 8}}, 1001);
  many.resize(8 + 2 + 12 * 1001 + 4, '\0');
  CMetaDataRecord r;
  r.ReadIfd(U(many), many.size(), 0, 8, false, 0);
  EXPECT_EQ(r.Orientation, 1);
  // BitDepth keeps its reset value of 1, showing the written 258 entry was never read.
  EXPECT_EQ(r.BitDepth, 1);

  // An EXIF directory that points at itself, and a main directory that points at itself, return.
  std::string loop(8, '\0');
  // The main directory points its EXIF entry at 40. The directory at 40 points at itself and
  // carries an ISO speed. The walk must end and still read the 400.
  PutDirectory(loop, 8, {{0x8769, 4, 1, 40}});
  PutDirectory(loop, 40, {{0x8769, 4, 1, 40}, {34855, 3, 1, 400}});
  CMetaDataRecord l;
  l.ReadIfd(U(loop), loop.size(), 0, 8, false, 0);
  EXPECT_EQ(l.ISOSpeed, 400);
  std::string self(8, '\0');
  // The main directory's EXIF entry points back at offset 8, the directory itself.
  PutDirectory(self, 8, {{0x8769, 4, 1, 8}, {34855, 3, 1, 100}});
  CMetaDataRecord s;
  s.ReadIfd(U(self), self.size(), 0, 8, false, 0);
  EXPECT_EQ(s.ISOSpeed, 100);
  // Offsets beyond the data are passed over.
  std::string past(8, '\0');
  // Every offset here lies far past the 8 + 2 + 36 + 4 bytes of data. The ASCII entry of 30
  // characters at 0x7FFFFFFF must not be read into EquipmentType.
  PutDirectory(past, 8, {{0x8769, 4, 1, 0xFFFFFFF0u}, {33434, 5, 1, 0xFFFFFFF0u}, {271, 2, 30, 0x7FFFFFFF}});
  CMetaDataRecord p;
  p.ReadIfd(U(past), past.size(), 0, 8, false, 0);
  // A directory offset of 0xFFFFFFFF, larger than the buffer, is also passed over.
  p.ReadIfd(U(past), past.size(), 0, 0xFFFFFFFFull, false, 0);
  EXPECT_EQ(p.EquipmentType, "");
}

// PageNumber: TIFF's two SHORTs (the page, the number of pages), or one SHORT holding the page in its
// low byte and the number in its high byte.
TEST(MetadataIfd, PageNumbers) {
  struct Case {
    const char* what;
    Entry entry;
    int page, pages;
  };
  // With two SHORTs the low 16 bits are the page and the high 16 bits the count. 0x01F40131 gives
  // 0x0131 = 305 and 0x01F4 = 500. A single SHORT 0x0502 splits into low byte 2 and high byte 5.
  const Case cases[] = {{"two SHORTs", {297, 3, 2, 0x00050002}, 2, 5},
                        {"two SHORTs above 255", {297, 3, 2, 0x01F40131}, 305, 500},
                        {"one SHORT", {297, 3, 1, 0x0502}, 2, 5}};
  for (const Case& c : cases) {
    // A little-endian TIFF header whose first directory is at 8, so ReadTiffHeader finds the same
    // directory that ReadIfd walks directly.
    std::string file("II*\0\x08\0\0\0", 8);
    PutDirectory(file, 8, {c.entry});
    CMetaDataRecord walked, header;
    walked.ReadIfd(U(file), file.size(), 0, 8, false, 0);
    // The header reader only works on a file marked as opened by the picture layer, as with
    // ReadPngChunks.
    header.OpenedByGdiplus = 1;
    EXPECT_TRUE(header.ReadTiffHeader(U(file), file.size())) << c.what;
    for (const CMetaDataRecord* r : {&walked, &header}) {
      EXPECT_EQ(r->PageNumber, c.page) << c.what;
      EXPECT_EQ(r->PagesCount, c.pages) << c.what;
    }
  }
}

TEST(MetadataIfd, MakerNotes) {
  auto note = [](const std::string& make, const std::string& lead, std::vector<Entry> entries,
                 const std::vector<std::pair<uint32_t, std::string>>& values) {
    std::string file(16, '\0');
    const size_t at = 16;
    file += lead;
    PutDirectory(file, at + lead.size(), entries);
    for (const auto& [offset, text] : values) {
      if (file.size() < offset + text.size()) file.resize(offset + text.size(), '\0');
      file.replace(offset, text.size(), text);
    }
    CMetaDataRecord r;
    r.EquipmentType = make;
    r.ReadMakerNote(U(file), file.size(), at, false, 0);
    return r;
  };
  // Tag 6 points at offset 200, so the text is found relative to the file and lands in Comment
  // with its label. Tag 9 has 4 characters, so they sit inline in the value field and become
  // Author.
  const CMetaDataRecord canon =
      note("Canon", "", {{0x0006, 2, 9, 200}, {0x0009, 2, 4, 'A' | 'n' << 8 | 'n' << 16}},
           {{200, std::string("IMG:JPEG\0", 9)}});
  EXPECT_EQ(canon.Comment, "CanonImageType: IMG:JPEG\n");
  EXPECT_EQ(canon.Author, "Ann");
  // An eight-byte lead precedes this directory. Its 8-character entry at 220 is appended to
  // Comment with a label and newline.
  const CMetaDataRecord olympus =
      note("OLYMPUS IMAGING", std::string("OLYMP\0\1\0", 8), {{0x0209, 2, 8, 220}}, {{220, "CAM-7000"}});
  EXPECT_EQ(olympus.Comment, "Camera ID: CAM-7000\n");
  // A 3-byte lead with a short inline entry leaves EquipmentModel empty.
  const CMetaDataRecord kodak = note("Kodak", "KDK", {{0x0028, 2, 4, 'Z' | '1' << 8}}, {});
  EXPECT_EQ(kodak.EquipmentModel, "");
}

TEST(MetadataWriters, DateTimeText) {
  CMetaDataRecord r;
  // All-zero fields still fill the fixed "YYYY:MM:DD HH:MM:SS" pattern.
  EXPECT_EQ(r.DateTimeText(), "0000:00:00 00:00:00");
  r.Year = 2009, r.Month = 7, r.Day = 4, r.Hour = 8, r.Minute = 5, r.Second = 0;
  EXPECT_EQ(r.DateTimeText(), "2009:07:04 08:05:00");
  // The year works out to -12768, with month 123 and second -5. The text must keep its 19
  // characters even when fields are out of range.
  r.Year = 20000 - 65536 + 65536 / 2, r.Month = 123, r.Second = -5;
  EXPECT_EQ(r.DateTimeText().size(), 19u);
}

// The record readers of a file (the camera-raw check, the picture layer's property items, the header
// readers) share one read of it: the file is opened once.
TEST(MetadataRead, AFileIsOpenedOnceForAllItsReaders) {
  // KOA_MISSING_TOOL is used when either external tool is absent.
  if (!HaveTool("convert") || !HaveTool("exiftool"))
    KOA_MISSING_TOOL("ImageMagick or exiftool is not installed");
  std::string tmpl = (std::filesystem::temp_directory_path() / "koa-meta-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string jpg = tmpl + "/p.jpg", tif = tmpl + "/p.tif";
  ASSERT_EQ(RunTool({"convert", "-size", "16x8", "xc:red", "-quality", "90", jpg}), 0);
  ASSERT_EQ(RunTool({"convert", "-size", "16x8", "xc:red", tif}), 0);
  for (const std::string& path : {jpg, tif})
    ASSERT_EQ(RunTool({"exiftool", "-q", "-overwrite_original", "-Artist=Ann", "-Model=EOS 5D", path}), 0);
  for (const std::string& path : {jpg, tif}) {
    SCOPED_TRACE(path);
    // Non-blocking, so the read loop below ends when the queue is empty instead of waiting.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Close events are watched as well, so two opens in a row are not merged into one queued
    // event.
    ASSERT_GE(inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE), 0);
    CMetaDataRecord r;
    ASSERT_TRUE(r.ReadFromFile(path));
    EXPECT_EQ(r.Author, "Ann");
    EXPECT_EQ(r.EquipmentModel, "EOS 5D");
    // The kernel queued an event for each open and close as it happened (closes are watched too: the
    // kernel merges an event with the one before it when they are the same).
    int opens = 0;
    // Events vary in length: each is the fixed header plus len name bytes, so the loop steps by
    // both.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
    }
    close(fd);
    // More than one open means some reader reopened the file instead of sharing the first read.
    EXPECT_EQ(opens, 1);
  }
  std::filesystem::remove_all(tmpl);
}

// A picture's metadata is read from its tables: of a JPEG and a TIFF with none of their pages in
// memory before, the pixels stay on the disk.
TEST(MetadataRead, OnlyTheTablesAreRead) {
  // This test is skipped with GTEST_SKIP when ImageMagick or exiftool is missing.
  if (!HaveTool("convert") || !HaveTool("exiftool")) GTEST_SKIP() << "needs ImageMagick and exiftool";
  std::string tmpl = (std::filesystem::temp_directory_path() / "koa-meta-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string jpg = tmpl + "/p.jpg", tif = tmpl + "/p.tif";
  ASSERT_EQ(RunTool({"convert", "-size", "900x700", "plasma:red-blue", "-quality", "98", jpg}), 0);
  // An uncompressed 1200x900 TIFF makes pixel data most of the file, so reading it would push the
  // resident share well past the limit.
  ASSERT_EQ(RunTool({"convert", "-size", "1200x900", "gradient:red-blue", "-compress", "None", tif}), 0);
  for (const std::string& path : {jpg, tif})
    ASSERT_EQ(RunTool({"exiftool", "-q", "-overwrite_original", "-Artist=Ann", "-Model=EOS 5D", path}), 0);
  for (const std::string& path : {jpg, tif}) {
    SCOPED_TRACE(path);
    koa::pictureio::testing::LetGoOfPages(path);
    // The file's pages must first be out of the page cache; otherwise the later measure would
    // prove nothing.
    ASSERT_LT(koa::pictureio::testing::ResidentShare(path), 0.1) << "the file's pages were not let go";
    CMetaDataRecord r;
    ASSERT_TRUE(r.ReadFromFile(path));
    EXPECT_EQ(r.Author, "Ann");
    EXPECT_EQ(r.EquipmentModel, "EOS 5D");
    // At most a quarter of the file's pages may come in, which allows for the tables and
    // read-ahead around them.
    EXPECT_LT(koa::pictureio::testing::ResidentShare(path), 0.25);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
