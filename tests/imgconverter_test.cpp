// The detector's image conversion: crop window, colour order, and what of a
// frame the model sees.
#include "imgconverter.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <random>
#include <vector>

namespace {

TEST(ImgConverterTest, ARGBtoRAWDropsAlphaAndReordersToRGB) {
  const uint8_t argb[8] = {10, 20, 30, 255, 1, 2, 3, 4};
  uint8_t rgb[6] = {0};
  ARGBtoRAW(argb, rgb, 2, 1);
  const uint8_t expected[6] = {30, 20, 10, 3, 2, 1};
  EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 6), std::vector<uint8_t>(expected, expected + 6));
}

TEST(ImgConverterTest, CropIsTheLargestCentredWindowOfTheModelsShape) {
  struct Case {
    unsigned sw, sh, dw, dh, w, h, x, y;
  } cases[] = {
      {640, 360, 300, 300, 360, 360, 140, 0},   {360, 640, 300, 300, 360, 360, 0, 140},
      {800, 600, 300, 300, 600, 600, 100, 0},   {640, 360, 480, 270, 640, 360, 0, 0},
      {1920, 1080, 480, 270, 1920, 1080, 0, 0},
  };
  for (const Case& c : cases) {
    unsigned x, y, w, h;
    cropWindow(c.sw, c.sh, c.dw, c.dh, &x, &y, &w, &h);
    EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh;
    EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh;
    EXPECT_EQ(x, c.x) << c.sw << "x" << c.sh;
    EXPECT_EQ(y, c.y) << c.sw << "x" << c.sh;
  }
}

// Columns 0-139 and 500-639 of a 640 x 360 frame are white, the rest black:
// a 300 x 300 model sees only black.
TEST(ImgConverterTest, SquareModelDoesNotSeeTheSidesOfAWideFrame) {
  const unsigned w = 640, h = 360;
  std::vector<uint8_t> nv12(w * h * 3 / 2, 128);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) nv12[y * w + x] = (x < 140 || x >= 500) ? 235 : 16;
  }
  std::vector<uint8_t> rgb(300 * 300 * 3, 77);
  ASSERT_TRUE(convertCropScaleU8yuvToRGB(nv12.data(), w, h, rgb.data(), 300, 300));
  int brightest = 0;
  for (uint8_t v : rgb) brightest = std::max<int>(brightest, v);
  EXPECT_LE(brightest, 8);

  // A whole-frame model sees the white sides, red as strongly as blue.
  std::vector<uint8_t> wide(480 * 270 * 3, 0);
  ASSERT_TRUE(convertCropScaleU8yuvToRGB(nv12.data(), w, h, wide.data(), 480, 270));
  const uint8_t* left = &wide[(135 * 480 + 10) * 3];
  EXPECT_GE(left[0], 245);
  EXPECT_GE(left[2], 245);
}

// A frame of the model's own size takes the one-pass conversion: the same
// bytes as the way through ARGB, for every colour a frame can hold.
TEST(ImgConverterTest, FrameOfTheModelsSizeConvertsAsByWayOfArgb) {
  const unsigned w = 64, h = 36;
  std::vector<uint8_t> nv12(w * h * 3 / 2);
  std::mt19937 random(7);
  for (uint8_t& v : nv12) v = static_cast<uint8_t>(random());
  std::vector<uint8_t> argb(w * h * 4), expected(w * h * 3), rgb(w * h * 3);
  ASSERT_EQ(libyuv::NV12ToARGB(nv12.data(), w, nv12.data() + w * h, w, argb.data(), w * 4, w, h),
            0);
  ARGBtoRAW(argb.data(), expected.data(), w, h);
  ASSERT_TRUE(convertCropScaleU8yuvToRGB(nv12.data(), w, h, rgb.data(), w, h));
  EXPECT_EQ(rgb, expected);
}

}  // namespace
