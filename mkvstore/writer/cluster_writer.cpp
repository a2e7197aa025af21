/*
 * Turns frames into Matroska clusters. AddFrame rounds each frame's times to milliseconds, queues
 * it and decides when the queue must become a cluster. Flush groups the queued frames into
 * per-track blocks, lets Serialize encode each block into body_, and writes the cluster head and
 * body through the ByteSink as a list of pieces. Frame payloads are not copied: spans_ hold either
 * offsets into body_ or pointers to the frames' own bytes, so pending_ must stay untouched until
 * WritePieces returns. Start must come before the first frame; cues_ and clusters_ grow for the
 * whole file.
 */
#include "mkvstore/writer/cluster_writer.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mkvstore/writer/ebml_bytes.h"

namespace koa::mkvw {

// Halves round up for non-negative times: 1,499,999 ns gives 1,000,000 and 1,500,000 gives
// 2,000,000.
int64_t RoundToMs(int64_t t) {
  return static_cast<int64_t>(std::trunc(static_cast<double>(t) / 1000000.0 + 0.5)) * 1000000;
}

// Copies bytes 8 to 15 of each fresh UUID, so n = 12 takes 8 bytes from one UUID and 4 from the
// next.
void GenerateUid(uint8_t* buffer, size_t n) {
  while (n > 0) {
    uuid_t u;
    uuid_generate(u);
    const size_t take = std::min<size_t>(8, n);
    std::memcpy(buffer, u + 8, take);
    buffer += take;
    n -= take;
  }
}

void CClusterWriter::Start(ByteSink* out, uint64_t segment_data_start, bool simple_blocks) {
  out_ = out;
  segment_data_start_ = segment_data_start;
  simple_blocks_ = simple_blocks;
  pending_.clear();
  pending_bytes_ = 0;
  end_time_ = 0;
  // origin_ only ever falls from 0, to the earliest time flushed, so cluster and cue times
  // measured from it are never negative.
  origin_ = 0;
  // -1 means no frame has reached a cluster yet, which WrittenDuration reports as 0.
  first_time_ = -1;
  cues_.clear();
  clusters_.clear();
  failed_ = false;
}

bool CClusterWriter::AddFrame(CWriterFrame&& f) {
  // The unrounded duration feeds Block::duration_sum, so a block's duration is rounded once: three
  // 1,400,000 ns frames sum to 4 ms instead of 3 ms.
  f.unrounded_time = f.time;
  f.unrounded_duration = f.duration;
  f.time = RoundToMs(f.time);
  if (f.duration > 0) f.duration = RoundToMs(f.duration);
  // Negative durations and references mean none and are left as they are; a reference counts as
  // present at 0 or above.
  if (f.backward_reference > 0) f.backward_reference = RoundToMs(f.backward_reference);
  if (f.forward_reference > 0) f.forward_reference = RoundToMs(f.forward_reference);
  const bool refs = f.backward_reference >= 0 || f.forward_reference >= 0;
  bool ok = true;
  if (!pending_.empty()) {
    const int64_t lo = std::min(pending_lo_, f.time), hi = std::max(pending_hi_, f.time);
    // A new cluster starts at a video frame without references (a key frame) once more than
    // kKeyFrameBreak frames wait, or when the new frame would stretch the span past what a 16-bit
    // relative block time holds.
    const bool key_break = !refs && f.time != 0 && f.video && pending_.size() > kKeyFrameBreak;
    if (key_break || (hi - lo) / 1000000 > kMaxSpanMs) ok = Flush();
  }
  if (pending_.empty()) {
    pending_lo_ = pending_hi_ = f.time;
  } else {
    pending_lo_ = std::min(pending_lo_, f.time);
    pending_hi_ = std::max(pending_hi_, f.time);
  }
  pending_bytes_ += f.Length();
  pending_.push_back(std::move(f));
  // The size limits are checked after the frame joins, so it goes out in this cluster; a failure
  // of either flush is kept in ok.
  if (pending_.size() > kMaxPendingFrames || pending_bytes_ > kMaxPendingBytes) ok = Flush() && ok;
  return ok && !failed_;
}

bool CClusterWriter::Flush() {
  if (pending_.empty()) return !failed_;
  for (const CWriterFrame& f : pending_) origin_ = std::min(origin_, f.time);
  int64_t lowest = std::numeric_limits<int64_t>::max();
  for (const CWriterFrame& f : pending_) lowest = std::min(lowest, f.time);
  // The cluster time is its earliest frame, so each block's relative time is 0 or more and, by the
  // span check in AddFrame, at most kMaxSpanMs.
  const int64_t cluster_time_ms = (lowest - origin_) / 1000000;

  // Blocks, per track in order of their first frame; a track's open block takes further frames
  // while lacing allows it.
  blocks_.clear();
  struct Open {
    int32_t block = -1;
    bool accepting = false;
  };
  std::vector<Open> open;
  for (uint32_t i = 0; i < pending_.size(); ++i) {
    const CWriterFrame& f = pending_[i];
    // open is indexed by track number and grows to the highest track seen.
    if (f.track >= open.size()) open.resize(f.track + 1);
    Open& o = open[f.track];
    const bool refs = f.backward_reference >= 0 || f.forward_reference >= 0;
    // A frame whose end is dropped has a block of its own: players apply a block's DiscardPadding to
    // every frame laced in it.
    if (f.backward_reference >= 0 || f.discard_padding != 0) o.accepting = false;
    // A frame starts a new block when its track has none yet or the track's open block stopped
    // accepting.
    if (!o.accepting || o.block < 0) {
      Block b;
      b.track = f.track;
      b.time = f.time;
      b.backward = f.backward_reference;
      b.forward = f.forward_reference;
      b.video = f.video;
      b.key = f.video && !refs;
      blocks_.push_back(std::move(b));
      o.block = static_cast<int32_t>(blocks_.size() - 1);
    }
    Block& b = blocks_[static_cast<size_t>(o.block)];
    b.frames.push_back(i);
    // Up to 8 frames share a block, and only while each is small enough for lacing to pay.
    o.accepting = b.frames.size() < 8 && f.Length() < 6 * 0xFF && f.lacing && !refs && !f.video &&
                  f.discard_padding == 0;
    // A frame with nonzero discard padding starts its own block and closes it again, so such a
    // block holds that one frame and the last frame's value is the block's.
    b.discard_padding = f.discard_padding;
    // first_time_ is the first frame flushed, in queue order, not the lowest time.
    if (first_time_ < 0) first_time_ = f.time;
    end_time_ = std::max(end_time_, f.time + std::max<int64_t>(0, f.duration));
    b.duration_sum += f.unrounded_duration;
    b.has_duration = true;
    b.subtitle = b.subtitle || f.subtitle;
  }

  body_.clear();
  spans_.clear();
  body_size_ = 0;
  body_bytes_taken_ = 0;
  ebml::PutUInt(body_, mkv::ids::kClusterTimecode, static_cast<uint64_t>(cluster_time_ms));
  // The cluster's offset from the start of the Segment's data, taken before the cluster is
  // written; cues_ and clusters_ record it.
  const uint64_t position = out_ ? out_->Position() - segment_data_start_ : 0;
  for (const Block& b : blocks_) {
    Serialize(b, cluster_time_ms);
    // Cues go to video key-frame blocks and to subtitle blocks, with the block's own time rather
    // than the cluster's.
    if ((b.key || b.subtitle)) cues_.push_back({(b.time - origin_) / 1000000, b.track, position});
  }
  // Closes the span of what body_ holds after the last frame, such as the last BlockGroup's tail.
  TakeBody();
  buffer_.clear();
  ebml::PutId(buffer_, mkv::ids::kCluster);
  // body_size_ already counts the frames' bytes, so the size is known without assembling the body.
  ebml::PutSize(buffer_, body_size_);
  clusters_.push_back(position);
  // The head, then the body's own bytes and the frames' bytes where they lie: the frames are not
  // copied into the cluster.
  pieces_.clear();
  pieces_.push_back({buffer_.data(), buffer_.size()});
  // Pointers into body_ are made only now, because body_ may have reallocated while it grew; that
  // is why spans held offsets.
  for (const Span& s : spans_) pieces_.push_back({s.data ? s.data : body_.data() + s.at, s.size});
  if (!out_ || !out_->WritePieces(pieces_)) failed_ = true;
  // pending_ is cleared only after the write, since the pieces point into its frames.
  pending_.clear();
  pending_bytes_ = 0;
  return !failed_;
}

void CClusterWriter::TakeBody() {
  const size_t from = body_bytes_taken_;
  if (body_.size() > from) {
    spans_.push_back({nullptr, from, body_.size() - from});
    body_size_ += body_.size() - from;
  }
  // The mark moves to the end even when nothing was added, so the next span starts after the bytes
  // already taken.
  body_bytes_taken_ = body_.size();
}

void CClusterWriter::TakeFrame(const CWriterFrame& f) {
  // The body bytes so far are closed into a span first, so the order of spans matches the order of
  // bytes.
  TakeBody();
  if (!f.data.empty()) {
    spans_.push_back({f.data.data(), 0, f.data.size()});
    body_size_ += f.data.size();
  }
}

void CClusterWriter::Serialize(const Block& b, int64_t cluster_time_ms) {
  const int64_t block_ms = (b.time - origin_) / 1000000;
  // The value lies between 0 and 32767 by the cluster-span limit, so the cast keeps it.
  const int16_t relative = static_cast<int16_t>(block_ms - cluster_time_ms);
  const size_t n = b.frames.size();
  // Lacing: fixed when all sizes are equal, else the smaller of Xiph and EBML.
  uint8_t lacing = 0;
  ebml::Bytes lace;
  if (n > 1) {
    bool equal = true;
    for (size_t i = 1; i < n; ++i)
      equal = equal && pending_[b.frames[i]].Length() == pending_[b.frames[0]].Length();
    // The lace head starts with the frame count minus one; the last frame's size is never stored,
    // since readers derive it from the block size.
    lace.push_back(static_cast<uint8_t>(n - 1));
    if (equal) {
      lacing = 0x04;
    } else {
      ebml::Bytes xiph, ebmll;
      // Xiph writes each size as 255s plus a remainder: 600 becomes 255, 255, 90.
      for (size_t i = 0; i + 1 < n; ++i) {
        size_t s = pending_[b.frames[i]].Length();
        while (s >= 255) {
          xiph.push_back(255);
          s -= 255;
        }
        xiph.push_back(static_cast<uint8_t>(s));
      }
      // EBML lacing writes the first size plainly and each later one as a signed difference from
      // the one before.
      ebml::PutSize(ebmll, pending_[b.frames[0]].Length());
      for (size_t i = 1; i + 1 < n; ++i) {
        const int64_t d = static_cast<int64_t>(pending_[b.frames[i]].Length()) -
                          static_cast<int64_t>(pending_[b.frames[i - 1]].Length());
        // Signed lacing sizes: the shortest length whose range holds d.
        int len = 1;
        // len bytes hold differences within ±(2^(7·len−1) − 1), biased to non-negative; for sizes
        // 600, 300, 400 the difference -300 needs 2 bytes (range ±8191) and is stored as 7891.
        while (len < 8 && (d < -((int64_t{1} << (7 * len - 1)) - 1) || d > (int64_t{1} << (7 * len - 1)) - 1))
          ++len;
        ebml::PutSize(ebmll, static_cast<uint64_t>(d + ((int64_t{1} << (7 * len - 1)) - 1)), len);
      }
      // Ties go to Xiph; in the example above Xiph takes 5 bytes and EBML 4, so EBML lacing (0x06)
      // is chosen.
      if (xiph.size() <= ebmll.size()) {
        lacing = 0x02;
        lace.insert(lace.end(), xiph.begin(), xiph.end());
      } else {
        lacing = 0x06;
        lace.insert(lace.end(), ebmll.begin(), ebmll.end());
      }
    }
  }
  size_t payload = 0;
  for (uint32_t i : b.frames) payload += pending_[i].Length();
  ebml::Bytes head;
  // Block head: the track number as an EBML size field, the 16-bit relative time high byte first,
  // the flags, then the lace.
  ebml::PutSize(head, b.track);
  head.push_back(static_cast<uint8_t>(static_cast<uint16_t>(relative) >> 8));
  head.push_back(static_cast<uint8_t>(relative));
  const bool refs = b.backward >= 0 || b.forward >= 0;
  // A BlockDuration for subtitles or a DiscardPadding cannot sit in a SimpleBlock, so either
  // forces a BlockGroup.
  const bool needs_duration = b.subtitle && b.has_duration && b.duration_sum >= 0;
  const bool simple = simple_blocks_ && !needs_duration && b.discard_padding == 0;
  // Only SimpleBlocks carry the key and discardable bits; a Block inside a BlockGroup keeps just
  // the lacing bits.
  uint8_t flags = lacing;
  if (simple) {
    // 0x80 marks a key frame: any block without references, audio included.
    if (!refs) flags |= 0x80;
    // Discardable (0x01) when the referenced time lies after the block's own: the forward
    // reference if there is one, else the backward one.
    const bool discardable = b.forward >= 0 ? b.forward > b.time : (b.backward >= 0 && b.backward > b.time);
    if (refs && discardable) flags |= 0x01;
  }
  head.push_back(flags);
  head.insert(head.end(), lace.begin(), lace.end());
  const uint64_t block_size = head.size() + payload;
  // Appends the head to body_ and then, through TakeFrame, spans of the frames' own bytes; later
  // body_ bytes start a fresh span.
  auto put_payload = [&] {
    body_.insert(body_.end(), head.begin(), head.end());
    for (uint32_t i : b.frames) TakeFrame(pending_[i]);
  };
  if (simple) {
    ebml::PutId(body_, mkv::ids::kSimpleBlock);
    ebml::PutSize(body_, block_size);
    put_payload();
    return;
  }
  ebml::Bytes tail;
  // ReferenceBlock values are signed ms offsets from this block: a backward reference at 40 ms
  // from a block at 80 ms gives -40.
  if (b.backward >= 0) ebml::PutSInt(tail, mkv::ids::kReferenceBlock, (b.backward - b.time) / 1000000);
  if (b.forward >= 0) ebml::PutSInt(tail, mkv::ids::kReferenceBlock, (b.forward - b.time) / 1000000);
  // The sum of unrounded frame durations is rounded once here.
  if (needs_duration)
    ebml::PutUInt(tail, mkv::ids::kBlockDuration, static_cast<uint64_t>(RoundToMs(b.duration_sum) / 1000000));
  if (b.discard_padding != 0) ebml::PutSInt(tail, mkv::ids::kDiscardPadding, b.discard_padding);
  ebml::Bytes block_head;
  ebml::PutId(block_head, mkv::ids::kBlock);
  ebml::PutSize(block_head, block_size);
  ebml::PutId(body_, mkv::ids::kBlockGroup);
  // The group's size covers the Block element with its head and frames, then the tail elements.
  ebml::PutSize(body_, block_head.size() + block_size + tail.size());
  body_.insert(body_.end(), block_head.begin(), block_head.end());
  put_payload();
  body_.insert(body_.end(), tail.begin(), tail.end());
}

}  // namespace koa::mkvw
