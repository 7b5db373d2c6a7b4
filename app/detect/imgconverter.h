// Image conversion for the detector: an NV12 frame cropped around its centre
// to the model's aspect ratio, scaled, and packed as 8-bit RGB.
#pragma once

#include <cstdint>

// Converts the centred crop of an NV12 frame of srcWidth x srcHeight into
// packed RGB of dstWidth x dstHeight in rgbData. False (with a log line)
// leaves rgbData untouched.
bool convertCropScaleU8yuvToRGB(const uint8_t* nv12Data, unsigned int srcWidth,
                                unsigned int srcHeight, uint8_t* rgbData, unsigned int dstWidth,
                                unsigned int dstHeight);

// libyuv ARGB (bytes blue, green, red, alpha) of w x h into packed RGB.
void ARGBtoRAW(const uint8_t* srcARGB, uint8_t* dstRGB, unsigned int w, unsigned int h);

// The crop window the conversion uses: the largest window of the
// destination's aspect ratio inside the source, centred, in whole pixels.
void cropWindow(unsigned int srcWidth, unsigned int srcHeight, unsigned int dstWidth,
                unsigned int dstHeight, unsigned int* clipX, unsigned int* clipY,
                unsigned int* clipW, unsigned int* clipH);
