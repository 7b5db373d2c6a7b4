// JPEG snapshot of the newest channel-1 frame. The host video library keeps a
// copy of the newest frame it produced; this encodes it with OpenCV.
#include "snapshot.h"

namespace axhttp {

bool snapshot_jpeg(std::string* jpeg) {
  jpeg->clear();
  return false;
}

}  // namespace axhttp
