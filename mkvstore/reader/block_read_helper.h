// Reads the blocks of one track out of the clusters of a segment, frame by frame, and seeks by time.
#pragma once

#include <ebml/EbmlElement.h>
#include <ebml/EbmlStream.h>
#include <ebml/IOCallback.h>
#include <matroska/KaxBlock.h>
#include <matroska/KaxCluster.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "mkvstore/reader/frame_handlers.h"

namespace koa::mkv {

class BlockReadHelper {
 public:
  BlockReadHelper(libebml::EbmlStream& stream, libebml::EbmlElement* segment, libebml::IOCallback& file,
                  uint64_t file_size, const std::vector<uint64_t>& cluster_positions, uint64_t track_number,
                  uint64_t segment_data_start, uint64_t timecode_scale,
                  std::unique_ptr<FrameHandlerBase> frame_handler, bool unlimited_end_scan);
  ~BlockReadHelper();
  BlockReadHelper(const BlockReadHelper&) = delete;
  BlockReadHelper& operator=(const BlockReadHelper&) = delete;

  // The next frame of the track. `frame` may be null when the handler produced nothing yet. With `stop`,
  // the reader only moves into the next cluster after a used-up cluster that started before stop_ms.
  // After the call, BufferReplaced() tells whether `frame` belongs to the caller (ReleaseDataBuffer).
  bool ReadFrame(libmatroska::DataBuffer*& frame, bool stop = false, double stop_ms = 0.0);

  bool SeekCluster(uint64_t time_ns, int mode);
  bool SeekKeyFrame(uint64_t time_ns);
  bool SeekNextKeyFrame(uint64_t time_ns);
  bool SeekAudioBlock(uint64_t time_ns);
  bool SeekSubtitleBlock(uint64_t time_ns);

  void SetTrackNumber(uint64_t n) { track_number_ = n; }
  uint64_t TrackNumber() const { return track_number_; }
  uint64_t FrameTime() const { return frame_time_; }
  uint64_t FrameDuration() const { return frame_duration_; }
  uint64_t EndTime() const { return end_time_; }
  bool FrameIsKey() const { return key_frame_; }
  // The DiscardPadding (ns) of the block the last frame came from when that frame ends the block, else 0:
  // what the decoder drops of the block's end.
  int64_t FrameDiscardPadding() const { return frame_discard_padding_; }
  bool BufferReplaced() const { return buffer_replaced_; }
  FrameHandlerBase* Handler() const { return handler_.get(); }
  // Another handler for the frames read from now on (a plain FrameHandlerBase hands them out as the
  // blocks hold them).
  void ReplaceHandler(std::unique_ptr<FrameHandlerBase> handler) { handler_ = std::move(handler); }
  const std::vector<uint64_t>& Clusters() const { return clusters_; }
  // Time of the current cluster (ns), once its ClusterTimecode was read.
  uint64_t ClusterTime() const { return cluster_ ? cluster_->time : 0; }

 private:
  struct LoadedCluster {
    std::unique_ptr<libmatroska::KaxCluster> cluster;
    std::vector<libebml::EbmlElement*> children;
    bool children_read = false;
    uint64_t time = 0;      // ns, once the ClusterTimecode was met
    uint64_t timecode = 0;  // ClusterTimecode, ticks
    size_t cursor_after = 0;
  };
  struct block_entry_t {
    std::vector<libmatroska::DataBuffer*> frames;
    uint64_t timecode = 0;
    uint64_t duration = 0;
    bool key = false;
    int64_t discard_padding = 0;             // ns
    std::shared_ptr<LoadedCluster> cluster;  // keeps the frames alive
    size_t child_after = 0;
  };

  bool NextCluster();
  bool LoadAt(size_t position);
  bool ReadClusterElement();
  void ReadClusterChildren(libmatroska::KaxCluster& cluster);
  bool OwnBlock(uint32_t id, uint64_t data, uint64_t size);
  bool ChildrenUsedUp() const;
  uint64_t BlockTime(libmatroska::KaxInternalBlock& block) const;
  void ReadSimpleBlock(libebml::EbmlElement& element);
  void ReadBlockGroup(libebml::EbmlElement& element);
  void Append(block_entry_t entry);
  int FillBlocks(bool extend);
  void ReadClusterTimecode();
  void FindEndTime(bool unlimited);
  bool EndRule(uint64_t t, int mode);
  void Install(const block_entry_t& entry);
  void TakeEntryTimes(const block_entry_t& e);
  void ClearBlocks();

  libebml::EbmlStream& stream_;
  libebml::EbmlElement* segment_;
  libebml::IOCallback& file_;
  uint64_t file_size_;
  uint64_t segment_data_start_;
  uint64_t track_number_;
  uint64_t timecode_scale_;
  std::vector<uint64_t> clusters_;
  size_t cursor_ = 0;
  std::shared_ptr<LoadedCluster> cluster_;
  size_t child_index_ = 0;
  bool started_ = false;
  bool timecode_only_ = true;
  std::vector<block_entry_t> blocks_;
  size_t entry_ = 0;  // the entry given out next / being given out
  size_t frame_cursor_ = 0;
  std::unique_ptr<FrameHandlerBase> handler_;
  uint64_t frame_time_ = 0;
  uint64_t frame_duration_ = 0;
  bool key_frame_ = false;
  int64_t frame_discard_padding_ = 0;
  uint64_t end_time_ = 0;
  bool buffer_replaced_ = false;
};

}  // namespace koa::mkv
