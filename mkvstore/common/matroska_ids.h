// The Matroska element IDs: one table, used by the reader, the writer and the tools alike. Each ID
// is written as it appears in a file, with its length marker bits (so 0x1A45DFA3 is the 4-byte ID
// of the EBML header), and named as the Matroska format names the element. Where later
// editions of the format renamed an element, the name here is the one libmatroska and this
// library's interfaces use, and the comment gives the newer one.
#pragma once

#include <cstdint>

namespace koa::mkv::ids {

// EBML header.
inline constexpr uint32_t kEBML = 0x1A45DFA3;  // the EBML header
// Two-byte IDs: a first byte from 0x40 to 0x7F (leading bits 01) marks length two, as 0x80 and up
// marks one, 0x20 to 0x3F three and 0x10 to 0x1F four.
inline constexpr uint32_t kEBMLVersion = 0x4286;
inline constexpr uint32_t kEBMLReadVersion = 0x42F7;
// The longest ID in bytes a reader must accept; every ID in this table fits in the four bytes a
// uint32_t holds.
inline constexpr uint32_t kEBMLMaxIDLength = 0x42F2;
inline constexpr uint32_t kEBMLMaxSizeLength = 0x42F3;
// DocType names the document type, "matroska" for this format; DocTypeVersion and
// DocTypeReadVersion give the version written and the lowest version a reader needs.
inline constexpr uint32_t kDocType = 0x4282;
inline constexpr uint32_t kDocTypeVersion = 0x4287;
inline constexpr uint32_t kDocTypeReadVersion = 0x4285;

// Global elements: they may stand in any master.
inline constexpr uint32_t kVoid = 0xEC;
// When present, a CRC-32 element is the first child of its master and covers the data of the
// siblings that follow it.
inline constexpr uint32_t kCRC32 = 0xBF;  // CRC-32

// Segment and its top-level children.
inline constexpr uint32_t kSegment = 0x18538067;
// Every ID in this group, like Segment and EBML, is four bytes long, its first byte lying between
// 0x10 and 0x1F.
inline constexpr uint32_t kSeekHead = 0x114D9B74;
inline constexpr uint32_t kInfo = 0x1549A966;
inline constexpr uint32_t kTracks = 0x1654AE6B;
// A Cluster holds the blocks of a span of time, each timed relative to its ClusterTimecode; Cues
// index keyframe positions for seeking.
inline constexpr uint32_t kCluster = 0x1F43B675;
inline constexpr uint32_t kCues = 0x1C53BB6B;
inline constexpr uint32_t kAttachments = 0x1941A469;
inline constexpr uint32_t kChapters = 0x1043A770;
inline constexpr uint32_t kTags = 0x1254C367;

// SeekHead.
inline constexpr uint32_t kSeek = 0x4DBB;
inline constexpr uint32_t kSeekID = 0x53AB;
// SeekPosition is the byte offset of the element named by SeekID, counted from the start of the
// Segment's data and not from the file start; SeekID holds the target's ID bytes as binary.
inline constexpr uint32_t kSeekPosition = 0x53AC;

// Info.
inline constexpr uint32_t kSegmentUID = 0x73A4;
// Prev and Next UID and filename link the segments of a split file; these UIDs, like SegmentUID,
// are 128-bit values.
inline constexpr uint32_t kSegmentFilename = 0x7384;
inline constexpr uint32_t kPrevUID = 0x3CB923;
inline constexpr uint32_t kPrevFilename = 0x3C83AB;
inline constexpr uint32_t kNextUID = 0x3EB923;
inline constexpr uint32_t kNextFilename = 0x3E83BB;
inline constexpr uint32_t kSegmentFamily = 0x4444;
inline constexpr uint32_t kChapterTranslate = 0x6924;
inline constexpr uint32_t kChapterTranslateEditionUID = 0x69FC;
inline constexpr uint32_t kChapterTranslateCodec = 0x69BF;
inline constexpr uint32_t kChapterTranslateID = 0x69A5;
// Cluster and block timestamps and Duration are counted in units of this many nanoseconds; the
// default of 1,000,000 makes one unit a millisecond.
inline constexpr uint32_t kTimecodeScale = 0x2AD7B1;  // TimestampScale in later editions of the format
// Duration is a float in TimecodeScale units, so 90000.0 at the default scale is 90 seconds.
inline constexpr uint32_t kDuration = 0x4489;
inline constexpr uint32_t kDateUTC = 0x4461;
inline constexpr uint32_t kTitle = 0x7BA9;
inline constexpr uint32_t kMuxingApp = 0x4D80;
inline constexpr uint32_t kWritingApp = 0x5741;

// Cluster.
inline constexpr uint32_t kClusterTimecode = 0xE7;  // Timestamp in later editions of the format
// The cluster timestamp is absolute; a block's own timestamp is a signed 16-bit offset from it, so
// at the default scale one cluster's blocks lie within about 32.7 s either side of it.
inline constexpr uint32_t kSilentTracks = 0x5854;
inline constexpr uint32_t kClusterPosition = 0xA7;
inline constexpr uint32_t kPrevSize = 0xAB;
inline constexpr uint32_t kEncryptedBlock = 0xAF;
// A SimpleBlock carries the track number, its relative timestamp and flags, among them the
// keyframe bit, in its own header; a Block inside a BlockGroup has the same header without that
// bit and takes its duration and references from sibling elements.
inline constexpr uint32_t kSimpleBlock = 0xA3;
inline constexpr uint32_t kBlockGroup = 0xA0;
inline constexpr uint32_t kBlock = 0xA1;
inline constexpr uint32_t kBlockVirtual = 0xA2;
inline constexpr uint32_t kBlockAdditions = 0x75A1;
inline constexpr uint32_t kBlockMore = 0xA6;
inline constexpr uint32_t kBlockDuration = 0x9B;
inline constexpr uint32_t kDiscardPadding = 0x75A2;
inline constexpr uint32_t kReferencePriority = 0xFA;
// A BlockGroup with no ReferenceBlock is a keyframe; each ReferenceBlock holds the signed
// timestamp offset of a frame this one depends on.
inline constexpr uint32_t kReferenceBlock = 0xFB;
inline constexpr uint32_t kReferenceVirtual = 0xFD;
inline constexpr uint32_t kCodecState = 0xA4;
inline constexpr uint32_t kSlices = 0x8E;
inline constexpr uint32_t kTimeSlice = 0xE8;
inline constexpr uint32_t kReferenceFrame = 0xC8;

// Tracks.
inline constexpr uint32_t kTrackEntry = 0xAE;
inline constexpr uint32_t kTrackNumber = 0xD7;
inline constexpr uint32_t kTrackUID = 0x73C5;
// TrackType 1 is video, 2 audio and 0x11 subtitle; blocks name their track by TrackNumber, tags by
// TrackUID.
inline constexpr uint32_t kTrackType = 0x83;
inline constexpr uint32_t kFlagEnabled = 0xB9;
inline constexpr uint32_t kFlagDefault = 0x88;
inline constexpr uint32_t kFlagForced = 0x55AA;
inline constexpr uint32_t kFlagLacing = 0x9C;
inline constexpr uint32_t kMinCache = 0x6DE7;
inline constexpr uint32_t kMaxCache = 0x6DF8;
// DefaultDuration is in nanoseconds whatever TimecodeScale is: 40,000,000 gives 25 frames per
// second through mkv_logic's FrameRateFromDuration (1e6 / 40000).
inline constexpr uint32_t kDefaultDuration = 0x23E383;
inline constexpr uint32_t kTrackTimecodeScale = 0x23314F;
inline constexpr uint32_t kMaxBlockAdditionID = 0x55EE;
inline constexpr uint32_t kSeekPreRoll = 0x56BB;
inline constexpr uint32_t kBlockAdditionMapping = 0x41E4;
inline constexpr uint32_t kName = 0x536E;
// Language holds three ISO 639-2 letters, "eng" when absent; common/languages.h maps them to and
// from two-letter codes.
inline constexpr uint32_t kLanguage = 0x22B59C;
// CodecID is a string such as "A_MS/ACM", for which CodecPrivate holds a whole WAVEFORMATEX that
// AudioTrackDescription::BuildAcmHeader reads.
inline constexpr uint32_t kCodecID = 0x86;
inline constexpr uint32_t kCodecPrivate = 0x63A2;
inline constexpr uint32_t kCodecName = 0x258688;
inline constexpr uint32_t kCodecSettings = 0x3A9697;
inline constexpr uint32_t kCodecInfoURL = 0x3B4040;
inline constexpr uint32_t kCodecDownloadURL = 0x26B240;
inline constexpr uint32_t kCodecDecodeAll = 0xAA;
inline constexpr uint32_t kTrackOverlay = 0x6FAB;
inline constexpr uint32_t kTrackTranslate = 0x6624;
inline constexpr uint32_t kVideo = 0xE0;
inline constexpr uint32_t kFlagInterlaced = 0x9A;
inline constexpr uint32_t kStereoMode = 0x53B8;
inline constexpr uint32_t kOldStereoMode = 0x53B9;
inline constexpr uint32_t kPixelWidth = 0xB0;
inline constexpr uint32_t kPixelHeight = 0xBA;
inline constexpr uint32_t kPixelCropBottom = 0x54AA;
inline constexpr uint32_t kPixelCropTop = 0x54BB;
inline constexpr uint32_t kPixelCropLeft = 0x54CC;
inline constexpr uint32_t kPixelCropRight = 0x54DD;
// DisplayWidth and DisplayHeight default to the pixel size; mkv_logic's AspectRatio reduces them
// by their greatest common divisor, so 1920 by 1080 gives 16:9.
inline constexpr uint32_t kDisplayWidth = 0x54B0;
inline constexpr uint32_t kDisplayHeight = 0x54BA;
inline constexpr uint32_t kDisplayUnit = 0x54B2;
inline constexpr uint32_t kAspectRatioType = 0x54B3;
inline constexpr uint32_t kColourSpace = 0x2EB524;
inline constexpr uint32_t kGammaValue = 0x2FB523;
inline constexpr uint32_t kFrameRate = 0x2383E3;
inline constexpr uint32_t kColour = 0x55B0;
inline constexpr uint32_t kMasteringMetadata = 0x55D0;
inline constexpr uint32_t kProjection = 0x7670;
inline constexpr uint32_t kAudio = 0xE1;
// SamplingFrequency and OutputSamplingFrequency are floats in Hz, 8000 when absent; the output
// rate differs for codecs such as HE-AAC that double the coded rate.
inline constexpr uint32_t kSamplingFrequency = 0xB5;
inline constexpr uint32_t kOutputSamplingFrequency = 0x78B5;
// Channels defaults to 1; BitDepth holds bits per sample, and AudioTrackDescription::BitDepth
// takes 0 or below as 16.
inline constexpr uint32_t kChannels = 0x9F;
inline constexpr uint32_t kChannelPositions = 0x7D7B;
inline constexpr uint32_t kBitDepth = 0x6264;
inline constexpr uint32_t kTrackOperation = 0xE2;
inline constexpr uint32_t kTrackCombinePlanes = 0xE3;
inline constexpr uint32_t kTrackPlane = 0xE4;
inline constexpr uint32_t kTrackJoinBlocks = 0xE9;
inline constexpr uint32_t kContentEncodings = 0x6D80;
inline constexpr uint32_t kContentEncoding = 0x6240;
inline constexpr uint32_t kContentEncodingOrder = 0x5031;
inline constexpr uint32_t kContentEncodingScope = 0x5032;
inline constexpr uint32_t kContentEncodingType = 0x5033;
// An encoding of type 0 compresses and of type 1 encrypts; Order numbers several encodings, which
// are undone from the highest number down.
inline constexpr uint32_t kContentCompression = 0x5034;
inline constexpr uint32_t kContentCompAlgo = 0x4254;
inline constexpr uint32_t kContentCompSettings = 0x4255;
inline constexpr uint32_t kContentEncryption = 0x5035;
inline constexpr uint32_t kContentEncAlgo = 0x47E1;
inline constexpr uint32_t kContentEncKeyID = 0x47E2;
inline constexpr uint32_t kContentEncAESSettings = 0x47E7;
inline constexpr uint32_t kContentSignature = 0x47E3;
inline constexpr uint32_t kContentSigKeyID = 0x47E4;
inline constexpr uint32_t kContentSigAlgo = 0x47E5;
inline constexpr uint32_t kContentSigHashAlgo = 0x47E6;

// Cues.
inline constexpr uint32_t kCuePoint = 0xBB;
// Each CuePoint pairs a CueTime, in TimecodeScale units, with CueTrackPositions that locate that
// time's keyframe for a track.
inline constexpr uint32_t kCueTime = 0xB3;
inline constexpr uint32_t kCueTrackPositions = 0xB7;
inline constexpr uint32_t kCueTrack = 0xF7;
// CueClusterPosition, like SeekPosition, counts from the start of the Segment's data.
inline constexpr uint32_t kCueClusterPosition = 0xF1;
inline constexpr uint32_t kCueBlockNumber = 0x5378;
inline constexpr uint32_t kCueCodecState = 0xEA;
inline constexpr uint32_t kCueReference = 0xDB;
inline constexpr uint32_t kCueRefTime = 0x96;
inline constexpr uint32_t kCueRefCluster = 0x97;
inline constexpr uint32_t kCueRefNumber = 0x535F;
inline constexpr uint32_t kCueRefCodecState = 0xEB;

// Attachments.
inline constexpr uint32_t kAttachedFile = 0x61A7;
inline constexpr uint32_t kFileDescription = 0x467E;
inline constexpr uint32_t kFileName = 0x466E;
inline constexpr uint32_t kFileMimeType = 0x4660;
inline constexpr uint32_t kFileUID = 0x46AE;
inline constexpr uint32_t kFileData = 0x465C;

// Chapters.
inline constexpr uint32_t kEditionEntry = 0x45B9;
inline constexpr uint32_t kEditionUID = 0x45BC;
inline constexpr uint32_t kEditionFlagHidden = 0x45BD;
inline constexpr uint32_t kEditionFlagDefault = 0x45DB;
inline constexpr uint32_t kEditionFlagOrdered = 0x45DD;
inline constexpr uint32_t kEditionDisplay = 0x4520;
inline constexpr uint32_t kChapterAtom = 0xB6;
inline constexpr uint32_t kChapterUID = 0x73C4;
// Chapter start and end are plain nanoseconds, not TimecodeScale units: a ChapterTimeStart of
// 5,000,000,000 is 5 s at any scale.
inline constexpr uint32_t kChapterTimeStart = 0x91;
inline constexpr uint32_t kChapterTimeEnd = 0x92;
inline constexpr uint32_t kChapterFlagHidden = 0x98;
inline constexpr uint32_t kChapterFlagEnabled = 0x4598;
inline constexpr uint32_t kChapterSegmentUID = 0x6E67;
inline constexpr uint32_t kChapterSegmentEditionUID = 0x6EBC;
inline constexpr uint32_t kChapterPhysicalEquiv = 0x63C3;
inline constexpr uint32_t kChapterTrack = 0x8F;
inline constexpr uint32_t kChapterTrackNumber = 0x89;
// A chapter may carry several ChapterDisplay elements, each holding a title string with its
// languages.
inline constexpr uint32_t kChapterDisplay = 0x80;
inline constexpr uint32_t kChapString = 0x85;
inline constexpr uint32_t kChapLanguage = 0x437C;
inline constexpr uint32_t kChapCountry = 0x437E;
inline constexpr uint32_t kChapProcess = 0x6944;
inline constexpr uint32_t kChapProcessCodecID = 0x6955;
inline constexpr uint32_t kChapProcessPrivate = 0x450D;
inline constexpr uint32_t kChapProcessCommand = 0x6911;
inline constexpr uint32_t kChapProcessTime = 0x6922;
inline constexpr uint32_t kChapProcessData = 0x6933;

// Tags.
inline constexpr uint32_t kTag = 0x7373;
inline constexpr uint32_t kTargets = 0x63C0;
// TargetTypeValue ranks the target level: 50, the default, for a whole movie or album, 30 for a
// chapter or track.
inline constexpr uint32_t kTargetTypeValue = 0x68CA;
inline constexpr uint32_t kTargetType = 0x63CA;
// A TagTrackUID of 0 applies the tag to every track of the segment.
inline constexpr uint32_t kTagTrackUID = 0x63C5;
inline constexpr uint32_t kTagEditionUID = 0x63C9;
inline constexpr uint32_t kTagChapterUID = 0x63C4;
inline constexpr uint32_t kTagAttachmentUID = 0x63C6;
inline constexpr uint32_t kSimpleTag = 0x67C8;
inline constexpr uint32_t kTagName = 0x45A3;
inline constexpr uint32_t kTagLanguage = 0x447A;
inline constexpr uint32_t kTagDefault = 0x44B4;
// TagString holds UTF-8 text and TagBinary raw bytes; a SimpleTag carries one of the two and may
// nest further SimpleTags.
inline constexpr uint32_t kTagString = 0x4487;
inline constexpr uint32_t kTagBinary = 0x4485;

}  // namespace koa::mkv::ids
