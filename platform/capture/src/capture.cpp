// Host camera: media capture. Frames are blank (black Y800/NV12); what the
// camera's users rely on is the size: [video] capture-size (default 1920x1080)
// for a stream without a resolution, swapped to portrait when
// [video] orientation=portrait, or the requested resolution.
// Fault points: "capture.open" (open fails) and "capture.frame" (no frame).
#include "capture.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capture-host.h"
#include "hostcam/hostcam.h"

// Settings of one open stream. capture_open_stream fills a local copy and moves it to the heap
// only once the properties are accepted; capture_get_frame reads the size and format from it for
// each frame.
struct _media_stream {
  int width = 0;
  int height = 0;
  int fps = 0;
  bool grey = false;  // Y800: one byte per pixel; otherwise NV12
};

// Holds its own size and pixels, so a frame stays usable after its stream is closed.
struct _media_frame {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> data;
};

namespace {

std::atomic<int> g_open_streams{0};

// Writes the outputs only on success, so a failed parse leaves the caller's values as they were.
bool parse_size(const std::string& text, int* width, int* height) {
  int w = 0, h = 0;
  char tail = 0;
  // The extra %c catches trailing text: "1280x720" converts two items and passes, "1280x720p"
  // converts three and "1280" one, and both are refused.
  if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2) return false;
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace

extern "C" {

media_stream* capture_open_stream(const char* media_type, const char* media_props) {
  if (media_type == nullptr || std::strcmp(media_type, "video/x-raw-yuv") != 0) {
    g_warning("unsupported media type %s", media_type ? media_type : "(null)");
    return nullptr;
  }
  if (hostcam::fault_hit("capture.open")) return nullptr;
  media_stream stream;
  if (!parse_size(hostcam::config_string("video", "capture-size", "1920x1080"), &stream.width,
                  &stream.height)) {
    stream.width = 1920;
    stream.height = 1080;
  }
  // Runs before the properties are read, so a requested resolution is never swapped. 1920x1080
  // becomes 1080x1920; a size that is already upright stays.
  if (hostcam::config_string("video", "orientation", "landscape") == "portrait" &&
      stream.width > stream.height) {
    std::swap(stream.width, stream.height);
  }
  gchar** pairs = g_strsplit(media_props != nullptr ? media_props : "", "&", -1);
  bool ok = true;
  for (gchar** pair = pairs; ok && *pair != nullptr; ++pair) {
    // Empty pieces, as from "&&" or a trailing "&", are skipped.
    if (**pair == '\0') continue;
    const char* equals = std::strchr(*pair, '=');
    if (equals == nullptr) {
      ok = false;
      break;
    }
    std::string key(*pair, equals - *pair);
    std::string value(equals + 1);
    // Unknown keys leave ok true and are ignored; a repeated key overrides the earlier one.
    if (key == "resolution") {
      ok = parse_size(value, &stream.width, &stream.height);
    } else if (key == "fps") {
      // A whole number that fits an int (atoi's overflow is undefined, and
      // long is 32 bits on the camera).
      char* end = nullptr;
      errno = 0;
      gint64 fps = g_ascii_strtoll(value.c_str(), &end, 10);
      ok = end != value.c_str() && *end == '\0' && errno != ERANGE && fps > 0 && fps <= G_MAXINT;
      if (!ok) g_warning("fps=%s is not a whole number from 1 to %d", value.c_str(), G_MAXINT);
      stream.fps = ok ? static_cast<int>(fps) : 0;
    } else if (key == "sdk_format") {
      stream.grey = value == "Y800";
      ok = value == "Y800" || value == "NV12";
    }
  }
  // Bad properties leave the loop instead of returning, so the list is freed on both outcomes.
  g_strfreev(pairs);
  if (!ok) {
    g_warning("malformed properties \"%s\"", media_props);
    return nullptr;
  }
  // Counted only after the last failure exit, to pair with the decrement in capture_close_stream.
  g_open_streams++;
  return new media_stream(stream);
}

media_frame* capture_get_frame(media_stream* stream) {
  if (stream == nullptr || hostcam::fault_hit("capture.frame")) return nullptr;
  media_frame* frame = new media_frame();
  frame->width = stream->width;
  frame->height = stream->height;
  size_t luma = static_cast<size_t>(stream->width) * stream->height;
  // NV12 adds half a byte per pixel for colour: 1920x1080 takes 2073600 bytes in Y800 and 3110400
  // in NV12.
  frame->data.assign(stream->grey ? luma : luma + luma / 2, 0);
  // Neutral chroma is 128; zeros here would show as green, not black.
  if (!stream->grey) std::fill(frame->data.begin() + luma, frame->data.end(), 128);
  return frame;
}

int capture_frame_width(const media_frame* frame) {
  return frame ? frame->width : 0;
}
int capture_frame_height(const media_frame* frame) {
  return frame ? frame->height : 0;
}
// The pointer belongs to the frame and is valid until capture_frame_free.
void* capture_frame_data(const media_frame* frame) {
  return frame ? const_cast<unsigned char*>(frame->data.data()) : nullptr;
}
size_t capture_frame_size(const media_frame* frame) {
  return frame ? frame->data.size() : 0;
}
void capture_frame_free(media_frame* frame) {
  delete frame;
}

void capture_close_stream(media_stream* stream) {
  // Returning before the decrement keeps the count right for a null stream.
  if (stream == nullptr) return;
  g_open_streams--;
  delete stream;
}

int capture_host_open_streams(void) {
  return g_open_streams.load();
}

}  // extern "C"
