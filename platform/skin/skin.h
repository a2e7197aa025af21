// The skin container and its stored skin.
//
// A skin is an ini text (the skin's sections, "PICTURES" naming its pictures in index order and
// "SKINCONTROLS" listing its records as "IDName:typeword") plus the pictures. It loads from a
// folder (the ini file and the pictures beside it) or from a stored skin: one zlib stream holding
// the ini and the pictures as named entries. Every size in a stored skin is checked against what
// is left and against fixed limits before anything is allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/skin/inifiles.h"
#include "platform/skin/records.h"
#include "platform/vcl/classes.h"
#include "platform/vcl/graphics.h"

namespace koa::skin {

using koa::vcl::TBitmap;
using koa::vcl::TComponent;
using koa::vcl::TNotifyEvent;
using koa::vcl::TOperation;

class ESkinError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries of an unpacked stored skin, by name.
struct TspSkinArchive {
  struct Entry {
    std::string name;
    std::string data;
  };
  std::vector<Entry> entries;
  const Entry* Find(const std::string& name) const;  // case-insensitive

  static constexpr std::uint64_t kMaxInflated = 64ull << 20;
  static constexpr std::uint32_t kMaxEntries = 4096;
  // Packs into the stored form (zlib stream of the archive layout).
  std::string Pack() const;
  // Unpacks a stored skin; throws ESkinError on anything malformed or over the limits.
  static TspSkinArchive Unpack(const void* data, std::size_t size);
};

// A stored skin: the compressed bytes and the name of the skin's ini entry.
class TspCompressedStoredSkin : public TComponent {
 public:
  explicit TspCompressedStoredSkin(TComponent* AOwner);
  std::string FileName = "skin.ini";
  bool Empty() const { return data_.empty(); }
  const std::string& CompressedData() const { return data_; }
  void SetCompressedData(std::string data) { data_ = std::move(data); }
  // Reads the compressed bytes from a file or a Qt resource path (":/...").
  void LoadFromCompressedFile(const std::string& path);
  // Packs a skin folder (its ini and the pictures it names) into this stored skin.
  void LoadFromSkinFolder(const std::string& ini_path);

 private:
  std::string data_;
};

class TspSkinData;

// Anything that draws with a skin container's records and follows its skin changes.
class TspSkinClient {
 public:
  virtual ~TspSkinClient() = default;
  // Called when the container loads or clears its skin.
  virtual void ChangeSkinData() {}
};

// A component that draws with a skin container's records; it follows the container's skin changes
// and forgets the container when that goes away.
class TspSkinComponent : public TComponent, public TspSkinClient {
 public:
  explicit TspSkinComponent(TComponent* AOwner);
  ~TspSkinComponent() override;
  TspSkinData* SkinData() const { return skin_data_; }
  virtual void SetSkinData(TspSkinData* Value);
  void ChangeSkinData() override {}

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  TspSkinData* skin_data_ = nullptr;
};

// The skin container: the skin's ini, its pictures and its records.
class TspSkinData : public TComponent {
 public:
  explicit TspSkinData(TComponent* AOwner);
  ~TspSkinData() override;

  bool SkinnableForm = true;
  bool EnableSkinEffects = true;
  int SkinIndex = 0;

  TspCompressedStoredSkin* CompressedStoredSkin() const { return stored_; }
  // Sets the stored skin and loads it (null clears the skin).
  void SetCompressedStoredSkin(TspCompressedStoredSkin* Value);
  void LoadCompressedStoredSkin(TspCompressedStoredSkin* Value);
  // Loads a skin from its ini file; the pictures are read from the same folder.
  void LoadFromFile(const std::string& ini_path);
  // Writes the skin's ini text (its sections, then SKINCONTROLS and every record).
  void SaveToCustomIniFile(TCustomIniFile* IniFile);
  void ClearAll();
  bool Empty() const { return controls_.empty() && pictures_.empty(); }

  void ReadCtrls(TCustomIniFile* IniFile);
  void WriteCtrls(TCustomIniFile* IniFile);

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TspDataSkinControl* Controls(int index) const;
  // Index of the record named Name (case-insensitive), or -1.
  int GetControlIndex(const std::string& Name) const;
  TspDataSkinControl* GetControl(const std::string& Name) const;

  int PictureCount() const { return static_cast<int>(pictures_.size()); }
  // The picture at an index, or null (also for an index out of range).
  TBitmap* Pictures(int index) const;
  const TMemIniFile& Ini() const { return ini_; }

  void AddClient(TspSkinClient* c);
  void RemoveClient(TspSkinClient* c);
  TNotifyEvent OnChangeSkin;

  // Pictures larger than this (in either direction) are refused.
  static constexpr int kMaxPictureSide = 8192;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void LoadArchive(const TspSkinArchive& archive, const std::string& ini_name);
  void SkinChanged();
  TspCompressedStoredSkin* stored_ = nullptr;
  TMemIniFile ini_;
  std::vector<std::unique_ptr<TspDataSkinControl>> controls_;
  std::vector<std::unique_ptr<TBitmap>> pictures_;
  std::vector<std::string> picture_names_;
  std::vector<TspSkinClient*> clients_;
};

}  // namespace koa::skin
