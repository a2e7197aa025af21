// Ini files: the abstract ini object skin records read and write, and the in-memory ini the skin
// container loads its skin text into. Section and key names compare without regard to case and
// keep their order of first appearance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/classes.h"

namespace koa::skin {

using koa::vcl::TStrings;

class TCustomIniFile : public koa::vcl::TObject {
 public:
  virtual std::string ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const = 0;
  virtual void WriteString(const std::string& Section, const std::string& Ident,
                           const std::string& Value) = 0;
  // Decimal, or hexadecimal after 0x / 0X / $; anything else (or out of the 32-bit range) gives Default.
  virtual int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
  virtual void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
  // "0" is false, any other integer true; text that is no number gives Default.
  virtual bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
  virtual void WriteBool(const std::string& Section, const std::string& Ident, bool Value);
  virtual bool SectionExists(const std::string& Section) const = 0;
  virtual bool ValueExists(const std::string& Section, const std::string& Ident) const = 0;
  virtual void ReadSection(const std::string& Section, TStrings* Idents) const = 0;
  virtual void ReadSections(TStrings* Sections) const = 0;
  virtual void EraseSection(const std::string& Section) = 0;
  virtual void DeleteKey(const std::string& Section, const std::string& Ident) = 0;
  virtual void UpdateFile() {}
};

// Reads integers as the ini object does; false when text is not a number.
bool ParseIniInteger(const std::string& text, int& value);

class TMemIniFile : public TCustomIniFile {
 public:
  // An empty file name keeps the ini in memory only. A file that exists is read (UTF-8 text).
  explicit TMemIniFile(const std::string& FileName = {});
  ~TMemIniFile() override;

  std::string ReadString(const std::string& Section, const std::string& Ident,
                         const std::string& Default) const override;
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) override;
  bool SectionExists(const std::string& Section) const override;
  bool ValueExists(const std::string& Section, const std::string& Ident) const override;
  void ReadSection(const std::string& Section, TStrings* Idents) const override;
  void ReadSections(TStrings* Sections) const override;
  void EraseSection(const std::string& Section) override;
  void DeleteKey(const std::string& Section, const std::string& Ident) override;
  // Writes the text to the file name (through a temporary file renamed into place); throws
  // std::runtime_error when it cannot.
  void UpdateFile() override;

  // The whole text: "[section]" lines and "key=value" lines.
  void SetText(const std::string& text);
  std::string Text() const;
  void Clear();
  const std::string& FileName() const { return file_name_; }

  // Text larger than this is refused (std::length_error) before it is parsed.
  static constexpr std::size_t kMaxText = 64u << 20;

 private:
  struct Key {
    std::string name;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;
  };
  const Section* Find(const std::string& name) const;
  Section* Find(const std::string& name);
  std::string file_name_;
  std::vector<Section> sections_;
};

}  // namespace koa::skin
