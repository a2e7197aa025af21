#include "mkvstore/reader/block_read_helper.h"

#include <ebml/EbmlSInteger.h>
#include <ebml/EbmlUInteger.h>
#include <matroska/KaxBlockData.h>
#include <matroska/KaxSegment.h>
#include <matroska/KaxSemantic.h>

#include <algorithm>
#include <stdexcept>

#include "mkvstore/reader/segment_parser.h"

using libebml::EbmlElement;
using namespace libmatroska;

namespace koa::mkv {

namespace {
constexpr uint64_t kMaxLevelOneSize = 0xFFFFFFFFull;
}

BlockReadHelper::BlockReadHelper(libebml::EbmlStream& stream, EbmlElement* segment, libebml::IOCallback& file,
                                 uint64_t file_size, const std::vector<uint64_t>& cluster_positions,
                                 uint64_t track_number, uint64_t segment_data_start, uint64_t timecode_scale,
                                 std::unique_ptr<FrameHandlerBase> frame_handler, bool unlimited_end_scan)
    : stream_(stream),
      segment_(segment),
      file_(file),
      file_size_(file_size),
      segment_data_start_(segment_data_start),
      track_number_(track_number),
      timecode_scale_(timecode_scale),
      clusters_(cluster_positions),
      handler_(std::move(frame_handler)) {
  FindEndTime(unlimited_end_scan);
  cursor_ = 0;
  NextCluster();
  if (handler_) handler_->Restart();
}

BlockReadHelper::~BlockReadHelper() {
  blocks_.clear();
  cluster_.reset();
}

void BlockReadHelper::ClearBlocks() {
  blocks_.clear();
  entry_ = 0;
}

bool BlockReadHelper::NextCluster() {
  cluster_.reset();
  timecode_only_ = false;
  child_index_ = 0;
  const libebml::EbmlSemanticContext& ctx = EBML_CLASS_CONTEXT(KaxSegment);
  while (cursor_ < clusters_.size()) {
    const uint64_t position = segment_data_start_ + clusters_[cursor_];
    ++cursor_;
    if (position < segment_data_start_ || position >= file_size_) return false;
    try {
      if (file_.getFilePointer() != position) file_.setFilePointer(static_cast<int64_t>(position));
      int upper = 0;
      EbmlElement* element = stream_.FindNextElement(ctx, upper, kMaxLevelOneSize, true, 1);
      if (element == nullptr) return false;
      if (auto* cluster = dynamic_cast<KaxCluster*>(element)) {
        cluster_ = std::make_shared<LoadedCluster>();
        cluster_->cluster.reset(cluster);
        cluster_->cursor_after = cursor_;
        return true;
      }
      const bool inside = !segment_->IsFiniteSize() || file_.getFilePointer() < segment_->GetEndPosition();
      if (!inside || !element->IsFiniteSize()) {
        delete element;
        return false;
      }
      element->SkipData(stream_, EBML_CONTEXT(element));
      delete element;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

bool BlockReadHelper::LoadAt(size_t position) {
  cursor_ = position;
  return NextCluster();
}

bool BlockReadHelper::ChildrenUsedUp() const {
  return cluster_ == nullptr || (cluster_->children_read && child_index_ >= cluster_->children.size());
}

// Whether a SimpleBlock (0xA3) or a BlockGroup (0xA0) holds a block of this reader's track, from the
// block header alone. Unreadable heads count as ours: the full checks decide about them.
bool BlockReadHelper::OwnBlock(uint32_t id, uint64_t data, uint64_t size) {
  uint64_t block = data, block_size = size;
  if (id == ids::kBlockGroup) {
    uint64_t pos = data;
    const uint64_t end = data + size;
    bool found = false;
    while (pos < end) {
      uint32_t child;
      uint64_t child_size, child_data;
      if (!ReadHead(file_, pos, end, child, child_size, child_data)) return true;
      if (child_size == ~uint64_t{0} || child_size > end - child_data) return true;
      if (child == ids::kBlock) {
        block = child_data;
        block_size = child_size;
        found = true;
        break;
      }
      pos = child_data + child_size;
    }
    if (!found) return false;
  }
  uint8_t head[2];
  if (block_size < 2) return true;
  file_.setFilePointer(static_cast<int64_t>(block));
  if (file_.read(head, 2) != 2) return true;
  uint64_t track;
  if (head[0] & 0x80)
    track = head[0] & 0x7F;
  else if (head[0] & 0x40)
    track = (uint64_t{head[0] & 0x3Fu} << 8) | head[1];
  else
    return true;
  return track == track_number_;
}

// Reads the cluster's children one by one, each checked against the cluster and the file first. A
// truncated or damaged cluster keeps every child before the damage; a damaged master child is passed over.
void BlockReadHelper::ReadClusterChildren(KaxCluster& cluster) {
  const uint64_t data = cluster.GetElementPosition() + cluster.HeadSize();
  // A size that does not end where the next top-level element begins is damaged: the cluster then
  // ends where its children do, as one of unknown size would.
  const uint64_t end =
      data >= file_size_
          ? data
          : ClusterEnd(file_, data, cluster.IsFiniteSize() ? cluster.GetSize() : ~uint64_t{0}, file_size_);
  const libebml::EbmlSemanticContext& ctx = EBML_CONTEXT(&cluster);
  // A new cluster element holds default children of its own; only what the file holds counts.
  for (EbmlElement* child : cluster.GetElementList()) delete child;
  cluster.RemoveAll();
  uint64_t pos = data;
  try {
    while (pos < end) {
      uint32_t id;
      uint64_t size, child_data;
      if (!ReadHead(file_, pos, end, id, size, child_data)) break;
      if (IsLevelOneId(id)) break;
      if (size == ~uint64_t{0} || size > end - child_data) break;
      const uint64_t next = child_data + size;
      // CRC-32 and Void carry nothing the reader uses; blocks of other tracks are not read at all (every
      // track has its own reader); a damaged master child is passed over.
      bool upper_id = false;
      const libebml::EbmlSemanticContext* child_context = ChildContext(ctx, id, upper_id);
      if (id == ids::kCRC32 || id == ids::kVoid || upper_id ||
          ((id == ids::kSimpleBlock || id == ids::kBlockGroup) && !OwnBlock(id, child_data, size)) ||
          (IsMasterId(id) && (child_context == nullptr ||
                              !CheckTree(file_, child_data, next, false, 1, nullptr, child_context))) ||
          (id == ids::kSimpleBlock && !BlockReadable(file_, child_data, size))) {
        pos = next;
        continue;
      }
      file_.setFilePointer(static_cast<int64_t>(pos));
      int upper = 0;
      EbmlElement* child = stream_.FindNextElement(ctx, upper, kMaxLevelOneSize, true, 1);
      if (child == nullptr) break;
      if (upper != 0 || child->GetElementPosition() != pos) {
        delete child;
        pos = next;
        continue;
      }
      try {
        if (dynamic_cast<libebml::EbmlMaster*>(child) != nullptr) {
          int up = 0;
          EbmlElement* found = nullptr;
          child->Read(stream_, EBML_CONTEXT(child), up, found, true, libebml::SCOPE_ALL_DATA);
          if (up > 0) delete found;
        } else {
          child->ReadData(file_, libebml::SCOPE_ALL_DATA);
        }
        cluster.PushElement(*child);
      } catch (const std::exception&) {
        delete child;
      }
      pos = next;
    }
  } catch (const std::exception&) {
    // Reading stops at the damage; what came before stays.
  }
}

// Handles one child of the current cluster; false when the children are used up.
bool BlockReadHelper::ReadClusterElement() {
  if (cluster_ == nullptr) return false;
  LoadedCluster& lc = *cluster_;
  if (!lc.children_read) {
    lc.children_read = true;
    ReadClusterChildren(*lc.cluster);
    lc.children = SortedChildren(*lc.cluster);
    // Blocks count from the cluster's timecode wherever it stands; a cluster without one counts from 0.
    for (EbmlElement* child : lc.children)
      if (auto* tc = dynamic_cast<KaxClusterTimecode*>(child)) {
        lc.timecode = tc->GetValue();
        break;
      }
  }
  bool handled = false;
  while (child_index_ < lc.children.size()) {
    EbmlElement* child = lc.children[child_index_++];
    handled = true;
    if (auto* tc = dynamic_cast<KaxClusterTimecode*>(child)) {
      lc.time = BlockTimeNs(tc->GetValue(), 0, timecode_scale_);
      if (timecode_only_) return true;
      continue;
    }
    if (timecode_only_) continue;
    if (dynamic_cast<KaxBlockGroup*>(child) != nullptr) {
      ReadBlockGroup(*child);
      return true;
    }
    if (dynamic_cast<KaxSimpleBlock*>(child) != nullptr) {
      ReadSimpleBlock(*child);
      return true;
    }
  }
  return handled;
}

void BlockReadHelper::Append(block_entry_t entry) {
  if (entry.frames.empty()) return;
  if (blocks_.empty()) entry_ = 0;
  entry.cluster = cluster_;
  entry.child_after = child_index_;
  blocks_.push_back(std::move(entry));
}

// The block's time: (cluster timecode + the block's signed 16-bit relative timecode) x timecode scale,
// read from the block header (before 0 it counts as 0).
uint64_t BlockReadHelper::BlockTime(KaxInternalBlock& block) const {
  const auto& raw = static_cast<const libebml::EbmlBinary&>(block);
  const uint8_t* p = raw.GetBuffer();
  const uint64_t n = raw.GetSize();
  if (p == nullptr || n < 3) return 0;
  const size_t at = (p[0] & 0x80) ? 1 : 2;
  if (n < at + 2) return 0;
  const int16_t relative = static_cast<int16_t>((p[at] << 8) | p[at + 1]);
  return BlockTimeNs(cluster_->timecode, relative, timecode_scale_);
}

void BlockReadHelper::ReadSimpleBlock(EbmlElement& element) {
  auto& block = static_cast<KaxSimpleBlock&>(element);
  if (block.TrackNum() != track_number_) return;
  block_entry_t e;
  for (unsigned i = 0; i < block.NumberFrames(); ++i) e.frames.push_back(&block.GetBuffer(i));
  e.timecode = BlockTime(block);
  e.duration = 0;
  e.key = block.IsKeyframe();
  Append(std::move(e));
}

void BlockReadHelper::ReadBlockGroup(EbmlElement& element) {
  block_entry_t e;
  bool ours = false;
  int64_t backward = 0, forward = 0;
  for (EbmlElement* child : SortedChildren(element)) {
    if (auto* block = dynamic_cast<KaxBlock*>(child)) {
      if (block->TrackNum() == track_number_) {
        ours = true;
        e.frames.clear();
        for (unsigned i = 0; i < block->NumberFrames(); ++i) e.frames.push_back(&block->GetBuffer(i));
        e.timecode = BlockTime(*block);
      }
    } else if (auto* padding = dynamic_cast<KaxDiscardPadding*>(child)) {
      e.discard_padding = static_cast<libebml::EbmlSInteger&>(*padding).GetValue();
    } else if (auto* duration = dynamic_cast<KaxBlockDuration*>(child)) {
      e.duration = duration->GetValue() * timecode_scale_;
    } else if (auto* ref = dynamic_cast<KaxReferenceBlock*>(child)) {
      // Only the sign and zero matter: the timecode scale is positive.
      const int64_t v = static_cast<libebml::EbmlSInteger&>(*ref).GetValue();
      if (v <= 0)
        backward = v;
      else
        forward = v;
    }
  }
  e.key = backward == 0 && forward == 0;
  if (ours) Append(std::move(e));
}

void BlockReadHelper::TakeEntryTimes(const block_entry_t& e) {
  frame_time_ = e.timecode;
  frame_duration_ = e.duration;
}

int BlockReadHelper::FillBlocks(bool extend) {
  for (;;) {
    if (cluster_ == nullptr) return -2;
    const bool more = ReadClusterElement();
    if (!more && entry_ >= blocks_.size()) {
      if (!extend) return -3;
      if (!NextCluster()) return -1;
      ClearBlocks();
      ReadClusterElement();
    }
    if (entry_ < blocks_.size()) {
      frame_cursor_ = 0;
      TakeEntryTimes(blocks_[entry_]);
      return 0;
    }
    entry_ = blocks_.size();
  }
}

bool BlockReadHelper::ReadFrame(libmatroska::DataBuffer*& frame, bool stop, double stop_ms) {
  buffer_replaced_ = false;
  frame = nullptr;
  if (cluster_ == nullptr) return false;
  if (!started_) {
    started_ = true;
    ClearBlocks();
    if (FillBlocks(true) != 0) return false;
  }
  if (stop && blocks_.empty()) {
    if (ChildrenUsedUp() &&
        static_cast<double>(BlockTimeNs(cluster_->timecode, 0, timecode_scale_) / 1'000'000) < stop_ms) {
      if (!NextCluster()) return false;
    }
    if (FillBlocks(false) != 0) return false;
  }
  if (entry_ >= blocks_.size() || frame_cursor_ >= blocks_[entry_].frames.size()) {
    size_t next = entry_ < blocks_.size() ? entry_ + 1 : blocks_.size();
    while (next < blocks_.size() && blocks_[next].frames.empty()) ++next;
    if (next >= blocks_.size()) {
      ClearBlocks();
      const int r = FillBlocks(!stop);
      if (r == -1 && handler_ && handler_->FlushFrame(frame)) {
        // The end of the track: what the handler still holds comes out as a last frame.
        buffer_replaced_ = true;
        key_frame_ = true;
        frame_discard_padding_ = 0;
        return true;
      }
      if (r != 0) return false;
    } else {
      entry_ = next;
      frame_cursor_ = 0;
      TakeEntryTimes(blocks_[entry_]);
    }
  }
  const block_entry_t& e = blocks_[entry_];
  key_frame_ = e.key;
  frame_discard_padding_ = frame_cursor_ + 1 == e.frames.size() ? e.discard_padding : 0;
  frame = e.frames[frame_cursor_];
  if (handler_) buffer_replaced_ = handler_->ProcessFrame(frame, frame_time_);
  ++frame_cursor_;
  return true;
}

void BlockReadHelper::ReadClusterTimecode() {
  timecode_only_ = true;
  ReadClusterElement();
  timecode_only_ = false;
}

void BlockReadHelper::FindEndTime(bool unlimited) {
  end_time_ = 0;
  if (clusters_.empty()) return;
  size_t trim = clusters_.size();
  uint64_t end = 0;
  int attempts = 0;
  size_t p = clusters_.size() - 1;
  for (;;) {
    if (!LoadAt(p)) {
      --trim;
      if (p == 0) break;
      --p;
      continue;
    }
    int entries = 0;
    ClearBlocks();
    // The clusters after p were scanned before and held no block of the track: reading on into them
    // again would make a track without blocks cost a scan per cluster position.
    const bool extend = attempts == 0;
    while (FillBlocks(extend) == 0) {
      end = blocks_[entry_].timecode + blocks_[entry_].duration;
      ++entries;
      ClearBlocks();
    }
    ++attempts;
    if (!unlimited && attempts > 11) break;
    if (entries == 0) --trim;
    if (end > 0 || p == 0) break;
    --p;
  }
  if (p != 0) clusters_.resize(trim);
  ClearBlocks();
  cluster_.reset();
  end_time_ = end;
}

bool BlockReadHelper::EndRule(uint64_t t, int mode) {
  if (mode == 0) return true;
  if (cluster_ && cluster_->time <= t + 100'000'000) return true;
  const size_t n = clusters_.size();
  if (!LoadAt(n > 2 ? n - 2 : 0)) return false;
  ReadClusterTimecode();
  return true;
}

bool BlockReadHelper::SeekCluster(uint64_t t, int mode) {
  ClearBlocks();
  const size_t n = clusters_.size();
  if (n == 0) return false;
  size_t k = 0;
  if (t != 0 && end_time_ != 0) {
    const double estimate = static_cast<double>(t) / static_cast<double>(end_time_) * static_cast<double>(n);
    k = estimate >= static_cast<double>(n) ? n - 1 : static_cast<size_t>(estimate);
  }
  if (!LoadAt(k)) return false;
  ReadClusterTimecode();
  // NextCluster passes over positions without a cluster; continue from where it stopped.
  k = cursor_ - 1;
  if (k >= n - 1) return EndRule(t, mode);
  uint64_t T = cluster_->time;
  if (T > t) {
    while (T > t && k > 0) {
      --k;
      if (!LoadAt(k)) return false;
      ReadClusterTimecode();
      T = cluster_->time;
    }
    return true;
  }
  while (T < t) {
    if (!NextCluster()) {
      if (!LoadAt(n - 1)) return false;
      ReadClusterTimecode();
      return true;
    }
    ReadClusterTimecode();
    T = cluster_->time;
    k = cursor_ - 1;
    if (k >= n - 1) return EndRule(t, mode);
  }
  if (T > t && k > 0) {
    if (!LoadAt(k - 1)) return false;
    ReadClusterTimecode();
  }
  return true;
}

void BlockReadHelper::Install(const block_entry_t& entry) {
  block_entry_t copy = entry;
  if (copy.cluster != cluster_) {
    cluster_ = copy.cluster;
    cursor_ = cluster_->cursor_after;
  }
  child_index_ = copy.child_after;
  timecode_only_ = false;
  blocks_.clear();
  blocks_.push_back(std::move(copy));
  entry_ = 0;
  frame_cursor_ = 0;
  TakeEntryTimes(blocks_[0]);
  started_ = true;
}

bool BlockReadHelper::SeekKeyFrame(uint64_t t) {
  if (!SeekCluster(t, 0)) return false;
  bool extend = false;
  int attempts = 0;
  bool first_cluster_mode = false;
  // Every pass either steps one cluster back, or (in the first cluster) counts an attempt or reads on to
  // the end of the track, so the number of passes is bounded.
  const size_t max_passes = clusters_.size() + 16;
  for (size_t pass = 0; pass < max_passes; ++pass) {
    ClearBlocks();
    std::optional<block_entry_t> candidate;
    const size_t previous = clusters_.size() >= 2 && cursor_ >= 2 ? cursor_ - 2 : 0;
    bool found = false;
    for (;;) {
      const int r = FillBlocks(extend);
      if (r != 0) {
        if (candidate) {
          found = true;
        } else if (r == -3 && previous == 0) {
          if (++attempts >= 10) extend = true;
        } else if (r != -3) {
          return false;  // no further cluster: the track has no key frame to go to
        }
        break;
      }
      bool stop_pass = false;
      for (size_t i = entry_; i < blocks_.size() && !found && !stop_pass; ++i) {
        const block_entry_t& e = blocks_[i];
        if (e.timecode > t || (!e.key && e.timecode == t)) {
          if (candidate) {
            found = true;
          } else if (e.key && e.timecode > t) {
            if (previous != 0 && !first_cluster_mode)
              stop_pass = true;
            else
              candidate = e;
          } else if (!e.key && e.timecode > t) {
            if (!first_cluster_mode) stop_pass = true;
          }
        } else if (e.key) {
          candidate = e;
        }
      }
      if (found || stop_pass) break;
      ClearBlocks();
    }
    if (found) {
      Install(*candidate);
      if (handler_) handler_->Restart();
      return true;
    }
    if (previous == 0) {
      first_cluster_mode = true;
      cursor_ = 0;
    } else if (!first_cluster_mode) {
      cursor_ = previous;
    }
    if (!NextCluster()) return false;
  }
  return false;
}

bool BlockReadHelper::SeekNextKeyFrame(uint64_t t) {
  if (!SeekCluster(t, 0)) return false;
  for (;;) {
    ClearBlocks();
    if (FillBlocks(true) != 0) return false;
    const block_entry_t& e = blocks_[entry_];
    if (e.key && e.timecode > t) {
      Install(e);
      if (handler_) handler_->Restart();
      return true;
    }
  }
}

bool BlockReadHelper::SeekAudioBlock(uint64_t t) {
  if (!SeekCluster(t, 1)) return false;
  std::optional<block_entry_t> candidate;
  ClearBlocks();
  // The search reads on into the following clusters: a cluster without a block of the track (audio often
  // starts in a later cluster than video) must not make the seek fail. It ends at the first block after t.
  for (;;) {
    if (FillBlocks(true) != 0) break;
    const block_entry_t& e = blocks_[entry_];
    if (e.timecode <= t) {
      candidate = e;
    } else {
      if (!candidate) candidate = e;
      break;
    }
    ClearBlocks();
  }
  if (!candidate) return false;
  Install(*candidate);
  if (handler_) {
    if (handler_->IsOgg())
      handler_->Restart();
    else
      handler_->EndStream();
  }
  return true;
}

bool BlockReadHelper::SeekSubtitleBlock(uint64_t t) {
  if (!SeekCluster(t, 0)) return false;
  ClearBlocks();
  if (FillBlocks(false) != 0) return false;
  Install(blocks_[entry_]);
  return true;
}

}  // namespace koa::mkv
