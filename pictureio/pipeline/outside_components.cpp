#include "pictureio/pipeline/outside_decoders.h"
#include "pictureio/pipeline/save.h"

namespace koa::pictureio {

bool DecodeCameraRaw(const std::string& path, Pictavo::Core::Image& image) {
  return false;
}
bool DecodeWithFallback(const std::string& path, Pictavo::Core::Image& image) {
  return false;
}
bool StartAnimation(PictureState& state, IUnknown* frame, int32_t code, std::u16string_view path) {
  return false;
}
bool ContinueAnimation(PictureState& state, IUnknown* frame, bool last) {
  return false;
}

}  // namespace koa::pictureio
