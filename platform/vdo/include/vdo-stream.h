// Host camera: video service, streams.
//
// Settings of vdo_stream_new (a VdoMap of uint32 values):
//   "channel"  1 (the only channel; default 1)
//   "format"   VDO_FORMAT_YUV (3, the only format; default 3)
//   "width", "height"  frame size before rotation, even numbers (required)
//   "rotation" 0, 90, 180 or 270 degrees clockwise (default 0); with 90 or
//              270 the frames are height x width
// The effective settings (vdo_stream_get_settings) add "framerate", the rate
// of the source in whole frames per second.
//
// A started stream hands out the newest frame. A get that finds no frame
// newer than the last one handed out waits for the next one, at most the
// configured time-out ([video] timeout-ms, default 2000), and then returns
// NULL with VDO_ERROR_NO_DATA.
#pragma once

#include <glib-object.h>

#include "vdo-buffer.h"
#include "vdo-map.h"
#include "vdo-types.h"

G_BEGIN_DECLS

#define VDO_TYPE_STREAM (vdo_stream_get_type())
G_DECLARE_FINAL_TYPE(VdoStream, vdo_stream, VDO, STREAM, GObject)

// A new stream (release with g_object_unref), or NULL with *error set.
// reserved: pass NULL.
VdoStream* vdo_stream_new(const VdoMap* settings, gpointer reserved, GError** error);
// Attaches the caller to the stream (intent: reserved, pass NULL).
gboolean vdo_stream_attach(VdoStream* stream, const VdoMap* intent, GError** error);
// The effective settings, a new map owned by the caller, or NULL.
VdoMap* vdo_stream_get_settings(VdoStream* stream, GError** error);
gboolean vdo_stream_start(VdoStream* stream, GError** error);
void vdo_stream_stop(VdoStream* stream);

// The newest frame, held by the caller until vdo_stream_buffer_unref; NULL
// with *error set when the stream is not started or no frame came in time.
VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error);
// Gives a held buffer back and sets *buffer to NULL. False with *error set
// when *buffer is not a buffer held from this stream.
gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error);

G_END_DECLS
