// Host video service: streams of NV12 frames from the configured source, and
// the host-only snapshot and scene helpers of vdo-host.h.
#include <glib-object.h>
#include <libyuv.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "hostcam/hostcam.h"
#include "scene.h"
#include "source.h"
#include "vdo-host.h"
#include "vdo-stream.h"
#include "vdo_internal.h"

namespace {

// Serves NV12 frames from the configured source through pooled buffers, and answers snapshot and
// scene queries. A stream must be created and started before vdo_stream_get_buffer, which picks a
// frame by the clock, renders it upright, turns and converts it, and marks a pooled buffer held
// until vdo_stream_buffer_unref returns it. StreamState keeps what passes from one call to the
// next and has no lock of its own, so calls on one stream must not overlap. The picture size of
// the newest started stream is shared under a mutex, and snapshots fall back to it.
struct StreamState {
  std::shared_ptr<vdo_host::Source> source;
  guint32 width = 0;  // as requested, before rotation
  guint32 height = 0;
  guint32 rotation = 0;
  bool attached = false;
  bool started = false;
  bool have_last = false;
  // Means something only once have_last is set, because 0 is also a real frame number.
  uint64_t last_frame = 0;
  // Stands in as the frame number when the clock is not running, since the source frame may then
  // repeat.
  uint64_t frames_handed_out = 0;
  std::vector<VdoBuffer*> pool;  // one reference each
  // The last picture converted, so that a source frame that has not changed
  // (a frozen clock, or gets faster than the video's frame rate) is copied
  // rather than rendered or decoded, scaled and converted again.
  bool have_cached = false;
  uint64_t cached_frame = 0;
  double cached_time = 0;  // the clock time a scene at time-scale 0 is drawn at
  guint32 cached_rotation = 0;
  std::vector<guint8> cached_nv12;
};

// Clockwise turn (degrees) from the upright picture to a frame of a stream
// with the given rotation: the sensor of a camera mounted in portrait sees the
// upright picture turned a quarter counter-clockwise.
guint32 net_rotation(guint32 rotation) {
  guint32 sensor = vdo_host::portrait_mounted() ? 270 : 0;
  // The modulo folds a full turn back to none: rotation 90 on a portrait camera gives 90 + 270 =
  // 360, so 0, and the upright picture is used as it is.
  return (rotation + sensor) % 360;
}

// The size of a stream's frames (turned by its rotation), and of the upright
// picture they show.
cv::Size frame_size(const StreamState& s) {
  // The stream's own rotation decides this, not the mounting: a request for 640x360 at rotation 90
  // gives frames of 360x640.
  const bool turned = s.rotation == 90 || s.rotation == 270;
  return turned ? cv::Size(int(s.height), int(s.width)) : cv::Size(int(s.width), int(s.height));
}

// Undoes the net turn on the frame size, so that rendering at this size and then rotating lands
// exactly on the frame. On a portrait camera, 640x360 at rotation 0 has a net turn of 270, so the
// picture is drawn at 360x640.
cv::Size upright_size(const StreamState& s) {
  const guint32 net = net_rotation(s.rotation);
  const cv::Size frame = frame_size(s);
  return net == 90 || net == 270 ? cv::Size(frame.height, frame.width) : frame;
}

// Takes a clockwise angle, so 270 becomes a quarter turn counter-clockwise. With no turn, the
// output shares the input's pixels instead of copying them.
void rotate(const cv::Mat& in, guint32 degrees, cv::Mat* out) {
  switch (degrees) {
    case 90:
      cv::rotate(in, *out, cv::ROTATE_90_CLOCKWISE);
      break;
    case 180:
      cv::rotate(in, *out, cv::ROTATE_180);
      break;
    case 270:
      cv::rotate(in, *out, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      *out = in;
  }
}

}  // namespace

struct _VdoStream {
  GObject parent_instance;
  StreamState* state;
};

G_DEFINE_TYPE(VdoStream, vdo_stream, G_TYPE_OBJECT)

static void vdo_stream_finalize(GObject* object) {
  StreamState* s = VDO_STREAM(object)->state;
  // Drops the pool's reference, which is the one buffer_new returned; a frame still held by a
  // caller is not kept alive by its held mark.
  for (VdoBuffer* b : s->pool) g_object_unref(b);
  // Must precede the delete: the state's address is the key of the noted picture, and a later
  // stream could be given the same address.
  vdo_host::forget_stream_picture(s);
  delete s;
  G_OBJECT_CLASS(vdo_stream_parent_class)->finalize(object);
}

static void vdo_stream_class_init(VdoStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vdo_stream_finalize;
}

static void vdo_stream_init(VdoStream* self) {
  self->state = new StreamState;
}

// Checks the settings before it opens the source or creates the object, so a refused request
// leaves no stream behind. Channel, format and rotation have defaults, but width and height fall
// back to 0 and are then refused, which makes them mandatory.
VdoStream* vdo_stream_new(const VdoMap* settings, gpointer /*reserved*/, GError** error) {
  if (hostcam::fault_hit("vdo.stream_new")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "injected fault vdo.stream_new");
    return nullptr;
  }
  if (settings == nullptr) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT, "no stream settings");
    return nullptr;
  }
  guint32 channel = vdo_map_get_uint32(settings, "channel", 1);
  guint32 format = vdo_map_get_uint32(settings, "format", VDO_FORMAT_YUV);
  guint32 width = vdo_map_get_uint32(settings, "width", 0);
  guint32 height = vdo_map_get_uint32(settings, "height", 0);
  guint32 rotation = vdo_map_get_uint32(settings, "rotation", 0);
  if (channel != 1) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_NOT_FOUND, "no video channel %u", channel);
    return nullptr;
  }
  if (format != VDO_FORMAT_YUV) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT,
                "format %u is not offered (only YUV, 3)", format);
    return nullptr;
  }
  // NV12 stores one U and V pair per 2x2 block of pixels, hence the even sizes.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > 8192 ||
      height > 8192) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT,
                "frame size %ux%u cannot be served (even sizes up to 8192)", width, height);
    return nullptr;
  }
  if (rotation % 90 != 0 || rotation >= 360) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT,
                "rotation %u is not 0, 90, 180 or 270", rotation);
    return nullptr;
  }
  std::string why;
  std::shared_ptr<vdo_host::Source> source = vdo_host::configured_source(&why);
  if (!source) {
    // The message goes through "%s" because it can contain a configured path, whose percent signs
    // must not be read as a format.
    g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "%s", why.c_str());
    return nullptr;
  }
  VdoStream* stream = VDO_STREAM(g_object_new(VDO_TYPE_STREAM, nullptr));
  StreamState* s = stream->state;
  // The shared pointer keeps this source in use for the stream's whole life, even if
  // configured_source later opens a changed file anew for others.
  s->source = source;
  s->width = width;
  s->height = height;
  s->rotation = rotation;
  return stream;
}

gboolean vdo_stream_attach(VdoStream* stream, const VdoMap* /*intent*/, GError** error) {
  if (stream == nullptr) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT, "no stream");
    return FALSE;
  }
  if (hostcam::fault_hit("vdo.attach")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_STATE, "injected fault vdo.attach");
    return FALSE;
  }
  stream->state->attached = true;
  return TRUE;
}

VdoMap* vdo_stream_get_settings(VdoStream* stream, GError** error) {
  if (stream == nullptr) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT, "no stream");
    return nullptr;
  }
  if (hostcam::fault_hit("vdo.get_settings")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "injected fault vdo.get_settings");
    return nullptr;
  }
  const StreamState* s = stream->state;
  VdoMap* map = vdo_map_new();
  vdo_map_set_uint32(map, "channel", 1);
  vdo_map_set_uint32(map, "format", VDO_FORMAT_YUV);
  // Width and height are reported as requested, before rotation; the buffers carry the turned
  // size.
  vdo_map_set_uint32(map, "width", s->width);
  vdo_map_set_uint32(map, "height", s->height);
  vdo_map_set_uint32(map, "rotation", s->rotation);
  // The rate is rounded to a whole number, so 29.97 is reported as 30, while frame timing keeps
  // using the exact value.
  vdo_map_set_uint32(map, "framerate", static_cast<guint32>(std::lround(s->source->fps())));
  return map;
}

gboolean vdo_stream_start(VdoStream* stream, GError** error) {
  if (stream == nullptr) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT, "no stream");
    return FALSE;
  }
  if (hostcam::fault_hit("vdo.start")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "injected fault vdo.start");
    return FALSE;
  }
  // A second start is refused until vdo_stream_stop clears the mark.
  if (stream->state->started) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_STATE, "the stream is already started");
    return FALSE;
  }
  stream->state->started = true;
  vdo_host::note_stream_picture(stream->state, upright_size(*stream->state));
  return TRUE;
}

// Leaves the pool, the cache and the last frame number in place: held buffers can still be
// returned, and a restarted stream does not hand out its last frame again while the clock runs.
// The noted picture size also stays until finalize.
void vdo_stream_stop(VdoStream* stream) {
  if (stream != nullptr) stream->state->started = false;
}

VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error) {
  if (stream == nullptr) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT, "no stream");
    return nullptr;
  }
  StreamState* s = stream->state;
  if (!s->started) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_STATE, "the stream is not started");
    return nullptr;
  }
  const int timeout_ms = hostcam::config_int("video", "timeout-ms", 2000);
  if (hostcam::fault_hit("vdo.get_buffer")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_NO_DATA, "no frame within %d ms (injected fault)",
                timeout_ms);
    return nullptr;
  }

  // The newest frame; when it was handed out already, wait for the next one.
  const double fps = s->source->fps();
  const double scale = vdo_host::time_scale();
  double t = vdo_host::clock_now();
  uint64_t frame = vdo_host::frame_at(t, fps);
  // Waits only while the clock runs; with a frozen or stepped clock the next frame would not
  // arrive by waiting, so the same one may be served again.
  if (scale > 0 && s->have_last && frame <= s->last_frame) {
    // Source time left until the next frame, divided by the clock's speed to give real seconds. At
    // 10 fps with frame 4 handed out and t = 0.43, frame 5 is due at 0.5: 0.07 s at scale 1, 0.035
    // s at scale 2.
    double wait_s = ((double(s->last_frame + 1) / fps) - t) / scale;
    if (wait_s * 1000.0 > timeout_ms) {
      // Spends the whole timeout before failing, as a wait for a frame that does not come would.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      g_set_error(error, VDO_ERROR, VDO_ERROR_NO_DATA, "no new frame within %d ms", timeout_ms);
      return nullptr;
    }
    // The extra 0.1 ms carries the clock past the frame boundary despite rounding.
    if (wait_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_s + 1e-4));
    // Reads the clock again, since the sleep may have overrun several frames; the maximum ensures
    // that the number still moves on if the clock reads slightly early.
    frame = std::max(s->last_frame + 1, vdo_host::frame_at(vdo_host::clock_now(), fps));
  }

  const guint32 ow = guint32(frame_size(*s).width);
  const guint32 oh = guint32(frame_size(*s).height);
  const guint32 net = net_rotation(s->rotation);
  const cv::Size upright = upright_size(*s);
  const size_t nv12_bytes = size_t(ow) * oh * 3 / 2;
  // With a running clock the frame number alone fixes the picture, so the time is a constant in
  // the cache key. Otherwise a scene is drawn at t itself: at 10 fps, 0.10 and 0.15 are both frame
  // 1 but can show people in different places.
  const double drawn_at = scale > 0 ? 0.0 : t;
  const bool unchanged = s->have_cached && s->cached_frame == frame && s->cached_time == drawn_at &&
                         s->cached_rotation == net && s->cached_nv12.size() == nv12_bytes;
  cv::Mat bgra;
  if (!unchanged) {
    cv::Mat picture, turned_picture;
    std::string why;
    // Rendering comes before a buffer is taken, so a failure leaves the pool, the cache and the
    // clock step as they were.
    if (!s->source->render(frame, t, upright, &picture, &why)) {
      g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "%s", why.c_str());
      return nullptr;
    }
    rotate(picture, net, &turned_picture);
    // libyuv names ARGB by its little-endian word, which lies in memory as B, G, R, A, the order
    // OpenCV calls BGRA.
    cv::cvtColor(turned_picture, bgra, cv::COLOR_BGR2BGRA);
  }

  VdoBuffer* buffer = nullptr;
  for (VdoBuffer* b : s->pool) {
    // The size must match too, as a buffer's dimensions are fixed when it is created.
    if (!vdo_host::buffer_held(b) && vdo_buffer_get_width(b) == ow &&
        vdo_buffer_get_height(b) == oh) {
      buffer = b;
      break;
    }
  }
  if (buffer == nullptr) {
    // Reached when no free buffer fits, so the pool grows to the largest number held at once; it
    // is emptied in finalize.
    buffer = vdo_host::buffer_new(ow, oh);
    s->pool.push_back(buffer);
  }
  guint8* y = vdo_host::buffer_data(buffer);
  if (unchanged) {
    std::memcpy(y, s->cached_nv12.data(), nv12_bytes);
  } else {
    // The interleaved UV plane starts right after the ow * oh bytes of Y and has the same row
    // length, with half as many rows.
    libyuv::ARGBToNV12(bgra.data, static_cast<int>(bgra.step), y, static_cast<int>(ow),
                       y + size_t(ow) * oh, static_cast<int>(ow), static_cast<int>(ow),
                       static_cast<int>(oh));
    // The cache needs its own copy, because the buffer now goes to the caller and is later
    // overwritten with other frames.
    s->cached_nv12.assign(y, y + nv12_bytes);
    s->have_cached = true;
    s->cached_frame = frame;
    s->cached_time = drawn_at;
    s->cached_rotation = net;
  }
  const double frame_time = scale > 0 ? double(frame) / fps : t;
  // Stamps are microseconds of source time: frame 15 at 10 fps is 1.5 s, so 1500000. With a
  // running clock the number is the source frame, and gaps in it show skipped frames.
  vdo_host::buffer_stamp(buffer, static_cast<gint64>(std::llround(frame_time * 1e6)),
                         scale > 0 ? frame : s->frames_handed_out);
  vdo_host::buffer_set_held(buffer, true);
  s->have_last = true;
  s->last_frame = frame;
  s->frames_handed_out++;
  // Steps the clock after the frame has been drawn and stamped, and only on success, so a failed
  // call does not skip a step.
  vdo_host::clock_frame_handed_out();
  return buffer;
}

// Returns the buffer to the pool without dropping a GObject reference, and clears the caller's
// pointer. A buffer of another stream, or one already returned, matches nothing and gives an
// error. An injected fault leaves the buffer held, so the call can be repeated.
gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error) {
  if (stream == nullptr || buffer == nullptr || *buffer == nullptr) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT, "no stream or no buffer");
    return FALSE;
  }
  if (hostcam::fault_hit("vdo.buffer_unref")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "injected fault vdo.buffer_unref");
    return FALSE;
  }
  for (VdoBuffer* b : stream->state->pool) {
    if (b == *buffer && vdo_host::buffer_held(b)) {
      vdo_host::buffer_set_held(b, false);
      *buffer = nullptr;
      return TRUE;
    }
  }
  g_set_error(error, VDO_ERROR, VDO_ERROR_NOT_FOUND, "the buffer is not held from this stream");
  return FALSE;
}

// ---- host-only API ------------------------------------------------------------

namespace vdo_host {

bool snapshot(int width, int height, cv::Mat* bgr, std::string* error) {
  std::shared_ptr<Source> source = configured_source(error);
  if (!source) return false;
  // Both dimensions must be positive to count; otherwise the newest started stream's size is used
  // and, without one, the source's own.
  cv::Size size = width > 0 && height > 0 ? cv::Size(width, height) : streamed_picture_size();
  if (size.empty()) size = source->size();
  double t = clock_now();
  return source->render(frame_at(t, source->fps()), t, size, bgr, error);
}

namespace {
std::mutex g_picture_mutex;
// Serves purely as an identity to compare and is never dereferenced.
const void* g_picture_stream = nullptr;
cv::Size g_stream_picture;
}  // namespace

void note_stream_picture(const void* stream, cv::Size upright) {
  std::lock_guard<std::mutex> lock(g_picture_mutex);
  g_picture_stream = stream;
  g_stream_picture = upright;
}

void forget_stream_picture(const void* stream) {
  std::lock_guard<std::mutex> lock(g_picture_mutex);
  // An older stream going away must not erase the size noted by a newer one. When the newest goes,
  // the size becomes empty and does not return to an older stream's.
  if (g_picture_stream != stream) return;
  g_picture_stream = nullptr;
  g_stream_picture = cv::Size();
}

cv::Size streamed_picture_size() {
  std::lock_guard<std::mutex> lock(g_picture_mutex);
  return g_stream_picture;
}

// Finds the largest centred part of the source with the picture's aspect, cutting the sides or the
// top and bottom. For 1920x1080 into 640x480, 1920 * 480 exceeds 640 * 1080, so the width becomes
// 1440 and the window starts at x = 240. An empty size on either side gives the whole source.
cv::Rect centred_window(cv::Size source, cv::Size picture) {
  if (source.empty() || picture.empty()) return cv::Rect(cv::Point(0, 0), source);
  const int64_t sw = source.width, sh = source.height;
  int64_t w = sw, h = sh;
  if (sw * picture.height > int64_t(picture.width) * sh) {
    // Adding half the divisor rounds to the nearest pixel, and the minimum of 1 keeps an extreme
    // aspect from giving an empty window.
    w = std::max<int64_t>(1, (sh * picture.width + picture.height / 2) / picture.height);
  } else {
    h = std::max<int64_t>(1, (sw * picture.height + picture.width / 2) / picture.width);
  }
  return cv::Rect(int((sw - w) / 2), int((sh - h) / 2), int(w), int(h));
}

void fit_picture(const cv::Mat& in, cv::Size size, cv::Mat* out) {
  if (in.size() == size) {
    in.copyTo(*out);
    return;
  }
  cv::resize(in(centred_window(in.size(), size)), *out, size, 0, 0, cv::INTER_AREA);
}

bool snapshot_bgr(int width, int height, std::vector<unsigned char>* bgr, int* out_width,
                  int* out_height, std::string* error) {
  cv::Mat picture;
  if (!snapshot(width, height, &picture, error)) return false;
  // The copy below takes one unbroken run of bytes, so a picture with padded rows is first cloned
  // into packed ones.
  if (!picture.isContinuous()) picture = picture.clone();
  bgr->assign(picture.data, picture.data + picture.total() * picture.elemSize());
  *out_width = picture.cols;
  *out_height = picture.rows;
  return true;
}

double clock_seconds() {
  return clock_now();
}

bool source_rate(double* fps, std::string* error) {
  std::shared_ptr<Source> source = configured_source(error);
  if (!source) return false;
  *fps = source->fps();
  return true;
}

bool scene_info(const std::string& scene_path, SceneInfo* info, std::string* error) {
  // The scene file is loaded anew here and in the two functions below, independent of the
  // configured source and its cache.
  Scene scene;
  if (!load_scene(scene_path, &scene, error)) return false;
  info->width = scene.width;
  info->height = scene.height;
  info->fps = scene.fps;
  for (int i = 0; i < 8; ++i) info->points[i] = scene.points[i];
  info->rect_width_m = scene.rect_w_m;
  info->rect_height_m = scene.rect_h_m;
  info->has_camera = scene.has_camera;
  info->camera_height_m = scene.camera.height_m;
  info->camera_tilt_deg = scene.camera.tilt_deg;
  info->camera_focal_px = scene.camera.focal_px;
  info->camera_roll_deg = scene.camera.roll_deg;
  return true;
}

bool scene_feet(const std::string& scene_path, double t, int width, int height,
                std::vector<SceneFoot>* feet, std::string* error) {
  Scene scene;
  if (!load_scene(scene_path, &scene, error)) return false;
  // Each axis scales by itself, and a size of 0 keeps the scene's own pixels on that axis. For a
  // scene 1920 wide and a width of 640, a foot at x = 960 is reported at 320; ground positions
  // stay in centimetres.
  const double sx = width > 0 ? double(width) / scene.width : 1.0;
  const double sy = height > 0 ? double(height) / scene.height : 1.0;
  feet->clear();
  for (const PlacedPerson& p : place_people(scene, t)) {
    feet->push_back({p.person->name, p.ground_x, p.ground_y, p.foot_x * sx, p.foot_y * sy,
                     p.head_x * sx, p.head_y * sy});
  }
  return true;
}

bool scene_render(const std::string& scene_path, double t, int width, int height, cv::Mat* bgr,
                  std::string* error) {
  Scene scene;
  if (!load_scene(scene_path, &scene, error)) return false;
  // Here both sizes must be positive, or the scene's own size is used for both.
  cv::Size size =
      width > 0 && height > 0 ? cv::Size(width, height) : cv::Size(scene.width, scene.height);
  render_scene(scene, t, size, bgr);
  return true;
}

}  // namespace vdo_host
