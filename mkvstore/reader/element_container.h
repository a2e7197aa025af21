// The generic tree in which the segment parser keeps the header elements of a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace koa::mkv {

using Bytes = std::vector<uint8_t>;

// A list that owns its elements, in insertion order.
template <class T>
using ModList = std::vector<std::unique_ptr<T>>;

// An EBML ID: its value and its length in bytes. A named ID (mkvstore/common/matroska_ids.h) converts
// to one, the length following from the value, whose marker bits are part of it.
struct ElementId {
  constexpr ElementId() = default;
  constexpr ElementId(uint32_t id)  // NOLINT(google-explicit-constructor): the named IDs stand for these
      : value(id),
        length(id > 0xFFFFFF ? 4u
               : id > 0xFFFF ? 3u
               : id > 0xFF   ? 2u
                             : 1u) {}
  constexpr ElementId(uint32_t id, uint32_t id_length) : value(id), length(id_length) {}
  uint32_t value = 0;
  uint32_t length = 0;
  bool operator==(const ElementId&) const = default;
};

// The stored form of one element's value. The alternatives match the kinds of the element tables:
// uint (uint64_t), byte (uint8_t), float, double (also dates, as OLE Automation dates in local time),
// text and ascii (UTF-16), bytes.
using ElementValue = std::variant<uint64_t, uint8_t, float, double, std::u16string, Bytes>;

class ElementContainer {
 public:
  ElementContainer() = default;
  explicit ElementContainer(ElementId id) : id_(id) {}

  void AddValue(ElementId id, ElementValue value) { values_.push_back({id, std::move(value)}); }
  // The first value with that ID, or null.
  const ElementValue* GetValue(ElementId id) const;
  bool GetValue(ElementId id, ElementValue& out) const;
  void AddChild(std::unique_ptr<ElementContainer> child) { children_.push_back(std::move(child)); }
  const ModList<ElementContainer>& Children() const { return children_; }
  const ElementContainer* FirstChild() const { return children_.empty() ? nullptr : children_.front().get(); }
  // The first child container whose own ID equals id.
  const ElementContainer* FindChild(ElementId id) const;
  bool IsEmpty() const { return children_.empty() && values_.empty(); }
  std::optional<ElementId> Id() const { return id_; }
  size_t ValueCount() const { return values_.size(); }

 private:
  std::optional<ElementId> id_;
  std::vector<std::pair<ElementId, ElementValue>> values_;
  ModList<ElementContainer> children_;
};

// Typed getters: the caller's default when the value is missing or does not convert. GetInt fails for
// values outside the signed 32-bit range.
float GetFloat(const ElementContainer* c, ElementId child, ElementId value, float def);
float GetFloat(const ElementContainer* c, ElementId value, float def);
int32_t GetInt(const ElementContainer* c, ElementId child, ElementId value, int32_t def);
int32_t GetInt(const ElementContainer* c, ElementId value, int32_t def);
uint64_t GetUInt64(const ElementContainer* c, ElementId child, ElementId value, uint64_t def);
uint64_t GetUInt64(const ElementContainer* c, ElementId value, uint64_t def);
// Text values (text or ascii); nullopt when missing or of another kind.
std::optional<std::u16string> GetText(const ElementContainer* c, ElementId value);
const Bytes* GetBytes(const ElementContainer* c, ElementId value);

std::u16string Utf16FromUtf8(const std::string& s);
std::string Utf8FromUtf16(const std::u16string& s);

}  // namespace koa::mkv
