/*
 * Reads values out of the header element tree. Containers keep values and child containers in
 * insertion order, are searched linearly, and the first match wins. The typed getters can go
 * through one child first. They return the caller's default for a null container, a missing value
 * or one that does not convert, and turn any numeric kind, or text that is wholly a number, into
 * the type asked for.
 */
#include "mkvstore/reader/element_container.h"

#include "platform/com/bstr.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace koa::mkv {

const ElementValue* ElementContainer::GetValue(ElementId id) const {
  for (const auto& [vid, value] : values_)
    if (vid == id) return &value;
  return nullptr;
}

bool ElementContainer::GetValue(ElementId id, ElementValue& out) const {
  const ElementValue* v = GetValue(id);
  if (v == nullptr) return false;
  out = *v;
  return true;
}

const ElementContainer* ElementContainer::FindChild(ElementId id) const {
  for (const auto& child : children_)
    if (child->Id() == id) return child.get();
  return nullptr;
}

namespace {

// Text counts as a number only if strtod takes all of it: "12.5" gives 12.5, while "12x" or ""
// give nullopt. The UTF-16 text is narrowed one code unit at a time. Bytes never convert.
std::optional<double> AsNumber(const ElementValue& v) {
  if (auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (auto* b = std::get_if<uint8_t>(&v)) return *b;
  if (auto* f = std::get_if<float>(&v)) return *f;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* t = std::get_if<std::u16string>(&v)) {
    std::string s(t->begin(), t->end());
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end == s.c_str() || *end != '\0') return std::nullopt;
    return d;
  }
  return std::nullopt;
}

const ElementContainer* Child(const ElementContainer* c, ElementId child) {
  return c == nullptr ? nullptr : c->FindChild(child);
}

}  // namespace

float GetFloat(const ElementContainer* c, ElementId value, float def) {
  if (c == nullptr) return def;
  const ElementValue* v = c->GetValue(value);
  if (v == nullptr) return def;
  auto n = AsNumber(*v);
  return n ? static_cast<float>(*n) : def;
}

float GetFloat(const ElementContainer* c, ElementId child, ElementId value, float def) {
  return GetFloat(Child(c, child), value, def);
}

int32_t GetInt(const ElementContainer* c, ElementId value, int32_t def) {
  if (c == nullptr) return def;
  const ElementValue* v = c->GetValue(value);
  if (v == nullptr) return def;
  // A stored unsigned value is range-checked directly, without passing through double.
  if (auto* u = std::get_if<uint64_t>(v)) return *u > INT_MAX ? def : static_cast<int32_t>(*u);
  auto n = AsNumber(*v);
  if (!n || std::isnan(*n)) return def;
  // Non-integers round to the nearest integer, ties to even under the default rounding mode: 2.5
  // gives 2 and -1.5 gives -2.
  double r = std::nearbyint(*n);
  if (r < INT_MIN || r > INT_MAX) return def;
  return static_cast<int32_t>(r);
}

int32_t GetInt(const ElementContainer* c, ElementId child, ElementId value, int32_t def) {
  return GetInt(Child(c, child), value, def);
}

uint64_t GetUInt64(const ElementContainer* c, ElementId value, uint64_t def) {
  if (c == nullptr) return def;
  const ElementValue* v = c->GetValue(value);
  if (v == nullptr) return def;
  // Unsigned values come back exactly as stored, with no trip through double that would lose bits
  // above 2^53.
  if (auto* u = std::get_if<uint64_t>(v)) return *u;
  auto n = AsNumber(*v);
  if (!n || std::isnan(*n)) return def;
  double r = std::nearbyint(*n);
  // 2^64 is the first double past the uint64_t range, so values at or above it, as well as
  // negatives, fall back to the default.
  if (r < 0 || r >= 18446744073709551616.0) return def;
  return static_cast<uint64_t>(r);
}

uint64_t GetUInt64(const ElementContainer* c, ElementId child, ElementId value, uint64_t def) {
  return GetUInt64(Child(c, child), value, def);
}

std::optional<std::u16string> GetText(const ElementContainer* c, ElementId value) {
  if (c == nullptr) return std::nullopt;
  const ElementValue* v = c->GetValue(value);
  if (v == nullptr) return std::nullopt;
  if (auto* t = std::get_if<std::u16string>(v)) return *t;
  return std::nullopt;
}

// Only a value stored as bytes is returned. The pointer points into the container and stays valid
// while its values are unchanged.
const Bytes* GetBytes(const ElementContainer* c, ElementId value) {
  if (c == nullptr) return nullptr;
  const ElementValue* v = c->GetValue(value);
  return v == nullptr ? nullptr : std::get_if<Bytes>(v);
}

std::u16string Utf16FromUtf8(const std::string& s) { return com::Utf16FromUtf8(s); }

std::string Utf8FromUtf16(const std::u16string& s) { return com::Utf8FromUtf16(s); }

}  // namespace koa::mkv
