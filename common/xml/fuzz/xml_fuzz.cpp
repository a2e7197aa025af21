// Any UTF-16 text through the reader and the base64 decoder; decoded bytes must encode and decode
// back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/xml/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);

  CXmlReader reader;
  if (reader.FromXmlString(text)) {
    (void)reader.ReadValueString(u"a", u"");
    reader.ReadNode(u"a");
    (void)reader.ReadValueString(u"b", u"");
  }

  std::vector<uint8_t> bytes;
  if (DecodeBase64(text, &bytes)) {
    std::string encoded;
    if (!EncodeBase64(bytes.data(), static_cast<int64_t>(bytes.size()), &encoded)) abort();
    std::vector<uint8_t> again;
    if (!DecodeBase64(std::u16string(encoded.begin(), encoded.end()), &again) || again != bytes) abort();
  }
  return 0;
}
