// Opens arbitrary bytes as a Matroska file and reads every track, seeks and builds the subtitle text.
#include <ebml/MemReadIOCallback.h>

#include <cstddef>
#include <cstdint>

#include "mkvstore/reader/matroska_file.h"
#include "mkvstore/reader/matroska_reader.h"

namespace {

using namespace koa::mkv;

// Stub picture that keeps the times it is given and reports a fixed 8×8 size, so subtitle code
// paths run without real decoding.
struct Picture : SubtitlePicture {
  double s = 0, d = 0;
  void SetTimes(double a, double b) override {
    s = a;
    d = b;
  }
  double Start() const override { return s; }
  double Duration() const override { return d; }
  int32_t Width() const override { return 8; }
  int32_t Height() const override { return 8; }
};
// Renders nothing, and every duplicate is a fresh empty object, so text subtitle paths reach their
// end.
struct Renderer : TextRenderer {
  void SetAdditionalParam(const std::u16string&, const std::u16string&) override {}
  OutsideRef DuplicateRenderedData() override { return std::make_shared<OutsideObject>(); }
  int32_t Draw(SubtitleFrame&) override { return 0; }
  OutsideRef SampleAt(double) override { return nullptr; }
};
// Accepts every packet and returns a new, non-null picture on every pull.
struct Decoder : SubpictureDecoder {
  bool Push(const uint8_t*, size_t) override { return true; }
  std::shared_ptr<SubtitlePicture> Pull() override { return std::make_shared<Picture>(); }
  void SetPalette(const uint8_t (&)[64]) override {}
};
struct Blender : SubpictureBlender {
  int32_t Blend(SubtitleFrame&, SubtitlePicture&, int32_t, int32_t) override { return 0; }
};
// Each factory returns one of the stubs above; passing a host is what makes the reader set up
// subtitle tracks at all.
struct Host : SubtitleHost {
  std::unique_ptr<TextRenderer> CreateTextRenderer() override { return std::make_unique<Renderer>(); }
  std::unique_ptr<SubpictureDecoder> CreateSubpictureDecoder() override {
    return std::make_unique<Decoder>();
  }
  std::unique_ptr<SubpictureBlender> CreateBlender() override { return std::make_unique<Blender>(); }
  OutsideRef CreateDataSample(const uint8_t*, size_t) override { return std::make_shared<OutsideObject>(); }
  OutsideRef WrapDataFormat(const OutsideRef&) override { return std::make_shared<OutsideObject>(); }
};
// A fixed 16×16 frame, 40 ms long, at the given time.
struct Frame : SubtitleFrame {
  double t;
  explicit Frame(double time) : t(time) {}
  double TimeStamp() const override { return t; }
  double Duration() const override { return 40; }
  int32_t Width() const override { return 16; }
  int32_t Height() const override { return 16; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;  // every element kind fits well within this
  libebml::MemReadIOCallback file(data, size);
  OpenedSegment segment;
  if (!OpenSegment(file, segment)) return 0;
  Host host;
  // Only allocation failures, such as a size claiming a huge buffer, are caught here; any other
  // exception leaves the function.
  try {
    CMatroskaReader r(*segment.stream, segment.segment.release(), file, nullptr, nullptr, 0, &host);
    FrameView v;
    int n = 0;
    // The count caps reads at 10000 so a reader that never reaches the end still finishes.
    while (r.ReadVideoFrame(v) && ++n < 10000) {
    }
    // Seeks after the track has been read to its end, then reads again to exercise repositioning.
    r.SeekVideoKeyFrame(r.VideoEndTime() / 2);
    r.ReadVideoFrame(v);
    r.SeekVideoNextKeyFrame(0);
    for (size_t i = 0; i < r.AudioTrackCount(); ++i) {
      r.SelectAudioTrack(static_cast<int64_t>(i));
      AudioFrame a;
      n = 0;
      while (r.ReadCompressedAudioFrame(a) && ++n < 10000) {
      }
      r.SeekAudio(r.AudioEndTime() / 3);
      r.ReadCompressedAudioFrame(a);
    }
    for (size_t i = 0; i < r.SubtitleTrackCount(); ++i) {
      r.SelectSubtitleTrack(static_cast<int32_t>(i));
      r.SeekSubtitle(0);
      // A frame at 1000 ms feeds packets up to there; GetSubtitleAt then feeds on to 5000 ms
      // before the XML pass reads the rest.
      Frame f(1000);
      r.DrawSubtitle(f);
      OutsideRef out;
      r.GetSubtitleAt(out, 5000);
      r.BuildSubtitleXml();
    }
    Bytes index;
    r.ExportClusterIndex(index);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
