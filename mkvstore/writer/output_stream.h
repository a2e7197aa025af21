// CMatroskaOutputStream: writes one Matroska or WebM file from compressed video frames, audio samples
// and subtitle samples: the head at Start, the frames through the interleaving queue and the cluster
// writer, the Cues, Duration, SeekHead and Segment size at Finish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mkvstore/writer/audio_settings.h"
#include "mkvstore/writer/cluster_writer.h"
#include "mkvstore/writer/file_sink.h"
#include "mkvstore/writer/interleave_queue.h"
#include "outside/mkvside/mkvside.h"
#include "platform/com/com.h"

namespace koa::mkvw {

// What the operations of CMatroskaOutputStream return (an int32_t). A negative result is an outside
// component's HRESULT, passed on unchanged. The Matroska object turns them into what its client sees
// in one place each (CMatroskaFile3::WriterResult for the sample operations, SetterResult for the
// format and language setters).
enum WriterStatus : int32_t {
  kDone = 0,              // done, or nothing to do in this state
  kRefused = 1,           // refused: nothing done (also a frame record that could not be allocated)
  kWriteFailed = 2,       // sample operations: the file could not be written
  kBadPayload = 3,        // sample operations: a coded buffer that does not split into whole frames
  kNoDataObject = 7,      // SetDataFormat: the subpicture format has no data object
  kNotSubpictureData = 8  // SetDataFormat: the format is not a subpicture format
};

class CMatroskaOutputStream {
 public:
  static constexpr int32_t kMaxAudioTracks = 8;
  static constexpr int32_t kMaxDataTracks = 32;

  CMatroskaOutputStream();
  ~CMatroskaOutputStream();

  int32_t GetAudioTrackNumber() const;
  int32_t SetAudioTrackNumber(int32_t index);
  int32_t GetAudioTracksCount() const { return static_cast<int32_t>(audio_.size()); }
  int32_t SetAudioTracksCount(int32_t n);
  int32_t SetAudioFormat(IUnknown* format);
  uint16_t GetAudioLanguageCode() const;
  void SetAudioLanguageCode(uint16_t code);
  // A language of three letters (ISO 639-2) written as it stands, for those without two letters.
  void SetAudioLanguage(const std::string& three);
  // The DiscardPadding (ns) of the last frame of the next buffer written to the current audio track.
  void SetAudioDiscardPadding(int64_t ns);
  int32_t GetDataTrackNumber() const;
  int32_t SetDataTrackNumber(int32_t index);
  int32_t GetDataTracksCount() const { return static_cast<int32_t>(encoders_.size()); }
  int32_t SetDataTracksCount(int32_t n);
  int32_t SetDataFormat(IUnknown* format);
  uint16_t GetSubpictureLanguageCode() const;
  int32_t SetSubpictureLanguageCode(uint16_t code);
  void SetSubpictureLanguage(const std::string& three);
  // The canvas the current subtitle track's pictures are placed on, where it is not the video's size
  // (a DVD's 720 x 576 subtitles over a scaled video); 0 x 0 is the video's size.
  void SetSubpictureSize(int32_t width, int32_t height);
  int32_t WriteVideoFrame(bool key, const uint8_t* data, int32_t length, int64_t duration, int64_t timecode);
  int32_t WriteAudioSample(IUnknown* sample, int32_t* bytes);
  int32_t WriteDataSample(IUnknown* sample);

  void SetVideoFormat(uint32_t fourcc, int32_t width, int32_t height, int32_t aspect_x, int32_t aspect_y);
  // Creates the output file under a temporary name; false when it cannot be created.
  bool CreateOutput(const std::string& path);
  bool HasOutput() const { return file_.IsOpen(); }
  // The errno of the write that failed (0 when none did), kept until the next output is made.
  int WriteError() const { return file_.Error(); }
  int32_t GetVideoWidth() const { return width_; }
  int32_t GetVideoHeight() const { return height_; }
  int64_t GetVideoTime() const { return video_time_; }
  int64_t GetAudioTrackTime(int32_t index) const;
  // Whether every audio track has a format whose codec a file of this type can hold (a WebM file
  // holds Vorbis only).
  bool AudioFormatsWritable(int32_t file_type) const;
  bool Start(int64_t frame_duration, int32_t block_mode, const std::vector<uint8_t>* codec_private,
             bool extra_data, int32_t file_type);
  // Writes the end of the file and renames it into place; false (and no file) when writing failed.
  bool Finish();
  // Drops the file being written.
  void Abort();
  void Reset();
  // 0 idle (configurable), 2 writing (between a successful Start and Finish).
  int32_t State() const { return state_; }

 private:
  struct Encoder {
    com::ComPtr<ISubpictureEncoder> encoder;
    uint16_t language = 0x656E;
    bool language_set = false;
    std::string language_text;      // three letters set as they stand
    int32_t width = 0, height = 0;  // the pictures' canvas; 0: the video's size
  };
  // The one place the queue's results become the writer's: queued kDone, refused kRefused, a failed
  // write kWriteFailed (and every later sample operation fails the same way).
  int32_t QueueFrame(int kind, size_t index, CWriterFrame&& f);
  // Queues the frames of the coder's output buffers, the first one given, the rest pulled.
  int32_t QueueAudio(HRESULT hr, com::ComPtr<IUnknown> out, int32_t* bytes);

  static constexpr int32_t kIdle = 0, kWriting = 2;
  int32_t state_ = kIdle;
  uint32_t fourcc_ = 0;
  int32_t width_ = 0, height_ = 0, aspect_x_ = 0, aspect_y_ = 0;
  bool video_set_ = false;
  int32_t file_type_ = 1;
  int64_t frame_duration_ = 0;
  int64_t video_time_ = 0;
  int64_t last_video_timecode_ = 0;
  bool has_video_track_ = false;
  struct AudioTrack {
    uint32_t number;
    int64_t time = 0;
    int64_t block_duration = 0;
    bool lacing = true;
    bool written = false;
    uint16_t tag = 0, channels = 0, bits = 0;  // what the track entry declares
    uint32_t rate = 0;
    int64_t discard_padding = 0;  // for the last frame of the next buffer
  };
  std::vector<AudioTrack> audio_tracks_;
  std::vector<uint32_t> data_tracks_;
  std::vector<std::unique_ptr<CAudioSettingsMKV>> audio_;
  size_t current_audio_ = 0;
  std::vector<Encoder> encoders_;
  size_t current_encoder_ = 0;
  std::optional<std::vector<uint8_t>> palette_;
  FileSink file_;
  CClusterWriter clusters_;
  CInterleaveQueue queue_;
  uint64_t segment_position_ = 0, segment_data_ = 0;
  uint64_t reserve_position_ = 0, reserve_size_ = 0;
  uint64_t info_position_ = 0, tracks_position_ = 0, duration_position_ = 0;
  bool failed_ = false;
};

}  // namespace koa::mkvw
