// Finding MPEG start codes (00 00 01) in a byte buffer, sixteen positions at a time where the
// processor has SSE2.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace koa::requant {

// The first p in [from, end - 3] with p[0..2] = 00 00 01, or end when there is none.
inline const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* end) {
  const uint8_t* p = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  while (end - p >= 18) {  // positions p..p+15, reading up to p + 17
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)),
                                      _mm_cmpeq_epi8(c, one));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; end - p >= 3; ++p)
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  return end;
}

}  // namespace koa::requant
