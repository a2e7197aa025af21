/*
 * Moves a skin between a folder on disk, a compressed stored form and the in-memory skin
 * container. A folder skin is one ini file plus the pictures its PICTURES section lists. It is
 * packed into an archive of named entries and zlib-compressed. Unpack inflates that archive under
 * size and count limits and checks every length. TspSkinData decodes every picture of an unpacked
 * archive aside, then swaps in the new ini, pictures and records and tells its registered clients.
 * Client components, and the container's link to its stored skin, drop their pointers through free
 * notifications.
 */
#include "platform/skin/skin.h"

#include <zlib.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>
#include <algorithm>
#include <cstring>

namespace koa::skin {

using koa::vcl::SameText;

namespace {

// Archive layout before compression, all little-endian: these 8 bytes, a U32 entry count, then for
// each entry a U16 name length, the name, a U32 data length and the data. One entry named "a.ini"
// holding 3 bytes packs to 8+4+2+5+4+3 = 26 bytes.
constexpr char kMagic[8] = {'K', 'O', 'A', 'S', 'K', 'I', 'N', '1'};

// Takes 32 bits but writes only the low two bytes. Pack refuses names whose length needs more.
void PutU16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bounds-checked little-endian reader over the inflated archive.
class Reader {
 public:
  // Holds a reference, so a Reader must not outlive the string it reads.
  Reader(const std::string& d) : d_(d) {}
  std::uint32_t U16() {
    return static_cast<std::uint32_t>(Byte()) | (static_cast<std::uint32_t>(Byte()) << 8);
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return v;
  }
  std::string Bytes(std::uint64_t n) {
    // Compares n with the bytes left instead of computing pos_+n, so a huge length from damaged
    // data cannot wrap around.
    if (n > d_.size() - pos_) throw ESkinError("Stored skin is truncated");
    std::string r = d_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return r;
  }
  bool AtEnd() const { return pos_ == d_.size(); }

 private:
  unsigned char Byte() {
    // Every multi-byte read goes through here, so reading past the end throws instead of indexing
    // outside d_.
    if (pos_ >= d_.size()) throw ESkinError("Stored skin is truncated");
    return static_cast<unsigned char>(d_[pos_++]);
  }
  const std::string& d_;
  std::size_t pos_ = 0;
};

std::string Inflate(const void* data, std::size_t size) {
  // Zero-initialising sets zalloc, zfree and opaque to null, so zlib uses its default allocator.
  // inflateInit expects a zlib-wrapped stream.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw ESkinError("Cannot start decompression");
  std::string out;
  char buf[64 * 1024];
  const unsigned char* in = static_cast<const unsigned char*>(data);
  std::size_t left = size;
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && left > 0) {
      // avail_in is a uInt, so input larger than 1 GiB is fed in slices.
      uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = chunk;
      in += chunk;
      left -= chunk;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw ESkinError("Stored skin is not a valid zlib stream");
    }
    // Each round appends what inflate produced. Memory can therefore grow by at most one 64 KiB
    // buffer past the cap before the check below throws.
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (out.size() > TspSkinArchive::kMaxInflated) {
      inflateEnd(&zs);
      throw ESkinError("Stored skin is larger than allowed");
    }
    // The stream is unfinished, no input is left, and inflate stopped with room still free in buf.
    // It has nothing more to work with, so the data ended early.
    if (rc != Z_STREAM_END && zs.avail_in == 0 && left == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw ESkinError("Stored skin is truncated");
    }
  } while (rc != Z_STREAM_END);
  // Releases zlib's state. Each throw after inflateInit above also releases it first.
  inflateEnd(&zs);
  return out;
}

std::string ReadWholeFile(const std::string& path, std::uint64_t limit) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) throw ESkinError("Cannot read " + path);
  // Checking size() first refuses an oversized file without reading it. The read then takes at
  // most limit+1 bytes and is checked again, which catches a file that grew or reported a wrong
  // size.
  if (static_cast<std::uint64_t>(f.size()) > limit) throw ESkinError("File too large: " + path);
  QByteArray d = f.read(static_cast<qint64>(limit) + 1);
  if (static_cast<std::uint64_t>(d.size()) > limit) throw ESkinError("File too large: " + path);
  return std::string(d.constData(), static_cast<std::size_t>(d.size()));
}

std::unique_ptr<TBitmap> DecodePicture(const std::string& name, const std::string& bytes) {
  // fromRawData wraps the bytes without copying them, so they must stay alive until decoding
  // finishes, which happens within this function.
  QByteArray ba = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QImage img;
  {
    QImageReader reader;
    QBuffer buffer(&ba);
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
    // size() comes from the image header, so an oversized picture is refused before its pixels are
    // decoded. A format that reports no size gives an invalid QSize and is checked after decoding
    // instead.
    QSize s = reader.size();
    if (s.isValid() &&
        (s.width() > TspSkinData::kMaxPictureSide || s.height() > TspSkinData::kMaxPictureSide))
      throw ESkinError("Skin picture too large: " + name);
    img = reader.read();
  }
  if (img.isNull()) throw ESkinError("Cannot read the skin picture " + name);
  if (img.width() > TspSkinData::kMaxPictureSide || img.height() > TspSkinData::kMaxPictureSide)
    throw ESkinError("Skin picture too large: " + name);
  auto b = std::make_unique<TBitmap>();
  b->Assign(img);
  return b;
}

}  // namespace

const TspSkinArchive::Entry* TspSkinArchive::Find(const std::string& name) const {
  // Case-insensitive; the first matching entry wins.
  for (auto& e : entries)
    if (SameText(e.name, name)) return &e;
  return nullptr;
}

std::string TspSkinArchive::Pack() const {
  std::string raw(kMagic, sizeof(kMagic));
  PutU32(raw, static_cast<std::uint32_t>(entries.size()));
  for (auto& e : entries) {
    // Name lengths are stored in 16 bits, so a longer name is refused rather than written with a
    // cut-off length.
    if (e.name.size() > 0xFFFF) throw ESkinError("Entry name too long");
    PutU16(raw, static_cast<std::uint32_t>(e.name.size()));
    raw += e.name;
    PutU32(raw, static_cast<std::uint32_t>(e.data.size()));
    raw += e.data;
  }
  // compressBound gives the worst-case output size. compress2 writes the real size back into cap,
  // and the string is cut to that size.
  uLongf cap = compressBound(static_cast<uLong>(raw.size()));
  std::string out(cap, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw ESkinError("Cannot compress the skin");
  out.resize(cap);
  return out;
}

TspSkinArchive TspSkinArchive::Unpack(const void* data, std::size_t size) {
  std::string raw = Inflate(data, size);
  // The magic is checked before parsing, so other zlib data is refused as not being a skin.
  if (raw.size() < sizeof(kMagic) || std::memcmp(raw.data(), kMagic, sizeof(kMagic)) != 0)
    throw ESkinError("Not a stored skin");
  Reader r(raw);
  r.Bytes(sizeof(kMagic));
  std::uint32_t count = r.U32();
  // The count is capped before the loop, so a damaged count cannot drive a huge loop. Each length
  // inside an entry is still bounded by Bytes.
  if (count > kMaxEntries) throw ESkinError("Stored skin has too many entries");
  TspSkinArchive a;
  for (std::uint32_t i = 0; i < count; ++i) {
    Entry e;
    e.name = r.Bytes(r.U16());
    e.data = r.Bytes(r.U32());
    a.entries.push_back(std::move(e));
  }
  if (!r.AtEnd()) throw ESkinError("Stored skin has bytes after its last entry");
  return a;
}

// ---- TspCompressedStoredSkin ----

TspCompressedStoredSkin::TspCompressedStoredSkin(TComponent* AOwner) : TComponent(AOwner) {}

void TspCompressedStoredSkin::LoadFromCompressedFile(const std::string& path) {
  // Keeps the file's bytes as they are, still compressed. Nothing is checked until TspSkinData
  // unpacks them.
  data_ = ReadWholeFile(path, TspSkinArchive::kMaxInflated);
}

void TspCompressedStoredSkin::LoadFromSkinFolder(const std::string& ini_path) {
  TspSkinArchive a;
  // The ini is stored under its bare file name, which is kept in FileName so that LoadArchive can
  // find the entry.
  std::string text = ReadWholeFile(ini_path, TMemIniFile::kMaxText);
  TMemIniFile ini;
  ini.SetText(text);
  QString dir = QFileInfo(QString::fromStdString(ini_path)).absolutePath();
  FileName = QFileInfo(QString::fromStdString(ini_path)).fileName().toStdString();
  a.entries.push_back({FileName, text});
  // Pictures are listed as PICTURES keys "0" to count-1. A missing or negative count packs only
  // the ini.
  const int n = ini.ReadInteger("PICTURES", "count", 0);
  for (int i = 0; i < n; ++i) {
    std::string name = ini.ReadString("PICTURES", std::to_string(i), "");
    // Empty names are skipped, and so are names already in the archive (compared
    // case-insensitively), so each file is stored once.
    if (name.empty() || a.Find(name)) continue;
    a.entries.push_back({name, ReadWholeFile((dir + "/" + QString::fromStdString(name)).toStdString(),
                                             TspSkinArchive::kMaxInflated)});
  }
  data_ = a.Pack();
}

// ---- TspSkinComponent ----

TspSkinComponent::TspSkinComponent(TComponent* AOwner) : TComponent(AOwner) {}

TspSkinComponent::~TspSkinComponent() {
  // Unregisters so that the container never calls ChangeSkinData on a destroyed client.
  if (skin_data_) skin_data_->RemoveClient(this);
}

void TspSkinComponent::SetSkinData(TspSkinData* Value) {
  if (Value == skin_data_) return;
  // The old container first loses this client and its free notification, then the new one gets
  // both. With null, the component ends up unlinked.
  if (skin_data_) {
    skin_data_->RemoveClient(this);
    skin_data_->RemoveFreeNotification(this);
  }
  skin_data_ = Value;
  if (Value) {
    Value->FreeNotification(this);
    Value->AddClient(this);
  }
}

void TspSkinComponent::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The container is being destroyed, so only the pointer is dropped. The container does not call
  // its clients from its destructor.
  if (Operation == koa::vcl::opRemove && AComponent == skin_data_) skin_data_ = nullptr;
}

// ---- TspSkinData ----

TspSkinData::TspSkinData(TComponent* AOwner) : TComponent(AOwner) {}

TspSkinData::~TspSkinData() {
  // Clients forget this container through its free notification.
  clients_.clear();
}

void TspSkinData::AddClient(TspSkinClient* c) {
  // A client already listed is not added again, so it gets one ChangeSkinData per change.
  if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) clients_.push_back(c);
}

void TspSkinData::RemoveClient(TspSkinClient* c) {
  // Removes every copy of c; an unknown client is ignored.
  clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

void TspSkinData::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == koa::vcl::opRemove && AComponent == stored_) stored_ = nullptr;
}

void TspSkinData::SetCompressedStoredSkin(TspCompressedStoredSkin* Value) {
  if (Value == stored_) return;
  if (stored_) stored_->RemoveFreeNotification(this);
  stored_ = Value;
  if (Value) {
    Value->FreeNotification(this);
    // An empty stored skin is linked but not loaded. Setting null also leaves the current skin in
    // place, whereas LoadCompressedStoredSkin with null clears it.
    if (!Value->Empty()) LoadCompressedStoredSkin(Value);
  }
}

void TspSkinData::LoadCompressedStoredSkin(TspCompressedStoredSkin* Value) {
  if (!Value || Value->Empty()) {
    ClearAll();
    return;
  }
  const std::string& d = Value->CompressedData();
  // Unpack throws on bad data before LoadArchive runs, so the current skin stays loaded.
  LoadArchive(TspSkinArchive::Unpack(d.data(), d.size()), Value->FileName);
}

void TspSkinData::LoadFromFile(const std::string& ini_path) {
  // The folder is packed into a temporary stored skin and unpacked again, so it goes through the
  // same limits and checks as a stored skin.
  TspCompressedStoredSkin stored(nullptr);
  stored.LoadFromSkinFolder(ini_path);
  const std::string& d = stored.CompressedData();
  LoadArchive(TspSkinArchive::Unpack(d.data(), d.size()), stored.FileName);
}

void TspSkinData::LoadArchive(const TspSkinArchive& archive, const std::string& ini_name) {
  const auto* ini_entry = archive.Find(ini_name);
  if (!ini_entry) throw ESkinError("The stored skin has no " + ini_name);
  // Everything is built aside and swapped in at the end, so a bad skin leaves the old one.
  TMemIniFile ini;
  ini.SetText(ini_entry->data);
  std::vector<std::unique_ptr<TBitmap>> pictures;
  std::vector<std::string> names;
  const int n = ini.ReadInteger("PICTURES", "count", 0);
  // Negative counts, and counts above the archive's entry limit, are refused before any picture is
  // decoded.
  if (n < 0 || static_cast<std::uint32_t>(n) > TspSkinArchive::kMaxEntries)
    throw ESkinError("Bad picture count in " + ini_name);
  for (int i = 0; i < n; ++i) {
    std::string name = ini.ReadString("PICTURES", std::to_string(i), "");
    // Picture i must exist under the name given in key i. Records refer to pictures by index, so a
    // gap fails the whole load instead of shifting later pictures.
    const auto* e = name.empty() ? nullptr : archive.Find(name);
    if (!e) throw ESkinError("Skin picture " + std::to_string(i) + " (" + name + ") is missing");
    pictures.push_back(DecodePicture(name, e->data));
    names.push_back(name);
  }
  // Every picture is decoded by now. ClearAll may first notify clients that the skin is empty,
  // before the second notification at the end.
  ClearAll();
  // The text is parsed again into ini_, which ReadCtrls reads now and SaveToCustomIniFile copies
  // sections from later.
  ini_.SetText(ini_entry->data);
  pictures_ = std::move(pictures);
  picture_names_ = std::move(names);
  ReadCtrls(&ini_);
  SkinChanged();
}

void TspSkinData::ClearAll() {
  // Notifies only when there was something to clear, so clearing an empty container is silent.
  const bool had = !Empty();
  controls_.clear();
  pictures_.clear();
  picture_names_.clear();
  ini_.Clear();
  if (had) SkinChanged();
}

void TspSkinData::SkinChanged() {
  // Iterates a copy because ChangeSkinData may add or remove clients. The membership test skips
  // any client removed during the loop.
  auto clients = clients_;
  for (auto* c : clients)
    if (std::find(clients_.begin(), clients_.end(), c) != clients_.end()) c->ChangeSkinData();
  if (OnChangeSkin) OnChangeSkin(this);
}

void TspSkinData::ReadCtrls(TCustomIniFile* IniFile) {
  controls_.clear();
  // Each SKINCONTROLS key i holds "IDName:word". For example, "0=button1:button" builds a
  // TspDataSkinButtonControl whose keys are read from section button1.
  const int count = IniFile->ReadInteger("SKINCONTROLS", "count", 0);
  const auto& types = TspSkinRecordTypes::Instance();
  for (int i = 0; i < count && i < static_cast<int>(TspSkinArchive::kMaxEntries); ++i) {
    std::string v = IniFile->ReadString("SKINCONTROLS", std::to_string(i), "");
    // The value is split at the first colon, so the name holds no colon and the word keeps any
    // later ones. Values without a colon, and unknown words, are skipped, so fewer records than
    // count may result.
    std::size_t colon = v.find(':');
    if (colon == std::string::npos) continue;
    std::string id = v.substr(0, colon);
    std::string word = v.substr(colon + 1);
    auto rec = types.Create(word, id);
    if (!rec) continue;
    rec->LoadFromFile(IniFile);
    controls_.push_back(std::move(rec));
  }
}

void TspSkinData::WriteCtrls(TCustomIniFile* IniFile) {
  IniFile->EraseSection("SKINCONTROLS");
  // Records are renumbered from 0 in list order, so entries skipped while reading leave no gaps.
  IniFile->WriteInteger("SKINCONTROLS", "count", ControlCount());
  const auto& types = TspSkinRecordTypes::Instance();
  for (int i = 0; i < ControlCount(); ++i) {
    TspDataSkinControl* r = controls_[static_cast<std::size_t>(i)].get();
    IniFile->WriteString("SKINCONTROLS", std::to_string(i), r->IDName + ":" + types.WordOf(r));
    // Each record erases its own section and rewrites it.
    r->SaveToFile(IniFile);
  }
}

void TspSkinData::SaveToCustomIniFile(TCustomIniFile* IniFile) {
  koa::vcl::TStringList sections, keys;
  ini_.ReadSections(&sections);
  for (int s = 0; s < sections.Count(); ++s) {
    const std::string& sec = sections[s];
    // Sections of the loaded ini other than SKINCONTROLS and the records' own sections (matched
    // case-insensitively) are copied as they were, including PICTURES. Record sections come from
    // WriteCtrls instead.
    if (SameText(sec, "SKINCONTROLS") || GetControlIndex(sec) >= 0) continue;
    // Erasing first keeps keys already in the target from mixing with the copied ones.
    IniFile->EraseSection(sec);
    ini_.ReadSection(sec, &keys);
    for (int k = 0; k < keys.Count(); ++k)
      IniFile->WriteString(sec, keys[k], ini_.ReadString(sec, keys[k], ""));
  }
  WriteCtrls(IniFile);
}

TspDataSkinControl* TspSkinData::Controls(int index) const {
  // Out-of-range indexes, including the -1 from GetControlIndex, give null.
  if (index < 0 || index >= ControlCount()) return nullptr;
  return controls_[static_cast<std::size_t>(index)].get();
}

int TspSkinData::GetControlIndex(const std::string& Name) const {
  // Case-insensitive; the first record with the name wins.
  for (int i = 0; i < ControlCount(); ++i)
    if (SameText(controls_[static_cast<std::size_t>(i)]->IDName, Name)) return i;
  return -1;
}

TspDataSkinControl* TspSkinData::GetControl(const std::string& Name) const {
  return Controls(GetControlIndex(Name));
}

TBitmap* TspSkinData::Pictures(int index) const {
  // Out-of-range indexes give null.
  if (index < 0 || index >= PictureCount()) return nullptr;
  return pictures_[static_cast<std::size_t>(index)].get();
}

}  // namespace koa::skin
