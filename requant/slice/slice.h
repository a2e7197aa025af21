// CSlice: the MPEG-1/MPEG-2 video requantiser. It takes an elementary stream sample by sample,
// copies every byte outside slices unchanged, and re-codes the DCT coefficients of every slice with
// a coarser quantiser (quantiser_scale_code raised by the squeeze level). Nothing is decoded to
// pixels; headers and motion vectors reach the output bit for bit.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "requant/slice/vlc_tables.h"

namespace koa::requant {

// The internal bit-stream error: a failed header or slice check.
class BitstreamError : public std::exception {
 public:
  const char* what() const noexcept override { return "MPEG video bit-stream error"; }
};

class CSlice {
 public:
  CSlice();
  ~CSlice();
  CSlice(const CSlice&) = delete;
  CSlice& operator=(const CSlice&) = delete;

  // Feeds one sample. On return *out/*outLen hold the bytes completed during the call (owned by
  // this object, valid until the next call). Returns 1, or 0 (doing nothing) when an out pointer is
  // missing. Throws BitstreamError on a failed header check; the bytes stay held and nothing is lost.
  int Process(const uint8_t* in, size_t len, const uint8_t** out, size_t* outLen);

  // Reads the stream headers of a sample that the caller hands on unchanged, so that the state
  // (version, sizes, picture coding values, matrices) follows the stream. Only valid while nothing
  // is held. Throws BitstreamError like Process.
  void ObserveHeaders(const uint8_t* in, size_t len);

  // Bytes held for a later call (a pending slice, incomplete headers).
  size_t HeldBytes() const { return parse_.size(); }

  int SqueezeLevel() const { return squeezeLevel_; }
  void SetSqueezeLevel(int level) { squeezeLevel_ = level; }
  int FeedFullFrames() const { return feedFullFrames_; }
  void SetFeedFullFrames(int on) { feedFullFrames_ = on ? 1 : 0; }

  // A finer step than whole squeeze levels, for callers that steer the rate themselves: with a
  // factor f above 0 the quantiser scales of the stream are raised with f (never below their old
  // values), and the squeeze level is not used. The codes cannot hit the wanted scale exactly, so
  // each slice takes the code nearest to it, and the rounding error is
  // carried to the next slice (in the log of the scale) within a picture: a picture's slices mix
  // the two codes around the wanted scale and on average meet it. The macroblock codes of a slice
  // are raised by the same ratio as its header's; a slice that keeps its code is handed on
  // unchanged. Each picture starts afresh, so a picture's output depends on its bytes and f alone.
  // 0 (the start value) returns to the squeeze level. The factor weighs more on fine scales than
  // on coarse ones: a slice at scale s (in MPEG-2 units) is raised by f^(kEvenScale / s), the
  // exponent kept within 1/4 and 4, so that the cut costs the least error.
  static constexpr double kEvenScale = 8;
  double ScaleFactor() const { return scaleFactor_; }
  void SetScaleFactor(double f) { scaleFactor_ = f > 0 ? f : 0; }
  // How much of the factor (in its log) each picture type takes, I, P and B; 1 each at the start.
  // An I picture's error lives on in every picture predicted from it, a B picture's stays its own,
  // so a copy that takes less from I pictures and more from B ones is better at the same size.
  void SetTypeWeights(double i, double p, double b) { typeWeight_ = {1, i, p, b}; }

  // For a caller that wants to know how large the output would be rather than the output itself:
  // with `every` above 1, of the slices whose quantiser changes only one in `every` is
  // requantised (which ones: SampledSlice, from `phase` on); the others are handed on as they
  // came, their scales still decided, so that the sampled ones take the codes they would take
  // anyway. SliceSampling()
  // gives, by picture type (I, P, B), the bytes of the sampled slices before and after and those
  // of the slices passed over, from which the caller scales the saving up. 1 (the start value)
  // requantises every slice.
  struct SliceSample {
    std::array<uint64_t, 3> in{}, out{}, skipped{};
  };
  void SetSliceSampling(int every, int phase = 0) {
    sampleEvery_ = every > 1 ? every : 1;
    sampleCount_ = phase > 0 ? static_cast<uint32_t>(phase) : 0;
    sample_ = {};
  }
  const SliceSample& SliceSampling() const { return sample_; }

  // Forgets the stream: held bytes, positions and stream state go back to their start values, as
  // in a new object; settings and tables are kept. For a caller that feeds independent pieces of
  // a stream (each starting with a sequence header) and wants each one's output to depend on it
  // alone.
  void ResetStream();

  // Held input is capped; beyond this, held bytes are handed on unchanged and parsing resumes.
  static constexpr size_t kMaxHeldBytes = size_t{8} << 20;

  // Stream state, readable for tests.
  int MpegVersion() const { return version_; }
  int PictureCodingType() const { return pictureCodingType_; }
  int PictureStructure() const { return pictureStructure_; }
  int HorizontalSize() const { return horizontalSize_; }
  int VerticalSize() const { return verticalSize_; }
  int ChromaBlockCount() const { return chromaBlocks_; }
  const int16_t* IntraMatrix() const { return intraMatrix_; }
  const int16_t* NonIntraMatrix() const { return nonIntraMatrix_; }
  const int16_t* ChromaIntraMatrix() const { return chromaIntraMatrix_; }
  const int16_t* ChromaNonIntraMatrix() const { return chromaNonIntraMatrix_; }

  static const int16_t kDefaultIntraMatrix[64];
  static const int16_t kDefaultNonIntraMatrix[64];
  static const uint8_t kScan[2][64];
  static const int16_t kQuantiserScale[2][32];

 private:
  struct ReaderPos {
    const uint32_t* p;
    int i;
  };
  struct WriterPos {
    uint32_t* p;
    int f;
  };

  // --- stream parsing (Process) ---
  enum class Step { kContinue, kStop };
  int NextStartCode();
  void InitVlcTables();
  void FreeVlcTables();
  void AppendOutput(const uint8_t* p, size_t n);
  void RunParseLoop(bool observeOnly);
  Step SequenceHeader(size_t off, int& nextK, bool& dispatchNext);
  Step PictureHeader(size_t off);
  Step QuantMatrixExtension(size_t p);
  void SliceEnd(int k, size_t off);
  void LoadSlice(size_t start, size_t length);
  void OtherStartCode(int k, size_t off, bool observeOnly);
  void FinishCall();
  bool Have(size_t p, size_t n) const { return p <= parse_.size() && parse_.size() - p >= n; }

  // --- slice level ---
  void RequantSlice();
  void RequantSliceMpeg1();
  void SetUpSlice();
  void AssembleSliceOutput();
  int RaiseQuantiserScale();

  // --- macroblock walkers ---
  void Macroblock_420_FrameI();
  void Macroblock_420_FrameP();
  void Macroblock_420_FrameB();
  void Macroblock_420_FieldI();
  void Macroblock_420_FieldP();
  void Macroblock_420_FieldB();
  void Macroblock_422();
  void Macroblock_444();
  void WalkMacroblock();
  int DecodeAddressIncrement();
  int DecodeMacroblockType();
  int DecodeCodedBlockPattern();
  void ReadMotionVector(int r, int s, bool dmv);
  struct LocalReader;
  void SkipMotionVector(LocalReader& rd, int s, bool dmv) const;
  void ReadMotionVectors(int s, int flags);
  void RewriteMacroblock(int newFlags, int newPattern);
  int RequantBlocks(int pattern);
  void PutCode(const EncodeCode& c) {
    Check(c.len != 0);
    PutBits(c.code, c.len);
  }
  void ResetDcPredictors();

  // --- blocks ---
  // The requantised levels of one block in scan order (positions 1..63 for intra blocks).
  struct Coefficient {
    int pos;
    int level;
  };
  void RequantIntraLumaBlock();
  void RequantIntraChromaBlock(int component);
  int RequantNonIntraBlock(int codedBit, bool chroma, int slot);
  int FinishNonIntraBlock(int codedBit, int slot, int count, int firstPos, int firstSign);
  void WriteNonIntraBlocks(int pattern);
  void RequantIntraBlock(int cc);
  void RequantIntraBlocks();
  void Put32(uint32_t value);
  void PokeQuantiserCode(int code);
  int NewQuantiserCode(int q);
  // Scale factor mode: the ratio of the slice at `start`; false when it keeps its quantiser.
  bool DecideSliceScale(size_t start, size_t length);
  // Whether the next slice of a sample is requantised: slice n is when the fractional part of n
  // divided by the golden ratio lies below 1 / every. That takes one slice in `every`, spread as
  // evenly as a fixed step would, but never in step with the rows of a picture or the pictures of
  // a group (a fixed step of 8 took the same rows of the same picture types over and over, and
  // foretold one stream 6 % too small).
  bool SampledSlice() {
    const uint32_t weyl = sampleCount_++ * 0x9E3779B9u;
    return (uint64_t{weyl} * static_cast<uint64_t>(sampleEvery_)) >> 32 == 0;
  }
  const std::array<double, 32>& LogScales() const;
  // Exact division tables for the current new quantiser scale and one matrix role.
  struct QuantTable {
    const int16_t* matrix = nullptr;
    int scale = -1;
    int32_t m[64];       // W x S_new
    uint64_t invM[64];   // ceil(2^40 / m)
    uint64_t inv2M[64];  // ceil(2^40 / 2m)
  };
  // The table of a role for the current new quantiser scale; the matrices do not change within a
  // slice, so the choice holds until the quantiser scale is read again.
  const QuantTable& Table(int role, const int16_t* w) {
    if (const QuantTable* t = currentTables_[role]) return *t;
    return *(currentTables_[role] = &MakeTable(role, w));
  }
  const QuantTable& MakeTable(int role, const int16_t* w);
  void ForgetCurrentTables() {
    for (auto& t : currentTables_) t = nullptr;
    for (auto& l : currentLuts_) l = nullptr;
  }
  // The matrices may have changed (a new stream, a sequence header). The tables made for them are
  // dropped when the next one is wanted and the matrices did change: a DVD repeats its sequence
  // header, with the same matrices, in every unit, and the tables cost more to make than a unit's
  // share of using them.
  void InvalidateQuantTables() {
    ForgetCurrentTables();
    matricesMayDiffer_ = true;
  }
  void DropTablesIfMatricesChanged() {
    if (!matricesMayDiffer_) return;
    matricesMayDiffer_ = false;
    const int16_t* now[4] = {intraMatrix_, nonIntraMatrix_, chromaIntraMatrix_, chromaNonIntraMatrix_};
    bool same = true;
    for (size_t i = 0; i < 4; ++i)
      same = same && now[i] == tablesMatrix_[i] && std::memcmp(now[i], tablesMatrixValues_[i], 64 * 2) == 0;
    if (same) return;
    for (size_t i = 0; i < 4; ++i) {
      tablesMatrix_[i] = now[i];
      std::memcpy(tablesMatrixValues_[i], now[i], 64 * 2);
    }
    for (auto& t : quantTables_)
      if (t) t->scale = -1;
    for (auto& set : levelLuts_) {
      if (!set) continue;
      for (size_t way = 0; way < kLutWays; ++way) {
        set[way].oldScale = -1;
        set[way].used = 0;
      }
    }
  }
  // What the coefficient loops make of the small levels, by level and scan position, for one
  // matrix role, scan order and pair of quantiser scales: entry [|level| x 2 + sign][position] is
  // the new signed level x 4, plus 2 if the coefficient reconstructs to non-zero, plus the
  // parity of its reconstruction. Position 63 (mismatch control) is left to the arithmetic.
  static constexpr unsigned kLutVals = 16;
  static constexpr int32_t kLutSlow = INT32_MIN;
  struct LevelLut {
    const int16_t* matrix = nullptr;
    const uint8_t* scan = nullptr;
    int oldScale = -1, newScale = -1;
    unsigned round = 0;
    uint64_t used = 0;  // when last asked for, for replacing the oldest
    int32_t e[kLutVals * 64];
  };
  static constexpr size_t kLutWays = 4;
  const int32_t* Lut(int role, const int16_t* w, const QuantTable& t) {
    if (const int32_t* l = currentLuts_[role]) return l;
    return currentLuts_[role] = MakeLut(role, w, t);
  }
  const int32_t* MakeLut(int role, const int16_t* w, const QuantTable& t);
  // One table per matrix role and new quantiser_scale_code, made when first needed.
  static constexpr int kQuantTableCount = 4 * 32;
  // A copy of the reader kept in registers through a block's coefficient loop.
  struct LocalReader {
    const uint32_t* p;
    int i;
    uint32_t Peek32() const {
      const uint64_t two = (uint64_t{p[0]} << 32) | p[1];
      return static_cast<uint32_t>(two >> (i + 1));
    }
    void Skip(int n) {  // 0 <= n <= 32
      i -= n;
      const int wrap = i >> 31;
      p -= wrap;
      i += wrap & 32;
    }
    uint32_t Get(int n) {  // 1 <= n <= 31
      const uint32_t v = Peek32() >> (32 - n);
      Skip(n);
      return v;
    }
  };
  // The reader of the coefficient loops: the next bits left-aligned in a 64-bit cache holding at
  // least 32 valid bits, refilled a word at a time.
  struct CacheReader {
    uint64_t cache;
    int count;  // valid bits in cache, 32..64
    const uint32_t* next;
    CacheReader() = default;
    explicit CacheReader(const LocalReader& r)
        : cache(((uint64_t{r.p[0]} << 32) | r.p[1]) << (31 - r.i)), count(33 + r.i), next(r.p + 2) {}
    LocalReader Position() const { return {next - (count + 31) / 32, 31 - ((-count) & 31)}; }
    // The word of the position: Position().p.
    const uint32_t* Word() const { return next - 1 - (count > 32); }
    uint32_t Peek32() const { return static_cast<uint32_t>(cache >> 32); }
    // Without a branch: where the stream crosses a word boundary depends on the data.
    void Skip(int n) {  // 0 <= n <= 32
      cache <<= n;
      count -= n;
      const unsigned refill = count < 32;
      const uint64_t word = uint64_t{*next} << ((32 - count) & 63);
      cache |= word & (0 - uint64_t{refill});
      next += refill;
      count += static_cast<int>(refill << 5);
    }
    uint32_t Get(int n) {  // 1 <= n <= 31
      const uint32_t v = Peek32() >> (32 - n);
      Skip(n);
      return v;
    }
  };
  // The writer of a block's codes: bits gather in a 64-bit register, the current word is stored
  // on every code and the writer moves on without a branch, since where codes cross a word
  // boundary depends on the data. Taken from and handed back to the slice's writer.
  struct LocalWriter {
    uint32_t* p;
    uint64_t acc;  // the current word's bits, first bit at bit 63
    int used;      // bits of the current word written, 0..31
    LocalWriter(uint32_t* wp, int wf) : p(wp), acc(uint64_t{*wp} << 32), used(32 - wf) {
      if (used == 32) {
        ++p;
        acc = 0;
        used = 0;
      }
    }
    void Put(uint32_t value, int n) {  // 1 <= n <= 31, value < 2^n
      acc |= uint64_t{value} << (64 - used - n);
      used += n;
      Store();
    }
    // A code of the packed tables (see VlcTables::packedZero).
    void PutPacked(uint32_t packed) {
      acc |= uint64_t{packed & ~0xFFu} << (32 - used);
      used += static_cast<int>(packed & 0xFF);
      Store();
    }
    void Store() {
      *p = static_cast<uint32_t>(acc >> 32);
      const unsigned full = used >= 32;
      p += full;
      acc <<= full << 5;
      used -= static_cast<int>(full << 5);
    }
    // The slice writer's form: a word that is full stays current with no free bits.
    void Finish(uint32_t*& wp, int& wf) const {
      if (used == 0) {
        wp = p - 1;
        wf = 0;
      } else {
        *p = static_cast<uint32_t>(acc >> 32);
        wp = p;
        wf = 32 - used;
      }
    }
  };
  // The state of a block's coefficient loop: the reader, where the next non-zero level goes, the
  // scan position, the parity of the reconstructed coefficients (mismatch control), and the
  // level (|level| x 2 + sign) of the code the fast run stopped at.
  struct RunState {
    CacheReader r;
    Coefficient* o;
    int i;
    unsigned parity;
    unsigned val;
  };
  // What a block's coefficient loop leaves besides the levels: the parity of the reconstructed
  // coefficients, and the coefficient at position 63 if coded (left for mismatch control).
  struct BlockEnd {
    unsigned parity = 0;
    bool has63 = false;
    int c63 = 0;
  };
  // What decides the new level of a coefficient besides its position and level.
  struct LevelRule {
    const uint8_t* scan;
    const int16_t* w;
    unsigned scale;  // the old quantiser scale
    const QuantTable* t;
    bool intra;
    unsigned round = 0;  // non-intra rounding, see NonIntraRound
  };
  // How non-intra levels are rounded, in quarters of a level: 0 truncates (the dead zone of the
  // usual encoders, kept by the squeeze level), 4 takes the nearest reconstruction.
  unsigned NonIntraRound() const;
  // The table entry of a coefficient (see LevelLut), for any level; *reconstruction gets the
  // magnitude of the coefficient a decoder reconstructs.
  __attribute__((noinline)) static int32_t LevelEntry(const LevelRule& rule, unsigned val, int pos,
                                                      unsigned* reconstruction);
  // The coefficient loop of MPEG-2 blocks under a coarser quantiser, on magnitudes: decodes each
  // code and requantises its level; the levels that stay non-zero go to out with their
  // positions, and their number is returned. The first code is read with `first` (a non-intra
  // block's own table), the others with tab.
  template <bool kIntra>
  static int BlockLevels(CacheReader& reader, const PairEntry* tab, const PairEntry* first,
                         const LevelRule& rule, const int32_t* lut, Coefficient* out, BlockEnd& end);
  // The inner part of BlockLevels, in registers: decodes codes (long ones and escapes too) and
  // takes their new levels from the table. Stops at an end of block or an invalid code (returns
  // its entry kind), or after a code whose new level the table does not give (returns 0; i and
  // val describe it).
  static unsigned LevelRun(RunState& s, const PairEntry* first, const PairEntry* tab, const int32_t* lut);
  void PutRunLevel(LocalWriter& w, int run, int level, const EncodeCode (*rl)[41],
                   const uint32_t (*packed)[VlcTables::kPackedLevels]) const;
  bool DecodeCoefficient(LocalReader& r, const VlcTable& table, bool first, int& run, int& level) const;
  int ReadEscapeLevel(LocalReader& r) const;
  int Dequantise(int level, int w, bool intra) const;
  int RequantIntraLevel(int c, int idx, const QuantTable& t, bool refine, int pos) const;
  int RequantNonIntraLevel(int c, int idx, const QuantTable& t, bool refine, int pos) const;
  int GeneralNonIntraBlock(LocalReader& r, const int16_t* w, const QuantTable& t, Coefficient* out,
                           int* firstPos, int* firstSign);
  int FirstCoefficient(int slot);
  static constexpr int kFirstUnknown = -2;
  void PutIntraBlock(int cc);
  void PutIntraCodes(LocalWriter& w, int cc, const Coefficient* coefs, int count);
  void PutNonIntraBlock(const Coefficient* coefs, int count);
  void PutNonIntraCodes(LocalWriter& w, const Coefficient* coefs, int count);
  void RefineLevel(int& level, int a, int m, int p, int k) const;

  // --- bit reader / writer / copy ---
  uint32_t Peek32() const {
    const uint64_t two = (uint64_t{rp_[0]} << 32) | rp_[1];
    return static_cast<uint32_t>(two >> (ri_ + 1));
  }
  uint32_t PeekBits(int n) const { return Peek32() >> (32 - n); }  // 1 <= n <= 32
  // Without a branch: where the stream crosses a word boundary depends on the data.
  void SkipBits(int n) {  // 0 <= n <= 32
    ri_ -= n;
    const int wrap = ri_ >> 31;  // -1 when the position moved into the next word
    rp_ -= wrap;
    ri_ += wrap & 32;
  }

  uint32_t GetBits(int n);
  void PutBits(uint32_t value, int n);
  bool StartCodeNext() const { return PeekBits(23) == 0; }
  ReaderPos Reader() const { return {rp_, ri_}; }
  void SetReader(ReaderPos r) {
    rp_ = r.p;
    ri_ = r.i;
  }
  WriterPos Writer() const { return {wp_, wf_}; }
  void OpenCopy() { copy_ = Reader(); }
  void FlushCopy() {
    if (copy_.p == rp_ && copy_.i == ri_) return;
    CopyBits(copy_, Reader());
    copy_ = Reader();
  }
  void CopyBits(ReaderPos from, ReaderPos to);
  void MarkMacroblock();
  void MarkPattern();
  void RewindOutput(WriterPos pos);
  void Check(bool condition) const {
    if (!condition) throw BitstreamError();
  }
  void CheckReader() const {
    if (rp_ > inGuard_) throw BitstreamError();
  }
  void CheckWriter(size_t words) const {
    if (wp_ + words >= outEnd_) throw BitstreamError();
  }

  const VlcTables* vlc_ = nullptr;

  // Buffers.
  std::vector<uint8_t> parse_;
  std::vector<uint8_t> output_;
  std::vector<uint32_t> sliceWords_;  // input words of one slice, zero tail
  std::vector<uint32_t> outWords_;    // output words of one slice

  // Positions in the parse buffer.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t scan_ = 0;
  size_t pendingSlice_ = kNone;
  size_t copyPos_ = 0;
  size_t groupStart_ = 0;
  size_t seqGroupStart_ = kNone;  // a sequence header began the group during this call
  bool headerPending_ = false;
  bool flushAtEnd_ = false;
  bool handedOut_ = false;
  size_t sliceStart_ = 0;

  // Settings.
  int squeezeLevel_ = 1;
  int feedFullFrames_ = 1;
  double scaleFactor_ = 0;
  std::array<double, 4> typeWeight_{1, 1, 1, 1};
  double scaleDebt_ = 0;      // log of the scale wanted but not yet given, carried within a picture
  double sliceLogRatio_ = 0;  // log of the current slice's scale ratio
  int sampleEvery_ = 1;       // SetSliceSampling
  uint32_t sampleCount_ = 0;
  SliceSample sample_;

  // Stream state.
  int version_ = 0;
  int horizontalSize_ = 0, verticalSize_ = 0;
  int mbWidth_ = 0, mbHeight_ = 0;
  int chromaBlocks_ = 2;
  int scalableMode_ = -1;  // -1: no sequence scalable extension
  int pictureCodingType_ = 0;
  int forwardFCode_ = 0, backwardFCode_ = 0;
  int fCode_[2][2] = {{15, 15}, {15, 15}};
  int intraDcPrecision_ = 0, pictureStructure_ = 3, topFieldFirst_ = 0, framePredFrameDct_ = 1;
  int concealmentMotionVectors_ = 0, qScaleType_ = 0, intraVlcFormat_ = 0, alternateScan_ = 0;
  int repeatFirstField_ = 0, chroma420Type_ = 0;
  const VlcTable* intraAcTable_ = nullptr;

  int16_t loaded_[4][64] = {};
  const int16_t* intraMatrix_ = kDefaultIntraMatrix;
  const int16_t* nonIntraMatrix_ = kDefaultNonIntraMatrix;
  const int16_t* chromaIntraMatrix_ = kDefaultIntraMatrix;
  const int16_t* chromaNonIntraMatrix_ = kDefaultNonIntraMatrix;

  // Slice state.
  int sliceCode_ = 0;
  const uint32_t* rp_ = nullptr;
  int ri_ = 31;
  uint32_t* wp_ = nullptr;
  int wf_ = 0;
  ReaderPos copy_{};
  const uint32_t* inGuard_ = nullptr;
  const uint32_t* outEnd_ = nullptr;
  ReaderPos mbMarkR_{}, typeMarkR_{}, patternMarkR_{};
  WriterPos mbMarkW_{}, typeMarkW_{}, patternMarkW_{};
  int currentAddress_ = 0, addressBound_ = 0;
  int column_ = 0;  // currentAddress_ modulo the macroblock width
  int pendingIncrement_ = 0;
  bool quantCarry_ = false;
  bool keepCoded_ = false;
  bool keepAll_ = false;  // 4:2:2/4:4:4: every coded block stays coded, no rewrite
  int macroblocksInSlice_ = 0;
  int oldQuantCode_ = 0, newQuantCode_ = 0;
  int oldScale_ = 0, newScale_ = 0;
  int dcDecodePred_[3] = {}, dcEncodePred_[3] = {};
  int dcMultiplier_ = 8, dcRounding_ = 4, dcShift_ = 3;
  void (CSlice::*walker_)() = nullptr;
  int blocksPerMacroblock_ = 6;
  bool fieldPicture_ = false;
  bool mpeg1Slice_ = false;
  const uint8_t* scan_table_ = kScan[0];

  // Per-macroblock.
  int dctType_ = 0, motionType_ = 0;
  ReaderPos typeEndR_{}, modesEndR_{}, mvStartR_{}, mvEndR_{};
  int oldPattern_ = 0;
  Coefficient coefs_[64];
  int coefCount_ = 0;
  // The non-intra blocks of the current macroblock, requantised before anything is written.
  Coefficient blockCoefs_[12][64];
  int blockCount_[12] = {};
  int blockFirstPos_[12] = {}, blockFirstSign_[12] = {};
  CacheReader blockStart_[12] = {};
  int dcLevel_ = 0;
  std::array<std::unique_ptr<QuantTable>, kQuantTableCount> quantTables_;  // each made when first needed
  const QuantTable* currentTables_[4] = {};
  // [role][old quantiser_scale_code][way], each set made when first needed: a stream uses a few
  // of them, and all of them at once (2 MB, and the division tables 160 kB) cost a new object more
  // than its first pictures.
  std::array<std::unique_ptr<LevelLut[]>, 4 * 32> levelLuts_;
  uint64_t lutClock_ = 0;
  const int32_t* currentLuts_[4] = {};
  // The matrices the tables above were made for (where they lie, and their values then).
  bool matricesMayDiffer_ = true;
  const int16_t* tablesMatrix_[4] = {};
  int16_t tablesMatrixValues_[4][64] = {};
};

}  // namespace koa::requant
