// koa-mkvremux: what the copy reads: the video frames, the carried and decoded audio, and the
// subtitle packets of the input.
#pragma once

#include <memory>

#include "tools/koa-mkvremux/coded_audio.h"
#include "tools/koa-mkvremux/vorbis_timeline.h"

namespace koa::remux {

// The video track's frames as compressed frames, read by the engine as the reading object reads them
// (time stamp, the track's default duration, key flag, upper-case FOURCC). One frame object is filled
// again for every frame (the writer copies what it keeps), its buffer growing when a frame needs it.
class VideoFrames {
 public:
  explicit VideoFrames(mkv::CMatroskaReader& r) : r_(r) {}
  // The next frame, or null at the end of the track.
  ComPtr<IUnknown> Next() {
    mkv::FrameView v;
    // A frame that carries no bytes (a handler still collecting) is passed over.
    do {
      if (!r_.ReadVideoFrame(v)) return nullptr;
    } while (!v.has_data || v.size > static_cast<size_t>(std::numeric_limits<LONG>::max() / 2));
    if (!frame_) frame_ = Make<ICompressedVideoFrame>(CLSID_CCompressedVideoFrame);
    if (!frame_) return nullptr;
    if (capacity_ < v.size) {
      const size_t want = std::max<size_t>(v.size + v.size / 4, 256 * 1024);
      if (FAILED(frame_->AllocateBuffer(static_cast<LONG>(want)))) return nullptr;
      capacity_ = want;
    }
    BYTE* p = nullptr;
    frame_->get_Buffer(&p);
    if (v.size) std::memcpy(p, v.data, v.size);
    frame_->put_DataSize(static_cast<LONG>(v.size));
    frame_->put_IsKeyFrame(v.key ? 1 : 0);
    frame_->put_FourCC(static_cast<LONG>(r_.VideoFourCC()));
    frame_->put_TimeStamp(static_cast<double>(v.time_ns) / 1e6);
    frame_->put_Duration(static_cast<double>(r_.VideoFrameDuration()) / 1e6);
    return frame_.As<IUnknown>();
  }

 private:
  mkv::CMatroskaReader& r_;
  ComPtr<ICompressedVideoFrame> frame_;
  size_t capacity_ = 0;
};

struct AudioIn {
  TrackInfo track;
  AudioPlan plan;
  LONG rate = 0, channels = 0, bits = 16;
  // Decoded: a reading object.
  ComPtr<IMatroskaFile4> object;
  // Carried: the track's frames from the engine.
  mkv::BlockReadHelper* reader = nullptr;
  mkv::HeldFrame held;
  ReusedBuffer buffer;
  mkv::FrameView first;  // read ahead to see where the track starts
  int64_t first_padding = 0;
  bool has_first = false;
  // The track's next carried frame: the one read ahead first, and the DiscardPadding (ns) that ends
  // its block. False at its end.
  bool NextFrame(mkv::FrameView& v, int64_t* padding = nullptr) {
    if (!has_first) {
      const bool ok = mkv::CMatroskaReader::ReadInto(reader, held, v);
      if (padding) *padding = ok ? reader->FrameDiscardPadding() : 0;
      return ok;
    }
    v = first;
    if (padding) *padding = first_padding;
    has_first = false;
    return true;
  }
  double written_ms = 0;
  // Carried frames are written back to back from time 0: where the next one lands (ms), and whether a
  // hole in the track was named already.
  double next_ms = 0;
  bool hole_named = false;
  long silent_frames = 0;                              // frames of coded silence written
  std::unique_ptr<koa::tools::VorbisTimeline> vorbis;  // carried Vorbis: its packets' time
  int64_t last_time_ns = -1;                           // the time of the frame read last
  std::vector<uint8_t> pcm;                            // carried PCM read but not yet written
  size_t pcm_block = 0;  // samples in each of the track's blocks, where they are alike
  size_t pcm_at = 0;
  bool done = false;
};

struct SubtitlesIn {
  mkv::BlockReadHelper* reader = nullptr;
  long dropped = 0;
  mkv::HeldFrame held;
  bool done = false;
  bool has = false;
  ComPtr<IMediaData> next;
  double time_ms = 0;
};

// The next subtitle packet of a track as a subtitle sample, or none at the end.
void NextSubtitle(SubtitlesIn& s);

// The 64 palette bytes of the subtitle data format for a VobSub index's "palette:" line: the entries
// the reader makes of its RRGGBB values, little-endian.
std::vector<uint8_t> VobSubPalette(const std::vector<uint8_t>& idx);

}  // namespace koa::remux
