// The load pipeline: files, single pages and frames, picture objects and the screen.
#pragma once

#include <string>

#include "pictureio/pipeline/picture_state.h"
#include "platform/com/variant.h"

namespace koa::pictureio {

// Where a load puts its picture: a new image array or a new frame object.
struct LoadTarget {
  SAFEARRAY** array = nullptr;
  IUnknown** frame = nullptr;
  bool is_array() const { return frame == nullptr; }
};

// Reads the file's metadata into the state, as every file load does first.
void ReadMetaData(PictureState& state, std::u16string_view path);

// The load dispatcher: camera raw by extension, the picture layer, the own readers, the outside
// decoders, the cursor loader; pictures over the size limit fail at once.
bool LoadFile(PictureState& state, std::u16string_view path, const LoadTarget& target);
// Page or frame `frame` of a TIFF or GIF file; 0 is the whole dispatcher.
bool LoadFrame(PictureState& state, std::u16string_view path, int32_t frame, const LoadTarget& target);
// TIFF pages, GIF frames, else 1 when the file loads and 0 when not.
int32_t GetFrameCount(PictureState& state, std::u16string_view path);
// A picture object's file form, read back.
bool LoadPicture(IUnknown* picture, const LoadTarget& target);
bool LoadScreenshot(const LoadTarget& target);

}  // namespace koa::pictureio
