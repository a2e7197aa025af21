/*
 * Moves pictures between outside uncompressed video frames and raw BGRA rows. NewBgraFrame creates
 * a frame with an allocated buffer, and DeliverFrame fills one from a GDI+ bitmap.
 * ToBottomUpBgraFrame runs the outside converter, and FrameToBgraPixels uses it to get bottom-up
 * rows for saving, flipping a top-down result into its own copy. SetFrameDuration sets a frame's
 * duration.
 */
#include "pictureio/pipeline/video_frames.h"

#include <cstring>
#include <limits>

#include "outside/formats/formats.h"
#include "pictureio/pipeline/bitmaps.h"
#include "platform/com/activation.h"

namespace koa::pictureio {

using koa::com::ComPtr;
using koa::com::CreateInProcess;

bool NewBgraFrame(int width, int height, bool bottom_up, IUnknown** out, uint8_t** pixels) {
  if (out == nullptr || width <= 0 || height <= 0) return false;
  const int64_t bytes = int64_t{width} * height * 4;
  // The buffer size is passed as a LONG, so larger pictures are refused. Because the size fits,
  // width x 4 later fits too.
  if (bytes > std::numeric_limits<LONG>::max()) return false;
  auto frame = CreateInProcess<IUncompressedVideoFrame>(CLSID_CUncompressedVideoFrame);
  if (!frame) return false;
  if (FAILED(frame->AllocateBuffer(static_cast<LONG>(bytes)))) return false;
  BYTE* buffer = nullptr;
  LONG size = 0;
  // The buffer must be exactly the requested size, since callers write width x height x 4 bytes
  // into it.
  if (FAILED(frame->get_Buffer(&buffer)) || buffer == nullptr || FAILED(frame->get_BufferSize(&size)) ||
      size != bytes) {
    return false;
  }
  if (FAILED(frame->put_Plane(0, buffer)) || FAILED(frame->put_Stride(0, width * 4)) ||
      FAILED(frame->put_ColorSpace(bottom_up ? kColourSpaceBgraBottomUp : kColourSpaceBGRA32)) ||
      FAILED(frame->put_Width(width)) || FAILED(frame->put_Height(height)) ||
      FAILED(frame->put_AspectX(width)) || FAILED(frame->put_AspectY(height)) ||
      FAILED(frame->put_FieldMode(0))) {
    return false;
  }
  // The pixels pointer is optional. The caller receives the frame's reference only on success; on
  // failure the ComPtr releases the frame.
  if (pixels != nullptr) *pixels = buffer;
  *out = frame.Detach();
  return true;
}

ComPtr<IUnknown> ToBottomUpBgraFrame(IUnknown* input, bool duplicate) {
  if (input == nullptr) return nullptr;
  ComPtr<IUncompressedVideoFrame> frame;
  if (FAILED(input->QueryInterface(IID_IUncompressedVideoFrame, frame.PutVoid())) || !frame) return nullptr;
  LONG width = 0, height = 0, aspect_x = 0, aspect_y = 0;
  // Getter failures are not checked, so a failed getter leaves that value at 0 for the converter's
  // output format.
  frame->get_Width(&width);
  frame->get_Height(&height);
  frame->get_AspectX(&aspect_x);
  frame->get_AspectY(&aspect_y);

  auto format = CreateInProcess<IKOAVideoFormat>(CLSID_CKOAVideoFormat);
  if (!format) return nullptr;
  format->put_Width(width);
  format->put_Height(height);
  format->put_AspectRatioX(aspect_x);
  format->put_AspectRatioY(aspect_y);
  format->put_ColorSpace(kColourSpaceBgraBottomUp);

  auto converter = CreateInProcess<IVideoFrameConverter>(CLSID_CVideoFrameConverter);
  if (!converter) return nullptr;
  if (FAILED(converter->put_OutputFormat(format.Get()))) return nullptr;
  ComPtr<IUnknown> converted;
  if (FAILED(converter->Convert(input, converted.Put())) || !converted) return nullptr;

  // COM object identity is compared through IUnknown, because other interface pointers of one
  // object may differ.
  ComPtr<IUnknown> same_in, same_out;
  input->QueryInterface(IID_IUnknown, same_in.PutVoid());
  converted->QueryInterface(IID_IUnknown, same_out.PutVoid());
  // Because the converter can hand back the input itself, a caller asking for duplicate gets a
  // full copy, so the frame it receives is separate from the input.
  if (duplicate && same_in.Get() == same_out.Get()) {
    ComPtr<IUncompressedVideoFrame> source = converted.As<IUncompressedVideoFrame>();
    ComPtr<IUnknown> copy;
    if (!source || FAILED(source->CreateDuplicate(kDuplicateAll, copy.Put())) || !copy) return nullptr;
    converted = copy;
  }
  // Anything that is not an uncompressed frame is refused, so callers can query that interface on
  // the result.
  ComPtr<IUncompressedVideoFrame> result = converted.As<IUncompressedVideoFrame>();
  if (!result) return nullptr;
  return ComPtr<IUnknown>(converted.Get());
}

bool FrameToBgraPixels(IUnknown* input, FramePixels& out) {
  // The output is reset first, so a failure leaves no stale pixels or frame.
  out = FramePixels{};
  ComPtr<IUnknown> converted = ToBottomUpBgraFrame(input, false);
  if (!converted) return false;
  ComPtr<IUncompressedVideoFrame> frame = converted.As<IUncompressedVideoFrame>();
  LONG space = 0, stride = 0, width = 0, height = 0, size = 0, aspect_x = 0, aspect_y = 0;
  BYTE* buffer = nullptr;
  if (FAILED(frame->get_ColorSpace(&space)) || FAILED(frame->get_Stride(0, &stride)) ||
      FAILED(frame->get_Width(&width)) || FAILED(frame->get_Height(&height)) ||
      FAILED(frame->get_BufferSize(&size)) || FAILED(frame->get_Buffer(&buffer))) {
    return false;
  }
  frame->get_AspectX(&aspect_x);
  frame->get_AspectY(&aspect_y);
  // Rows must be unpadded. For example, width 3 and height 2 need a stride of 12 and a size of 24.
  // Either bottom-up or top-down BGRA is accepted.
  if ((space != kColourSpaceBGRA32 && space != kColourSpaceBgraBottomUp) || width <= 0 || height <= 0 ||
      buffer == nullptr || int64_t{stride} != int64_t{width} * 4 ||
      int64_t{size} != int64_t{width} * height * 4) {
    return false;
  }
  out.pixels = buffer;
  if (space == kColourSpaceBGRA32) {
    // Rows stored top-down: a bottom-up copy, so the picture is not saved upside down.
    const size_t row = static_cast<size_t>(width) * 4;
    out.flipped.reset(new uint8_t[row * height]);
    for (LONG y = 0; y < height; ++y) {
      std::memcpy(out.flipped.get() + static_cast<size_t>(y) * row,
                  buffer + static_cast<size_t>(height - 1 - y) * row, row);
    }
    out.pixels = out.flipped.get();
  }
  // The frame reference keeps the converted buffer alive while out.pixels points into it.
  out.frame = converted;
  out.width = width;
  out.height = height;
  out.aspect_x = aspect_x;
  out.aspect_y = aspect_y;
  return true;
}

bool DeliverFrame(Gdiplus::GpBitmap* bitmap, IUnknown** out) {
  if (bitmap == nullptr || out == nullptr) return false;
  *out = nullptr;
  const ImageSize size = SizeOf(bitmap);
  // A zero size is refused, as is any size that does not fit the int arguments of NewBgraFrame.
  if (size.width == 0 || size.height == 0 || size.width > INT32_MAX || size.height > INT32_MAX) return false;
  ComPtr<IUnknown> frame;
  uint8_t* pixels = nullptr;
  if (!NewBgraFrame(static_cast<int>(size.width), static_cast<int>(size.height), true, frame.Put(),
                    &pixels)) {
    return false;
  }
  // If the rows cannot be copied, the new frame is released and *out stays null.
  if (!BitmapToBgraRows(bitmap, pixels)) return false;
  *out = frame.Detach();
  return true;
}

bool SetFrameDuration(IUnknown* input, double milliseconds) {
  if (input == nullptr) return false;
  ComPtr<IUncompressedVideoFrame> frame;
  if (FAILED(input->QueryInterface(IID_IUncompressedVideoFrame, frame.PutVoid())) || !frame) return false;
  return SUCCEEDED(frame->put_Duration(milliseconds));
}

}  // namespace koa::pictureio
