// What the parts of the host video service share.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "vdo-buffer.h"
#include "vdo-types.h"

namespace vdo_host {

constexpr const char* kDefaultResolutions = "320x180,480x270,640x360,1280x720,1920x1080";

// "WxH,WxH,..." or "none" (an empty list).
bool parse_resolutions(const std::string& text, std::vector<VdoResolution>* out, std::string* why);

VdoBuffer* buffer_new(guint32 width, guint32 height);
guint8* buffer_data(VdoBuffer* buffer);
void buffer_stamp(VdoBuffer* buffer, gint64 timestamp, guint64 frame_nbr);
bool buffer_held(VdoBuffer* buffer);
void buffer_set_held(VdoBuffer* buffer, bool held);

// The upright size of the pictures of the newest started stream while it
// lives, which a snapshot of no given size shows (empty without one).
void note_stream_picture(const void* stream, cv::Size upright);
void forget_stream_picture(const void* stream);
cv::Size streamed_picture_size();

}  // namespace vdo_host
