// koa-picture IN OUT [--format CODE] [--quality Q] [--compression C] [--bitmap-type T] [--frame N]
// koa-picture --info IN
// koa-picture --metadata IN...
// koa-picture IN OUT --set-metadata XMLFILE
//
// Creates KoaPictureIO's ImageFile3 through the COM runtime (the library must be registered; the
// registry folder comes from KOA_REGISTRY_DIR), loads IN and saves it as OUT. Without --format the
// save member follows OUT's extension (bmp, gif, jpg, jpeg, png, tif, tiff, wmf, emf, pcx, tga, ras);
// with --format the picture travels as a frame and is saved by format code. --info prints the width,
// height, frame count and pixel format of IN. --metadata prints, for each IN in turn, a line "== IN"
// and the metadata XML the library reads from it. --set-metadata gives the library the metadata XML
// of XMLFILE (the same form) before the save. A picture with transparency saved into a file that
// keeps no alpha (BMP, JPEG, PNG of a bitmap type other than 0, PCX, TGA and Sun raster of the array
// members, metafiles, 1-bit TIFF) is laid over white first. IN must be a regular file; OUT is replaced only
// once it is complete (see the README on outputs), and an interrupted run leaves nothing behind.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pictureio/com/interfaces.h"
#include "pictureio/formats/file_io.h"
#include "pictureio/formats/readers.h"
#include "pictureio/pipeline/load_rules.h"
#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32/system/output_file.h"
#include "tools/common/disk_words.h"
#include "tools/koa-picture/over_white.h"

using koa::com::Bstr;
using koa::com::ComPtr;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: koa-picture IN OUT [--format CODE] [--quality Q] [--compression C] [--bitmap-type T] "
               "[--frame N]\n"
               "       koa-picture --info IN\n"
               "       koa-picture --metadata IN...\n"
               "       koa-picture IN OUT --set-metadata XMLFILE\n");
  return 2;
}

std::optional<long> Number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

const char* PixelFormatName(Gdiplus::PixelFormat f) {
  using namespace Gdiplus;
  switch (f) {
    case PixelFormat1bppIndexed:
      return "1bppIndexed";
    case PixelFormat4bppIndexed:
      return "4bppIndexed";
    case PixelFormat8bppIndexed:
      return "8bppIndexed";
    case PixelFormat16bppGrayScale:
      return "16bppGrayScale";
    case PixelFormat16bppRGB555:
      return "16bppRGB555";
    case PixelFormat16bppRGB565:
      return "16bppRGB565";
    case PixelFormat16bppARGB1555:
      return "16bppARGB1555";
    case PixelFormat24bppRGB:
      return "24bppRGB";
    case PixelFormat32bppRGB:
      return "32bppRGB";
    case PixelFormat32bppARGB:
      return "32bppARGB";
    case PixelFormat32bppPARGB:
      return "32bppPARGB";
    case PixelFormat48bppRGB:
      return "48bppRGB";
    case PixelFormat64bppARGB:
      return "64bppARGB";
    case PixelFormat64bppPARGB:
      return "64bppPARGB";
    default:
      return "32bppARGB";  // pictures the library's own readers decode
  }
}

int Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "koa-picture: %s: %s\n", path.c_str(), what);
  return 1;
}

// File names are bytes; they cross the COM boundary unchanged.
Bstr PathBstr(const std::string& path) {
  return Bstr(koa::com::Utf16FromPath(path));
}

// Pictures are read from files (a pipe or a device would be read more than once): "" when path is
// a regular file, else why not.
std::string InputProblem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a regular file";
  if (S_ISDIR(st.st_mode)) return "is a folder, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

std::string TooLarge(int64_t width, int64_t height) {
  return "cannot be loaded: the picture is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, larger than the most this program loads";
}

// Why a picture did not load, asked of the picture layer (the library answers only with failure) and
// of the library's own readers. A metafile the load refused, at its header or as it was played
// (damaged records, or more drawing than its picture warrants), left its reason as the thread's error
// info: it is not played again to say which. Otherwise the layer opens the file from its header.
std::string LoadProblem(const std::string& path) {
  if (const std::string why = koa::com::TakeErrorText(); !why.empty()) return "cannot be loaded: " + why;
  std::u16string wide = koa::com::Utf16FromPath(path);
  Gdiplus::GpBitmap* bitmap = nullptr;
  Gdiplus::GpStatus s = Gdiplus::GdipCreateBitmapFromFile(wide.c_str(), &bitmap);
  uint32_t width = 0, height = 0;
  if (bitmap) {
    Gdiplus::GdipGetImageWidth(bitmap, &width);
    Gdiplus::GdipGetImageHeight(bitmap, &height);
    Gdiplus::GdipDisposeImage(bitmap);
  }
  if (s == Gdiplus::Ok && !koa::pictureio::WithinSizeLimit(width, height)) return TooLarge(width, height);
  if (const std::string why = Gdiplus::GdipGetLastLoadProblem(); s != Gdiplus::Ok && !why.empty())
    return "cannot be loaded: " + why;
  if (s == Gdiplus::UnknownImageFormat) {
    // The readers refuse a picture over the size limit from its header, before they decode it.
    Pictavo::Core::Image image;
    if (Pictavo::IO::ReadOwnFormats(path, image) == Pictavo::IO::ReadResult::kTooLarge)
      s = Gdiplus::ValueOverflow;
  }
  switch (s) {
    case Gdiplus::ValueOverflow:
      return "cannot be loaded: the picture is larger than the most this program loads";
    case Gdiplus::OutOfMemory:
      return "cannot be loaded: not enough memory";
    case Gdiplus::UnknownImageFormat:
      return "cannot be loaded: not a picture format this program reads";
    default:
      return "cannot be loaded";
  }
}

int LoadFail(const std::string& in) {
  return Fail(LoadProblem(in).c_str(), in);
}

// A failed save, said with what the file system tells of it: the library answers only with
// failure, but the error of its last write is still in errno, and a full disk has no room left.
int SaveFail(int err, const std::string& temp, const std::string& out) {
  if (koa::tools::DiskIsFull(koa::tools::FolderOf(temp), err))
    return Fail("cannot be saved: the disk is full", out);
  return Fail("cannot be saved", out);
}

int FinishOutput(int rc) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "koa-picture: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return rc;
}

ComPtr<IImageFile3> CreateImageFile() {
  ComPtr<IImageFile3> file;
  HRESULT hr = koa::com::CreateInstanceByName("KoaPictureIO.ImageFile3", IID_IImageFile3, file.PutVoid());
  if (FAILED(hr)) {
    std::fprintf(stderr,
                 "koa-picture: cannot create KoaPictureIO.ImageFile3 (0x%08X); is the library registered?\n",
                 static_cast<unsigned>(hr));
    return nullptr;
  }
  return file;
}

int Info(const std::string& in) {
  ComPtr<IImageFile3> file = CreateImageFile();
  if (!file) return 1;
  if (const std::string why = InputProblem(in); !why.empty()) return Fail(why.c_str(), in);
  Bstr path = PathBstr(in);
  SAFEARRAY* array = nullptr;
  VARIANT_BOOL ok = VARIANT_FALSE;
  file->LoadImageA(path, &array, &ok);
  if (ok != VARIANT_TRUE || array == nullptr) return LoadFail(in);
  LONG w_lo = 0, w_hi = -1, h_lo = 0, h_hi = -1;
  SafeArrayGetLBound(array, 2, &w_lo);
  SafeArrayGetUBound(array, 2, &w_hi);
  SafeArrayGetLBound(array, 3, &h_lo);
  SafeArrayGetUBound(array, 3, &h_hi);
  SafeArrayDestroy(array);

  // The file's own description, read from its header: the pixel format, and the TIFF pages or GIF
  // frames (any other picture that loads has one).
  const char* format = "32bppARGB";
  LONG frames = 1;
  std::u16string wide = koa::com::Utf16FromPath(in);
  Gdiplus::GpBitmap* bitmap = nullptr;
  if (Gdiplus::GdipCreateBitmapFromFile(wide.c_str(), &bitmap) == Gdiplus::Ok) {
    Gdiplus::PixelFormat f = 0;
    if (Gdiplus::GdipGetImagePixelFormat(bitmap, &f) == Gdiplus::Ok) format = PixelFormatName(f);
    Gdiplus::GpGuid raw{};
    uint32_t count = 0;
    if (Gdiplus::GdipGetImageRawFormat(bitmap, &raw) == Gdiplus::Ok &&
        (raw == Gdiplus::ImageFormatTIFF || raw == Gdiplus::ImageFormatGIF)) {
      const Gdiplus::GpGuid dimension =
          raw == Gdiplus::ImageFormatTIFF ? Gdiplus::FrameDimensionPage : Gdiplus::FrameDimensionTime;
      if (Gdiplus::GdipImageGetFrameCount(bitmap, &dimension, &count) == Gdiplus::Ok && count > 0) {
        frames = static_cast<LONG>(count);
      }
    }
    Gdiplus::GdipDisposeImage(bitmap);
  }
  std::printf("width %ld\nheight %ld\nframes %d\npixel_format %s\n", static_cast<long>(w_hi - w_lo + 1),
              static_cast<long>(h_hi - h_lo + 1), static_cast<int>(frames), format);
  return FinishOutput(0);
}

using ArraySave = HRESULT (IImageFile3::*)(SAFEARRAY**, BSTR, VARIANT_BOOL*);

// OUT's extension in lower case, without the dot ("" when it has none).
std::string Extension(const std::string& out) {
  const size_t dot = out.rfind('.');
  return dot == std::string::npos ? "" : Lower(std::string_view(out).substr(dot + 1));
}

std::optional<ArraySave> SaveForExtension(const std::string& out) {
  const std::string ext = Extension(out);
  if (ext == "bmp") return &IImageFile3::SaveAsBmp;
  if (ext == "gif") return &IImageFile3::SaveAsGif;
  if (ext == "jpg" || ext == "jpeg") return &IImageFile3::SaveAsJpeg;
  if (ext == "png") return &IImageFile3::SaveAsPng;
  if (ext == "tif" || ext == "tiff") return &IImageFile3::SaveAsTiff;
  if (ext == "wmf") return &IImageFile3::SaveAsWmf;
  if (ext == "emf") return &IImageFile3::SaveAsEmf;
  if (ext == "pcx") return &IImageFile3::SaveAsPcx;
  if (ext == "tga") return &IImageFile3::SaveAsTga;
  if (ext == "ras") return &IImageFile3::SaveAsRas;
  return std::nullopt;
}

// "" when name loads as a picture (or is one too large to load), else why not.
std::string NotAPicture(IImageFile3* file, const std::string& name) {
  SAFEARRAY* array = nullptr;
  VARIANT_BOOL ok = VARIANT_FALSE;
  file->LoadImageA(PathBstr(name), &array, &ok);
  if (array != nullptr) SafeArrayDestroy(array);
  if (ok == VARIANT_TRUE) return "";
  std::string why = LoadProblem(name);
  return why.find("larger than") != std::string::npos ? "" : why;
}

// Whether the picture layer opens the file as a picture, told from its header through one mapping
// (the pixels are not decoded).
bool OpensAsPicture(const std::string& name) {
  Pictavo::IO::MappedFile file;
  if (!file.Open(name, Pictavo::IO::Reading::kScattered)) return false;
  Gdiplus::GpBitmap* bitmap = nullptr;
  const bool ok = Gdiplus::GdipCreateBitmapFromMemory(file.data(), file.size(), &bitmap) == Gdiplus::Ok;
  if (bitmap) Gdiplus::GdipDisposeImage(bitmap);
  return ok;
}

// MetaDataFromFile and GetMetaData of each file, through one object. A file that cannot be read is an
// error, said on standard error; the others are still printed.
int PrintMetadata(const std::vector<std::string>& inputs) {
  ComPtr<IImageFile3> file = CreateImageFile();
  if (!file) return 1;
  ComPtr<IImageMetaData> meta;
  if (FAILED(file->QueryInterface(IID_IImageMetaData, meta.PutVoid())) || !meta) return 1;
  std::string out;
  int rc = 0;
  for (const std::string& name : inputs) {
    if (const std::string why = InputProblem(name); !why.empty()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
      std::fflush(stdout);
      rc = Fail(why.c_str(), name);
      continue;
    }
    // What is not a picture this program reads has no metadata to show: the library answers for it
    // with an empty record, which would pass for a picture without any. What the picture layer does
    // not open is loaded whole, to hear whether the library's own readers take it.
    std::string why;
    if (!OpensAsPicture(name)) why = NotAPicture(file.Get(), name);
    if (!why.empty()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
      std::fflush(stdout);
      rc = Fail(why.c_str(), name);
      continue;
    }
    meta->MetaDataFromFile(PathBstr(name));
    BSTR xml = nullptr;
    meta->GetMetaData(&xml);
    out += "== " + name + "\n" + koa::com::Utf8FromBstr(xml) + "\n";
    SysFreeString(xml);
    if (out.size() > (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? rc : 1;
}

// What the command line asks for.
struct Options {
  std::string in, out;
  bool info = false;
  bool metadata = false;
  std::vector<std::string> inputs;  // of --metadata
  std::optional<std::string> set_metadata;
  std::optional<long> format, quality, compression, bitmap_type, frame;
};

koa::picture::SaveKind Kind(const Options& o) {
  return {o.bitmap_type.value_or(1), o.compression.value_or(0)};
}

// Reads the arguments; false when one of them is not valid (which files are needed is checked by
// the step that needs them).
bool ParseArguments(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::optional<long>& slot) {
      if (i + 1 >= argc) return false;
      slot = Number(argv[++i]);
      return slot.has_value();
    };
    if (a == "--info") {
      o.info = true;
    } else if (a == "--metadata") {
      o.metadata = true;
    } else if (a == "--set-metadata") {
      if (i + 1 >= argc) return false;
      o.set_metadata = argv[++i];
    } else if (o.metadata && !a.starts_with("--")) {
      o.inputs.emplace_back(a);
    } else if (a == "--format") {
      if (!value(o.format)) return false;
    } else if (a == "--quality") {
      if (!value(o.quality)) return false;
    } else if (a == "--compression") {
      if (!value(o.compression)) return false;
    } else if (a == "--bitmap-type") {
      if (!value(o.bitmap_type)) return false;
    } else if (a == "--frame") {
      if (!value(o.frame) || *o.frame < 0) return false;
    } else if (a.starts_with("--")) {
      return false;
    } else if (o.in.empty()) {
      o.in = a;
    } else if (o.out.empty()) {
      o.out = a;
    } else {
      return false;
    }
  }
  return true;
}

// The metadata XML of --set-metadata; false after a message when the file cannot be read.
bool ReadMetadataXml(const std::string& path, std::string& xml) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "koa-picture: %s: cannot be read\n", path.c_str());
    return false;
  }
  xml.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// Loads IN and saves it into the temporary file of OUT, by format code or by OUT's extension;
// gives the exit code.
int LoadAndSave(const Options& o, const std::optional<ArraySave>& save, const std::string& metadata_xml,
                const koa::sys::OutputFile& target) {
  ComPtr<IImageFile3> file = CreateImageFile();
  if (!file) return 1;
  if (o.quality) file->put_JpegQuality(static_cast<LONG>(*o.quality));
  if (o.compression) file->put_TiffCompression(static_cast<LONG>(*o.compression));
  if (o.bitmap_type) file->put_BitmapType(static_cast<LONG>(*o.bitmap_type));
  Bstr in_path = PathBstr(o.in), out_path = PathBstr(target.TempPath());
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The load reads the file's own metadata first; the given XML replaces it for the save.
  auto apply_metadata = [&] {
    ComPtr<IImageMetaData> meta;
    if (o.set_metadata && SUCCEEDED(file->QueryInterface(IID_IImageMetaData, meta.PutVoid())) && meta) {
      meta->SetMetaData(Bstr(metadata_xml));
    }
  };
  int rc = 0;
  if (o.format) {
    ComPtr<IUnknown> picture;
    file->LoadFrame2(in_path, o.frame.value_or(0), picture.Put(), &ok);
    if (ok != VARIANT_TRUE) return LoadFail(o.in);
    apply_metadata();
    if (!koa::picture::FormatCodeKeepsAlpha(*o.format, Kind(o)))
      koa::picture::ComposeFrameOverWhite(picture.Get());
    errno = 0;
    file->SaveImage2(picture.Get(), static_cast<LONG>(*o.format), out_path, &ok);
    if (ok != VARIANT_TRUE) rc = SaveFail(errno, target.TempPath(), o.out);
  } else {
    SAFEARRAY* array = nullptr;
    file->LoadFrame(in_path, o.frame.value_or(0), &array, &ok);
    if (ok != VARIANT_TRUE) {
      rc = LoadFail(o.in);
    } else {
      apply_metadata();
      if (!koa::picture::ExtensionKeepsAlpha(Extension(o.out), Kind(o)))
        koa::picture::ComposeArrayOverWhite(array);
      errno = 0;
      (file.Get()->*(*save))(&array, out_path, &ok);
      if (ok != VARIANT_TRUE) rc = SaveFail(errno, target.TempPath(), o.out);
    }
    if (array != nullptr) SafeArrayDestroy(array);
  }
  return rc;
}

// Converts IN into OUT; gives the exit code.
int Convert(const Options& o) {
  std::string metadata_xml;
  if (o.set_metadata && !ReadMetadataXml(*o.set_metadata, metadata_xml)) return 1;
  if (o.in.empty() || o.out.empty()) return Usage();
  std::optional<ArraySave> save;
  if (!o.format) {
    save = SaveForExtension(o.out);
    if (!save) {
      std::fprintf(stderr, "koa-picture: %s: unknown extension; give --format CODE\n", o.out.c_str());
      return 2;
    }
  }
  if (const std::string why = InputProblem(o.in); !why.empty()) return Fail(why.c_str(), o.in);
  koa::sys::RemoveTempFilesOnSignals();
  // The library writes into a temporary file of ours, which replaces OUT once the save succeeded.
  koa::sys::OutputFile target;
  if (!target.Open(o.out)) return Fail(target.Error().c_str(), o.out);
  const int rc = LoadAndSave(o, save, metadata_xml, target);
  if (rc == 0 && !target.Commit()) return Fail(target.Error().c_str(), o.out);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) return Usage();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int rc;
  if (options.info) {
    rc = options.in.empty() || !options.out.empty() ? Usage() : Info(options.in);
  } else if (options.metadata) {
    rc = options.inputs.empty() ? Usage() : PrintMetadata(options.inputs);
  } else {
    rc = Convert(options);
  }
  CoUninitialize();
  return rc;
}
