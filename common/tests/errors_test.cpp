/*
 * Checks the error-kind table at its edges and gaps. Also checks that reporting a kind fills the
 * thread's COM error information with the class's registered ProgID, the interface and the text.
 * The second test points KOA_REGISTRY_DIR at a temporary folder named after the process id before
 * it registers a ProgID, so each process writes its own folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/errors.h"
#include "platform/com/com.h"
#include "platform/win32/registry/registry.h"

using namespace koa::com;

namespace {

// The rows sit next to the holes in the table: 25 after the first run, 49 just before 50, 61 after
// 60, and the largest uint32 value. Each of these expects the default.
TEST(ErrorKinds, Table) {
  struct Row {
    uint32_t kind;
    uint32_t hr;
    const char16_t* text;
  } rows[] = {
      {1, 0x80040301, u"Busy error."},
      {7, 0x80040307, u"Invalid operation."},
      {10, 0x8004030A, u"Index out of range."},
      {19, 0x80040601, u"DVD content protected data."},
      {25, 0x80040300, u"Unexpected error."},
      {32, 0x80040602, u"DVD region mismatch"},
      {33, 0x80040902, u"BluRay region mismatch"},
      {34, 0x80040901, u"BluRay content protected data."},
      {49, 0x80040300, u"Unexpected error."},
      {50, 0x8004030C, u"File Format Not Indetical"},
      {60, 0x8004030E, u"File Open is cancelled"},
      {61, 0x80040300, u"Unexpected error."},
      {0xFFFFFFFFu, 0x80040300, u"Unexpected error."},
  };
  for (const Row& r : rows) {
    koa::ErrorKind k = koa::LookupErrorKind(r.kind);
    EXPECT_EQ(uint32_t(k.hr), r.hr) << r.kind;
    EXPECT_EQ(k.text, std::u16string_view(r.text)) << r.kind;
  }
  EXPECT_EQ(koa::LookupErrorKind(0).hr, S_OK);
}

TEST(ErrorKinds, ReportCarriesSourceInterfaceAndText) {
  auto dir = std::filesystem::temp_directory_path() / ("koa-errors-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("KOA_REGISTRY_DIR", dir.c_str(), 1);
  constexpr CLSID clsid = MakeGuid("C27A74BD-C371-419C-B2A1-0A86872F5BB0");
  constexpr IID iid = MakeGuid("E7F64A31-3905-409B-A02D-4397BC06201E");
  namespace r = koa::registry;
  ASSERT_EQ(r::SetString(r::Root::ClassesRoot, "CLSID\\" + GuidToString(clsid) + "\\ProgID", "",
                         "KoaMkvStore.MatroskaFile3.1"),
            r::Status::Ok);
  koa::CKOAATLError err(clsid, iid);

  // Kind 0 leaves whatever error information the thread has.
  ComPtr<ICreateErrorInfo> earlier;
  // Error information set beforehand lets the test see that kind 0 leaves it alone: GetErrorInfo
  // must return that same object.
  ASSERT_EQ(CreateErrorInfo(earlier.Put()), S_OK);
  SetErrorInfo(0, earlier.As<IErrorInfo>());
  EXPECT_EQ(err.ReportError(0), S_OK);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  EXPECT_EQ(info.Get(), earlier.As<IErrorInfo>().Get());

  // The source must be the ProgID registered for the class above, and the GUID must be the
  // interface given to the constructor.
  EXPECT_EQ(uint32_t(err.ReportError(7)), 0x80040307u);
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  Bstr text, source;
  GUID g;
  info->GetDescription(text.Put());
  info->GetSource(source.Put());
  info->GetGUID(&g);
  EXPECT_EQ(text.Utf8(), "Invalid operation.");
  EXPECT_EQ(source.Utf8(), "KoaMkvStore.MatroskaFile3.1");
  EXPECT_EQ(g, iid);
  std::filesystem::remove_all(dir);
}

}  // namespace
