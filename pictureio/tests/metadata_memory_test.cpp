// Picture metadata when memory runs out: a call either does all of its work or fails with
// E_OUTOFMEMORY and leaves the object's metadata as it was. Every operator new of this test binary
// can be made to fail, from the n-th one on, for n = 0, 1, 2, ... until the call goes through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "pictureio/com/image_file.h"
#include "pictureio/metadata/record.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"

namespace {

// Allocations that still succeed; negative: no limit.
std::atomic<long> g_allocations_left{-1};

void* Allocate(std::size_t size) {
  for (long left = g_allocations_left.load(); left >= 0;) {
    if (left == 0) throw std::bad_alloc();
    if (g_allocations_left.compare_exchange_weak(left, left - 1)) break;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// Memory runs out after `allowed` more allocations, until the end of the scope.
class MemoryLimit {
 public:
  explicit MemoryLimit(long allowed) { g_allocations_left = allowed; }
  ~MemoryLimit() { g_allocations_left = -1; }
  MemoryLimit(const MemoryLimit&) = delete;
  MemoryLimit& operator=(const MemoryLimit&) = delete;
};

}  // namespace

// Every form takes its memory from malloc and gives it back to free, so any two of them pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace koa::pictureio {
namespace {

using koa::com::Bstr;
using koa::com::ComPtr;

// The record's XML form: every field the XML carries, for comparing two records.
std::string Xml(CMetaDataRecord record) {
  return record.BuildXml();
}

std::u16string Text(IImageMetaData* file) {
  BSTR text = nullptr;
  EXPECT_EQ(file->GetMetaData(&text), S_OK);
  std::u16string out(koa::com::BstrView(text));
  SysFreeString(text);
  return out;
}

// A TGA file whose extension area names the author Ann.
std::string TgaByAnn() {
  const std::string path = ::testing::TempDir() + "/by-ann-" + std::to_string(getpid()) + ".tga";
  std::string tga(18, '\0');
  tga[16] = 32;
  std::string area(495, '\0');
  area[0] = char(495 & 0xFF), area[1] = char(495 >> 8);
  std::memcpy(&area[2], "Ann", 3);
  const uint32_t at = static_cast<uint32_t>(tga.size());
  std::string file = tga + area;
  for (int i = 0; i < 4; ++i) file += char(at >> (8 * i));
  file += std::string(4, '\0');
  file += std::string("TRUEVISION-XFILE.\0", 18);
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

TEST(MetadataMemory, ParsedXmlIsTakenWholeOrNotAtAll) {
  CMetaDataRecord before;
  before.Title = "Old title";
  before.Author = "Ann";
  before.Orientation = 6;
  before.ExposureTime = {1, 60};
  const std::string xml = "<MetaData><Title>Sea</Title><Comment>" + std::string(100, 'c') +
                          "</Comment><DateTime><Year>2009</Year>"
                          "</DateTime></MetaData>";
  long n = 0;
  for (;; ++n) {
    CMetaDataRecord record = before;
    bool failed = false;
    {
      MemoryLimit limit(n);
      try {
        record.ParseXml(xml);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    if (failed) {
      ASSERT_EQ(Xml(record), Xml(before)) << "memory ran out after " << n << " allocations";
      continue;
    }
    EXPECT_EQ(record.Title, "Sea");
    EXPECT_EQ(record.Author, "");
    EXPECT_EQ(record.Comment, std::string(100, 'c'));
    EXPECT_EQ(record.Year, 2009);
    EXPECT_EQ(record.Orientation, 6);
    EXPECT_EQ(record.ExposureTime.Denominator, 60);
    break;
  }
  EXPECT_GT(n, 0);  // the limit did bite
}

TEST(MetadataMemory, TheObjectReportsItAndKeepsWhatItHad) {
  ComPtr<IImageMetaData> file;
  ASSERT_EQ((koa::com::CreateAs<ImageFile3, IImageMetaData>(&file)), S_OK);
  const std::string tga = TgaByAnn();
  const Bstr by_ann{std::u16string(tga.begin(), tga.end())};
  const Bstr missing{std::u16string(u"/nonexistent/picture.tga")};
  const Bstr xml{std::u16string(u"<MetaData><Title>Sea</Title></MetaData>")};

  // Reading a file: the text of the read before stays until a read goes through.
  ASSERT_EQ(file->MetaDataFromFile(missing), S_OK);
  const std::u16string reset = Text(file.Get());
  ASSERT_EQ(reset.find(u"Ann"), std::u16string::npos);
  long n = 0;
  for (HRESULT hr = E_OUTOFMEMORY; hr == E_OUTOFMEMORY; ++n) {
    {
      MemoryLimit limit(n);
      hr = file->MetaDataFromFile(by_ann);
    }
    if (hr == E_OUTOFMEMORY) {
      ASSERT_EQ(Text(file.Get()), reset) << "memory ran out after " << n << " allocations";
    } else {
      ASSERT_EQ(hr, S_OK);
      EXPECT_NE(Text(file.Get()).find(u"<Author>Ann</Author>"), std::u16string::npos);
    }
  }
  EXPECT_GT(n, 1);

  // Taking XML: a failure is reported, never S_OK.
  n = 0;
  for (HRESULT hr = E_OUTOFMEMORY; hr == E_OUTOFMEMORY; ++n) {
    MemoryLimit limit(n);
    hr = file->SetMetaData(xml);
    if (hr != E_OUTOFMEMORY) {
      ASSERT_EQ(hr, S_OK);
    }
  }
  EXPECT_GT(n, 1);
  std::filesystem::remove(tga);
}

}  // namespace
}  // namespace koa::pictureio
