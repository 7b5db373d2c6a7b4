// JPEG snapshot of the newest channel-1 frame: the host video service renders
// the picture of its current clock (upright, as the camera is mounted) and
// OpenCV encodes it.
#include "snapshot.h"

#include <glib.h>
#include <vdo-host.h>

#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace axhttp {

bool snapshot_jpeg(std::string* jpeg) {
  jpeg->clear();
  cv::Mat bgr;
  std::string error;
  if (!vdo_host::snapshot(0, 0, &bgr, &error) || bgr.empty()) {
    g_warning("no snapshot: %s", error.c_str());
    return false;
  }
  std::vector<unsigned char> bytes;
  if (!cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 85})) return false;
  jpeg->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace axhttp
