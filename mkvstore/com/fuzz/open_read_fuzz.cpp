// Opens arbitrary bytes as a Matroska file through the file object and reads what it offers: video
// frames compressed and decoded, audio, subtitles, seeks and the settings text.
// Run with LSAN_OPTIONS=suppressions=mkvstore/com/fuzz/lsan.supp (leaks inside libebml).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "mkvstore/com/matroska_object.h"
#include "platform/com/fuzz/outside_registry.h"

using koa::com::ComPtr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  koa::com::fuzz::RegisterOutside("koa-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every element kind fits well within this; larger inputs only take longer.
  if (size > (1 << 16)) return 0;
  // One in-memory file for the whole run, rewritten for each input.
  static const int fd = memfd_create("mkv", 0);
  static const koa::com::Bstr name{std::string_view("/proc/self/fd/" + std::to_string(fd))};
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  ComPtr<IMatroskaFile4> f;
  koa::com::Create<koa::mkvcom::CMatroskaFile3>(nullptr, IMatroskaFile4::iid, f.PutVoid());
  if (f && SUCCEEDED(f->OpenFile(name))) {
    f->put_CompressedVideo(VARIANT_TRUE);
    for (int i = 0; i < 40; ++i) {
      ComPtr<IUnknown> v;
      f->ReadVideo(v.Put());
      if (!v) break;
    }
    for (int i = 0; i < 4; ++i) {
      ComPtr<IUnknown> a;
      f->ReadAudio(250, a.Put());
    }
    f->put_dataTrackNumber(0);
    VARIANT x;
    VariantInit(&x);
    koa::com::Bstr sub{std::string_view("SubtitleXML")}, settings{std::string_view("MediaFileSettingsXML")};
    f->GetAdditionalParam(sub, &x);
    VariantClear(&x);
    f->GetAdditionalParam(settings, &x);
    VariantClear(&x);
    ComPtr<IUnknown> extra;
    f->get_ExtraData(extra.Put());
    f->put_CompressedVideo(VARIANT_FALSE);
    for (LONG mode : {0, 1, 2}) {
      f->put_SeekMode(mode);
      f->Seek(700.0 * mode);
      ComPtr<IUnknown> v, d;
      f->ReadVideo(v.Put());
      f->ReadData(d.Put());
    }
    f->SkipAudio(1e9);
    f->CloseFile();
  }
  f.Reset();
  return 0;
}
