// The outside objects the Matroska library relies on: format objects, the stand-in decoders' stream
// readers, the audio converter's PCM path and the file information.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/media.h"
#include "mkvstore/tests/support.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"
#include "outside/mkvside/stream_probe.h"

using namespace koa::mkvtest;
using koa::com::Bstr;
using koa::com::ComPtr;
using koa::outside::FlacFrameSamples;
using koa::outside::MpegAudioFrameSamples;
using koa::outside::OggGranuleAdvance;
using koa::outside::ParseSubpicture;

namespace {

// Servers are registered on every call so each test can run alone. Because the CoCreateInstance
// result is not checked, a failure shows up only as an empty pointer, which callers assert
// against.
template <class I>
ComPtr<I> Make(const CLSID& clsid) {
  RegisterServers();
  ComPtr<I> p;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<I>, p.PutVoid());
  return p;
}

TEST(AudioFormatObject, HeaderRoundTripAndDuplicate) {
  auto f = Make<IKOAAudioFormat>(CLSID_CKOAAudioFormat);
  ASSERT_TRUE(f);
  // An AAC header: the channel mask sits right after the 18-byte head.
  std::vector<uint8_t> h = {0x06, 0xA1, 2, 0, 0x80, 0xBB, 0, 0, 0xC0, 0x5D, 0, 0, 1, 0, 16, 0, 15, 0};
  const uint8_t ext[15] = {3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xF1, 0x4C, 0x80, 0, 0x1F, 0xFC};
  h.insert(h.end(), ext, ext + 15);
  // The 18-byte head plus 15 extension bytes is taken whole. The channel mask 3 is read from the
  // first extension bytes, and the bitrate is the head's bytes per second times eight, 24000 * 8.
  ASSERT_EQ(f->SetFormatHeader(h.data(), static_cast<LONG>(h.size())), S_OK);
  LONG tag = 0, ch = 0, rate = 0, bitrate = 0, mask = 0;
  f->get_FormatTag(&tag);
  f->get_Channels(&ch);
  f->get_SampleRate(&rate);
  f->get_Bitrate(&bitrate);
  f->get_ChannelsMask(&mask);
  EXPECT_EQ(tag, 0xA106);
  EXPECT_EQ(ch, 2);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(bitrate, 24000 * 8);
  EXPECT_EQ(mask, 3);

  ComPtr<IUnknown> dup_unk;
  ASSERT_EQ(f->CreateDuplicate(dup_unk.Put()), S_OK);
  ComPtr<IKOAAudioFormat> dup = dup_unk.As<IKOAAudioFormat>();
  ASSERT_TRUE(dup);
  // The duplicate is a separate object, yet it returns a byte-for-byte copy of the full 33-byte
  // header. The returned buffer is CoTaskMem memory that the caller frees.
  EXPECT_NE(dup.Get(), f.Get());
  BYTE* out = nullptr;
  LONG len = 0;
  ASSERT_EQ(dup->GetFormatHeader(&out, &len), S_OK);
  ASSERT_EQ(len, static_cast<LONG>(h.size()));
  EXPECT_EQ(std::memcmp(out, h.data(), h.size()), 0);
  CoTaskMemFree(out);

  // A header shorter than its head, or with cbSize beyond the data, is taken only as far as it goes.
  EXPECT_EQ(f->SetFormatHeader(h.data(), 17), E_INVALIDARG);
  // Byte 16 is the low byte of cbSize. 0xFF claims 255 extension bytes, but with 20 bytes given
  // only 2 follow the head, and the object keeps just those 20 bytes instead of reading further.
  h[16] = 0xFF;
  ASSERT_EQ(f->SetFormatHeader(h.data(), 20), S_OK);
  ASSERT_EQ(f->GetFormatHeader(&out, &len), S_OK);
  EXPECT_EQ(len, 20);
  CoTaskMemFree(out);

  // ExtraData is copied in and out.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 3);
  void* p = nullptr;
  SafeArrayAccessData(sa, &p);
  std::memcpy(p, "abc", 3);
  SafeArrayUnaccessData(sa);
  ASSERT_EQ(f->put_ExtraData(sa), S_OK);
  // The caller's array is destroyed right after the put, so the bytes read back prove the object
  // made its own copy. The array it returns is likewise destroyed by the caller.
  SafeArrayDestroy(sa);
  SAFEARRAY* back = nullptr;
  ASSERT_EQ(f->get_ExtraData(&back), S_OK);
  ASSERT_TRUE(back);
  SafeArrayAccessData(back, &p);
  EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
  SafeArrayUnaccessData(back);
  SafeArrayDestroy(back);
}

TEST(VideoFormatObject, AdditionalParametersAndDuplicates) {
  auto f = Make<IKOAMPEGsVideoFormat>(CLSID_CKOAMPEGsVideoFormat);
  ASSERT_TRUE(f);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI2;
  v.uiVal = 24;
  Bstr name{std::string_view("BitsPerSample")};
  // An additional parameter keeps its variant type (VT_UI2) and value. CreateDuplicate carries it
  // over along with ordinary properties such as the width.
  ASSERT_EQ(f->SetAdditionalParam(name, v), S_OK);
  f->put_Width(720);
  ComPtr<IUnknown> dup;
  ASSERT_EQ(f->CreateDuplicate(dup.Put()), S_OK);
  ComPtr<IKOAMPEGsVideoFormat> d = dup.As<IKOAMPEGsVideoFormat>();
  ASSERT_TRUE(d);
  VARIANT got;
  VariantInit(&got);
  ASSERT_EQ(d->GetAdditionalParam(name, &got), S_OK);
  EXPECT_EQ(got.vt, VT_UI2);
  EXPECT_EQ(got.uiVal, 24);
  LONG w = 0;
  d->get_Width(&w);
  EXPECT_EQ(w, 720);
  Bstr other{std::string_view("Other")};
  // A name that was never set returns S_FALSE, not an error.
  EXPECT_EQ(d->GetAdditionalParam(other, &got), S_FALSE);
}

TEST(VideoFormatObject, PropertiesByName) {
  auto f = Make<IKOAH264VideoFormat>(CLSID_CKOAH264VideoFormat);
  ASSERT_TRUE(f);
  ComPtr<IDispatch> d = f.As<IDispatch>();
  auto id_of = [&](const char* name) {
    Bstr n{std::string_view(name)};
    LPOLESTR names[] = {n.Get()};
    DISPID id = 0;
    return SUCCEEDED(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id)) ? id : DISPID_UNKNOWN;
  };
  const DISPID width = id_of("width"), apple = id_of("AppleCompatible");
  EXPECT_EQ(width, 19);
  EXPECT_EQ(apple, 122);
  // ProfileLevel is not a member of the H.264 video format, so its name lookup fails.
  EXPECT_EQ(id_of("ProfileLevel"), DISPID_UNKNOWN);  // an audio property
  VARIANT arg, result;
  VariantInit(&arg);
  VariantInit(&result);
  arg.vt = VT_BSTR;
  // The width is put as the string "640" and read back as the number 640, so the property put
  // converts the argument's type.
  arg.bstrVal = SysAllocString(u"640");
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{&arg, &put, 1, 1};
  ASSERT_EQ(d->Invoke(width, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&arg);
  LONG w = 0;
  f->get_Width(&w);
  EXPECT_EQ(w, 640);
  f->put_AppleCompatible(VARIANT_TRUE);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(d->Invoke(apple, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);
}

TEST(AudioConverter, PcmPassesThroughAndTheClockFollows) {
  auto c = Make<IAudioConverter>(CLSID_CAudioConverter);
  ASSERT_TRUE(c);
  // Prepare fails until SetInputFormat has been called, so the call order is input format first.
  EXPECT_EQ(c->Prepare(20), E_FAIL);  // no input format yet
  ASSERT_EQ(c->SetInputFormat(8000, 1, 16, 4), S_OK);
  ASSERT_EQ(c->Prepare(20), S_OK);
  ComPtr<IAudioBuffer> in = Make<IAudioBuffer>(CLSID_CAudioBuffer);
  // Each buffer starts with an 18-byte head, and the samples follow it. The allocated size covers
  // both parts.
  const uint8_t head[18] = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 0, 0};
  ASSERT_EQ(in->AllocateBuffer(18 + 160), S_OK);
  BYTE* p = nullptr;
  in->get_Buffer(&p);
  std::memcpy(p, head, 18);
  for (int i = 0; i < 160; ++i) p[18 + i] = static_cast<BYTE>(i);
  ComPtr<IUnknown> out;
  ASSERT_EQ(c->Convert(in, out.Put()), S_OK);
  ComPtr<IAudioBuffer> pcm = out.As<IAudioBuffer>();
  ASSERT_TRUE(pcm);
  LONG samples = 0, size = 0;
  pcm->get_SampleCount(&samples);
  pcm->get_DataSize(&size);
  // At 16-bit mono, 160 data bytes are 80 samples. At 8000 Hz, 80 samples are 10 ms, which is
  // where the position ends up. The bytes after the head pass through unchanged.
  EXPECT_EQ(samples, 80);
  ASSERT_EQ(size, 18 + 160);
  BYTE* q = nullptr;
  pcm->get_Buffer(&q);
  EXPECT_EQ(std::memcmp(q + 18, p + 18, 160), 0);
  ComPtr<IUnknown> pos_unk;
  c->get_Position(pos_unk.Put());
  double ms = 0;
  pos_unk.As<IAudioConverterPosition>()->get_Position(&ms);
  EXPECT_DOUBLE_EQ(ms, 10.0);
  // A header that claims more extension than the buffer holds is refused.
  p[16] = 200;
  EXPECT_EQ(c->Convert(in, out.Put()), E_INVALIDARG);
}

TEST(StreamProbe, FrameLengthsFromHeaders) {
  const uint8_t flac4096[] = {0xFF, 0xF8, 0xC9, 0x18, 0x00, 0x00};  // block size code 12: 4096
  const uint8_t flac_explicit[] = {0xFF, 0xF8, 0x79, 0x18, 0x00, 0x01, 0x1F, 0x00};  // 16-bit size - 1
  const uint8_t flac_cut[] = {0xFF, 0xF8, 0x79, 0x18, 0x00, 0x01};
  EXPECT_EQ(FlacFrameSamples(flac4096, sizeof flac4096), 4096u);
  // The explicit size field holds 0x011F, one less than the 0x120 samples expected. flac_cut stops
  // before that field is complete and is refused, as is the stream marker "fLaC", which is not a
  // frame header.
  EXPECT_EQ(FlacFrameSamples(flac_explicit, sizeof flac_explicit), 0x120u);
  EXPECT_FALSE(FlacFrameSamples(flac_cut, sizeof flac_cut));
  EXPECT_FALSE(FlacFrameSamples(reinterpret_cast<const uint8_t*>("fLaC"), 4));

  const uint8_t mp3[] = {0xFF, 0xFB, 0x90, 0x00}, mpeg2_l3[] = {0xFF, 0xF3, 0x90, 0x00},
                mp2[] = {0xFF, 0xFD, 0x90, 0};
  // The expected sample counts are 1152, 576 and 1152.
  EXPECT_EQ(MpegAudioFrameSamples(mp3, 4), 1152u);
  EXPECT_EQ(MpegAudioFrameSamples(mpeg2_l3, 4), 576u);
  EXPECT_EQ(MpegAudioFrameSamples(mp2, 4), 1152u);

  // Two Ogg pages with granule positions 1000 and 2024, and a cut third page.
  auto page = [](int64_t granule, uint8_t body) {
    std::vector<uint8_t> p = {'O', 'g', 'g', 'S', 0, 0};
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(granule >> (8 * i)));
    p.resize(26, 0);
    p.push_back(1);
    p.push_back(body);
    p.resize(p.size() + body, 0x55);
    return p;
  };
  std::vector<uint8_t> pages = page(1000, 10);
  const auto second = page(2024, 3);
  pages.insert(pages.end(), second.begin(), second.end());
  const auto third = page(5000, 200);
  pages.insert(pages.end(), third.begin(), third.begin() + 30);
  int64_t previous = -1;
  // Only the two complete pages count: 2024 - 1000 = 1024. The third page is cut at 30 bytes and
  // ignored, so `previous` is left at 2024.
  EXPECT_EQ(OggGranuleAdvance(pages.data(), pages.size(), previous), 1024u);
  EXPECT_EQ(previous, 2024);
}

TEST(StreamProbe, SubpictureAreaAndTimes) {
  // Size, control offset, a 4-byte picture, then one control sequence: start, area 10..29 x 5..14,
  // end; and a second one 100 units later that stops the display.
  std::vector<uint8_t> spu = {0, 0, 0, 8, 1, 2, 3, 4};
  // The first control sequence starts right after the 8 leading bytes, at offset 8, and its 18
  // bytes end exactly at 26. The second sequence's own offset is 26, so it points to itself and
  // ends the chain.
  const std::vector<uint8_t> first = {0,    0,    0,    26,   0x01, 0x05, 0x00, 0xA0, 0x1D,
                                      0x00, 0x50, 0x0E, 0xFF, 0,    0,    0,    0,    0};
  spu.insert(spu.end(), first.begin(), first.end());
  spu.resize(26);
  const std::vector<uint8_t> second = {0, 100, 0, 26, 0x02, 0xFF};
  spu.insert(spu.end(), second.begin(), second.end());
  spu[0] = 0;
  // Only the low byte of the total size is set, which is enough because the whole packet is 32
  // bytes.
  spu[1] = static_cast<uint8_t>(spu.size());
  const auto info = ParseSubpicture(spu.data(), spu.size());
  ASSERT_TRUE(info);
  // The area is 10..29 by 5..14, inclusive at both ends, so the width is 20 and the height is 10.
  EXPECT_EQ(info->Width(), 20);
  EXPECT_EQ(info->Height(), 10);
  EXPECT_EQ(info->start_ms, 0);
  // The stop delay of 100 units is scaled by 1024/90 to give milliseconds, about 1137.8.
  EXPECT_NEAR(info->stop_ms, 100 * 1024 / 90.0, 1e-9);
  // Cut anywhere, it is refused rather than read past its end.
  for (size_t n = 0; n < spu.size() - 2; ++n) EXPECT_FALSE(ParseSubpicture(spu.data(), n)) << n;
}

TEST(FileInfoObject, ChaptersInOrder) {
  auto info = Make<IFileInfo>(CLSID_CFileInfo);
  ASSERT_TRUE(info);
  Bstr a{std::string_view("A")}, empty{std::string_view("")};
  EXPECT_EQ(info->AddChapter(0, 0, 10, a, empty), S_OK);
  // Chapters must be added at the next index in order. Index 2 after only index 0, or a negative
  // index, is refused, and the count stays at 1.
  EXPECT_EQ(info->AddChapter(2, 0, 10, a, empty), E_INVALIDARG);  // no gaps
  EXPECT_EQ(info->AddChapter(-1, 0, 10, a, empty), E_INVALIDARG);
  LONG n = 0;
  info->get_ChapterCount(&n);
  EXPECT_EQ(n, 1);
}

}  // namespace
