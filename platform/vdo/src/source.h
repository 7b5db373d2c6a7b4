// Picture sources of the host video service and its clock.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace vdo_host {

// A source of upright pictures (as the viewer sees them), frame by frame.
class Source {
 public:
  virtual ~Source() = default;
  virtual double fps() const = 0;
  virtual cv::Size size() const = 0;  // the source's own picture size
  // The picture of frame `frame` (at time frame / fps, or at `t` when the
  // clock stands still) scaled to `size`, as BGR.
  virtual bool render(uint64_t frame, double t, cv::Size size, cv::Mat* out,
                      std::string* error) = 0;
};

// The source of [video] source ("file:<path>" or "scene:<path>"; default the
// demo scene), opened once per process and shared by streams and snapshots.
std::shared_ptr<Source> configured_source(std::string* error);

// Host video clock (vdo-host.h).
double clock_now();
double time_scale();
// Moves a stepped clock ([video] frame-step) on by one step; called for every
// frame a stream hands out, so that a scene plays frame by frame however slow
// the reader is.
void clock_frame_handed_out();
// Frame number shown at source time t.
uint64_t frame_at(double t, double fps);
// The camera is mounted in portrait ([video] orientation=portrait).
bool portrait_mounted();

}  // namespace vdo_host
