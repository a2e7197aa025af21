// The DOM document subset the XML utility reads through: load a text, the document's first child
// (an XML declaration, processing instruction, comment or document type stays a node of its own),
// the first child element of a given name, and the text of a node. Texts are UTF-8.
//
// Nothing outside the text is ever read: no external entity, DTD or stylesheet is fetched, and
// entity references other than the five predefined ones and character references stay as written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

namespace koa::msxml {

enum class NodeType { Element, Text, CData, Comment, ProcessingInstruction, Declaration, DocumentType };

class DomNode {
 public:
  NodeType nodeType() const;
  std::string nodeName() const;  // element or target name; "#text", "#cdata-section", "#comment"
  // Element: the concatenated character data (text and CDATA) of all its descendants, in document
  // order. Text, CDATA, comment, processing instruction: its own content. Declaration: its
  // pseudo-attributes as written (version="1.0" ...).
  std::string text() const;
  std::optional<DomNode> firstChild() const;
  // The first child element whose name equals `name` exactly (names are not evaluated as paths).
  std::optional<DomNode> selectSingleNode(std::string_view name) const;

 private:
  friend class DomDocument;
  DomNode(std::shared_ptr<const pugi::xml_document> doc, pugi::xml_node_struct* node)
      : doc_(std::move(doc)), node_(node) {}
  std::shared_ptr<const pugi::xml_document> doc_;  // keeps the tree alive while the node is held
  pugi::xml_node_struct* node_;
};

class DomDocument {
 public:
  DomDocument();
  ~DomDocument();
  DomDocument(const DomDocument&) = delete;
  DomDocument& operator=(const DomDocument&) = delete;

  // True when the text is a well-formed document with exactly one root element. On false the
  // document is empty. Nodes handed out before stay valid and keep the previous tree. Throws
  // std::bad_alloc when memory runs out (the document is then as it was).
  bool loadXML(std::string_view text);
  // The first node of the document, in document order; nothing for an empty document.
  std::optional<DomNode> firstChild() const;
  std::optional<DomNode> documentElement() const;

 private:
  std::shared_ptr<pugi::xml_document> doc_;
};

}  // namespace koa::msxml
