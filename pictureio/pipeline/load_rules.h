// Rules of the load dispatcher that depend on nothing but numbers and text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace koa::pictureio {

inline constexpr int64_t kMaxPictureSide = 10000;
inline constexpr int64_t kMaxPicturePixels = 36000001;

// A decoded picture is taken only within these bounds; the product is formed in 64 bits.
constexpr bool WithinSizeLimit(int64_t width, int64_t height) {
  return width <= kMaxPictureSide && height <= kMaxPictureSide && width * height <= kMaxPicturePixels;
}

// Camera-raw files go to the raw decoder first: a path longer than four characters whose last four
// characters are one of these, exactly as written.
inline constexpr std::array<std::u16string_view, 19> kCameraRawExtensions = {
    u".dng", u".crw", u".cr2", u".arw", u".sr2", u".nef", u".orf", u".raf", u".pef", u".raw",
    u".rw2", u".dcr", u".kdc", u".bay", u".3fr", u".rwl", u".mrw", u".x3f", u".erf"};

constexpr bool HasCameraRawExtension(std::u16string_view path) {
  if (path.size() <= 4) return false;
  const std::u16string_view tail = path.substr(path.size() - 4);
  for (std::u16string_view ext : kCameraRawExtensions) {
    if (tail == ext) return true;
  }
  return false;
}

}  // namespace koa::pictureio
