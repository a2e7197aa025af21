// ImageFile3 through the COM runtime: the library and the outside media objects are registered into a
// private registry, and pictures made and checked by ImageMagick travel through the object.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>

#include "common/media.h"
#include "common/testing/missing_tool.h"
#include "outside/picture/picture.h"
#include "pictureio/com/interfaces.h"
#include "pictureio/tests/picture_test_support.h"
#include "platform/com/com.h"
#include "platform/win32/registry/registry.h"

namespace koa::pictureio {
namespace {

using koa::com::Bstr;
using koa::com::ComPtr;
using koa::com::Variant;
using namespace koa::pictureio::testing;

class ImageFileTest : public ::testing::Test {
 protected:
  // Runs once for all tests. Every test's files live under one temporary root named with the
  // process id, and KOA_REGISTRY_DIR is pointed at that root's registry directory before either
  // library is registered.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("koa-pictureio-" + std::to_string(getpid()));
    fs::create_directories(root_ / "registry");
    // The variable has to be set before Register runs, so that both libraries write their keys
    // into this directory; the final 1 overwrites any value the process inherited.
    setenv("KOA_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    ASSERT_TRUE(Register("KoaOutside.so"));
    ASSERT_TRUE(Register("KoaPictureIO.so"));
    // Both tools are required, because Make and Rgba use convert and Identify uses identify. If
    // either is missing, Make returns empty paths and tests that use NEED_MAGICK are skipped.
    have_magick_ = HaveTool("convert") && HaveTool("identify");
  }
  // Removes every test's files together, since SetUp only creates per-test directories and never
  // deletes them.
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // Each test gets a directory named after itself, so files with the same name in different
    // tests do not collide.
    dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    // Each test gets a fresh object, so property values such as JpegQuality or BitmapType set in
    // one test do not carry over into the next.
    ASSERT_EQ(koa::com::CreateInstanceByName("KoaPictureIO.ImageFile3", IID_IImageFile3, file_.PutVoid()),
              S_OK);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Makes a picture with ImageMagick's convert; the test is skipped without it.
  // `coder` names the file kind where the extension does not say enough, as "PNG24:".
  std::string Make(const std::string& name, std::vector<std::string> magickArgs,
                   const std::string& coder = "") {
    // Without ImageMagick this returns an empty path and creates nothing; tests that start without
    // NEED_MAGICK check for the empty result themselves.
    if (!have_magick_) return {};
    std::vector<std::string> argv = {"convert"};
    argv.insert(argv.end(), magickArgs.begin(), magickArgs.end());
    // The coder is prefixed to the full path. For example "PNG24:" and ".../in.png" become
    // "PNG24:.../in.png", which makes convert write 24-bit PNG whatever the picture holds.
    argv.push_back(coder + Path(name));
    EXPECT_EQ(RunTool(argv), 0) << name;
    return Path(name);
  }

  std::string Identify(const std::string& format, const std::string& path) {
    std::string out;
    // identify prints only the given escapes; for example "%w %h" on an 8 x 6 picture gives "8 6",
    // with no trailing newline unless the format has one.
    EXPECT_EQ(RunTool({"identify", "-format", format, path}, &out), 0) << path;
    return out;
  }

  // ImageMagick's RGBA bytes of a picture, top row first.
  std::string Rgba(const std::string& path) {
    std::string out;
    // rgba:- writes raw 8-bit samples with no header to standard output, so a w x h picture yields
    // exactly w * h * 4 bytes.
    EXPECT_EQ(RunTool({"convert", path, "-depth", "8", "rgba:-"}, &out), 0);
    return out;
  }

  bool Load(const std::string& path, Array& array) {
    // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so a call that never writes the flag still
    // counts as a failed load.
    VARIANT_BOOL ok = 7;
    EXPECT_EQ(file_->LoadImageA(Bstr(path), array.Put(), &ok), S_OK);
    return ok == VARIANT_TRUE;
  }

  using ArraySave = HRESULT (IImageFile3::*)(SAFEARRAY**, BSTR, VARIANT_BOOL*);
  bool Save(ArraySave save, Array& array, const std::string& path) {
    VARIANT_BOOL ok = 7;
    // A pointer to a member lets one helper drive every SaveAsXxx member that shares this
    // signature.
    EXPECT_EQ((file_.Get()->*save)(array.Put(), Bstr(path), &ok), S_OK);
    return ok == VARIANT_TRUE;
  }

  // Compares an image array with ImageMagick's reading of the same file: exactly, or within `tolerance`.
  void ExpectSamePixels(const Array& array, const std::string& path, int tolerance = 0) {
    const std::string rgba = Rgba(path);
    const int w = array.width(), h = array.height();
    // The sizes must agree before the loop, so that the indexing into rgba stays inside the
    // string.
    ASSERT_EQ(rgba.size(), static_cast<size_t>(w) * h * 4);
    int worst = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The array's rows are stored bottom-up. For h = 3, ImageMagick's top row y = 0 is array
        // row 2, and its bottom row y = 2 is array row 0.
        const uint8_t* p = array.At(x, h - 1 - y);  // ImageMagick's rows run top-down
        const auto* q = reinterpret_cast<const uint8_t*>(rgba.data()) + 4 * (static_cast<size_t>(y) * w + x);
        // The array holds B, G, R, A while ImageMagick gives R, G, B, A, so p[2] is paired with
        // q[0] and p[0] with q[2]; worst keeps the largest absolute difference over all channels.
        const int d[4] = {p[2] - q[0], p[1] - q[1], p[0] - q[2], p[3] - q[3]};
        for (int c : d) worst = std::max(worst, std::abs(c));
      }
    }
    EXPECT_LE(worst, tolerance) << path;
  }

  // Suite-wide state is static inline, so SetUpTestSuite can set it and every test object sees the
  // same values.
  static inline fs::path root_;
  static inline bool have_magick_ = false;
  fs::path dir_;
  ComPtr<IImageFile3> file_;
};

// Reads back the keys that registration wrote into the private registry. It then unregisters the
// library with koa-regsvr and checks which keys were removed.
TEST_F(ImageFileTest, RegistrationKeys) {
  namespace reg = koa::registry;
  const std::string clsid = "CLSID\\" + GuidToString(CLSID_ImageFile3);
  const std::string libid = GuidToString(LIBID_KoaPictureIO);
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, clsid, "").value, "ImageFile3 Object");
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, clsid + "\\InprocServer32", "ThreadingModel").value,
            "apartment");
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, clsid + "\\ProgID", "").value,
            "KoaPictureIO.ImageFile3.1");
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, "KoaPictureIO.ImageFile3\\CurVer", "").value,
            "KoaPictureIO.ImageFile3.1");
  EXPECT_TRUE(reg::KeyExists(reg::Root::ClassesRoot, clsid + "\\Programmable"));
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, "AppID\\" + libid, "").value, "KoaPictureIO");

  // Unregistration leaves the AppID in place.
  ASSERT_EQ(RunTool({BuildDir() + "/bin/koa-regsvr", "/u", BuildDir() + "/lib/KoaPictureIO.so"}), 0);
  // After /u, both the CLSID key and the version-independent ProgID key are gone.
  EXPECT_FALSE(reg::KeyExists(reg::Root::ClassesRoot, clsid));
  EXPECT_FALSE(reg::KeyExists(reg::Root::ClassesRoot, "KoaPictureIO.ImageFile3"));
  EXPECT_TRUE(reg::KeyExists(reg::Root::ClassesRoot, "AppID\\" + libid));
  // Registers again, because SetUp of every later test creates ImageFile3 by its ProgID.
  ASSERT_TRUE(Register("KoaPictureIO.so"));
}

// Expands to an if statement, so it is written as the first statement of a test that needs convert
// and identify.
#define NEED_MAGICK() \
  if (!have_magick_) KOA_MISSING_TOOL("ImageMagick is not installed")

// Both the versioned and the plain ProgID must lead to CLSID_ImageFile3. A fresh object's property
// defaults are then checked one by one.
TEST_F(ImageFileTest, RegistrationDefaultsAndInfoStrings) {
  ComPtr<IImageFile3> versioned;
  EXPECT_EQ(koa::com::CreateInstanceByName("KoaPictureIO.ImageFile3.1", IID_IImageFile3, versioned.PutVoid()),
            S_OK);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"KoaPictureIO.ImageFile3", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ImageFile3);

  LONG l = 0;
  double d = 0;
  // 1 is not VARIANT_FALSE, so the check below only passes if get_TiffMultipaged writes the flag.
  VARIANT_BOOL b = 1;
  file_->get_JpegQuality(&l);
  EXPECT_EQ(l, 75);
  file_->get_BitmapType(&l);
  EXPECT_EQ(l, 1);
  file_->get_TiffCompression(&l);
  EXPECT_EQ(l, 0);
  file_->get_TiffMultipaged(&b);
  EXPECT_EQ(b, VARIANT_FALSE);
  file_->get_InfoVerticalResolution(&d);
  EXPECT_EQ(d, -1.0);
  file_->get_InfoHorizontalResolution(&d);
  EXPECT_EQ(d, -1.0);

  using Get = HRESULT (IImageFile3::*)(BSTR*);
  using Put = HRESULT (IImageFile3::*)(BSTR);
  // The seven info strings are tested as get and put pairs of member pointers, so one loop covers
  // them all.
  const std::pair<Get, Put> infos[] = {
      {&IImageFile3::get_InfoTitle, &IImageFile3::put_InfoTitle},
      {&IImageFile3::get_InfoDescription, &IImageFile3::put_InfoDescription},
      {&IImageFile3::get_InfoDateTime, &IImageFile3::put_InfoDateTime},
      {&IImageFile3::get_InfoAuthor, &IImageFile3::put_InfoAuthor},
      {&IImageFile3::get_InfoCopyright, &IImageFile3::put_InfoCopyright},
      {&IImageFile3::get_InfoEquipmentType, &IImageFile3::put_InfoEquipmentType},
      {&IImageFile3::get_InfoEquipmentModel, &IImageFile3::put_InfoEquipmentModel}};
  // i gives each property a different last character, '0' through '6', so every pair stores a
  // distinct text.
  int i = 0;
  for (auto [get, put] : infos) {
    Bstr value;
    EXPECT_EQ((file_.Get()->*get)(value.Put()), S_OK);
    // Every info string starts out empty on a fresh object.
    EXPECT_TRUE(value.View().empty());
    // A lone surrogate has no 8-bit form: it comes back replaced; the rest survives.
    const std::u16string text = u"Caf\u00e9 \xD800 " + std::u16string(1, char16_t(u'0' + i++));
    EXPECT_EQ((file_.Get()->*put)(Bstr(text)), S_OK);
    EXPECT_EQ((file_.Get()->*get)(value.Put()), S_OK);
    EXPECT_EQ(value.View(), u"Caf\u00e9 \uFFFD " + std::u16string(1, text.back()));
  }

  ComPtr<IImageMetaData> meta = file_.As<IImageMetaData>();
  ASSERT_TRUE(meta);
  Variant orientation;
  // The exact name "Orientation" is answered with a VT_I2 holding 1 on a fresh object.
  EXPECT_EQ(meta->GetAdditionalParam(Bstr(u"Orientation"), &orientation), S_OK);
  EXPECT_EQ(orientation.vt, VT_I2);
  EXPECT_EQ(orientation.iVal, 1);
  Variant untouched = Variant::FromLong(5);
  // The lookup is case-sensitive: "orientation" still returns S_OK but leaves the caller's VT_I4 5
  // as it was.
  EXPECT_EQ(meta->GetAdditionalParam(Bstr(u"orientation"), &untouched), S_OK);
  EXPECT_EQ(untouched.vt, VT_I4);
  EXPECT_TRUE(file_.As<IProvideClassInfo>());
}

// Each case must return S_OK with the success flag set to VARIANT_FALSE and must not create
// out.bin. Called again with a null flag pointer, it must return E_POINTER instead.
TEST_F(ImageFileTest, BadInputReportsFalseAndWritesNothing) {
  const std::string text = Path("notes.txt");
  std::ofstream(text) << "not a picture";
  const std::string out = Path("out.bin");
  // three has 3 channels where the saves expect 4, and empty_width has width 0. good is a valid 2
  // x 2 array that the failing loads are given.
  Array good(2, 2), three(2, 2, 3), empty_width(0, 2);
  const SAFEARRAYBOUND lb[3] = {{4, 0}, {2, 0}, {2, 0}};
  // A VT_I4 array with the right shape, so only its element type is wrong.
  SAFEARRAY* longs = SafeArrayCreate(VT_I4, 3, lb);

  struct Case {
    const char* what;
    std::function<HRESULT(VARIANT_BOOL*)> call;
  };
  const Bstr text_path(text), out_path(out), missing(Path("missing.png"));
  const std::vector<Case> cases = {
      {"missing file", [&](VARIANT_BOOL* s) { return file_->LoadImageA(missing, good.Put(), s); }},
      {"text file", [&](VARIANT_BOOL* s) { return file_->LoadImageA(text_path, good.Put(), s); }},
      {"negative frame", [&](VARIANT_BOOL* s) { return file_->LoadFrame(text_path, -1, good.Put(), s); }},
      {"null array", [&](VARIANT_BOOL* s) { return file_->SaveAsBmp(nullptr, out_path, s); }},
      {"three channels", [&](VARIANT_BOOL* s) { return file_->SaveAsPng(three.Put(), out_path, s); }},
      {"width 0", [&](VARIANT_BOOL* s) { return file_->SaveAsJpeg(empty_width.Put(), out_path, s); }},
      {"not bytes", [&](VARIANT_BOOL* s) { return file_->SaveAsBmp(&longs, out_path, s); }},
      {"metafile of three channels",
       [&](VARIANT_BOOL* s) { return file_->SaveAsWmf(three.Put(), out_path, s); }},
      {"J2K", [&](VARIANT_BOOL* s) { return file_->SaveAsJ2k(good.Put(), out_path, s); }},
      {"next frame without a first",
       [&](VARIANT_BOOL* s) { return file_->SaveFrame(good.Put(), VARIANT_TRUE, s); }},
      {"code 0", [&](VARIANT_BOOL* s) { return file_->SaveImage2(nullptr, 0, out_path, s); }},
      {"code 11", [&](VARIANT_BOOL* s) { return file_->SaveImage2(nullptr, 11, out_path, s); }},
      {"code 1023", [&](VARIANT_BOOL* s) { return file_->SaveImage2(nullptr, 1023, out_path, s); }},
      {"frame that is not one",
       [&](VARIANT_BOOL* s) { return file_->SaveImage2(file_.Get(), 4, out_path, s); }},
      {"no picture object", [&](VARIANT_BOOL* s) { return file_->LoadPicture(nullptr, good.Put(), s); }},
  };
  for (const Case& c : cases) {
    // success starts out as VARIANT_TRUE, so a call that leaves it alone fails the check below.
    VARIANT_BOOL success = VARIANT_TRUE;
    EXPECT_EQ(c.call(&success), S_OK) << c.what;
    EXPECT_EQ(success, VARIANT_FALSE) << c.what;
    // No case may write the output path, not even the saves that fail only after they have looked
    // at the array.
    EXPECT_FALSE(fs::exists(out)) << c.what;
    EXPECT_EQ(c.call(nullptr), E_POINTER) << c.what;
  }
  // longs was made with SafeArrayCreate and is destroyed here. After this point the cases, whose
  // lambdas hold a reference to longs, are not called again.
  SafeArrayDestroy(longs);
  // A failed PNG save leaves a picture already at the path as it was, with metadata to write or not.
  ComPtr<IImageMetaData> meta;
  ASSERT_EQ(file_->QueryInterface(IID_IImageMetaData, meta.PutVoid()), S_OK);
  // Metadata is set so that a PNG save would have text chunks to add; the failed saves below must
  // still leave theirs.png byte for byte as it was.
  ASSERT_EQ(meta->SetMetaData(Bstr("<MetaData><Title>Sea</Title></MetaData>")), S_OK);
  const std::string theirs = Path("theirs.png");
  // A small PNG is written from literal bytes, so its exact content is known and can be compared
  // after each failed save.
  const std::string picture = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\1\0\0\0\1\x08\0\0\0\0", 29) +
                              std::string("\x3a\x7e\x9b\x55\0\0\0\0IEND\xae\x42\x60\x82", 16);
  std::ofstream(theirs, std::ios::binary) << picture;
  // The three inputs are the 3-channel array, the zero-width array and a null array pointer.
  for (SAFEARRAY** input : {three.Put(), empty_width.Put(), static_cast<SAFEARRAY**>(nullptr)}) {
    VARIANT_BOOL success = VARIANT_TRUE;
    EXPECT_EQ(file_->SaveAsPng(input, Bstr(theirs), &success), S_OK);
    EXPECT_EQ(success, VARIANT_FALSE);
    EXPECT_EQ(ReadFile(theirs), picture);
  }
  LONG count = 9;
  // A file that is not a picture gives S_OK with a count of 0; the 9 set above shows that the
  // count was actually written.
  EXPECT_EQ(file_->GetFrameCount(text_path, &count), S_OK);
  EXPECT_EQ(count, 0);
  // Loads that found no picture leave the caller's array as it was.
  ASSERT_NE(good.get(), nullptr);
  // good was created with three dimensions and still has them after every failed load.
  EXPECT_EQ(SafeArrayGetDim(good.get()), 3u);
}

// Each picture is made by convert, loaded through LoadImageA, and compared with identify's size
// and convert's pixels. Every one of them must report a single frame.
TEST_F(ImageFileTest, LoadsImageMagickPictures) {
  NEED_MAGICK();
  struct Case {
    std::string name;
    std::vector<std::string> magickArgs;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"g.png", {"-size", "5x3", "gradient:red-blue", "-depth", "8"}, 0},
      {"a.png", {"-size", "6x4", "gradient:#FF000020-#00FF00E0", "-depth", "8"}, 0},  // keeps its alpha
      {"g.bmp", {"-size", "7x5", "gradient:yellow-navy", "-type", "TrueColor"}, 0},
      {"g.tif", {"-size", "7x5", "gradient:yellow-navy", "-depth", "8"}, 0},
      {"g.gif", {"-size", "9x4", "gradient:white-black"}, 0},
      {"g.jpg", {"-size", "16x16", "gradient:red-blue", "-quality", "95"}, 12},
  };
  for (const Case& c : cases) {
    const std::string path = Make(c.name, c.magickArgs);
    Array array;
    ASSERT_TRUE(Load(path, array)) << c.name;
    EXPECT_EQ(array.width(), std::stoi(Identify("%w", path))) << c.name;
    EXPECT_EQ(array.height(), std::stoi(Identify("%h", path))) << c.name;
    ExpectSamePixels(array, path, c.tolerance);
    LONG count = 0;
    file_->GetFrameCount(Bstr(path), &count);
    EXPECT_EQ(count, 1) << c.name;
  }
}

// A single pixel with B 10, G 200, R 30 and alpha 0 is saved under bitmap types 2 to 5. Each type
// gives the grey listed in cases, and the result is opaque whichever way it is read back.
TEST_F(ImageFileTest, BitmapTypesThroughBmpAndPng) {
  NEED_MAGICK();
  struct Case {
    LONG type;
    int grey;
  } cases[] = {{2, 105}, {3, 128}, {4, 200}, {5, 0}};
  for (const Case& c : cases) {
    Array pixel(1, 1);
    // Fill takes the channels in the array's B, G, R, A order, as the R,G,B,A expectations below
    // show.
    pixel.Fill(10, 200, 30, 0);
    file_->put_BitmapType(c.type);
    const std::string path = Path("t" + std::to_string(c.type) + ".bmp");
    ASSERT_TRUE(Save(&IImageFile3::SaveAsBmp, pixel, path));
    Array back;
    ASSERT_TRUE(Load(path, back));
    const uint8_t* p = back.At(0, 0);
    // All three colour channels equal the grey, and alpha is 255 even though the source alpha was
    // 0.
    EXPECT_EQ(p[0], c.grey) << c.type;
    EXPECT_EQ(p[1], c.grey) << c.type;
    EXPECT_EQ(p[2], c.grey) << c.type;
    EXPECT_EQ(p[3], 255) << c.type;
    // ImageMagick reads the same opaque grey, so the BMP is not read differently by the object's
    // own loader.
    EXPECT_EQ(Rgba(path), std::string(3, static_cast<char>(c.grey)) + "\xFF") << c.type;
    // A grey or black-and-white PNG is as opaque as the BMP.
    const std::string png = Path("t" + std::to_string(c.type) + ".png");
    ASSERT_TRUE(Save(&IImageFile3::SaveAsPng, pixel, png));
    EXPECT_EQ(Rgba(png), std::string(3, static_cast<char>(c.grey)) + "\xFF") << c.type;
  }
  // 24-bit rows of a 3-pixel-wide picture take 12 bytes.
  Array narrow(3, 5);
  narrow.Fill(1, 2, 3, 4);
  file_->put_BitmapType(1);
  ASSERT_TRUE(Save(&IImageFile3::SaveAsBmp, narrow, Path("narrow.bmp")));
  EXPECT_EQ(fs::file_size(Path("narrow.bmp")), 54u + 12u * 5u);
  // %z is the depth per channel, so 8 means the file holds 24-bit pixels.
  EXPECT_EQ(Identify("%w %h %z", Path("narrow.bmp")), "3 5 8");
}

// Every format whose member takes an array is saved from the same 8 x 6 gradient. identify must
// recognise each format with the right size, and the caller's pixels must stay unchanged.
TEST_F(ImageFileTest, EverySaveFormatIsReadBack) {
  NEED_MAGICK();
  Array array(8, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t* p = array.At(x, y);
      // Blue grows as 30 * x, green as 40 * y, and red and alpha are fixed; for example pixel (7,
      // 5) is B 210, G 200, R 200, A 255.
      p[0] = static_cast<uint8_t>(30 * x), p[1] = static_cast<uint8_t>(40 * y), p[2] = 200, p[3] = 255;
    }
  struct Case {
    ArraySave save;
    const char* name;
    const char* magick;
  } cases[] = {{&IImageFile3::SaveAsBmp, "s.bmp", "BMP"},
               {&IImageFile3::SaveAsGif, "s.gif", "GIF"},
               {&IImageFile3::SaveAsJpeg, "s.jpg", "JPEG"},
               {&IImageFile3::SaveAsPng, "s.png", "PNG"},
               {&IImageFile3::SaveAsTiff, "s.tif", "TIFF"}};
  // A copy of all 8 * 6 * 4 = 192 bytes, taken so that any write a save makes into the caller's
  // array would show.
  const std::vector<uint8_t> before(array.data(), array.data() + 8 * 6 * 4);
  for (const Case& c : cases) {
    ASSERT_TRUE(Save(c.save, array, Path(c.name))) << c.name;
    // Only the prefix as long as the expected format name is compared, because the output goes on
    // with the width and height.
    EXPECT_EQ(Identify("%m %w %h", Path(c.name)).substr(0, std::strlen(c.magick)), c.magick);
    EXPECT_EQ(Identify("%w %h", Path(c.name)), "8 6");
    // Saving leaves the caller's pixels as they were.
    EXPECT_EQ(std::vector<uint8_t>(array.data(), array.data() + before.size()), before) << c.name;
  }
  // Lossless formats give the pixels back exactly, the right way up, with an odd number of rows too.
  file_->put_BitmapType(0);
  ASSERT_TRUE(Save(&IImageFile3::SaveAsPng, array, Path("exact.png")));
  ExpectSamePixels(array, Path("exact.png"));
  // An odd height puts a middle row at y = 3 that the bottom-up flip maps onto itself, so an
  // off-by-one in the row order would show.
  Array odd(5, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 5; ++x) {
      uint8_t* p = odd.At(x, y);
      p[0] = static_cast<uint8_t>(50 * x), p[1] = static_cast<uint8_t>(35 * y), p[2] = 90, p[3] = 255;
    }
  ASSERT_TRUE(Save(&IImageFile3::SaveAsPng, odd, Path("odd.png")));
  ExpectSamePixels(odd, Path("odd.png"));

  // Metafiles: the colour key (12, 11, 13) is changed in the caller's array.
  array.At(3, 2)[0] = 12, array.At(3, 2)[1] = 11, array.At(3, 2)[2] = 13;
  ASSERT_TRUE(Save(&IImageFile3::SaveAsWmf, array, Path("s.wmf")));
  // The first channel of the keyed pixel was changed from 12 to 13 by the WMF save.
  EXPECT_EQ(array.At(3, 2)[0], 13);
  ASSERT_TRUE(Save(&IImageFile3::SaveAsEmf, array, Path("s.emf")));
  const std::string emf = ReadFile(Path("s.emf"));
  // At least 44 bytes are needed before the 4-byte signature at offset 40 can be read.
  ASSERT_GE(emf.size(), 44u);
  EXPECT_EQ(emf.substr(40, 4), " EMF");
  // The SVG conversion is only checked when WmfCheck passes on Wmf2SvgMissing's answer for the
  // file.
  if (WmfCheck(Wmf2SvgMissing(Path("s.wmf")))) {
    std::string svg;
    EXPECT_EQ(RunTool({"wmf2svg", Path("s.wmf")}, &svg), 0);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
  }
}

// Saves the same noisy picture at qualities 30 and 90. identify's %Q must report each quality
// back, and the lower quality must give the smaller file.
TEST_F(ImageFileTest, JpegQualityShapesTheFile) {
  NEED_MAGICK();
  // Plasma noise is used so that the size of the file depends strongly on the quality setting.
  const std::string noise = Make("noise.png", {"-size", "64x64", "plasma:", "-seed", "3"});
  Array array;
  ASSERT_TRUE(Load(noise, array));
  uintmax_t sizes[2];
  const LONG qualities[2] = {30, 90};
  for (int i = 0; i < 2; ++i) {
    file_->put_JpegQuality(qualities[i]);
    const std::string path = Path("q" + std::to_string(qualities[i]) + ".jpg");
    ASSERT_TRUE(Save(&IImageFile3::SaveAsJpeg, array, path));
    EXPECT_EQ(Identify("%Q", path), std::to_string(qualities[i]));
    sizes[i] = fs::file_size(path);
  }
  // sizes[0] is the file saved at quality 30 and sizes[1] the one at quality 90.
  EXPECT_LT(sizes[0], sizes[1]);
}

// For each TIFF compression code, SaveAsTiff with TiffMultipaged on writes page 1 and leaves the
// file open. SaveFrame with VARIANT_FALSE adds a page and with VARIANT_TRUE adds the last page and
// closes the file.
TEST_F(ImageFileTest, MultiPageTiff) {
  NEED_MAGICK();
  struct Case {
    LONG compression;
    const char* magick_compression;
  } cases[] = {{0, "None"}, {1, "LZW"}, {2, "RLE"}, {3, "Fax"}, {4, "Group4"}};
  for (const Case& c : cases) {
    file_->put_TiffCompression(c.compression);
    file_->put_TiffMultipaged(VARIANT_TRUE);
    Array a(16, 8), b(16, 8), c_(16, 8), other(3, 3);
    a.Fill(0, 0, 0, 255);
    b.Fill(255, 255, 255, 255);
    c_.Fill(40, 90, 200, 255);
    other.Fill(1, 1, 1, 255);
    const std::string path = Path("pages" + std::to_string(c.compression) + ".tif");
    ASSERT_TRUE(Save(&IImageFile3::SaveAsTiff, a, path));
    // The 1-bit kinds are made from the dithered picture, which is left in the caller's array.
    EXPECT_EQ(a.At(0, 0)[3], c.compression >= 2 ? 0 : 255) << c.compression;
    // Another save in between reuses the object's conversion buffers; the open file keeps its own.
    ASSERT_TRUE(Save(&IImageFile3::SaveAsBmp, other, Path("between.bmp")));
    VARIANT_BOOL ok = VARIANT_FALSE;
    // VARIANT_FALSE means more pages follow, so the file stays open after page 2.
    file_->SaveFrame(b.Put(), VARIANT_FALSE, &ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
    file_->SaveFrame(c_.Put(), VARIANT_TRUE, &ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
    file_->SaveFrame(c_.Put(), VARIANT_TRUE, &ok);
    // After the closing page, a further SaveFrame has no open file to write to and reports
    // failure.
    EXPECT_EQ(ok, VARIANT_FALSE) << "the file is finished";

    std::string pages;
    // One line per page is expected; for code 1 each line reads "LZW 16 8".
    for (int i = 0; i < 3; ++i) pages += std::string(c.magick_compression) + " 16 8\n";
    EXPECT_EQ(Identify("%C %w %h\n", path), pages);
    LONG count = 0;
    file_->GetFrameCount(Bstr(path), &count);
    EXPECT_EQ(count, 3);
    Array page;
    file_->LoadFrame(Bstr(path), 2, page.Put(), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    ASSERT_EQ(page.width(), 16);
    // Pages saved under codes 0 and 1 keep their colours, so the first three bytes (B, G, R) of
    // page index 2 equal those of c_.
    if (c.compression <= 1) {  // 32-bit pages
      EXPECT_EQ(std::memcmp(page.At(0, 0), c_.At(0, 0), 3), 0);
    } else {
      EXPECT_TRUE(page.At(0, 0)[0] == 0 || page.At(0, 0)[0] == 255) << "black and white";
    }
    // The file has three pages, so the valid indexes are 0 to 2 and index 3 fails.
    file_->LoadFrame(Bstr(path), 3, page.Put(), &ok);
    EXPECT_EQ(ok, VARIANT_FALSE);
  }
}

// Loads white pictures of different sizes and checks which ones are refused.
TEST_F(ImageFileTest, SizeLimitFailsLargePictures) {
  NEED_MAGICK();
  struct Case {
    const char* size;
    bool loads;
  } cases[] = {{"6000x6001", false}, {"10001x10", false}, {"10000x10", true}};
  for (const Case& c : cases) {
    const std::string path = Make(std::string(c.size) + ".png", {"-size", c.size, "xc:white"});
    Array array;
    EXPECT_EQ(Load(path, array), c.loads) << c.size;
  }
}

// A PNG is loaded as a frame object and saved again under every picture-layer format code. Two
// hand-built frames then check row order and aspect handling.
TEST_F(ImageFileTest, FramesInAndOut) {
  NEED_MAGICK();
  const std::string png = Make("f.png", {"-size", "6x4", "gradient:red-blue"});
  ComPtr<IUnknown> frame;
  VARIANT_BOOL ok = VARIANT_FALSE;
  file_->LoadImage2(Bstr(png), frame.Put(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ComPtr<IUncompressedVideoFrame> video = frame.As<IUncompressedVideoFrame>();
  ASSERT_TRUE(video);
  LONG space = 0, width = 0, height = 0, ax = 0, ay = 0;
  video->get_ColorSpace(&space);
  video->get_Width(&width);
  video->get_Height(&height);
  video->get_AspectX(&ax);
  video->get_AspectY(&ay);
  // The colour space is a bit set: BGRA32 combined with the bottom-up flag.
  EXPECT_EQ(space, kColourSpaceBGRA32 | kColourSpaceBottomUp);
  EXPECT_EQ(width, 6);
  EXPECT_EQ(height, 4);
  // A frame loaded from a file has aspect values equal to its own size, here 6 and 4.
  EXPECT_EQ(ax, 6);
  EXPECT_EQ(ay, 4);
  file_->SaveImage2(frame.Get(), 4, Bstr(Path("back.png")), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // Code 4 writes a PNG, and its pixels equal the source's exactly.
  EXPECT_EQ(Rgba(Path("back.png")), Rgba(png));
  // Every format code of the picture layer and the metafiles.
  const std::pair<LONG, const char*> codes[] = {{1, "BMP"}, {2, "GIF"}, {3, "JPEG"}, {5, "TIFF"}, {6, "WMF"}};
  for (auto [code, magick] : codes) {
    const std::string out = Path("code" + std::to_string(code));
    file_->SaveImage2(frame.Get(), code, Bstr(out), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << code;
    // The WMF output is only checked by identify when WmfCheck passes on ImageMagickWmfMissing's
    // answer.
    if (code != 6 || WmfCheck(ImageMagickWmfMissing())) {
      EXPECT_EQ(Identify("%m", out).substr(0, std::strlen(magick)), magick) << code;
    }
  }
  file_->SaveImage2(frame.Get(), 7, Bstr(Path("code7")), &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  // Code 7 is checked by the 4 bytes at offset 40 instead of by identify.
  EXPECT_EQ(ReadFile(Path("code7")).substr(40, 4), " EMF");

  // A frame whose rows run top-down is saved the right way up.
  {
    ComPtr<IUncompressedVideoFrame> top_down;
    ASSERT_EQ(CoCreateInstance(CLSID_CUncompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IUncompressedVideoFrame, top_down.PutVoid()),
              S_OK);
    // One pixel wide and two high at 4 bytes a pixel gives 8 bytes.
    top_down->AllocateBuffer(8);
    BYTE* p = nullptr;
    top_down->get_Buffer(&p);
    // The bytes are in B, G, R, A order: 0, 0, 255, 255 is opaque red and 255, 0, 0, 255 is opaque
    // blue. Without the bottom-up flag the first row is the top row.
    const BYTE rows[8] = {0, 0, 255, 255, 255, 0, 0, 255};  // red on top, blue below
    std::memcpy(p, rows, 8);
    top_down->put_Plane(0, p);
    top_down->put_Stride(0, 4);
    top_down->put_Width(1);
    top_down->put_Height(2);
    top_down->put_AspectX(1);
    top_down->put_AspectY(2);
    // The bottom-up flag is left out on purpose, so the object must not flip these rows.
    top_down->put_ColorSpace(kColourSpaceBGRA32);
    file_->SaveImage2(top_down.Get(), 4, Bstr(Path("top_down.png")), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    // ImageMagick's RGBA output runs top row first: red (FF 00 00 FF) and then blue (00 00 FF FF).
    EXPECT_EQ(Rgba(Path("top_down.png")), std::string("\xFF\0\0\xFF\0\0\xFF\xFF", 8));
  }

  // A PAL frame with a 4:3 picture comes out with square pixels.
  video->put_Width(720);
  video->put_Height(576);
  video->AllocateBuffer(720 * 576 * 4);
  BYTE* buffer = nullptr;
  video->get_Buffer(&buffer);
  video->put_Plane(0, buffer);
  video->put_Stride(0, 720 * 4);
  video->put_AspectX(4);
  video->put_AspectY(3);
  file_->SaveImage2(frame.Get(), 4, Bstr(Path("pal.png")), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // The width is kept and the height rescaled to the 4:3 aspect: 720 * 3 / 4 = 540.
  EXPECT_EQ(Identify("%w %h", Path("pal.png")), "720 540");
}

// SavePicture makes a picture object from an array, and LoadPicture reads it back as an array with
// the transparency composited over white.
TEST_F(ImageFileTest, PictureObjectsAreCompositedOverWhite) {
  Array half(4, 3);
  // Fill's order is B, G, R, A, so this is B 0, G 0, R 255 with alpha 128.
  half.Fill(0, 0, 255, 128);  // red, half transparent
  ComPtr<IPictureDisp> picture;
  VARIANT_BOOL ok = VARIANT_FALSE;
  file_->SavePicture(half.Put(), picture.Put(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ASSERT_TRUE(picture);
  Array back;
  file_->LoadPicture(picture.Get(), back.Put(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ASSERT_EQ(back.width(), 4);
  ASSERT_EQ(back.height(), 3);
  const uint8_t* p = back.At(1, 1);
  // Over white, each channel becomes c * 128/255 + 255 * (127/255). Blue is 0 * 0.502 + 127 = 127,
  // the same for green, and red stays 255.
  EXPECT_NEAR(p[0], 127, 2);
  EXPECT_NEAR(p[1], 127, 2);
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[3], 255);

  // The frame twins: a picture object from a frame, and a frame from a picture object.
  ComPtr<IUnknown> frame;
  // LoadPicture2 gives a frame object from the picture, and SavePicture2 turns that frame back
  // into a picture object; the size must survive the round trip.
  file_->LoadPicture2(picture.Get(), frame.Put(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ComPtr<IPictureDisp> again;
  file_->SavePicture2(frame.Get(), again.Put(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  LONG width = 0, height = 0;
  ComPtr<IPicture> pic = again.As<IPicture>();
  ASSERT_TRUE(pic);
  pic->get_Width(&width);
  pic->get_Height(&height);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 3);
}

// Drives the object through IDispatch. Name lookup, a method call with by-reference
// out-parameters, a property put and get, and the error results are each checked.
TEST_F(ImageFileTest, DispatchReachesTheMembers) {
  NEED_MAGICK();
  const std::string png = Make("d.png", {"-size", "3x2", "xc:red"});
  ComPtr<IDispatch> dispatch = file_.As<IDispatch>();
  std::u16string name = u"loadimagea", meta_name = u"setmetadata";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  // The lowercase name still resolves to 11, so the lookup does not depend on case.
  ASSERT_EQ(dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 11);
  // Each dual interface answers with its own names.
  LPOLESTR meta_names[] = {meta_name.data()};
  // IImageFile3's dispatch table does not know IImageMetaData's member names, while
  // IImageMetaData's own table answers the same name with 1.
  EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, meta_names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  ComPtr<IImageMetaData> meta = file_.As<IImageMetaData>();
  ASSERT_EQ(meta->GetIDsOfNames(GUID_NULL, meta_names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);

  Variant image, success;
  Variant path = Variant::FromUtf8(png);
  VARIANT args[3];
  // DISPPARAMS lists arguments in reverse order: args[2] is the first parameter, the path, and
  // args[0] is the last, the success flag.
  args[2] = path;
  // Out-parameters are passed as references to VARIANTs, so Invoke writes the array and the flag
  // into image and success.
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = &image;
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &success;
  DISPPARAMS params{args, nullptr, 3, 0};
  ASSERT_EQ(dispatch->Invoke(11, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(success.vt, VT_BOOL);
  EXPECT_EQ(success.boolVal, VARIANT_TRUE);
  ASSERT_EQ(image.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(SafeArrayGetDim(image.parray), 3u);

  // A property put and get through the same table.
  Variant quality = Variant::FromLong(30);
  DISPID put_id = DISPID_PROPERTYPUT;
  // A property put needs DISPID_PROPERTYPUT as its one named argument, hence cArgs 1 and
  // cNamedArgs 1.
  DISPPARAMS put{&quality, &put_id, 1, 1};
  ASSERT_EQ(dispatch->Invoke(101, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
  Variant got;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(dispatch->Invoke(101, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got, nullptr, nullptr), S_OK);
  EXPECT_EQ(got.vt, VT_I4);
  // The value put through id 101 is read back through the same id as a VT_I4.
  EXPECT_EQ(got.lVal, 30);

  // Both an empty parameter list and a null DISPPARAMS count as the wrong number of arguments for
  // the 3-parameter method.
  EXPECT_EQ(dispatch->Invoke(11, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(dispatch->Invoke(11, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  // The arguments are valid, but no member has id 15.
  EXPECT_EQ(dispatch->Invoke(15, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);

  // An out-parameter of the wrong type is refused.
  LONG wrong = 0;
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &wrong;
  UINT arg_err = 99;
  EXPECT_EQ(dispatch->Invoke(11, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &arg_err),
            DISP_E_TYPEMISMATCH);
  // arg_err is the index in the reversed list, so 0 names args[0], the last parameter, which is
  // the wrong-typed one.
  EXPECT_EQ(arg_err, 0u);
}

// A camera-raw decoder that hands out a 2 x 2 frame and counts its calls; its tag lister counts the
// files it is asked to list and lists none.
class RawDouble final : public IRawImageDecoder, public IRawImageTags, public koa::com::ObjectRoot {
 public:
  // Static counters let the tests see how many calls the factory-made instances received, without
  // holding on to those instances.
  KOA_IUNKNOWN_IMPL
  static inline int opened = 0, decoded = 0, closed = 0, listed = 0;
  // Static so that a test can set the width before the object is created, and must reset it
  // afterwards.
  static inline LONG width = 2;  // height 2; a wider frame repeats the first row's pixels
  // The IDispatch members are stubs that return E_NOTIMPL.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT Open(BSTR) override {
    ++opened;
    return S_OK;
  }
  HRESULT Close() override {
    ++closed;
    return S_OK;
  }
  KOA_SLOT_IMPL(9)
  KOA_SLOT_IMPL(10)
  KOA_SLOT_IMPL(11)
  KOA_SLOT_IMPL(12)
  HRESULT OpenTags(BSTR) override {
    // Counts one per file that is handed to the tag lister.
    ++listed;
    return S_FALSE;
  }
  // Every directory query fails, so the lister never yields a directory.
  HRESULT GetDirectoryCount(LONG, LONG*) override { return E_FAIL; }
  HRESULT GetDirectoryKind(LONG, LONG*) override { return E_FAIL; }
  HRESULT GetDirectoryOffset(LONG, LONG*) override { return E_FAIL; }
  HRESULT GetValueBase(LONG, LONG*) override { return E_FAIL; }
  HRESULT GetByteOrder(LONG, LONG*) override { return E_FAIL; }
  HRESULT Decode(IUnknown** frame) override {
    // Counts decodes, so tests can tell whether the raw decoder was tried before the other
    // readers.
    ++decoded;
    ComPtr<IUncompressedVideoFrame> f;
    HRESULT hr = CoCreateInstance(CLSID_CUncompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IUncompressedVideoFrame, f.PutVoid());
    if (FAILED(hr)) return hr;
    // width * 2 pixels at 4 bytes each; for width 2 that is 16 bytes.
    f->AllocateBuffer(width * 2 * 4);
    BYTE* p = nullptr;
    f->get_Buffer(&p);
    // The first 16 bytes get i * 10 and the rest 7. For width 2, pixel (0, 0) is bytes 0 to 3,
    // which are 0, 10, 20, 30, and pixel (1, 1) is bytes 12 to 15, which are 120, 130, 140, 150.
    for (LONG i = 0; i < width * 8; ++i) p[i] = static_cast<BYTE>(i < 16 ? i * 10 : 7);  // bottom row first
    f->put_Plane(0, p);
    f->put_Stride(0, width * 4);
    f->put_Width(width);
    f->put_Height(2);
    // The aspect values equal the size, as for a frame loaded from a file, so no rescaling
    // applies.
    f->put_AspectX(width);
    f->put_AspectY(2);
    f->put_ColorSpace(kColourSpaceBGRA32 | kColourSpaceBottomUp);
    *frame = f.Detach();
    return S_OK;
  }

 private:
  // IRawImageTags is answered through its own base, and both IRawImageDecoder and IDispatch
  // through the decoder's base. Any other iid gets null.
  void* QueryInternal(REFIID iid) override {
    if (iid == IRawImageTags::iid) return static_cast<IRawImageTags*>(this);
    return iid == IRawImageDecoder::iid || iid == IID_IDispatch ? static_cast<IRawImageDecoder*>(this)
                                                                : nullptr;
  }
};

// Makes the double this process's camera-raw decoder until the cookie is revoked.
void RegisterRawDouble(ComPtr<IClassFactory>& factory, DWORD& cookie) {
  // A class factory for the double is registered under the real decoder's CLSID, so in-process
  // creation of CLSID_CRawImageDecoder now yields RawDouble objects. REGCLS_MULTIPLEUSE lets the
  // one factory serve every creation.
  ASSERT_EQ(koa::com::ClassFactory<RawDouble>::Make(IID_IClassFactory, factory.PutVoid()), S_OK);
  ASSERT_EQ(CoRegisterClassObject(CLSID_CRawImageDecoder, factory.Get(), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
}

// Checks when MetaDataFromFile hands a file to the raw decoder's tag lister, by counting OpenTags
// calls per file.
TEST_F(ImageFileTest, MetadataAsksTheRawDecoderOnlyForCameraRaw) {
  NEED_MAGICK();
  ComPtr<IClassFactory> factory;
  DWORD cookie = 0;
  ASSERT_NO_FATAL_FAILURE(RegisterRawDouble(factory, cookie));
  ComPtr<IImageMetaData> meta;
  ASSERT_EQ(file_->QueryInterface(IID_IImageMetaData, meta.PutVoid()), S_OK);
  // A plain TIFF of either byte order, with or without an EXIF directory, is read without the
  // outside decoder; a TIFF structure with a maker note, a DNG version or a raw magic is handed to it.
  auto tiff = [](char order, uint16_t magic, uint16_t tag) {
    // 'M' selects big-endian order, so u16 writes the high byte first; 'I' writes the low byte
    // first.
    const bool be = order == 'M';
    std::string t(2, order);
    auto u16 = [&](uint32_t v) {
      be ? (t += char(v >> 8), t += char(v)) : (t += char(v), t += char(v >> 8));
    };
    auto u32 = [&](uint32_t v) { be ? (u16(v >> 16), u16(v & 0xFFFF)) : (u16(v & 0xFFFF), u16(v >> 16)); };
    // After the two order bytes come the magic and the offset 8 of the first directory, making an
    // 8-byte header.
    u16(magic), u32(8);
    // The directory has one entry, and its value 26 points just past it: 8 bytes of header, 2 of
    // count, 12 of entry and 4 of next offset give 26.
    u16(1), u16(tag), u16(tag == 0x8769 ? 4 : 7), u32(tag == 0x8769 ? 1 : 8), u32(26), u32(0);
    u16(0), u32(0);  // the EXIF directory at 26, empty
    // Zeros pad the file to 64 bytes.
    t.resize(64, '\0');
    return t;
  };
  ASSERT_FALSE(Make("plain.tif", {"rose:"}).empty());
  ASSERT_FALSE(Make("plain-be.tif", {"rose:", "-endian", "MSB"}).empty());
  struct Case {
    std::string name, bytes;
    int listed;
  } cases[] = {{"plain.tif", "", 0},
               {"plain-be.tif", "", 0},
               {"exif.tif", tiff('I', 42, 0x8769), 0},
               {"maker.tif", tiff('M', 42, 0x927C), 1},
               {"dng.tif", tiff('I', 42, 0xC612), 1},
               {"orf.tif", tiff('I', 0x4F52, 0x0100), 1}};
  for (const Case& c : cases) {
    // Cases with bytes write their file here, and the two plain TIFFs are made by convert above.
    if (!c.bytes.empty()) std::ofstream(Path(c.name), std::ios::binary) << c.bytes;
    // Reset per case so that the count belongs to this file only.
    RawDouble::listed = 0;
    EXPECT_EQ(meta->MetaDataFromFile(Bstr(Path(c.name))), S_OK) << c.name;
    EXPECT_EQ(RawDouble::listed, c.listed) << c.name;
  }
  // Revoking the registration makes later tests create the real decoder again.
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// Every file holds the same 5 x 3 PNG, so a width of 2 shows that the raw decoder answered and a
// width of 5 that the PNG was read.
TEST_F(ImageFileTest, CameraRawFilesGoToTheRawDecoderFirst) {
  NEED_MAGICK();
  ComPtr<IClassFactory> factory;
  DWORD cookie = 0;
  ASSERT_NO_FATAL_FAILURE(RegisterRawDouble(factory, cookie));
  // Every file is a 5 x 3 PNG; the name decides who is asked first.
  const std::string png = Make("p.png", {"-size", "5x3", "xc:navy"});
  struct Case {
    std::string name;
    int decodes;
    int width;  // 2: the raw decoder's picture, 5: the PNG
  } cases[] = {{"x.nef", 1, 2}, {"X.NEF", 0, 5}, {"y.x3f", 1, 2}, {"z.jpg", 0, 5}};
  for (const Case& c : cases) {
    const fs::path path = dir_ / "raw" / c.name;
    fs::create_directories(path.parent_path());
    // overwrite_existing stops copy_file from throwing when the target already exists.
    fs::copy_file(png, path, fs::copy_options::overwrite_existing);
    RawDouble::decoded = 0;
    Array array;
    ASSERT_TRUE(Load(path.string(), array)) << c.name;
    EXPECT_EQ(RawDouble::decoded, c.decodes) << c.name;
    EXPECT_EQ(array.width(), c.width) << c.name;
  }
  // A file nothing else reads reaches the raw decoder whatever its name; its rows arrive bottom-up.
  std::ofstream(Path("plain.txt")) << "text";
  // All three counters are reset together, so exactly one Open, Decode and Close belong to this
  // load.
  RawDouble::decoded = RawDouble::opened = RawDouble::closed = 0;
  Array array;
  ASSERT_TRUE(Load(Path("plain.txt"), array));
  EXPECT_EQ(RawDouble::opened, 1);
  EXPECT_EQ(RawDouble::decoded, 1);
  EXPECT_EQ(RawDouble::closed, 1);
  ASSERT_EQ(array.width(), 2);
  // Matches the fill in Decode: pixel (0, 0) holds 0, 10, 20, 30, so its channel 1 is 10, and
  // pixel (1, 1) ends with 150.
  EXPECT_EQ(array.At(0, 0)[1], 10);
  EXPECT_EQ(array.At(1, 1)[3], 150);

  // A decoded picture over the size limit fails the load at once: the PNG behind the raw name is not
  // tried any more.
  RawDouble::width = 10001;
  Array wide;
  EXPECT_FALSE(Load((dir_ / "raw" / "x.nef").string(), wide));
  // Restored because the width is static and would otherwise carry over to later decodes.
  RawDouble::width = 2;
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// Builds an animated GIF and an animated PNG frame by frame with SaveImage2 and SaveFrame2. It
// checks the frame delay, that an unfinished animation does not affect the next one, and that code
// 4 writes an APNG.
TEST_F(ImageFileTest, AnimatedGifAndPng) {
  NEED_MAGICK();
  ComPtr<IUnknown> probe;
  if (FAILED(CoCreateInstance(CLSID_CAnimatedImageWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              probe.PutVoid()))) {
    GTEST_SKIP() << "no animated writer registered";
  }
  ComPtr<IImageMetaData> meta = file_.As<IImageMetaData>();
  // 200 milliseconds as a double is the setting that counts; identify's %T gives the delay in
  // hundredths of a second, so it reads 20.
  meta->SetAdditionalParam(Bstr(u"AnimationDuration"), Variant::FromDouble(200.0));
  meta->SetAdditionalParam(Bstr(u"AnimationDuration"), Variant::FromLong(500));      // wrong type
  meta->SetAdditionalParam(Bstr(u"animationduration"), Variant::FromDouble(500.0));  // wrong case
  file_->put_TiffMultipaged(VARIANT_TRUE);

  // Makes a one-colour PNG named after its colour and size, and loads it as a frame object.
  auto frame = [&](const char* colour, const char* size) {
    const std::string png =
        Make(std::string(colour) + size + ".png", {"-size", size, std::string("xc:") + colour});
    ComPtr<IUnknown> f;
    VARIANT_BOOL ok = VARIANT_FALSE;
    file_->LoadImage2(Bstr(png), f.Put(), &ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
    return f;
  };
  const std::string gif = Path("anim.gif");
  VARIANT_BOOL ok = VARIANT_FALSE;
  file_->SaveImage2(frame("red", "8x6").Get(), 2, Bstr(gif), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // VARIANT_FALSE adds a middle frame; the VARIANT_TRUE below adds the last one and finishes the
  // file.
  file_->SaveFrame2(frame("lime", "8x6").Get(), VARIANT_FALSE, &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  file_->SaveFrame2(frame("blue", "8x6").Get(), VARIANT_TRUE, &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  // Three frames, each with a delay of 20 and an 8 x 6 page.
  EXPECT_EQ(Identify("%T %W %H,", gif), "20 8 6,20 8 6,20 8 6,");
  LONG count = 0;
  file_->GetFrameCount(Bstr(gif), &count);
  EXPECT_EQ(count, 3);

  // An animation left unfinished does not hand its size on: the next one takes its own first frame's.
  file_->SaveImage2(frame("red", "8x6").Get(), 2, Bstr(Path("abandoned.gif")), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  const std::string second = Path("second.gif");
  // Started while abandoned.gif is still unfinished; its pages must be 3 x 3, not 8 x 6.
  file_->SaveImage2(frame("red", "3x3").Get(), 2, Bstr(second), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  file_->SaveFrame2(frame("blue", "3x3").Get(), VARIANT_TRUE, &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(Identify("%W %H,", second), "3 3,3 3,");

  // Code 4 makes an animated PNG.
  const std::string png = Path("anim.png");
  file_->SaveImage2(frame("red", "4x4").Get(), 4, Bstr(png), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // -1 is the value of VARIANT_TRUE, so this frame finishes the PNG.
  file_->SaveFrame2(frame("blue", "4x4").Get(), -1, &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  const std::string bytes = ReadFile(png);
  // An acTL chunk is what marks a PNG as animated.
  EXPECT_NE(bytes.find("acTL"), std::string::npos);
  EXPECT_EQ(Identify("%m %w %h", png), "PNG 4 4");
}

// An icon made by convert becomes a cursor file by changing one header byte. The half-transparent
// red must come back composited over white.
TEST_F(ImageFileTest, CursorFilesAreDrawnOnWhite) {
  NEED_MAGICK();
  // A cursor is an icon file with type 2; the picture layer does not read cursors, the cursor loader does.
  const std::string ico = Make("c.ico", {"-size", "4x3", "xc:rgba(255,0,0,0.5)"});
  std::string bytes = ReadFile(ico);
  ASSERT_GE(bytes.size(), 6u);
  // Byte 2 is the low byte of the header's type field.
  bytes[2] = 2;
  const std::string cur = Path("c.cur");
  std::ofstream(cur, std::ios::binary) << bytes;
  Array array;
  ASSERT_TRUE(Load(cur, array));
  ASSERT_EQ(array.width(), 4);
  ASSERT_EQ(array.height(), 3);
  const uint8_t* p = array.At(2, 1);
  // Over white, red stays 255, and green and blue become 255 * (1 - 0.5), about 127.
  EXPECT_EQ(p[2], 255);
  EXPECT_NEAR(p[1], 127, 2);
  EXPECT_NEAR(p[0], 127, 2);
  EXPECT_EQ(p[3], 255);
}

TEST_F(ImageFileTest, BlackAndWhiteCursorsKeepTheirOwnHeight) {
  // A 16 x 16 black-and-white cursor: its mask bitmap stacks the XOR and AND masks (16 x 32). The XOR
  // mask is all black; the AND mask lets the right half show the background.
  std::string f;
  // Writes v in little-endian order as 1, 2 or 4 bytes.
  auto put = [&f](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(0, 2), put(2, 2), put(1, 2);                                     // cursor file, one entry
  put(16, 1), put(16, 1), put(2, 1), put(0, 1), put(0, 2), put(0, 2);  // 16 x 16, two colours, hot spot
  // The image data is 40 bytes of bitmap header, 8 of two-colour palette, and 64 each for the XOR
  // and AND masks (16 rows of 4 bytes), 176 in all. It starts at 22, right after the 6-byte file
  // header and one 16-byte entry.
  put(40 + 8 + 64 + 64, 4), put(22, 4);
  // The bitmap header gives height 32 for the two stacked 16-row masks, with 1 plane, 1 bit per
  // pixel and 128 bytes of mask data.
  put(40, 4), put(16, 4), put(32, 4), put(1, 2), put(1, 2), put(0, 4), put(128, 4);  // the mask bitmap
  put(0, 4), put(0, 4), put(0, 4), put(0, 4);
  put(0x000000, 4), put(0xFFFFFF, 4);                     // black, white
  for (int row = 0; row < 16; ++row) put(0, 4);           // XOR: black
  // Little-endian 0x0000FF00 is the bytes 00 FF 00 00, so only byte 1 has bits set, which covers
  // pixels x = 8 to 15 of each row.
  for (int row = 0; row < 16; ++row) put(0x0000FF00, 4);  // AND: right half transparent
  const std::string cur = Path("mono.cur");
  std::ofstream(cur, std::ios::binary) << f;
  Array array;
  ASSERT_TRUE(Load(cur, array));
  ASSERT_EQ(array.width(), 16);
  ASSERT_EQ(array.height(), 16);
  // x = 2 lies in the black left half; x = 12 lies in the transparent right half, which shows as
  // opaque white.
  EXPECT_EQ(array.At(2, 5)[0], 0);
  EXPECT_EQ(array.At(12, 5)[0], 255);
  EXPECT_EQ(array.At(12, 5)[3], 255);

  // The same cursor as the one frame of an animated cursor.
  std::string ani;
  // A RIFF chunk is a 4-character id, a 4-byte little-endian body size and the body, with one zero
  // byte added when the size is odd.
  auto chunk = [](const std::string& id, const std::string& body) {
    std::string c = id;
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<char>(body.size() >> (8 * i)));
    return c + body + (body.size() % 2 ? std::string(1, '\0') : std::string());
  };
  std::string header;
  // The first of the nine words, 36, is the header's own size in bytes: 9 * 4.
  for (uint32_t v : {36u, 1u, 1u, 0u, 0u, 0u, 0u, 10u, 1u})
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(v >> (8 * i)));
  // The icon chunk inside the "fram" list holds the complete cursor file f as its body.
  ani = chunk("RIFF", "ACON" + chunk("anih", header) + chunk("LIST", "fram" + chunk("icon", f)));
  const std::string ani_path = Path("mono.ani");
  std::ofstream(ani_path, std::ios::binary) << ani;
  Array animated;
  ASSERT_TRUE(Load(ani_path, animated));
  EXPECT_EQ(animated.height(), 16);
  EXPECT_EQ(animated.At(12, 5)[0], 255);
}

// Without a display the screenshot must fail. With Xvfb installed, a 320 x 200 virtual screen is
// started and both screenshot members must capture it.
TEST_F(ImageFileTest, ScreenshotOfAVirtualScreen) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  Array array;
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(file_->LoadScreenshot(array.Put(), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE) << "no display, no picture";
  if (!HaveTool("Xvfb")) KOA_MISSING_TOOL("Xvfb is not installed");

  // Xvfb picks a free display and writes its number into the pipe once it accepts clients.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    // The child closes its read end; the write end's number is passed to Xvfb through -displayfd.
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "320x200x24", "-nolisten",
           "tcp", nullptr);
    // Reached only if execlp fails; _exit leaves without running the test process's exit handlers.
    _exit(127);
  }
  // The parent closes its write end, so read gets end-of-file if Xvfb exits without writing a
  // number.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  ComPtr<IUnknown> frame;
  file_->LoadScreenshot(array.Put(), &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  // The size comes from the "320x200x24" screen given to Xvfb.
  EXPECT_EQ(array.width(), 320);
  EXPECT_EQ(array.height(), 200);
  file_->LoadScreenshot2(frame.Put(), &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  // Stops the server and reaps it, so no child process outlives the test.
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  // Puts DISPLAY back the way it was found, unset if it was unset.
  if (saved.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", saved.c_str(), 1);
  }
}

// Runs the koa-picture driver as a separate process: --info output, each conversion option checked
// through identify or convert, and its exit codes for bad arguments.
TEST_F(ImageFileTest, DriverLoadsConvertsAndSaves) {
  NEED_MAGICK();
  const std::string tool = BuildDir() + "/bin/koa-picture";
  // PNG24: forces 24-bit pixels, which is why the info line reads 24bppRGB.
  const std::string png = Make("in.png", {"-size", "12x7", "gradient:red-blue", "-depth", "8"}, "PNG24:");
  std::string out;
  ASSERT_EQ(RunTool({tool, "--info", png}, &out), 0);
  EXPECT_EQ(out, "width 12\nheight 7\nframes 1\npixel_format 24bppRGB\n");
  // convert given the PNG three times writes a three-page TIFF.
  const std::string pages = Make("pages.tif", {png, png, png});
  ASSERT_EQ(RunTool({tool, "--info", pages}, &out), 0);
  EXPECT_NE(out.find("frames 3\n"), std::string::npos) << out;
  ASSERT_EQ(RunTool({tool, png, Path("q.jpg"), "--quality", "30"}), 0);
  EXPECT_EQ(Identify("%Q %w %h", Path("q.jpg")), "30 12 7");
  ASSERT_EQ(RunTool({tool, png, Path("mono.bmp"), "--bitmap-type", "5"}), 0);
  EXPECT_EQ(Identify("%z", Path("mono.bmp")), "1");
  ASSERT_EQ(RunTool({tool, png, Path("frame.png"), "--format", "4"}), 0);
  EXPECT_EQ(Rgba(Path("frame.png")), Rgba(png));
  ASSERT_EQ(RunTool({tool, png, Path("lzw.tif"), "--compression", "1"}), 0);
  EXPECT_EQ(Identify("%C", Path("lzw.tif")), "LZW");
  // An unknown output extension exits with 2, a missing input with 1, and a missing output
  // argument with 2.
  EXPECT_EQ(RunTool({tool, png, Path("x.unknown")}), 2);
  EXPECT_EQ(RunTool({tool, Path("missing.png"), Path("x.png")}), 1);
  EXPECT_EQ(RunTool({tool, png}), 2);
}

// A picture over the size limit is refused with its size, and a metafile's size is judged from its
// header before anything is drawn.
TEST_F(ImageFileTest, DriverNamesTheSizeOfAPictureOverTheLimit) {
  NEED_MAGICK();
  const std::string tool = BuildDir() + "/bin/koa-picture";
  // An enhanced metafile whose frame asks for 16384 x 16384 pixels, with one rectangle.
  std::string emf;
  // Appends each word as 4 little-endian bytes.
  auto put = [&emf](std::initializer_list<uint32_t> words) {
    for (uint32_t v : words)
      for (int i = 0; i < 4; ++i) emf += static_cast<char>(v >> (8 * i));
  };
  // The word 88 + 24 + 20 = 132 equals the bytes written: an 88-byte header of 22 words, a 24-byte
  // record of six words and a 20-byte record of five.
  put({1,       88,           0, 0, 99, 99, 0, 0,    433494, 433494, 0x464D4520,
       0x10000, 88 + 24 + 20, 3, 1, 0,  0,  0, 1920, 1080,   508,    286});
  put({43, 24, 0, 0, 50, 50}), put({14, 20, 0, 16, 20});
  std::ofstream(Path("huge.emf"), std::ios::binary) << emf;
  const std::string png = Make("tall.png", {"-size", "6000x6001", "xc:white"});
  struct Case {
    std::string in;
    const char* says;
  };
  for (const Case& c :
       {Case{Path("huge.emf"), "16384 x 16384 pixels, larger than the most this program loads"},
        Case{png, "6000 x 6001 pixels, larger than the most this program loads"}}) {
    SCOPED_TRACE(c.in);
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    // The shell gets the tool and its arguments as $0, $1 and $2, so paths are not split; 2>&1
    // puts the error message into the captured output.
    EXPECT_EQ(RunTool({"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", tool, c.in, Path("o.png")}, &out), 1);
    // Ten seconds is a bound on the refusal, in line with the size being judged before the picture
    // is drawn or decoded.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

// A damaged metafile fails the load with the picture layer's words left as the thread's error info
// (the driver says them without playing the file again), and no later reader takes its bytes for
// another kind of picture: not even padded with zeros to the size of a headerless thumbnail.
TEST_F(ImageFileTest, ADamagedMetafileFailsWithItsReason) {
  // A 100 x 100 enhanced metafile of one rectangle record with the given corners.
  auto emf_of = [](std::initializer_list<uint32_t> corners) {
    // The same layout as in the driver test, but the rectangle record's size follows the number of
    // corners given.
    std::string emf;
    auto put = [&emf](std::initializer_list<uint32_t> words) {
      for (uint32_t v : words)
        for (int i = 0; i < 4; ++i) emf += static_cast<char>(v >> (8 * i));
    };
    // 8 bytes of record header plus 4 per corner: 8 for no corners and 24 for four.
    const uint32_t rect = 8 + 4 * static_cast<uint32_t>(corners.size());
    put({1, 88, 0, 0, 99, 99,   0,    0,   2646, 2646, 0x464D4520, 0x10000, 88 + rect + 20,
         3, 1,  0, 0, 0,  1920, 1080, 508, 286});
    put({43, rect}), put(corners), put({14, 20, 0, 16, 20});
    return emf;
  };
  const std::string emf = emf_of({});      // a rectangle without its corners
  // Keeps the first 48 bytes, so the header itself is cut short.
  std::string padded = emf.substr(0, 48);  // cut inside its header, then zeros to 56 x 56 x 2 bytes
  padded.resize(6272);
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  for (const Case& c :
       {Case{"bare.emf", emf, "(a rectangle, type 0x2B) holds 0 bytes of parameters"},
        Case{"padded.emf", padded, "damaged metafile: record 1 runs past the end of the file"}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(Path(c.name), std::ios::binary) << c.bytes;
    Array array;
    EXPECT_FALSE(Load(Path(c.name), array));
    // The failed load's reason is taken from the thread's error info; after it is taken, the next
    // failure must set it again.
    EXPECT_NE(koa::com::TakeErrorText().find(c.says), std::string::npos);
    ComPtr<IUnknown> frame;
    VARIANT_BOOL ok = 7;
    // LoadFrame2 still returns S_OK; the failure shows only in the flag and the error text.
    EXPECT_EQ(file_->LoadFrame2(Bstr(Path(c.name)), 0, frame.Put(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_NE(koa::com::TakeErrorText().find(c.says), std::string::npos);
  }
  // A load that works leaves no reason behind.
  Array array;
  // Fails first, so the empty text after the next load shows that a working load clears a reason
  // left before it.
  ASSERT_FALSE(Load(Path("bare.emf"), array));
  std::ofstream(Path("plain.emf"), std::ios::binary) << emf_of({0, 0, 50, 50});
  EXPECT_TRUE(Load(Path("plain.emf"), array));
  EXPECT_EQ(koa::com::TakeErrorText(), "");
}

// The driver lays a picture with transparency over white where the file it writes has no alpha (a
// transparent page would come out black), and keeps the alpha where the file does.
TEST_F(ImageFileTest, DriverSavesTransparencyOverWhiteWhereTheFileHasNoAlpha) {
  NEED_MAGICK();
  const std::string tool = BuildDir() + "/bin/koa-picture";
  // 30 x 10: black, black at 60 %, nothing.
  const std::string png = Make("in.png",
                               {"-size", "30x10", "xc:none", "-fill", "black", "-draw", "rectangle 0,0 9,9",
                                "-fill", "rgba(0,0,0,0.6)", "-draw", "rectangle 10,0 19,9"},
                               "PNG32:");
  // An enhanced metafile of one black rectangle over the left third of a transparent 30 x 10 page.
  std::string emf;
  auto put = [&emf](std::initializer_list<uint32_t> words) {
    for (uint32_t v : words)
      for (int i = 0; i < 4; ++i) emf += static_cast<char>(v >> (8 * i));
  };
  // As in the driver test, 88 + 24 + 12 + 24 + 20 = 168 equals the bytes of the header and the
  // four records after it (6, 3, 6 and 5 words).
  put({1, 88, 0, 0, 29, 9,    0,    0,   794, 265, 0x464D4520, 0x10000, 88 + 24 + 12 + 24 + 20,
       5, 1,  0, 0, 0,  1920, 1080, 508, 286});
  put({39, 24, 1, 0, 0, 0}), put({37, 12, 1}), put({43, 24, 0, 0, 10, 10}), put({14, 20, 0, 16, 20});
  std::ofstream(Path("in.emf"), std::ios::binary) << emf;
  struct Case {
    std::string in, out;
    std::vector<std::string> options;
    bool keeps_alpha;
  };
  const Case cases[] = {
      {png, "a.bmp", {}, false},
      {png, "a.jpg", {}, false},
      {png, "a.png", {}, false},  // bitmap type 1: 24 bits a pixel
      {png, "a.pcx", {}, false},
      {png, "a.tga", {}, false},
      {png, "f.jpg", {"--format", "3"}, false},
      {png, "f.bmp", {"--format", "1"}, false},
      {Path("in.emf"), "e.png", {}, false},
      {png, "b.png", {"--bitmap-type", "0"}, true},
      {png, "a.tif", {}, true},
      {png, "f.tga", {"--format", "9"}, true},
      {Path("in.emf"), "e.tif", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> argv = {tool, c.in, Path(c.out)};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(RunTool(argv), 0);
    const std::string rgba = Rgba(Path(c.out));
    ASSERT_EQ(rgba.size(), 30u * 10 * 4);
    // Reads row 5, the middle row. For x = 25 the pixel starts at 4 * (30 * 5 + 25) = 700.
    auto at = [&](int x, int channel) {
      return static_cast<int>(static_cast<uint8_t>(rgba[4 * (30 * 5 + x) + channel]));
    };
    // JPEG is lossy, so its colours get a tolerance of 12; every other format gets 1.
    const int tolerance = c.out.ends_with(".jpg") ? 12 : 1;
    EXPECT_NEAR(at(5, 0), 0, tolerance);
    EXPECT_EQ(at(5, 3), 255);
    const bool half = c.in == png;  // the metafile has no half-transparent part
    if (c.keeps_alpha) {
      EXPECT_EQ(at(25, 3), 0);
      if (half) {
        // 60 % alpha stored as 0.6 * 255 = 153.
        EXPECT_NEAR(at(15, 3), 153, 1);
      }
    } else {
      EXPECT_NEAR(at(25, 0), 255, tolerance);
      EXPECT_EQ(at(25, 3), 255);
      if (half) {
        // Black at 60 % over white leaves 255 * 0.4 = 102 in each colour channel.
        EXPECT_NEAR(at(15, 1), 102, tolerance);
      }
    }
  }
}

// Checks PSD, PCX, TGA and Sun raster against ImageMagick. The array saves and frame codes 8, 9,
// 10 and 20000 must each load back with the same pixels, except code 20000, which is only loaded.
TEST_F(ImageFileTest, OwnFormatsLoadAndSave) {
  const std::string psd = Make("in.psd", {"rose:", "-type", "TrueColor"});
  if (psd.empty()) KOA_MISSING_TOOL("ImageMagick (imagemagick) is not installed");
  // The picture layer does not read PSD: the own reader does, and the array is bottom-up.
  Array array;
  ASSERT_TRUE(Load(psd, array));
  // "[0]" makes convert take only the PSD's first image when writing the reference PNG.
  ExpectSamePixels(array, Make("in.png", {psd + "[0]"}));
  // The array members write PCX, TGA and Sun raster, read back the same by ImageMagick and by the load.
  const std::pair<ArraySave, const char*> saves[] = {{&IImageFile3::SaveAsPcx, "out.pcx"},
                                                     {&IImageFile3::SaveAsTga, "out.tga"},
                                                     {&IImageFile3::SaveAsRas, "out.ras"}};
  for (auto [save, name] : saves) {
    ASSERT_TRUE(Save(save, array, Path(name))) << name;
    // Only the PCX and raster files are compared with ImageMagick; the TGA is checked by the load
    // below.
    if (std::string(name) != "out.tga") ExpectSamePixels(array, Path(name));
    Array back;
    ASSERT_TRUE(Load(Path(name), back)) << name;
    // Every byte of the w * h * 4 pixel data must match.
    EXPECT_EQ(std::memcmp(back.data(), array.data(), static_cast<size_t>(array.width()) * array.height() * 4),
              0)
        << name;
  }
  // Frame codes: 9 an uncompressed top-left TGA, 10 a standard Sun raster, 20000 a thumbnail file.
  ComPtr<IUnknown> frame;
  VARIANT_BOOL ok = 0;
  file_->LoadImage2(Bstr(psd), frame.Put(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  for (LONG code : {8, 9, 10, 20000}) {
    const std::string out = Path("code" + std::to_string(code));
    file_->SaveImage2(frame.Get(), code, Bstr(out), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << code;
    Array back;
    ASSERT_TRUE(Load(out, back)) << code;
    if (code != 20000) {
      EXPECT_EQ(
          std::memcmp(back.data(), array.data(), static_cast<size_t>(array.width()) * array.height() * 4), 0)
          << code;
    }
  }
  EXPECT_EQ(uint8_t(ReadFile(Path("code9"))[17]), 0x28);
  EXPECT_EQ(uint8_t(ReadFile(Path("code10"))[23]), 1);
  // The file is exactly 20000 bytes, the same number as its format code.
  EXPECT_EQ(fs::file_size(Path("code20000")), 20000u);
  // Unwritable sizes write nothing.
  file_->SaveImage2(frame.Get(), 691200, Bstr(Path("big")), &ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_FALSE(fs::exists(Path("big")));
}

// The text of element `name` in a metadata XML text.
std::string Element(const std::string& xml, const std::string& name) {
  // Finds the first opening tag of name and returns an empty text when there is none.
  const size_t a = xml.find("<" + name + ">");
  if (a == std::string::npos) return {};
  const size_t b = xml.find("</" + name + ">", a);
  // The text starts after "<name>", which is name.size() + 2 characters long. For "<A>x</A>", a =
  // 0 and b = 4, so the result starts at 3 and is 4 - 0 - 1 - 2 = 1 character long: "x".
  return xml.substr(a + name.size() + 2, b - a - name.size() - 2);
}

// Eight copies of one JPEG get the same EXIF tags and orientations 1 to 8 from a single exiftool
// run. One JSON read by exiftool is then compared with the XML that MetaDataFromFile gives for
// each copy.
TEST_F(ImageFileTest, MetadataAsExiftoolReadsIt) {
  const std::string base = Make("base.jpg", {"rose:"});
  if (base.empty() || !HaveTool("exiftool")) KOA_MISSING_TOOL("ImageMagick or exiftool is not installed");
  ComPtr<IImageMetaData> meta;
  ASSERT_EQ(file_->QueryInterface(IID_IImageMetaData, meta.PutVoid()), S_OK);
  auto xml_of = [&](const std::string& path) {
    EXPECT_EQ(meta->MetaDataFromFile(Bstr(path)), S_OK);
    BSTR b = nullptr;
    meta->GetMetaData(&b);
    std::string text = koa::com::Utf8FromBstr(b);
    SysFreeString(b);
    return text;
  };
  // One exiftool run writes the eight files, one reads them back.
  std::string args;
  std::vector<std::string> paths;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    paths.push_back(Path("o" + std::to_string(orientation) + ".jpg"));
    fs::copy_file(base, paths.back());
    for (const std::string& a : {std::string("-q"),
                                 std::string("-overwrite_original"),
                                 std::string("-Make=Canon"),
                                 std::string("-Model=EOS 5"),
                                 std::string("-Artist=Ann"),
                                 std::string("-Copyright=Tom & Jerry's"),
                                 std::string("-ModifyDate=2009:07:14 18:05:59"),
                                 std::string("-DateTimeOriginal=2009:07:14 18:05:59"),
                                 std::string("-ExposureTime=1/60"),
                                 std::string("-FNumber=2.8"),
                                 std::string("-ISO=200"),
                                 std::string("-FocalLength=18.5"),
                                 std::string("-EXIF:Flash#=24"),
                                 std::string("-ColorSpace#=65535"),
                                 std::string("-GPSLatitude=12.5"),
                                 std::string("-GPSLongitude=3.25"),
                                 std::string("-GPSAltitude=120"),
                                 std::string("-UserComment=hello"),
                                 "-Orientation#=" + std::to_string(orientation),
                                 paths.back(),
                                 std::string("-execute")}) {
      // An argument file has one argument per line, and "-execute" ends the command for one file,
      // so one process writes all eight.
      args += a + "\n";
    }
  }
  std::ofstream(Path("args")) << args;
  ASSERT_EQ(RunTool({"exiftool", "-@", Path("args")}), 0);
  std::vector<std::string> read = {
      "exiftool",      "-q",       "-n",   "-j",           "-Make",       "-Model", "-Artist", "-Copyright",
      "-ExposureTime", "-FNumber", "-ISO", "-FocalLength", "-Orientation"};
  read.insert(read.end(), paths.begin(), paths.end());
  std::string all;
  ASSERT_EQ(RunTool(read, &all), 0);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string& path = paths[static_cast<size_t>(orientation - 1)];
    // Finds this file's object by its SourceFile and takes the text up to the object's closing
    // brace.
    const size_t from = all.find("\"SourceFile\": \"" + path + "\"");
    ASSERT_NE(from, std::string::npos);
    const std::string json = all.substr(from, all.find('}', from) - from);
    const std::string xml = xml_of(path);
    auto has = [&](const std::string& pair) { return json.find(pair) != std::string::npos; };
    EXPECT_TRUE(has("\"Make\": \"" + Element(xml, "EquipmentType") + "\"")) << xml;
    EXPECT_TRUE(has("\"Model\": \"" + Element(xml, "EquipmentModel") + "\""));
    EXPECT_TRUE(has("\"Artist\": \"" + Element(xml, "Author") + "\""));
    // The XML escapes the ampersand and the apostrophe of "Tom & Jerry's".
    EXPECT_EQ(Element(xml, "Copyright"), "Tom &amp; Jerry&apos;s");
    EXPECT_TRUE(has("\"ExposureTime\": 0.01666666667"));
    EXPECT_EQ(Element(xml, "ExposureTime"), "1/60");
    EXPECT_TRUE(has("\"FNumber\": " + Element(xml, "FNumber")));
    EXPECT_TRUE(has("\"ISO\": " + Element(xml, "ISOSpeed")));
    EXPECT_TRUE(has("\"FocalLength\": 18.5"));
    // The focal length 18.5 is rounded to "19" in the XML.
    EXPECT_EQ(Element(xml, "FocalLength"), "19");
    // The four fields have no leading zeros, so 2009, 7, 14 and 59 join to "200971459".
    EXPECT_EQ(Element(xml, "Year") + Element(xml, "Month") + Element(xml, "Day") + Element(xml, "Second"),
              "200971459");
    EXPECT_EQ(Element(xml, "FlashMode"), "Auto, Did not fire");
    EXPECT_EQ(Element(xml, "ColorSpace"), "Uncalibrated");
    EXPECT_EQ(Element(xml, "BitDepth"), "24");
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(meta->GetAdditionalParam(Bstr("Orientation"), &v), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, orientation);
    EXPECT_TRUE(has("\"Orientation\": " + std::to_string(orientation)));
  }
  // Without EXIF: orientation 0, as the picture layer reports no tag; a missing file gives the reset text.
  xml_of(base);
  VARIANT v;
  VariantInit(&v);
  meta->GetAdditionalParam(Bstr("Orientation"), &v);
  EXPECT_EQ(v.iVal, 0);
  EXPECT_EQ(Element(xml_of(Path("missing.jpg")), "BitDepth"), "1");
}

// Sets metadata once, then checks that JPEG, TIFF, PNG and TGA saves write it as exiftool and the
// library read it, while the pixels stay the same as in a save without metadata.
TEST_F(ImageFileTest, MetadataWrittenOnSave) {
  const std::string png = Make("in.png", {"rose:"});
  if (png.empty() || !HaveTool("exiftool")) KOA_MISSING_TOOL("ImageMagick or exiftool is not installed");
  ComPtr<IImageMetaData> meta;
  ASSERT_EQ(file_->QueryInterface(IID_IImageMetaData, meta.PutVoid()), S_OK);
  Array array;
  ASSERT_TRUE(Load(png, array));
  // 50 characters, longer than the TGA field can hold, so that the cut to 41 shows.
  const std::string author(50, 'A');
  ASSERT_EQ(
      meta->SetMetaData(Bstr("<MetaData><Title>Sea</Title><Author>" + author +
                             "</Author><DateTime><Year>2009</Year><Month>7</Month><Day>4</Day><Hour>8</Hour>"
                             "<Minute>5</Minute><Summary>2009</Summary></DateTime><PageNumber>2</PageNumber>"
                             "<PagesCount>5</PagesCount></MetaData>")),
      S_OK);
  // GetMetaData keeps the text of the last read.
  BSTR b = nullptr;
  meta->GetMetaData(&b);
  EXPECT_EQ(Element(koa::com::Utf8FromBstr(b), "Title"), "");
  SysFreeString(b);

  ASSERT_TRUE(Save(&IImageFile3::SaveAsJpeg, array, Path("out.jpg")));
  ASSERT_TRUE(Save(&IImageFile3::SaveAsTiff, array, Path("out.tif")));
  for (const char* name : {"out.jpg", "out.tif"}) {
    std::string json;
    ASSERT_EQ(RunTool({"exiftool", "-j", "-u", "-Artist", "-ModifyDate", "-PageNumber", "-Exif_0x0320",
                       "-Make", "-Warning", Path(name)},
                      &json),
              0);
    EXPECT_NE(json.find("\"Artist\": \"" + author + "\""), std::string::npos) << json;
    // Year, month, day, hour and minute from the XML become a date with zero-padded fields and
    // seconds 0.
    EXPECT_NE(json.find("\"ModifyDate\": \"2009:07:04 08:05:00\""), std::string::npos) << json;
    EXPECT_NE(json.find("Sea"), std::string::npos) << json;
    EXPECT_NE(json.find("\"PageNumber\": \"2 5\""), std::string::npos) << json;
    // No Make was set, so none may be written.
    EXPECT_EQ(json.find("\"Make\""), std::string::npos) << json;
    EXPECT_EQ(json.find("Warning"), std::string::npos) << json;
  }
  // The picture is what a save without metadata gives.
  ComPtr<IImageFile3> plain;
  // A second object with no metadata gives the reference JPEG for the pixel comparison.
  ASSERT_EQ(koa::com::CreateInstanceByName("KoaPictureIO.ImageFile3", IID_IImageFile3, plain.PutVoid()),
            S_OK);
  VARIANT_BOOL ok = 0;
  plain->SaveAsJpeg(array.Put(), Bstr(Path("plain.jpg")), &ok);
  EXPECT_EQ(Rgba(Path("plain.jpg")), Rgba(Path("out.jpg")));

  // PNG: text chunks before IEND, the pixels untouched.
  ASSERT_TRUE(Save(&IImageFile3::SaveAsPng, array, Path("out.png")));
  EXPECT_EQ(Rgba(Path("out.png")), Rgba(png));
  std::string json;
  RunTool({"exiftool", "-j", "-Title", "-CreationTime", "-Author", Path("out.png")}, &json);
  EXPECT_NE(json.find("\"Title\": \"Sea\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"CreationTime\": 2009"), std::string::npos) << json;
  // TGA: the extension area and footer add 521 bytes; the author is cut to 41 characters.
  ASSERT_TRUE(Save(&IImageFile3::SaveAsTga, array, Path("out.tga")));
  const std::string tga = ReadFile(Path("out.tga"));
  // The last 18 bytes of the file are the footer's signature.
  EXPECT_EQ(tga.substr(tga.size() - 18), std::string("TRUEVISION-XFILE.\0", 18));
  uint32_t area = 0;
  // The 4 bytes at size - 26 hold the extension area's offset; 521 bytes from there to the end are
  // 495 for the area plus the 26-byte footer.
  std::memcpy(&area, tga.data() + tga.size() - 26, 4);
  EXPECT_EQ(area, tga.size() - 521);
  // The author field starts 2 bytes into the area and holds 41 characters followed by a zero.
  EXPECT_EQ(tga.substr(area + 2, 42), std::string(41, 'A') + '\0');
  // Each file reads back through the library.
  for (const char* name : {"out.png", "out.tga", "out.jpg"}) {
    meta->MetaDataFromFile(Bstr(Path(name)));
    meta->GetMetaData(&b);
    const std::string xml = koa::com::Utf8FromBstr(b);
    SysFreeString(b);
    // Only the TGA's author comes back cut to 41 characters.
    EXPECT_EQ(Element(xml, "Author").size(), std::string(name) == "out.tga" ? 41u : 50u) << name;
    EXPECT_EQ(Element(xml, "Year"), std::string(name) == "out.png" ? "0" : "2009") << name;
  }
  // The page and the number of pages read back.
  for (const char* name : {"out.jpg", "out.tif"}) {
    meta->MetaDataFromFile(Bstr(Path(name)));
    meta->GetMetaData(&b);
    const std::string xml = koa::com::Utf8FromBstr(b);
    SysFreeString(b);
    EXPECT_EQ(Element(xml, "PageNumber") + "/" + Element(xml, "PagesCount"), "2/5") << name;
  }
}

// Checks the bit depth and the multi-page flag reported for other formats, the page number pair of
// TIFF in both byte orders, and a hand-built TIFF-style camera-raw file read through the raw
// decoder's lister.
TEST_F(ImageFileTest, MetadataOfOtherFiles) {
  if (!have_magick_) KOA_MISSING_TOOL("ImageMagick (imagemagick) is not installed");
  ComPtr<IImageMetaData> meta;
  ASSERT_EQ(file_->QueryInterface(IID_IImageMetaData, meta.PutVoid()), S_OK);
  auto xml_of = [&](const std::string& path) {
    meta->MetaDataFromFile(Bstr(path));
    BSTR b = nullptr;
    meta->GetMetaData(&b);
    std::string text = koa::com::Utf8FromBstr(b);
    SysFreeString(b);
    return text;
  };
  // Bit depths from the headers, pages from the picture layer.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    const char* depth;
    const char* pages;
  };
  const Case cases[] = {
      {"a.psd", {"rose:", "-type", "TrueColor"}, "24", "0"},
      {"a.pcx", {"rose:"}, "24", "0"},
      {"a.ras", {"rose:", "-colors", "16"}, "8", "0"},
      {"a.jp2", {"rose:", "-depth", "8"}, "24", "0"},
      {"a.j2k", {"rose:"}, "24", "0"},
      {"three.tif", {"rose:", "rose:", "rose:"}, "24", "1"},
      {"one.tif", {"rose:"}, "24", "0"},
      {"two.gif", {"rose:", "rose:"}, "8", "1"},
  };
  for (const Case& c : cases) {
    // A case whose picture convert cannot make gets an empty path from Make, and its XML comes
    // from that empty path.
    const std::string xml = xml_of(Make(c.name, c.args));
    EXPECT_EQ(Element(xml, "BitDepth"), c.depth) << c.name;
    EXPECT_EQ(Element(xml, "MultiPageImage"), c.pages) << c.name;
  }

  // TIFF's pair of SHORTs, in either byte order.
  if (HaveTool("exiftool")) {
    // Both byte orders must read back the same page pair, "2/5".
    for (const auto& [endian, expected] : {std::pair{"lsb", "2/5"}, std::pair{"msb", "2/5"}}) {
      const std::string tif = Make(std::string("page-") + endian + ".tif",
                                   {"rose:", "-define", std::string("tiff:endian=") + endian});
      ASSERT_EQ(RunTool({"exiftool", "-q", "-overwrite_original", "-PageNumber=2 5", tif}), 0);
      const std::string xml = xml_of(tif);
      EXPECT_EQ(Element(xml, "PageNumber") + "/" + Element(xml, "PagesCount"), expected) << endian;
    }
  }

  // A TIFF-based camera-raw file: its directories come from the raw decoder's lister, the orientation
  // is kept within 1 to 8, and the Canon maker note adds a comment line and the author.
  std::string raw = std::string("II*\0\x08\0\0\0", 8);
  auto le16 = [&raw](uint32_t v) { raw += char(v), raw += char(v >> 8); };
  auto le32 = [&](uint32_t v) { le16(v & 0xFFFF), le16(v >> 16); };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    le16(tag), le16(type), le32(count), le32(value);
  };
  le16(3);  // IFD0 at 8: 3 entries, ends at 8 + 2 + 36 + 4 = 50
  // The 6-byte text that this entry points to at offset 100 is what EquipmentType reads back.
  entry(0x010F, 2, 6, 100);
  // Value 9 is outside 1 to 8 and is read back as 8.
  entry(0x0112, 3, 1, 9);
  entry(0x8769, 4, 1, 50);
  le32(0);
  le16(1);  // EXIF directory at 50, ends at 68
  // 40 bytes at offset 120, where the two-entry maker note below starts.
  entry(0x927C, 7, 40, 120);
  le32(0);
  raw.resize(100, '\0');
  raw += std::string("Canon\0", 6);
  raw.resize(120, '\0');
  le16(2);  // the maker note at 120
  entry(0x0006, 2, 9, 200);
  // 4 bytes fit in the entry itself: little-endian, this value is the bytes 'A', 'n', 'n', 0,
  // which the Author reads back as "Ann".
  entry(0x0009, 2, 4, 'A' | 'n' << 8 | 'n' << 16);
  le32(0);
  raw.resize(200, '\0');
  // The 9 bytes at offset 200 that the maker note's first entry points to.
  raw += std::string("IMG:JPEG\0", 9);
  std::ofstream(Path("x.cr2"), std::ios::binary) << raw;
  const std::string xml = xml_of(Path("x.cr2"));
  EXPECT_EQ(Element(xml, "Comment"), "CanonImageType: IMG:JPEG\n");
  EXPECT_EQ(Element(xml, "Author"), "Ann");
  EXPECT_EQ(Element(xml, "EquipmentType"), "Canon");
  EXPECT_EQ(Element(xml, "BitDepth"), "24");
  VARIANT v;
  VariantInit(&v);
  meta->GetAdditionalParam(Bstr("Orientation"), &v);
  EXPECT_EQ(v.iVal, 8);
}

}  // namespace
}  // namespace koa::pictureio
