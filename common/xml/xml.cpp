#include "common/xml/xml.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "platform/com/utf.h"

namespace koa::xml {
inline namespace KOA_XML_VARIANT {

namespace {

#if KOA_XML_8BIT
std::string_view ToDom(XmlStringView text) {
  return text;
}
XmlString FromDom(std::string text) {
  return text;
}
#else
// The document is UTF-8 whatever the caller's text held: an unpaired surrogate becomes U+FFFD.
std::string ToDom(std::u16string_view text) {
  return koa::com::Utf8FromUtf16Strict(text);
}
// A malformed sequence becomes U+FFFD.
std::u16string FromDom(const std::string& text) {
  return koa::com::Utf16FromUtf8(text);
}
#endif

// ASCII text widened (or kept) to the writer's characters.
XmlString Widen(std::string_view ascii) {
  return XmlString(ascii.begin(), ascii.end());
}

std::string FormatInt(int32_t value, int radix) {
  if (radix < 2 || radix > 36) radix = 10;
  char buf[40];
  std::to_chars_result r = radix == 10
                               ? std::to_chars(buf, buf + sizeof buf, value)
                               : std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(value), radix);
  return std::string(buf, r.ptr);
}

std::string FormatDouble(double value) {
  char buf[400];  // the largest double in fixed notation needs 309 digits and the decimals
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

}  // namespace

// ---- CXmlReader --------------------------------------------------------------------------------

// Called inside a catch block: memory running out is remembered, other failures are not.
void CXmlReader::NoteFailure() const noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
  } catch (...) {
    // A failure of the document itself: the text is taken as unreadable, as the member says.
  }
}

CXmlReader::CXmlReader() noexcept {
  try {
    document_ = std::make_unique<koa::msxml::DomDocument>();
  } catch (...) {
    NoteFailure();
    document_.reset();  // every read then fails or gives its default
  }
}

CXmlReader::~CXmlReader() {
  current_.reset();
  document_.reset();
}

bool CXmlReader::FromXmlString(XmlStringView text) noexcept {
  try {
    if (document_ && !text.empty() && document_->loadXML(ToDom(text)) && ReadRootNode()) {
      text_ = XmlString(text);
      return true;
    }
    if (document_ && text.empty()) document_->loadXML({});  // forget an earlier document too
  } catch (...) {
    // Out of memory or a document the DOM gave up on: the same as a text that does not parse.
    NoteFailure();
  }
  text_.clear();
  current_.reset();
  return false;
}

bool CXmlReader::FromXmlString(const XmlChar* text) noexcept {
  return FromXmlString(text ? XmlStringView(text) : XmlStringView());
}

bool CXmlReader::ReadRootNode() noexcept {
  if (!document_) return false;
  try {
    current_ = document_->firstChild();
    return true;
  } catch (...) {
    NoteFailure();
    current_.reset();
    return false;
  }
}

bool CXmlReader::ReadNode(XmlStringView name) noexcept {
  if (!current_) return false;
  try {
    std::optional<koa::msxml::DomNode> found = current_->selectSingleNode(ToDom(name));
    if (found) {
      current_ = std::move(found);
      return true;
    }
  } catch (...) {
    // Out of memory searching: the same as a node that is not there.
    NoteFailure();
  }
  current_.reset();
  return false;
}

#if KOA_XML_8BIT
XmlString CXmlReader::ReadValueString(XmlStringView defaultText) const noexcept {
  try {
    if (current_) return FromDom(current_->text());
    return XmlString(defaultText);
  } catch (...) {
    NoteFailure();
    return XmlString();  // not even the default could be copied
  }
}
#else
XmlString CXmlReader::ReadValueString(XmlStringView name, XmlStringView defaultText) const noexcept {
  try {
    if (current_ && !name.empty()) {
      std::optional<koa::msxml::DomNode> found = current_->selectSingleNode(ToDom(name));
      if (found) return FromDom(found->text());
    }
    return XmlString(defaultText);
  } catch (...) {
    NoteFailure();
    return XmlString();  // not even the default could be copied
  }
}
#endif

// ---- CXmlWriter --------------------------------------------------------------------------------

// Appends all parts or, when memory runs out, nothing. Capacity grows geometrically, so building a
// long text stays linear.
void CXmlWriter::Append(std::initializer_list<XmlStringView> parts) noexcept {
  try {
    size_t total = text_.size();
    for (XmlStringView p : parts) total += p.size();
    if (total > text_.capacity()) text_.reserve(std::max(total, 2 * text_.capacity()));
    for (XmlStringView p : parts) text_ += p;  // cannot reallocate now
  } catch (...) {
    // Only the reserve can throw, before anything is appended: the text stays as it was.
    out_of_memory_ = true;
  }
}

#if KOA_XML_8BIT
#define X(s) s
#else
#define X(s) u##s
#endif

void CXmlWriter::WriteString(XmlStringView text) noexcept {
  Append({text});
}

void CXmlWriter::WriteDouble(double value) noexcept {
  try {
    Append({Widen(FormatDouble(value))});
  } catch (...) {
    // No memory for the number's text: nothing is written, as Append writes nothing it cannot hold.
    out_of_memory_ = true;
  }
}

void CXmlWriter::WriteNodeBegin(XmlStringView name, bool openForAttributes) noexcept {
  Append({X("<"), name, openForAttributes ? XmlStringView() : X(">")});
}

void CXmlWriter::WriteNodeEnd(XmlStringView name, bool closeStartTag, bool selfClosing) noexcept {
  if (closeStartTag) {
    Append({selfClosing ? X(" />") : X(">")});
  } else {
    Append({X("</"), name, X(">")});
  }
}

void CXmlWriter::WriteNode(XmlStringView name, XmlStringView text) noexcept {
  if (text.empty()) {
    Append({X("<"), name, X("/>")});
  } else {
    Append({X("<"), name, X(">"), text, X("</"), name, X(">")});
  }
}

void CXmlWriter::WriteNode(XmlStringView name, double value) noexcept {
  try {
    Append({X("<"), name, X(">"), Widen(FormatDouble(value)), X("</"), name, X(">")});
  } catch (...) {
    // No memory for the number's text: the node is left out whole, as Append leaves out what it
    // cannot hold.
    out_of_memory_ = true;
  }
}

void CXmlWriter::WriteNode(XmlStringView name, int32_t value, int radix, XmlStringView prefix,
                           XmlStringView suffix) noexcept {
  try {
    Append({X("<"), name, X(">"), prefix, Widen(FormatInt(value, radix)), suffix, X("</"), name, X(">")});
  } catch (...) {
    // As WriteNode with a double: the node is left out whole.
    out_of_memory_ = true;
  }
}

#if KOA_XML_8BIT
void CXmlWriter::WriteInt(int32_t value, int radix) noexcept {
  try {
    Append({Widen(FormatInt(value, radix))});
  } catch (...) {
    // As WriteDouble: nothing is written.
    out_of_memory_ = true;
  }
}
#endif

#undef X

// ---- base64 ------------------------------------------------------------------------------------

#if !KOA_XML_8BIT
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kGroupsPerLine = 19;
constexpr int64_t kMaxEncodeBytes = int64_t{1} << 30;

// Alphabet values of the ASCII characters, -1 for every other character.
struct DecodeTable {
  int8_t value[128];
  constexpr DecodeTable() : value() {
    for (int8_t& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

int AlphabetValue(char16_t c) {
  return c < 128 ? kDecode.value[c] : -1;
}

}  // namespace

bool EncodeBase64(const uint8_t* bytes, int64_t length, std::string* out) noexcept {
  if (!bytes || length <= 0 || !out || length > kMaxEncodeBytes) return false;
  try {
    const int64_t groups = length / 3;
    const int64_t rest = length % 3;
    const int64_t size = 4 * groups + (rest ? 4 : 0) + 2 * (groups / kGroupsPerLine);
    std::string text(static_cast<size_t>(size), '\0');
    char* o = text.data();
    const uint8_t* p = bytes;
    for (int64_t g = 0; g < groups; ++g, p += 3) {
      const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = kAlphabet[(v >> 6) & 63];
      o[3] = kAlphabet[v & 63];
      o += 4;
      if ((g + 1) % kGroupsPerLine == 0) {
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
      }
    }
    if (rest) {
      const uint32_t v = (uint32_t{p[0]} << 16) | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    *out = std::move(text);
    return true;
  } catch (...) {
    return false;
  }
}

bool WriteCData(const uint8_t* bytes, int64_t length, CXmlWriter* writer) noexcept {
  std::string base64;
  if (!writer || !EncodeBase64(bytes, length, &base64)) return false;
  try {
    const size_t before = writer->Text().size();
    writer->WriteString(u"<![CDATA[" + Widen(base64) + u"]]>");
    return writer->Text().size() > before;
  } catch (...) {
    return false;
  }
}

bool DecodeBase64(std::u16string_view text, std::vector<uint8_t>* out) noexcept {
  if (!out) return false;
  try {
    out->clear();
    const size_t end = std::min(text.find(u'\0'), text.size());
    size_t count = 0;
    for (size_t i = 0; i < end; ++i) count += AlphabetValue(text[i]) >= 0;
    const size_t size = count / 4 * 3 + (count % 4 == 3 ? 2 : count % 4 == 2 ? 1 : 0);
    out->resize(size);
    uint8_t* o = out->data();
    uint32_t acc = 0;
    int have = 0;
    for (size_t i = 0; i < end; ++i) {
      const int v = AlphabetValue(text[i]);
      if (v < 0) continue;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      if (++have == 4) {
        o[0] = static_cast<uint8_t>(acc >> 16);
        o[1] = static_cast<uint8_t>(acc >> 8);
        o[2] = static_cast<uint8_t>(acc);
        o += 3;
        acc = 0;
        have = 0;
      }
    }
    if (have == 2) {
      *o++ = static_cast<uint8_t>(acc >> 4);
    } else if (have == 3) {
      *o++ = static_cast<uint8_t>(acc >> 10);
      *o++ = static_cast<uint8_t>(acc >> 2);
    }
    return !out->empty();
  } catch (...) {
    out->clear();
    return false;
  }
}

bool DecodeBase64(const char16_t* text, std::vector<uint8_t>* out) noexcept {
  return DecodeBase64(text ? std::u16string_view(text) : std::u16string_view(), out);
}
#endif

}  // namespace KOA_XML_VARIANT
}  // namespace koa::xml
