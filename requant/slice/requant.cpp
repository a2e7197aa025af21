// CSlice: slice set-up, macroblock walkers, block requantisation and the bit cursors.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "requant/slice/slice.h"

namespace koa::requant {
namespace {

// Zero words after a slice: every decode that reaches them meets an invalid code long before the end.
constexpr size_t kTailWords = 64;
// Reads are refused once the reader is this many words past the slice data.
constexpr size_t kGuardWords = 16;
// Room that one block or one macroblock header may take in the output.
constexpr size_t kBlockWords = 72;

inline int Sign(int v) {
  return v < 0 ? -1 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bit reader, writer and copy cursor

uint32_t CSlice::GetBits(int n) {
  Check(n >= 0 && n <= 31);
  if (n == 0) return 0;
  const uint32_t v = PeekBits(n);
  SkipBits(n);
  return v;
}

void CSlice::PutBits(uint32_t value, int n) {
  Check(n >= 0 && n <= 31);
  if (n == 0) return;
  value &= (1u << n) - 1;
  if (n <= wf_) {
    *wp_ |= value << (wf_ - n);
    wf_ -= n;
  } else {
    const int rest = n - wf_;
    *wp_ |= value >> rest;
    ++wp_;
    wf_ = 32 - rest;
    *wp_ |= value << wf_;
  }
}

void CSlice::Put32(uint32_t value) {
  if (wf_ == 0) {
    *++wp_ = value;
  } else {
    *wp_ |= value >> (32 - wf_);
    ++wp_;
    *wp_ = value << wf_;
  }
}

void CSlice::CopyBits(ReaderPos from, ReaderPos to) {
  int64_t len = 32 * static_cast<int64_t>(to.p - from.p) + from.i - to.i;
  Check(len >= 0);
  if (len == 0) return;
  CheckWriter(static_cast<size_t>(len / 32) + 2);
  const uint32_t* p = from.p;
  const int shift = from.i + 1;
  while (len >= 32) {
    Put32(static_cast<uint32_t>(((uint64_t{p[0]} << 32) | p[1]) >> shift));
    ++p;
    len -= 32;
  }
  if (len) {
    const uint32_t v = static_cast<uint32_t>(((uint64_t{p[0]} << 32) | p[1]) >> shift);
    PutBits(v >> (32 - len), static_cast<int>(len));
  }
}

void CSlice::FlushCopy() {
  CopyBits(copy_, Reader());
  copy_ = Reader();
}

void CSlice::MarkMacroblock() {
  FlushCopy();
  mbMarkR_ = Reader();
  mbMarkW_ = Writer();
}

void CSlice::MarkPattern() {
  patternMarkR_ = Reader();
  patternMarkW_ = Writer();
}

void CSlice::RewindOutput(WriterPos pos) {
  uint32_t* old = wp_;
  wp_ = pos.p;
  wf_ = pos.f;
  if (wf_) *wp_ &= ~((1u << wf_) - 1);
  for (uint32_t* q = wp_ + 1; q <= old; ++q) *q = 0;
}

void CSlice::PokeQuantiserCode(int code) {
  uint32_t* w = sliceWords_.data() + (rp_ - sliceWords_.data());
  const uint32_t v = static_cast<uint32_t>(code);
  if (ri_ >= 4) {
    const int sh = ri_ - 4;
    w[0] = (w[0] & ~(0x1Fu << sh)) | (v << sh);
  } else {
    const int hi = ri_ + 1, lo = 5 - hi;
    w[0] = (w[0] & ~((1u << hi) - 1)) | (v >> lo);
    w[1] = (w[1] & ~(~0u << (32 - lo))) | (v << (32 - lo));
  }
}

// ---------------------------------------------------------------------------------------------
// Slice level

void CSlice::LoadSlice(size_t start, size_t length) {
  sliceStart_ = start;
  sliceCode_ = parse_[start + 3];
  const size_t dataBytes = length - 4;
  const size_t words = (dataBytes + 3) / 4;
  sliceWords_.assign(words + 1 + kTailWords, 0);
  const uint8_t* d = parse_.data() + start + 4;
  uint32_t* w = sliceWords_.data() + 1;
  size_t i = 0;
  for (; i + 4 <= dataBytes; i += 4)
    *w++ = (uint32_t{d[i]} << 24) | (uint32_t{d[i + 1]} << 16) | (uint32_t{d[i + 2]} << 8) | d[i + 3];
  if (i < dataBytes) {
    uint32_t v = 0;
    for (int s = 24; i < dataBytes; ++i, s -= 8) v |= uint32_t{d[i]} << s;
    *w = v;
  }
  inGuard_ = sliceWords_.data() + 1 + words + kGuardWords;
  outWords_.assign(2 * words + 64 + 2 * kBlockWords, 0);
  outEnd_ = outWords_.data() + outWords_.size() - 4;
}

void CSlice::SetUpSlice() {
  rp_ = sliceWords_.data() + 1;
  ri_ = 31;
  wp_ = outWords_.data();
  wf_ = 0;
  copy_ = Reader();
  pendingIncrement_ = 0;
  quantCarry_ = false;
  keepCoded_ = false;
  macroblocksInSlice_ = 0;
  currentAddress_ = (sliceCode_ - 1) * mbWidth_ - 1;
}

int CSlice::RaiseQuantiserScale() {
  const int q = static_cast<int>(PeekBits(5));
  // quantiser_scale_code 0 is forbidden: the slice cannot be read reliably.
  Check(q != 0);
  const int level = std::clamp(squeezeLevel_, 0, 31);
  const int nq = std::min(31, q + level);
  oldQuantCode_ = q;
  newQuantCode_ = nq;
  if (nq != q) PokeQuantiserCode(nq);
  SkipBits(5);
  if (mpeg1Slice_) {
    oldScale_ = q;
    newScale_ = nq;
  } else {
    oldScale_ = kQuantiserScale[qScaleType_][q];
    newScale_ = kQuantiserScale[qScaleType_][nq];
  }
  return 1;
}

void CSlice::ResetDcPredictors() {
  if (mpeg1Slice_) {
    for (int c = 0; c < 3; ++c) {
      dcDecodePred_[c] = 1024;
      dcEncodePred_[c] = 128;
    }
  } else {
    const int reset = 128 << intraDcPrecision_;
    for (int c = 0; c < 3; ++c) dcDecodePred_[c] = dcEncodePred_[c] = reset;
  }
}

void CSlice::RequantSlice() {
  mpeg1Slice_ = false;
  SetUpSlice();
  int row = sliceCode_ - 1;
  if (verticalSize_ > 2800) row += static_cast<int>(GetBits(3)) << 7;
  currentAddress_ = row * mbWidth_ - 1;
  RaiseQuantiserScale();
  while (GetBits(1)) {
    SkipBits(8);
    CheckReader();
  }
  dcMultiplier_ = 8 >> intraDcPrecision_;
  dcRounding_ = dcMultiplier_ >> 1;
  dcShift_ = 3 - intraDcPrecision_;
  ResetDcPredictors();
  fieldPicture_ = pictureStructure_ != 3;
  addressBound_ = mbWidth_ * mbHeight_ / (fieldPicture_ ? 2 : 1);
  scan_table_ = kScan[alternateScan_];
  keepAll_ = chromaBlocks_ != 2;
  const int t = pictureCodingType_;
  switch (chromaBlocks_) {
    case 2:
      blocksPerMacroblock_ = 6;
      if (!fieldPicture_)
        walker_ = t == 1   ? &CSlice::Macroblock_420_FrameI
                  : t == 2 ? &CSlice::Macroblock_420_FrameP
                           : &CSlice::Macroblock_420_FrameB;
      else
        walker_ = t == 1   ? &CSlice::Macroblock_420_FieldI
                  : t == 2 ? &CSlice::Macroblock_420_FieldP
                           : &CSlice::Macroblock_420_FieldB;
      break;
    case 4:
      blocksPerMacroblock_ = 8;
      walker_ = &CSlice::Macroblock_422;
      break;
    case 8:
      blocksPerMacroblock_ = 12;
      walker_ = &CSlice::Macroblock_444;
      break;
    default:
      throw BitstreamError();
  }
  do {
    const ReaderPos before = Reader();
    (this->*walker_)();
    Check(Reader().p != before.p || Reader().i != before.i);
    CheckReader();
  } while (!StartCodeNext());
  AssembleSliceOutput();
}

void CSlice::RequantSliceMpeg1() {
  mpeg1Slice_ = true;
  SetUpSlice();
  RaiseQuantiserScale();
  while (GetBits(1)) {
    SkipBits(8);
    CheckReader();
  }
  ResetDcPredictors();
  fieldPicture_ = false;
  addressBound_ = mbWidth_ * mbHeight_;
  scan_table_ = kScan[0];
  keepAll_ = false;
  blocksPerMacroblock_ = 6;
  do {
    const ReaderPos before = Reader();
    WalkMacroblock();
    Check(Reader().p != before.p || Reader().i != before.i);
    CheckReader();
  } while (!StartCodeNext());
  AssembleSliceOutput();
}

void CSlice::AssembleSliceOutput() {
  // The slice has ended where 23 zero bits follow; anything but zeros after that point means the
  // slice was misread, and it is handed on as it came.
  Check((rp_[0] & (ri_ == 31 ? ~0u : (2u << ri_) - 1)) == 0);
  for (const uint32_t* p = rp_ + 1; p < inGuard_; ++p) Check(*p == 0);
  AppendOutput(parse_.data() + sliceStart_, 4);
  const uint32_t* first = outWords_.data() + 1;
  if (wp_ < first) return;
  const size_t bits = 32 * static_cast<size_t>(wp_ - first) + static_cast<size_t>(32 - wf_);
  const size_t bytes = (bits + 7) / 8;
  const size_t base = output_.size();
  output_.resize(base + bytes);
  uint8_t* o = output_.data() + base;
  for (size_t i = 0; i < bytes; ++i) o[i] = static_cast<uint8_t>(first[i >> 2] >> (24 - 8 * (i & 3)));
}

// ---------------------------------------------------------------------------------------------
// Macroblock layer

void CSlice::Macroblock_420_FrameI() {
  WalkMacroblock();
}
void CSlice::Macroblock_420_FrameP() {
  WalkMacroblock();
}
void CSlice::Macroblock_420_FrameB() {
  WalkMacroblock();
}
void CSlice::Macroblock_420_FieldI() {
  WalkMacroblock();
}
void CSlice::Macroblock_420_FieldP() {
  WalkMacroblock();
}
void CSlice::Macroblock_420_FieldB() {
  WalkMacroblock();
}
void CSlice::Macroblock_422() {
  WalkMacroblock();
}
void CSlice::Macroblock_444() {
  WalkMacroblock();
}

int CSlice::DecodeAddressIncrement() {
  const VlcEntry& e = vlc_->addressIncrement.Lookup(Peek32());
  Check(e.len && e.a > 0);
  SkipBits(e.len);
  return e.a;
}

int CSlice::DecodeMacroblockType() {
  const VlcTable* t = pictureCodingType_ == 1   ? &vlc_->mbTypeI
                      : pictureCodingType_ == 2 ? &vlc_->mbTypeP
                                                : &vlc_->mbTypeB;
  const VlcEntry& e = t->Lookup(Peek32());
  Check(e.len);
  SkipBits(e.len);
  return e.a;
}

int CSlice::DecodeCodedBlockPattern() {
  const VlcEntry& e = vlc_->codedBlockPattern.Lookup(Peek32());
  Check(e.len);
  SkipBits(e.len);
  const int cbp = e.a;
  if (blocksPerMacroblock_ == 6) {
    Check(cbp != 0);
    return cbp;
  }
  if (blocksPerMacroblock_ == 8) return (cbp << 2) | static_cast<int>(GetBits(2));
  return (cbp << 6) | static_cast<int>(GetBits(6));
}

void CSlice::ReadMotionVector(int r, int s, bool dmv) {
  for (int t = 0; t < 2; ++t) {
    const VlcEntry& e = vlc_->motionCode.Lookup(Peek32());
    Check(e.len);
    SkipBits(e.len);
    const int f = mpeg1Slice_ ? (s ? backwardFCode_ : forwardFCode_) : fCode_[s][t];
    if (f > 1 && e.a != 0) SkipBits(f - 1);
    if (dmv) SkipBits(PeekBits(1) ? 2 : 1);
  }
}

void CSlice::ReadMotionVectors(int s, int flags) {
  if (mpeg1Slice_) {
    ReadMotionVector(0, s, false);
    return;
  }
  switch (motionType_) {
    case 1:  // field prediction (frame picture) or field prediction (field picture)
      SkipBits(1);
      ReadMotionVector(0, s, false);
      if (!fieldPicture_) {
        SkipBits(1);
        ReadMotionVector(1, s, false);
      }
      break;
    case 2:
      if (fieldPicture_) {  // 16x8
        SkipBits(1);
        ReadMotionVector(0, s, false);
        SkipBits(1);
        ReadMotionVector(1, s, false);
      } else {
        ReadMotionVector(0, s, false);
      }
      break;
    case 3:  // dual prime
      ReadMotionVector(0, s, true);
      break;
    default:
      throw BitstreamError();
  }
}

int CSlice::RequantBlocks(int pattern) {
  const int n = blocksPerMacroblock_;
  int result = 0;
  for (int b = 0; b < n; ++b) {
    const int bit = 1 << (n - 1 - b);
    if (pattern & bit) result |= RequantNonIntraBlock(bit, b >= 4);
  }
  return result;
}

void CSlice::WalkMacroblock() {
  CheckReader();
  CheckWriter(kBlockWords);
  MarkMacroblock();
  dctType_ = 0;
  motionType_ = 0;
  const bool droppedBefore = pendingIncrement_ > 0;
  if (mpeg1Slice_)
    while (PeekBits(11) == 0x00F) SkipBits(11);  // macroblock_stuffing
  int escapeSum = 0;
  while (PeekBits(11) == 0x008) {
    SkipBits(11);
    escapeSum += 33;
    CheckReader();
  }
  if (droppedBefore) FlushCopy();
  const int step = escapeSum + DecodeAddressIncrement();
  Check(currentAddress_ + step < addressBound_);
  pendingIncrement_ += step;
  currentAddress_ += step;
  const int column = currentAddress_ % mbWidth_;
  // A macroblock that opens or closes a row or the slice is never dropped: a decoder could not
  // tell where the slice starts or ends.
  const bool mustStay = column == 0 || column == mbWidth_ - 1 || macroblocksInSlice_ == 0;
  ++macroblocksInSlice_;
  if (pendingIncrement_ > 1) ResetDcPredictors();
  if (droppedBefore) {
    int value = pendingIncrement_ - escapeSum;
    Check(value >= 1);
    while (value > 33) {
      PutBits(8, 11);
      value -= 33;
    }
    PutCode(vlc_->addressIncrementCode[value]);
    OpenCopy();
  }
  FlushCopy();
  typeMarkR_ = Reader();
  typeMarkW_ = Writer();
  const int flags = DecodeMacroblockType();
  typeEndR_ = Reader();
  int effective = flags;
  if (quantCarry_) {
    if (!(flags & kMbQuant) && (flags & (kMbPattern | kMbIntra))) {
      PutCode(vlc_->mbTypeCode[pictureCodingType_][flags | kMbQuant]);
      OpenCopy();
    } else {
      FlushCopy();
    }
    effective |= kMbQuant;
  }

  if (flags & kMbIntra) {
    if (!fieldPicture_ && !mpeg1Slice_ && !framePredFrameDct_) dctType_ = static_cast<int>(GetBits(1));
    if (flags & kMbQuant) {
      RaiseQuantiserScale();
    } else if (quantCarry_) {
      FlushCopy();
      PutBits(static_cast<uint32_t>(newQuantCode_), 5);
      OpenCopy();
    }
    quantCarry_ = false;
    if (!mpeg1Slice_ && concealmentMotionVectors_) {
      if (fieldPicture_) SkipBits(1);
      ReadMotionVector(0, 0, false);
      Check(GetBits(1) == 1);  // marker_bit
    }
    for (int b = 0; b < 4; ++b) RequantIntraLumaBlock();
    for (int b = 4; b < blocksPerMacroblock_; ++b) RequantIntraChromaBlock((b - 4) & 1);
    pendingIncrement_ = 0;
    return;
  }

  const bool motion = flags & (kMbForward | kMbBackward);
  if (!mpeg1Slice_) {
    if (fieldPicture_) {
      if (motion) motionType_ = static_cast<int>(GetBits(2));
    } else if (motion) {
      motionType_ = framePredFrameDct_ ? 2 : static_cast<int>(GetBits(2));
    }
  }
  modesEndR_ = Reader();
  if (!mpeg1Slice_ && !fieldPicture_ && (flags & kMbPattern) && !framePredFrameDct_)
    dctType_ = static_cast<int>(GetBits(1));
  if (flags & kMbQuant) {
    RaiseQuantiserScale();
  } else if (quantCarry_ && (flags & kMbPattern)) {
    FlushCopy();
    PutBits(static_cast<uint32_t>(newQuantCode_), 5);
    OpenCopy();
  }
  mvStartR_ = Reader();
  if (flags & kMbForward) ReadMotionVectors(0, flags);
  if (flags & kMbBackward) ReadMotionVectors(1, flags);
  mvEndR_ = Reader();
  ResetDcPredictors();

  int newPattern = 0;
  oldPattern_ = 0;
  if (flags & kMbPattern) {
    FlushCopy();
    MarkPattern();
    oldPattern_ = DecodeCodedBlockPattern();
    newPattern = RequantBlocks(oldPattern_);
  } else {
    FlushCopy();
  }

  if ((flags & kMbPattern) && newPattern != oldPattern_) {
    int newFlags;
    if (newPattern) {
      newFlags = effective;
    } else {
      newFlags = flags & ~(kMbPattern | kMbQuant);
      if (flags & kMbQuant) quantCarry_ = true;
      if (newFlags == 0 && (mustStay || StartCodeNext())) {
        keepCoded_ = true;
        newPattern = oldPattern_;
        newFlags = flags;
      }
    }
    if (quantCarry_ && newPattern) {
      quantCarry_ = false;
      newFlags |= kMbQuant;
    }
    RewriteMacroblock(newFlags, newPattern);
    if (newFlags) pendingIncrement_ = 0;
  } else {
    if (quantCarry_ && (flags & kMbPattern)) quantCarry_ = false;
    pendingIncrement_ = 0;
  }
}

void CSlice::RewriteMacroblock(int newFlags, int newPattern) {
  const ReaderPos end = Reader();
  if (newFlags == 0) {
    // Dropped: the next macroblock's increment covers it, so a decoder sees a skipped macroblock.
    RewindOutput(mbMarkW_);
    OpenCopy();
  } else if (newPattern == 0) {
    // Blocks gone, motion kept: new macroblock_type, no dct_type, no quantiser_scale_code.
    RewindOutput(typeMarkW_);
    PutCode(vlc_->mbTypeCode[pictureCodingType_][newFlags]);
    CopyBits(typeEndR_, modesEndR_);
    CopyBits(mvStartR_, mvEndR_);
    copy_ = end;
  } else {
    RewindOutput(patternMarkW_);
    PutCode(vlc_->cbpCode[newPattern]);
    SetReader(patternMarkR_);
    DecodeCodedBlockPattern();
    OpenCopy();
    const int again = RequantBlocks(oldPattern_);
    Check(again == newPattern && Reader().p == end.p && Reader().i == end.i);
  }
  keepCoded_ = false;
}

// ---------------------------------------------------------------------------------------------
// Blocks

void CSlice::RequantIntraLumaBlock() {
  RequantIntraBlock(0);
}
void CSlice::RequantIntraChromaBlock(int component) {
  RequantIntraBlock(1 + component);
}

int CSlice::ReadEscapeLevel() {
  if (mpeg1Slice_) {
    int v = static_cast<int>(GetBits(8));
    if (v == 0) {
      v = static_cast<int>(GetBits(8));
      Check(v >= 128);
      return v;
    }
    if (v == 128) {
      v = static_cast<int>(GetBits(8));
      Check(v >= 1 && v <= 128);
      return v - 256;
    }
    return v >= 128 ? v - 256 : v;
  }
  const int v = static_cast<int>(GetBits(12));
  Check(v != 0 && v != 2048);
  return v >= 2048 ? v - 4096 : v;
}

void CSlice::ReadIntraCoefficients(int cc, const int16_t* w) {
  const VlcEntry& ds = (cc ? vlc_->dcSizeChroma : vlc_->dcSizeLuma).Lookup(Peek32());
  Check(ds.len);
  SkipBits(ds.len);
  const int size = ds.a;
  int diff = 0;
  if (size) {
    const int v = static_cast<int>(GetBits(size));
    diff = (v & (1 << (size - 1))) ? v : v - (1 << size) + 1;
  }
  int sum;
  if (mpeg1Slice_) {
    dcDecodePred_[cc] += diff * 8;
    block_[0] = static_cast<int16_t>(dcDecodePred_[cc]);
    sum = 0;
  } else {
    dcDecodePred_[cc] += diff;
    block_[0] = static_cast<int16_t>(dcDecodePred_[cc] * dcMultiplier_);
    sum = block_[0];
  }
  const VlcTable& table = mpeg1Slice_ ? vlc_->coeffZero : *intraAcTable_;
  const uint8_t* scan = scan_table_;
  const int s = oldScale_;
  int i = 0;
  for (;;) {
    CheckReader();
    const VlcEntry& e = table.Lookup(Peek32());
    Check(e.len);
    int run, level;
    if (e.a == kRunEndOfBlock) {
      SkipBits(e.len);
      break;
    }
    if (e.a == kRunEscape) {
      SkipBits(e.len);
      run = static_cast<int>(GetBits(6));
      level = ReadEscapeLevel();
    } else {
      run = e.a;
      level = e.b;
      const uint32_t bits = PeekBits(e.len + 1);
      SkipBits(e.len + 1);
      if (bits & 1) level = -level;
    }
    i += run + 1;
    Check(i < 64);
    const int idx = scan[i];
    int val;
    if (mpeg1Slice_) {
      val = (level * s * w[idx]) / 8;
      if (!(val & 1)) val -= Sign(val);
      val = std::clamp(val, -2048, 2047);
    } else {
      val = std::clamp((level * w[idx] * s) / 16, -2048, 2047);
      sum += val;
    }
    block_[idx] = static_cast<int16_t>(val);
  }
  lastPos_ = i;
  if (!mpeg1Slice_ && !(sum & 1)) block_[63] ^= 1;
}

void CSlice::ReadNonIntraCoefficients(const int16_t* w) {
  const VlcTable& table = vlc_->coeffZero;
  const uint8_t* scan = scan_table_;
  const int s = oldScale_;
  int i = -1;
  int sum = 0;
  bool first = true;
  for (;;) {
    CheckReader();
    int run, level;
    if (first && PeekBits(1)) {
      run = 0;
      level = PeekBits(2) & 1 ? -1 : 1;
      SkipBits(2);
    } else {
      const VlcEntry& e = table.Lookup(Peek32());
      Check(e.len);
      if (e.a == kRunEndOfBlock) {
        SkipBits(e.len);
        break;
      }
      if (e.a == kRunEscape) {
        SkipBits(e.len);
        run = static_cast<int>(GetBits(6));
        level = ReadEscapeLevel();
      } else {
        run = e.a;
        level = e.b;
        const uint32_t bits = PeekBits(e.len + 1);
        SkipBits(e.len + 1);
        if (bits & 1) level = -level;
      }
    }
    first = false;
    i += run + 1;
    Check(i < 64);
    const int idx = scan[i];
    int val;
    if (mpeg1Slice_) {
      val = ((2 * level + Sign(level)) * s * w[idx]) / 16;
      if (!(val & 1)) val -= Sign(val);
      val = std::clamp(val, -2048, 2047);
    } else {
      val = std::clamp(((2 * level + Sign(level)) * w[idx] * s) / 32, -2048, 2047);
      sum += val;
    }
    block_[idx] = static_cast<int16_t>(val);
  }
  lastPos_ = i;
  if (!mpeg1Slice_ && !(sum & 1)) block_[63] ^= 1;
}

void CSlice::RefineLevel(int& level, int a, int m, int p, int k) const {
  auto recon = [m, k](int x) { return ((k + 2 * x) * m) / 32; };
  if (a > 0) {
    const int r = recon(level);
    if (p == 63 && r != a) {
      if ((r & 1) && r - 1 == a)
        a = a + 1;
      else if (!(r & 1) && r + 1 == a)
        a = a - 1;
    }
    if (r < a) {
      const int r2 = recon(level + 1);
      if (r2 == a || (p == 63 && (((r2 & 1) && r2 - 1 == a) || (!(r2 & 1) && r2 + 1 == a)))) ++level;
    }
  } else if (a < 0) {
    const int r = recon(level);
    if (p == 63 && r != a) {
      if ((r & 1) && r - 1 == a)
        a = a + 1;
      else if (!(r & 1) && r + 1 == a)
        a = a - 1;
    }
    if (r > a) {
      const int r2 = recon(level - 1);
      if (r2 == a || (p == 63 && (((r2 & 1) && r2 - 1 == a) || (!(r2 & 1) && r2 + 1 == a)))) --level;
    }
  }
}

void CSlice::PutRunLevel(int run, int level, const EncodeCode (*rl)[41]) {
  const int a = std::abs(level);
  if (a <= 40 && run < 32) {
    const EncodeCode& c = rl[run][a];
    if (c.len) {
      PutBits((c.code << 1) | (level < 0 ? 1u : 0u), c.len + 1);
      return;
    }
  }
  PutBits((1u << 6) | static_cast<uint32_t>(run), 12);  // escape, run
  if (mpeg1Slice_) {
    const int l = std::clamp(level, -255, 255);
    if (l > -128 && l < 128)
      PutBits(static_cast<uint32_t>(l) & 0xFF, 8);
    else if (l > 0)
      PutBits(static_cast<uint32_t>(l), 16);
    else
      PutBits(0x8000u | static_cast<uint32_t>(l + 256), 16);
  } else {
    PutBits(static_cast<uint32_t>(std::clamp(level, -2047, 2047)) & 0xFFF, 12);
  }
}

void CSlice::PutIntraBlock(int cc, int count) {
  const int level0 = block_[0];
  const int diff = level0 - dcEncodePred_[cc];
  dcEncodePred_[cc] = level0;
  const int ad = std::abs(diff);
  const int size = ad ? 32 - __builtin_clz(static_cast<unsigned>(ad)) : 0;
  Check(size <= (mpeg1Slice_ ? 8 : 11));
  PutCode((cc ? vlc_->dcChromaCode : vlc_->dcLumaCode)[size]);
  if (size) PutBits(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
  const bool one = !mpeg1Slice_ && intraAcTable_ == &vlc_->coeffOne;
  const EncodeCode(*rl)[41] = one ? vlc_->rlOne : vlc_->rlZero;
  if (count) {
    int last = 0;
    for (int p = 1; p <= lastPos_; ++p) {
      const int l = block_[scan_table_[p]];
      if (!l) continue;
      PutRunLevel(p - last - 1, l, rl);
      last = p;
    }
  }
  if (one)
    PutBits(6, 4);
  else
    PutBits(2, 2);
}

void CSlice::PutNonIntraBlock() {
  int last = -1;
  for (int p = 0; p <= lastPos_; ++p) {
    const int l = block_[scan_table_[p]];
    if (!l) continue;
    if (last < 0 && p == 0 && (l == 1 || l == -1))
      PutBits(l < 0 ? 3 : 2, 2);  // first coefficient: 1s
    else
      PutRunLevel(p - last - 1, l, vlc_->rlZero);
    last = p;
  }
  PutBits(2, 2);
}

void CSlice::RequantIntraBlock(int cc) {
  FlushCopy();
  CheckWriter(kBlockWords);
  std::memset(block_, 0, sizeof block_);
  const int16_t* w = cc ? chromaIntraMatrix_ : intraMatrix_;
  ReadIntraCoefficients(cc, w);
  const int f = block_[0];
  if (mpeg1Slice_)
    block_[0] = static_cast<int16_t>(Sign(f) * ((std::abs(f) + 3) / 8));
  else
    block_[0] = static_cast<int16_t>(Sign(f) * ((std::abs(f) + dcRounding_) / dcMultiplier_));
  const bool refine = !mpeg1Slice_ && newQuantCode_ == oldQuantCode_;
  int count = 0;
  for (int p = lastPos_; p >= 1; --p) {
    const int idx = scan_table_[p];
    const int c = block_[idx];
    if (!c) continue;
    const int cp = mpeg1Slice_ ? c : static_cast<int16_t>(2 * c);
    const int m = w[idx] * newScale_;
    int l = static_cast<int16_t>(cp >= 0 ? (16 * cp + m) / (2 * m) : (16 * cp - m) / (2 * m));
    if (refine) RefineLevel(l, c, m, p, 0);
    block_[idx] = static_cast<int16_t>(l);
    if (l) ++count;
  }
  PutIntraBlock(cc, count);
  copy_ = Reader();
}

int CSlice::RequantNonIntraBlock(int codedBit, bool chroma) {
  FlushCopy();
  CheckWriter(kBlockWords);
  std::memset(block_, 0, sizeof block_);
  const int16_t* w = (chroma && !mpeg1Slice_) ? chromaNonIntraMatrix_ : nonIntraMatrix_;
  ReadNonIntraCoefficients(w);
  const bool refine = !mpeg1Slice_ && newQuantCode_ == oldQuantCode_;
  int count = 0, firstPos = -1, firstSign = 0;
  for (int p = lastPos_; p >= 0; --p) {
    const int idx = scan_table_[p];
    const int c = block_[idx];
    if (!c) continue;
    const int cp = mpeg1Slice_ ? c : static_cast<int16_t>(2 * c);
    const int k = cp > 0 ? 1 : -1;
    const int m = w[idx] * newScale_;
    int l = static_cast<int16_t>(((16 * cp) / m - k) / 2);
    if (refine) RefineLevel(l, c, m, p, k);
    block_[idx] = static_cast<int16_t>(l);
    if (l) ++count;
    firstPos = p;
    firstSign = k;
  }
  if (count == 0) {
    if ((keepCoded_ || keepAll_) && firstPos >= 0) {
      block_[scan_table_[firstPos]] = static_cast<int16_t>(firstSign);
    } else {
      copy_ = Reader();
      return 0;
    }
  }
  PutNonIntraBlock();
  copy_ = Reader();
  return codedBit;
}

}  // namespace koa::requant
