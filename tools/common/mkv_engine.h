// The Matroska reader engine opened straight on a file, for the tools that read packets below the
// COM object (subtitle packets, every sample of every track).
#pragma once

#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <fcntl.h>
#include <matroska/KaxSegment.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "mkvstore/reader/matroska_reader.h"
#include "mkvstore/reader/window_file.h"

namespace koa::tools {

namespace mkv = koa::mkv;

// The tools only read subtitle packets: the engine's subtitle objects get outside objects that keep
// nothing, so every subtitle track the engine accepts has a reader.
struct Nothing : mkv::OutsideObject {};
class QuietRenderer : public mkv::TextRenderer {
 public:
  void SetAdditionalParam(const std::u16string&, const std::u16string&) override {}
  mkv::OutsideRef DuplicateRenderedData() override { return std::make_shared<Nothing>(); }
  int32_t Draw(mkv::SubtitleFrame&) override { return 0; }
  mkv::OutsideRef SampleAt(double) override { return nullptr; }
};
class QuietDecoder : public mkv::SubpictureDecoder {
 public:
  bool Push(const uint8_t*, size_t) override { return true; }
  std::shared_ptr<mkv::SubtitlePicture> Pull() override { return nullptr; }
  void SetPalette(const uint8_t (&)[64]) override {}
};
class QuietBlender : public mkv::SubpictureBlender {
 public:
  int32_t Blend(mkv::SubtitleFrame&, mkv::SubtitlePicture&, int32_t, int32_t) override { return 0; }
};
class QuietHost : public mkv::SubtitleHost {
 public:
  std::unique_ptr<mkv::TextRenderer> CreateTextRenderer() override {
    return std::make_unique<QuietRenderer>();
  }
  std::unique_ptr<mkv::SubpictureDecoder> CreateSubpictureDecoder() override {
    return std::make_unique<QuietDecoder>();
  }
  std::unique_ptr<mkv::SubpictureBlender> CreateBlender() override {
    return std::make_unique<QuietBlender>();
  }
  mkv::OutsideRef CreateDataSample(const uint8_t*, size_t) override { return std::make_shared<Nothing>(); }
  mkv::OutsideRef WrapDataFormat(const mkv::OutsideRef&) override { return std::make_shared<Nothing>(); }
};

// The file opened for the reader engine: header checked, segment found. It is read through windows
// kept in memory, so readers that sweep the same clusters one after the other read them once.
struct EngineFile {
  QuietHost host;
  std::unique_ptr<mkv::WindowFile> file;
  std::unique_ptr<libebml::EbmlStream> stream;
  std::unique_ptr<mkv::CMatroskaReader> reader;
};

// Opens `path` for the engine; false when it is not a Matroska or WebM file the engine can read
// (*error then holds the library's words, when it gave any).
inline bool OpenEngine(const char* path, EngineFile& e, std::string* error = nullptr) {
  // Only a regular file or a block device is read: a FIFO or a terminal would be waited on for ever.
  // The look is taken without waiting (O_NONBLOCK opens a FIFO at once).
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    close(fd);
    if (!ok) {
      if (error) *error = "not a regular file or a block device";
      return false;
    }
  }
  try {
    e.file = std::make_unique<mkv::WindowFile>(path);
    e.stream = std::make_unique<libebml::EbmlStream>(*e.file);
    std::unique_ptr<libebml::EbmlElement> head(
        e.stream->FindNextID(EBML_INFO(libebml::EbmlHead), 0xFFFFFFFFL));
    // The header is passed over by its size. An EBML header of unknown size is no header: libebml's
    // SkipData would read on into it and lose the elements it makes there.
    if (!head || !head->IsFiniteSize()) return false;
    e.file->setFilePointer(
        static_cast<int64_t>(head->GetElementPosition() + head->HeadSize() + head->GetSize()));
    libebml::EbmlElement* segment =
        e.stream->FindNextID(EBML_INFO(libmatroska::KaxSegment), 0xFFFFFFFFFFFFFFFFULL);
    if (!segment) return false;
    e.reader =
        std::make_unique<mkv::CMatroskaReader>(*e.stream, segment, *e.file, nullptr, nullptr, 0, &e.host);
    // The windows hold the largest cluster and a megabyte more: the reader of each track sweeps the
    // cluster the video reader read just before, and finds it still in memory instead of reading it
    // again.
    std::vector<uint64_t> clusters = e.reader->ClusterIndex();
    for (uint64_t& c : clusters) c += e.reader->SegmentDataStart();
    e.file->HoldClusters(clusters);
    return true;
  } catch (const std::exception& ex) {
    if (error) *error = ex.what();
    return false;
  }
}

}  // namespace koa::tools
