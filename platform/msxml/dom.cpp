/*
 * Gives a small DOM over pugixml. loadXML parses into a new pugi document, adds the
 * well-formedness checks pugixml does not make, and installs the tree only when both pass. Each
 * DomNode holds a shared pointer to its tree plus a raw pugi node pointer, and it rebuilds a
 * pugi::xml_node for every query. A reload replaces the document's pointer, while nodes handed out
 * earlier keep the old tree alive.
 */
#include "platform/msxml/dom.h"

#include <algorithm>
#include <new>
#include <pugixml.hpp>
#include <vector>

namespace koa::msxml {

namespace {

// Character data at the top level is kept (parse_fragment) only so that it can be refused below.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_pi |
                                   pugi::parse_comments | pugi::parse_doctype | pugi::parse_fragment;

bool IsCharacterData(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Sorting makes any repeated name adjacent: c, d, c becomes c, c, d, where adjacent_find hits.
bool HasDuplicateAttributes(pugi::xml_node element) {
  std::vector<std::string_view> names;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
    names.push_back(a.name());
  // Fewer than two attributes cannot repeat.
  if (names.size() < 2) return false;
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// What the parser lets through but a well-formed document may not hold: anything but exactly one
// root element, character data outside it, a declaration that is not the very first node, and an
// attribute given twice.
bool WellFormed(const pugi::xml_document& doc) {
  int elements = 0;
  // Only top-level nodes are checked here. A comment, processing instruction or doctype may stand
  // beside the single root element.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) ++elements;
    if (IsCharacterData(n)) return false;
    if (n.type() == pugi::node_declaration && n != doc.first_child()) return false;
  }
  if (elements != 1) return false;
  // Every element, without recursion.
  pugi::xml_node root = doc.document_element();
  pugi::xml_node cur = root;
  while (cur) {
    if (cur.type() == pugi::node_element && HasDuplicateAttributes(cur)) return false;
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && cur != root && !cur.next_sibling()) cur = cur.parent();
    if (!cur || cur == root) break;
    cur = cur.next_sibling();
  }
  return true;
}

}  // namespace

NodeType DomNode::nodeType() const {
  // Elements fall to the default branch.
  switch (pugi::xml_node(node_).type()) {
    case pugi::node_pcdata:
      return NodeType::Text;
    case pugi::node_cdata:
      return NodeType::CData;
    case pugi::node_comment:
      return NodeType::Comment;
    case pugi::node_pi:
      return NodeType::ProcessingInstruction;
    case pugi::node_declaration:
      return NodeType::Declaration;
    case pugi::node_doctype:
      return NodeType::DocumentType;
    default:
      return NodeType::Element;
  }
}

std::string DomNode::nodeName() const {
  pugi::xml_node n(node_);
  switch (n.type()) {
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    case pugi::node_comment:
      return "#comment";
    // The name of a doctype is the first token of its value, up to whitespace or '['. For " a
    // [<!ENTITY ...>]" that is "a". A blank value gives "".
    case pugi::node_doctype: {
      std::string v = n.value();
      size_t start = v.find_first_not_of(" \t\r\n");
      if (start == std::string::npos) return std::string();
      // When no delimiter follows, npos minus start is still huge and substr takes the rest of the
      // value.
      return v.substr(start, v.find_first_of(" \t\r\n[", start) - start);
    }
    default:
      return n.name();
  }
}

std::string DomNode::text() const {
  pugi::xml_node n(node_);
  switch (n.type()) {
    // Uses the same walk as WellFormed and appends only text and CDATA, so comments and processing
    // instructions add nothing. A CDATA section is appended as written, with no entity decoding.
    case pugi::node_element: {
      // Walks the subtree without recursion, so deep nesting cannot exhaust the stack.
      std::string out;
      pugi::xml_node cur = n.first_child();
      while (cur) {
        if (IsCharacterData(cur)) out += cur.value();
        if (cur.first_child()) {
          cur = cur.first_child();
          continue;
        }
        while (cur && cur != n && !cur.next_sibling()) cur = cur.parent();
        if (!cur || cur == n) break;
        cur = cur.next_sibling();
      }
      return out;
    }
    // Rebuilds the pseudo-attributes, always quoted with double quotes and separated by single
    // spaces, for example version="1.0" encoding="UTF-8".
    case pugi::node_declaration: {
      std::string out;
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        if (!out.empty()) out += ' ';
        out += a.name();
        out += "=\"";
        out += a.value();
        out += '"';
      }
      return out;
    }
    default:
      return n.value();
  }
}

std::optional<DomNode> DomNode::firstChild() const {
  pugi::xml_node c = pugi::xml_node(node_).first_child();
  if (!c) return std::nullopt;
  // The returned node shares doc_, so it outlives a later reload of the document.
  return DomNode(doc_, c.internal_object());
}

std::optional<DomNode> DomNode::selectSingleNode(std::string_view name) const {
  for (pugi::xml_node c = pugi::xml_node(node_).first_child(); c; c = c.next_sibling()) {
    // Only direct children are searched, with a case-sensitive exact name match. Text nodes are
    // never returned.
    if (c.type() == pugi::node_element && name == c.name()) return DomNode(doc_, c.internal_object());
  }
  return std::nullopt;
}

DomDocument::DomDocument() : doc_(std::make_shared<pugi::xml_document>()) {}
DomDocument::~DomDocument() = default;

bool DomDocument::loadXML(std::string_view text) {
  // Parsing into a separate document keeps the current tree untouched until the result is known.
  auto fresh = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result result =
      fresh->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  // Out of memory is thrown before doc_ changes, so the document stays as it was.
  if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
  if (!result || !WellFormed(*fresh)) {
    // A failed load leaves an empty document, not the previous one.
    doc_ = std::make_shared<pugi::xml_document>();
    return false;
  }
  doc_ = std::move(fresh);
  return true;
}

std::optional<DomNode> DomDocument::firstChild() const {
  // May be a declaration, comment, processing instruction or doctype rather than the root element.
  pugi::xml_node c = doc_->first_child();
  if (!c) return std::nullopt;
  return DomNode(doc_, c.internal_object());
}

std::optional<DomNode> DomDocument::documentElement() const {
  pugi::xml_node e = doc_->document_element();
  if (!e) return std::nullopt;
  return DomNode(doc_, e.internal_object());
}

}  // namespace koa::msxml
