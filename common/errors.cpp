/*
 * Maps each shared error kind to an HRESULT and a fixed English text, and reports a kind through
 * the calling thread's COM error information. LookupErrorKind is a fixed switch.
 * CKOAATLError::ReportError looks the kind up and passes its text and HRESULT, together with the
 * object's class and interface, to com::ReportError.
 */
#include "common/errors.h"

#include "platform/com/errorinfo.h"

namespace koa {

// Kinds are not contiguous: 1 to 24, 32 to 34, 50 and 60 have entries. Any other value, such as
// 25, 49 or 0xFFFFFFFF, takes the default. Kind 0 is success with empty text.
ErrorKind LookupErrorKind(uint32_t kind) {
  switch (kind) {
    case 0: return {S_OK, u""};
    case 1: return {MakeHResult(0x80040301u), u"Busy error."};
    case 2: return {MakeHResult(0x80040302u), u"Memory error."};
    case 3: return {MakeHResult(0x80040303u), u"File access error."};
    case 4: return {MakeHResult(0x80040304u), u"File format error."};
    case 5: return {MakeHResult(0x80040305u), u"Video format unsupported."};
    case 6: return {MakeHResult(0x80040306u), u"Audio format unsupported."};
    case 7: return {MakeHResult(0x80040307u), u"Invalid operation."};
    case 8: return {MakeHResult(0x80040308u), u"Invalid argument."};
    case 9: return {MakeHResult(0x80040309u), u"Control not installed."};
    case 10: return {MakeHResult(0x8004030Au), u"Index out of range."};
    case 11: return {MakeHResult(0x80040401u), u"QuickTime container not correct."};
    case 12: return {MakeHResult(0x80040402u), u"QuickTime video description not correct."};
    case 13: return {MakeHResult(0x80040403u), u"QuickTime audio description not correct."};
    case 14: return {MakeHResult(0x80040404u), u"QuickTime audio codec not installed."};
    case 15: return {MakeHResult(0x80040405u), u"QuickTime video codec is not installed."};
    case 16: return {MakeHResult(0x80040501u), u"AVI container not correct."};
    case 17: return {MakeHResult(0x80040502u), u"ACM audio codec is not installed."};
    case 18: return {MakeHResult(0x80040503u), u"ACM video codec is not installed."};
    case 19: return {MakeHResult(0x80040601u), u"DVD content protected data."};
    case 20: return {MakeHResult(0x80040701u), u"Output Driver error."};
    case 21: return {MakeHResult(0x80040702u), u"Input Driver error."};
    case 22: return {MakeHResult(0x80040703u), u"Mixer Driver error."};
    case 23: return {MakeHResult(0x80040704u), u"Aspi Driver error."};
    case 24: return {MakeHResult(0x80040705u), u"The stream is closed or unavailable."};
    case 32: return {MakeHResult(0x80040602u), u"DVD region mismatch"};
    case 33: return {MakeHResult(0x80040902u), u"BluRay region mismatch"};
    case 34: return {MakeHResult(0x80040901u), u"BluRay content protected data."};
    case 50: return {MakeHResult(0x8004030Cu), u"File Format Not Indetical"};
    case 60: return {MakeHResult(0x8004030Eu), u"File Open is cancelled"};
    default: return {MakeHResult(0x80040300u), u"Unexpected error."};
  }
}

// The lookup runs for every kind, but kind 0 returns S_OK before com::ReportError, so the thread's
// error information stays as it was. Kind 7 instead stores "Invalid operation." and returns
// 0x80040307.
HRESULT CKOAATLError::ReportError(uint32_t kind) const {
  ErrorKind k = LookupErrorKind(kind);
  if (kind == 0) return S_OK;
  return com::ReportError(clsid_, iid_, k.text, k.hr);
}

}  // namespace koa
