// Host camera: video service, frame buffers. A buffer belongs to its stream;
// the holder gives it back with vdo_stream_buffer_unref.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define VDO_TYPE_BUFFER (vdo_buffer_get_type())
G_DECLARE_FINAL_TYPE(VdoBuffer, vdo_buffer, VDO, BUFFER, GObject)

// The frame's bytes (NV12, see vdo-types.h), valid while the buffer is held.
gpointer vdo_buffer_get_data(VdoBuffer* buffer);
// Bytes of frame data: width * height * 3 / 2.
gsize vdo_buffer_get_size(VdoBuffer* buffer);
// Frame size after rotation, in pixels.
guint32 vdo_buffer_get_width(VdoBuffer* buffer);
guint32 vdo_buffer_get_height(VdoBuffer* buffer);
// Source time of the frame in microseconds (the host video clock).
gint64 vdo_buffer_get_timestamp(VdoBuffer* buffer);
// Number of the frame in the source (the host video clock times the rate).
guint64 vdo_buffer_get_frame_nbr(VdoBuffer* buffer);

G_END_DECLS
