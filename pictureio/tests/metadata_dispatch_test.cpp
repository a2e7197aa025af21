/*
 * Tests the dispatch glue for the picture metadata interface. MetaDataGetIDsOfNames maps names to
 * ids without regard to case. MetaDataInvoke unpacks a DISPPARAMS block, checks and converts its
 * arguments, and calls the matching IImageMetaData member. A fake target logs each member call as
 * a string, so each test compares that log with the calls that dispatch should have made. Call
 * builds argument blocks in the last-first order that Invoke expects.
 */
#include "pictureio/com/metadata_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/com.h"

namespace koa::pictureio {
namespace {

using koa::com::Variant;

// Records the calls that reach the members.
class FakeMetaData final : public IImageMetaData {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // A fixed count of 1 lets the fake live on the stack without Release ever freeing it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // The tests reach dispatch only through MetaDataInvoke, so these IDispatch members just refuse.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT SetMetaData(BSTR xml) override {
    calls.push_back("Set " + koa::com::Utf8FromBstr(xml));
    return S_OK;
  }
  HRESULT GetMetaData(BSTR* xml) override {
    calls.push_back("Get");
    *xml = koa::com::BstrFromUtf8("<MetaData/>");
    return S_OK;
  }
  HRESULT MetaDataFromFile(BSTR path) override {
    calls.push_back("FromFile " + koa::com::Utf8FromBstr(path));
    // Returning fail_with lets a test make this member fail on demand.
    return fail_with;
  }
  HRESULT SetAdditionalParam(BSTR name, VARIANT value) override {
    // The log keeps the numeric VARTYPE, so "vt 3" is VT_I4 and "vt 5" is VT_R8.
    calls.push_back("SetParam " + koa::com::Utf8FromBstr(name) + " vt " + std::to_string(value.vt));
    return S_OK;
  }
  HRESULT GetAdditionalParam(BSTR name, VARIANT* value) override {
    calls.push_back("GetParam " + koa::com::Utf8FromBstr(name));
    // A VT_I2 result shows which out references may receive it: a VARIANT reference does, and a
    // plain VT_I2 reference is refused.
    value->vt = VT_I2;
    value->iVal = 6;
    return S_OK;
  }

  std::vector<std::string> calls;
  HRESULT fail_with = S_OK;
};

// Arguments in call order; Invoke takes them last-first.
struct Call {
  std::vector<VARIANT> reversed;
  std::vector<DISPID> named;
  // params points into reversed and named, so a copy of a Call would still point at the original's
  // vectors.
  DISPPARAMS params{};
  explicit Call(std::vector<VARIANT> in_order, std::vector<DISPID> named_ids = {})
      : named(std::move(named_ids)) {
    reversed.assign(in_order.rbegin(), in_order.rend());
    // With no named arguments the named-id pointer is null rather than pointing at an empty
    // vector.
    params = {reversed.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(reversed.size()),
              static_cast<UINT>(named.size())};
  }
};

// The BSTR belongs to the VARIANT, which is why the tests VariantClear every Text argument.
VARIANT Text(const char* s) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = koa::com::BstrFromUtf8(s);
  return v;
}
VARIANT Long(LONG l) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = l;
  return v;
}
// The reference does not own p, so clearing it frees nothing.
VARIANT ByRef(VARTYPE vt, void* p) {
  VARIANT v;
  v.vt = VT_BYREF | vt;
  v.byref = p;
  return v;
}

TEST(MetaDataDispatchTest, NamesAreFoundWithoutRegardToCase) {
  struct Case {
    const char16_t* name;
    DISPID id;
  } cases[] = {{u"setmetadata", 1},
               {u"GETMETADATA", 2},
               {u"MetaDataFromFile", 3},
               {u"SetAdditionalParam", 101},
               {u"getadditionalparam", 102},
               {u"ParamValue", 1},
               {u"path", 0}};
  for (const Case& c : cases) {
    std::u16string n = c.name;
    LPOLESTR names[] = {n.data()};
    // The -99 sentinel makes a lookup that leaves id unset fail the comparison.
    DISPID id = -99;
    EXPECT_EQ(MetaDataGetIDsOfNames(names, 1, &id), S_OK);
    EXPECT_EQ(id, c.id);
  }
  std::u16string unknown = u"Orientation";
  LPOLESTR names[] = {unknown.data()};
  DISPID id = 0;
  EXPECT_EQ(MetaDataGetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
}

TEST(MetaDataDispatchTest, DispatchErrors) {
  FakeMetaData target;
  Variant result;
  // No argument block at all.
  EXPECT_EQ(MetaDataInvoke(&target, 1, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr),
            DISP_E_BADVARTYPE);

  struct Case {
    DISPID id;
    std::vector<VARIANT> args;
    std::vector<DISPID> named;
    HRESULT expected;
    // ~0 means the argument index is not checked.
    UINT arg_err;  // checked when not ~0
  };
  // In order: one argument too few for 101, none or three for 1, unknown member 7, named id 5
  // reported at index 0, and a null VT_I4 reference that cannot yield text.
  std::vector<Case> cases = {
      {101, {Text("AnimationDuration")}, {}, DISP_E_BADPARAMCOUNT, ~0u},
      {1, {}, {}, DISP_E_BADPARAMCOUNT, ~0u},
      {1, {Text("a"), Text("b"), Text("c")}, {}, DISP_E_BADPARAMCOUNT, ~0u},
      {7, {Text("a")}, {}, DISP_E_MEMBERNOTFOUND, ~0u},
      {101, {Text("a"), Long(1)}, {5}, DISP_E_PARAMNOTFOUND, 0},
      {1, {ByRef(VT_I4, nullptr)}, {}, DISP_E_TYPEMISMATCH, 0},  // no text in a null reference
  };
  for (Case& c : cases) {
    Call call(c.args, c.named);
    UINT arg_err = ~0u;
    EXPECT_EQ(MetaDataInvoke(&target, c.id, DISPATCH_METHOD, &call.params, &result, nullptr, &arg_err),
              c.expected)
        << c.id;
    if (c.arg_err != ~0u) {
      EXPECT_EQ(arg_err, c.arg_err) << c.id;
    }
    // A failed dispatch must leave the result empty.
    EXPECT_EQ(result.vt, VT_EMPTY);
    for (VARIANT& v : c.args) VariantClear(&v);
  }
  // Every argument is checked before the target is called, so no case reaches it.
  EXPECT_TRUE(target.calls.empty());
}

TEST(MetaDataDispatchTest, ArgumentsReachTheMembers) {
  FakeMetaData target;
  {
    // The integer 42 reaches SetMetaData as the text "42".
    Call call({Long(42)});  // converted to text
    EXPECT_EQ(MetaDataInvoke(&target, 1, DISPATCH_METHOD, &call.params, nullptr, nullptr, nullptr), S_OK);
  }
  {
    // A property put: the value is the last parameter.
    Variant name = Variant::FromUtf8("AnimationWidth");
    Variant width = Variant::FromLong(320);
    // DISPPARAMS lists arguments last-first, so the value comes first, and DISPID_PROPERTYPUT
    // names it.
    VARIANT args[] = {width, name};
    DISPID named[] = {DISPID_PROPERTYPUT};
    DISPPARAMS params{args, named, 2, 1};
    EXPECT_EQ(MetaDataInvoke(&target, 101, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr), S_OK);
  }
  {
    // A by-reference value is passed on by value.
    Variant duration = Variant::FromDouble(200.0);
    // The double inside the VARIANT reference arrives as vt 5, not as a by-reference VARIANT.
    Call call({Text("AnimationDuration"), ByRef(VT_VARIANT, &duration)});
    EXPECT_EQ(MetaDataInvoke(&target, 101, DISPATCH_METHOD, &call.params, nullptr, nullptr, nullptr), S_OK);
    // Index 1 of the reversed block is the Text name, whose BSTR is freed here.
    VariantClear(&call.reversed[1]);
  }
  EXPECT_EQ(target.calls, (std::vector<std::string>{"Set 42", "SetParam AnimationWidth vt 3",
                                                    "SetParam AnimationDuration vt 5"}));
}

TEST(MetaDataDispatchTest, OutValuesTravelOnlyInMatchingReferences) {
  FakeMetaData target;
  Variant out;
  // Starting from VT_I4 shows that the out VARIANT's old type is replaced by VT_BSTR.
  out.vt = VT_I4;
  {
    Call call({ByRef(VT_VARIANT, &out)});
    EXPECT_EQ(MetaDataInvoke(&target, 2, DISPATCH_METHOD, &call.params, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(koa::com::Utf8FromBstr(out.bstrVal), "<MetaData/>");
  }
  {
    koa::com::Bstr text;
    Call call({ByRef(VT_BSTR, text.Put())});
    EXPECT_EQ(MetaDataInvoke(&target, 2, DISPATCH_METHOD, &call.params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(text.Utf8(), "<MetaData/>");
  }
  {
    // A reference to a 4-byte integer cannot hold a string pointer.
    LONG small = 7;
    Call call({ByRef(VT_I4, &small)});
    UINT arg_err = ~0u;
    EXPECT_EQ(MetaDataInvoke(&target, 2, DISPATCH_METHOD, &call.params, nullptr, nullptr, &arg_err),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 0u);
    // A refused reference is left untouched.
    EXPECT_EQ(small, 7);
  }
  {
    Variant value;
    Call call({Text("Orientation"), ByRef(VT_VARIANT, &value)});
    EXPECT_EQ(MetaDataInvoke(&target, 102, DISPATCH_METHOD, &call.params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 6);
    VariantClear(&call.reversed[1]);
  }
  {
    SHORT small = 0;
    Call call({Text("Orientation"), ByRef(VT_I2, &small)});
    EXPECT_EQ(MetaDataInvoke(&target, 102, DISPATCH_METHOD, &call.params, nullptr, nullptr, nullptr),
              DISP_E_TYPEMISMATCH);
    VariantClear(&call.reversed[1]);
  }
  // Only two Gets and one GetParam appear, so each mismatched reference was refused before its
  // member ran.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"Get", "Get", "GetParam Orientation"}));
}

TEST(MetaDataDispatchTest, FailedMemberFillsTheExceptionBlock) {
  FakeMetaData target;
  target.fail_with = E_FAIL;
  Call call({Text("x.jpg")});
  EXCEPINFO excep{};
  // The member's failure code is returned and also copied into the exception block's scode.
  EXPECT_EQ(MetaDataInvoke(&target, 3, DISPATCH_METHOD, &call.params, nullptr, &excep, nullptr), E_FAIL);
  EXPECT_EQ(excep.scode, E_FAIL);
  VariantClear(&call.reversed[0]);
}

}  // namespace
}  // namespace koa::pictureio
