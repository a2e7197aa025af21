// The XML utility: CXmlReader reads element texts out of a short XML text through the DOM document;
// CXmlWriter builds XML text by plain appending, with no escaping of any kind (callers escape what
// needs it). Two builds of the same code: UTF-16 text (koa_xml, the Matroska library) and 8-bit
// UTF-8 text (koa_xml8, KOA_XML_8BIT, the picture library), which reads the current node's own text
// and has WriteInt but no base64 functions. No exception leaves these classes: failures are a false
// result or the caller's default.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/msxml/dom.h"

#if KOA_XML_8BIT
#define KOA_XML_VARIANT ansi
#else
#define KOA_XML_VARIANT utf16
#endif

namespace koa::xml {
// The two builds differ in their symbols, so both may live in one program.
inline namespace KOA_XML_VARIANT {

#if KOA_XML_8BIT
using XmlChar = char;
#else
using XmlChar = char16_t;
#endif
using XmlString = std::basic_string<XmlChar>;
using XmlStringView = std::basic_string_view<XmlChar>;

class CXmlReader {
 public:
  CXmlReader() noexcept;
  ~CXmlReader();
  CXmlReader(const CXmlReader&) = delete;
  CXmlReader& operator=(const CXmlReader&) = delete;

  // Loads the text and makes the document's first child current. False for an empty or not
  // well-formed text; the reader then holds no text and no current node.
  bool FromXmlString(XmlStringView text) noexcept;
  bool FromXmlString(const XmlChar* text) noexcept;  // null counts as empty
  // The current node becomes the document's first child: the root element, or an XML declaration,
  // processing instruction or comment that stands before it.
  bool ReadRootNode() noexcept;
  // Moves to the first child element of that name. On a miss the current node is dropped, and every
  // later read fails until ReadRootNode.
  bool ReadNode(XmlStringView name) noexcept;
#if KOA_XML_8BIT
  // The text of the current node itself.
  XmlString ReadValueString(XmlStringView defaultText) const noexcept;
#else
  // The text of the first child element of that name (its character data and that of its
  // descendants, CDATA included). The current node does not move.
  XmlString ReadValueString(XmlStringView name, XmlStringView defaultText) const noexcept;
#endif
  // True once memory ran out in one of the members above: a read that then failed or gave its
  // default may stand for an element that is there.
  bool OutOfMemory() const noexcept {
    return out_of_memory_;
  }

 private:
  void NoteFailure() const noexcept;
  XmlString text_;  // the last text loaded successfully
  std::unique_ptr<koa::msxml::DomDocument> document_;
  std::optional<koa::msxml::DomNode> current_;
  mutable bool out_of_memory_ = false;
};

class CXmlWriter {
 public:
  void WriteString(XmlStringView text) noexcept;
  // "%lf": fixed notation, six decimals, always a point.
  void WriteDouble(double value) noexcept;
  // "<name" and, unless the start tag is left open for attributes, ">".
  void WriteNodeBegin(XmlStringView name, bool openForAttributes = false) noexcept;
  // With closeStartTag: " />" (selfClosing) or ">" to end an open start tag; else "</name>".
  void WriteNodeEnd(XmlStringView name, bool closeStartTag = false, bool selfClosing = false) noexcept;
  // "<name>text</name>", or "<name/>" for an empty text.
  void WriteNode(XmlStringView name, XmlStringView text) noexcept;
  // "<name>", the value as WriteDouble writes it, "</name>".
  void WriteNode(XmlStringView name, double value) noexcept;
  // "<name>", prefix, the value in the radix, suffix, "</name>". Radix 10 writes a minus sign for
  // negative values; other radixes write the 32-bit pattern unsigned, digits beyond 9 in lower case.
  // A radix outside 2..36 writes radix 10.
  void WriteNode(XmlStringView name, int32_t value, int radix, XmlStringView prefix,
                 XmlStringView suffix) noexcept;
#if KOA_XML_8BIT
  void WriteInt(int32_t value, int radix) noexcept;
#endif

  const XmlString& Text() const {
    return text_;
  }
  // True once memory ran out: something was left out of the text.
  bool OutOfMemory() const noexcept {
    return out_of_memory_;
  }

 private:
  void Append(std::initializer_list<XmlStringView> parts) noexcept;
  XmlString text_;
  bool out_of_memory_ = false;
};

#if !KOA_XML_8BIT
// Base64 (RFC 2045 alphabet and padding) of length bytes into *out: complete 3-byte groups 19 to a
// line, every 76-character line followed by CR LF, the final 1- or 2-byte group directly after.
// False, with *out untouched, for missing bytes, a length of 0 or less, or a missing output.
bool EncodeBase64(const uint8_t* bytes, int64_t length, std::string* out) noexcept;
// Appends "<![CDATA[", the base64 text and "]]>"; on failure appends nothing and answers false.
bool WriteCData(const uint8_t* bytes, int64_t length, CXmlWriter* writer) noexcept;
// Decodes runs of four alphabet characters, skipping every other character ("=", CR, LF, blanks);
// a final run of two or three gives one or two bytes; a NUL ends the text. *out is replaced by the
// bytes; true only when there is at least one.
bool DecodeBase64(std::u16string_view text, std::vector<uint8_t>* out) noexcept;
bool DecodeBase64(const char16_t* text, std::vector<uint8_t>* out) noexcept;  // null counts as empty
#endif

}  // namespace KOA_XML_VARIANT
}  // namespace koa::xml

using koa::xml::CXmlReader;
using koa::xml::CXmlWriter;
#if !KOA_XML_8BIT
using koa::xml::DecodeBase64;
using koa::xml::EncodeBase64;
using koa::xml::WriteCData;
#endif
