// CSlice: construction, sample assembly and stream-header parsing.
#include "requant/slice/slice.h"

#include <algorithm>
#include <cstring>

#include "requant/slice/start_code.h"

namespace koa::requant {
namespace {

// Reads four bytes as a big-endian value; the caller checks with Have that all four are held.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Takes a code in the form NextStartCode returns, 0x100 plus the code byte, so slice codes are
// 0x101 to 0x1AF.
bool IsSliceCode(int k) {
  return k >= 0x101 && k <= 0x1AF;
}

}  // namespace

const int16_t CSlice::kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

const int16_t CSlice::kDefaultNonIntraMatrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

const uint8_t CSlice::kScan[2][64] = {
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
     4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
     52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63}};

const int16_t CSlice::kQuantiserScale[2][32] = {
    {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
     32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62},
    {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112}};

CSlice::CSlice() {
  InitVlcTables();
}
CSlice::~CSlice() {
  FreeVlcTables();
}

void CSlice::InitVlcTables() {
  vlc_ = &SharedVlcTables();
  intraAcTable_ = &vlc_->coeffZero;
}

void CSlice::FreeVlcTables() {
  vlc_ = nullptr;
}

void CSlice::AppendOutput(const uint8_t* p, size_t n) {
  if (n) output_.insert(output_.end(), p, p + n);
}

// Returns 0x100 plus the code byte of the next 00 00 01 prefix at or after scan_, with scan_ moved
// past all four bytes, or 0 when no complete start code lies ahead. On 0, scan_ moves up to three
// bytes before the end, so searched bytes are not searched again. Example: 10 held bytes with no
// prefix leave scan_ at 7, and a prefix split across samples is still found.
int CSlice::NextStartCode() {
  const uint8_t* d = parse_.data();
  const size_t n = parse_.size();
  if (n >= 4 && scan_ <= n - 4) {
    // The code byte after 00 00 01 must be there too.
    const uint8_t* hit = FindStartCode(d + scan_, d + n - 1);
    // The search ends one byte early, so a prefix found at i always has its code byte at i + 3;
    // the end pointer itself means no prefix.
    if (hit != d + n - 1) {
      const size_t i = static_cast<size_t>(hit - d);
      scan_ = i + 4;
      return 0x100 + d[i + 3];
    }
  }
  // A start code split between samples is found by the next call.
  if (n >= 3) scan_ = std::max(scan_, n - 3);
  return 0;
}

int CSlice::Process(const uint8_t* in, size_t len, const uint8_t** out, size_t* outLen) {
  if (!out || !outLen) return 0;
  // The previous call's output is cleared only here, which keeps the pointer handed out last time
  // valid until this call.
  if (handedOut_) {
    output_.clear();
    handedOut_ = false;
  }
  if (in && len) parse_.insert(parse_.end(), in, in + len);
  // seqGroupStart_ marks only a sequence header met during this call, so each call starts it
  // unset.
  seqGroupStart_ = kNone;
  flushAtEnd_ = false;
  RunParseLoop(false);
  FinishCall();
  *out = output_.data();
  *outLen = output_.size();
  handedOut_ = true;
  return 1;
}

void CSlice::ResetStream() {
  parse_.clear();
  output_.clear();
  handedOut_ = false;
  scan_ = copyPos_ = groupStart_ = sliceStart_ = 0;
  pendingSlice_ = seqGroupStart_ = kNone;
  headerPending_ = flushAtEnd_ = false;
  version_ = 0;
  horizontalSize_ = verticalSize_ = mbWidth_ = mbHeight_ = 0;
  chromaBlocks_ = 2;
  scalableMode_ = -1;
  pictureCodingType_ = forwardFCode_ = backwardFCode_ = 0;
  // 15 for every f_code matches the member initialisers; a picture header sets the codes it
  // carries.
  fCode_[0][0] = fCode_[0][1] = fCode_[1][0] = fCode_[1][1] = 15;
  intraDcPrecision_ = topFieldFirst_ = concealmentMotionVectors_ = qScaleType_ = 0;
  intraVlcFormat_ = alternateScan_ = repeatFirstField_ = chroma420Type_ = 0;
  pictureStructure_ = 3;
  framePredFrameDct_ = 1;
  // vlc_ was set by the constructor and is kept, so the table pointer can be taken again here.
  intraAcTable_ = &vlc_->coeffZero;
  std::memset(loaded_, 0, sizeof loaded_);
  intraMatrix_ = chromaIntraMatrix_ = kDefaultIntraMatrix;
  nonIntraMatrix_ = chromaNonIntraMatrix_ = kDefaultNonIntraMatrix;
  // The quantisation tables already made are kept; they are dropped at next use only if the
  // matrices then differ.
  InvalidateQuantTables();
  scaleDebt_ = 0;
}

// Runs only while no bytes are held. The observe-only parse never queues a slice or writes output,
// and the Reset guard empties the buffer and positions on every exit, a thrown BitstreamError
// included. Stream state such as version, sizes and matrices keeps what was parsed.
void CSlice::ObserveHeaders(const uint8_t* in, size_t len) {
  if (!parse_.empty() || !in || !len) return;
  parse_.assign(in, in + len);
  scan_ = copyPos_ = groupStart_ = 0;
  pendingSlice_ = seqGroupStart_ = kNone;
  struct Reset {
    CSlice* s;
    ~Reset() {
      s->parse_.clear();
      s->scan_ = s->copyPos_ = s->groupStart_ = 0;
      s->pendingSlice_ = kNone;
      s->headerPending_ = false;
    }
  } reset{this};
  RunParseLoop(true);
}

// While a slice is pending, any start code ends it. When no start code remains and full frames are
// fed, the end of the held bytes ends the pending slice. A kStop from a header parser leaves scan_
// rewound, so the next call parses that header again with more bytes.
void CSlice::RunParseLoop(bool observeOnly) {
  for (;;) {
    int k = NextStartCode();
    if (k == 0) {
      if (observeOnly || !feedFullFrames_ || pendingSlice_ == kNone) return;
      SliceEnd(0, parse_.size());
      return;
    }
    // NextStartCode left scan_ four bytes past the prefix, so off is where the prefix begins.
    size_t off = scan_ - 4;
    if (pendingSlice_ != kNone) {
      SliceEnd(k, off);
      continue;
    }
    // SequenceHeader can hand back the start code it has already read past; this loop dispatches
    // it without a second search.
    for (;;) {
      if (k == 0x1B3) {
        int next = 0;
        bool dispatch = false;
        if (SequenceHeader(off, next, dispatch) == Step::kStop) return;
        if (!dispatch) break;
        k = next;
        off = scan_ - 4;
        continue;
      }
      if (k == 0x100) {
        if (PictureHeader(off) == Step::kStop) return;
        break;
      }
      OtherStartCode(k, off, observeOnly);
      break;
    }
  }
}

// The matrices go back to the defaults first, because a sequence header without load flags
// restores them. incomplete rewinds scan_ to the header's own start code, so the whole header is
// read again once more bytes arrive.
CSlice::Step CSlice::SequenceHeader(size_t off, int& nextK, bool& dispatchNext) {
  const size_t j = off;
  const size_t p = scan_;
  auto incomplete = [&] {
    scan_ = j;
    return Step::kStop;
  };
  intraMatrix_ = kDefaultIntraMatrix;
  nonIntraMatrix_ = kDefaultNonIntraMatrix;
  if (!Have(p, 8)) return incomplete();
  const uint8_t* d = parse_.data();
  const uint32_t w = Be32(d + p);
  const int h = static_cast<int>(w >> 20), v = static_cast<int>((w >> 8) & 0xFFF);
  // version_ is cleared, so no slice is requantised until a valid sequence header arrives.
  if (h == 0 || v == 0) {
    version_ = 0;
    throw BitstreamError();
  }
  const uint8_t b7 = d[p + 7];
  if (b7 & 3) {
    // An intra matrix fills bytes 7 to 71, offset by one bit, and the low bit of byte 71 is then
    // the non-intra flag. With both matrices loaded the header needs 8 + 64 + 64 = 136 bytes.
    if (!Have(p, 72)) return incomplete();
    if ((b7 & 2) && (d[p + 71] & 1) && !Have(p, 136)) return incomplete();
  }
  horizontalSize_ = h;
  verticalSize_ = v;
  bool loadNonIntra = b7 & 1;
  size_t nonIntraAt = p + 8;
  if (b7 & 2) {
    int16_t m[64];
    int k = 0;
    for (; k < 64; ++k) {
      // The matrix is one bit off byte alignment: each value is the low bit of the previous byte
      // followed by the top seven bits of this one.
      const int value = (((d[p + 7 + k] & 1) << 8) | d[p + 8 + k]) >> 1;
      // A zero entry leaves the matrix unloaded, and the default set above stays.
      if (!value) break;
      // Values come in zigzag order; kScan[0] puts each at its raster position.
      m[kScan[0][k]] = static_cast<int16_t>(value);
    }
    if (k == 64) {
      std::memcpy(loaded_[0], m, sizeof m);
      intraMatrix_ = loaded_[0];
    }
    loadNonIntra = d[p + 71] & 1;
    nonIntraAt = p + 72;
  }
  if (loadNonIntra) {
    int16_t m[64];
    int k = 0;
    for (; k < 64; ++k) {
      const int value = d[nonIntraAt + k];
      if (!value) break;
      m[kScan[0][k]] = static_cast<int16_t>(value);
    }
    if (k == 64) {
      std::memcpy(loaded_[1], m, sizeof m);
      nonIntraMatrix_ = loaded_[1];
    }
  }
  // The chroma matrices follow the luma ones until a quant matrix extension gives its own.
  chromaIntraMatrix_ = intraMatrix_;
  chromaNonIntraMatrix_ = nonIntraMatrix_;
  InvalidateQuantTables();
  version_ = 0;
  scalableMode_ = -1;
  // headerPending_ keeps FinishCall from dropping these bytes. seqGroupStart_ lets an incomplete
  // picture header in the same call rewind to this sequence header.
  headerPending_ = true;
  seqGroupStart_ = j;
  groupStart_ = j;

  // The code after the header decides the version: an extension means MPEG-2, a repeated sequence
  // header is handed back, and anything else means MPEG-1.
  int k = NextStartCode();
  if (k == 0) return incomplete();
  if (k == 0x1B5) {
    if (!Have(scan_, 6)) return incomplete();
    const uint32_t e = Be32(parse_.data() + scan_);
    if ((e >> 28) != 1) throw BitstreamError();
    // The size extensions add multiples of 4096. Example: 12-bit size 0x780 with extension 1 gives
    // 0x1780. chroma_format c gives 1 << c chroma blocks: 1 gives 2, 3 gives 8.
    verticalSize_ += static_cast<int>((e >> 13) & 3) << 12;
    horizontalSize_ += static_cast<int>((e >> 15) & 3) << 12;
    chromaBlocks_ = 1 << ((e >> 17) & 3);
    version_ = 2;
  } else if (k == 0x1B3) {
    // scan_ goes back onto the repeated header's prefix, so the outer loop finds it again after
    // the break.
    scan_ -= 4;
    dispatchNext = false;
    return Step::kContinue;
  } else {
    version_ = 1;
    chromaBlocks_ = 2;
  }
  // Rounded up to whole macroblocks: 720 gives 45, and 1921 gives 121.
  mbWidth_ = (horizontalSize_ + 15) >> 4;
  mbHeight_ = (verticalSize_ + 15) >> 4;
  // Skips extensions and user data. A sequence scalable extension (id 5) sets scalableMode_, which
  // makes SliceEnd hand slices on unchanged. Any id other than 1 or 2 stops the skip, and that
  // extension is dispatched.
  while (k == 0x1B5 || k == 0x1B2) {
    headerPending_ = true;
    k = NextStartCode();
    if (k == 0) return incomplete();
    if (version_ == 2 && k == 0x1B5) {
      if (!Have(scan_, 1)) return incomplete();
      const int id = parse_[scan_] >> 4;
      if (id == 5) {
        scalableMode_ = (parse_[scan_] >> 2) & 3;
        break;
      }
      if (id != 1 && id != 2) break;
    }
  }
  nextK = k;
  dispatchNext = true;
  return Step::kContinue;
}

CSlice::Step CSlice::PictureHeader(size_t off) {
  // When a sequence header began the group in this call, an incomplete picture header rewinds to
  // it, so both are parsed again together.
  const size_t back = seqGroupStart_ != kNone ? seqGroupStart_ : off;
  auto incomplete = [&] {
    scan_ = back;
    return Step::kStop;
  };
  size_t p = scan_;
  if (!Have(p, 5)) return incomplete();
  const uint8_t* d = parse_.data();
  // Forty bits after the start code: a 10-bit temporal reference, the coding type at bits 27 to
  // 29, a 16-bit vbv_delay, then the full-pel flags and f_codes of P and B pictures.
  const uint64_t x = (uint64_t{Be32(d + p)} << 8) | d[p + 4];
  const int type = static_cast<int>((x >> 27) & 7);
  pictureCodingType_ = type;
  // Each picture starts with no carried rounding error for the scale factor.
  scaleDebt_ = 0;
  // Types 2 (P) and 3 (B) carry a forward f_code, and B pictures a backward one too. Clearing
  // pictureCodingType_ before throwing keeps this picture's slices from being requantised.
  if (type & 2) {
    const int forward = static_cast<int>((x >> 7) & 7);
    if (!forward) {
      pictureCodingType_ = 0;
      throw BitstreamError();
    }
    forwardFCode_ = forward;
    if (version_ == 2) fCode_[0][0] = fCode_[0][1] = forward;
    if (type == 3) {
      const int backward = static_cast<int>((x >> 3) & 7);
      if (!backward) {
        pictureCodingType_ = 0;
        throw BitstreamError();
      }
      backwardFCode_ = backward;
      if (version_ == 2) fCode_[1][0] = fCode_[1][1] = backward;
    }
  }
  // Frame-picture values, kept for MPEG-1 and replaced by the coding extension in MPEG-2.
  pictureStructure_ = 3;
  framePredFrameDct_ = 1;
  intraAcTable_ = &vlc_->coeffZero;
  groupStart_ = back;
  headerPending_ = true;
  if (version_ != 2) return Step::kContinue;

  int k = NextStartCode();
  if (k == 0) return incomplete();
  if (k != 0x1B5) {
    // With no coding extension, the code read is handed back to the outer loop.
    scan_ -= 4;
    return Step::kContinue;
  }
  p = scan_;
  if (!Have(p, 5)) return incomplete();
  const uint32_t w = Be32(parse_.data() + p);
  chroma420Type_ = w & 1;
  repeatFirstField_ = (w >> 1) & 1;
  alternateScan_ = (w >> 2) & 1;
  intraVlcFormat_ = (w >> 3) & 1;
  qScaleType_ = (w >> 4) & 1;
  concealmentMotionVectors_ = (w >> 5) & 1;
  framePredFrameDct_ = (w >> 6) & 1;
  topFieldFirst_ = (w >> 7) & 1;
  pictureStructure_ = (w >> 8) & 3;
  intraDcPrecision_ = (w >> 10) & 3;
  fCode_[1][1] = (w >> 12) & 15;
  fCode_[1][0] = (w >> 16) & 15;
  fCode_[0][1] = (w >> 20) & 15;
  fCode_[0][0] = (w >> 24) & 15;
  bool ok = true;
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < 2; ++t) ok = ok && ((fCode_[s][t] >= 1 && fCode_[s][t] <= 9) || fCode_[s][t] == 15);
  ok = ok && pictureStructure_ >= 1;
  ok = ok && (pictureStructure_ == 3 || (!framePredFrameDct_ && !repeatFirstField_));
  if (!ok) {
    // The slices of a picture with a broken coding extension are handed on unchanged.
    pictureCodingType_ = 0;
    throw BitstreamError();
  }
  // intra_vlc_format picks the table for intra AC coefficients.
  intraAcTable_ = intraVlcFormat_ ? &vlc_->coeffOne : &vlc_->coeffZero;
  for (;;) {
    k = NextStartCode();
    if (k == 0) return incomplete();
    if (k != 0x1B5) break;
    if (!Have(scan_, 1)) return incomplete();
    const uint8_t b = parse_[scan_];
    // The four load flags each move the next into the following bit when clear, so a zero low
    // nibble means no matrix is loaded.
    if ((b >> 4) == 3 && (b & 15)) {
      // An extension cut off by the end of the held bytes rewinds the whole picture header.
      if (QuantMatrixExtension(scan_) == Step::kStop) return incomplete();
    }
  }
  scan_ -= 4;
  headerPending_ = true;
  return Step::kContinue;
}

// pos counts bits from the extension's first byte and starts after the 4-bit id. On kStop nothing
// has changed, so a later call can parse it again.
CSlice::Step CSlice::QuantMatrixExtension(size_t p) {
  const uint8_t* d = parse_.data() + p;
  const size_t availBits = (parse_.size() - p) * 8;
  auto bitsAt = [d](size_t pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((d[pos >> 3] >> (7 - (pos & 7))) & 1);
    return v;
  };
  int16_t m[4][64];
  bool load[4] = {}, complete[4] = {};
  size_t pos = 4;
  for (int i = 0; i < 4; ++i) {
    if (pos + 1 > availBits) return Step::kStop;
    load[i] = bitsAt(pos++, 1);
    if (!load[i]) continue;
    // A loaded matrix is 64 eight-bit values, 512 bits.
    if (pos + 512 > availBits) return Step::kStop;
    complete[i] = true;
    for (int k = 0; k < 64; ++k) {
      const int value = static_cast<int>(bitsAt(pos + 8 * k, 8));
      if (!value) {
        complete[i] = false;
        break;
      }
      m[i][kScan[0][k]] = static_cast<int16_t>(value);
    }
    // The field has a fixed length, so pos moves on 512 bits even after a zero value stopped
    // reading.
    pos += 512;
  }
  if (complete[0]) {
    std::memcpy(loaded_[0], m[0], sizeof m[0]);
    intraMatrix_ = loaded_[0];
    if (!load[2]) chromaIntraMatrix_ = loaded_[0];
  }
  if (complete[1]) {
    std::memcpy(loaded_[1], m[1], sizeof m[1]);
    nonIntraMatrix_ = loaded_[1];
    if (!load[3]) chromaNonIntraMatrix_ = loaded_[1];
  }
  if (complete[2]) {
    std::memcpy(loaded_[2], m[2], sizeof m[2]);
    chromaIntraMatrix_ = loaded_[2];
  }
  if (complete[3]) {
    std::memcpy(loaded_[3], m[3], sizeof m[3]);
    chromaNonIntraMatrix_ = loaded_[3];
  }
  InvalidateQuantTables();
  return Step::kContinue;
}

void CSlice::OtherStartCode(int k, size_t off, bool observeOnly) {
  // A sequence end clears version_ and pictureCodingType_, so slices after it pass through
  // unchanged until new headers arrive.
  if (k == 0x1B7) {
    version_ = 0;
    pictureCodingType_ = 0;
    headerPending_ = true;
    if (!observeOnly) flushAtEnd_ = true;  // the stream ends here: hand on what is held
    return;
  }
  // A slice is queued only after a sequence and a picture header have set version_ and
  // pictureCodingType_; otherwise it falls through and is copied like header bytes.
  if (IsSliceCode(k) && version_ && pictureCodingType_) {
    headerPending_ = false;
    if (observeOnly) return;
    pendingSlice_ = off;
    // The header bytes before the slice go out as they came.
    AppendOutput(parse_.data() + copyPos_, off - copyPos_);
    copyPos_ = off;
    seqGroupStart_ = kNone;
    return;
  }
  // Other codes, such as group or user data, keep headerPending_, so FinishCall holds their bytes.
  headerPending_ = true;
}

void CSlice::SliceEnd(int k, size_t off) {
  headerPending_ = false;
  const size_t start = pendingSlice_;
  const size_t length = off - start;
  // mark lets a failed requantisation be undone back to the output size before this slice.
  const size_t mark = output_.size();
  // Requantised only when the slice holds more than its start code, the picture type is I, P or B,
  // there is no scalable extension, and the sizes are known.
  const bool requant = length > 4 && version_ && pictureCodingType_ >= 1 && pictureCodingType_ <= 3 &&
                       scalableMode_ < 0 && mbWidth_ > 0 && mbHeight_ > 0;
  // With a scale factor, a slice that keeps its quantiser is handed on as it came.
  const size_t type = static_cast<size_t>(pictureCodingType_ - 1);
  if (!requant || (scaleFactor_ > 0 && !DecideSliceScale(start, length))) {
    AppendOutput(parse_.data() + start, length);
  } else if (sampleEvery_ > 1 && !SampledSlice()) {
    sample_.skipped[type] += length;
    AppendOutput(parse_.data() + start, length);
  } else {
    try {
      LoadSlice(start, length);
      if (version_ == 1)
        RequantSliceMpeg1();
      else
        RequantSlice();
    } catch (const BitstreamError&) {
      // Hand the slice on as it came: the parse buffer still holds it untouched.
      output_.resize(mark);
      AppendOutput(parse_.data() + start, length);
    }
    if (sampleEvery_ > 1) {
      sample_.in[type] += length;
      sample_.out[type] += output_.size() - mark;
    }
  }
  // A slice code that ends this slice starts the next one at off.
  pendingSlice_ = IsSliceCode(k) ? off : kNone;
  copyPos_ = off;
  if (IsSliceCode(k)) return;
  groupStart_ = off;
  if (k == 0x100 || k == 0x1B3 || (k == 0x1B5 && version_ == 2)) {
    // scan_ goes back onto picture, sequence header and MPEG-2 extension codes, so RunParseLoop
    // reads them again through the header parsers. Other codes are passed over, and their bytes
    // are copied later from copyPos_.
    scan_ = off;
  } else if (k == 0x1B7) {
    version_ = 0;
    pictureCodingType_ = 0;
    flushAtEnd_ = true;
  }
}

void CSlice::FinishCall() {
  // dropFront removes cut bytes from the front and shifts every position. Positions inside the cut
  // become 0, and pendingSlice_ stays kNone if it was unset.
  auto dropFront = [this](size_t cut) {
    if (!cut) return;
    parse_.erase(parse_.begin(), parse_.begin() + static_cast<std::ptrdiff_t>(cut));
    auto down = [cut](size_t& v) { v = v > cut ? v - cut : 0; };
    down(scan_);
    down(copyPos_);
    down(groupStart_);
    if (pendingSlice_ != kNone) pendingSlice_ -= cut;
  };
  // Bytes before the pending slice, or before copyPos_ when none is pending, are already output or
  // unneeded. They stay while a header is pending, because that header must be read again.
  if (scan_ > 0 && !headerPending_) dropFront(pendingSlice_ != kNone ? pendingSlice_ : copyPos_);
  if (flushAtEnd_) {
    // At a sequence end the held bytes up to scan_, stopping at any pending slice, go out now
    // rather than waiting for another start code.
    size_t end = std::min(scan_, parse_.size());
    if (pendingSlice_ != kNone) end = std::min(end, pendingSlice_);
    if (end > copyPos_) AppendOutput(parse_.data() + copyPos_, end - copyPos_);
    copyPos_ = std::max(copyPos_, end);
    dropFront(end);
    flushAtEnd_ = false;
  }
  if (parse_.size() > kMaxHeldBytes) {
    // Damaged or unsupported input: hand on what is held unchanged and parse afresh. The last
    // bytes stay, as they may begin a start code.
    const size_t end = parse_.size() - 3;
    if (end > copyPos_) AppendOutput(parse_.data() + copyPos_, end - copyPos_);
    pendingSlice_ = kNone;
    headerPending_ = false;
    pictureCodingType_ = 0;
    copyPos_ = end;
    scan_ = end;
    dropFront(end);
  }
}

}  // namespace koa::requant
