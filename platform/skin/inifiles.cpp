/*
 * Implements ini reading and writing. ParseIniInteger underlies ReadInteger and ReadBool.
 * TMemIniFile keeps its sections, and each section's keys, in vectors in order of first
 * appearance, and finds them by linear case-insensitive search with SameText. SetText parses text
 * into these vectors, Text serializes them, the constructor loads a named file through SetText,
 * and UpdateFile writes Text back through QSaveFile.
 */
#include "platform/skin/inifiles.h"

#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace koa::skin {

using koa::vcl::SameText;

namespace {
// Trailing '\r' is also dropped, so a CRLF line loses its carriage return. A leading '\r' is kept.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}
}  // namespace

// Examples: "$FF" gives 255, "-0x10" gives -16, and "0xFFFFFFFF" gives 4294967295, which becomes
// -1. Decimal "2147483648" fails, as do "+", "0x" and "1 2".
bool ParseIniInteger(const std::string& raw, int& value) {
  std::string t = Trim(raw);
  if (t.empty()) return false;
  bool neg = false;
  std::size_t i = 0;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  // "0" alone stays decimal, because a hex prefix needs a character after the zero.
  if (t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (t.size() > i && t[i] == '$') {
    base = 16;
    i += 1;
  }
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
    // The cap stops a long digit string from overflowing long long. Anything above 32 bits fails
    // right away.
    if (v > 0xFFFFFFFFLL) return false;
  }
  if (neg) v = -v;
  // Hexadecimal text names the 32 bits (0xFFFFFFFF is -1); decimal must fit the signed range.
  if (base == 16 && !neg && v > INT_MAX) v -= 0x100000000LL;
  if (v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

int TCustomIniFile::ReadInteger(const std::string& s, const std::string& k, int def) const {
  int v;
  // A missing key reads as "", which does not parse, so Default is returned.
  return ParseIniInteger(ReadString(s, k, std::string()), v) ? v : def;
}

void TCustomIniFile::WriteInteger(const std::string& s, const std::string& k, int v) {
  WriteString(s, k, std::to_string(v));
}

bool TCustomIniFile::ReadBool(const std::string& s, const std::string& k, bool def) const {
  int v;
  // Any spelling of zero, such as "0" or "0x0", reads false.
  return ParseIniInteger(ReadString(s, k, std::string()), v) ? v != 0 : def;
}

void TCustomIniFile::WriteBool(const std::string& s, const std::string& k, bool v) {
  WriteString(s, k, v ? "1" : "0");
}

TMemIniFile::TMemIniFile(const std::string& FileName) : file_name_(FileName) {
  if (FileName.empty()) return;
  QFile f(QString::fromStdString(FileName));
  // A missing file leaves the ini empty but keeps the name, so UpdateFile will create the file.
  if (!f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("Cannot read " + FileName);
  if (static_cast<std::uint64_t>(f.size()) > kMaxText)
    throw std::length_error("Ini file too large: " + FileName);
  // Reading at most kMaxText + 1 bytes means a file that grew after the size check is caught by
  // SetText's length check.
  QByteArray data = f.read(static_cast<qint64>(kMaxText) + 1);
  SetText(std::string(data.constData(), static_cast<std::size_t>(data.size())));
}

TMemIniFile::~TMemIniFile() = default;

const TMemIniFile::Section* TMemIniFile::Find(const std::string& name) const {
  for (auto& s : sections_)
    if (SameText(s.name, name)) return &s;
  return nullptr;
}

TMemIniFile::Section* TMemIniFile::Find(const std::string& name) {
  // Shares the const search, so both overloads always agree.
  return const_cast<Section*>(static_cast<const TMemIniFile*>(this)->Find(name));
}

std::string TMemIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                    const std::string& Default) const {
  if (const auto* s = Find(Section))
    for (auto& k : s->keys)
      if (SameText(k.name, Ident)) return k.value;
  return Default;
}

void TMemIniFile::WriteString(const std::string& Section, const std::string& Ident,
                              const std::string& Value) {
  auto* s = Find(Section);
  if (!s) {
    sections_.push_back({Section, {}});
    // The pointer is used only until this call returns. A later push_back may move the vector's
    // storage.
    s = &sections_.back();
  }
  for (auto& k : s->keys)
    if (SameText(k.name, Ident)) {
      // An existing key keeps its position and its original spelling; only the value changes.
      k.value = Value;
      return;
    }
  s->keys.push_back({Ident, Value});
}

bool TMemIniFile::SectionExists(const std::string& Section) const {
  return Find(Section) != nullptr;
}

bool TMemIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
  if (const auto* s = Find(Section))
    for (auto& k : s->keys)
      if (SameText(k.name, Ident)) return true;
  return false;
}

void TMemIniFile::ReadSection(const std::string& Section, TStrings* Idents) const {
  Idents->BeginUpdate();
  // A missing section yields an empty list, not the old contents.
  Idents->Clear();
  if (const auto* s = Find(Section))
    for (auto& k : s->keys) Idents->Add(k.name);
  Idents->EndUpdate();
}

void TMemIniFile::ReadSections(TStrings* Sections) const {
  Sections->BeginUpdate();
  Sections->Clear();
  for (auto& s : sections_) Sections->Add(s.name);
  Sections->EndUpdate();
}

void TMemIniFile::EraseSection(const std::string& Section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it)
    if (SameText(it->name, Section)) {
      // Only the first match is erased. WriteString and SetText never create two sections whose
      // names differ only by case.
      sections_.erase(it);
      return;
    }
}

void TMemIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
  if (auto* s = Find(Section))
    for (auto it = s->keys.begin(); it != s->keys.end(); ++it)
      if (SameText(it->name, Ident)) {
        s->keys.erase(it);
        return;
      }
}

void TMemIniFile::Clear() {
  sections_.clear();
}

void TMemIniFile::SetText(const std::string& text) {
  // The size is checked before clearing, so an oversized text leaves the previous contents intact.
  if (text.size() > kMaxText) throw std::length_error("Ini text too large");
  sections_.clear();
  Section* current = nullptr;
  std::size_t pos = 0;
  // A byte-order mark at the start is not part of the first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // ';' and '#' mark comments only at the start of a trimmed line.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      // "[Colors]" gives "Colors". Without ']' the rest of the line is the name, and text after
      // ']' is ignored.
      std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // A repeated header reopens the existing section, so keys from both places merge.
      current = Find(name);
      if (!current) {
        sections_.push_back({name, {}});
        current = &sections_.back();
      }
      continue;
    }
    if (!current) continue;  // keys before any section have no home
    std::size_t eq = line.find('=');
    // A line without '=' becomes a key with an empty value. "a = b" gives key "a" and value "b".
    std::string key = Trim(eq == std::string::npos ? line : line.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
    // The first of several equal keys wins, as a lookup would find it.
    bool dup = false;
    for (auto& k : current->keys)
      if (SameText(k.name, key)) dup = true;
    if (!dup) current->keys.push_back({key, value});
  }
}

std::string TMemIniFile::Text() const {
  std::string r;
  for (auto& s : sections_) {
    // A blank line follows each section. Values are written raw, so their leading or trailing
    // blanks are lost when the text is read back by SetText.
    r += "[" + s.name + "]\n";
    for (auto& k : s.keys) r += k.name + "=" + k.value + "\n";
    r += "\n";
  }
  return r;
}

void TMemIniFile::UpdateFile() {
  // An ini with no file name is never written.
  if (file_name_.empty()) return;
  QSaveFile f(QString::fromStdString(file_name_));
  std::string t = Text();
  if (!f.open(QIODevice::WriteOnly) ||
      f.write(t.data(), static_cast<qint64>(t.size())) != static_cast<qint64>(t.size()) || !f.commit())
    throw std::runtime_error("Cannot write " + file_name_);
}

}  // namespace koa::skin
