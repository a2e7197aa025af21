// Pictures with transparency saved where it cannot be kept are laid over white first, as drawing
// programs do: a transparent page then comes out white, not black.
#pragma once

#include <optional>
#include <string>

#include "platform/com/com.h"

namespace koa::picture {

// The save settings that decide whether a file keeps the picture's alpha.
struct SaveKind {
  long bitmap_type = 1;  // the library's default
  long compression = 0;  // of TIFF
};

// Whether a save by OUT's extension (lower case, no dot) keeps alpha: GIF, PNG of bitmap type 0, and
// TIFF but for its 1-bit compressions.
bool ExtensionKeepsAlpha(const std::string& ext, const SaveKind& kind);
// The same for a save by format code: GIF, PNG of bitmap type 0, TIFF as above, and the TGA of frames.
bool FormatCodeKeepsAlpha(long code, const SaveKind& kind);

// Lays straight B, G, R, A pixels over opaque white, in place.
void ComposeOverWhite(uint8_t* bgra, size_t pixels);
// The same for an image array of 4 channels and for a 32-bit BGRA frame; false when it is neither.
bool ComposeArrayOverWhite(SAFEARRAY* array);
bool ComposeFrameOverWhite(IUnknown* frame);

}  // namespace koa::picture
