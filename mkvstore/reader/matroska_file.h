// Recognising a Matroska or WebM file: EBML header, DocType and the Segment element.
#pragma once

#include <ebml/EbmlElement.h>
#include <ebml/EbmlStream.h>
#include <ebml/IOCallback.h>

#include <memory>
#include <string>

namespace koa::mkv {

enum class DocType { kNone = 0, kMatroska = 1, kWebM = 2 };

struct OpenedSegment {
  std::unique_ptr<libebml::EbmlStream> stream;
  std::unique_ptr<libebml::EbmlElement> segment;  // hand it to CMatroskaReader with release()
  DocType doc_type = DocType::kNone;
};

// Checks the EBML magic, reads the EBML header's DocType ("matroska" or "webm", exact) and finds the
// Segment. Never throws; false for anything that is not such a file (the file may be left anywhere).
bool OpenSegment(libebml::IOCallback& file, OpenedSegment& out);

// The DocType of the EBML header at the start of the file, or "" when there is none. Every size in the
// header is checked against the file before the header is read, so a damaged or lying size gives ""
// instead of an allocation of what it claims. With a DocType, the file is left just behind the header.
// Never throws.
std::string ReadDocType(libebml::IOCallback& file);

}  // namespace koa::mkv
