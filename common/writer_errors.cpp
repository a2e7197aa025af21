/*
 * Holds the disc writer's error table as a constant array and looks codes up by number.
 * WriterErrorTable hands out the whole array as a span for listing every message. FindWriterError
 * scans the array and returns the entry with the given code. Each code appears once in the table,
 * so the first match is the only one.
 */
#include "common/writer_errors.h"

namespace koa {
namespace {

// "msgErrorServoFailure" and "msgErrorInvalidWriteParam" each name two codes with different
// English defaults: look codes up by number, never by identifier.
constexpr WriterErrorEntry kTable[] = {
    {1, "msgErrorInit", "Initialization error.", true},
    {2, "msgErrorOperation", "Operation execution error.", true},
    {17, "msgErrorOpenDrive", "Drive open error", true},
    {18, "msgErrorDriveBusy", "Drive busy.", true},
    {21, "msgErrorInvalidHandle", "Invalid handle.", true},
    {22, "msgErrorOutOfMemory", "Exceeded available memory.", true},
    {33, "msgErrorInvalidParam", "Invalid parameter(argument).", true},
    {34, "msgErrorTimeout", "Operation timeout.", true},
    {48, "msgErrorBadMedium", "Disc surface damaged.", true},
    {49, "msgErrorServoFailure", "Track following servo failure.", true},
    {50, "msgErrorTrackAccess", "Track access error.", true},
    {51, "msgErrorTrackOpen", "Track open error.", true},
    {52, "msgErrorTrackRead", "Track read error.", true},
    {53, "msgErrorDVDRead", "DVD read error.", true},
    {54, "msgErrorInvalidWriteParam", "CD\\DVD drive can't write the disc in current mode.", true},
    {55, "msgErrorIncompatibleDiscType", "Operation can not be performed with current disc type.", true},
    {56, "msgErrorInvalidWriteParam", "Disc next writable sector error.", true},
    {57, "msgErrorIncompatibleDiscStruct", "Disc structure error.", true},
    {58, "msgErrorWriteMethod", "Write method undefined.", true},
    {59, "msgErrorServoFailure", "Error writing buffer sectors.", true},
    {60, "msgErrorCloseSessionFailed", "Error on close CD\\DVD session.", true},
    {61, "msgErrorFormatDVD", "Error on format DVD Rewritable disc.", true},
    {3843, nullptr, "Function not enabled.", true},
    {3844, nullptr, "Tree is empty.", true},
    {3849, nullptr, "File system unknown.", true},
    {3851, nullptr, "Can't delete item.", true},
    {3852, nullptr, "Can't delete all items.", true},
    {3856, nullptr, "Image not generated.", true},
    {3857, nullptr, "No CD Path for current item.", true},
    {3858, nullptr, "No HDD Path for current item.", true},
    {3859, nullptr, "No Tree for writing.", true},
    {3860, nullptr, "Tree deep more 8 level.", true},
    {3861, nullptr, "No data added to tree.", true},
    {3862, nullptr, "Image generated, operation disabled.", true},
    {3864, nullptr, "Can't reduce session count.", true},
    {3865, nullptr, "Session number not correct", true},
    {3866, nullptr, "Session is not adding", false},
    {3869, nullptr, "Session not added.", false},
    {3870, nullptr, "Session already added.", false},
    {7937, "msgDWErrorBurnCore", "KoaBurnCore.DLL not registred.", true},
    {7938, "msgDWErrorFile", "KoaBurnFiles.DLL not registred.", true},
    {7939, "msgDWErrorCompress", "KoaBurnPack.DLL not registred.", true},
    {7940, "msgDWErrorInit", "Initialization error.", true},
    {7941, "msgDWErrorOperation", "Operation execution error.", true},
    {7942, "msgDWErrorTimeout", "Operation timeout.", true},
    {7943, "msgDWErrorBusy", "Drive busy.", true},
    {7944, "msgDWErrorRegister", "Registration failed.", true},
    {7945, "msgDWErrorBufferEmpty", "Internal buffer empty.", true},
    {7946, "msgDWErrorCDFS", "KoaDiscFS.DLL not registred.", true},
    {8191, "msgDWErrorUnexpected", "Unexpected error.", true},
};

}  // namespace

// The span covers all 50 entries in table order, which rises by code. It points into static
// storage, so it stays valid for the life of the program.
std::span<const WriterErrorEntry> WriterErrorTable() {
  return kTable;
}

// A code that falls between listed ones, such as 3845, or a negative code finds nothing.
const WriterErrorEntry* FindWriterError(int code) {
  // Returns a pointer into the table, never a copy. Code 56 gives "Disc next writable sector
  // error." even though its identifier is the one code 54 uses.
  for (const auto& e : kTable)
    if (e.code == code) return &e;
  // Null for any code not in the table, for example 0 or 62, so callers must supply their own
  // text.
  return nullptr;
}

}  // namespace koa
