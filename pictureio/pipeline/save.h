// The save pipeline: the picture layer's encoders, multi-page TIFF files, animations, metafiles,
// picture objects and the format codes of frame saves.
#pragma once

#include <string>

#include "pictureio/com/interfaces.h"
#include "pictureio/pipeline/picture_state.h"

namespace koa::pictureio {

// A picture to save: a client's image array or an outside frame.
struct SaveInput {
  SAFEARRAY* array = nullptr;
  IUnknown* frame = nullptr;
  bool is_array = true;

  static SaveInput FromArray(SAFEARRAY* a) { return {a, nullptr, true}; }
  static SaveInput FromFrame(IUnknown* f) { return {nullptr, f, false}; }
};

enum class EncodedFormat { kBmp, kGif, kJpeg, kPng, kTiff };

// BMP, GIF, JPEG, PNG or TIFF through the picture layer with the object's settings.
bool SaveEncoded(PictureState& state, EncodedFormat format, std::u16string_view path, const SaveInput& input);
// A Windows metafile or an enhanced metafile holding the picture.
bool SaveMetafile(PictureState& state, std::u16string_view path, const SaveInput& input, bool enhanced);
// Continues the open multi-page TIFF file or animation.
bool SaveNextFrame(PictureState& state, const SaveInput& input, VARIANT_BOOL last_frame);
// A bitmap picture object of the picture composited over white.
bool SavePictureObject(PictureState& state, const SaveInput& input, IPictureDisp** picture);
// PCX (8), TGA (9), Sun raster (10) or a thumbnail file (code 1024 and above, the file size). An image
// array saved as TGA with a metadata record carries the record as its extension area.
bool SaveOwnFormat(int32_t code, std::u16string_view path, const SaveInput& input,
                   CMetaDataRecord* metadata = nullptr);
// A frame saved by format code.
bool SaveByCode(PictureState& state, IUnknown* frame, int32_t code, std::u16string_view path);

// The animated writer's part: starts a GIF (code 2) or PNG (code 4) animation with its first frame,
// and adds the next frames.
bool StartAnimation(PictureState& state, IUnknown* frame, int32_t code, std::u16string_view path);
bool ContinueAnimation(PictureState& state, IUnknown* frame, bool last);

}  // namespace koa::pictureio
