// The outside components the pipelines create per call: the camera-raw and fallback decoders, and the
// animated writer that an animated save keeps open.
#include "common/media.h"
#include "outside/formats/formats.h"
#include "outside/picture/picture.h"
#include "pictureio/pipeline/outside_decoders.h"
#include "pictureio/pipeline/save.h"
#include "pictureio/pipeline/video_frames.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"

namespace koa::pictureio {

using koa::com::Bstr;
using koa::com::ComPtr;
using koa::com::CreateInProcess;

bool DecodeCameraRaw(const std::string& path, Pictavo::Core::Image& image) {
  auto decoder = CreateInProcess<IRawImageDecoder>(CLSID_CRawImageDecoder);
  if (!decoder) return false;
  Bstr wide(path);
  // The decoder is closed before the decode result is checked, so the file is released on the
  // failure paths too.
  decoder->Open(wide);
  ComPtr<IUnknown> frame;
  const HRESULT hr = decoder->Decode(frame.Put());
  decoder->Close();
  if (FAILED(hr) || !frame) return false;
  return image.FromFrame(frame.Get(), true);
}

bool DecodeWithFallback(const std::string& path, Pictavo::Core::Image& image) {
  auto decoder = CreateInProcess<IFallbackImageDecoder>(CLSID_CFallbackImageDecoder);
  if (!decoder) return false;
  Bstr wide(path);
  ComPtr<IUnknown> frame;
  // The decoder fills this third argument; nothing here reads it.
  LONG reserved = 0;
  if (FAILED(decoder->Decode(wide, frame.Put(), &reserved))) return false;
  // Decoded: a frame that cannot be taken leaves the image empty, and the load fails on delivery.
  if (frame) image.FromFrame(frame.Get(), false);
  return true;
}

// Opens a new animated writer and adds the first frame; the writer stays in state so that
// ContinueAnimation can add further frames and finish it.
bool StartAnimation(PictureState& state, IUnknown* frame, int32_t code, std::u16string_view path) {
  state.multi_frame_mode = 1;
  state.animated_writer.Reset();
  if (state.animation_size_from_frame) {
    // A size taken from the first frame of an earlier animation does not carry over to this one.
    state.animation_width = state.animation_height = -1;
    state.animation_size_from_frame = false;
  }
  auto writer = CreateInProcess<IAnimatedImageWriter>(CLSID_CAnimatedImageWriter);
  if (!writer) return false;
  // Kept in state before the format is set up; only a missing format object clears it again here,
  // and a failed Open or AddFrame leaves it in place.
  state.animated_writer = ComPtr<IUnknown>(writer.Get());
  {
    auto format = CreateInProcess<IKOAVideoFormat>(CLSID_CKOAVideoFormat);
    if (!format) {
      state.animated_writer.Reset();
      return false;
    }
    // Code 4 selects output type 2 and always a BGRA colour space; other codes give type 1, with
    // BGRA only when animation_alpha is set and I420 otherwise.
    writer->put_OutputType(code == 4 ? 2 : 1);
    ComPtr<IUncompressedVideoFrame> video;
    // A frame without the uncompressed video interface gets no duration, and the writer gets no
    // video format.
    if (frame != nullptr && SUCCEEDED(frame->QueryInterface(IID_IUncompressedVideoFrame, video.PutVoid())) &&
        video) {
      video->put_Duration(state.animation_duration);
      // An unset side (-1) takes the frame's size: a 640 by 480 frame sets 640 and 480 and marks
      // them as taken from the frame, so the next animation resets them.
      if (state.animation_width == -1 || state.animation_height == -1) {
        LONG width = 0, height = 0;
        video->get_Width(&width);
        video->get_Height(&height);
        state.animation_width = width;
        state.animation_height = height;
        state.animation_size_from_frame = true;
      }
      format->put_ColorSpace(code == 4 || state.animation_alpha ? kColourSpaceBGRA32 : kColourSpaceI420);
      format->put_Width(state.animation_width);
      format->put_Height(state.animation_height);
      // The aspect ratio is given as the picture's own sides, so 640 by 480 becomes 640:480.
      format->put_AspectRatioX(state.animation_width);
      format->put_AspectRatioY(state.animation_height);
      writer->put_VideoFormat(format.Get());
    }
  }
  // An empty path fails before Open is tried.
  if (path.empty() || FAILED(writer->Open(Bstr(path)))) return false;
  return SUCCEEDED(writer->AddFrame(frame));
}

// Adds one frame to the writer that StartAnimation left in state; fails when none is kept or it
// lacks the writer interface.
bool ContinueAnimation(PictureState& state, IUnknown* frame, bool last) {
  ComPtr<IAnimatedImageWriter> writer = state.animated_writer.As<IAnimatedImageWriter>();
  if (!writer) return false;
  SetFrameDuration(frame, state.animation_duration);
  bool ok = SUCCEEDED(writer->AddFrame(frame));
  if (last) {
    // Finish runs even after a failed AddFrame. Either way the writer is dropped and both sides go
    // back to -1, including sides the caller set, so the next animation starts afresh.
    ok = SUCCEEDED(writer->Finish()) && ok;
    state.animated_writer.Reset();
    state.animation_width = state.animation_height = -1;
    state.animation_size_from_frame = false;
  }
  return ok;
}

}  // namespace koa::pictureio
