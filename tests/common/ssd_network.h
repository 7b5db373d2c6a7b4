// The ssd detector's network as the build stages it. A build configured with
// -DSDM_WITH_SSD_NETWORK=OFF leaves it out: tests that need it skip and say
// so. A build with it stages it before the tests: missing, it is a fault.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "hostcam/hostcam.h"

// The ONNX file: the reference the tests run with OpenCV dnn.
inline std::string staged_ssd_network() {
  return hostcam::package_dir("torvel_social_distance") + "/ssd_mobilenetv2_oidv4.onnx";
}

// The weights file the ssd back-end runs.
inline std::string staged_ssd_weights() {
  return hostcam::package_dir("torvel_social_distance") + "/ssd_mobilenetv2_oidv4.weights";
}

// Ends the calling test (or SetUp) when the network is not there.
#define SDM_REQUIRE_SSD_NETWORK()                                                              \
  do {                                                                                         \
    if (!SDM_WITH_SSD_NETWORK)                                                                 \
      GTEST_SKIP() << "built without the ssd network (-DSDM_WITH_SSD_NETWORK=OFF)";            \
    ASSERT_EQ(access(staged_ssd_network().c_str(), R_OK), 0)                                   \
        << "the build stages the ssd network, but it is missing: " << staged_ssd_network();    \
    ASSERT_EQ(access(staged_ssd_weights().c_str(), R_OK), 0)                                   \
        << "the build stages the ssd weights, but they are missing: " << staged_ssd_weights(); \
  } while (0)
