// Host camera: the media-capture library. A stream is opened with a media
// type and a property string ("key=value&key=value"); frames are fetched one
// at a time. A stream opened without a "resolution" property gives frames of
// the camera's capture size (landscape or portrait as the camera is mounted).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _media_stream media_stream;
typedef struct _media_frame media_frame;

// NULL when the media type is not "video/x-raw-yuv", a property is malformed
// or the stream cannot be opened.
media_stream* capture_open_stream(const char* media_type, const char* media_props);
// One frame of the stream, or NULL when none can be taken.
media_frame* capture_get_frame(media_stream* stream);
int capture_frame_width(const media_frame* frame);
int capture_frame_height(const media_frame* frame);
void* capture_frame_data(const media_frame* frame);
size_t capture_frame_size(const media_frame* frame);
void capture_frame_free(media_frame* frame);
void capture_close_stream(media_stream* stream);

#ifdef __cplusplus
}
#endif
