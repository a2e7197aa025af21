// The shared IDispatch pieces: the stub of a class with no members and the member table.
#include "platform/com/dispatch_table.h"

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/com/module.h"

using namespace koa::com;

namespace {

// Exposes IDispatch through the no-members stub macro; the test below checks each answer that stub
// gives.
class NoMembers final : public ObjectRoot, public IDispatch {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS

 protected:
  void* QueryInternal(REFIID iid) override {
    // The static_cast adjusts this to the IDispatch base, which is not the first base, so the
    // returned pointer may differ from the object's address.
    return iid == IID_IDispatch ? static_cast<IDispatch*>(this) : nullptr;
  }
};

TEST(DispatchStub, PublishesNoTypeInfoNamesOrMembers) {
  ComPtr<IDispatch> d;
  ASSERT_EQ((CreateAs<NoMembers, IDispatch>(&d)), S_OK);
  // Out-parameters start non-zero (7 here, 0x1 and 5 below) so each check sees the call overwrite
  // them.
  UINT count = 7;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d->GetTypeInfoCount(nullptr), E_POINTER);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(d->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);

  OLECHAR name[] = u"Count";
  LPOLESTR names[] = {name};
  DISPID id = 5;
  EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Each dispatch kind, with empty arguments and null result, exception and arg-error pointers,
  // gets DISP_E_MEMBERNOTFOUND.
  for (WORD flags : {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT})
    EXPECT_EQ(d->Invoke(DISPID_VALUE, GUID_NULL, 0, flags, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
}

using Handler = int (*)(int);
// Each row ties a name and a DISPID to a handler; the ids 3, 40 and 1000 leave gaps that the
// missing-id checks probe.
constexpr DispEntry<Handler> kRows[] = {
    {"Double", 3, [](int v) { return 2 * v; }},
    {"Negate", 40, [](int v) { return -v; }},
    {"Square", 1000, [](int v) { return v * v; }},
};
constexpr DispTable kTable(kRows);

TEST(DispatchTable, NamesAndHandlersFromOneRow) {
  struct Case {
    const char16_t* name;
    DISPID id;
    int result;  // of the handler found by the id, given 5
  };
  // Mixed-case names still find their row; the expected result is that row's handler applied to 5,
  // e.g. Square gives 25.
  const Case cases[] = {{u"Double", 3, 10}, {u"nEGATE", 40, -5}, {u"SQUARE", 1000, 25}};
  for (const Case& c : cases) {
    std::u16string text(c.name);
    LPOLESTR names[] = {text.data()};
    DISPID id = 0;
    ASSERT_EQ(kTable.GetIDsOfNames(names, 1, &id), S_OK) << c.id;
    EXPECT_EQ(id, c.id);
    const Handler* handler = kTable.Find(id);
    ASSERT_NE(handler, nullptr) << c.id;
    EXPECT_EQ((*handler)(5), c.result);
  }

  std::u16string unknown(u"Triple");
  LPOLESTR names[] = {unknown.data()};
  DISPID id = 0;
  EXPECT_EQ(kTable.GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  // Neither the special ids, a gap (4) nor one past the last id (1001) finds a handler.
  for (DISPID missing : {DISPID_UNKNOWN, DISPID_VALUE, 4, 1001})
    EXPECT_EQ(kTable.Find(missing), nullptr) << missing;
}

}  // namespace
