/*
 * Gives IImageMetaData a dispatch path of its own. Names map to ids through a fixed table.
 * MetaDataInvoke checks the DISPPARAMS, places each argument by parameter position, checks the
 * argument count the member takes, turns the first argument into a string and calls the member on
 * the target. Out values go back only through by-reference arguments, and `result` is left empty.
 * When a member fails, its error info is copied into EXCEPINFO.
 */
#include "pictureio/com/metadata_dispatch.h"

#include <array>

#include "platform/com/errorinfo.h"

namespace koa::pictureio {
namespace {

// Member names carry their dispid. Parameter names carry their zero-based position, which
// MetaDataInvoke takes as the DISPID of a named argument. A parameter name shared by two members,
// such as ParamName, appears once.
constexpr koa::com::DispMember kNames[] = {
    {"bsMetaDataXML", 0}, {"SetMetaData", 1},          {"GetMetaData", 2},
    {"Path", 0},          {"MetaDataFromFile", 3},     {"ParamName", 0},
    {"ParamValue", 1},    {"SetAdditionalParam", 101}, {"GetAdditionalParam", 102},
};

// These must equal the ids given to the member names in kNames, or a name that was looked up would
// reach DISP_E_MEMBERNOTFOUND.
constexpr DISPID kSetMetaData = 1;
constexpr DISPID kGetMetaData = 2;
constexpr DISPID kMetaDataFromFile = 3;
constexpr DISPID kSetAdditionalParam = 101;
constexpr DISPID kGetAdditionalParam = 102;

void SetArgErr(UINT* arg_err, UINT index) {
  if (arg_err != nullptr) *arg_err = index;
}

// Converts a text argument to VT_BSTR on a copy that the caller clears.
HRESULT TextArgument(VARIANT* arg, VARIANT* copy) {
  VariantInit(copy);
  if (arg->vt == VT_BSTR) return VariantCopy(copy, arg);
  return VariantChangeType(copy, arg, 0, VT_BSTR);
}

void FillException(HRESULT hr, EXCEPINFO* excep) {
  if (excep == nullptr) return;
  *excep = EXCEPINFO{};
  excep->scode = hr;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    info->GetSource(&excep->bstrSource);
    info->GetDescription(&excep->bstrDescription);
    info->GetHelpFile(&excep->bstrHelpFile);
    info->GetHelpContext(&excep->dwHelpContext);
    info->Release();
  }
}

}  // namespace

HRESULT MetaDataGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
  return koa::com::DispGetIDsOfNames(kNames, names, count, ids);
}

HRESULT MetaDataInvoke(IImageMetaData* target, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* arg_err) {
  if (params == nullptr) return DISP_E_BADVARTYPE;
  const UINT count = params->cArgs;
  // The placement array has two slots, so a call with more arguments is refused before anything is
  // placed.
  if (count > 2) return DISP_E_BADPARAMCOUNT;
  if (count > 0 && params->rgvarg == nullptr) return DISP_E_BADVARTYPE;
  if (params->cNamedArgs > count || (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr)) {
    return DISP_E_BADPARAMCOUNT;
  }
  if (result != nullptr) VariantInit(result);

  // Place the arguments by parameter position: named ones first in rgvarg, positional ones last-first.
  std::array<VARIANT*, 2> arg{};
  const UINT named = params->cNamedArgs;
  for (UINT i = 0; i < named; ++i) {
    const DISPID name = params->rgdispidNamedArgs[i];
    // A DISPID_PROPERTYPUT name in the first slot stands for the last parameter; any other name is
    // its own position.
    const int64_t position = (i == 0 && name == DISPID_PROPERTYPUT) ? int64_t{count} - 1 : int64_t{name};
    // A position out of range, or one already filled by an earlier named argument, fails, and
    // arg_err points at that rgvarg slot.
    if (position < 0 || position >= count || arg[position] != nullptr) {
      SetArgErr(arg_err, i);
      return DISP_E_PARAMNOTFOUND;
    }
    arg[position] = &params->rgvarg[i];
  }
  UINT next = 0;
  // rgvarg holds the positional arguments in reverse order after the named ones, so they are
  // walked from the end into the lowest free slots. With two arguments and none named, rgvarg[1]
  // goes to arg[0] and rgvarg[0] to arg[1]. With ParamValue named, rgvarg[0] fills arg[1] and
  // rgvarg[1] then fills arg[0].
  for (UINT i = count; i > named; --i) {
    while (next < count && arg[next] != nullptr) ++next;
    arg[next] = &params->rgvarg[i - 1];
  }

  switch (id) {
    case kSetMetaData:
    case kGetMetaData:
    case kMetaDataFromFile:
      if (count != 1) return DISP_E_BADPARAMCOUNT;
      break;
    case kSetAdditionalParam:
    case kGetAdditionalParam:
      if (count != 2) return DISP_E_BADPARAMCOUNT;
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }

  koa::com::Variant text;
  // Every member except GetMetaData takes a string as its first parameter: the XML, the path or
  // the parameter name.
  if (id != kGetMetaData) {
    if (FAILED(TextArgument(arg[0], &text))) {
      // arg_err indexes rgvarg, where the first of two positional arguments sits at index 1.
      SetArgErr(arg_err, count == 2 ? 1 : 0);
      return DISP_E_TYPEMISMATCH;
    }
  }

  HRESULT hr = S_OK;
  switch (id) {
    case kSetMetaData:
      hr = target->SetMetaData(text.bstrVal);
      break;
    case kMetaDataFromFile:
      hr = target->MetaDataFromFile(text.bstrVal);
      break;
    case kGetMetaData: {
      // Out values travel only in a by-reference string or variant; any other target would receive a
      // string pointer it cannot hold.
      VARIANT* out = arg[0];
      // The caller's old content is freed, then the slot is made an empty BSTR, so GetMetaData
      // writes the string straight into it.
      if (out->vt == (VT_BYREF | VT_VARIANT) && out->pvarVal != nullptr) {
        VariantClear(out->pvarVal);
        out->pvarVal->vt = VT_BSTR;
        out->pvarVal->bstrVal = nullptr;
        hr = target->GetMetaData(&out->pvarVal->bstrVal);
      } else if (out->vt == (VT_BYREF | VT_BSTR) && out->pbstrVal != nullptr) {
        SysFreeString(*out->pbstrVal);
        *out->pbstrVal = nullptr;
        hr = target->GetMetaData(out->pbstrVal);
      } else {
        SetArgErr(arg_err, 0);
        return DISP_E_TYPEMISMATCH;
      }
      break;
    }
    case kSetAdditionalParam: {
      koa::com::Variant value;
      // VariantCopyInd follows a by-reference value, so the member receives the value itself
      // rather than the caller's reference.
      hr = VariantCopyInd(&value, arg[1]);
      if (FAILED(hr)) {
        SetArgErr(arg_err, 0);
        return DISP_E_TYPEMISMATCH;
      }
      hr = target->SetAdditionalParam(text.bstrVal, value);
      break;
    }
    case kGetAdditionalParam: {
      VARIANT* out = arg[1];
      // Unlike GetMetaData, only a by-reference VARIANT is accepted, since the value may be of any
      // type; its old content is cleared before the member fills it.
      if (out->vt != (VT_BYREF | VT_VARIANT) || out->pvarVal == nullptr) {
        SetArgErr(arg_err, 0);
        return DISP_E_TYPEMISMATCH;
      }
      VariantClear(out->pvarVal);
      hr = target->GetAdditionalParam(text.bstrVal, out->pvarVal);
      break;
    }
  }
  // The target's error info reaches EXCEPINFO only on failure, and the member's HRESULT is
  // returned unchanged.
  if (FAILED(hr)) FillException(hr, excep);
  return hr;
}

}  // namespace koa::pictureio
