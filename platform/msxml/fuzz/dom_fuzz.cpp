// Any bytes as a document: loading and walking must neither crash nor read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/msxml/dom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  koa::msxml::DomDocument doc;
  if (!doc.loadXML(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  for (auto node = doc.firstChild(); node; node = node->firstChild()) {
    (void)node->nodeName();
    (void)node->text();
    (void)node->selectSingleNode("a");
  }
  return 0;
}
