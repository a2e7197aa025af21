// Small EBML encoders for the elements the writer emits (the head, clusters, blocks, cues, seek
// entries), by the IDs of mkvstore/common/matroska_ids.h. Each appends to a byte vector.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "mkvstore/common/matroska_ids.h"

namespace koa::mkvw::ebml {

using Bytes = std::vector<uint8_t>;

inline void PutId(Bytes& b, uint32_t id) {
  if (id >= 0x1000000) b.push_back(static_cast<uint8_t>(id >> 24));
  if (id >= 0x10000) b.push_back(static_cast<uint8_t>(id >> 16));
  if (id >= 0x100) b.push_back(static_cast<uint8_t>(id >> 8));
  b.push_back(static_cast<uint8_t>(id));
}

// Length of the shortest size field for v (all-ones values are reserved for "unknown").
inline int SizeLength(uint64_t v) {
  int n = 1;
  while (n < 8 && v >= (uint64_t{1} << (7 * n)) - 1) ++n;
  return n;
}

inline void PutSize(Bytes& b, uint64_t v, int length = 0) {
  const int n = length ? length : SizeLength(v);
  const uint64_t marked = v | (uint64_t{1} << (7 * n));
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(marked >> (8 * i)));
}

inline int UIntLength(uint64_t v) {
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

inline int SIntLength(int64_t v) {
  int n = 1;
  while (n < 8) {
    const int64_t lo = -(int64_t{1} << (8 * n - 1)), hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) break;
    ++n;
  }
  return n;
}

inline void PutUInt(Bytes& b, uint32_t id, uint64_t v) {
  PutId(b, id);
  const int n = UIntLength(v);
  PutSize(b, static_cast<uint64_t>(n));
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void PutSInt(Bytes& b, uint32_t id, int64_t v) {
  PutId(b, id);
  const int n = SIntLength(v);
  PutSize(b, static_cast<uint64_t>(n));
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

// Appends a master element: its ID, the size of `body` and `body`.
inline void PutMaster(Bytes& b, uint32_t id, const Bytes& body) {
  PutId(b, id);
  PutSize(b, body.size());
  b.insert(b.end(), body.begin(), body.end());
}

inline void PutSeek(Bytes& b, uint32_t id, uint64_t position) {
  Bytes seek;
  Bytes idb;
  PutId(idb, id);
  PutId(seek, mkv::ids::kSeekID);
  PutSize(seek, idb.size());
  seek.insert(seek.end(), idb.begin(), idb.end());
  PutUInt(seek, mkv::ids::kSeekPosition, position);
  PutMaster(b, mkv::ids::kSeek, seek);
}

// A Void element of exactly `total` bytes (at least 2).
inline void PutVoid(Bytes& b, uint64_t total) {
  if (total < 2) return;
  // Pick the size-field length so that 1 + length + data == total.
  for (int len = 1; len <= 8; ++len) {
    if (total < 1 + static_cast<uint64_t>(len)) break;
    const uint64_t data = total - 1 - len;
    if (SizeLength(data) <= len) {
      PutId(b, mkv::ids::kVoid);
      PutSize(b, data, len);
      b.insert(b.end(), data, 0);
      return;
    }
  }
}

}  // namespace koa::mkvw::ebml
