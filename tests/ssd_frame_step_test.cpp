// The whole frame step with the shipped ssd model: host video (vtest.avi or
// an empty scene) into a 640 x 360 stream, the detector's conversion, the ssd
// back-end through larod, the filters and the decoding into foot points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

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

// One frame step with a shipped model: the square 300 x 300 one (the
// application converts the centred square) or the default 640 x 360 one (the
// whole 16:9 picture at the stream's own size).
t_Polygon feet_of_one_step(location_controller_larod* detector,
                           const char* model = "ssd_landscape.model", int width = 640,
                           int height = 360) {
  // A detector whose set-up failed has no stream or model to step with.
  if (!detector->init_larod("torvel_social_distance", model, "labels.txt", width, height,
                            LAROD_CHIP_CPU, 500, false)) {
    ADD_FAILURE() << "the detector cannot be set up with " << model;
    return {};
  }
  EXPECT_EQ(detector->get_stream_width(), 640);
  EXPECT_EQ(detector->get_stream_height(), 360);
  detector->set_sensitivity(0.4f);
  EXPECT_EQ(detector->larod_prepare_data_and_do_ai(), 0);
  return detector->get_locations();
}

// The square model on frame 50 of vtest.avi (5 s at 10 frames per second),
// which shows five people in the centred square.
// Their feet in the 640 x 360 stream, from the boxes judged by eye in the
// annotated frame (docs/ssd/vtest-frame-50.png) and mapped through the
// centred 360 x 360 crop the model sees; the stream shows the video's centred
// 768 x 432 window (y = 4/3 of the whole frame squeezed into 640 x 360, less 60). The two on the
// right are clearly big enough for the detector's size filter and must be found; every foot found
// must belong to one of the five. Tolerance: 0.03 of the model input on each box edge, 11 stream
// pixels.
TEST(SsdFrameStepTest, FindsThePeopleOfVtestWhereTheyStand) {
  SDM_REQUIRE_SSD_NETWORK();
  HostCamera camera(video_conf(std::string("file:") + kVideo, 5.0));
  location_controller_larod detector;
  t_Polygon feet = feet_of_one_step(&detector, "ssd_square.model", 300, 300);
  struct Person {
    const char* who;
    int x, y;
    bool must_be_found;
  } people[] = {
      {"red jacket, right", 436, 196, true}, {"dark coat, far right", 474, 193, true},
      {"man on the left", 322, 156, false},  {"person behind the sign", 357, 153, false},
      {"person in black", 363, 147, false},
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

// The annotated feet of one frame of vtest.avi (tests/data/vtest_feet.txt:
// "frame x,y,head-x,head-y ...", 640 x 360 stream pixels).
std::vector<t_XYPoint> annotated_feet(int frame) {
  std::ifstream in(SDM_SOURCE_DIR "/tests/data/vtest_feet.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    int index = -1;
    words >> index;
    if (index != frame) continue;
    std::vector<t_XYPoint> feet;
    for (std::string point; words >> point;) {
      float x, y;
      if (std::sscanf(point.c_str(), "%f,%f", &x, &y) == 2)
        feet.push_back({static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))});
    }
    return feet;
  }
  return {};
}

// The default model (16:9, the whole picture) on a frame of vtest.avi with
// walkers near both side edges, outside the centred 360 x 360 square that a
// square model sees (x 140-500): a foot within 25 px of an annotated one on
// the left and on the right of that square, and every foot reported belongs
// to someone annotated.
TEST(SsdFrameStepTest, DefaultModelFindsWalkersNearBothSideEdges) {
  SDM_REQUIRE_SSD_NETWORK();
  for (int frame : {216}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::vector<t_XYPoint> truth = annotated_feet(frame);
    ASSERT_FALSE(truth.empty()) << "frame " << frame << " is not annotated";
    HostCamera camera(video_conf(std::string("file:") + kVideo, frame / 10.0));
    location_controller_larod detector;
    t_Polygon feet = feet_of_one_step(&detector);
    auto near = [](const t_XYPoint& a, const t_XYPoint& b) {
      return std::hypot(a.x - b.x, a.y - b.y) <= 25.0;
    };
    for (bool left : {true, false}) {
      auto on_side = [&](const t_XYPoint& p) { return left ? p.x < 140 : p.x >= 500; };
      bool annotated = false, found = false;
      for (const auto& t : truth) {
        if (!on_side(t)) continue;
        annotated = true;
        for (const auto& f : feet) found = found || near(f, t);
      }
      EXPECT_TRUE(annotated) << (left ? "left" : "right") << ": nobody annotated";
      EXPECT_TRUE(found) << (left ? "left" : "right") << ": no foot near an annotated one";
    }
    for (const auto& f : feet) {
      bool someone = false;
      for (const auto& t : truth) someone = someone || near(f, t);
      EXPECT_TRUE(someone) << "a foot at (" << f.x << ", " << f.y << ") where nobody stands";
    }
  }
}

// Where the default model puts the feet: on two annotated frames of
// vtest.avi with 14 walkers, every foot point the application reports is
// within 25 px of an annotated foot, and on average neither below nor above
// the feet (the network's anchors once grew with the input and put them
// 13 px below).
TEST(SsdFrameStepTest, DefaultModelPutsTheFeetWhereTheyAre) {
  SDM_REQUIRE_SSD_NETWORK();
  std::vector<double> dy, distance;
  for (int frame : {72, 720}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::vector<t_XYPoint> truth = annotated_feet(frame);
    ASSERT_FALSE(truth.empty()) << "frame " << frame << " is not annotated";
    HostCamera camera(video_conf(std::string("file:") + kVideo, frame / 10.0));
    location_controller_larod detector;
    for (const auto& f : feet_of_one_step(&detector)) {
      const t_XYPoint* nearest = nullptr;
      double best = 25.0;
      for (const auto& t : truth) {
        const double d = std::hypot(f.x - t.x, f.y - t.y);
        if (d <= best) {
          best = d;
          nearest = &t;
        }
      }
      EXPECT_NE(nearest, nullptr) << "a foot at (" << f.x << ", " << f.y << ") where nobody stands";
      if (nearest == nullptr) continue;
      dy.push_back(f.y - nearest->y);
      distance.push_back(best);
    }
  }
  ASSERT_GE(dy.size(), 10u);
  double mean_dy = 0;
  for (double d : dy) mean_dy += d / dy.size();
  std::sort(distance.begin(), distance.end());
  EXPECT_LE(std::fabs(mean_dy), 3.0) << "feet found " << mean_dy << " px below the annotated ones";
  EXPECT_LE(distance[distance.size() / 2], 5.0) << "median distance to the annotated feet";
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
