/*
 * Reads one Matroska segment through libebml into a tree of ElementContainer values, a cluster
 * index, cue points and seek entries, and goes on past damaged parts of the file. The constructor
 * runs LevelOnePass over the top-level elements up to the first cluster. For each master,
 * WalkLevelOne checks the raw sizes with CheckTree before the library reads it, and Walk copies
 * the children listed in the static tables into root_. Seek entries, a caller's cluster table or a
 * byte scan then fill the cluster index, and damaged stretches are noted in lost_. Free helpers
 * parse element heads and block headers directly, so the library only reads elements whose sizes
 * fit.
 */
#include "mkvstore/reader/segment_parser.h"

#include <ebml/EbmlBinary.h>
#include <ebml/EbmlDate.h>
#include <ebml/EbmlFloat.h>
#include <ebml/EbmlMaster.h>
#include <ebml/EbmlString.h>
#include <ebml/EbmlUInteger.h>
#include <ebml/EbmlUnicodeString.h>
#include <ebml/MemReadIOCallback.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "mkvstore/common/languages.h"
#include "mkvstore/reader/block_read_helper.h"
#include "mkvstore/reader/frame_handlers.h"

using libebml::EbmlElement;
using libebml::EbmlMaster;

namespace koa::mkv {

namespace {

// Each kind picks the libebml class StoreValue casts to and how the value is stored. kByte keeps
// only the low 8 bits, kFloat narrows to float, kText decodes UTF-8 into UTF-16, and kAscii widens
// byte by byte. kDate becomes an OLE date, and kMaster makes Walk recurse with the nested table.
enum class Kind { kUInt, kByte, kFloat, kDouble, kText, kAscii, kBytes, kDate, kMaster };

struct Field;
using Table = std::vector<Field>;
// One row of a table: an element ID that Walk keeps, and how its value is read.
struct Field {
  ElementId id;
  Kind kind;
  // Must point to a table whenever kind is kMaster, because Walk dereferences it without a check.
  // The chapter and tag tables point to themselves, so nested masters match against the same full
  // list.
  const Table* nested = nullptr;
  // Kept even without content: an element whose presence matters when all its values are defaults.
  bool keep_empty = false;
};

// ---- element tables ----

const Table kChapterTranslate = {{ids::kChapterTranslateEditionUID, Kind::kUInt},
                                 {ids::kChapterTranslateCodec, Kind::kUInt},
                                 {ids::kChapterTranslateID, Kind::kBytes}};
// Walk keeps only the children whose IDs appear in a table; any other child of the master is
// passed over without error.
const Table kInfo = {
    {ids::kTimecodeScale, Kind::kUInt},   {ids::kDuration, Kind::kDouble},
    {ids::kMuxingApp, Kind::kText},       {ids::kWritingApp, Kind::kText},
    {ids::kDateUTC, Kind::kDate},         {ids::kSegmentUID, Kind::kBytes},
    {ids::kSegmentFamily, Kind::kBytes},  {ids::kChapterTranslate, Kind::kMaster, &kChapterTranslate},
    {ids::kPrevUID, Kind::kBytes},        {ids::kPrevFilename, Kind::kText},
    {ids::kNextUID, Kind::kBytes},        {ids::kNextFilename, Kind::kText},
    {ids::kSegmentFilename, Kind::kText}, {ids::kTitle, Kind::kText}};
const Table kVideo = {{ids::kPixelWidth, Kind::kUInt},      {ids::kPixelHeight, Kind::kUInt},
                      {ids::kDisplayWidth, Kind::kUInt},    {ids::kDisplayHeight, Kind::kUInt},
                      {ids::kPixelCropLeft, Kind::kUInt},   {ids::kPixelCropTop, Kind::kUInt},
                      {ids::kPixelCropRight, Kind::kUInt},  {ids::kPixelCropBottom, Kind::kUInt},
                      {ids::kDisplayUnit, Kind::kUInt},     {ids::kGammaValue, Kind::kFloat},
                      {ids::kFlagInterlaced, Kind::kUInt},  {ids::kOldStereoMode, Kind::kUInt},
                      {ids::kAspectRatioType, Kind::kUInt}, {ids::kColourSpace, Kind::kBytes},
                      {ids::kFrameRate, Kind::kFloat}};
const Table kAudio = {{ids::kSamplingFrequency, Kind::kFloat},
                      {ids::kOutputSamplingFrequency, Kind::kFloat},
                      {ids::kChannels, Kind::kUInt},
                      {ids::kChannelPositions, Kind::kBytes},
                      {ids::kBitDepth, Kind::kUInt}};
const Table kCompression = {{ids::kContentCompAlgo, Kind::kUInt}, {ids::kContentCompSettings, Kind::kBytes}};
const Table kEncryption = {{ids::kContentEncAlgo, Kind::kUInt},   {ids::kContentEncKeyID, Kind::kBytes},
                           {ids::kContentSigAlgo, Kind::kUInt},   {ids::kContentSigHashAlgo, Kind::kUInt},
                           {ids::kContentSigKeyID, Kind::kBytes}, {ids::kContentSignature, Kind::kBytes}};
// Compression and encryption carry keep_empty, so their presence shows even when every value
// inside them was left at the default and nothing was stored.
const Table kContentEncoding = {{ids::kContentEncodingOrder, Kind::kUInt},
                                {ids::kContentEncodingScope, Kind::kUInt},
                                {ids::kContentEncodingType, Kind::kUInt},
                                {ids::kContentCompression, Kind::kMaster, &kCompression, true},
                                {ids::kContentEncryption, Kind::kMaster, &kEncryption, true}};
const Table kContentEncodings = {{ids::kContentEncoding, Kind::kMaster, &kContentEncoding, true}};
// TrackType is read as kByte, so it is stored as a uint8_t; BuildTrackIndex reads it back with
// std::get<uint8_t> and depends on this.
const Table kTrackEntry = {{ids::kVideo, Kind::kMaster, &kVideo},
                           {ids::kAudio, Kind::kMaster, &kAudio},
                           {ids::kTrackNumber, Kind::kUInt},
                           {ids::kTrackUID, Kind::kUInt},
                           {ids::kTrackType, Kind::kByte},
                           {ids::kFlagEnabled, Kind::kUInt},
                           {ids::kName, Kind::kText},
                           {ids::kCodecID, Kind::kAscii},
                           {ids::kCodecPrivate, Kind::kBytes},
                           {ids::kCodecName, Kind::kText},
                           {ids::kCodecSettings, Kind::kText},
                           {ids::kCodecInfoURL, Kind::kAscii},
                           {ids::kCodecDownloadURL, Kind::kAscii},
                           {ids::kCodecDecodeAll, Kind::kUInt},
                           {ids::kTrackOverlay, Kind::kUInt},
                           {ids::kMinCache, Kind::kUInt},
                           {ids::kMaxCache, Kind::kUInt},
                           {ids::kDefaultDuration, Kind::kUInt},
                           {ids::kFlagLacing, Kind::kUInt},
                           {ids::kFlagDefault, Kind::kUInt},
                           {ids::kFlagForced, Kind::kUInt},
                           {ids::kLanguage, Kind::kAscii},
                           {ids::kTrackTimecodeScale, Kind::kFloat},
                           {ids::kMaxBlockAdditionID, Kind::kUInt},
                           {ids::kSeekPreRoll, Kind::kUInt},
                           {ids::kContentEncodings, Kind::kMaster, &kContentEncodings, true}};
const Table kTracks = {{ids::kTrackEntry, Kind::kMaster, &kTrackEntry}};
// Declared first so the table can take its own address for the nested chapter masters; that
// address is valid before the initializer runs.
extern const Table kChapterNode;
const Table kChapterNode = {{ids::kChapterUID, Kind::kUInt},
                            {ids::kChapterTimeStart, Kind::kUInt},
                            {ids::kChapterTimeEnd, Kind::kUInt},
                            {ids::kChapterFlagHidden, Kind::kUInt},
                            {ids::kChapterFlagEnabled, Kind::kUInt},
                            {ids::kChapterSegmentUID, Kind::kBytes},
                            {ids::kChapterSegmentEditionUID, Kind::kBytes},
                            {ids::kChapterPhysicalEquiv, Kind::kUInt},
                            {ids::kChapterTrack, Kind::kMaster, &kChapterNode},
                            {ids::kChapterDisplay, Kind::kMaster, &kChapterNode},
                            {ids::kChapProcess, Kind::kMaster, &kChapterNode},
                            {ids::kChapProcessCommand, Kind::kMaster, &kChapterNode},
                            {ids::kChapterTrackNumber, Kind::kUInt},
                            {ids::kChapString, Kind::kText},
                            {ids::kChapLanguage, Kind::kAscii},
                            {ids::kChapCountry, Kind::kAscii},
                            {ids::kChapProcessCodecID, Kind::kUInt},
                            {ids::kChapProcessPrivate, Kind::kBytes},
                            {ids::kChapProcessTime, Kind::kUInt},
                            {ids::kChapProcessData, Kind::kBytes}};
const Table kEdition = {{ids::kEditionUID, Kind::kUInt},
                        {ids::kEditionFlagHidden, Kind::kUInt},
                        {ids::kEditionFlagDefault, Kind::kUInt},
                        {ids::kEditionFlagOrdered, Kind::kUInt},
                        {ids::kChapterAtom, Kind::kMaster, &kChapterNode}};
const Table kChapters = {{ids::kEditionEntry, Kind::kMaster, &kEdition}};
const Table kTargets = {{ids::kTargetTypeValue, Kind::kUInt}, {ids::kTargetType, Kind::kAscii},
                        {ids::kTagTrackUID, Kind::kUInt},     {ids::kTagEditionUID, Kind::kUInt},
                        {ids::kTagChapterUID, Kind::kUInt},   {ids::kTagAttachmentUID, Kind::kUInt}};
// Same forward declaration, so a SimpleTag can hold SimpleTags to any depth through one table.
extern const Table kSimpleTag;
const Table kSimpleTag = {{ids::kTagName, Kind::kText},    {ids::kTagLanguage, Kind::kAscii},
                          {ids::kTagDefault, Kind::kUInt}, {ids::kTagString, Kind::kText},
                          {ids::kTagBinary, Kind::kBytes}, {ids::kSimpleTag, Kind::kMaster, &kSimpleTag}};
const Table kTag = {{ids::kTargets, Kind::kMaster, &kTargets}, {ids::kSimpleTag, Kind::kMaster, &kSimpleTag}};
const Table kTags = {{ids::kTag, Kind::kMaster, &kTag}};
const Table kAttachedFile = {{ids::kFileDescription, Kind::kText},
                             {ids::kFileName, Kind::kText},
                             {ids::kFileMimeType, Kind::kAscii},
                             {ids::kFileUID, Kind::kUInt},
                             {ids::kFileData, Kind::kBytes}};
const Table kAttachments = {{ids::kAttachedFile, Kind::kMaster, &kAttachedFile}};

// Widens each byte to one UTF-16 unit unchanged, with no UTF-8 decoding. A byte of 0xE9 becomes
// U+00E9, and a two-byte UTF-8 sequence becomes two units.
std::u16string Latin1(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Stores one element's value by its kind; elements whose class does not match the kind are ignored.
bool StoreValue(ElementContainer& c, const Field& f, EbmlElement& e) {
  // The return value tells whether the element's class matched the kind; Walk does not look at it,
  // so a value of the wrong class is simply not stored.
  switch (f.kind) {
    case Kind::kUInt:
    case Kind::kByte: {
      auto* u = dynamic_cast<libebml::EbmlUInteger*>(&e);
      if (u == nullptr) return false;
      uint64_t v = u->GetValue();
      // The value is masked, not range-checked: a stored value of 0x1234 gives 0x34.
      if (f.kind == Kind::kByte)
        c.AddValue(f.id, static_cast<uint8_t>(v & 0xFF));
      else
        c.AddValue(f.id, v);
      return true;
    }
    case Kind::kFloat:
    case Kind::kDouble: {
      auto* fl = dynamic_cast<libebml::EbmlFloat*>(&e);
      if (fl == nullptr) return false;
      double v = fl->GetValue();
      // Narrowing to float can lose precision; kDouble fields keep the full double.
      if (f.kind == Kind::kFloat)
        c.AddValue(f.id, static_cast<float>(v));
      else
        c.AddValue(f.id, v);
      return true;
    }
    case Kind::kText: {
      // Elements of the UTF-8 string class are tried first and plain string elements second; both
      // are decoded as UTF-8.
      if (auto* u = dynamic_cast<libebml::EbmlUnicodeString*>(&e)) {
        c.AddValue(f.id, Utf16FromUtf8(u->GetValueUTF8()));
        return true;
      }
      if (auto* s = dynamic_cast<libebml::EbmlString*>(&e)) {
        c.AddValue(f.id, Utf16FromUtf8(s->GetValue()));
        return true;
      }
      return false;
    }
    case Kind::kAscii: {
      auto* s = dynamic_cast<libebml::EbmlString*>(&e);
      if (s == nullptr) return false;
      c.AddValue(f.id, Latin1(s->GetValue()));
      return true;
    }
    case Kind::kBytes: {
      auto* b = dynamic_cast<libebml::EbmlBinary*>(&e);
      if (b == nullptr) return false;
      const uint8_t* p = b->GetBuffer();
      // An empty binary element can have no buffer; it is then stored as empty Bytes instead of
      // building a range from a null pointer.
      c.AddValue(f.id, p == nullptr ? Bytes() : Bytes(p, p + b->GetSize()));
      return true;
    }
    case Kind::kDate: {
      auto* d = dynamic_cast<libebml::EbmlDate*>(&e);
      if (d == nullptr) return false;
      // GetEpochDate gives seconds since 1970, which OleDateFromUnixSeconds turns into a
      // local-time OLE date.
      c.AddValue(f.id, OleDateFromUnixSeconds(d->GetEpochDate()));
      return true;
    }
    // Masters are handled by Walk through the nested table and never reach this point.
    case Kind::kMaster:
      return false;
  }
  return false;
}

// Builds a container named after the master, then visits its children in file order and matches
// each one against the table by a linear search on its ID. Listed masters recurse with their
// nested table, and listed values go through StoreValue.
std::unique_ptr<ElementContainer> Walk(EbmlElement& master, const Table& table) {
  auto container = std::make_unique<ElementContainer>(IdOf(master));
  for (EbmlElement* child : SortedChildren(master)) {
    const ElementId id = IdOf(*child);
    auto it = std::find_if(table.begin(), table.end(), [&](const Field& f) { return f.id == id; });
    if (it == table.end()) continue;
    if (it->kind == Kind::kMaster) {
      // A child whose ID is listed as a master but whose object is not an EbmlMaster is skipped
      // rather than walked.
      if (dynamic_cast<EbmlMaster*>(child) == nullptr) continue;
      auto sub = Walk(*child, *it->nested);
      // A nested master that yields nothing is dropped unless its row sets keep_empty.
      if (!sub->IsEmpty() || it->keep_empty) container->AddChild(std::move(sub));
    } else {
      StoreValue(*container, *it, *child);
    }
  }
  return container;
}

// Returns the first child with this ID that is an unsigned integer, in the library's list order.
// It returns nullopt when there is none or when the only match has another class. The caller must
// pass an EbmlMaster, because of the static_cast.
std::optional<uint64_t> UIntChild(EbmlElement& master, ElementId id) {
  for (EbmlElement* child : static_cast<EbmlMaster&>(master).GetElementList())
    if (IdOf(*child) == id)
      if (auto* u = dynamic_cast<libebml::EbmlUInteger*>(child)) return u->GetValue();
  return std::nullopt;
}

// The largest data size FindNextElement is told to accept for a top-level element.
constexpr uint64_t kMaxLevelOneSize = 0xFFFFFFFFull;

}  // namespace

// An EbmlElement converts to its EbmlId through libebml's conversion, which is not const, hence
// the const_cast. The ID keeps both its value and its coded byte length.
ElementId IdOf(const EbmlElement& e) {
  const libebml::EbmlId& id = const_cast<EbmlElement&>(e);
  return ElementId{static_cast<uint32_t>(id.GetValue()), static_cast<uint32_t>(id.GetLength())};
}

// Measures the file by seeking to its end, then puts the pointer back where it was, so callers can
// call it in the middle of a read.
uint64_t FileSizeOf(libebml::IOCallback& file) {
  const uint64_t here = file.getFilePointer();
  file.setFilePointer(0, libebml::seek_end);
  const uint64_t size = file.getFilePointer();
  file.setFilePointer(static_cast<int64_t>(here), libebml::seek_beginning);
  return size;
}

// IDs of the master elements: their children are checked too.
bool IsMasterId(uint32_t id) {
  // Covers more masters than the tables list (colour, cues, cluster contents), because CheckTree
  // must descend into every master the library would read.
  switch (id) {
    case ids::kEBML:
    case ids::kSegment:
    case ids::kSeekHead:
    case ids::kSeek:
    case ids::kInfo:
    case ids::kChapterTranslate:
    case ids::kTracks:
    case ids::kTrackEntry:
    case ids::kVideo:
    case ids::kAudio:
    case ids::kColour:
    case ids::kMasteringMetadata:
    case ids::kProjection:
    case ids::kTrackOperation:
    case ids::kTrackCombinePlanes:
    case ids::kTrackPlane:
    case ids::kTrackJoinBlocks:
    case ids::kTrackTranslate:
    case ids::kBlockAdditionMapping:
    case ids::kContentEncodings:
    case ids::kContentEncoding:
    case ids::kContentCompression:
    case ids::kContentEncryption:
    case ids::kContentEncAESSettings:
    case ids::kCluster:
    case ids::kSilentTracks:
    case ids::kBlockGroup:
    case ids::kBlockAdditions:
    case ids::kBlockMore:
    case ids::kSlices:
    case ids::kTimeSlice:
    case ids::kReferenceFrame:
    case ids::kCues:
    case ids::kCuePoint:
    case ids::kCueTrackPositions:
    case ids::kCueReference:
    case ids::kAttachments:
    case ids::kAttachedFile:
    case ids::kChapters:
    case ids::kEditionEntry:
    case ids::kChapterAtom:
    case ids::kChapterTrack:
    case ids::kChapterDisplay:
    case ids::kChapProcess:
    case ids::kChapProcessCommand:
    case ids::kEditionDisplay:
    case ids::kTags:
    case ids::kTag:
    case ids::kTargets:
    case ids::kSimpleTag:
      return true;
    default:
      return false;
  }
}

// The top-level IDs, plus Segment and the EBML header. They mark where an element of unknown size
// ends and where a scan can find its footing again.
bool IsLevelOneId(uint32_t id) {
  switch (id) {
    case ids::kSeekHead:
    case ids::kInfo:
    case ids::kTracks:
    case ids::kCluster:
    case ids::kCues:
    case ids::kAttachments:
    case ids::kChapters:
    case ids::kTags:
    case ids::kSegment:
    case ids::kEBML:
      return true;
    default:
      return false;
  }
}

// Reads one element head at `pos`: ID, data size (all ones = unknown) and where the data starts.
bool ReadHead(libebml::IOCallback& io, uint64_t pos, uint64_t limit, uint32_t& id, uint64_t& size,
              uint64_t& data) {
  // Twelve bytes hold the longest head accepted here: four ID bytes and eight size bytes.
  uint8_t b[12];
  const uint64_t want = std::min<uint64_t>(12, limit - pos);
  // At least one ID byte and one size byte are needed.
  if (want < 2) return false;
  io.setFilePointer(static_cast<int64_t>(pos));
  if (io.read(b, static_cast<size_t>(want)) != want) return false;
  // The ID length is the position of the first set bit among the top four bits; a lead byte of
  // 0x42 has 0x40 set and gives a 2-byte ID. A top nibble of zero gives 0 and is rejected.
  int id_len = b[0] & 0x80 ? 1 : b[0] & 0x40 ? 2 : b[0] & 0x20 ? 3 : b[0] & 0x10 ? 4 : 0;
  // There must be at least one byte left for the size after the ID.
  if (id_len == 0 || uint64_t(id_len) >= want) return false;
  id = 0;
  // The ID keeps its length-marker bits, as the ids constants are compared against it.
  for (int i = 0; i < id_len; ++i) id = (id << 8) | b[i];
  const Vint s = ReadVint(b + id_len, static_cast<size_t>(want) - static_cast<size_t>(id_len));
  if (s.length == 0) return false;
  // An all-ones size becomes ~0, the value every caller tests for unknown size.
  size = s.unknown ? ~uint64_t{0} : s.value;
  // The data starts after the ID and the size bytes.
  data = pos + static_cast<uint64_t>(id_len) + s.length;
  return true;
}

// Decodes an EBML variable-length integer from at most n bytes. It returns length 0 on failure,
// which callers test, and for IDs it keeps the marker bit in the value.
Vint ReadVint(const uint8_t* p, size_t n, bool as_id) {
  Vint v;
  if (n == 0) return v;
  size_t len = 1;
  while (len <= 8 && !(p[0] & (0x80 >> (len - 1)))) ++len;
  // A first byte of zero (len 9) or fewer bytes than the marker announces gives length 0.
  if (len > 8 || len > n) return v;
  // This mask keeps the value bits below the marker: for len 2 it is 0x3F, so the bytes 0x40 0x05
  // decode to 5.
  const uint8_t marker_off = static_cast<uint8_t>(0xFF >> len);
  v.value = as_id ? p[0] : p[0] & marker_off;
  // A size whose value bits are all ones means unknown; a single byte 0xFF has 0x7F all set, so it
  // is unknown.
  bool ones = (p[0] & marker_off) == marker_off;
  for (size_t i = 1; i < len; ++i) {
    v.value = (v.value << 8) | p[i];
    ones = ones && p[i] == 0xFF;
  }
  v.length = len;
  v.unknown = !as_id && ones;
  return v;
}

// Blocks whose lacing the library cannot take apart safely are left out: a lace count byte of 0xFF
// (256 frames) makes its 8-bit frame loop run forever, and lace sizes that do not add up make it drop
// frame buffers it already allocated. Checks the block header and the lace sizes as the library reads them.
uint64_t BlockTimeNs(uint64_t cluster_tc, int16_t relative, uint64_t scale) {
  // Adds the signed block offset to the cluster timecode, then scales ticks to nanoseconds. A
  // cluster at 1000 with an offset of -30 and a scale of 1000000 gives 970 ticks and 970000000 ns.
  uint64_t ticks = 0;
  if (relative < 0) {
    // The negation is done in int32 so that -32768 does not overflow the 16-bit type.
    const uint64_t back = static_cast<uint64_t>(-static_cast<int32_t>(relative));
    // A time that would fall before zero is clamped to 0, not treated as an error.
    if (cluster_tc <= back) return 0;
    ticks = cluster_tc - back;
  } else if (__builtin_add_overflow(cluster_tc, static_cast<uint64_t>(relative), &ticks)) {
    return kNoBlockTime;
  }
  uint64_t ns = 0;
  // An overflow in either the addition or the multiplication yields kNoBlockTime.
  if (__builtin_mul_overflow(ticks, scale, &ns)) return kNoBlockTime;
  return ns;
}

// Parses a block header from the first avail bytes of a block of the given size. It reads the
// track number, the 16-bit relative timecode, the flags and any lacing, and reports the frame
// sizes and whether the library can split the block.
BlockLayout ReadBlockLayout(const uint8_t* head, size_t avail, uint64_t size) {
  BlockLayout out;
  const size_t want = static_cast<size_t>(std::min<uint64_t>({size, avail}));
  const Vint track = ReadVint(head, want);
  const size_t track_len = track.length;
  if (track_len == 0 || track_len > 2) return out;  // the library rejects it by itself
  out.track = track.value;
  out.head_read = true;
  // The timecode is filled in only when both of its bytes lie inside what was read.
  if (track_len + 2 <= want)
    out.timecode = static_cast<int16_t>((head[track_len] << 8) | head[track_len + 1]);
  const size_t flags_at = track_len + 2;
  if (flags_at >= want) return out;
  out.flags = head[flags_at];
  out.header = flags_at + 1;
  // With no lacing the whole rest of the block is one frame, and the header is the track number,
  // timecode and flags.
  out.frame_bytes = size - out.header;
  out.largest = out.frame_bytes;
  // Bits 0x06 of the flags hold the lacing type; when they are zero, readable is left at the value
  // BlockLayout starts with.
  if ((head[flags_at] & 0x06) == 0) return out;
  out.lacing = (head[flags_at] & 0x06) >> 1;
  // From here on the block counts as readable only when its lace sizes are proven to fit.
  out.readable = false;
  if (flags_at + 1 >= want) return out;
  // The lace count byte stores the number of frames minus one.
  const size_t frames = size_t{head[flags_at + 1]} + 1;
  out.frames = frames;
  if (frames == 256) return out;
  // flags_at + 1 < want <= size holds here, so this subtraction cannot wrap.
  const uint64_t total = size - (flags_at + 2);  // bytes after the lace count
  out.header = flags_at + 2;
  out.frame_bytes = total;
  // Fixed lacing needs the bytes to divide evenly: 300 bytes over 3 frames gives 100 each and is
  // readable, while 301 bytes is not.
  if (out.lacing == 2) {  // fixed-size lacing
    out.readable = total % frames == 0;
    out.largest = total / frames;
    if (out.readable) out.sizes.assign(frames, out.largest);
    return out;
  }
  // Xiph (1) and EBML (3) lacing: read the size list.
  const size_t header_max = static_cast<size_t>(std::min<uint64_t>(total, kLaceSizesMax));
  const uint8_t* sizes = head + flags_at + 2;
  const size_t sizes_len = std::min<size_t>(header_max, want - (flags_at + 2));
  // When fewer bytes are at hand than the size list may need, the result stays unreadable;
  // BlockReadable then reads more and parses again.
  if (sizes_len < header_max) return out;
  size_t pos = 0;
  uint64_t sum = 0, largest = 0;
  if (out.lacing == 1) {
    // Xiph lacing codes frames-1 sizes, each a run of bytes summed while a byte is 0xFF: 0xFF 0x2D
    // gives 300.
    for (size_t i = 0; i + 1 < frames; ++i) {
      uint64_t frame = 0;
      uint8_t v;
      do {
        if (pos >= sizes_len) return out;
        v = sizes[pos++];
        frame += v;
      } while (v == 0xFF);
      sum += frame;
      largest = std::max(largest, frame);
      out.sizes.push_back(frame);
    }
  } else {
    const Vint first = ReadVint(sizes, sizes_len);
    uint64_t frame = first.value;
    size_t used = first.length;
    // EBML lacing codes the first size as a full variable-length integer; a first frame of size
    // zero is refused.
    if (used == 0 || frame == 0) return out;
    pos += used;
    sum = frame;
    largest = frame;
    out.sizes.push_back(frame);
    for (size_t i = 1; i + 1 < frames; ++i) {
      const Vint raw_size = ReadVint(sizes + pos, sizes_len - pos);
      const uint64_t raw = raw_size.value;
      used = raw_size.length;
      if (used == 0) return out;
      // Later sizes are signed differences, biased by 2^(7*len-1)-1. The byte 0xBF decodes to 63
      // minus 63, a difference of 0; the byte 0x80 decodes to 0 minus 63, a difference of -63.
      const int64_t delta = static_cast<int64_t>(raw) - ((int64_t{1} << (7 * used - 1)) - 1);
      const int64_t next = static_cast<int64_t>(frame) + delta;
      // A frame size of zero or less stops the parse with the block unreadable.
      if (next <= 0) return out;
      frame = static_cast<uint64_t>(next);
      pos += used;
      sum += frame;
      largest = std::max(largest, frame);
      out.sizes.push_back(frame);
    }
  }
  // The size list belongs to the header, so frame data starts after it.
  out.header += pos;
  out.frame_bytes = total - std::min<uint64_t>(total, pos);
  // The last frame's size is implied by what is left, so it also counts when finding the largest.
  if (pos + sum <= total) largest = std::max(largest, total - pos - sum);
  // An EBML lace of one frame still codes that frame's size, and the library takes it as it stands: it
  // must then fill the block exactly.
  out.readable = out.lacing == 3 && frames == 1 ? pos + sum == total : pos + sum <= total;
  out.largest = largest;
  // Adds the implied last frame: with 100 bytes after the lace count, 2 bytes of sizes and 50
  // bytes of listed frames, it is 48.
  if (out.readable && out.sizes.size() < frames) out.sizes.push_back(total - pos - sum);
  if (!out.readable) out.sizes.clear();
  return out;
}

// Reads at most 16 bytes of the block and parses them. For Xiph or EBML lacing it reads up to
// kBlockHeadMax bytes and parses again, so a long size list is seen whole. The file pointer is
// left moved, and callers set it again.
bool BlockReadable(libebml::IOCallback& io, uint64_t data, uint64_t size) {
  uint8_t head[16];
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
  io.setFilePointer(static_cast<int64_t>(data));
  if (io.read(head, want) != want) return false;
  BlockLayout layout = ReadBlockLayout(head, want, size);
  if (layout.lacing == 1 || layout.lacing == 3) {
    // The size list may be longer than the first bytes.
    std::vector<uint8_t> all(static_cast<size_t>(std::min<uint64_t>(size, kBlockHeadMax)));
    io.setFilePointer(static_cast<int64_t>(data));
    if (io.read(all.data(), all.size()) != all.size()) return false;
    layout = ReadBlockLayout(all.data(), all.size(), size);
  }
  return layout.readable;
}

// Checks that every element between start and end lies inside its parent, down to the leaves, before
// the library reads them (it allocates what a size claims). An open-ended parent ends at the next
// top-level element.
namespace {

// The UTF-8 text elements whose bytes CheckTree inspects for a character cut short.
bool IsUtf8TextId(uint32_t id) {
  switch (id) {
    case ids::kTitle:
    case ids::kMuxingApp:
    case ids::kWritingApp:
    case ids::kSegmentFilename:
    case ids::kPrevFilename:
    case ids::kNextFilename:
    case ids::kName:
    case ids::kCodecName:
    case ids::kCodecSettings:
    case ids::kChapString:
    case ids::kTagName:
    case ids::kTagString:
    case ids::kFileDescription:
    case ids::kFileName:
      return true;
    default:
      return false;
  }
}

// Where a UTF-8 text stops in the middle of a character (all characters before it well formed), the
// library's decoder throws past its own clean-up. Returns that offset, or npos.
size_t TruncatedUtf8At(const uint8_t* p, size_t n) {
  // Scans up to the first zero byte or n. An invalid lead byte or a bad continuation byte gives
  // npos, because those cases are described as rejected cleanly. For the bytes 'A' 0xC3 with n = 2
  // the result is 1.
  size_t i = 0;
  while (i < n && p[i] != 0) {
    const uint8_t lead = p[i];
    // The sequence length comes from the lead byte's high bits: 110 gives 2, 1110 gives 3 and
    // 11110 gives 4.
    const size_t len = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
    if (len == 0) return std::string::npos;  // rejected cleanly
    for (size_t k = 1; k < len; ++k) {
      // A sequence that runs into the end or into a zero byte is cut short; its lead byte's offset
      // is returned.
      if (i + k >= n || p[i + k] == 0) return i;
      if ((p[i + k] & 0xC0) != 0x80) return std::string::npos;
    }
    i += len;
  }
  return std::string::npos;
}

}  // namespace

namespace {

// Searches one semantic context linearly for a class with this ID value and returns that class's
// own context for its children.
const libebml::EbmlSemanticContext* FindIn(const libebml::EbmlSemanticContext& ctx, uint32_t id) {
  for (size_t i = 0; i < ctx.GetSize(); ++i) {
    const libebml::EbmlCallbacks& cb = ctx.GetSemantic(i);
    if (cb.ClassId().GetValue() == id) return &cb.GetContext();
  }
  return nullptr;
}

}  // namespace

// The context of a child with this ID inside `ctx`. `upper` is set when the ID belongs to an enclosing
// level instead: the library would end the master there and hand the element upwards.
const libebml::EbmlSemanticContext* ChildContext(const libebml::EbmlSemanticContext& ctx, uint32_t id,
                                                 bool& upper) {
  // Searches the context itself first, then its global context. Enclosing contexts are searched
  // only to set upper, so nullptr is returned both for an unknown ID and for one of a higher
  // level.
  upper = false;
  if (const auto* c = FindIn(ctx, id)) return c;
  if (ctx.GetGlobalContext != nullptr)
    if (const auto* c = FindIn(ctx.GetGlobalContext(), id)) return c;
  for (const libebml::EbmlSemanticContext* up = ctx.Parent(); up != nullptr; up = up->Parent())
    if (FindIn(*up, id) != nullptr) {
      upper = true;
      break;
    }
  return nullptr;
}

// Walks the sibling heads from start to end, at most 16 levels deep, and fails as soon as one does
// not fit. When texts_to_mend is given, it also collects the byte ranges of UTF-8 texts cut inside
// a character, for WalkLevelOne to overwrite.
bool CheckTree(libebml::IOCallback& io, uint64_t start, uint64_t end, bool open_ended, int depth,
               std::vector<std::pair<uint64_t, uint64_t>>* texts_to_mend,
               const libebml::EbmlSemanticContext* context) {
  if (depth > 16) return false;
  uint64_t pos = start;
  while (pos < end) {
    uint32_t id;
    uint64_t size, data;
    // In an open-ended range, bytes that are no head end the range; in a sized range they are
    // damage.
    if (!ReadHead(io, pos, end, id, size, data)) return open_ended;
    // An open-ended range ends at the next top-level element, which is not checked as part of it.
    if (open_ended && IsLevelOneId(id)) return true;
    // Children of unknown size are refused, as are children whose size passes the end of their
    // parent.
    if (size == ~uint64_t{0} || size > end - data) return false;
    const libebml::EbmlSemanticContext* child_context = nullptr;
    if (context != nullptr) {
      bool upper = false;
      child_context = ChildContext(*context, id, upper);
      // An element of an enclosing level inside a master whose sizes are all right is damage.
      if (upper) return false;
    }
    // With a context, a master ID is walked only when the context knows it there; otherwise its
    // content is passed over as a whole.
    if (IsMasterId(id) && (context == nullptr || child_context != nullptr) &&
        !CheckTree(io, data, data + size, false, depth + 1, texts_to_mend, child_context))
      return false;
    if ((id == ids::kBlock || id == ids::kSimpleBlock) && !BlockReadable(io, data, size)) return false;
    // Texts up to 1 MiB are read in full to find a cut; larger or empty ones are not inspected.
    if (texts_to_mend != nullptr && IsUtf8TextId(id) && size != 0 && size <= (1u << 20)) {
      std::vector<uint8_t> text(static_cast<size_t>(size));
      io.setFilePointer(static_cast<int64_t>(data));
      if (io.read(text.data(), text.size()) != text.size()) return false;
      const size_t cut = TruncatedUtf8At(text.data(), text.size());
      // The range runs from the cut to the end of the element's data, so every byte after the last
      // whole character is replaced.
      if (cut != std::string::npos) texts_to_mend->push_back({data + cut, data + size});
    }
    pos = data + size;
  }
  return true;
}

// Finds where an element of unknown size ends by hopping over its children until a top-level ID or
// a head that cannot be read. A child of unknown size, or one that runs past the file, makes the
// end the file size.
uint64_t OpenEndedEnd(libebml::IOCallback& io, uint64_t data, uint64_t file_size) {
  uint64_t pos = data;
  while (pos < file_size) {
    uint32_t id;
    uint64_t size, child_data;
    if (!ReadHead(io, pos, file_size, id, size, child_data) || IsLevelOneId(id)) return pos;
    if (size == ~uint64_t{0} || size > file_size - child_data) return file_size;
    pos = child_data + size;
  }
  return file_size;
}

// True when a top-level or Void element starts at pos and its size fits before limit. A cluster is
// accepted whatever its size says.
bool TopLevelAt(libebml::IOCallback& io, uint64_t pos, uint64_t limit) {
  uint32_t id;
  uint64_t size, data;
  if (!ReadHead(io, pos, limit, id, size, data) || !(IsLevelOneId(id) || id == ids::kVoid)) return false;
  // A cluster's own size is checked when it is read.
  return id == ids::kCluster || (size != ~uint64_t{0} && size <= limit - data);
}

// Trusts the cluster's declared size when it fits and is followed either by limit or by a
// top-level element. Otherwise it hops over the known cluster children and stops at the first
// other ID, unknown size or overrun.
uint64_t ClusterEnd(libebml::IOCallback& io, uint64_t data, uint64_t size, uint64_t limit, bool* cut) {
  if (cut) *cut = false;
  if (size != ~uint64_t{0} && size <= limit - data &&
      (data + size == limit || TopLevelAt(io, data + size, limit)))
    return data + size;
  uint64_t pos = data;
  while (pos < limit) {
    uint32_t id;
    uint64_t child_size, child_data;
    if (!ReadHead(io, pos, limit, id, child_size, child_data)) {
      // Fewer than 12 bytes left at the very end of the file count as a cluster cut off by the
      // file's end.
      if (cut && limit - pos < 12 && limit == FileSizeOf(io)) *cut = true;
      return pos;
    }
    switch (id) {
      case ids::kClusterTimecode:
      case ids::kSilentTracks:
      case ids::kClusterPosition:
      case ids::kPrevSize:
      case ids::kSimpleBlock:
      case ids::kBlockGroup:
      case ids::kEncryptedBlock:
      case ids::kVoid:
      case ids::kCRC32:
        break;
      default:
        return pos;
    }
    if (child_size == ~uint64_t{0}) return pos;
    if (child_size > limit - child_data) {
      // A child that runs past limit sets cut only when limit is the end of the file.
      if (cut && limit == FileSizeOf(io)) *cut = true;
      return pos;
    }
    pos = child_data + child_size;
  }
  return pos;
}

// Throws if the element is not a master, runs past the file, or has children that do not fit. Only
// after these checks does it let the library read all the data. The file pointer is restored
// before the read, because CheckTree moves it.
void ReadMasterChecked(libebml::EbmlStream& stream, EbmlElement& master, uint64_t file_size, int& upper,
                       EbmlElement*& found) {
  if (dynamic_cast<EbmlMaster*>(&master) == nullptr) throw std::runtime_error("not a master element");
  if (master.IsFiniteSize() && master.GetEndPosition() > file_size)
    throw std::runtime_error("element runs past the end of the file");
  libebml::IOCallback& io = stream.I_O();
  const uint64_t here = io.getFilePointer();
  const uint64_t data = master.GetElementPosition() + master.HeadSize();
  const bool finite = master.IsFiniteSize();
  // An element of unknown size is checked open-ended, up to the file's end.
  if (!CheckTree(io, data, finite ? master.GetEndPosition() : file_size, !finite, 0, nullptr,
                 &EBML_CONTEXT(&master)))
    throw std::runtime_error("element sizes do not fit their parents");
  io.setFilePointer(static_cast<int64_t>(here));
  master.Read(stream, EBML_CONTEXT(&master), upper, found, true, libebml::SCOPE_ALL_DATA);
}

// Returns a copy of the children sorted by file position, keeping the library's order for equal
// positions, so callers visit them in file order.
std::vector<EbmlElement*> SortedChildren(EbmlElement& master) {
  std::vector<EbmlElement*> children = static_cast<EbmlMaster&>(master).GetElementList();
  std::stable_sort(children.begin(), children.end(), [](EbmlElement* a, EbmlElement* b) {
    return a->GetElementPosition() < b->GetElementPosition();
  });
  return children;
}

// Turns Unix seconds into an OLE date in local time: days since 1899-12-30 plus the fraction of
// the day. 1970-01-01 00:00 local gives 25569, and noon that day gives 25569.5. The result depends
// on the time zone, and 0.0 is returned when localtime_r fails.
double OleDateFromUnixSeconds(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0.0;
  // Days from civil (proleptic Gregorian) for the local date.
  auto days_from_civil = [](int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at the end of it.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant shifts the count so 1970-01-01 is day 0, which makes 1899-12-30 day -25569.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  const int64_t days = days_from_civil(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                       static_cast<unsigned>(tm.tm_mday)) -
                       days_from_civil(1899, 12, 30);
  const double fraction = (tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec) / 86400.0;
  // OLE dates before 1899-12-30 keep a positive time fraction after a negative day count.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

CSegmentParser::CSegmentParser(libebml::EbmlStream& stream, EbmlElement* segment, libebml::IOCallback& file,
                               void* owner, const uint8_t* cluster_table, size_t cluster_table_length)
    : stream_(stream), file_(file), segment_(segment), owner_(owner) {
  // The file size is taken first, because every bounds check in the passes below uses it.
  file_size_ = FileSizeOf(file_);
  if (segment_ != nullptr)
    file_.setFilePointer(static_cast<int64_t>(segment_->GetElementPosition() + segment_->HeadSize()));
  // The later steps run only when LevelOnePass reports a place to look for clusters.
  const bool found = segment_ != nullptr && LevelOnePass();
  if (found) {
    FollowSeekEntries();
    if (cluster_table != nullptr && cluster_table_length != 0) {
      // A caller's table holds 8-byte little-endian offsets from the segment data start; a
      // trailing piece shorter than 8 bytes is ignored. The bytes 0x10 followed by seven zeros
      // give 16.
      for (size_t i = 0; i + 8 <= cluster_table_length; i += 8) {
        uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = (v << 8) | cluster_table[i + static_cast<size_t>(k)];
        cluster_index_.push_back(v);
      }
    } else {
      // Without a table, the cluster positions come from the seek entries whose ID is the 4-byte
      // cluster ID.
      for (const SeekEntry& s : seek_entries_)
        if (s.id == ids::kCluster && s.id_length == 4) cluster_index_.push_back(s.position);
    }
    // An empty index means the clusters are found by scanning; listed ones are checked, and
    // damaged entries are replaced.
    if (cluster_index_.empty())
      ScanClusters();
    else
      CheckListedClusters();
    BuildTrackIndex();
    // chapters_ points into root_ and stays valid as long as root_ keeps that child.
    chapters_ = root_.FindChild(ids::kChapters);
  }
  for (size_t i = 0; i < sizeof(kLanguages) / sizeof(kLanguages[0]); ++i) {
    const char* c = kLanguages[i].three;
    // Three letters a, b and c pack to (a << 16) | (b << 8) | c; LookupLanguageCode packs its text
    // the same way.
    const uint32_t key = (uint32_t(uint8_t(c[0])) << 16) | (uint32_t(uint8_t(c[1])) << 8) | uint8_t(c[2]);
    languages_[key] =
        static_cast<uint16_t>((uint8_t(kLanguages[i].two[0]) << 8) | uint8_t(kLanguages[i].two[1]));
  }
}

CSegmentParser::~CSegmentParser() {
  // Readers first: they refer to the segment.
  track_readers_.clear();
}

// Returns false without reading anything for IDs it does not handle. Otherwise it reads the
// master, checked first, and stores its contents in root_, seek_entries_ or cues_. It throws when
// the master is damaged.
bool CSegmentParser::WalkLevelOne(EbmlElement* element, int& upper, EbmlElement*& found) {
  const ElementId id = IdOf(*element);
  const Table* table = nullptr;
  if (id == ids::kInfo)
    table = &kInfo;
  else if (id == ids::kTracks)
    table = &kTracks;
  else if (id == ids::kChapters)
    table = &kChapters;
  else if (id == ids::kTags)
    table = &kTags;
  else if (id == ids::kAttachments)
    table = &kAttachments;
  else if (!(id == ids::kSeekHead) && !(id == ids::kCues))
    return false;

  // A text cut inside a character is mended ('?' for its bytes) in a copy of the master, which the
  // library then reads from memory; positions inside the copy keep their order.
  std::vector<std::pair<uint64_t, uint64_t>> mend;
  const uint64_t begin = element->GetElementPosition();
  // The result of this check is not used here; the same check runs again inside ReadMasterChecked,
  // which throws on failure.
  if (element->IsFiniteSize() && element->GetEndPosition() <= file_size_)
    CheckTree(file_, begin + element->HeadSize(), element->GetEndPosition(), false, 0, &mend,
              &EBML_CONTEXT(element));
  // The library's read expects the pointer at the element's data.
  file_.setFilePointer(static_cast<int64_t>(begin + element->HeadSize()));
  std::vector<uint8_t> copy;
  std::unique_ptr<libebml::MemReadIOCallback> memory;
  std::unique_ptr<libebml::EbmlStream> memory_stream;
  std::unique_ptr<EbmlElement> mended;
  if (!mend.empty()) {
    // The copy starts at the element's head, so FindNextElement can find the element again inside
    // it.
    copy.resize(static_cast<size_t>(element->GetEndPosition() - begin));
    file_.setFilePointer(static_cast<int64_t>(begin));
    if (file_.read(copy.data(), copy.size()) != copy.size()) throw std::runtime_error("short read");
    for (const auto& [from, to] : mend)
      std::fill(copy.begin() + (from - begin), copy.begin() + (to - begin), '?');
    memory = std::make_unique<libebml::MemReadIOCallback>(copy.data(), copy.size());
    memory_stream = std::make_unique<libebml::EbmlStream>(*memory);
    int memory_upper = 0;
    mended.reset(memory_stream->FindNextElement(EBML_CONTEXT(segment_.get()), memory_upper, kMaxLevelOneSize,
                                                true, 1));
    if (!mended || !(IdOf(*mended) == id)) throw std::runtime_error("mended copy unreadable");
    EbmlElement* memory_found = nullptr;
    ReadMasterChecked(*memory_stream, *mended, copy.size(), memory_upper, memory_found);
    // An element that the read of the copy stopped at belongs to the memory stream and is of no
    // use to the pass.
    if (memory_upper > 0) delete memory_found;
    // The real file's pointer is set past the original element, so the pass goes on as if it had
    // read that element from the file.
    file_.setFilePointer(static_cast<int64_t>(element->GetEndPosition()));
    // mended owns the copy's element until the function returns, so element stays valid through
    // the walks below.
    element = mended.get();
  } else {
    ReadMasterChecked(stream_, *element, file_size_, upper, found);
  }
  if (table != nullptr) {
    auto c = Walk(*element, *table);
    if (id == ids::kInfo) {
      // Only a nonzero TimecodeScale replaces the scale; a zero or missing value keeps the current
      // one.
      if (const ElementValue* v = c->GetValue(ids::kTimecodeScale))
        if (auto* u = std::get_if<uint64_t>(v); u != nullptr && *u != 0) timecode_scale_ = *u;
    }
    if (!c->IsEmpty()) root_.AddChild(std::move(c));
  } else if (id == ids::kSeekHead) {
    // Each Seek gives an entry when its SeekID has 1 to 4 bytes and its position is not all ones.
    // Where a Seek repeats a child, the last one in file order wins.
    for (EbmlElement* seek : SortedChildren(*element)) {
      if (!(IdOf(*seek) == ids::kSeek) || dynamic_cast<EbmlMaster*>(seek) == nullptr) continue;
      const Bytes* idbytes = nullptr;
      Bytes idb;
      std::optional<uint64_t> pos;
      for (EbmlElement* k : SortedChildren(*seek)) {
        if (IdOf(*k) == ids::kSeekID) {
          if (auto* b = dynamic_cast<libebml::EbmlBinary*>(k)) {
            idb.assign(b->GetBuffer(), b->GetBuffer() + (b->GetBuffer() ? b->GetSize() : 0));
            idbytes = &idb;
          }
        } else if (IdOf(*k) == ids::kSeekPosition) {
          if (auto* u = dynamic_cast<libebml::EbmlUInteger*>(k)) pos = u->GetValue();
        }
      }
      if (idbytes == nullptr || idbytes->empty() || idbytes->size() > 4 || !pos || *pos == ~uint64_t{0})
        continue;
      uint32_t v = 0;
      // The ID bytes are packed big-endian and their count is kept: the bytes 0x12 0x34 give value
      // 0x1234 with length 2.
      for (uint8_t b : *idbytes) v = (v << 8) | b;
      seek_entries_.push_back({v, static_cast<uint32_t>(idbytes->size()), *pos});
    }
  } else {  // Cues
    for (EbmlElement* point : SortedChildren(*element)) {
      if (!(IdOf(*point) == ids::kCuePoint) || dynamic_cast<EbmlMaster*>(point) == nullptr) continue;
      auto cue = std::make_unique<MatroskaParser::cue_t>();
      std::optional<uint64_t> time = UIntChild(*point, ids::kCueTime);
      for (EbmlElement* tp : SortedChildren(*point)) {
        if (!(IdOf(*tp) == ids::kCueTrackPositions) || dynamic_cast<EbmlMaster*>(tp) == nullptr) continue;
        auto track = UIntChild(*tp, ids::kCueTrack);
        auto cluster = UIntChild(*tp, ids::kCueClusterPosition);
        // A track position without both a track and a cluster position is dropped; the block
        // number defaults to 1 and the codec state to 0.
        if (!track || !cluster) continue;
        auto pos = std::make_unique<MatroskaParser::track_position_t>();
        pos->CueTrack = *track;
        pos->CueClusterPosition = *cluster;
        pos->CueBlockNumber = UIntChild(*tp, ids::kCueBlockNumber).value_or(1);
        pos->CueCodecState = UIntChild(*tp, ids::kCueCodecState).value_or(0);
        for (EbmlElement* ref : SortedChildren(*tp)) {
          if (!(IdOf(*ref) == ids::kCueReference) || dynamic_cast<EbmlMaster*>(ref) == nullptr) continue;
          auto rt = UIntChild(*ref, ids::kCueRefTime);
          auto rc = UIntChild(*ref, ids::kCueRefCluster);
          if (!rt || !rc) continue;
          auto r = std::make_unique<MatroskaParser::cue_reference_t>();
          r->CueRefTime = *rt;
          r->CueRefCluster = *rc;
          r->CueRefNumber = UIntChild(*ref, ids::kCueRefNumber).value_or(1);
          r->CueRefCodecState = UIntChild(*ref, ids::kCueRefCodecState).value_or(0);
          pos->references.push_back(std::move(r));
        }
        cue->positions.push_back(std::move(pos));
      }
      // A cue point without a CueTime is dropped, together with the positions already gathered for
      // it.
      if (!time) continue;
      cue->CueTime = *time;
      cues_.push_back(std::move(cue));
    }
  }
  return true;
}

// Reads the top-level elements in order until the first cluster, recording each handled one in
// level_one_. It returns true when clusters can be looked for, and first_cluster_position_ then
// holds the place to start.
bool CSegmentParser::LevelOnePass() {
  const libebml::EbmlSemanticContext& ctx = EBML_CONTEXT(segment_.get());
  int upper = 0;
  EbmlElement* element = nullptr;
  // Where the element being looked for starts at the earliest: after the last one handled.
  uint64_t next_at = file_.getFilePointer();
  // Where the pass first met damage: an element no segment holds, bytes passed over to find the next
  // element, or none found at all. The first cluster's ID damaged so makes the pass read on over
  // every cluster without meeting one.
  std::optional<uint64_t> damage_at;
  auto damage = [&](uint64_t at) {
    if (!damage_at) damage_at = at;
  };
  // The pass met no cluster: after damage, the clusters are looked for from where it began (the
  // elements the pass found are kept); a segment without damage and without a cluster has none.
  auto no_cluster = [&] {
    if (level_one_.empty() || !damage_at || *damage_at >= file_size_) return false;
    first_cluster_position_ = *damage_at;
    return true;
  };
  try {
    element = stream_.FindNextElement(ctx, upper, kMaxLevelOneSize, true, 1);
    // Seek and cluster positions are taken relative to where the first element is found.
    if (element != nullptr) segment_data_start_ = element->GetElementPosition();
    while (element != nullptr && upper <= 0) {
      // Bytes skipped between the last handled element and this one count as damage, except before
      // the first element.
      if (element->GetElementPosition() > next_at && segment_data_start_ != element->GetElementPosition())
        damage(next_at);
      // A dummy element has an ID the segment context does not know.
      if (element->IsDummy()) damage(element->GetElementPosition());
      const ElementId id = IdOf(*element);
      if (id == ids::kCluster) {
        // After damage the clusters are looked for from there: the damage may be a cluster's ID.
        first_cluster_position_ = damage_at ? *damage_at : element->GetElementPosition();
        // Clusters are not read here; ScanClusters, CheckListedClusters and the track readers deal
        // with them.
        delete element;
        return true;
      }
      EbmlElement* found = nullptr;
      const uint64_t position = element->GetElementPosition();
      bool damaged = false;
      try {
        if (WalkLevelOne(element, upper, found)) level_one_.push_back({id, position});
      } catch (const std::exception&) {
        // A damaged master: its partial content is dropped, the pass goes on after it.
        upper = 0;
        found = nullptr;
        damaged = true;
        file_.setFilePointer(static_cast<int64_t>(AfterDamaged(*element)));
      }
      // The element a master read stopped at belongs to the caller only when it lies above the master.
      if (upper <= 0) found = nullptr;
      // Reaching the end of a sized segment ends the pass before any cluster was met.
      if (segment_->IsFiniteSize() && file_.getFilePointer() >= segment_->GetEndPosition()) {
        delete element;
        delete found;
        return no_cluster();
      }
      // The master's read stopped at an element of a higher level. One level is used up, and that
      // element is handled next if it belongs to the segment; if it lies higher still, or there is
      // none, the pass stops.
      if (upper > 0) {
        --upper;
        delete element;
        element = found;
        if (upper > 0 || element == nullptr) {
          damage(next_at);
          break;
        }
        continue;
      }
      // A negative upper is brought one step toward zero; if it is still negative, the pass stops.
      if (upper < 0) {
        ++upper;
        if (upper < 0) {
          damage(next_at);
          break;
        }
      }
      if (damaged) {
        // The file pointer is already where the next element starts.
      } else if (element->IsFiniteSize()) {
        // An element of known size is skipped by its size.
        element->SkipData(stream_, EBML_CONTEXT(element));
      } else {
        // An element of unknown size ends where OpenEndedEnd finds the next top-level element.
        file_.setFilePointer(static_cast<int64_t>(
            OpenEndedEnd(file_, element->GetElementPosition() + element->HeadSize(), file_size_)));
      }
      delete element;
      next_at = file_.getFilePointer();
      element = stream_.FindNextElement(ctx, upper, kMaxLevelOneSize, true, 1);
    }
    const uint64_t end = segment_->IsFiniteSize() ? segment_->GetEndPosition() : file_size_;
    // The stream running out before the segment's end is damage where the last element ended.
    if (element == nullptr && next_at < end) damage(next_at);
  } catch (const std::exception&) {
    // Damage past the last whole element: what the pass found before it stays.
    damage(next_at);
  }
  delete element;
  return no_cluster();
}

uint64_t CSegmentParser::AfterDamaged(const EbmlElement& element) {
  // The end is the segment's end, or the file's end if the file is shorter or the segment's size
  // is unknown.
  const uint64_t end =
      segment_->IsFiniteSize() ? std::min(segment_->GetEndPosition(), file_size_) : file_size_;
  auto next_element_at = [&](uint64_t pos) {
    // The segment's end counts as a valid place; anywhere past it does not.
    if (pos >= end) return pos == end;
    uint32_t id;
    uint64_t size, data;
    return ReadHead(file_, pos, end, id, size, data) && (IsLevelOneId(id) || id == ids::kVoid);
  };
  // Its own size holds where the segment's next element (or its end) follows. Otherwise that size is
  // what is damaged, and the element ends where its children meet the next top-level element, as one of
  // unknown size would: a size running into the clusters would lose the frames, and one cut short
  // would lose what follows.
  if (element.IsFiniteSize() && next_element_at(element.GetEndPosition())) return element.GetEndPosition();
  const uint64_t children_end = OpenEndedEnd(file_, element.GetElementPosition() + element.HeadSize(), end);
  // With an unknown size, the children's end is used even when no top-level element follows it; a
  // sized element that fits neither way keeps its own end.
  if (next_element_at(children_end) || !element.IsFiniteSize()) return children_end;
  return element.GetEndPosition();
}

// A linear search by position, so an element already read in the pass is not read again through a
// seek entry.
bool CSegmentParser::Recorded(uint64_t position) const {
  for (const auto& [id, pos] : level_one_)
    if (pos == position) return true;
  return false;
}

void CSegmentParser::FollowSeekEntries() {
  const libebml::EbmlSemanticContext& ctx = EBML_CONTEXT(segment_.get());
  // The count is fixed before the loop, so entries that a SeekHead read here adds are stored but
  // not followed.
  const size_t count = seek_entries_.size();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t position = segment_data_start_ + seek_entries_[i].position;
    // An addition that wrapped, a position past the file and an element already read are all
    // skipped.
    if (position < seek_entries_[i].position || position >= file_size_ || Recorded(position)) continue;
    EbmlElement* element = nullptr;
    EbmlElement* found = nullptr;
    try {
      file_.setFilePointer(static_cast<int64_t>(position));
      int upper = 0;
      element = stream_.FindNextElement(ctx, upper, kMaxLevelOneSize, true, 1);
      if (element == nullptr) continue;
      const ElementId id = IdOf(*element);
      // Only Info, Tracks, SeekHead and Chapters are read this way, and only when the element
      // starts exactly at the listed position.
      if (element->GetElementPosition() == position &&
          (id == ids::kInfo || id == ids::kTracks || id == ids::kSeekHead || id == ids::kChapters)) {
        if (WalkLevelOne(element, upper, found)) level_one_.push_back({id, position});
      }
      // An element above this one that the read stopped at is owned here only when upper is
      // positive; otherwise found is cleared so it is not deleted.
      if (upper <= 0) found = nullptr;
    } catch (const std::exception&) {
      found = nullptr;
    }
    delete found;
    delete element;
  }
}

// Hops from head to head from first_cluster_position_, adding each cluster's offset from the
// segment data start to the index. Elements that cannot be placed are noted and passed over to the
// next cluster found.
void CSegmentParser::ScanClusters() {
  const uint64_t end =
      segment_->IsFiniteSize() ? std::min(segment_->GetEndPosition(), file_size_) : file_size_;
  uint64_t pos = first_cluster_position_;
  std::optional<uint64_t> last_cluster;
  try {
    while (pos < end && end - pos >= 2) {
      uint32_t id = 0;
      uint64_t size = 0, data = 0;
      const bool head = ReadHead(file_, pos, end, id, size, data);
      if (head && id == ids::kCluster) {
        cluster_index_.push_back(pos - segment_data_start_);
        last_cluster = pos;
        bool cut = false;
        const uint64_t next = ClusterEnd(file_, data, size, end, &cut);
        // The scan ends at the segment's end or at a cluster cut off by the end of the file.
        if (next >= end || cut) break;
        pos = next;
      } else if (head && (IsLevelOneId(id) || id == ids::kVoid || id == ids::kCRC32) &&
                 size != ~uint64_t{0} && size <= end - data) {
        pos = data + size;
      } else {
        // An element no segment holds (a cluster whose ID is damaged into another), or bytes that are
        // no element at all (a cluster's ID or the size before it damaged).
        pos = NoteLost(pos, head && size != ~uint64_t{0} && size <= end - data ? id : 0, last_cluster, end);
      }
    }
  } catch (const std::exception&) {
    // A read that fails ends the scan; the clusters found before it make the index.
  }
}

// Checks each listed cluster offset against the file. Clusters are kept in list order, stale
// entries are dropped, and for a damaged entry the next cluster found is added after it.
void CSegmentParser::CheckListedClusters() {
  const uint64_t end =
      segment_->IsFiniteSize() ? std::min(segment_->GetEndPosition(), file_size_) : file_size_;
  // A moved-from vector is left in a valid but unspecified state, so it is cleared before being
  // filled again.
  const std::vector<uint64_t> listed = std::move(cluster_index_);
  cluster_index_.clear();
  std::optional<uint64_t> last_cluster;
  for (const uint64_t relative : listed) {
    const uint64_t pos = segment_data_start_ + relative;
    // Offsets that wrap or point past the end are dropped.
    if (pos < relative || pos >= end) continue;
    uint32_t id = 0;
    uint64_t size = 0, data = 0;
    bool head = false;
    try {
      head = ReadHead(file_, pos, end, id, size, data);
    } catch (const std::exception&) {
      cluster_index_.push_back(relative);  // unreadable now: left to the track readers, as listed
      continue;
    }
    if (head && id == ids::kCluster) {
      cluster_index_.push_back(relative);
      last_cluster = pos;
      continue;
    }
    const bool sized = head && size != ~uint64_t{0} && size <= end - data;
    // A whole element of the segment's own where the list says a cluster is: the list is out of date,
    // and nothing of a cluster stands there.
    if (sized && (IsLevelOneId(id) || id == ids::kVoid)) continue;
    // Inside a stretch already noted (clusters damaged one after the other): named with it.
    if (std::any_of(lost_.begin(), lost_.end(),
                    [&](const LostStretch& l) { return l.from <= pos && pos < l.to; }))
      continue;
    // The cluster's ID or size is damaged: as in the scan, reading goes on at the next cluster found,
    // and the stretch is noted.
    uint64_t to = end;
    try {
      to = NoteLost(pos, sized ? id : 0, last_cluster, end);
    } catch (const std::exception&) {
      cluster_index_.push_back(relative);  // as above
      continue;
    }
    const uint64_t next = to - segment_data_start_;
    // The cluster found after the damage is added only when neither the list nor the new index has
    // it already.
    if (to < end && std::find(listed.begin(), listed.end(), next) == listed.end() &&
        std::find(cluster_index_.begin(), cluster_index_.end(), next) == cluster_index_.end())
      cluster_index_.push_back(next);
  }
}

// Records a damaged stretch that runs from `from` to the next cluster found past it, together with
// the timecodes of the clusters on each side when they can be read. It returns where reading goes
// on, which is end when no cluster follows.
uint64_t CSegmentParser::NoteLost(uint64_t from, uint32_t unknown_id, std::optional<uint64_t> last_cluster,
                                  uint64_t end) {
  LostStretch lost;
  lost.from = from;
  // The search starts one byte on, so a damaged cluster at `from` is not found again.
  lost.to = FindClusterFrom(from + 1, end);
  lost.unknown_id = unknown_id;
  if (last_cluster) {
    lost.time_before = ClusterTimeAt(*last_cluster, end);
    lost.cluster_before = last_cluster;
  }
  if (lost.to < end) lost.time_after = ClusterTimeAt(lost.to, end);
  lost_.push_back(lost);
  return lost.to;
}

// Looks for the next cluster from `from` by a fixed four-byte pattern. A match counts only when
// one of its first two children, after CRC32 or Void, is a ClusterTimecode of 1 to 8 bytes. It
// returns end when none is found.
uint64_t CSegmentParser::FindClusterFrom(uint64_t from, uint64_t end) {
  // The ID is looked for in pieces that overlap by its length less one byte.
  constexpr size_t kPiece = 64 * 1024;
  std::vector<uint8_t> piece(kPiece);
  for (uint64_t at = from; at + 4 <= end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, end - at));
    file_.setFilePointer(static_cast<int64_t>(at));
    const size_t got = file_.read(piece.data(), want);
    // Fewer than four bytes cannot hold the pattern.
    if (got < 4) break;
    for (size_t i = 0; i + 4 <= got; ++i) {
      if (piece[i] != 0x1F || piece[i + 1] != 0x43 || piece[i + 2] != 0xB6 || piece[i + 3] != 0x75) continue;
      uint32_t id = 0, child = 0;
      uint64_t size = 0, data = 0, child_size = 0, child_data = 0;
      if (!ReadHead(file_, at + i, end, id, size, data)) continue;
      for (int k = 0; k < 2 && ReadHead(file_, data, end, child, child_size, child_data); ++k) {
        if (child == ids::kClusterTimecode && child_size >= 1 && child_size <= 8) return at + i;
        if ((child != ids::kCRC32 && child != ids::kVoid) || child_size > end - child_data) break;
        data = child_data + child_size;
      }
    }
    if (got < want) break;
    // Stepping back three bytes lets a pattern that spans two pieces be seen: a full 65536-byte
    // piece at 0 is followed by one at 65533.
    at += got - 3;
  }
  return end;
}

// Reads the cluster's head, then looks at up to three children for a ClusterTimecode. It returns
// that value in nanoseconds, or nullopt when none is readable.
std::optional<uint64_t> CSegmentParser::ClusterTimeAt(uint64_t position, uint64_t end) {
  uint32_t id = 0;
  uint64_t size = 0, data = 0;
  if (!ReadHead(file_, position, end, id, size, data)) return std::nullopt;
  for (int k = 0; k < 3 && ReadHead(file_, data, end, id, size, data); ++k) {
    if (id == ids::kClusterTimecode && size >= 1 && size <= 8 && size <= end - data) {
      uint8_t b[8];
      file_.setFilePointer(static_cast<int64_t>(data));
      if (file_.read(b, static_cast<size_t>(size)) != size) return std::nullopt;
      uint64_t v = 0;
      // The timecode is read big-endian: the bytes 0x03 0xE8 give 1000, which with a scale of
      // 1000000 becomes 1000000000 ns.
      for (uint64_t i = 0; i < size; ++i) v = v << 8 | b[i];
      return BlockTimeNs(v, 0, timecode_scale_);
    }
    if (size == ~uint64_t{0} || size > end - data) break;
    // data first held the child's data start; adding the child's size moves it to the next child's
    // head.
    data += size;
  }
  return std::nullopt;
}

// Indexes every TrackEntry under each Tracks by its type; entries without a type are left out. The
// multimap keeps entries of the same type in file order.
void CSegmentParser::BuildTrackIndex() {
  for (const auto& child : root_.Children()) {
    if (!(child->Id() == ids::kTracks)) continue;
    for (const auto& entry : child->Children()) {
      if (!(entry->Id() == ids::kTrackEntry)) continue;
      const ElementValue* type = entry->GetValue(ids::kTrackType);
      if (type == nullptr) continue;
      track_index_.emplace(std::get<uint8_t>(*type), entry.get());
    }
  }
}

// Returns the number of the first enabled entry of this type whose forced or default flag is set.
// Failing that, it falls back to the first entry of the type, and returns -1 when there is none or
// that entry has no number. entry is set to the chosen container.
int64_t CSegmentParser::SelectDefaultTrack(uint8_t track_type, const ElementContainer*& entry) const {
  auto [first, last] = track_index_.equal_range(track_type);
  entry = nullptr;
  if (first == last) return -1;
  for (auto it = first; it != last; ++it) {
    const ElementContainer* e = it->second;
    entry = e;
    const ElementValue* enabled = e->GetValue(ids::kFlagEnabled);
    // Only an explicit FlagEnabled of 0 skips an entry; a missing flag counts as enabled.
    if (enabled != nullptr && std::get_if<uint64_t>(enabled) && std::get<uint64_t>(*enabled) == 0) continue;
    const ElementValue* number = e->GetValue(ids::kTrackNumber);
    if (number == nullptr) continue;
    const uint64_t forced = GetUInt64(e, ids::kFlagForced, 0);
    const uint64_t def = GetUInt64(e, ids::kFlagDefault, 0);
    if (forced != 0 || def != 0) return static_cast<int64_t>(std::get<uint64_t>(*number));
  }
  // When no entry qualifies, the first entry of the type is chosen even if it is disabled: with
  // tracks A and B of one type and neither flagged, A is chosen.
  entry = first->second;
  const ElementValue* number = entry->GetValue(ids::kTrackNumber);
  if (number == nullptr) return -1;
  return static_cast<int64_t>(std::get<uint64_t>(*number));
}

// Sets entry to the first match in type order and leaves it unchanged when no track has that
// number, so callers must set it first.
void CSegmentParser::FindTrackEntry(uint64_t track_number, const ElementContainer*& entry) const {
  for (const auto& [type, e] : track_index_) {
    const ElementValue* number = e->GetValue(ids::kTrackNumber);
    if (number != nullptr && std::get<uint64_t>(*number) == track_number) {
      entry = e;
      return;
    }
  }
}

std::unique_ptr<BlockReadHelper> CSegmentParser::CreateTrackReader(uint64_t track_number,
                                                                   std::unique_ptr<FrameHandlerBase> handler,
                                                                   bool unlimited_scan) {
  // The reader starts at the first cluster the passes found.
  file_.setFilePointer(static_cast<int64_t>(first_cluster_position_));
  return std::make_unique<BlockReadHelper>(stream_, segment_.get(), file_, file_size_, cluster_index_,
                                           track_number, segment_data_start_, timecode_scale_,
                                           std::move(handler), unlimited_scan);
}

uint16_t CSegmentParser::LookupLanguageCode(const std::u16string& t) const {
  if (t.size() < 3) return 0;
  // Only the low 8 bits of the first three units are used, packed as in the constructor. Any
  // further units are ignored, so a longer text matches on its first three; an unknown code gives
  // 0.
  const uint32_t key = (uint32_t(t[0] & 0xFF) << 16) | (uint32_t(t[1] & 0xFF) << 8) | (t[2] & 0xFF);
  auto it = languages_.find(key);
  return it == languages_.end() ? 0 : it->second;
}

}  // namespace koa::mkv
