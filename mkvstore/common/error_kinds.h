// The error kinds the Matroska object reports. Each is a row of the shared table of common/errors.h,
// which gives its HRESULT and fixed English text; the numbers are the table's and are what clients
// see, so they never change.
#pragma once

#include <cstdint>

namespace koa::mkv {

enum class Error : uint32_t {
  kMemory = 2,                  // 0x80040302 "Memory error."
  kFileAccess = 3,              // 0x80040303 "File access error."
  kFileFormat = 4,              // 0x80040304 "File format error."
  kVideoFormatUnsupported = 5,  // 0x80040305 "Video format unsupported."
  kAudioFormatUnsupported = 6,  // 0x80040306 "Audio format unsupported."
  kInvalidOperation = 7,        // 0x80040307 "Invalid operation."
  kInvalidArgument = 8,         // 0x80040308 "Invalid argument."
  kControlNotInstalled = 9,     // 0x80040309 "Control not installed."
};

}  // namespace koa::mkv
