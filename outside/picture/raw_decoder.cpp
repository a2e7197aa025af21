// The camera-raw decoder over LibRaw, with a lister of the TIFF directories of TIFF-based raw files.
#include <fcntl.h>
#include <libraw/libraw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "outside/picture/bgra_frames.h"
#include "outside/picture/picture.h"
#include "outside/picture/tiff_lister.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::picture {
namespace {

// Pictures above this many pixels are refused before LibRaw unpacks them.
constexpr uint64_t kMaxPixels = uint64_t{200} << 20;
// Only the tables of a file are read, whatever its size; the bound keeps its mapping within reason.
constexpr uint64_t kMaxTagFile = uint64_t{1} << 40;

// One object serves both interfaces. raw_ holds the LibRaw session from Open until Close. dirs_
// and mark_ come only from OpenTags and do not depend on raw_.
class CRawImageDecoder final : public com::ObjectRoot, public IRawImageDecoder, public IRawImageTags {
 public:
  KOA_IUNKNOWN_IMPL

  KOA_DISPATCH_NO_MEMBERS

  // IRawImageDecoder
  HRESULT Open(BSTR path) override {
    // Closes first, so a failed Open leaves no earlier file open.
    Close();
    std::string p = com::Utf8FromBstr(path);
    if (p.empty()) return E_INVALIDARG;
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    if (raw->open_file(p.c_str()) != LIBRAW_SUCCESS) return E_FAIL;
    // raw_ is set only after open_file succeeds, so Decode sees either a usable session or none.
    raw_ = std::move(raw);
    return S_OK;
  }
  HRESULT Close() override {
    // recycle releases LibRaw's buffers before the object itself is destroyed.
    if (raw_) raw_->recycle();
    raw_.reset();
    return S_OK;
  }
  HRESULT Decode(IUnknown** frame) override {
    if (!frame) return E_POINTER;
    *frame = nullptr;
    if (!raw_) return E_UNEXPECTED;
    const auto& s = raw_->imgdata.sizes;
    // The sizes known after open_file are checked before unpack, for both the raw grid and the
    // output picture, against the 200 << 20 pixel cap.
    if (uint64_t(s.raw_width) * s.raw_height > kMaxPixels || uint64_t(s.width) * s.height > kMaxPixels)
      return E_OUTOFMEMORY;
    // Asks LibRaw for 8-bit output with the camera's white balance.
    raw_->imgdata.params.output_bps = 8;
    raw_->imgdata.params.use_camera_wb = 1;
    if (raw_->unpack() != LIBRAW_SUCCESS || raw_->dcraw_process() != LIBRAW_SUCCESS) return E_FAIL;
    int err = 0;
    libraw_processed_image_t* img = raw_->dcraw_make_mem_image(&err);
    if (!img) return E_FAIL;
    HRESULT hr = E_FAIL;
    // Accepts only 8-bit bitmaps with 3 or 1 colours, within the cap, and with enough data bytes.
    // Anything else leaves hr at E_FAIL, and the image is still freed.
    if (img->type == LIBRAW_IMAGE_BITMAP && img->bits == 8 && (img->colors == 3 || img->colors == 1) &&
        uint64_t(img->width) * img->height <= kMaxPixels &&
        img->data_size >= uint64_t(img->width) * img->height * img->colors) {
      BYTE* px = nullptr;
      hr = MakeBgraFrame(LONG(img->width), LONG(img->height), kColourSpaceBGRA32 | kColourSpaceBottomUp,
                         frame, &px);
      if (SUCCEEDED(hr)) {
        const size_t w = img->width, h = img->height, c = img->colors;
        for (size_t y = 0; y < h; ++y) {
          const uint8_t* src = img->data + y * w * c;
          uint8_t* dst = px + (h - 1 - y) * w * 4;  // bottom-up
          for (size_t x = 0; x < w; ++x) {
            const uint8_t* p = src + x * c;
            // RGB becomes BGRA with alpha 255, so a pixel (10, 20, 30) is stored as 30, 20, 10,
            // 255. A single colour is copied into all three channels.
            dst[4 * x] = c == 3 ? p[2] : p[0];
            dst[4 * x + 1] = c == 3 ? p[1] : p[0];
            dst[4 * x + 2] = p[0];
            dst[4 * x + 3] = 255;
          }
        }
      }
    }
    // Reached on every path once dcraw_make_mem_image has returned an image.
    LibRaw::dcraw_clear_mem(img);
    return hr;
  }

  // IRawImageTags
  HRESULT OpenTags(BSTR path) override {
    // Earlier results are cleared first, so any failure below leaves a count of 0 and byte order
    // 0.
    dirs_.clear();
    mark_ = 0;
    std::string p = com::Utf8FromBstr(path);
    if (p.empty()) return E_FAIL;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    struct stat st {};
    // Only regular, non-empty files up to kMaxTagFile (1 << 40 bytes) are mapped.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        uint64_t(st.st_size) > kMaxTagFile) {
      ::close(fd);
      return E_FAIL;
    }
    // Only a TIFF structure is listed, and only its header, directories and the values they point
    // to are read: the file is mapped without read-ahead, so the pixels stay on the disk.
    char head[2] = {};
    // A file that does not start with II or MM is not a TIFF structure. It returns S_FALSE rather
    // than an error and leaves the list empty.
    if (::pread(fd, head, 2, 0) != 2 ||
        !((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) {
      ::close(fd);
      return S_FALSE;
    }
    const size_t size = size_t(st.st_size);
    // The descriptor is closed right after mmap; the mapping stays valid until munmap.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return E_FAIL;
    ::madvise(map, size, MADV_RANDOM);
    int32_t mark = 0;
    // The lister fills dirs_ in place. mark_ is set from its result whether or not anything was
    // listed, and S_FALSE reports an empty list.
    const bool listed = ListTiffDirectories(static_cast<const uint8_t*>(map), size, &dirs_, &mark);
    ::munmap(map, size);
    mark_ = mark;
    return listed ? S_OK : S_FALSE;
  }
  HRESULT GetDirectoryCount(LONG, LONG* count) override {
    // The reserved argument is ignored here and in GetByteOrder.
    return count ? (*count = LONG(dirs_.size()), S_OK) : E_POINTER;
  }
  HRESULT GetDirectoryKind(LONG i, LONG* kind) override { return Field(i, kind, &TiffDirectory::kind); }
  HRESULT GetDirectoryOffset(LONG i, LONG* offset) override {
    return Field(i, offset, &TiffDirectory::offset);
  }
  HRESULT GetValueBase(LONG i, LONG* base) override { return Field(i, base, &TiffDirectory::base); }
  HRESULT GetByteOrder(LONG, LONG* mark) override { return mark ? (*mark = mark_, S_OK) : E_POINTER; }

  // Placeholders that fill slots 9 to 12 of IRawImageDecoder, keeping Decode at slot 13.
  KOA_SLOT_IMPL(9)
  KOA_SLOT_IMPL(10)
  KOA_SLOT_IMPL(11)
  KOA_SLOT_IMPL(12)

 protected:
  void* QueryInternal(REFIID iid) override {
    // IDispatch resolves to the decoder side; IRawImageTags is reached only by its own interface
    // ID.
    if (iid == IID_IDispatch || iid == IidOf<IRawImageDecoder>) return static_cast<IRawImageDecoder*>(this);
    if (iid == IidOf<IRawImageTags>) return static_cast<IRawImageTags*>(this);
    return nullptr;
  }

 private:
  // Shared by the three per-directory getters through a pointer to member. Indexes run from 0 to
  // count-1: with 3 directories, index 3 returns E_INVALIDARG.
  HRESULT Field(LONG i, LONG* out, int32_t TiffDirectory::*member) {
    if (!out) return E_POINTER;
    if (i < 0 || size_t(i) >= dirs_.size()) return E_INVALIDARG;
    *out = dirs_[size_t(i)].*member;
    return S_OK;
  }

  std::unique_ptr<LibRaw> raw_;
  std::vector<TiffDirectory> dirs_;
  LONG mark_ = 0;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CRawImageDecoder, CRawImageDecoder, "KoaPicture.RawImageDecoder",
                 "KoaPicture.RawImageDecoder.1", "RawImageDecoder Class")

}  // namespace koa::outside::picture
