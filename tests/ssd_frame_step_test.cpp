// The whole frame step with the shipped ssd model: host video (vtest.avi or
// an empty scene) into a 640 x 360 stream, the detector's conversion, the ssd
// back-end through larod, the filters and the decoding into foot points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "host_fixture.h"
#include "location_controller_larod.h"
#include "ssd_network.h"

namespace {

const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// A frozen video clock: every frame step sees the picture at `start` seconds.
std::string video_conf(const std::string& source, double start = 0) {
  return "[video]\nsource=" + source +
         "\nresolutions=640x360\ntime-scale=0\nstart-time=" + std::to_string(start) + "\n";
}

t_Polygon feet_of_one_step(location_controller_larod* detector) {
  EXPECT_TRUE(detector->init_larod("torvel_social_distance", "ssd_landscape.model", "labels.txt",
                                   300, 300, LAROD_CHIP_CPU, 500, false));
  EXPECT_EQ(detector->get_stream_width(), 640);
  EXPECT_EQ(detector->get_stream_height(), 360);
  detector->set_sensitivity(0.4f);
  EXPECT_EQ(detector->larod_prepare_data_and_do_ai(), 0);
  return detector->get_locations();
}

// Frame 50 of vtest.avi (5 s at 10 frames per second) shows five people.
// Their feet in the 640 x 360 stream, from the boxes judged by eye in the
// annotated frame (docs/ssd/vtest-frame-50.png) and mapped through the
// centred 360 x 360 crop the model sees. The two on the right are clearly
// big enough for the detector's size filter and must be found; every foot
// found must belong to one of the five. Tolerance: 0.03 of the model input
// on each box edge, 11 stream pixels.
TEST(SsdFrameStepTest, FindsThePeopleOfVtestWhereTheyStand) {
  SDM_REQUIRE_SSD_NETWORK();
  HostCamera camera(video_conf(std::string("file:") + kVideo, 5.0));
  location_controller_larod detector;
  t_Polygon feet = feet_of_one_step(&detector);
  struct Person {
    const char* who;
    int x, y;
    bool must_be_found;
  } people[] = {
      {"red jacket, right", 436, 192, true}, {"dark coat, far right", 474, 190, true},
      {"man on the left", 322, 162, false},  {"person behind the sign", 357, 160, false},
      {"person in black", 363, 155, false},
  };
  const int kTolerance = 11;
  auto near = [&](const t_XYPoint& f, const Person& p) {
    return std::abs(f.x - p.x) <= kTolerance && std::abs(f.y - p.y) <= kTolerance;
  };
  for (const auto& p : people) {
    if (!p.must_be_found) continue;
    bool found = false;
    for (const auto& f : feet) found = found || near(f, p);
    EXPECT_TRUE(found) << "no foot near the " << p.who << " (" << p.x << ", " << p.y << ")";
  }
  for (const auto& f : feet) {
    bool someone = false;
    for (const auto& p : people) someone = someone || near(f, p);
    EXPECT_TRUE(someone) << "a foot at (" << f.x << ", " << f.y << ") where nobody stands";
  }
}

// Empty pictures: a uniform floor, and the vtest street blurred beyond
// recognition (a scene whose background is that image and that has nobody).
TEST(SsdFrameStepTest, FindsNobodyOnEmptyPictures) {
  SDM_REQUIRE_SSD_NETWORK();
  HostCamera camera;
  cv::VideoCapture video(kVideo);
  cv::Mat frame, blurred;
  video >> frame;
  ASSERT_FALSE(frame.empty()) << kVideo;
  cv::GaussianBlur(frame, blurred, cv::Size(0, 0), 30);
  ASSERT_TRUE(cv::imwrite(camera.dir + "/blurred.png", blurred));
  const char* backgrounds[] = {"#6e6e6e", "blurred.png"};
  for (const char* background : backgrounds) {
    SCOPED_TRACE(background);
    const std::string scene = camera.dir + "/empty.ini";
    std::ofstream(scene)
        << "[scene]\nsize=768x576\nfps=10\npoints=100,500 700,500 150,300 650,300\n"
        << "rectangle=6x4\ngrid=0\nbackground=" << background << "\n";
    camera.write_conf(video_conf("scene:" + scene));
    location_controller_larod detector;
    t_Polygon feet = feet_of_one_step(&detector);
    EXPECT_TRUE(feet.empty()) << feet.size() << " people on an empty picture";
  }
}

}  // namespace
