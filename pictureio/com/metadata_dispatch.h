// The dispatch side of IImageMetaData: name lookup and Invoke written out by hand.
#pragma once

#include "pictureio/com/interfaces.h"

namespace koa::pictureio {

// Looks every name up in the table of member and parameter names, without regard to case.
HRESULT MetaDataGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids);

// Places the arguments, checks them and calls the member of `target`.
HRESULT MetaDataInvoke(IImageMetaData* target, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* arg_err);

}  // namespace koa::pictureio
