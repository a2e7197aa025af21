// What the Matroska file object needs of an opened file: the reader engine seen through the calls the
// object makes, in the object's own terms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/com.h"

namespace libebml {
class EbmlStream;
class EbmlElement;
class IOCallback;
}  // namespace libebml

struct IMediaData;

namespace koa::mkvcom {

class MediaSource {
 public:
  virtual ~MediaSource() = default;

  // ---- video ----
  virtual bool HasVideoTrack() const = 0;      // the file has a video track with a reader
  virtual bool HasVideo() const = 0;           // ... and it is usable
  virtual int32_t VideoCodecCode() const = 0;  // -1 when not usable
  virtual uint32_t VideoFourCC() const = 0;    // upper-cased
  virtual uint32_t VideoPixelWidth() const = 0;
  virtual uint32_t VideoPixelHeight() const = 0;
  virtual uint32_t VideoDisplayWidth() const = 0;
  virtual uint32_t VideoDisplayHeight() const = 0;
  virtual uint64_t VideoFrameDuration() const = 0;  // default duration, ns
  virtual uint16_t VideoBitCount() const = 0;
  virtual std::vector<uint8_t> VideoCodecPrivate() const = 0;

  struct Frame {
    const uint8_t* data = nullptr;  // valid until the next read of the track
    size_t size = 0;
    bool has_data = false;
    uint64_t time_ns = 0;
    bool key = false;
  };
  // The next compressed frame; false at the end of the track.
  virtual bool NextVideoFrame(Frame& frame) = 0;
  // Size and time (ms) of the next frame; false at the end.
  virtual bool ReadVideoFrameInfo(uint32_t& size, double& time_ms) = 0;
  virtual uint64_t VideoFrameTime() = 0;
  virtual uint64_t VideoEndTime() = 0;
  virtual bool SeekVideoKeyFrame(uint64_t time_ns) = 0;
  virtual bool SeekVideoNextKeyFrame(uint64_t time_ns) = 0;

  // ---- audio ----
  virtual bool HasAudio() const = 0;
  virtual int32_t AudioTrackCount() const = 0;
  virtual void SelectAudioTrack(int64_t index) = 0;
  virtual int32_t CurrentAudioTrackIndex() const = 0;  // -1 for none
  virtual std::vector<uint8_t> AudioFormatHeader() const = 0;
  virtual uint16_t AudioLanguage() const = 0;
  virtual uint16_t AudioChannels() const = 0;
  virtual uint32_t AudioSampleRate() const = 0;
  virtual uint32_t AudioChannelMask() const = 0;
  virtual uint16_t AudioBitDepth() const = 0;
  virtual std::vector<uint8_t> AudioCodecPrivate() const = 0;
  virtual bool SeekAudio(uint64_t time_ns) = 0;
  virtual uint64_t AudioFrameTime() = 0;
  virtual uint64_t AudioEndTime() = 0;
  // The next compressed audio frame as an audio buffer (null when none could be made); false at the end.
  virtual bool ReadCompressedAudioFrame(IUnknown** frame) = 0;

  // ---- subtitles ----
  virtual int32_t SubtitleTrackCount() const = 0;
  virtual void SelectSubtitleTrack(int32_t index) = 0;
  virtual bool SeekSubtitle(uint64_t time_ns) = 0;
  virtual void DrawSubtitle(IMediaData* frame) = 0;
  virtual void GetSubtitleAt(IUnknown** sample, double time_ms) = 0;
  virtual void GetSubtitleDataFormat(IUnknown** format) = 0;
  virtual std::u16string BuildSubtitleXml() = 0;

  // ---- chapters and index ----
  struct Chapter {
    double start_ms = 0;
    std::u16string name;
  };
  virtual std::vector<Chapter> Chapters() const = 0;
  virtual std::vector<uint64_t> ClusterIndex() const = 0;
};

// Builds the reader engine over an opened segment; the engine owns `segment`. Throws on failure.
std::unique_ptr<MediaSource> OpenMediaSource(libebml::EbmlStream& stream, libebml::EbmlElement* segment,
                                             libebml::IOCallback& file, IUnknown* owner,
                                             const std::vector<uint8_t>& cluster_table);

}  // namespace koa::mkvcom
