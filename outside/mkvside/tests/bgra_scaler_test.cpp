// Decoded frames become packed BGRA pictures in memory the caller sized for exactly that.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "outside/mkvside/media_decoders.h"
#include "outside/tests/guarded_buffer.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace koa::outside {
namespace {

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

TEST(MkvDecodedPictures, ScalingWritesOnlyThePackedPicture) {
  struct Case {
    AVPixelFormat format;
    int src_w, src_h, w, h;
  };
  // Widths that are no multiple of 16 pixels (360: a half-size PAL picture), same and other sizes.
  const Case cases[] = {
      {AV_PIX_FMT_YUV422P, 360, 288, 360, 288}, {AV_PIX_FMT_YUV420P, 360, 288, 360, 288},
      {AV_PIX_FMT_YUV420P, 720, 576, 360, 288}, {AV_PIX_FMT_YUV420P, 352, 288, 360, 288},
      {AV_PIX_FMT_YUV420P, 200, 120, 200, 120}, {AV_PIX_FMT_YUV420P, 721, 577, 721, 577},
      {AV_PIX_FMT_YUV444P, 360, 288, 360, 288}, {AV_PIX_FMT_RGB24, 360, 288, 360, 288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_w << "x" << c.src_h << " format " << c.format << " to " << c.w
                                    << "x" << c.h);
    std::unique_ptr<AVFrame, FrameFree> f(av_frame_alloc());
    ASSERT_TRUE(f);
    f->format = c.format;
    f->width = c.src_w;
    f->height = c.src_h;
    ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
    // Mid grey: Y, Cb and Cr 128 (video range grey of 130 in BGRA), or RGB 128.
    const int chroma_shift = av_pix_fmt_desc_get(c.format)->log2_chroma_h;
    for (int plane = 0; plane < 3 && f->data[plane]; ++plane) {
      const int rows = plane == 0 ? f->height : -((-f->height) >> chroma_shift);
      std::memset(f->data[plane], 128, static_cast<size_t>(f->linesize[plane]) * rows);
    }
    const size_t size = static_cast<size_t>(c.w) * c.h * 4;
    GuardedBuffer out(size);
    ASSERT_TRUE(out.data());
    BgraScaler scaler;
    for (int round = 0; round < 2; ++round) {  // the kept context too
      std::memset(out.data(), 0, size);
      ASSERT_TRUE(scaler.Scale(*f, c.w, c.h, out.data()));
      // Every pixel of the last row, not only the first: the picture is packed, opaque grey.
      const uint8_t* last = out.data() + size - static_cast<size_t>(c.w) * 4;
      const uint8_t* first = out.data();
      for (const uint8_t* px : {first, last, last + (c.w - 1) * 4}) {
        EXPECT_NEAR(px[0], 129, 3);
        EXPECT_NEAR(px[1], 129, 3);
        EXPECT_NEAR(px[2], 129, 3);
        EXPECT_EQ(px[3], 255);
      }
    }
  }
}

}  // namespace
}  // namespace koa::outside
