// The reader engine: one video track, the audio tracks, the subtitle tracks and the chapters of an open
// Matroska or WebM file, built on the segment parser and one block reader per track.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mkvstore/reader/audio_description.h"
#include "mkvstore/reader/block_read_helper.h"
#include "mkvstore/reader/segment_parser.h"
#include "mkvstore/reader/subtitles.h"

namespace koa::mkv {

struct CodecPair {
  int32_t code = -1;
  int32_t subtype = -1;
};

CodecPair LookupCodec(const ElementContainer* entry, int table);  // 0 video, 1 audio, 2 subtitle
enum { kVideoTable = 0, kAudioTable = 1, kSubtitleTable = 2 };
int32_t VideoFourCCCode(uint32_t fourcc);

// One frame as the reader hands it out. `data` stays valid until the next read on the same track.
struct FrameView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool has_data = false;
  uint64_t time_ns = 0;
  uint64_t duration_ns = 0;
  bool key = false;
};

// A compressed audio frame as the audio decoder gets it: the track's format header and the frame bytes
// (the frame alone for FLAC).
struct AudioFrame {
  Bytes data;
  bool has_data = false;
  uint64_t time_ns = 0;
  uint64_t duration_ns = 0;
};

class CMatroskaReader;

// Keeps a handler-made buffer alive until the next read on the track.
class HeldFrame {
 public:
  void Hold(libmatroska::DataBuffer* b, bool owned) { owned_.reset(owned ? b : nullptr); }
  void Reset() { owned_.reset(); }

 private:
  OwnedDataBuffer owned_;
};

class CVideoSource {
 public:
  bool HasVideo() const { return has_video_ != 0; }
  CodecPair LookupVideoCodec() const;
  bool ReadVideoFrameInfo(int32_t& size, double& time_ms);
  // The next frame of the video track; false at its end.
  bool ReadVideoFrame(FrameView& out);
  uint64_t VideoFrameTime();
  uint64_t VideoEndTime();
  bool SeekVideoKeyFrame(uint64_t time_ns);
  bool SeekVideoNextKeyFrame(uint64_t time_ns);
  uint32_t VideoPixelWidth() const { return static_cast<uint32_t>(pixel_width_); }
  uint32_t VideoPixelHeight() const { return static_cast<uint32_t>(pixel_height_); }
  uint32_t VideoDisplayWidth() const { return static_cast<uint32_t>(display_width_); }
  uint32_t VideoDisplayHeight() const { return static_cast<uint32_t>(display_height_); }
  uint64_t VideoFrameDuration() const { return default_duration_; }
  int32_t VideoCodecCode() const { return has_video_ ? codec_ : -1; }
  int32_t VideoCodecSubtype() const { return subtype_; }
  uint32_t VideoFourCC();
  uint16_t VideoBitCount() const { return bit_count_; }
  float VideoTrackTimecodeScale() const { return track_timecode_scale_; }
  int32_t VideoMinCache() const { return min_cache_; }
  uint64_t VideoTrackNumber() const { return track_number_; }
  bool HasVideoTrack() const { return entry_ != nullptr; }
  // The track's codec private (after the BITMAPINFOHEADER for V_MS/VFW/FOURCC unless raw).
  void VideoCodecPrivate(Bytes& out, bool raw) const;

 protected:
  explicit CVideoSource(CMatroskaReader& r);

 private:
  CMatroskaReader& r_;
  const ElementContainer* entry_ = nullptr;
  uint64_t track_number_ = 0;
  uint16_t bit_count_ = 0;
  int32_t has_video_ = 0;
  uint64_t default_duration_ = 0;
  uint64_t pixel_width_ = 0, pixel_height_ = 0, display_width_ = 0, display_height_ = 0;
  float track_timecode_scale_ = 1.0f;
  int32_t min_cache_ = 0;
  uint32_t fourcc_ = 0;
  int32_t codec_ = -1, subtype_ = -1;
  HeldFrame held_;
};

class CAudioSource {
 public:
  ~CAudioSource();
  bool HasAudio() const { return has_audio_ != 0; }
  size_t AudioTrackCount() const { return tracks_.size(); }
  void SelectAudioTrack(int64_t index);
  int64_t CurrentAudioTrackIndex() const;
  CodecPair LookupAudioCodec() const;
  uint32_t AudioTrackChannels() const;
  uint32_t AudioTrackChannelMask() const;
  // To the block a decoder starts at to give the samples at the time: the track's seek pre-roll before it.
  bool SeekAudio(uint64_t time_ns);
  uint64_t AudioFrameTime();
  uint64_t AudioEndTime();
  // Getters by current track; 0 (or empty) without a description.
  const Bytes* AudioFormatHeader() const;
  uint16_t AudioLanguage() const;
  uint16_t AudioChannels() const;
  uint32_t AudioSampleRate() const;
  uint32_t AudioChannelMask() const;
  uint16_t AudioBitDepth();
  uint16_t AudioTrackLanguage() const;
  const AudioTrackDescription* CurrentAudioDescription() const;
  const std::vector<uint64_t>& AudioTracks() const { return tracks_; }
  uint64_t CurrentAudioTrackNumber() const { return current_; }
  // The codec private of the current track.
  const Bytes* AudioCodecPrivate() const;
  // The next compressed frame of the current audio track; false at its end.
  bool ReadCompressedAudioFrame(AudioFrame& out);

 protected:
  explicit CAudioSource(CMatroskaReader& r);

 private:
  CMatroskaReader& r_;
  uint8_t has_audio_ = 0;
  std::map<uint64_t, std::unique_ptr<AudioTrackDescription>> infos_;
  const ElementContainer* entry_ = nullptr;
  uint64_t current_ = 0;
  std::vector<uint64_t> tracks_;
};

class CSubtitleSource {
 public:
  ~CSubtitleSource();
  size_t SubtitleTrackCount() const { return tracks_.size(); }
  bool HasSubtitles() const { return has_subtitles_ != 0; }
  void SelectSubtitleTrack(int32_t index);
  int32_t SelectedSubtitleIndex() const { return selected_; }
  CodecPair LookupSubtitleCodec() const;
  int64_t SubtitleCompression() const;
  bool CopySubtitleCodecPrivate(Bytes& out) const;
  bool SeekSubtitle(uint64_t time_ns);
  int32_t DrawSubtitle(SubtitleFrame& frame);
  int32_t GetSubtitleAt(OutsideRef& out, double time_ms);
  int32_t GetSubtitleDataFormat(OutsideRef& out);
  // The selected track's remaining packets as "<Format>..</Format><Text>..</Text>", text escaped.
  std::u16string BuildSubtitleXml();
  uint16_t SubtitleTrackLanguage() const;
  const std::vector<uint64_t>& SubtitleTracks() const { return tracks_; }
  const std::vector<uint16_t>& SubtitleLanguages() const { return languages_; }
  IMatroskaSubtitle* SelectedSubtitle() const;

 protected:
  CSubtitleSource(CMatroskaReader& r, SubtitleHost* host);

 private:
  void Feed(double time_ms);
  CMatroskaReader& r_;
  const ElementContainer* entry_ = nullptr;
  uint64_t current_ = 0;
  int32_t selected_ = -1;
  std::vector<uint64_t> tracks_;
  int32_t has_subtitles_ = 0;
  std::vector<std::unique_ptr<IMatroskaSubtitle>> objects_;
  std::vector<uint16_t> languages_;
};

class CChapterSource {
 public:
  bool HasChapters() const { return !starts_.empty(); }
  int32_t ChapterCount() const { return static_cast<int32_t>(starts_.size()); }
  const std::vector<double>& ChapterStarts() const { return starts_; }
  const std::vector<std::u16string>& ChapterNames() const { return names_; }

 protected:
  explicit CChapterSource(CMatroskaReader& r);

 private:
  std::vector<double> starts_;
  std::vector<std::u16string> names_;
};

class CMatroskaReader : public CSegmentParser,
                        public CVideoSource,
                        public CAudioSource,
                        public CSubtitleSource,
                        public CChapterSource {
 public:
  // `segment` is owned by the reader from here on. `host` makes the outside subtitle objects; without
  // one no subtitle track is usable.
  CMatroskaReader(libebml::EbmlStream& stream, libebml::EbmlElement* segment, libebml::IOCallback& file,
                  void* owner, const uint8_t* cluster_table, size_t cluster_table_length,
                  SubtitleHost* host = nullptr);
  ~CMatroskaReader() override;

  BlockReadHelper* FindTrackReader(uint64_t track_number);
  const ElementContainer* FindChildElement(const ElementContainer* element, ElementId id) const;
  // The cluster index as 8-byte little-endian positions; false when there is none.
  bool ExportClusterIndex(Bytes& out) const;
  // Track numbers of a type in the engine's order (default-flagged tracks first).
  std::vector<uint64_t> ListTracksOfType(uint8_t type) const;
  // The content-decoding handler a track needs in front of its codec handler, if any.
  std::unique_ptr<FrameHandlerBase> WithContentDecoding(const ElementContainer* entry,
                                                        std::unique_ptr<FrameHandlerBase> codec,
                                                        bool codec_restores_prefix) const;
  // Header-stripping bytes of a track (ContentCompAlgo 3), or null.
  std::unique_ptr<Bytes> StrippedHeader(const ElementContainer* entry) const;
  // The track's CodecPrivate, inflated when the track compresses it; null when absent.
  std::unique_ptr<Bytes> TrackCodecPrivate(const ElementContainer* entry) const;
  // Reads the next frame of a track reader into `out`, keeping a replaced buffer in `held`.
  static bool ReadInto(BlockReadHelper* reader, HeldFrame& held, FrameView& out, bool stop = false,
                       double stop_ms = 0.0);
};

}  // namespace koa::mkv
