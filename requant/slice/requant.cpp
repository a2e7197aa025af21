// CSlice: slice set-up, macroblock walkers, block requantisation and the bit cursors.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "requant/slice/slice.h"

namespace koa::requant {
namespace {

// Zero words after a slice: every decode that reaches them meets an invalid code long before the end.
constexpr size_t kTailWords = 128;
// Reads are refused once the reader is this many words past the slice data. Checked before each
// block; one block reads at most 64 x 28 bits and its end of block, well inside the zero tail.
constexpr size_t kGuardWords = 16;
static_assert(kTailWords >= kGuardWords + 64);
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

// The writer keeps the bits of the current word that are not yet written at 0, and initialises each
// word it enters. Both writes below go through the current and the next word without a branch:
// where codes cross a word boundary depends on the data.
void CSlice::PutBits(uint32_t value, int n) {
  Check(n >= 0 && n <= 31);
  value &= (1u << n) - 1;
  const uint64_t merged = (uint64_t{*wp_} << 32) | (uint64_t{value} << (32 + wf_ - n));
  wp_[0] = static_cast<uint32_t>(merged >> 32);
  wp_[1] = static_cast<uint32_t>(merged);
  const int next = n > wf_;  // the value reaches into the next word
  wp_ += next;
  wf_ += (next << 5) - n;
}

void CSlice::Put32(uint32_t value) {
  const uint64_t merged = (uint64_t{*wp_} << 32) | (uint64_t{value} << wf_);
  wp_[0] = static_cast<uint32_t>(merged >> 32);
  wp_[1] = static_cast<uint32_t>(merged);
  ++wp_;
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

const std::array<double, 32>& CSlice::LogScales() const {
  // The log of every code's scale, for MPEG-1 (the code itself) and both MPEG-2 scale types.
  static const auto kLogScale = [] {
    std::array<std::array<double, 32>, 3> t{};
    for (int c = 1; c < 32; ++c) {
      t[0][static_cast<size_t>(c)] = std::log(static_cast<double>(c));
      t[1][static_cast<size_t>(c)] = std::log(static_cast<double>(kQuantiserScale[0][c]));
      t[2][static_cast<size_t>(c)] = std::log(static_cast<double>(kQuantiserScale[1][c]));
    }
    return t;
  }();
  return kLogScale[version_ == 1 ? 0 : 1 + (qScaleType_ & 1)];
}

unsigned CSlice::NonIntraRound() const {
  // The squeeze level keeps the dead zone its callers are used to. With a scale factor the
  // quantiser grows by small ratios, where the full dead zone drops most of the small levels that
  // the coarser scale could still carry; a quarter of it gave 0.6 to 1.8 dB more at the same size
  // on light to heavy noise in the engine's bench (nearest rounding did best on light noise and
  // worst on heavy).
  return scaleFactor_ > 0 ? 3 : 0;
}

namespace {
// The code at or above q whose log scale lies nearest to want.
int NearestCode(const std::array<double, 32>& logs, int q, double want) {
  int c = q;
  while (c < 31 &&
         std::fabs(logs[static_cast<size_t>(c) + 1] - want) <= std::fabs(logs[static_cast<size_t>(c)] - want))
    ++c;
  return c;
}
}  // namespace

bool CSlice::DecideSliceScale(size_t start, size_t length) {
  // quantiser_scale_code follows the start code, after the 3-bit vertical position extension of
  // pictures taller than 2800 lines.
  if (length < 6) return true;
  const uint8_t b = parse_[start + 4];
  const int q = version_ == 2 && verticalSize_ > 2800 ? b & 0x1F : b >> 3;
  if (q == 0) return true;  // forbidden: left to the slice's own checks
  const auto& logs = LogScales();
  // The factor weighs more on fine scales than on coarse ones: a slice's log scale grows by the
  // log of the factor times kEvenScale / its scale (within a quarter and four times). The error a
  // coarser scale adds grows with the square of the scale, so where the stream spent many bytes on
  // fine scales the same cut costs the picture least; this moves the copy toward one quantiser
  // for all its content. A title whose easy content turns hard kept 36.6 dB (mean squared error)
  // and 29.0 dB at its worst frame at 70 %, against 32.9 / 19.0 with one ratio for every scale.
  // MPEG-1 codes are half the scale of MPEG-2's.
  const double even = version_ == 1 ? kEvenScale / 2 : kEvenScale;
  const double weight = std::clamp(even * std::exp(-logs[static_cast<size_t>(q)]), 0.25, 4.0);
  const double type = typeWeight_[static_cast<size_t>(
      pictureCodingType_ >= 1 && pictureCodingType_ <= 3 ? pictureCodingType_ : 0)];
  const double want = logs[static_cast<size_t>(q)] + std::log(scaleFactor_) * weight * type + scaleDebt_;
  const int c = NearestCode(logs, q, want);
  sliceLogRatio_ = logs[static_cast<size_t>(c)] - logs[static_cast<size_t>(q)];
  // What cannot be given at either end is not carried on.
  scaleDebt_ = std::clamp(want - logs[static_cast<size_t>(c)], -0.7, 0.7);
  if (c == q && scaleDebt_ < 0) scaleDebt_ = 0;
  return c != q;
}

int CSlice::NewQuantiserCode(int q) {
  if (scaleFactor_ <= 0) return std::min(31, q + std::clamp(squeezeLevel_, 0, 31));
  const auto& logs = LogScales();
  return NearestCode(logs, q, logs[static_cast<size_t>(q)] + sliceLogRatio_);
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
  if (sliceWords_.size() < words + 1 + kTailWords) sliceWords_.resize(words + 1 + kTailWords);
  const uint8_t* d = parse_.data() + start + 4;
  uint32_t* w = sliceWords_.data();
  w[0] = 0;
  const size_t whole = dataBytes / 4;
  for (size_t k = 0; k < whole; ++k) {
    uint32_t v;
    std::memcpy(&v, d + 4 * k, 4);
    w[1 + k] = __builtin_bswap32(v);
  }
  uint32_t last = 0;
  for (size_t i = whole * 4, sh = 24; i < dataBytes; ++i, sh -= 8) last |= uint32_t{d[i]} << sh;
  // The slice data is followed only by zero bits.
  std::fill(w + 1 + whole, w + 1 + words + kTailWords, 0u);
  if (words > whole) w[1 + whole] = last;
  inGuard_ = w + 1 + words + kGuardWords;
  // The writer initialises each word it enters, so the output area needs no clearing.
  const size_t outSize = 2 * words + 64 + 2 * kBlockWords;
  if (outWords_.size() < outSize) outWords_.resize(outSize);
  outEnd_ = outWords_.data() + outSize - 4;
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
  column_ = mbWidth_ - 1;
}

int CSlice::RaiseQuantiserScale() {
  const int q = static_cast<int>(PeekBits(5));
  // quantiser_scale_code 0 is forbidden: the slice cannot be read reliably.
  Check(q != 0);
  const int nq = NewQuantiserCode(q);
  oldQuantCode_ = q;
  newQuantCode_ = nq;
  ForgetCurrentTables();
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
  column_ = mbWidth_ - 1;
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
  const size_t whole = bytes / 4;
  for (size_t k = 0; k < whole; ++k) {
    const uint32_t v = __builtin_bswap32(first[k]);
    std::memcpy(o + 4 * k, &v, 4);
  }
  for (size_t i = whole * 4; i < bytes; ++i) o[i] = static_cast<uint8_t>(first[i >> 2] >> (24 - 8 * (i & 3)));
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
  const int e = vlc_->addressIncrementFast[Peek32() >> (32 - 11)];
  Check(e != 0);
  SkipBits(e & 31);
  return e >> 5;
}

int CSlice::DecodeMacroblockType() {
  const int16_t* t = vlc_->mbTypeFast[pictureCodingType_ == 1 ? 0 : pictureCodingType_ == 2 ? 1 : 2];
  const int e = t[Peek32() >> (32 - 6)];
  Check(e != 0);
  SkipBits(e & 31);
  return e >> 5;
}

int CSlice::DecodeCodedBlockPattern() {
  const int e = vlc_->cbpFast[Peek32() >> (32 - 9)];
  Check(e != 0);
  SkipBits(e & 31);
  const int cbp = e >> 5;
  if (blocksPerMacroblock_ == 6) {
    Check(cbp != 0);
    return cbp;
  }
  if (blocksPerMacroblock_ == 8) return (cbp << 2) | static_cast<int>(GetBits(2));
  return (cbp << 6) | static_cast<int>(GetBits(6));
}

// One motion_vector(r, s) read with a local copy of the slice reader.
__attribute__((always_inline)) inline void CSlice::SkipMotionVector(LocalReader& rd, int s, bool dmv) const {
  for (int t = 0; t < 2; ++t) {
    const int e = vlc_->motionCodeFast[rd.Peek32() >> (32 - 12)];
    Check(e != 0);
    const int f = mpeg1Slice_ ? (s ? backwardFCode_ : forwardFCode_) : fCode_[s][t];
    // The code, then motion_residual (f - 1 bits) unless the code is 0.
    const int residual = f > 1 ? f - 1 : 0;
    rd.Skip((e & 31) + ((e >> 5) != 0 ? residual : 0));
    if (dmv) rd.Skip(1 + static_cast<int>(rd.Peek32() >> 31));  // dmvector: 0, 10 or 11
  }
}

void CSlice::ReadMotionVector(int r, int s, bool dmv) {
  LocalReader rd{rp_, ri_};
  SkipMotionVector(rd, s, dmv);
  rp_ = rd.p;
  ri_ = rd.i;
}

void CSlice::ReadMotionVectors(int s, int flags) {
  LocalReader rd{rp_, ri_};
  if (mpeg1Slice_) {
    SkipMotionVector(rd, s, false);
  } else {
    switch (motionType_) {
      case 1:  // field prediction (frame picture) or field prediction (field picture)
        rd.Skip(1);
        SkipMotionVector(rd, s, false);
        if (!fieldPicture_) {
          rd.Skip(1);
          SkipMotionVector(rd, s, false);
        }
        break;
      case 2:
        if (fieldPicture_) {  // 16x8
          rd.Skip(1);
          SkipMotionVector(rd, s, false);
          rd.Skip(1);
          SkipMotionVector(rd, s, false);
        } else {
          SkipMotionVector(rd, s, false);
        }
        break;
      case 3:  // dual prime
        SkipMotionVector(rd, s, true);
        break;
      default:
        throw BitstreamError();
    }
  }
  rp_ = rd.p;
  ri_ = rd.i;
}

// Requantises the coded blocks of a macroblock into blockCoefs_; returns the blocks that stay coded.
int CSlice::RequantBlocks(int pattern) {
  const int n = blocksPerMacroblock_;
  int result = 0;
  if (!mpeg1Slice_ && newQuantCode_ != oldQuantCode_) {
    // The common case, on magnitudes: the same arithmetic as the general loop without sign
    // handling, with the reader kept in its cache from block to block. The first coefficient that
    // reconstructs to non-zero is only needed for a block that must stay coded; it is found again
    // from where the block starts.
    const int16_t* matrix[2] = {nonIntraMatrix_, chromaNonIntraMatrix_};
    const QuantTable* table[2] = {&Table(2, matrix[0]), &Table(3, matrix[1])};
    const int32_t* lut[2] = {Lut(2, matrix[0], *table[0]), Lut(3, matrix[1], *table[1])};
    const unsigned round = NonIntraRound();
    const LevelRule rule[2] = {
        {scan_table_, matrix[0], static_cast<unsigned>(oldScale_), table[0], false, round},
        {scan_table_, matrix[1], static_cast<unsigned>(oldScale_), table[1], false, round}};
    CacheReader r(LocalReader{rp_, ri_});
    for (int b = 0; b < n; ++b) {
      const int bit = 1 << (n - 1 - b);
      if (!(pattern & bit)) continue;
      const int role = b >= 4 ? 1 : 0;
      Check(r.Word() <= inGuard_);
      blockStart_[b] = r;
      Coefficient* out = blockCoefs_[b];
      BlockEnd end;
      int count = BlockLevels<false>(r, vlc_->pairZero.Data(), vlc_->pairFirst.Data(), rule[role], lut[role],
                                     out, end);
      if (end.has63) {
        int c63 = end.c63;
        if (!(end.parity & 1)) c63 ^= 1;  // mismatch control
        if (c63) {
          if (const int l = RequantNonIntraLevel(c63, 63, *table[role], false, 63)) out[count++] = {63, l};
        }
      }
      result |= FinishNonIntraBlock(bit, b, count, kFirstUnknown, 0);
    }
    const LocalReader end = r.Position();
    rp_ = end.p;
    ri_ = end.i;
    return result;
  }
  for (int b = 0; b < n; ++b) {
    const int bit = 1 << (n - 1 - b);
    if (pattern & bit) result |= RequantNonIntraBlock(bit, b >= 4, b);
  }
  return result;
}

// Writes the blocks of `pattern`; a block whose levels all became 0 is here because it must stay
// coded, and keeps the level +1 or -1 at its lowest coefficient.
void CSlice::WriteNonIntraBlocks(int pattern) {
  const int n = blocksPerMacroblock_;
  for (int b = 0; b < n; ++b) {
    if (!(pattern & (1 << (n - 1 - b)))) continue;
    if (blockCount_[b] == 0) {
      Check(FirstCoefficient(b) >= 0);
      blockCoefs_[b][0] = {blockFirstPos_[b], blockFirstSign_[b]};
      blockCount_[b] = 1;
    }
  }
  LocalWriter w(wp_, wf_);
  for (int b = 0; b < n; ++b) {
    if (!(pattern & (1 << (n - 1 - b)))) continue;
    Check(w.p + kBlockWords < outEnd_);  // room for the block
    PutNonIntraCodes(w, blockCoefs_[b], blockCount_[b]);
  }
  w.Finish(wp_, wf_);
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
  column_ += step;
  if (column_ >= mbWidth_) column_ %= mbWidth_;
  const int column = column_;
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
    if (!mpeg1Slice_ && newQuantCode_ != oldQuantCode_) {
      RequantIntraBlocks();
    } else {
      for (int b = 0; b < 4; ++b) RequantIntraLumaBlock();
      for (int b = 4; b < blocksPerMacroblock_; ++b) RequantIntraChromaBlock((b - 4) & 1);
    }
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
  ReaderPos cbpEnd = Reader();
  if (flags & kMbPattern) {
    FlushCopy();
    MarkPattern();
    oldPattern_ = DecodeCodedBlockPattern();
    cbpEnd = Reader();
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
    if (flags & kMbPattern) {
      // Unchanged pattern: its code goes through as it came, then the requantised blocks.
      const ReaderPos end = Reader();
      CopyBits(patternMarkR_, cbpEnd);
      WriteNonIntraBlocks(oldPattern_);
      copy_ = end;
    }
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
    // New coded_block_pattern, then the blocks that stay.
    RewindOutput(patternMarkW_);
    PutCode(vlc_->cbpCode[newPattern]);
    WriteNonIntraBlocks(newPattern);
    copy_ = end;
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

__attribute__((always_inline)) inline int CSlice::ReadEscapeLevel(LocalReader& r) const {
  if (mpeg1Slice_) {
    int v = static_cast<int>(r.Get(8));
    if (v == 0) {
      v = static_cast<int>(r.Get(8));
      Check(v >= 128);
      return v;
    }
    if (v == 128) {
      v = static_cast<int>(r.Get(8));
      Check(v >= 1 && v <= 128);
      return v - 256;
    }
    return v >= 128 ? v - 256 : v;
  }
  const int v = static_cast<int>(r.Get(12));
  Check(v != 0 && v != 2048);
  return v >= 2048 ? v - 4096 : v;
}

const CSlice::QuantTable& CSlice::MakeTable(int role, const int16_t* w) {
  DropTablesIfMatricesChanged();
  auto& table = quantTables_[static_cast<size_t>(role * 32 + (newQuantCode_ & 31))];
  if (!table) table = std::make_unique_for_overwrite<QuantTable>();  // entries written below
  QuantTable& t = *table;
  if (t.matrix != w || t.scale != newScale_) {
    t.matrix = w;
    t.scale = newScale_;
    for (int i = 0; i < 64; ++i) {
      const uint64_t m = static_cast<uint64_t>(w[i]) * static_cast<uint64_t>(newScale_);
      t.m[i] = static_cast<int32_t>(m);
      t.invM[i] = ((uint64_t{1} << 40) + m - 1) / m;
      t.inv2M[i] = ((uint64_t{1} << 40) + 2 * m - 1) / (2 * m);
    }
  }
  return t;
}

__attribute__((always_inline)) inline bool CSlice::DecodeCoefficient(LocalReader& r, const VlcTable& table,
                                                                     bool first, int& run, int& level) const {
  const uint32_t bits = r.Peek32();
  if (first && (bits >> 31)) {  // first coefficient of a non-intra block: 1s is run 0, level 1
    run = 0;
    level = ((bits >> 30) & 1) ? -1 : 1;
    r.Skip(2);
    return true;
  }
  const VlcEntry& e = table.Lookup(bits);
  Check(e.len);
  if (e.a == kRunEndOfBlock) {
    r.Skip(e.len);
    return false;
  }
  if (e.a == kRunEscape) {
    r.Skip(e.len);
    run = static_cast<int>(r.Get(6));
    level = ReadEscapeLevel(r);
    return true;
  }
  run = e.a;
  level = ((bits << e.len) >> 31) ? -e.b : e.b;
  r.Skip(e.len + 1);
  return true;
}

// The coefficient a decoder reconstructs from a level (saturated; MPEG-1 made odd).
__attribute__((always_inline)) inline int CSlice::Dequantise(int level, int w, bool intra) const {
  const int s = oldScale_;
  int v;
  if (mpeg1Slice_) {
    v = intra ? (level * s * w) / 8 : ((2 * level + Sign(level)) * s * w) / 16;
    if (!(v & 1)) v -= Sign(v);
  } else {
    v = intra ? (level * w * s) / 16 : ((2 * level + Sign(level)) * w * s) / 32;
  }
  return std::clamp(v, -2048, 2047);
}

// 16c'/m rounded half away from zero, c' = 2c for MPEG-2 (the level of c under the new scale).
__attribute__((always_inline)) inline int CSlice::RequantIntraLevel(int c, int idx, const QuantTable& t,
                                                                    bool refine, int pos) const {
  const int cp = mpeg1Slice_ ? c : static_cast<int16_t>(2 * c);
  const uint64_t x = 16 * static_cast<uint64_t>(std::abs(cp)) + static_cast<uint64_t>(t.m[idx]);
  int l = static_cast<int>((x * t.inv2M[idx]) >> 40);
  if (cp < 0) l = -l;
  if (refine) RefineLevel(l, c, t.m[idx], pos, 0);
  return static_cast<int16_t>(l);
}

// ((16c'/m) - k) / 2 truncated: the non-intra level of c under the new scale.
__attribute__((always_inline)) inline int CSlice::RequantNonIntraLevel(int c, int idx, const QuantTable& t,
                                                                       bool refine, int pos) const {
  const int cp = mpeg1Slice_ ? c : static_cast<int16_t>(2 * c);
  const int k = cp > 0 ? 1 : -1;
  const uint64_t x = 16 * static_cast<uint64_t>(std::abs(cp));
  int l;
  if (const unsigned round = NonIntraRound()) {
    // As in LevelEntry: floor((4x/m - (4 - round)) / 8).
    const int q = static_cast<int>((4 * x * t.invM[idx]) >> 40) - (4 - static_cast<int>(round));
    l = q > 0 ? q >> 3 : 0;
  } else {
    const int q = static_cast<int>((x * t.invM[idx]) >> 40);
    l = q > 0 ? (q - 1) >> 1 : 0;
  }
  if (k < 0) l = -l;
  if (refine) RefineLevel(l, c, t.m[idx], pos, k);
  return static_cast<int16_t>(l);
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

__attribute__((always_inline)) inline void CSlice::PutRunLevel(
    LocalWriter& w, int run, int level, const EncodeCode (*rl)[41],
    const uint32_t (*packed)[VlcTables::kPackedLevels]) const {
  if (packed && level >= VlcTables::kPackedLevelMin && level <= VlcTables::kPackedLevelMax) {
    w.PutPacked(packed[run][level - VlcTables::kPackedLevelMin]);
    return;
  }
  const int a = std::abs(level);
  if (a <= 40 && run < 32) {
    const EncodeCode& c = rl[run][a];
    if (c.len) {
      w.Put((c.code << 1) | (level < 0 ? 1u : 0u), c.len + 1);
      return;
    }
  }
  if (!mpeg1Slice_) {  // escape, run, 12-bit level
    const uint32_t l = static_cast<uint32_t>(std::clamp(level, -2047, 2047)) & 0xFFF;
    w.Put((1u << 18) | (static_cast<uint32_t>(run) << 12) | l, 24);
    return;
  }
  // MPEG-1: escape, run, 8-bit level, or 0 or 128 and another 8 bits.
  w.Put((1u << 6) | static_cast<uint32_t>(run), 12);
  const int l = std::clamp(level, -255, 255);
  if (l > -128 && l < 128)
    w.Put(static_cast<uint32_t>(l) & 0xFF, 8);
  else if (l > 0)
    w.Put(static_cast<uint32_t>(l), 16);
  else
    w.Put(0x8000u | static_cast<uint32_t>(l + 256), 16);
}

void CSlice::PutIntraBlock(int cc) {
  LocalWriter w(wp_, wf_);
  PutIntraCodes(w, cc, coefs_, coefCount_);
  w.Finish(wp_, wf_);
}

// An intra block: dct_dc_size's code and dct_dc_differential in one put (at most 10 + 11 bits),
// the codes of the levels, end of block.
__attribute__((always_inline)) inline void CSlice::PutIntraCodes(LocalWriter& w, int cc,
                                                                 const Coefficient* coefs, int count) {
  const int diff = dcLevel_ - dcEncodePred_[cc];
  dcEncodePred_[cc] = dcLevel_;
  const int ad = std::abs(diff);
  const int size = ad ? 32 - __builtin_clz(static_cast<unsigned>(ad)) : 0;
  Check(size <= (mpeg1Slice_ ? 8 : 11));
  const EncodeCode& dc = (cc ? vlc_->dcChromaCode : vlc_->dcLumaCode)[size];
  Check(dc.len != 0);
  const uint32_t differential = size ? static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1) : 0;
  w.Put((dc.code << size) | differential, dc.len + size);
  const bool one = !mpeg1Slice_ && intraAcTable_ == &vlc_->coeffOne;
  const EncodeCode(*rl)[41] = one ? vlc_->rlOne : vlc_->rlZero;
  // The packed tables hold MPEG-2 escapes.
  const uint32_t(*packed)[VlcTables::kPackedLevels] = mpeg1Slice_ ? nullptr
                                                      : one       ? vlc_->packedOne
                                                                  : vlc_->packedZero;
  int last = 0;
  for (int i = 0; i < count; ++i) {
    PutRunLevel(w, coefs[i].pos - last - 1, coefs[i].level, rl, packed);
    last = coefs[i].pos;
  }
  if (one)
    w.Put(6, 4);
  else
    w.Put(2, 2);
}

void CSlice::PutNonIntraBlock(const Coefficient* coefs, int count) {
  LocalWriter w(wp_, wf_);
  PutNonIntraCodes(w, coefs, count);
  w.Finish(wp_, wf_);
}

// The codes of a non-intra block and its end of block.
void CSlice::PutNonIntraCodes(LocalWriter& w, const Coefficient* coefs, int count) {
  const EncodeCode(*rl)[41] = vlc_->rlZero;
  const uint32_t(*packed)[VlcTables::kPackedLevels] = mpeg1Slice_ ? nullptr : vlc_->packedZero;
  int last = -1, i = 0;
  if (count && coefs[0].pos == 0 && (coefs[0].level == 1 || coefs[0].level == -1)) {
    w.Put(coefs[0].level < 0 ? 3 : 2, 2);  // first coefficient: 1s
    last = 0;
    i = 1;
  }
  for (; i < count; ++i) {
    const Coefficient& c = coefs[i];
    PutRunLevel(w, c.pos - last - 1, c.level, rl, packed);
    last = c.pos;
  }
  w.Put(2, 2);
}

namespace {

[[noreturn]] __attribute__((noinline, cold)) void Fail() {
  throw BitstreamError();
}

}  // namespace

int32_t CSlice::LevelEntry(const LevelRule& rule, unsigned val, int pos, unsigned* reconstruction) {
  const unsigned a = val >> 1, neg = val & 1;
  const int idx = rule.scan[pos];
  const QuantTable& t = *rule.t;
  unsigned v;
  int l;
  if (rule.intra) {
    // A coefficient that reconstructs to 0 gives level 0.
    v = std::min((a * static_cast<unsigned>(rule.w[idx]) * rule.scale) >> 4, 2047u + neg);
    l = static_cast<int>(((uint64_t{32} * v + static_cast<uint64_t>(t.m[idx])) * t.inv2M[idx]) >> 40);
  } else {
    v = std::min(((2 * a + 1) * static_cast<unsigned>(rule.w[idx]) * rule.scale) >> 5, 2047u + neg);
    if (rule.round) {
      // floor((128v/m - (4 - round)) / 8), from floor(128v/m): the subtrahend is whole.
      const int q =
          static_cast<int>((uint64_t{128} * v * t.invM[idx]) >> 40) - (4 - static_cast<int>(rule.round));
      l = v && q > 0 ? q >> 3 : 0;
    } else {
      const uint64_t q = (uint64_t{32} * v * t.invM[idx]) >> 40;
      l = v ? static_cast<int>((std::max<uint64_t>(q, 1) - 1) >> 1) : 0;
    }
  }
  *reconstruction = v;
  return (neg ? -l : l) * 4 + (v ? 2 : 0) + static_cast<int32_t>(v & 1);
}

const int32_t* CSlice::MakeLut(int role, const int16_t* w, const QuantTable& t) {
  DropTablesIfMatricesChanged();
  auto& ways = levelLuts_[static_cast<size_t>(role * 32 + (oldQuantCode_ & 31))];
  if (!ways) ways = std::make_unique_for_overwrite<LevelLut[]>(kLutWays);  // entries written when made
  const unsigned round = role < 2 ? 0 : NonIntraRound();
  // A few tables per role and old code: with a scale factor the slices of a picture alternate
  // between two new scales, and each table takes a thousand entries to make.
  LevelLut* set = ways.get();
  LevelLut* victim = set;
  for (LevelLut* l = set; l < set + kLutWays; ++l) {
    if (l->matrix == w && l->scan == scan_table_ && l->oldScale == oldScale_ && l->newScale == newScale_ &&
        l->round == round) {
      l->used = ++lutClock_;
      return l->e;
    }
    if (l->used < victim->used) victim = l;
  }
  LevelLut& lut = *victim;
  lut.used = ++lutClock_;
  lut.matrix = w;
  lut.scan = scan_table_;
  lut.oldScale = oldScale_;
  lut.newScale = newScale_;
  lut.round = round;
  const LevelRule rule{scan_table_, w, static_cast<unsigned>(oldScale_), &t, role < 2, round};
  for (unsigned val = 0; val < kLutVals; ++val) {
    for (int pos = 0; pos < 63; ++pos) {
      unsigned v;
      lut.e[val * 64 + static_cast<unsigned>(pos)] = LevelEntry(rule, val, pos, &v);
    }
    lut.e[val * 64 + 63] = kLutSlow;
  }
  // No code has |level| x 2 + sign 0: that row stands for the missing second code of a pair
  // entry (see LevelRun), which must change nothing.
  std::fill(lut.e, lut.e + 63, 0);
  return lut.e;
}

// Where the processor has BMI2, its shifts by a register shorten the chain from one table lookup to
// the next; the loader picks the variant.
__attribute__((target_clones("bmi2", "default"))) unsigned CSlice::LevelRun(RunState& s,
                                                                            const PairEntry* first,
                                                                            const PairEntry* tab,
                                                                            const int32_t* lut) {
  static_assert(CoeffTable::kRootBits <= 32 - 18 && CoeffTable::kRootBits + CoeffTable::kSubBits <= 32);
  uint64_t cache = s.r.cache;
  int count = s.r.count;
  const uint32_t* next = s.r.next;
  const PairEntry* t = first;
  Coefficient* o = s.o;
  int i = s.i;
  unsigned parity = s.parity, stop;
  // A skip takes at most 18 bits (an escape's run and level) from a cache of at least 32 valid
  // bits, so the next root index (kRootBits) can be taken before the cache is refilled: the refill
  // is off the chain from one table lookup to the next.
  size_t index = static_cast<size_t>(cache >> (64 - CoeffTable::kRootBits));
  auto skip = [&](int n) {
    const uint64_t shifted = cache << n;
    index = static_cast<size_t>(shifted >> (64 - CoeffTable::kRootBits));
    count -= n;
    const unsigned refill = count < 32;
    const uint64_t word = uint64_t{*next} << ((32 - count) & 63);
    cache = shifted | (word & (0 - uint64_t{refill}));
    next += refill;
    count += static_cast<int>(refill << 5);
  };
  auto put = [&](int pos, int32_t x) {
    parity ^= static_cast<unsigned>(x);
    o->pos = pos;
    o->level = x >> 2;
    o += (x >> 2) != 0;
  };
  for (;;) {
    const PairEntry pe = t[index];
    CoeffEntry e = pe.first;
    if (i + e.inc > 63) [[unlikely]] {
      skip(e.len);
      // A long code goes through its subtable, an escape is read here; a large level leaves with
      // its position and value, like the other kinds.
      unsigned val;
      int inc;
      bool large;
      if (e.inc == kCoeffLink) {
        e = t[e.val + static_cast<size_t>(cache >> (64 - CoeffTable::kSubBits))].first;
        skip(e.len);
        large = e.inc >= kCoeffLargeLevel;
        if (e.inc < kCoeffSpecial) {
          inc = e.inc;
          val = e.val;
        } else if (large) {
          inc = e.inc - kCoeffLargeLevel + 1;
          val = e.val;
        } else {
          stop = kCoeffInvalid;
          break;
        }
      } else if (e.inc == kCoeffEscape) {
        const unsigned run = static_cast<unsigned>(cache >> 58);
        const unsigned v = static_cast<unsigned>(cache >> 46) & 0xFFF;
        skip(18);
        if (v == 0 || v == 2048) {
          stop = kCoeffInvalid;
          break;
        }
        inc = static_cast<int>(run) + 1;
        val = v < 2048 ? 2 * v : 2 * (4096 - v) + 1;
        large = val >= kLutVals;
        if (!large) val <<= kCoeffValShift;
      } else if (e.inc >= kCoeffLargeLevel) {
        large = true;
        inc = e.inc - kCoeffLargeLevel + 1;
        val = e.val;
      } else {
        stop = e.inc;
        break;
      }
      t = tab;
      if (i + inc > 63) {
        stop = kCoeffInvalid;
        break;
      }
      i += inc;
      if (large) {
        stop = 0;
        s.val = val;
        break;
      }
      const int32_t x = lut[val | static_cast<unsigned>(i)];
      if (x == kLutSlow) {
        stop = 0;
        s.val = val >> kCoeffValShift;
        break;
      }
      put(i, x);
      continue;
    }
    t = tab;
    const int i1 = i + e.inc;
    const int32_t x1 = lut[e.val | static_cast<unsigned>(i1)];
    const int i2 = i1 + pe.inc2;
    if (x1 == kLutSlow || i2 > 62) [[unlikely]] {
      // The first code alone: at position 63, or followed by a code the next round takes.
      skip(e.len);
      i = i1;
      if (x1 == kLutSlow) {
        stop = 0;
        s.val = e.val >> kCoeffValShift;
        break;
      }
      put(i, x1);
      continue;
    }
    // Both codes (or the first alone, the second being the empty entry of level table row 0).
    skip(pe.len);
    put(i1, x1);
    put(i2, lut[pe.val2 | static_cast<unsigned>(i2)]);
    i = i2;
  }
  s.r.cache = cache;
  s.r.count = count;
  s.r.next = next;
  s.o = o;
  s.i = i;
  s.parity = parity;
  return stop;
}

template <bool kIntra>
__attribute__((always_inline)) inline int CSlice::BlockLevels(CacheReader& reader, const PairEntry* tab,
                                                              const PairEntry* first, const LevelRule& rule,
                                                              const int32_t* lut, Coefficient* out,
                                                              BlockEnd& end) {
  static_assert(kLutVals == kCoeffSmallLevels && 64 == 1 << kCoeffValShift);
  RunState s{reader, out, kIntra ? 0 : -1, end.parity, 0};
  const PairEntry* next = first;
  for (;;) {
    const unsigned stop = LevelRun(s, next, tab, lut);
    next = tab;
    if (stop == kCoeffEndOfBlock) break;
    if (stop) Fail();  // an invalid code, or a run past position 63
    // A code whose new level the fast run did not take, or one left for mismatch control.
    int32_t e = s.val < kLutVals ? lut[(s.val << kCoeffValShift) | static_cast<unsigned>(s.i)] : kLutSlow;
    unsigned v = 0;
    if (e == kLutSlow) e = LevelEntry(rule, s.val, s.i, &v);
    if (s.i == 63) {
      s.parity ^= v;
      end.has63 = true;
      end.c63 = s.val & 1 ? -static_cast<int>(v) : static_cast<int>(v);
      continue;
    }
    s.parity ^= static_cast<unsigned>(e);
    s.o->pos = s.i;
    s.o->level = e >> 2;
    s.o += (e >> 2) != 0;
  }
  reader = s.r;
  end.parity = s.parity;
  return static_cast<int>(s.o - out);
}

// The blocks of an intra macroblock in the common case (MPEG-2 under a coarser quantiser): the
// same arithmetic as RequantIntraBlock on magnitudes, with the reader kept in its cache from block
// to block.
void CSlice::RequantIntraBlocks() {
  FlushCopy();
  const bool one = intraAcTable_ == &vlc_->coeffOne;
  const PairEntry* pairs = (one ? vlc_->pairOne : vlc_->pairZero).Data();
  const int16_t* matrix[2] = {intraMatrix_, chromaIntraMatrix_};
  const QuantTable* table[2] = {&Table(0, matrix[0]), &Table(1, matrix[1])};
  const int32_t* lut[2] = {Lut(0, matrix[0], *table[0]), Lut(1, matrix[1], *table[1])};
  const LevelRule rule[2] = {{scan_table_, matrix[0], static_cast<unsigned>(oldScale_), table[0], true},
                             {scan_table_, matrix[1], static_cast<unsigned>(oldScale_), table[1], true}};
  CacheReader r(LocalReader{rp_, ri_});
  LocalWriter w(wp_, wf_);
  for (int b = 0; b < blocksPerMacroblock_; ++b) {
    const int cc = b < 4 ? 0 : 1 + ((b - 4) & 1);
    const int role = cc ? 1 : 0;
    Check(r.Word() <= inGuard_);
    Check(w.p + kBlockWords < outEnd_);  // room for the block
    const uint8_t* dcSize = cc ? &vlc_->dcSizeChromaFast[0] : &vlc_->dcSizeLumaFast[0];
    const unsigned ds = dcSize[r.Peek32() >> 22];
    Check(ds != 0);
    r.Skip(static_cast<int>(ds >> 4));
    const int size = static_cast<int>(ds & 15);
    int diff = 0;
    if (size) {
      const int v = static_cast<int>(r.Get(size));
      diff = (v & (1 << (size - 1))) ? v : v - (1 << size) + 1;
    }
    dcDecodePred_[cc] += diff;
    const int f0 = dcDecodePred_[cc] * dcMultiplier_;
    dcLevel_ = Sign(f0) * ((std::abs(f0) + dcRounding_) >> dcShift_);
    BlockEnd end;
    end.parity = static_cast<unsigned>(f0);
    int n = BlockLevels<true>(r, pairs, pairs, rule[role], lut[role], coefs_, end);
    if (end.has63) {
      int c63 = end.c63;
      if (!(end.parity & 1)) c63 ^= 1;  // mismatch control
      if (c63) {
        if (const int l = RequantIntraLevel(c63, 63, *table[role], false, 63)) coefs_[n++] = {63, l};
      }
    }
    PutIntraCodes(w, cc, coefs_, n);
  }
  w.Finish(wp_, wf_);
  const LocalReader end = r.Position();
  rp_ = end.p;
  ri_ = end.i;
  copy_ = Reader();
}

void CSlice::RequantIntraBlock(int cc) {
  FlushCopy();
  CheckWriter(kBlockWords);
  const int16_t* w = cc ? chromaIntraMatrix_ : intraMatrix_;
  const QuantTable& t = Table(cc ? 1 : 0, w);
  const VlcEntry& ds = (cc ? vlc_->dcSizeChroma : vlc_->dcSizeLuma).Lookup(Peek32());
  Check(ds.len);
  SkipBits(ds.len);
  const int size = ds.a;
  int diff = 0;
  if (size) {
    const int v = static_cast<int>(GetBits(size));
    diff = (v & (1 << (size - 1))) ? v : v - (1 << size) + 1;
  }
  int f0;
  if (mpeg1Slice_) {
    dcDecodePred_[cc] += diff * 8;
    f0 = dcDecodePred_[cc];
    dcLevel_ = Sign(f0) * ((std::abs(f0) + 3) / 8);
  } else {
    dcDecodePred_[cc] += diff;
    f0 = dcDecodePred_[cc] * dcMultiplier_;
    dcLevel_ = Sign(f0) * ((std::abs(f0) + dcRounding_) >> dcShift_);
  }
  const VlcTable& table = mpeg1Slice_ ? vlc_->coeffZero : *intraAcTable_;
  const uint8_t* scan = scan_table_;
  const bool refine = !mpeg1Slice_ && newQuantCode_ == oldQuantCode_;
  int sum = f0, i = 0, n = 0, run = 0, level = 0, c63 = 0;
  bool has63 = false;
  LocalReader r{rp_, ri_};
  const uint32_t* guard = inGuard_;
  for (;;) {
    Check(r.p <= guard);
    if (!DecodeCoefficient(r, table, false, run, level)) break;
    i += run + 1;
    Check(i < 64);
    const int idx = scan[i];
    const int c = Dequantise(level, w[idx], true);
    sum += c;
    if (i == 63) {
      has63 = true;
      c63 = c;
    } else if (c) {
      const int l = RequantIntraLevel(c, idx, t, refine, i);
      if (l) coefs_[n++] = {i, l};
    }
  }
  rp_ = r.p;
  ri_ = r.i;
  if (has63) {
    if (!mpeg1Slice_ && !(sum & 1)) c63 ^= 1;  // mismatch control
    if (c63) {
      const int l = RequantIntraLevel(c63, 63, t, refine, 63);
      if (l) coefs_[n++] = {63, l};
    }
  }
  coefCount_ = n;
  PutIntraBlock(cc);
  copy_ = Reader();
}

int CSlice::RequantNonIntraBlock(int codedBit, bool chroma, int slot) {
  const bool chromaMatrix = chroma && !mpeg1Slice_;
  const int16_t* w = chromaMatrix ? chromaNonIntraMatrix_ : nonIntraMatrix_;
  LocalReader r{rp_, ri_};
  Check(r.p <= inGuard_);
  int firstPos, firstSign;
  const int n =
      GeneralNonIntraBlock(r, w, Table(chromaMatrix ? 3 : 2, w), blockCoefs_[slot], &firstPos, &firstSign);
  rp_ = r.p;
  ri_ = r.i;
  return FinishNonIntraBlock(codedBit, slot, n, firstPos, firstSign);
}

// The coefficient loop for any block: decodes, reconstructs and requantises each coefficient with
// its sign; returns the number of non-zero levels written to out and finds the first coefficient
// that reconstructs to non-zero.
int CSlice::GeneralNonIntraBlock(LocalReader& r, const int16_t* w, const QuantTable& t, Coefficient* out,
                                 int* firstPos, int* firstSign) {
  const VlcTable& table = vlc_->coeffZero;
  const uint8_t* scan = scan_table_;
  const bool refine = !mpeg1Slice_ && newQuantCode_ == oldQuantCode_;
  const uint32_t* guard = inGuard_;
  int sum = 0, i = -1, n = 0, run = 0, level = 0, c63 = 0;
  bool has63 = false, first = true;
  *firstPos = -1;
  *firstSign = 0;
  for (;;) {
    Check(r.p <= guard);
    if (!DecodeCoefficient(r, table, first, run, level)) break;
    first = false;
    i += run + 1;
    Check(i < 64);
    const int idx = scan[i];
    const int c = Dequantise(level, w[idx], false);
    sum += c;
    if (i == 63) {
      has63 = true;
      c63 = c;
    } else if (c) {
      if (*firstPos < 0) {
        *firstPos = i;
        *firstSign = c > 0 ? 1 : -1;
      }
      const int l = RequantNonIntraLevel(c, idx, t, refine, i);
      if (l) out[n++] = {i, l};
    }
  }
  if (has63) {
    if (!mpeg1Slice_ && !(sum & 1)) c63 ^= 1;  // mismatch control
    if (c63) {
      if (*firstPos < 0) {
        *firstPos = 63;
        *firstSign = c63 > 0 ? 1 : -1;
      }
      const int l = RequantNonIntraLevel(c63, 63, t, refine, 63);
      if (l) out[n++] = {63, l};
    }
  }
  return n;
}

// The position of the first coefficient of a requantised block that reconstructs to non-zero, or
// -1; worked out again from the block's codes when the fast loop took it.
int CSlice::FirstCoefficient(int slot) {
  if (blockFirstPos_[slot] == kFirstUnknown) {
    const bool chromaMatrix = slot >= 4 && !mpeg1Slice_;
    const int16_t* w = chromaMatrix ? chromaNonIntraMatrix_ : nonIntraMatrix_;
    LocalReader r = blockStart_[slot].Position();
    GeneralNonIntraBlock(r, w, Table(chromaMatrix ? 3 : 2, w), coefs_, &blockFirstPos_[slot],
                         &blockFirstSign_[slot]);
  }
  return blockFirstPos_[slot];
}

int CSlice::FinishNonIntraBlock(int codedBit, int slot, int count, int firstPos, int firstSign) {
  blockCount_[slot] = count;
  blockFirstPos_[slot] = firstPos;
  blockFirstSign_[slot] = firstSign;
  // A block whose levels all became 0 vanishes, unless every coded block must stay (4:2:2, 4:4:4).
  if (count == 0 && !(keepAll_ && FirstCoefficient(slot) >= 0)) return 0;
  return codedBit;
}

}  // namespace koa::requant
