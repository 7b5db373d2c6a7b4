// The JPEG snapshot of the newest channel-1 frame that the host video offers.
#pragma once

#include <string>

namespace axhttp {

// Encodes the newest frame as JPEG into `jpeg`; false when there is none yet.
bool snapshot_jpeg(std::string* jpeg);

}  // namespace axhttp
