// Host camera: video service, shared types.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

// Frame formats. The host camera delivers YUV only: NV12, a luma plane of
// width x height bytes (rows of exactly the width) followed directly by the
// interleaved U,V plane of half the rows.
typedef enum {
  VDO_FORMAT_YUV = 3,
} VdoFormat;

// One resolution a channel offers, in pixels.
typedef struct {
  guint32 width;
  guint32 height;
} VdoResolution;

// A set of resolutions, allocated as one block: free it with g_free.
typedef struct {
  gsize count;
  VdoResolution resolutions[];
} VdoResolutionSet;

// Errors of the video service (domain VDO_ERROR).
typedef enum {
  VDO_ERROR_NOT_FOUND = 1,     // no such channel, source or buffer
  VDO_ERROR_INVALID_ARGUMENT,  // a setting that cannot be served
  VDO_ERROR_NO_DATA,           // no new frame within the get time-out
  VDO_ERROR_STATE,             // a call in the wrong stream state
  VDO_ERROR_IO,                // the configured source cannot be read
} VdoError;

#define VDO_ERROR (vdo_error_quark())
GQuark vdo_error_quark(void);

G_END_DECLS
