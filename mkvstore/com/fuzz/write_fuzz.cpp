// Writes a file from samples the input describes (video frames of random sizes, times, durations and
// key flags; PCM audio buffers of random lengths on two tracks) through the file object, then reads
// the result back with a second object. A write that fails, or a file our reader cannot open when it
// holds enough frames, stops the run.
// Run with LSAN_OPTIONS=suppressions=mkvstore/com/fuzz/lsan.supp (leaks inside libebml).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mkvstore/com/matroska_object.h"
#include "platform/com/fuzz/outside_registry.h"

namespace {

using koa::com::ComPtr;

std::filesystem::path g_dir;

struct Input {
  const uint8_t* p;
  size_t n;
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n ? *p : 0);
      if (n) {
        ++p;
        --n;
      }
    }
    return v;
  }
};

// The objects an input describes come from class factories looked up once: a lookup reads the
// registry's database, and an input makes one object a sample.
template <class I>
ComPtr<I> Make(const CLSID& clsid) {
  static auto& factories = *new std::vector<std::pair<CLSID, ComPtr<IClassFactory>>>;  // kept to the end
  auto it = std::find_if(factories.begin(), factories.end(), [&](const auto& f) { return f.first == clsid; });
  if (it == factories.end()) {
    ComPtr<IClassFactory> f;
    if (FAILED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, f.PutVoid())))
      return nullptr;
    it = factories.insert(factories.end(), {clsid, f});
  }
  ComPtr<I> p;
  it->second->CreateInstance(nullptr, IidOf<I>, p.PutVoid());
  return p;
}

ComPtr<IMediaData> Pcm(uint32_t frames, LONG rate) {
  ComPtr<IMediaData> b = Make<IMediaData>(CLSID_CAudioBuffer);
  if (!b || FAILED(b->AllocateBuffer(static_cast<LONG>(18 + frames * 4)))) return nullptr;
  BYTE* p = nullptr;
  b->get_Buffer(&p);
  WAVEFORMATEX h{1, 2, static_cast<DWORD>(rate), static_cast<DWORD>(rate * 4), 4, 16, 0};
  std::memcpy(p, &h, 18);
  std::memset(p + 18, 0x21, frames * 4);
  b->put_DataSize(static_cast<LONG>(18 + frames * 4));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = koa::com::fuzz::RegisterOutside("koa-wfuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const std::string out = (g_dir / "out.mkv").string();
  ComPtr<IMatroskaFile4> w;
  koa::com::Create<koa::mkvcom::CMatroskaFile3>(nullptr, IMatroskaFile4::iid, w.PutVoid());
  if (!w) return 0;
  const bool webm = in.Take(1) & 1;
  const LONG audio_tracks = static_cast<LONG>(in.Take(1) % 3);
  if (webm) w->put_FileType(2);
  w->put_videoTracksCount(1);
  w->put_videoTrackNumber(0);
  w->put_CompressedVideo(VARIANT_TRUE);
  ComPtr<IKOAVideoFormat> vf = Make<IKOAVideoFormat>(webm ? CLSID_CKOAVP8VideoFormat : CLSID_CKOAVideoFormat);
  vf->put_Width(static_cast<LONG>(in.Take(1)) + 1);
  vf->put_Height(static_cast<LONG>(in.Take(1)) + 1);
  vf->put_FrameRate(static_cast<double>(in.Take(1) % 60 + 1));
  vf->put_fccHandler(webm ? 0x20385056 : 0x34504D46);
  w->put_videoFormat(vf.Get());
  w->put_audioTracksCount(webm ? 0 : audio_tracks);
  for (LONG i = 0; i < (webm ? 0 : audio_tracks); ++i) {
    ComPtr<IKOAAudioFormat> af = Make<IKOAAudioFormat>(CLSID_CKOAAudioFormat);
    af->put_FormatTag(1);
    af->put_SampleRate(8000);
    af->put_Channels(2);
    af->put_SampleSize(16);
    w->put_audioTrackNumber(i);
    w->put_audioFormat(af.Get());
  }
  koa::com::Bstr name{std::string_view(out)};
  if (FAILED(w->CreateVideoFile(name))) abort();
  int frames = 0;
  while (in.n > 0) {
    const uint32_t op = in.Take(1);
    if (op < 160) {
      ComPtr<ICompressedVideoFrame> f = Make<ICompressedVideoFrame>(CLSID_CCompressedVideoFrame);
      const uint32_t bytes = in.Take(2) % 5000 + 1;
      f->AllocateBuffer(static_cast<LONG>(bytes));
      BYTE* p = nullptr;
      f->get_Buffer(&p);
      std::memset(p, static_cast<int>(op), bytes);
      f->put_DataSize(static_cast<LONG>(bytes));
      const uint32_t t = in.Take(3);
      if (!(op & 1)) f->put_TimeStamp(static_cast<double>(t) - 1000.0);  // times jump, repeat, go back
      f->put_Duration(static_cast<double>(in.Take(2) % 3000));
      f->put_IsKeyFrame(op & 2 ? 1 : 0);
      if (FAILED(w->WriteVideo(f.Get()))) abort();
      ++frames;
    } else if (audio_tracks > 0) {
      w->put_audioTrackNumber(static_cast<LONG>(op % static_cast<uint32_t>(audio_tracks)));
      ComPtr<IMediaData> a = Pcm(in.Take(2) % 4000, 8000);
      if (a && FAILED(w->WriteAudio(a.Get()))) abort();
    }
  }
  if (FAILED(w->CloseFile())) abort();
  // Our reader takes back what was written.
  ComPtr<IMatroskaFile4> r;
  koa::com::Create<koa::mkvcom::CMatroskaFile3>(nullptr, IMatroskaFile4::iid, r.PutVoid());
  const HRESULT opened = r->OpenFile(name);
  // Opening may refuse a file whose frames the analysis cannot time ("File format error."); nothing else.
  if (FAILED(opened) && opened != static_cast<HRESULT>(0x80040304)) abort();
  if (SUCCEEDED(opened)) {
    r->put_CompressedVideo(VARIANT_TRUE);
    r->Seek(0);
    for (int i = 0; i < frames + 1; ++i) {
      ComPtr<IUnknown> v;
      r->ReadVideo(v.Put());
      if (!v) break;
    }
    ComPtr<IUnknown> a;
    r->ReadAudio(500, a.Put());
    r->CloseFile();
  }
  std::filesystem::remove(out);
  return 0;
}
