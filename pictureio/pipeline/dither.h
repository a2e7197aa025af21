// Black-and-white reduction with Floyd-Steinberg error diffusion.
#pragma once

#include <cstdint>

namespace koa::pictureio {

// Reduces width x height BGRA pixels (rows one after another, as in an image array) in place to
// two grey levels: afterwards every pixel is B = G = R = 0 or 255 with alpha 0. Rows are walked in
// memory order. Every call keeps its working state to itself, so runs on different threads never
// share tables. Throws std::bad_alloc when the tables cannot be allocated.
void DitherToBlackAndWhite(uint8_t* pixels, int width, int height);

}  // namespace koa::pictureio
