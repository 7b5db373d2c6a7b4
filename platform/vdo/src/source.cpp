// Picture sources: a video file decoded with OpenCV and played in a loop at
// its own frame rate, or a synthetic scene; and the clock that says which
// frame is current.
#include "source.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "hostcam/hostcam.h"
#include "scene.h"
#include "vdo-host.h"

namespace vdo_host {
namespace {

gint64 clock_epoch() {
  static const gint64 epoch = g_get_monotonic_time();
  return epoch;
}

class SceneSource : public Source {
 public:
  explicit SceneSource(Scene scene) : scene_(std::move(scene)) {}
  double fps() const override { return scene_.fps; }
  cv::Size size() const override { return {scene_.width, scene_.height}; }
  bool render(uint64_t frame, double t, cv::Size size, cv::Mat* out, std::string*) override {
    double at = time_scale() > 0 ? double(frame) / scene_.fps : t;
    render_scene(scene_, at, size, out);
    return true;
  }

 private:
  Scene scene_;
};

class FileSource : public Source {
 public:
  bool open(const std::string& path, std::string* error) {
    path_ = path;
    if (!reopen()) {
      *error = "cannot open video " + path;
      return false;
    }
    fps_ = cap_.get(cv::CAP_PROP_FPS);
    if (!(fps_ > 0 && fps_ <= 240)) fps_ = 25;
    double count = cap_.get(cv::CAP_PROP_FRAME_COUNT);
    count_ = count >= 1 ? static_cast<uint64_t>(count) : 0;
    if (!next(error)) return false;
    size_ = current_.size();
    return true;
  }
  double fps() const override { return fps_; }
  cv::Size size() const override { return size_; }

  bool render(uint64_t frame, double, cv::Size size, cv::Mat* out, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The container's frame count may be an estimate: when the file ends
    // early, the count is corrected and the frame looked up again.
    for (int attempt = 0;; ++attempt) {
      uint64_t want = count_ > 0 ? frame % count_ : frame;
      if (want < position_ || !have_) {
        if (!reopen() || !next(error)) {
          if (error->empty()) *error = "cannot reopen video " + path_;
          return false;
        }
      }
      wrapped_ = false;
      while (position_ < want && !wrapped_) {
        if (!next(error)) return false;
      }
      if (!wrapped_ || attempt > 0) break;
    }
    // Square pixels, as a camera shows its sensor: the centred window of the
    // picture's aspect.
    fit_picture(current_, size, out);
    return true;
  }

 private:
  bool reopen() {
    cap_.release();
    position_ = 0;
    have_ = false;
    return cap_.open(path_, cv::CAP_ANY) && cap_.isOpened();
  }
  // Decodes the next frame; at the end of the file notes the real frame
  // count and starts again from the first frame.
  bool next(std::string* error) {
    cv::Mat frame;
    if (!cap_.read(frame) || frame.empty()) {
      if (have_) {
        count_ = position_ + 1;
        wrapped_ = true;
      }
      if (!reopen() || !cap_.read(frame) || frame.empty()) {
        *error = "cannot decode video " + path_;
        return false;
      }
    }
    if (frame.channels() == 1) cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
    position_ = have_ ? position_ + 1 : 0;
    have_ = true;
    current_ = frame;
    return true;
  }

  std::string path_;
  cv::VideoCapture cap_;
  double fps_ = 25;
  uint64_t count_ = 0;
  uint64_t position_ = 0;
  bool have_ = false;
  bool wrapped_ = false;
  cv::Mat current_;
  cv::Size size_;
  std::mutex mutex_;
};

// Opened sources by their [video] source text, with the file's identity at
// opening so that an edited scene or replaced video is opened again.
struct Opened {
  std::shared_ptr<Source> source;
  gint64 mtime_ns;
  gint64 size;
};
std::mutex g_sources_mutex;
std::map<std::string, Opened> g_sources;

void identity(const std::string& path, gint64* mtime_ns, gint64* size) {
  GStatBuf st;
  if (g_stat(path.c_str(), &st) != 0) {
    *mtime_ns = -1;
    *size = -1;
    return;
  }
  *mtime_ns = gint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  *size = gint64(st.st_size);
}

}  // namespace

std::shared_ptr<Source> configured_source(std::string* error) {
  std::string wanted = hostcam::config_string("video", "source", "");
  if (wanted.empty()) wanted = std::string("scene:") + SDM_VDO_SCENES_DIR + "/demo.ini";
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  const std::string path = wanted.substr(wanted.find(':') + 1);
  gint64 mtime_ns, size;
  identity(path, &mtime_ns, &size);
  auto it = g_sources.find(wanted);
  if (it != g_sources.end() && it->second.mtime_ns == mtime_ns && it->second.size == size) {
    return it->second.source;
  }
  std::shared_ptr<Source> source;
  if (wanted.rfind("scene:", 0) == 0) {
    Scene scene;
    if (!load_scene(wanted.substr(6), &scene, error)) return nullptr;
    source = std::make_shared<SceneSource>(std::move(scene));
  } else if (wanted.rfind("file:", 0) == 0) {
    auto file = std::make_shared<FileSource>();
    if (!file->open(wanted.substr(5), error)) return nullptr;
    source = file;
  } else {
    *error = "[video] source must be file:<path> or scene:<path>, not " + wanted;
    return nullptr;
  }
  g_sources[wanted] = Opened{source, mtime_ns, size};
  return source;
}

namespace {

// Frames handed out by streams while the clock steps ([video] frame-step).
std::atomic<uint64_t> g_frames_stepped{0};

// Source seconds the clock moves on per frame a stream hands out; 0 (the
// default) leaves the clock to wall time.
double frame_step() {
  double step = hostcam::config_double("video", "frame-step", 0.0);
  return step > 0 ? step : 0.0;
}

}  // namespace

double time_scale() {
  // A stepped clock stands still between frames, as a frozen one does.
  if (frame_step() > 0) return 0.0;
  double scale = hostcam::config_double("video", "time-scale", 1.0);
  return scale > 0 ? scale : 0.0;
}

double clock_now() {
  double start = hostcam::config_double("video", "start-time", 0.0);
  double step = frame_step();
  if (step > 0) return start + step * double(g_frames_stepped.load());
  double elapsed = double(g_get_monotonic_time() - clock_epoch()) / 1e6;
  return start + time_scale() * elapsed;
}

void clock_frame_handed_out() {
  if (frame_step() > 0) g_frames_stepped.fetch_add(1);
}

uint64_t frame_at(double t, double fps) {
  double n = std::floor(t * fps + 1e-9);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

bool portrait_mounted() {
  return hostcam::config_string("video", "orientation", "landscape") == "portrait";
}

}  // namespace vdo_host
