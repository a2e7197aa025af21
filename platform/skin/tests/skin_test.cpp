/*
 * Tests the stored skin and how TspSkinData uses it. TspSkinArchive packs named entries into one
 * compressed stream, and Unpack refuses any malformed or oversized stream with ESkinError. The
 * default stored skin is loaded through TspCompressedStoredSkin and checked for the records and
 * pictures the windows need, and byte for byte against the skin folder. The last test attaches a
 * TspSkinComponent client: a skin that fails to load must leave the old one in place, and
 * destroying either the stored skin or the container must clear the references to it.
 */
#include "platform/skin/skin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cstring>

#include "platform/skin/skinctrls.h"

namespace koa::skin {
namespace {

std::string SourceDir() {
  return KOA_SKIN_SOURCE_DIR;
}

// Encodes a value as four little-endian bytes, the form the archive's counts and lengths take in
// the cases below: Le32(1) gives 01 00 00 00.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Compresses raw archive bytes the way a stored skin is compressed.
std::string Stored(const std::string& raw) {
  QByteArray c = qCompress(QByteArray(raw.data(), static_cast<qsizetype>(raw.size())), 9);
  // qCompress puts a four-byte uncompressed length in front of the zlib data. Dropping it leaves
  // only the zlib stream, which is what Unpack reads.
  const QByteArray stream = c.mid(4);  // without Qt's length prefix
  return std::string(stream.constData(), static_cast<std::size_t>(stream.size()));
}

TEST(StoredSkin, PacksAndUnpacksEntries) {
  TspSkinArchive a;
  a.entries.push_back({"skin.ini", "[SKINCONTROLS]\ncount=0\n"});
  // The embedded NUL checks that entry data is kept as binary, not cut at the first zero.
  a.entries.push_back({"pic.png", std::string("\x89PNG\0\x01", 6)});
  std::string stored = a.Pack();
  TspSkinArchive b = TspSkinArchive::Unpack(stored.data(), stored.size());
  ASSERT_EQ(b.entries.size(), 2u);
  // Find matches names without regard to case.
  EXPECT_EQ(b.Find("SKIN.INI")->data, a.entries[0].data);
  EXPECT_EQ(b.Find("pic.png")->data, a.entries[1].data);
}

TEST(StoredSkin, MalformedInputIsRefusedWithoutHugeAllocations) {
  const std::string magic = "KOASKIN1";
  struct Case {
    const char* what;
    std::string stored;
  };
  // As the cases show, the stream holds the magic, a 32-bit entry count, then for each entry a
  // 16-bit name length, the name and a 32-bit data length. Each case breaks one part and must be
  // refused before anything is allocated from the bad length.
  const Case cases[] = {
      {"not zlib", "garbage bytes"},
      {"empty", ""},
      {"wrong magic", Stored("KOASKIN2" + Le32(0))},
      {"too many entries", Stored(magic + Le32(0x7FFFFFFF))},
      {"entry longer than the data",
       Stored(magic + Le32(1) + std::string("\x01\x00", 2) + "a" + Le32(0xFFFFFFF0))},
      {"name cut short", Stored(magic + Le32(1) + std::string("\x09\x00", 2) + "ab")},
      {"bytes after the last entry", Stored(magic + Le32(0) + "x")},
      {"truncated stream", Stored(magic + Le32(0)).substr(0, 6)},
  };
  for (const Case& c : cases)
    EXPECT_THROW(TspSkinArchive::Unpack(c.stored.data(), c.stored.size()), ESkinError) << c.what;
  // A stream that inflates past the limit is stopped.
  std::string big(TspSkinArchive::kMaxInflated + 1024, '\0');
  std::string bomb = Stored(big);
  EXPECT_THROW(TspSkinArchive::Unpack(bomb.data(), bomb.size()), ESkinError);
}

// Reads the program's own record of the form shadow, as the form shadow does.
class ShadowRecord : public TspDataSkinCustomControl {
 public:
  explicit ShadowRecord(const std::string& id) : TspDataSkinCustomControl(id) {
    AddField("FormImageIndex", &image, -1);
    AddField("LeftSpacing", &left);
    AddField("BottomSpacing", &bottom);
  }
  int image = -1, left = 0, bottom = 0;
};

TEST(DefaultSkin, CarriesWhatTheWindowsAskFor) {
  // Registering formshadow makes the FormShadow entry load as a ShadowRecord, which the
  // dynamic_cast below needs.
  TspSkinRecordTypes::Instance().Register<ShadowRecord>("formshadow", "slider", "slider");
  TspCompressedStoredSkin stored(nullptr);
  stored.LoadFromCompressedFile(DefaultStoredSkinPath());
  TspSkinData data(nullptr);
  // Setting the stored skin loads it straight away, so the records can be queried at once.
  data.SetCompressedStoredSkin(&stored);
  for (const char* name :
       {"button", "resizebutton", "checkbox", "stdlabel", "panel", "bevel", "combobox", "listbox",
        "vscrollbar", "hscrollbar", "gauge", "edit", "treeview", "listview", "FormShadow", "FormNoShadow"})
    EXPECT_GE(data.GetControlIndex(name), 0) << name;
  auto* shadow = dynamic_cast<ShadowRecord*>(data.GetControl("FormShadow"));
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->PictureIndex, 15);
  EXPECT_EQ(shadow->image, 14);
  EXPECT_EQ(shadow->SkinRect, (TRect{0, 0, 195, 213}));
  EXPECT_EQ(shadow->LTPoint, (TPoint{60, 60}));
  EXPECT_EQ(shadow->RBPoint, (TPoint{130, 150}));
  EXPECT_EQ(shadow->left, 33);
  EXPECT_EQ(shadow->bottom, 33);
  // The shadow entry sits at index 82 of the stored control list, written as name:kind.
  EXPECT_EQ(data.Ini().ReadString("SKINCONTROLS", "82", ""), "FormShadow:formshadow");
  EXPECT_EQ(data.Ini().ReadInteger("SKINCONTROLS", "count", 0), 126);
  // Pictures 14 to 17 all have the 195 by 213 size of the shadow's SkinRect.
  for (int i = 14; i <= 17; ++i) {
    TBitmap* p = data.Pictures(i);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p->Width(), 195);
    EXPECT_EQ(p->Height(), 213);
    EXPECT_EQ(p->PixelFormat(), koa::vcl::pf24bit);
  }
  // The mask is opaque over the form and clear at the outer edge.
  EXPECT_EQ(data.Pictures(15)->Pixel(97, 106), koa::vcl::RGB(255, 255, 255));
  EXPECT_EQ(data.Pictures(15)->Pixel(0, 0), koa::vcl::RGB(0, 0, 0));
}

TEST(DefaultSkin, StoredSkinMatchesTheSkinFolder) {
  const std::string folder = SourceDir() + "/resources/skin/default";
  QFile f(DefaultStoredSkinPath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray bytes = f.readAll();
  TspSkinArchive a = TspSkinArchive::Unpack(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  QDir dir(QString::fromStdString(folder));
  const QStringList files = dir.entryList(QDir::Files);
  // The archive must hold exactly one entry per file in the folder, and each entry must be
  // byte-identical to its file.
  ASSERT_EQ(static_cast<std::size_t>(files.size()), a.entries.size());
  for (const QString& name : files) {
    QFile in(dir.filePath(name));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray want = in.readAll();
    const auto* e = a.Find(name.toStdString());
    ASSERT_NE(e, nullptr) << name.toStdString();
    EXPECT_EQ(e->data, std::string(want.constData(), static_cast<std::size_t>(want.size())))
        << name.toStdString();
  }
  // The folder loads the same way.
  TspSkinData data(nullptr);
  data.LoadFromFile(folder + "/skin.ini");
  // Loading skin.ini from the folder reads its pictures from the files beside it.
  EXPECT_EQ(data.PictureCount(), 18);
}

class Client : public TspSkinComponent {
 public:
  using TspSkinComponent::TspSkinComponent;
  int changes = 0;
  // Counts how often the container reports a skin change.
  void ChangeSkinData() override { ++changes; }
};

TEST(SkinData, BadSkinKeepsTheOldOneAndReferencesAreDropped) {
  TspSkinData data(nullptr);
  auto* stored = new TspCompressedStoredSkin(nullptr);
  stored->LoadFromCompressedFile(DefaultStoredSkinPath());
  Client client(nullptr);
  // The client is attached before any skin is set, so the load below is its first notification.
  client.SetSkinData(&data);
  data.SetCompressedStoredSkin(stored);
  EXPECT_EQ(client.changes, 1);
  const int records = data.ControlCount();
  // A skin whose picture is missing or unreadable leaves everything as it was.
  TspSkinArchive bad;
  bad.entries.push_back({"skin.ini", "[PICTURES]\ncount=2\n0=a.png\n1=b.png\n[SKINCONTROLS]\ncount=0\n"});
  bad.entries.push_back({"a.png", "not a picture"});
  TspCompressedStoredSkin bad_stored(nullptr);
  bad_stored.SetCompressedData(bad.Pack());
  // b.png is missing and a.png cannot be decoded, so the load throws. No record is replaced and
  // the client is not notified.
  EXPECT_THROW(data.LoadCompressedStoredSkin(&bad_stored), ESkinError);
  EXPECT_EQ(data.ControlCount(), records);
  EXPECT_EQ(client.changes, 1);
  // The stored skin goes first, as the common data module frees it: the container forgets it.
  delete stored;
  EXPECT_EQ(data.CompressedStoredSkin(), nullptr);
  EXPECT_EQ(data.ControlCount(), records);
  {
    TspSkinData gone(nullptr);
    // When this container goes out of scope it must clear the client's reference to it.
    client.SetSkinData(&gone);
  }
  EXPECT_EQ(client.SkinData(), nullptr);
}

}  // namespace
}  // namespace koa::skin
