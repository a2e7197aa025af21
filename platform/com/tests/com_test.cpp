// The COM runtime: strings, variants, arrays, objects with aggregation, dispatch, error info,
// connection points and activation through the registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/com/com.h"
#include "platform/com/module.h"
#include "platform/win32/registry/registry.h"

using namespace koa::com;

namespace {

// Gives a test its own registry folder. The process id and a random number keep runs apart,
// KOA_REGISTRY_DIR points the registry there, and the destructor deletes it.
struct TempRegistry {
  std::filesystem::path dir;
  TempRegistry() {
    dir = std::filesystem::temp_directory_path() / ("koa-com-test-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    setenv("KOA_REGISTRY_DIR", dir.c_str(), 1);
  }
  ~TempRegistry() { std::filesystem::remove_all(dir); }
};

TEST(Guid, ParseAndFormatRoundTrip) {
  constexpr GUID g = MakeGuid("{C04D2557-D06D-406C-BA7D-27657B1F788C}");
  EXPECT_EQ(g.Data1, 0xC04D2557u);
  EXPECT_EQ(g.Data4[7], 0x8C);
  EXPECT_EQ(GuidToString(g), "{C04D2557-D06D-406C-BA7D-27657B1F788C}");
  // Lowercase digits without braces parse to the same GUID.
  EXPECT_EQ(GuidFromString("c04d2557-d06d-406c-ba7d-27657b1f788c"), g);
  // Rejected inputs: empty, one digit short, no hyphens, a non-hex digit, and a missing closing
  // brace.
  for (const char* bad : {"", "{C04D2557-D06D-406C-BA7D-27657B1F788}", "C04D2557D06D406CBA7D27657B1F788C",
                          "{G04D2557-D06D-406C-BA7D-27657B1F788C}", "{C04D2557-D06D-406C-BA7D-27657B1F788C"})
    EXPECT_FALSE(GuidFromString(bad)) << bad;
}

TEST(Bstr, LengthPrefixAndNullIsEmpty) {
  // The embedded null is part of the counted length, so the length is 3 characters and 6 bytes.
  BSTR b = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  // A terminator follows the counted characters.
  EXPECT_EQ(b[3], 0);
  SysFreeString(b);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  Bstr s("Grüße 😀");
  EXPECT_EQ(s.Utf8(), "Grüße 😀");
  // Five letters, a space and the two UTF-16 units of the emoji make 8.
  EXPECT_EQ(s.Length(), 8u);  // the emoji is a surrogate pair
  EXPECT_TRUE(EqualsNoCase(u"FeedFullFrames", "feedfullframes"));
  EXPECT_FALSE(EqualsNoCase(u"FeedFullFrame", "feedfullframes"));
}

TEST(Variant, ChangeTypeTable) {
  struct Case {
    Variant in;
    VARTYPE to;
    HRESULT hr;
    double expect;
  };
  Variant i2;
  i2.vt = VT_I2;
  i2.iVal = -5;
  Variant big = Variant::FromDouble(3e10);
  Variant half = Variant::FromDouble(2.5);
  Variant halfUp = Variant::FromDouble(3.5);
  Variant yes = Variant::FromBool(true);
  Variant text = Variant::FromUtf8(" 42 ");
  Variant junk = Variant::FromUtf8("4x");
  Variant neg = Variant::FromLong(-1);
  // Rounding is to even: 2.5 gives 2 and 3.5 gives 4. True becomes -1, and surrounding spaces in
  // text are accepted. 3e10 does not fit VT_I4, -1 does not fit VT_UI4, and 65536 does not fit
  // VT_I2.
  Case cases[] = {
      {i2, VT_I4, S_OK, -5},           {big, VT_I4, DISP_E_OVERFLOW, 0},       {half, VT_I4, S_OK, 2},
      {halfUp, VT_I4, S_OK, 4},        {yes, VT_I4, S_OK, -1},                 {text, VT_I4, S_OK, 42},
      {junk, VT_I4, DISP_E_TYPEMISMATCH, 0}, {neg, VT_UI4, DISP_E_OVERFLOW, 0}, {Variant::FromLong(65536), VT_I2, DISP_E_OVERFLOW, 0},
      {Variant::FromLong(7), VT_R8, S_OK, 7},
  };
  for (auto& c : cases) {
    Variant out;
    HRESULT hr = VariantChangeType(&out, &c.in, 0, c.to);
    EXPECT_EQ(hr, c.hr) << "from vt " << c.in.vt << " to " << c.to;
    if (SUCCEEDED(hr)) {
      Variant d;
      // Each successful result is converted back to a double so one expected number checks every
      // target type.
      ASSERT_EQ(VariantChangeType(&d, &out, 0, VT_R8), S_OK);
      EXPECT_EQ(d.dblVal, c.expect);
    }
  }
  Variant s;
  ASSERT_EQ(VariantChangeType(&s, &half, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Utf8FromBstr(s.bstrVal), "2.5");
  // By-reference sources are read through.
  LONG target = 9;
  Variant ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  Variant r;
  ASSERT_EQ(VariantChangeType(&r, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Utf8FromBstr(r.bstrVal), "9");
  // Marking the variant empty keeps its destructor away from the stack LONG it points to.
  ref.vt = VT_EMPTY;  // borrowed
}

TEST(SafeArray, ThreeDimensionsLowerBoundsAndLocks) {
  // Each bound is {element count, lower bound}, so the second dimension runs 1..3 and the third
  // -1..0.
  SAFEARRAYBOUND b[3] = {{4, 0}, {3, 1}, {2, -1}};
  SAFEARRAY* sa = SafeArrayCreate(VT_UI1, 3, b);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(sa), 3u);
  EXPECT_EQ(SafeArrayGetElemsize(sa), 1u);
  LONG lo, hi;
  ASSERT_EQ(SafeArrayGetLBound(sa, 2, &lo), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(sa, 2, &hi), S_OK);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 3);
  // There are only three dimensions, so dimension 4 is a bad index.
  EXPECT_EQ(SafeArrayGetUBound(sa, 4, &hi), DISP_E_BADINDEX);
  // The first index varies fastest.
  LONG idx[3] = {2, 2, 0};
  BYTE v = 77;
  ASSERT_EQ(SafeArrayPutElement(sa, idx, &v), S_OK);
  BYTE* data;
  ASSERT_EQ(SafeArrayAccessData(sa, reinterpret_cast<void**>(&data)), S_OK);
  EXPECT_EQ(data[2 + 4 * 1 + 12 * 1], 77);
  // AccessData holds a lock, and a locked array refuses destruction until UnaccessData.
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  SafeArrayUnaccessData(sa);
  // Index 4 lies past the first dimension's range of 0..3.
  LONG outside[3] = {4, 1, -1};
  EXPECT_EQ(SafeArrayPutElement(sa, outside, &v), DISP_E_BADINDEX);
  Variant holder;
  holder.vt = VT_ARRAY | VT_UI1;
  holder.parray = sa;
  Variant copy(holder);  // deep copy, both destroyed without leak or double free
  EXPECT_NE(copy.parray, sa);
  VARTYPE vt;
  SafeArrayGetVartype(copy.parray, &vt);
  EXPECT_EQ(vt, VT_UI1);
  // Two dimensions of 2^31 elements each make 2^62 elements, which creation refuses with null.
  EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, std::array<SAFEARRAYBOUND, 2>{{{0x80000000u, 0}, {0x80000000u, 0}}}.data()),
            nullptr);
}

// A small dual object used below, aggregatable, with an event source.
struct ITestThing : IDispatch {
  KOA_INTERFACE_ID("3C7E4B1A-1111-4A2B-9C3D-0123456789AB");
  virtual HRESULT get_Value(LONG* v) = 0;
  virtual HRESULT put_Value(LONG v) = 0;
  virtual HRESULT Fail() = 0;

 protected:
  ~ITestThing() = default;
};
constexpr CLSID CLSID_TestThing = MakeGuid("3C7E4B1A-2222-4A2B-9C3D-0123456789AB");
struct ITestEvents : IUnknown {
  KOA_INTERFACE_ID("3C7E4B1A-3333-4A2B-9C3D-0123456789AB");
};

// Counts live TestThing objects, so the aggregation test can see that the inner object is
// destroyed with the outer one.
int g_liveThings = 0;

class TestThing final : public ObjectRoot,
                        public ITestThing,
                        public ISupportErrorInfo,
                        public IConnectionPointContainer {
 public:
  KOA_IUNKNOWN_IMPL
  TestThing() : events_(this, ITestEvents::iid) { ++g_liveThings; }
  ~TestThing() override { --g_liveThings; }

  HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static constexpr DispMember kTable[] = {{"Value", 1}, {"Fail", 2}};
    return DispGetIDsOfNames(kTable, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* ei,
                 UINT* argErr) override {
    DispArgs args(p, argErr);
    HRESULT hr = DISP_E_MEMBERNOTFOUND;
    // A get takes no arguments, so calling it with one gives DISP_E_BADPARAMCOUNT.
    if (id == 1 && (flags & DISPATCH_PROPERTYGET)) {
      hr = args.Expect(0);
      if (SUCCEEDED(hr)) DispResultLong(result, value_);
    } else if (id == 1 && (flags & DISPATCH_PROPERTYPUT)) {
      LONG v = 0;
      // With exactly one argument, the put value is both the last and the first, index 0.
      hr = args.Expect(1);
      if (SUCCEEDED(hr)) hr = args.GetLong(0, &v);
      if (SUCCEEDED(hr)) hr = put_Value(v);
    } else if (id == 2) {
      // Member 2 runs Fail whatever the flags are.
      hr = Fail();
    }
    // Turns Fail's error info into DISP_E_EXCEPTION, and leaves other results as they are.
    return DispCompleteInvoke(hr, ei);
  }
  HRESULT get_Value(LONG* v) override { return *v = value_, S_OK; }
  HRESULT put_Value(LONG v) override { return value_ = v, S_OK; }
  // The source becomes the class's ProgID when one is registered; the error-info test has none,
  // while the activation test has one.
  HRESULT Fail() override { return ReportError(CLSID_TestThing, ITestThing::iid, u"Invalid operation.", E_FAIL); }
  // Only ITestThing promises error info, so callers of other interfaces should not read it.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == ITestThing::iid ? S_OK : S_FALSE; }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    return EnumerateConnectionPoints({&events_}, out);
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != ITestEvents::iid) return CONNECT_E_NOCONNECTION;
    // Hands out the embedded point with a reference taken on the caller's behalf.
    events_.AddRef();
    *out = &events_;
    return S_OK;
  }
  ConnectionPoint events_;

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == ITestThing::iid) return static_cast<ITestThing*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    return nullptr;
  }

 private:
  LONG value_ = 0;
};

// An outer object that aggregates a TestThing and exposes its interface as its own.
class Outer final : public ObjectRoot, public IClassFactory {  // any interface of its own will do
 public:
  KOA_IUNKNOWN_IMPL
  HRESULT FinalConstruct() override { return Create<TestThing>(ControllingUnknown(), IID_IUnknown, inner_.PutVoid()); }
  HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT LockServer(BOOL) override { return S_OK; }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IClassFactory) return static_cast<IClassFactory*>(this);
    if (iid == ITestThing::iid) {
      void* p = nullptr;
      if (SUCCEEDED(inner_->QueryInterface(iid, &p))) {
        // The inner QueryInterface added a reference through the aggregated interface, which lands
        // on this outer object. QueryInternal must return without one, and the caller's
        // QueryInterface adds its own.
        static_cast<IUnknown*>(p)->Release();  // the aggregate keeps the reference
        return p;
      }
    }
    return nullptr;
  }
  ComPtr<IUnknown> inner_;
};

TEST(Objects, AggregationDelegatesToTheOuterUnknown) {
  {
    ComPtr<IClassFactory> outer;
    ASSERT_EQ((CreateAs<Outer, IClassFactory>(&outer)), S_OK);
    ComPtr<ITestThing> thing = outer.As<ITestThing>();
    ASSERT_TRUE(thing);
    // QueryInterface through the inner object's interface reaches the outer one (identity).
    ComPtr<IUnknown> id1 = outer.As<IUnknown>();
    ComPtr<IUnknown> id2 = thing.As<IUnknown>();
    EXPECT_EQ(id1.Get(), id2.Get());
    // Asking the inner object's interface for IClassFactory goes to the outer object.
    EXPECT_TRUE(thing.As<IClassFactory>());
    EXPECT_EQ(g_liveThings, 1);
  }
  // Releasing the outer object also destroyed the TestThing it aggregated.
  EXPECT_EQ(g_liveThings, 0);
  // An outer object may only ask for IUnknown.
  void* p = nullptr;
  // Never dereferenced: Create refuses the interface before it uses the outer unknown.
  IUnknown* fakeOuter = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(Create<TestThing>(fakeOuter, ITestThing::iid, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
}

TEST(Dispatch, NamesInvokeAndTypeErrors) {
  ComPtr<ITestThing> thing;
  ASSERT_EQ((CreateAs<TestThing, ITestThing>(&thing)), S_OK);
  // Matching ignores ASCII case, so "vALUE" finds Value.
  OLECHAR name[] = u"vALUE";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(thing->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  OLECHAR bad[] = u"Nope";
  LPOLESTR badNames[] = {bad};
  EXPECT_EQ(thing->GetIDsOfNames(GUID_NULL, badNames, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  Variant arg = Variant::FromUtf8("12");
  DISPID put = DISPID_PROPERTYPUT;
  // One argument, also named DISPID_PROPERTYPUT as a put's value is. The string "12" is coerced to
  // the LONG 12.
  DISPPARAMS p{&arg, &put, 1, 1};
  ASSERT_EQ(thing->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr), S_OK);
  Variant result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(thing->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 12);

  Variant wrong = Variant::FromUtf8("twelve");
  DISPPARAMS pw{&wrong, &put, 1, 1};
  // A sentinel: Invoke must overwrite it with 0, the position of the bad argument.
  UINT argErr = 99;
  EXPECT_EQ(thing->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &pw, nullptr, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
  // The put's parameters carry one argument, but a get expects none.
  EXPECT_EQ(thing->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYGET, &p, &result, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);

  // A failing member surfaces as DISP_E_EXCEPTION with its error text.
  EXCEPINFO ei{};
  EXPECT_EQ(thing->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &ei, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(ei.scode, E_FAIL);
  EXPECT_EQ(Utf8FromBstr(ei.bstrDescription), "Invalid operation.");
  // EXCEPINFO's strings belong to the caller, which frees them.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
}

TEST(ErrorInfo, PerThreadAndTakenOnce) {
  TempRegistry reg;
  ComPtr<ITestThing> thing;
  ASSERT_EQ((CreateAs<TestThing, ITestThing>(&thing)), S_OK);
  // Fail sets the error object on this thread only.
  EXPECT_EQ(thing->Fail(), E_FAIL);
  bool otherSawIt = true;
  std::thread([&] {
    ComPtr<IErrorInfo> info;
    otherSawIt = GetErrorInfo(0, info.Put()) == S_OK;
  }).join();
  EXPECT_FALSE(otherSawIt);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  GUID g;
  info->GetGUID(&g);
  EXPECT_EQ(g, ITestThing::iid);
  Bstr source;
  info->GetSource(source.Put());
  // The test registry is empty, so ReportError found no ProgID and left the source unset.
  EXPECT_EQ(source.Get(), nullptr);  // no ProgID registered for the class
  ComPtr<IErrorInfo> again;
  // The first GetErrorInfo took the error, so nothing remains.
  EXPECT_EQ(GetErrorInfo(0, again.Put()), S_FALSE);
  ComPtr<ISupportErrorInfo> sei = thing.As<ISupportErrorInfo>();
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(ITestThing::iid), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST(ConnectionPoints, AdviseUnadviseEnumerate) {
  ComPtr<ITestThing> thing;
  ASSERT_EQ((CreateAs<TestThing, ITestThing>(&thing)), S_OK);
  auto container = thing.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(container->FindConnectionPoint(ITestEvents::iid, cp.Put()), S_OK);
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, ComPtr<IConnectionPoint>().Put()), CONNECT_E_NOCONNECTION);
  // A sink without the event interface is refused; one with it is kept until Unadvise.
  ComPtr<ITestThing> notASink;
  CreateAs<TestThing, ITestThing>(&notASink);
  DWORD cookie = 0;
  // TestThing does not answer ITestEvents, so the point refuses it as a sink.
  EXPECT_EQ(cp->Advise(notASink, &cookie), CONNECT_E_CANNOTCONNECT);
  struct Sink final : ObjectRoot, ITestEvents {
    KOA_IUNKNOWN_IMPL
    void* QueryInternal(REFIID iid) override { return iid == ITestEvents::iid ? static_cast<ITestEvents*>(this) : nullptr; }
  };
  ComPtr<ITestEvents> sink;
  ASSERT_EQ((CreateAs<Sink, ITestEvents>(&sink)), S_OK);
  ASSERT_EQ(cp->Advise(sink, &cookie), S_OK);
  ComPtr<IEnumConnections> en;
  ASSERT_EQ(cp->EnumConnections(en.Put()), S_OK);
  CONNECTDATA cd[2];
  ULONG got = 0;
  // Two are asked for but only one connection exists, so Next returns S_FALSE with got = 1.
  EXPECT_EQ(en->Next(2, cd, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(cd[0].dwCookie, cookie);
  // Each CONNECTDATA carries a reference that the caller releases.
  cd[0].pUnk->Release();
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  // The cookie is gone after the first Unadvise.
  EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

TEST(Activation, ClassTableProgIdsAndMissingClasses) {
  TempRegistry reg;
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ClassFactory<TestThing>::Make(IID_IClassFactory, factory.PutVoid()), S_OK);
  DWORD cookie = 0;
  // Registering the factory in-process lets activation find the class without loading any library.
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestThing, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  namespace r = koa::registry;
  // These keys form the chain Koa.TestThing → CurVer → Koa.TestThing.1 → CLSID, plus the class's
  // ProgID for ReportError's source.
  ASSERT_EQ(r::SetString(r::Root::ClassesRoot, "Koa.TestThing.1\\CLSID", "", GuidToString(CLSID_TestThing)), r::Status::Ok);
  ASSERT_EQ(r::SetString(r::Root::ClassesRoot, "Koa.TestThing\\CurVer", "", "Koa.TestThing.1"), r::Status::Ok);
  ASSERT_EQ(r::SetString(r::Root::ClassesRoot, "CLSID\\" + GuidToString(CLSID_TestThing) + "\\ProgID", "",
                         "Koa.TestThing.1"),
            r::Status::Ok);
  ComPtr<ITestThing> thing;
  // Resolves the version-independent name through CurVer to the CLSID, then to the registered
  // factory.
  ASSERT_EQ(CreateInstanceByName("Koa.TestThing", ITestThing::iid, thing.PutVoid()), S_OK);
  EXPECT_EQ(thing->Fail(), E_FAIL);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  Bstr source;
  info->GetSource(source.Put());
  EXPECT_EQ(source.Utf8(), "Koa.TestThing.1");
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  ComPtr<ITestThing> none;
  // Once the factory is revoked, and with no InprocServer32 entry, the class counts as
  // unregistered.
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, ITestThing::iid, none.PutVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CreateInstanceByName("No.Such.Class", IID_IUnknown, none.PutVoid()), CO_E_CLASSSTRING);
  // A class whose library is missing reports that, not success.
  ASSERT_EQ(r::SetString(r::Root::ClassesRoot, "CLSID\\" + GuidToString(CLSID_TestThing) + "\\InprocServer32", "",
                         "/nonexistent/lib.so"),
            r::Status::Ok);
  // With InprocServer32 naming a file that does not exist, activation reports the missing library.
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, ITestThing::iid, none.PutVoid()),
            CO_E_DLLNOTFOUND);
}

}  // namespace
