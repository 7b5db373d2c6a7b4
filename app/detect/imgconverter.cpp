// NV12 to the model's packed RGB input by way of libyuv: whole-frame colour
// conversion, centred crop, bilinear scaling, alpha dropped; a frame of the
// model's own size in one pass.
#include "imgconverter.h"

#include <libyuv.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A malloc'd scratch buffer, freed when it goes out of scope.
struct FreeDeleter {
  void operator()(uint8_t* p) const { free(p); }
};
using ScratchBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

}  // namespace

void cropWindow(unsigned int srcWidth, unsigned int srcHeight, unsigned int dstWidth,
                unsigned int dstHeight, unsigned int* clipX, unsigned int* clipY,
                unsigned int* clipW, unsigned int* clipH) {
  float destWHratio = (float)dstWidth / (float)dstHeight;
  float fclipW = (float)srcWidth;
  float fclipH = fclipW / destWHratio;
  if (fclipH > (float)srcHeight) {
    fclipH = (float)srcHeight;
    fclipW = fclipH * destWHratio;
  }
  // Both are positive and at most the source size, so the truncations are
  // well defined.
  *clipW = (unsigned int)fclipW;
  *clipH = (unsigned int)fclipH;
  *clipX = (srcWidth - *clipW) / 2;
  *clipY = (srcHeight - *clipH) / 2;
}

void ARGBtoRAW(const uint8_t* srcARGB, uint8_t* dstRGB, unsigned int w, unsigned int h) {
  // libyuv's RAW is red, green, blue in memory: alpha dropped, order reversed.
  libyuv::ARGBToRAW(srcARGB, (int)(w * 4), dstRGB, (int)(w * 3), (int)w, (int)h);
}

bool convertCropScaleU8yuvToRGB(const uint8_t* nv12Data, unsigned int srcWidth,
                                unsigned int srcHeight, uint8_t* rgbData, unsigned int dstWidth,
                                unsigned int dstHeight) {
  unsigned int clipX, clipY, clipW, clipH;
  cropWindow(srcWidth, srcHeight, dstWidth, dstHeight, &clipX, &clipY, &clipW, &clipH);
  const uint8_t* uvPlane = nv12Data + (size_t)srcWidth * srcHeight;
  if (dstWidth == srcWidth && dstHeight == srcHeight) {
    // The frame is the model's size (the crop is all of it): one pass
    // straight to RGB, the same colours as by way of ARGB, without the two
    // scratch frames and the copy a scale to the same size would make.
    int result = libyuv::NV12ToRAW(nv12Data, (int)srcWidth, uvPlane, (int)srcWidth, rgbData,
                                   (int)(dstWidth * 3), (int)dstWidth, (int)dstHeight);
    if (result != 0) {
      syslog(LOG_INFO, "%s: Failed NV12ToRAW() with result=%d", "convertCropScaleU8yuvToRGB",
             result);
      return false;
    }
    return true;
  }

  const unsigned int bigARGBstride = srcWidth * 4;
  const unsigned int smallARGBstride = dstWidth * 4;
  ScratchBuffer tempARGBbig((uint8_t*)malloc((size_t)srcWidth * srcHeight * 4));
  if (tempARGBbig == nullptr) {
    syslog(LOG_INFO, "%s: Failed allocating big tempARGB buffer: %s", "convertCropScaleU8yuvToRGB",
           strerror(errno));
    return false;
  }
  ScratchBuffer tempARGBsmall((uint8_t*)malloc((size_t)dstWidth * dstHeight * 4));
  if (tempARGBsmall == nullptr) {
    syslog(LOG_INFO, "%s: Failed allocating small tempARGB buffer: %s",
           "convertCropScaleU8yuvToRGB", strerror(errno));
    return false;
  }

  int result =
      libyuv::NV12ToARGB(nv12Data, (int)srcWidth, uvPlane, (int)srcWidth, tempARGBbig.get(),
                         (int)bigARGBstride, (int)srcWidth, (int)srcHeight);
  if (result != 0) {
    syslog(LOG_INFO, "%s: Failed NV12ToARGB() with result=%d", "convertCropScaleU8yuvToRGB",
           result);
    return false;
  }

  const uint8_t* bigARGBcrop =
      tempARGBbig.get() + (size_t)clipY * bigARGBstride + (size_t)clipX * 4;
  result = libyuv::ARGBScale(bigARGBcrop, (int)bigARGBstride, (int)clipW, (int)clipH,
                             tempARGBsmall.get(), (int)smallARGBstride, (int)dstWidth,
                             (int)dstHeight, libyuv::kFilterBilinear);
  if (result != 0) {
    syslog(LOG_INFO, "%s: Failed ARGBScale() with result=%d", "convertCropScaleU8yuvToRGB", result);
    return false;
  }

  ARGBtoRAW(tempARGBsmall.get(), rgbData, dstWidth, dstHeight);
  return true;
}
