// What the parts of the host video service share.
#pragma once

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

}  // namespace vdo_host
