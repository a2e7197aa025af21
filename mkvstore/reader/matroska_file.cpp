/*
 * Recognises a Matroska or WebM file from its first bytes. ReadHead checks the four-byte EBML ID,
 * has the header element read with its children bounded by the file size, and takes its DocType.
 * OpenSegment accepts only the exact names "matroska" and "webm". It then searches for the
 * Segment, leaves the file at the Segment's data, and hands the stream and the Segment element to
 * the caller. ReadDocType only reports the name. Both catch every exception and turn it into
 * failure.
 */
#include "mkvstore/reader/matroska_file.h"

#include <ebml/EbmlHead.h>
#include <ebml/EbmlMaster.h>
#include <ebml/EbmlString.h>
#include <ebml/EbmlSubHead.h>
#include <matroska/KaxSegment.h>

#include "mkvstore/reader/segment_parser.h"

using namespace libebml;

namespace koa::mkv {

namespace {

// Reads the EBML header; leaves the file behind it. "" on any failure.
std::string ReadHead(IOCallback& file, EbmlStream& stream, uint64_t file_size) {
  file.setFilePointer(0);
  uint8_t magic[4] = {};
  if (file.read(magic, 4) != 4) return {};
  // The first four bytes, taken big-endian, must equal the EBML header ID before libebml is asked
  // to parse anything.
  const uint32_t id =
      uint32_t{magic[0]} << 24 | uint32_t{magic[1]} << 16 | uint32_t{magic[2]} << 8 | magic[3];
  if (id != ids::kEBML) return {};
  file.setFilePointer(0);
  std::unique_ptr<EbmlElement> head(stream.FindNextID(EBML_INFO(EbmlHead), 0xFFFFFFFFull));
  if (!head || head->GetElementPosition() != 0) return {};
  int upper = 0;
  EbmlElement* found = nullptr;
  // When ReadMasterChecked reports a positive `upper`, the element it returns in `found` is owned
  // here and deleted.
  ReadMasterChecked(stream, *head, file_size, upper, found);
  if (upper > 0) delete found;
  std::string doc_type;
  for (EbmlElement* child : static_cast<EbmlMaster&>(*head).GetElementList())
    if (auto* d = dynamic_cast<EDocType*>(child)) {
      doc_type = d->GetValue();
      break;
    }
  file.setFilePointer(static_cast<int64_t>(head->GetElementPosition() + head->HeadSize() + head->GetSize()));
  // A header without a DocType gives a single NUL character, so it differs from failure's empty
  // string. OpenSegment rejects it because it matches neither name, and ReadDocType turns it back
  // into "".
  return doc_type.empty() ? std::string(1, '\0') : doc_type;
}

}  // namespace

bool OpenSegment(IOCallback& file, OpenedSegment& out) {
  out = OpenedSegment{};
  try {
    const uint64_t size = FileSizeOf(file);
    auto stream = std::make_unique<EbmlStream>(file);
    const std::string doc_type = ReadHead(file, *stream, size);
    if (doc_type == "matroska")
      out.doc_type = DocType::kMatroska;
    else if (doc_type == "webm")
      out.doc_type = DocType::kWebM;
    else
      return false;
    // Level-0 elements before the Segment are skipped.
    std::unique_ptr<EbmlElement> e(stream->FindNextID(EBML_INFO(libmatroska::KaxSegment), ~uint64_t{0}));
    if (!e || dynamic_cast<libmatroska::KaxSegment*>(e.get()) == nullptr) return false;
    // Leaves the file at the first byte of the Segment's data, where reading of its children
    // starts.
    file.setFilePointer(static_cast<int64_t>(e->GetElementPosition() + e->HeadSize()));
    out.stream = std::move(stream);
    out.segment = std::move(e);
    return true;
  } catch (...) {
    out = OpenedSegment{};
    return false;
  }
}

std::string ReadDocType(IOCallback& file) {
  try {
    const uint64_t size = FileSizeOf(file);
    EbmlStream stream(file);
    std::string t = ReadHead(file, stream, size);
    return t.size() == 1 && t[0] == '\0' ? std::string() : t;
  } catch (...) {
    return {};
  }
}

}  // namespace koa::mkv
