// The names a copy job and its caller share: the copy modes, a title's shrink modes, the caller's
// commands and the states the job reports. The engine's COM interface (engine/com/dvd_compactor3.h)
// hands them on as they are, so the job is built and tested without the COM runtime.
#pragma once

#include <cstdint>

namespace koa::engine {

// Copy modes (SetMode).
enum CopyMode : int32_t {
  kCopyEntire = 0,     // menus and every title
  kCopyNoExtras = 1,   // menus and the main-movie titles; the other titles become stubs
  kCopyMovieOnly = 2,  // no menus: the Used titles with a fresh title table
  kCopyCustom = 3,     // menus and every title; ShrinkMode 2 titles become stubs
};

// Title ShrinkMode values.
inline constexpr int32_t kShrinkNone = 0;
inline constexpr int32_t kShrinkStub = 2;

// SetProcessState values.
enum ProcessCommand : int32_t { kProcessGoOn = 0, kProcessStop = 1, kProcessPause = 2 };

// OnProcessState values.
inline constexpr int32_t kStateOpening = 0x10000;    // + percent, while OpenFromFolder reads
inline constexpr int32_t kStateBadSectors = 0x1000;  // | count (low 12 bits, 0xFFF at most); answer 0 or 1
inline constexpr int32_t kStateDone = 200;
inline constexpr int32_t kStateCopyError = 201;  // also the answer to a stop
inline constexpr int32_t kStateDiskFull = 202;   // waits for 0 (retry) or 1 (stop)
inline constexpr int32_t kStateTooLarge = 203;   // the finished output exceeds OutputSize
inline constexpr int32_t kStateReadError = 204;
inline constexpr int32_t kStateOpenError = 205;
inline constexpr int32_t kStateQualityTooLow = 206;   // the target lies below the floor of the video ratio
inline constexpr int32_t kStateCannotReach = 207;     // the measured squeeze cannot reach the target
inline constexpr int32_t kStateQualityWarning = 208;  // waits for 0 (go on) or 1 (stop)
inline constexpr int32_t kStateProtected = 209;

// True for the states that end a job.
inline constexpr bool IsEndState(int32_t s) {
  return s == kStateDone || s == kStateCopyError || (s >= kStateTooLarge && s <= kStateCannotReach) ||
         s == kStateProtected;
}

}  // namespace koa::engine
