// The Matroska file object through COM: identity and errors, opening, properties and parameters,
// format objects, settings text and chapters.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <pugixml.hpp>
#include <thread>

#include "common/media.h"
#include "mkvstore/tests/support.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"

#if defined(__SANITIZE_ADDRESS__)
// Only sanitizer builds define this; the allocation watching below is compiled in only then, and
// elsewhere LargestAllocation just runs its callback and reports nothing.
#define KOA_WATCH_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOA_WATCH_ALLOCATIONS 1
#endif
#endif
#ifdef KOA_WATCH_ALLOCATIONS
// The sanitizer runtime's allocation hooks (not every compiler ships their header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                                         void (*on_free)(const volatile void*));
#endif

using namespace koa::mkvtest;
using koa::com::Bstr;
using koa::com::ComPtr;
namespace fs = std::filesystem;

namespace {

constexpr HRESULT kFormatError = static_cast<HRESULT>(0x80040304u);
constexpr HRESULT kInvalidOperation = static_cast<HRESULT>(0x80040307u);
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80040308u);
constexpr HRESULT kMemoryError = static_cast<HRESULT>(0x80040302u);

// The -1 starting value is what comes back if get_Status fails without writing, so a failed call
// can't pass for a closed file (0) or an open one (1).
LONG Status(IMatroskaFile4* f) {
  LONG s = -1;
  f->get_Status(&s);
  return s;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Write(const std::string& name, const std::string& bytes) {
  return TextFile(name, bytes);
}

std::u16string GetParam(IMatroskaFile4* f, const char* name) {
  VARIANT v;
  VariantInit(&v);
  Bstr n{std::string_view(name)};
  f->GetAdditionalParam(n, &v);
  std::u16string s = v.vt == VT_BSTR ? std::u16string(koa::com::BstrView(v.bstrVal)) : u"<none>";
  VariantClear(&v);
  return s;
}

// The variant owns the BSTR, and VariantClear frees it after the call, so the object has to copy
// the text if it wants to keep it.
void SetParam(IMatroskaFile4* f, const char* name, const std::u16string& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = koa::com::BstrFromUtf16(text);
  Bstr n{std::string_view(name)};
  f->SetAdditionalParam(n, v);
  VariantClear(&v);
}

// Before any open, the file type is 1, the seek mode is 0 and all three track numbers are -1.
TEST(MatroskaFile, NewObjectDefaultsAndPuts) {
  auto f = NewFile();
  ASSERT_TRUE(f);
  EXPECT_EQ(Status(f), 0);
  LONG v = 0;
  f->get_FileType(&v);
  EXPECT_EQ(v, 1);
  f->get_SeekMode(&v);
  EXPECT_EQ(v, 0);
  for (auto getter : {&IMatroskaFile4::get_videoTrackNumber, &IMatroskaFile4::get_audioTrackNumber,
                      &IMatroskaFile4::get_dataTrackNumber}) {
    (f.Get()->*getter)(&v);
    EXPECT_EQ(v, -1);
  }
  // The rows run in order against one object, and later rows depend on what earlier ones left
  // behind. SeekMode 5 returns S_OK but the value stays 0. FileType 3 returns S_FALSE and keeps
  // the 2 set just before. Once the video count is 2, track number 7 reads back as 1, while 2 and
  // -4 are kept as given.
  struct Put {
    HRESULT (IMatroskaFile4::*put)(LONG);
    HRESULT (IMatroskaFile4::*get)(LONG*);
    LONG in, expect_hr, expect;
  } puts[] = {
      {&IMatroskaFile4::put_SeekMode, &IMatroskaFile4::get_SeekMode, 5, S_OK, 0},
      {&IMatroskaFile4::put_SeekMode, &IMatroskaFile4::get_SeekMode, 2, S_OK, 2},
      {&IMatroskaFile4::put_FileType, &IMatroskaFile4::get_FileType, 2, S_OK, 2},
      {&IMatroskaFile4::put_FileType, &IMatroskaFile4::get_FileType, 3, S_FALSE, 2},
      {&IMatroskaFile4::put_videoTracksCount, &IMatroskaFile4::get_videoTracksCount, 2, S_OK, 2},
      {&IMatroskaFile4::put_videoTrackNumber, &IMatroskaFile4::get_videoTrackNumber, 7, S_OK, 1},
      {&IMatroskaFile4::put_videoTrackNumber, &IMatroskaFile4::get_videoTrackNumber, 2, S_OK, 2},
      {&IMatroskaFile4::put_videoTrackNumber, &IMatroskaFile4::get_videoTrackNumber, -4, S_OK, -4},
  };
  for (const Put& p : puts) {
    // The input value is streamed into failure messages so the failing row can be identified.
    EXPECT_EQ((f.Get()->*p.put)(p.in), p.expect_hr) << p.in;
    (f.Get()->*p.get)(&v);
    EXPECT_EQ(v, p.expect) << p.in;
  }
  // The sentinel 7 shows that get_CompressedAudio reports success without writing its output.
  VARIANT_BOOL b = 7;
  EXPECT_EQ(f->get_CompressedAudio(&b), S_OK);
  EXPECT_EQ(b, 7);  // left unwritten
  EXPECT_EQ(f->get_VideoFrameTrasformFilter(nullptr), S_FALSE);
  // CloseFile on an already closed object still succeeds, so repeated or unconditional closes need
  // no guard.
  EXPECT_EQ(f->CloseFile(), S_OK);
  EXPECT_EQ(f->CloseFile(), S_OK);
}

// The versioned ProgID and the one without a version resolve to the same class, and one instance
// answers for every interface in the list below.
TEST(MatroskaFile, RegisteredUnderBothProgIds) {
  RegisterServers();
  EXPECT_EQ(koa::com::ProgIdOf(CLSID_CMatroskaFile3), "KoaMkvStore.MatroskaFile3.1");
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"KoaMkvStore.MatroskaFile3", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_CMatroskaFile3);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(koa::com::CreateInstanceByName("KoaMkvStore.MatroskaFile3.1", IID_IUnknown, unk.PutVoid()), S_OK);
  for (const IID* iid :
       {&IKOAVideoFileTemplate::iid, &IMatroskaFile3::iid, &IMatroskaFile4::iid, &IID_IDispatch,
        &IID_IConnectionPointContainer, &IID_ISupportErrorInfo, &IID_IProvideClassInfo2}) {
    ComPtr<IUnknown> p;
    EXPECT_EQ(unk->QueryInterface(*iid, p.PutVoid()), S_OK);
  }
}

TEST(MatroskaFile, ErrorInfoCarriesTextSourceAndInterface) {
  auto f = NewFile();
  // Seek on a file that was never opened fails, and the failure leaves thread error info holding
  // the text, the ProgID as source, and IMatroskaFile4 as the interface.
  EXPECT_EQ(f->Seek(1000), kInvalidOperation);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  Bstr text, source;
  GUID guid{};
  info->GetDescription(text.Put());
  info->GetSource(source.Put());
  info->GetGUID(&guid);
  EXPECT_EQ(text.Utf8(), "Invalid operation.");
  EXPECT_EQ(source.Utf8(), "KoaMkvStore.MatroskaFile3.1");
  EXPECT_EQ(guid, IMatroskaFile4::iid);
  ComPtr<ISupportErrorInfo> support = f.As<ISupportErrorInfo>();
  ASSERT_TRUE(support);
  // Only IMatroskaFile4 claims error info. The older interfaces return S_FALSE even though they
  // are the same object.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IMatroskaFile4::iid), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IMatroskaFile3::iid), S_FALSE);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IKOAVideoFileTemplate::iid), S_FALSE);
}

#ifdef KOA_WATCH_ALLOCATIONS
// Records the largest size seen by the malloc hook. Hooks can fire on any thread, so it is atomic.
std::atomic<size_t> largest_allocation{0};
void OnAllocation(const volatile void*, size_t size) {
  size_t seen = largest_allocation.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `seen` when it fails, so the loop stops once the stored maximum
  // is at least `size`, even if other threads raise it in between. Relaxed order is enough because
  // only the final maximum is read, after `run` returns.
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
void OnRelease(const volatile void*) {}
#endif

// The largest single allocation made while `run` ran; nothing where allocations cannot be watched.
std::optional<size_t> LargestAllocation(const std::function<void()>& run) {
#ifdef KOA_WATCH_ALLOCATIONS
  // The static means the hooks are installed at most once per process. A zero return leaves
  // `installed` false, and every call then reports nullopt instead of a maximum that was never
  // tracked.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease) != 0;
  // Resetting before `run` keeps one measurement's peak from leaking into the next.
  largest_allocation = 0;
  run();
  if (installed) return largest_allocation.load();
  return std::nullopt;
#else
  run();
  return std::nullopt;
#endif
}

// An EBML element: ID bytes, the size as an 8-byte EBML number (so any size can be written, the
// unknown size 2^56-1 as well) and the data.
std::string Element(const std::string& id, uint64_t size, const std::string& data) {
  std::string e = id;
  // The 0x01 marker byte followed by seven size bytes, most significant first (shift 48 down to
  // 0), is the 8-byte EBML length form. For example, size 8 is written as 01 00 00 00 00 00 00 08,
  // and 2^56-1 as 01 followed by seven FF bytes.
  e += '\x01';
  for (int shift = 48; shift >= 0; shift -= 8) e += static_cast<char>((size >> shift) & 0xFF);
  return e + data;
}

TEST(MatroskaFile, OpenFailuresAreFormatErrors) {
  const std::string good = Bytes(H264Pcm());
  std::string doctype = good;
  // Changing only the first letter of the doctype checks that the match is case-sensitive.
  const size_t at = doctype.find("matroska");
  ASSERT_NE(at, std::string::npos);
  doctype[at] = 'M';
  // The EBML header alone: the segment never comes.
  const size_t segment = good.find("\x18\x53\x80\x67");
  ASSERT_NE(segment, std::string::npos);
  // Each case must fail as a format error: wrong magic, a wrong doctype, a header with nothing
  // after it, two bytes, and a path that does not exist.
  const std::string cases[] = {
      Write("bad-magic.mkv", "RIFF" + good.substr(4)),
      Write("bad-doctype.mkv", doctype),
      Write("no-segment.mkv", good.substr(0, segment)),
      Write("short.mkv", "\x1A\x45"),
      (fs::path(BuildDir()) / "mkvcom-fixtures" / "missing.mkv").string(),
  };
  auto f = NewFile();
  for (const std::string& path : cases) {
    EXPECT_EQ(Open(f, path), kFormatError) << path;
    // A failed open must leave the object closed (status 0) so it can be reused for the next case.
    EXPECT_EQ(Status(f), 0) << path;
  }
  // Settings text that does not parse as XML makes an otherwise good file fail to open.
  SetParam(f, "MediaFileSettingsXML", u"this is not XML");
  EXPECT_EQ(Open(f, H264Pcm()), kFormatError);
  EXPECT_EQ(Status(f), 0);
  // The failed open used up the text: the next open measures for itself.
  EXPECT_EQ(Open(f, H264Pcm()), S_OK);
  EXPECT_EQ(Status(f), 1);
  EXPECT_EQ(f->CloseFile(), S_OK);
  EXPECT_EQ(f->CloseFile(), S_OK);
}

// Every size in the EBML header is checked against the file before it is read: a size that runs past
// the end is a file of another kind, found without allocating what the size claims.
TEST(MatroskaFile, DamagedHeaderSizesAreRefusedUnread) {
  const std::string good = Bytes(H264Pcm());
  const size_t segment = good.find("\x18\x53\x80\x67");
  ASSERT_NE(segment, std::string::npos);
  const std::string body = good.substr(segment);
  const std::string kHead = "\x1A\x45\xDF\xA3", kDocType = "\x42\x82", kVoid = "\xEC";
  const std::string version = "\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08";
  const std::string reading = "\x42\x87\x81\x04\x42\x85\x81\x02";
  constexpr uint64_t kLarge = 64ull << 20;  // far beyond the file (about 100 kB)
  constexpr uint64_t kUnknown = (1ull << 56) - 1;
  // Builds a header whose size matches its children exactly.
  auto head = [&](const std::string& children) { return Element(kHead, children.size(), children); };
  // A header whose sizes all claim `claim` more bytes than it holds.
  auto claiming = [&](const std::string& children, uint64_t claim) {
    // The unknown size is written as is, not added to. Any other claim makes the header size equal
    // the children plus `claim`, so it agrees with an oversized child inside it. In
    // "doctype-past-end", the doctype claims kLarge but holds 8 bytes, so the header claims kLarge
    // - 8 extra.
    return Element(kHead, claim == kUnknown ? kUnknown : children.size() + claim, children);
  };
  // A well-formed header body: the version fields, an 8-byte "matroska" doctype, then the reading
  // fields. Every case except "webm" builds on it or cuts it.
  const std::string matroska = version + Element(kDocType, 8, "matroska") + reading;
  struct Case {
    const char* name;
    std::string bytes;
    bool opens, matroska;
  } cases[] = {
      {"matroska", head(matroska) + body, true, true},
      {"webm", head(version + Element(kDocType, 4, "webm") + reading) + body, true, false},
      {"doctype-past-end", claiming(version + Element(kDocType, kLarge, "matroska"), kLarge - 8) + body,
       false, false},
      {"doctype-2^56-2", claiming(version + Element(kDocType, kUnknown - 1, "matroska"), kUnknown) + body,
       false, false},
      {"doctype-2^56-1", claiming(version + Element(kDocType, kUnknown, "matroska"), kUnknown) + body, false,
       false},
      {"void-past-end", claiming(matroska + Element(kVoid, kLarge, ""), kLarge) + body, false, false},
      {"head-past-end", claiming(matroska, kLarge) + body, false, false},
      {"cut-in-doctype", head(matroska).substr(0, 4 + 8 + version.size() + 2 + 8 + 4), false, false},
  };
  auto f = NewFile();
  for (const Case& c : cases) {
    const std::string path = Write(std::string("header-") + c.name + ".mkv", c.bytes);
    HRESULT opened = E_FAIL;
    // Allocation is measured during Open and separately during IsMatroskaFile, so each path is
    // bounded on its own.
    const std::optional<size_t> open_peak = LargestAllocation([&] { opened = Open(f, path); });
    EXPECT_EQ(opened, c.opens ? S_OK : kFormatError) << c.name;
    EXPECT_EQ(Status(f), c.opens ? 1 : 0) << c.name;
    // Closing between cases lets a successful open in one row start the next row from a closed
    // object.
    f->CloseFile();
    VARIANT_BOOL is = VARIANT_TRUE;
    Bstr name{std::string_view(path)};
    const std::optional<size_t> probe_peak =
        LargestAllocation([&] { EXPECT_EQ(f->IsMatroskaFile(name, &is), S_OK) << c.name; });
    EXPECT_EQ(is, c.matroska ? VARIANT_TRUE : VARIANT_FALSE) << c.name;
    // Only failing opens are bounded. A good file may allocate freely, but a refused one must stay
    // under 8 MiB while its sizes claim 64 MiB or up to 2^56-1 bytes.
    if (!c.opens && open_peak) {
      EXPECT_LT(*open_peak, size_t{8} << 20) << c.name;
    }
    if (probe_peak) {
      EXPECT_LT(*probe_peak, size_t{8} << 20) << c.name;
    }
  }
}

// The reference file has one video and one audio track, and each is reported as track 0 of its
// kind.
TEST(MatroskaFile, OpenReportsTracksTypesAndLanguage) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, H264Pcm()), S_OK);
  LONG v = 0;
  f->get_videoTracksCount(&v);
  EXPECT_EQ(v, 1);
  f->get_videoTrackNumber(&v);
  EXPECT_EQ(v, 0);
  f->get_audioTracksCount(&v);
  EXPECT_EQ(v, 1);
  f->get_audioTrackNumber(&v);
  EXPECT_EQ(v, 0);
  f->get_FileType(&v);
  EXPECT_EQ(v, 1);
  double d = 0;
  f->get_videoDuration(&d);
  // The duration is compared with a tolerance of 50 around 4000.
  EXPECT_NEAR(d, 4000, 50);
  // Counts put while reading change nothing.
  f->put_audioTracksCount(5);
  f->get_audioTracksCount(&v);
  EXPECT_EQ(v, 1);

  // Opening a second file without CloseFile replaces the first. The WebM file switches the type to
  // 2, and closing puts it back to 1.
  ASSERT_EQ(Open(f, WebmFile()), S_OK);
  f->get_FileType(&v);
  EXPECT_EQ(v, 2);
  f->CloseFile();
  f->get_FileType(&v);
  EXPECT_EQ(v, 1);

  VARIANT_BOOL r = 0;
  Bstr webm{std::string_view(WebmFile())}, mkv{std::string_view(H264Pcm())},
      none{std::string_view("/nonexistent")};
  // IsMatroskaFile returns S_OK whether or not the file qualifies or exists, so the answer is only
  // in the flag. It also accepts a null flag pointer.
  EXPECT_EQ(f->IsMatroskaFile(webm, &r), S_OK);
  EXPECT_EQ(r, VARIANT_FALSE);
  EXPECT_EQ(f->IsMatroskaFile(mkv, &r), S_OK);
  EXPECT_EQ(r, VARIANT_TRUE);
  EXPECT_EQ(f->IsMatroskaFile(none, &r), S_OK);
  EXPECT_EQ(r, VARIANT_FALSE);
  EXPECT_EQ(f->IsMatroskaFile(mkv, nullptr), S_OK);

  ASSERT_EQ(Open(f, GermanAudio()), S_OK);
  USHORT code = 0;
  f->get_audioLanguageCode(&code);
  EXPECT_EQ(code, 0x6465);
  f->get_subpictureLanguageCode(&code);
  EXPECT_EQ(code, 0);
}

// While closed with file type 1, there are four video formats and five audio formats on offer.
// Each index returns an object of the matching kind.
TEST(MatroskaFile, OfferedFormats) {
  auto f = NewFile();
  LONG n = 0;
  f->get_availableVideoFormatsCount(&n);
  EXPECT_EQ(n, 4);
  f->get_availableAudioFormatsCount(&n);
  EXPECT_EQ(n, 5);

  ComPtr<IUnknown> unk;
  ASSERT_EQ(f->get_availableVideoFormat(1, unk.Put()), S_OK);
  ComPtr<IKOAVideoFormat> avc = unk.As<IKOAVideoFormat>();
  ASSERT_TRUE(avc);
  EXPECT_TRUE(unk.As<IKOAH264VideoFormat>());
  LONG fcc = 0, codec = 0;
  avc->get_fccHandler(&fcc);
  avc->get_InternalCodecType(&codec);
  EXPECT_EQ(fcc, 0x31435641);
  EXPECT_EQ(codec, 8);
  VARIANT_BOOL apple = 0;
  unk.As<IKOAH264VideoFormat>()->get_AppleCompatible(&apple);
  EXPECT_EQ(apple, VARIANT_TRUE);

  ASSERT_EQ(f->get_availableAudioFormat(0, unk.Put()), S_OK);
  ComPtr<IKOAAudioFormat> pcm = unk.As<IKOAAudioFormat>();
  LONG tag = 0, bitrate = 0, rate = 0;
  pcm->get_FormatTag(&tag);
  pcm->get_Bitrate(&bitrate);
  EXPECT_EQ(tag, 1);
  EXPECT_EQ(bitrate, 0);
  ASSERT_EQ(f->get_availableAudioFormat(2, unk.Put()), S_OK);
  ComPtr<IKOAAudioFormat> mpeg = unk.As<IKOAAudioFormat>();
  mpeg->get_FormatTag(&tag);
  mpeg->get_Bitrate(&bitrate);
  mpeg->get_SampleRate(&rate);
  EXPECT_EQ(tag, 0x50);
  EXPECT_EQ(bitrate, 128000);
  EXPECT_EQ(rate, 44100);
  ASSERT_EQ(f->get_availableAudioFormat(4, unk.Put()), S_OK);
  LONG mode = 0;
  unk.As<IKOAVorbisAudioFormat>()->get_EncodingMode(&mode);
  unk.As<IKOAAudioFormat>()->get_FormatTag(&tag);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(tag, 0x674F);

  // Indexes are checked against the current count: 5 is one past the audio formats, -1 is below
  // zero, and a null output pointer is refused the same way.
  EXPECT_EQ(f->get_availableAudioFormat(5, unk.Put()), kInvalidArgument);
  EXPECT_EQ(f->get_availableVideoFormat(-1, unk.Put()), kInvalidArgument);
  EXPECT_EQ(f->get_availableVideoFormat(0, nullptr), kInvalidArgument);
  // Switching the file type to 2 shrinks the offers, leaving one video format, so audio index 1 is
  // now out of range.
  f->put_FileType(2);
  f->get_availableVideoFormatsCount(&n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(f->get_availableAudioFormat(1, unk.Put()), kInvalidArgument);

  // Format puts: only while closed, never null.
  EXPECT_EQ(f->put_videoFormat(nullptr), kMemoryError);
  ASSERT_EQ(f->get_availableVideoFormat(0, unk.Put()), S_OK);
  EXPECT_EQ(f->put_videoFormat(unk), S_OK);
  ComPtr<IUnknown> none;
  // While closed, get_videoFormat succeeds but hands back nothing. A format is reported only for
  // an open file.
  EXPECT_EQ(f->get_videoFormat(none.Put()), S_OK);
  EXPECT_FALSE(none);  // closed: nothing to report
  ASSERT_EQ(Open(f, H264Pcm()), S_OK);
  // After an open, the same put that succeeded while closed is refused.
  EXPECT_EQ(f->put_videoFormat(unk), kInvalidOperation);
}

// The subpicture palette: the writer's refusals reach the client as errors (with their text), so a
// caller testing SUCCEEDED does not take a palette as set that was not.
TEST(MatroskaFile, RefusedPalettesAreErrors) {
  auto f = NewFile();
  // A data track must exist and be selected before put_dataFormat has anything to apply a palette
  // to.
  ASSERT_EQ(f->put_dataTracksCount(1), S_OK);
  ASSERT_EQ(f->put_dataTrackNumber(0), S_OK);
  ComPtr<ISubpictureData> empty, palette;
  ASSERT_EQ(
      CoCreateInstance(CLSID_CSubpictureData, nullptr, CLSCTX_ALL, ISubpictureData::iid, empty.PutVoid()),
      S_OK);
  ASSERT_EQ(
      CoCreateInstance(CLSID_CSubpictureData, nullptr, CLSCTX_ALL, ISubpictureData::iid, palette.PutVoid()),
      S_OK);
  ComPtr<IMediaData> bytes;
  ASSERT_EQ(CoCreateInstance(CLSID_CSubtitleData, nullptr, CLSCTX_ALL, IMediaData::iid, bytes.PutVoid()),
            S_OK);
  // The palette object is given a 64-byte buffer, while the `empty` object is given no data at
  // all, which is what separates the two refusal cases.
  ASSERT_EQ(bytes->AllocateBuffer(64), S_OK);
  bytes->put_DataSize(64);
  palette->put_Data(bytes.As<IUnknown>().Get());
  struct Case {
    const char* what;
    IUnknown* format;
    HRESULT hr;
    const char* text;
  } cases[] = {
      {"not a subpicture format", f.As<IUnknown>().Get(), kInvalidArgument, "Invalid argument."},
      {"a subpicture format without data", empty.As<IUnknown>().Get(), kInvalidOperation,
       "Invalid operation."},
      {"a palette", palette.As<IUnknown>().Get(), S_OK, nullptr},
  };
  for (const Case& c : cases) {
    // Clearing thread error info first means that error info read afterwards can only have come
    // from this call, not from an earlier case.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(f->put_dataFormat(c.format), c.hr) << c.what;
    ComPtr<IErrorInfo> info;
    // When a case expects text, the description must match. When it expects none (the palette),
    // the else branch passes only if no text was expected, so a refusal reported without error
    // info also fails.
    if (c.text && GetErrorInfo(0, info.Put()) == S_OK) {
      Bstr text;
      info->GetDescription(text.Put());
      EXPECT_EQ(text.Utf8(), c.text) << c.what;
    } else {
      EXPECT_FALSE(c.text) << c.what << ": no error information";
    }
  }
}

TEST(MatroskaFile, VideoFormatFromTheTrack) {
  // The fixture remuxes the reference file and sets a display size of 853x480. The coded size
  // stays 160x120, so the aspect ratio comes from the display fields.
  const std::string aspect =
      Fixture("aspect.mkv", {{"mkvmerge", "-q", "-o", "OUT", H264Pcm()},
                             {"mkvpropedit", "-q", "OUT", "--edit", "track:v1", "--set", "display-width=853",
                              "--set", "display-height=480"}});
  auto f = NewFile();
  ASSERT_EQ(Open(f, aspect), S_OK);
  ComPtr<IUnknown> a, b;
  f->get_videoFormat(a.Put());
  f->get_videoFormat(b.Put());
  ASSERT_TRUE(a && b);
  // Each get_videoFormat call builds a new object, so a caller that changes one format does not
  // change what the other sees.
  EXPECT_NE(a.Get(), b.Get());
  ComPtr<IKOAVideoFormat> v = a.As<IKOAVideoFormat>();
  LONG x = 0, y = 0, w = 0, h = 0, fcc = 0;
  double rate = 0;
  v->get_AspectRatioX(&x);
  v->get_AspectRatioY(&y);
  v->get_Width(&w);
  v->get_Height(&h);
  v->get_fccHandler(&fcc);
  v->get_FrameRate(&rate);
  EXPECT_EQ(x, 853);
  EXPECT_EQ(y, 480);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 120);
  EXPECT_EQ(fcc, 0x31435641);
  EXPECT_DOUBLE_EQ(rate, 25.0);
  LONG fcc2 = 0;
  b.As<IKOAVideoFormat>()->get_fccHandler(&fcc2);
  EXPECT_EQ(fcc2, fcc);

  // The AVC decoder configuration, as mkvmerge reports the track's private data, behind "avcC".
  std::string json;
  ASSERT_EQ(RunProgram({"mkvmerge", "-J", H264Pcm()}, &json), 0);
  const size_t key = json.find("\"codec_private_data\": \"");
  ASSERT_NE(key, std::string::npos);
  // 23 is the length of the key text searched for, `"codec_private_data": "`, quote to quote, so
  // `start` is the first hex digit.
  const size_t start = key + 23;
  const std::string hex = json.substr(start, json.find('"', start) - start);
  SAFEARRAY* sa = nullptr;
  ASSERT_EQ(a.As<IKOAMPEGsVideoFormat>()->get_ExtraData(&sa), S_OK);
  ASSERT_TRUE(sa);
  void* p = nullptr;
  SafeArrayAccessData(sa, &p);
  const auto* bytes = static_cast<const uint8_t*>(p);
  // The first four ExtraData bytes are compared as raw text ("avcC"). The rest are turned into
  // two-digit lowercase hex so they can be compared with mkvmerge's hex string.
  std::string got(reinterpret_cast<const char*>(bytes), 4);
  for (ULONG i = 4; i < sa->rgsabound[0].cElements; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    got += two;
  }
  SafeArrayUnaccessData(sa);
  SafeArrayDestroy(sa);
  EXPECT_EQ(got, "avcC" + hex);
}

// The audio track of the reference file is reported as PCM: format tag 1, 44100 Hz, two channels,
// 16 bits.
TEST(MatroskaFile, AudioFormatFromTheTrack) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, H264Pcm()), S_OK);
  ComPtr<IUnknown> unk;
  f->get_audioFormat(unk.Put());
  ComPtr<IKOAAudioFormat> a = unk.As<IKOAAudioFormat>();
  ASSERT_TRUE(a);
  LONG tag = 0, rate = 0, ch = 0, bits = 0;
  a->get_FormatTag(&tag);
  a->get_SampleRate(&rate);
  a->get_Channels(&ch);
  a->get_SampleSize(&bits);
  EXPECT_EQ(tag, 1);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(ch, 2);
  EXPECT_EQ(bits, 16);
}

TEST(MatroskaFile, ChaptersThroughTheFileInformation) {
  auto f = NewFile();
  ASSERT_EQ(Open(f, ChapterFile()), S_OK);
  VARIANT_BOOL enabled = 0;
  f->get_ExtraDataEnabled(&enabled);
  EXPECT_EQ(enabled, VARIANT_TRUE);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(f->get_ExtraData(unk.Put()), S_OK);
  ComPtr<IFileInfo> info = unk.As<IFileInfo>();
  ASSERT_TRUE(info);
  LONG n = 0;
  info->get_ChapterCount(&n);
  ASSERT_EQ(n, 3);
  double video = 0;
  f->get_videoDuration(&video);
  const struct {
    double start, duration;
    const char* name;
  } expect[] = {{0, 1000, "Intro"}, {1000, 2000, "Middle"}, {3000, video - 3000, "End"}};
  for (LONG i = 0; i < 3; ++i) {
    double s = -1, d = -1;
    Bstr name, text;
    info->GetChapter(i, &s, &d, name.Put(), text.Put());
    EXPECT_EQ(s, expect[i].start);
    EXPECT_EQ(d, expect[i].duration);
    EXPECT_EQ(name.Utf8(), expect[i].name);
    EXPECT_EQ(text.Utf8(), "");
  }
  // A null output pointer is refused even while chapters are available.
  EXPECT_EQ(f->get_ExtraData(nullptr), kInvalidArgument);
  // Reopening a file without chapters turns ExtraDataEnabled off, so a stale chapter list from the
  // previous file is not left on show.
  ASSERT_EQ(Open(f, H264Pcm()), S_OK);
  f->get_ExtraDataEnabled(&enabled);
  EXPECT_EQ(enabled, VARIANT_FALSE);
}

TEST(MatroskaFile, SettingsTextRoundTrip) {
  auto f = NewFile();
  // With no file open the text is empty, and after CloseFile it is empty again, so it only ever
  // describes the open file.
  EXPECT_EQ(GetParam(f, "MediaFileSettingsXML"), u"");
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  const std::u16string first = GetParam(f, "MediaFileSettingsXML");
  const std::string utf8 = koa::com::Utf8FromUtf16(first);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(utf8.c_str()));
  const pugi::xml_node specific = doc.child("MediaFileSettingsXML").child("FileSpecific");
  EXPECT_STREQ(doc.child("MediaFileSettingsXML").child_value("VideoFileType"), "54");
  EXPECT_EQ(std::string(doc.child("MediaFileSettingsXML").child_value("VideoFilePath")), SeekFile());
  EXPECT_GT(specific.child("VideoBitrate").text().as_double(), 1000.0);
  EXPECT_EQ(specific.child("VideoFrameDuration").text().as_llong(), 40000000);
  // 100 clusters: 800 bytes of index in base64 lines.
  EXPECT_GT(std::string(specific.child("ClusterTable").text().get()).size(), 1000u);
  f->CloseFile();
  EXPECT_EQ(GetParam(f, "MediaFileSettingsXML"), u"");

  // Setting the text read from an open before the next open makes the object take its measurements
  // from the text. The text read back afterwards is identical, and the frame rate comes out the
  // same 25.
  SetParam(f, "MediaFileSettingsXML", first);
  ASSERT_EQ(Open(f, SeekFile()), S_OK);
  EXPECT_EQ(GetParam(f, "MediaFileSettingsXML"), first);
  double rate = 0;
  ComPtr<IUnknown> unk;
  f->get_videoFormat(unk.Put());
  unk.As<IKOAVideoFormat>()->get_FrameRate(&rate);
  EXPECT_DOUBLE_EQ(rate, 25.0);

  // A path with markup characters is escaped in the text, which then loads again.
  const fs::path odd = fs::path(BuildDir()) / "mkvcom-fixtures" / "a&b<c>.mkv";
  // The copy is made only if the file is missing, so repeated runs reuse it.
  if (!fs::exists(odd)) fs::copy_file(SeekFile(), odd, fs::copy_options::overwrite_existing);
  ASSERT_EQ(Open(f, odd.string()), S_OK);
  const std::u16string escaped = GetParam(f, "MediaFileSettingsXML");
  EXPECT_NE(koa::com::Utf8FromUtf16(escaped).find("a&amp;b&lt;c&gt;.mkv"), std::string::npos);
  f->CloseFile();
  // Feeding the escaped text back in must still parse and open the file, so escaping and
  // unescaping match.
  SetParam(f, "MediaFileSettingsXML", escaped);
  EXPECT_EQ(Open(f, odd.string()), S_OK);

  // A file without video reports an empty FileSpecific element.
  const std::string audio_only = Fixture(
      "audio_only.mkv", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "sine=sample_rate=8000", "-t", "1", "-c:a", "pcm_s16le", "-f", "matroska", "OUT"}});
  ASSERT_EQ(Open(f, audio_only), S_OK);
  EXPECT_NE(
      koa::com::Utf8FromUtf16(GetParam(f, "MediaFileSettingsXML")).find("<FileSpecific></FileSpecific>"),
      std::string::npos);
}

TEST(MatroskaFile, DispatchByName) {
  auto f = NewFile();
  ComPtr<IDispatch> d = f.As<IDispatch>();
  ASSERT_TRUE(d);
  Bstr name{std::string_view("filetype")};
  LPOLESTR names[] = {name.Get()};
  DISPID id = 0;
  // The member is found from the lowercase name "filetype", so name lookup here does not depend on
  // case.
  ASSERT_EQ(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 311003);
  VARIANT arg, result;
  VariantInit(&arg);
  VariantInit(&result);
  arg.vt = VT_I4;
  arg.lVal = 2;
  DISPID put = DISPID_PROPERTYPUT;
  // A property put must name its argument DISPID_PROPERTYPUT, as IDispatch requires. The get
  // passes no arguments at all.
  DISPPARAMS params{&arg, &put, 1, 1};
  EXPECT_EQ(d->Invoke(311003, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(d->Invoke(311003, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 2);
  // A failing member comes back as an exception with the error text.
  EXCEPINFO ex{};
  arg.vt = VT_R8;
  arg.dblVal = 10;
  DISPPARAMS seek{&arg, nullptr, 1, 0};
  // Calling member 300016 with 10.0 on a closed file fails inside the member. The failure comes
  // back as DISP_E_EXCEPTION, with the member's HRESULT in scode.
  EXPECT_EQ(d->Invoke(300016, GUID_NULL, 0, DISPATCH_METHOD, &seek, nullptr, &ex, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, kInvalidOperation);
  // The strings in EXCEPINFO belong to the caller once Invoke returns, so they are freed here.
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  EXPECT_EQ(d->Invoke(123, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);

  // The default source interface and the connection point both name _IMatroskaFile3Events, which
  // is how a client finds where to subscribe for events.
  ComPtr<IProvideClassInfo2> ci = f.As<IProvideClassInfo2>();
  GUID g{};
  ASSERT_EQ(ci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g), S_OK);
  EXPECT_EQ(g, _IMatroskaFile3Events::iid);
  ComPtr<IConnectionPointContainer> cpc = f.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(_IMatroskaFile3Events::iid, cp.Put()), S_OK);
  EXPECT_TRUE(cp);
}

}  // namespace
