// The picture components of the outside library, created through its class objects: the animated
// writer, the camera-raw decoder with its directory lister, and the fallback decoder.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/media.h"
#include "common/testing/missing_tool.h"
#include "outside/formats/formats.h"
#include "outside/picture/picture.h"
#include "pictureio/tests/picture_test_support.h"
#include "platform/com/com.h"

// Declared so RunTool can pass this process's environment to posix_spawnp, which gives the spawned
// tools the same PATH to be found on.
extern char** environ;

using namespace koa::com;
namespace fs = std::filesystem;

namespace {

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

// Runs a command looked up on PATH, with its standard output sent into a pipe, and returns all it
// wrote; standard error is not captured. `status` gets the exit code, or -1 when the spawn failed
// or the child did not exit normally. If the pipe cannot be made, an empty string comes back and
// `status` is left as it was.
std::string RunTool(const std::vector<std::string>& args, int* status = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child closes its copy of the read end, so only the parent reads the pipe.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or read would never see end-of-file and the
  // loop would block after the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int st = -1;
  // The child is reaped only after its output is drained, so a child that fills the pipe cannot
  // block waiting for a reader.
  if (rc == 0) waitpid(pid, &st, 0);
  if (status) *status = (rc == 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

// Loads the library once for the suite and builds objects through its exported class-object entry
// point, with no registration involved. Each test gets a fresh temporary directory for its files,
// and TearDown removes it.
class PictureComponents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An unset KOA_BUILD_DIR means the library is looked for under the current directory.
    const char* b = std::getenv("KOA_BUILD_DIR");
    std::string lib = std::string(b ? b : ".") + "/lib/KoaOutside.so";
    // RTLD_NOW makes unresolved symbols fail here, at load, rather than at their first call.
    handle_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(handle_) << dlerror();
    get_ = reinterpret_cast<GetClassObject>(dlsym(handle_, "DllGetClassObject"));
    ASSERT_TRUE(get_);
  }
  void SetUp() override {
    // The directory name carries the process id, so concurrent runs of the suite do not share
    // files.
    dir_ = fs::temp_directory_path() / ("koa-picture-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  template <class I>
  ComPtr<I> Make(const CLSID& clsid) {
    ComPtr<IClassFactory> factory;
    ComPtr<I> obj;
    if (SUCCEEDED(get_(clsid, IID_IClassFactory, factory.PutVoid())))
      factory->CreateInstance(nullptr, IidOf<I>, obj.PutVoid());
    return obj;
  }

  // A w x h top-down BGRA frame of one colour, shown for `ms`.
  ComPtr<IUncompressedVideoFrame> Frame(LONG w, LONG h, uint32_t bgra, double ms, bool bottom_up = false) {
    auto f = Make<IUncompressedVideoFrame>(CLSID_CUncompressedVideoFrame);
    f->AllocateBuffer(w * h * 4);
    BYTE* buf = nullptr;
    f->get_Buffer(&buf);
    // Every pixel receives the same four bytes of `bgra` as they lie in memory.
    for (LONG i = 0; i < w * h; ++i) std::memcpy(buf + 4 * i, &bgra, 4);
    // With bottom_up, the first row in memory is the picture's last row. Zeroing the first w*4
    // bytes therefore blackens the bottom row, which the GIF check reads at y = 5.
    if (bottom_up) std::memset(buf, 0, size_t(w) * 4);  // the last row of the picture is black
    f->put_DataSize(w * h * 4);
    f->put_Width(w);
    f->put_Height(h);
    f->put_ColorSpace(bottom_up ? kColourSpaceBGRA32 | kColourSpaceBottomUp : kColourSpaceBGRA32);
    // A single packed plane with a stride of w*4 bytes, pointing into the frame's own buffer.
    f->put_Stride(0, w * 4);
    f->put_Plane(0, buf);
    f->put_Duration(ms);
    return f;
  }

  // Gives the full name of a file inside this test's temporary directory.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static inline void* handle_ = nullptr;
  static inline GetClassObject get_ = nullptr;
  fs::path dir_;
};

TEST_F(PictureComponents, AnimatedGifAndPngFromFrames) {
  // Type 1 writes a GIF and type 2 a PNG, as the output file names below show.
  for (LONG type : {1, 2}) {
    SCOPED_TRACE(type == 1 ? "GIF" : "PNG");
    auto writer = Make<IAnimatedImageWriter>(CLSID_CAnimatedImageWriter);
    ASSERT_TRUE(writer);
    auto format = Make<IKOAVideoFormat>(CLSID_CKOAVideoFormat);
    ASSERT_TRUE(format);
    format->put_Width(8);
    format->put_Height(6);
    format->put_ColorSpace(512);
    // An unknown output type is rejected, and the writer still accepts a valid type afterwards.
    EXPECT_EQ(writer->put_OutputType(3), E_INVALIDARG);
    ASSERT_EQ(writer->put_OutputType(type), S_OK);
    ASSERT_EQ(writer->put_VideoFormat(format.Get()), S_OK);
    std::string path = Path(type == 1 ? "a.gif" : "a.png");
    Bstr bpath(path);
    ASSERT_EQ(writer->Open(bpath), S_OK);
    // Three frames follow: a solid 8x6, a bottom-up 8x6 and a 4x4. The identify check expects
    // every frame at 8x6, so the writer fits the smaller frame to the format's size.
    ASSERT_EQ(writer->AddFrame(Frame(8, 6, 0xFF0000FFu, 200).Get()), S_OK);  // blue
    ASSERT_EQ(writer->AddFrame(Frame(8, 6, 0xFF00FF00u, 200, true).Get()), S_OK);
    ASSERT_EQ(writer->AddFrame(Frame(4, 4, 0xFFFF0000u, 200).Get()), S_OK);
    EXPECT_FALSE(fs::exists(path));  // the file appears whole when finished
    ASSERT_EQ(writer->Finish(), S_OK);
    ASSERT_TRUE(fs::exists(path));
    // Once Finish has run, further frames are refused with E_UNEXPECTED.
    EXPECT_EQ(writer->AddFrame(Frame(8, 6, 0, 10).Get()), E_UNEXPECTED);
    if (type == 1) {
      // For ImageMagick, %T is a frame's delay in hundredths of a second, so each 200 ms frame
      // reads as 20.
      EXPECT_EQ(RunTool({"identify", "-format", "%T %w %h,", path}), "20 8 6,20 8 6,20 8 6,");
      // The bottom-up frame is the right way up: its black row is at the bottom.
      EXPECT_EQ(RunTool({"convert", path + "[1]", "-format", "%[pixel:p{0,0}] %[pixel:p{0,5}]", "info:"}),
                "srgb(0,255,0) srgb(0,0,0)");
    } else {
      // ffprobe reports width, height and the number of frames it decoded, so three 8x6 frames
      // read as "8,6,3".
      std::string probe =
          RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames,width,height", "-of", "csv=p=0", path});
      // An empty result, which RunTool also returns when the tool cannot be spawned, skips the
      // check.
      if (!probe.empty()) {
        EXPECT_EQ(probe, "8,6,3\n");
      }
    }
  }
  // A place that cannot be written fails at the open; a writer dropped unfinished leaves nothing.
  auto writer = Make<IAnimatedImageWriter>(CLSID_CAnimatedImageWriter);
  // The file is opened and written to without Finish ever being called; what remains afterwards is
  // the point of the check.
  writer->put_OutputType(1);
  Bstr nowhere(Path("missing-dir/a.gif"));
  // The open fails because the parent directory does not exist.
  EXPECT_TRUE(FAILED(writer->Open(nowhere)));
  Bstr dropped(Path("dropped.gif"));
  ASSERT_EQ(writer->Open(dropped), S_OK);
  ASSERT_EQ(writer->AddFrame(Frame(2, 2, 0xFF000000u, 10).Get()), S_OK);
  // Releasing the last reference drops the unfinished writer. The loop below then accepts no file
  // whose name starts with "dropped", which also covers any temporary file named from it (rfind at
  // position 0 is a prefix test).
  writer = nullptr;
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind("dropped", 0), std::string::npos) << e.path();
}

// A linear DNG made with libtiff: the camera-raw decoder makes a bottom-up BGRA frame of its size,
// and the lister finds its main and EXIF directories.
TEST_F(PictureComponents, CameraRawDecoderAndDirectoryLister) {
  std::string path = Path("x.dng");
  {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    const uint32_t w = 32, h = 24;
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892);  // linear raw
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_MAKE, "Koa");
    TIFFSetField(t, TIFFTAG_MODEL, "Test");
    static const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Koa Test");
    static const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
    // Each row holds three 16-bit samples per pixel: the first rises with x, the second with y,
    // and the third is a constant 30000. The largest values are 31*2000 = 62000 and 23*2000 =
    // 46000, which both fit in uint16_t.
    std::vector<uint16_t> row(w * 3);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        row[3 * x] = uint16_t(x * 2000);
        row[3 * x + 1] = uint16_t(y * 2000);
        row[3 * x + 2] = 30000;
      }
      // TIFFWriteScanline returns 1 on success; a failure stops the test before a half-written
      // file is decoded.
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    // Closing writes the directory, so the file is complete before the decoder opens it.
    TIFFClose(t);
  }
  auto dec = Make<IRawImageDecoder>(CLSID_CRawImageDecoder);
  ASSERT_TRUE(dec);
  Bstr bpath(path);
  ASSERT_EQ(dec->Open(bpath), S_OK);
  ComPtr<IUnknown> out;
  ASSERT_EQ(dec->Decode(out.Put()), S_OK);
  ComPtr<IUncompressedVideoFrame> frame;
  ASSERT_EQ(out->QueryInterface(IID_IUncompressedVideoFrame, frame.PutVoid()), S_OK);
  LONG w = 0, h = 0, space = 0;
  frame->get_Width(&w);
  frame->get_Height(&h);
  frame->get_ColorSpace(&space);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 24);
  EXPECT_EQ(space, LONG(0x80000040u));
  // The decoder is closed before the tag checks, which open the file again through OpenTags with
  // the path.
  EXPECT_EQ(dec->Close(), S_OK);

  ComPtr<IRawImageTags> tags;
  // The tag interface is a second interface of the same decoder object.
  ASSERT_EQ(dec->QueryInterface(IidOf<IRawImageTags>, tags.PutVoid()), S_OK);
  ASSERT_EQ(tags->OpenTags(bpath), S_OK);
  LONG count = 0, mark = 0, kind = -1, offset = 0;
  tags->GetDirectoryCount(0, &count);
  tags->GetByteOrder(0, &mark);
  // There is a single directory, the main one. Its DNG version tag is what makes the lister count
  // the file as camera raw.
  EXPECT_EQ(count, 1);
  // 0x4949 is the mark the lister gives for an "II", little-endian, header.
  EXPECT_EQ(mark, 0x4949);
  tags->GetDirectoryKind(0, &kind);
  tags->GetDirectoryOffset(0, &offset);
  EXPECT_EQ(kind, 0);
  // Any directory must lie past the 8-byte header; the lister rejects offsets below 8.
  EXPECT_GT(offset, 7);
  // Index 1 is out of range when only one directory was listed.
  EXPECT_EQ(tags->GetDirectoryKind(1, &kind), E_INVALIDARG);

  // A plain TIFF file has no camera-raw directories.
  {
    const std::string plain = Path("plain.tif");
    TIFF* t = TIFFOpen(plain.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_MAKE, "Canon");
    uint8_t pixel = 0;
    ASSERT_EQ(TIFFWriteScanline(t, &pixel, 0, 0), 1);
    TIFFClose(t);
    // A Make tag alone does not make a file raw. With magic 42, no "CR" after the header, no DNG
    // version and no maker note, the lister clears its list and OpenTags returns S_FALSE.
    EXPECT_EQ(tags->OpenTags(Bstr(plain)), S_FALSE);
  }

  // Not a raw file: both refuse it.
  std::string text = Path("t.nef");
  // A text file with a raw-looking extension: the extension alone must not make the components
  // accept it.
  FILE* f = std::fopen(text.c_str(), "w");
  std::fputs("hello", f);
  std::fclose(f);
  Bstr btext(text);
  EXPECT_NE(dec->Open(btext), S_OK);
  // After a failed Open, Decode has nothing to work on and returns E_UNEXPECTED.
  EXPECT_EQ(dec->Decode(out.Put()), E_UNEXPECTED);
  EXPECT_EQ(tags->OpenTags(btext), S_FALSE);
  // The failed OpenTags also replaces the DNG's earlier listing, so the count drops to zero.
  tags->GetDirectoryCount(0, &count);
  EXPECT_EQ(count, 0);
}

// The directory lister reads a file's header, directories and values, not the file: a camera file's
// directory a gigabyte in (past a hole) is listed, and of a file of 24 MB whose directory lies at its
// end, with none of it in memory before, almost nothing is read.
TEST_F(PictureComponents, TheDirectoryListerReadsOnlyTheTables) {
  auto dec = Make<IRawImageDecoder>(CLSID_CRawImageDecoder);
  ASSERT_TRUE(dec);
  ComPtr<IRawImageTags> tags;
  ASSERT_EQ(dec->QueryInterface(IidOf<IRawImageTags>, tags.PutVoid()), S_OK);
  // Header, then at `at` one directory of one entry: a DNG version, which makes it a camera file.
  auto write = [](const std::string& path, uint32_t at, bool fill) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An "II" header with magic 42, followed by `at` as a little-endian 32-bit offset to the first
    // directory.
    const uint8_t head[8] = {
        'I', 'I', 42, 0, uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)};
    EXPECT_EQ(pwrite(fd, head, 8, 0), 8);
    // With fill, 1 MiB blocks of 0x5A cover bytes 8 up to `at`, and the last block is cut to at -
    // off. Without fill, the range is left as a hole and the file is sparse.
    if (fill) {
      const std::vector<uint8_t> block(1 << 20, 0x5A);
      for (uint32_t off = 8; off < at; off += uint32_t(block.size()))
        EXPECT_GT(pwrite(fd, block.data(), std::min<size_t>(block.size(), at - off), off), 0);
    }
    const uint8_t dir[18] = {1, 0, 0x12, 0xC6, 1, 0, 4, 0, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(pwrite(fd, dir, sizeof dir, at), ssize_t(sizeof dir));
    close(fd);
    // Lets go of the file's pages, so the resident-share checks start from a file that is mostly
    // out of memory.
    koa::pictureio::testing::LetGoOfPages(path);
  };
  struct Case {
    const char* name;
    uint32_t at;
    bool fill;
  };
  // far.dng puts its directory 1 GiB in, past a hole. full.dng puts it at 24 MiB, after real data.
  // Both offsets stay below the 0x7FFFFFFF limit that the lister enforces.
  for (const Case& c : {Case{"far.dng", 0x40000000u, false}, Case{"full.dng", 24u << 20, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    write(path, c.at, c.fill);
    if (c.fill)
      ASSERT_LT(koa::pictureio::testing::ResidentShare(path), 0.1) << "the file's pages were not let go";
    ASSERT_EQ(tags->OpenTags(Bstr(path)), S_OK);
    LONG count = 0, offset = 0;
    tags->GetDirectoryCount(0, &count);
    tags->GetDirectoryOffset(0, &offset);
    EXPECT_EQ(count, 1);
    // The LONG offset is compared as unsigned, so 0x40000000 compares exactly.
    EXPECT_EQ(uint32_t(offset), c.at);
    // Under 1% resident after listing shows that only the pages of the header and the directory
    // were touched.
    if (c.fill) EXPECT_LT(koa::pictureio::testing::ResidentShare(path), 0.01);
  }
}

TEST_F(PictureComponents, FallbackDecoderReadsJpeg2000) {
  int st = -1;
  // The presence of ImageMagick is probed through the exit status of `convert -version`; a failed
  // spawn leaves st at -1.
  RunTool({"convert", "-version"}, &st);
  if (st != 0) KOA_MISSING_TOOL("ImageMagick is not installed");
  std::string path = Path("x.jp2");
  // A 5x4 red picture with a single blue pixel at (0,0); the .jp2 extension selects the JPEG 2000
  // format.
  RunTool({"convert", "-size", "5x4", "xc:red", "-fill", "blue", "-draw", "point 0,0", "-quality", "0", path},
          &st);
  ASSERT_EQ(st, 0);
  auto dec = Make<IFallbackImageDecoder>(CLSID_CFallbackImageDecoder);
  ASSERT_TRUE(dec);
  Bstr bpath(path);
  ComPtr<IUnknown> out;
  LONG zero = 0;
  ASSERT_EQ(dec->Decode(bpath, out.Put(), &zero), S_OK);
  ComPtr<IUncompressedVideoFrame> frame;
  ASSERT_EQ(out->QueryInterface(IID_IUncompressedVideoFrame, frame.PutVoid()), S_OK);
  LONG w = 0, h = 0, space = 0;
  BYTE* px = nullptr;
  frame->get_Width(&w);
  frame->get_Height(&h);
  frame->get_ColorSpace(&space);
  frame->get_Plane(0, &px);
  ASSERT_EQ(w, 5);
  ASSERT_EQ(h, 4);
  EXPECT_EQ(space, LONG(0x80000040u));
  // Bottom-up: the top-left blue pixel is in the last row.
  const BYTE* top_left = px + size_t(3) * 5 * 4;
  // In BGRA, byte 0 is blue and byte 2 is red.
  EXPECT_EQ(top_left[0], 255);
  EXPECT_EQ(top_left[2], 0);
  // The first pixel in memory is the picture's bottom-left, and its red byte is full.
  EXPECT_EQ(px[2], 255);  // bottom-left is red
  Bstr other(Path("missing.jp2"));
  // A file that does not exist makes Decode fail with E_FAIL.
  EXPECT_EQ(dec->Decode(other, out.Put(), &zero), E_FAIL);
}

}  // namespace
