// Bitmap picture objects: a bitmap handle behind IPicture and IPictureDisp.
#pragma once

#include "pictureio/com/interfaces.h"
#include "platform/gdiplus/gdiplus.h"

namespace koa::pictureio {

// Makes a picture object that owns `bitmap` (also on failure, when it is deleted).
bool CreateBitmapPicture(Gdiplus::HBITMAP bitmap, IPictureDisp** out);

}  // namespace koa::pictureio
