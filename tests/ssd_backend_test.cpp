// The ssd back-end: its anchors, loading through larodLoadModel (and the
// clear errors for a missing, corrupt or unloadable network), its XNNPACK
// forward pass against OpenCV dnn running the same network, and detection
// on a real pedestrian video frame and on empty frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "larod-host/backend.h"
#include "larod-host/ssd_detector.h"
#include "larod-host/xnn_network.h"
#include "larod.h"
#include "ssd_network.h"

namespace {

const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const char* const kNetworkName = "ssd_mobilenetv2_oidv4.weights";

// The weights file the back-end runs.
std::string staged_network() {
  return staged_ssd_weights();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Frame `index` of vtest.avi as the detector sees it: scaled to a 640 x 360
// stream, the centred 360 x 360 square scaled to 300 x 300, packed RGB.
cv::Mat vtest_input(int index) {
  cv::VideoCapture video(kVideo);
  cv::Mat frame;
  for (int i = 0; i <= index; ++i) video >> frame;
  if (frame.empty()) return frame;
  cv::Mat stream, input, rgb;
  cv::resize(frame, stream, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  cv::resize(stream(cv::Rect(140, 0, 360, 360)), input, cv::Size(300, 300), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(input, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

class SsdBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { SDM_REQUIRE_SSD_NETWORK(); }

  // A model file in the scratch dir naming `network` (a file beside it).
  std::string write_model(const std::string& network) {
    std::string path = camera.dir + "/ssd.model";
    write_all(path,
              "[model]\nbackend=ssd\nnetwork=" + network + "\ninput-width=300\ninput-height=300\n");
    return path;
  }

  std::unique_ptr<larod_host::Backend> load_staged(std::string* error) {
    GKeyFile* model = g_key_file_new();
    std::string text = "[model]\nbackend=ssd\nnetwork=" + std::string(kNetworkName) + "\n";
    g_key_file_load_from_data(model, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    std::string model_path = hostcam::package_dir("torvel_social_distance") + "/ssd.model";
    auto backend = larod_host::create_ssd_backend(model, model_path, error);
    g_key_file_free(model);
    return backend;
  }

  HostCamera camera;
};

TEST(SsdAnchorsTest, LayersScalesAndRatiosGive1917Anchors) {
  auto anchors = larod_host::ssd_anchors(300, 300);
  ASSERT_EQ(anchors.size(), 1917u);
  struct Case {
    size_t index;
    float yc, xc, h, w;
  } cases[] = {
      // Lowest layer (19 x 19, three boxes): scale 0.1 ratio 1, then 0.2 at ratios 2 and 1/2.
      {0, 0.5f / 19, 0.5f / 19, 0.1f, 0.1f},
      {1, 0.5f / 19, 0.5f / 19, 0.2f / std::sqrt(2.0f), 0.2f * std::sqrt(2.0f)},
      {2, 0.5f / 19, 0.5f / 19, 0.2f * std::sqrt(2.0f), 0.2f / std::sqrt(2.0f)},
      {5, 0.5f / 19, 1.5f / 19, 0.2f * std::sqrt(2.0f), 0.2f / std::sqrt(2.0f)},
      // Second layer (10 x 10, six boxes) starts at 1083 with scale 0.35.
      {1083, 0.05f, 0.05f, 0.35f, 0.35f},
      {1083 + 4, 0.05f, 0.05f, 0.35f * std::sqrt(3.0f), 0.35f / std::sqrt(3.0f)},
      {1083 + 5, 0.05f, 0.05f, std::sqrt(0.35f * 0.5f), std::sqrt(0.35f * 0.5f)},
      {1083 + 6 * 10, 0.15f, 0.05f, 0.35f, 0.35f},
      // Top layer (1 x 1): scale 0.95, last box interpolated towards 1.0.
      {1911, 0.5f, 0.5f, 0.95f, 0.95f},
      {1916, 0.5f, 0.5f, std::sqrt(0.95f), std::sqrt(0.95f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("anchor " + std::to_string(c.index));
    const auto& a = anchors[c.index];
    EXPECT_NEAR(a.yc, c.yc, 1e-5);
    EXPECT_NEAR(a.xc, c.xc, 1e-5);
    EXPECT_NEAR(a.h, c.h, 1e-5);
    EXPECT_NEAR(a.w, c.w, 1e-5);
  }
}

// At another size than the trained 300 x 300 the network's cells see what
// they saw in training, so the anchors keep their size in pixels (not a share
// of the input's shorter side, which drew boxes 1.2 times too tall at
// 640 x 360) and their place relative to their cell: the trained centre of
// cell i, moved by where SAME padding puts the cells at this size (16 i + 11.5
// at 300; 16 i + 7.5 along 360, 16 i + 15.5 along 640).
TEST(SsdAnchorsTest, NonSquareInputsKeepTheTrainedAnchorsInPixels) {
  const double spacing = 300.0 / 19;  // the lowest layer's trained anchor spacing
  struct Case {
    int width, height;
    double shift_x, shift_y;  // pixels
  } cases[] = {{300, 300, 0, 0}, {640, 360, 4, -4}, {360, 640, -4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto anchors = larod_host::ssd_anchors(c.width, c.height);
    const int cols = (c.width + 15) / 16;
    // Cell row 2, column 3 of the lowest layer: scale 0.1 at ratio 1, then
    // 0.2 at ratio 2.
    const auto& a = anchors[(2 * cols + 3) * 3];
    const auto& wide = anchors[(2 * cols + 3) * 3 + 1];
    EXPECT_NEAR(a.yc * c.height, 2.5 * spacing + c.shift_y, 1e-3);
    EXPECT_NEAR(a.xc * c.width, 3.5 * spacing + c.shift_x, 1e-3);
    EXPECT_NEAR(a.h * c.height, 30.0, 1e-3);
    EXPECT_NEAR(a.w * c.width, 30.0, 1e-3);
    EXPECT_NEAR(wide.h * c.height, 60.0 / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(wide.w * c.width, 60.0 * std::sqrt(2.0), 1e-3);
  }
}

// Raw outputs for the decoder: zero box encodings (box = anchor) and every
// logit very low, so that only what a case sets scores.
struct RawOutputs {
  explicit RawOutputs(size_t anchors)
      : encodings(anchors * 4, 0.0f), logits(anchors * 24, -20.0f) {}
  void score(size_t anchor, int cls, float probability) {
    logits[anchor * 24 + cls] = std::log(probability / (1 - probability));
  }
  std::vector<float> encodings, logits;
};

TEST(SsdDecodeTest, DecodesBoxesScoresClassesAndSuppressesOverlaps) {
  const auto anchors = larod_host::ssd_anchors(300, 300);
  RawOutputs raw(anchors.size());
  // Anchor 1083 + 6 * 55 (second layer, cell row 5 column 5, scale 0.35): a
  // person at 0.8, shifted and stretched by its encodings.
  const size_t big = 1083 + 6 * 55;
  raw.score(big, 4, 0.8f);
  raw.encodings[big * 4 + 0] = 1.0f;                   // centre y + 0.1 h
  raw.encodings[big * 4 + 3] = 5.0f * std::log(1.2f);  // 1.2 times as wide
  // The same cell's box of the interpolated scale overlaps it: a weaker
  // person, suppressed.
  raw.score(big + 5, 4, 0.6f);
  // A chair (class 5) on that anchor, stronger than its person: both kept.
  raw.score(big + 1, 5, 0.7f);
  // A person in the first layer, below the lowest score: not reported.
  raw.score(0, 4, 0.05f);
  std::vector<larod_host::Detection> out;
  larod_host::ssd_decode(anchors, raw.encodings.data(), raw.logits.data(), 24, 4, 0.1f, 0.5f, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].score, 0.8f);
  EXPECT_EQ(out[0].class_index, 0.0f);
  const auto& a = anchors[big];
  EXPECT_NEAR(out[0].top, a.yc + 0.1f * a.h - a.h / 2, 1e-5);
  EXPECT_NEAR(out[0].bottom, a.yc + 0.1f * a.h + a.h / 2, 1e-5);
  EXPECT_NEAR(out[0].left, a.xc - 0.6f * a.w, 1e-5);
  EXPECT_NEAR(out[0].right, a.xc + 0.6f * a.w, 1e-5);
  EXPECT_NEAR(out[1].score, 0.7f, 1e-5);
  EXPECT_EQ(out[1].class_index, 5.0f);
}

// A model's measured habit moves the edges of person boxes by shares of
// their height; boxes of other classes stay as decoded.
TEST(SsdDecodeTest, PersonBoxCorrectionMovesTopAndBottomByShareOfHeight) {
  const auto anchors = larod_host::ssd_anchors(300, 300);
  RawOutputs raw(anchors.size());
  const size_t person = 1083 + 6 * 55, chair = 1083 + 6 * 22;
  raw.score(person, 4, 0.8f);
  raw.score(chair, 5, 0.7f);
  struct Case {
    float top, bottom;
  } cases[] = {{0.0f, 0.0f}, {0.05f, -0.04f}, {-0.1f, 0.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.top) + " " + std::to_string(c.bottom));
    std::vector<larod_host::Detection> out;
    larod_host::ssd_decode(anchors, raw.encodings.data(), raw.logits.data(), 24, 4, 0.1f, 0.5f,
                           &out, larod_host::BoxCorrection{c.top, c.bottom});
    ASSERT_EQ(out.size(), 2u);
    const auto& p = anchors[person];
    EXPECT_NEAR(out[0].top, p.yc - p.h / 2 + c.top * p.h, 1e-5);
    EXPECT_NEAR(out[0].bottom, p.yc + p.h / 2 + c.bottom * p.h, 1e-5);
    EXPECT_NEAR(out[0].left, p.xc - p.w / 2, 1e-5);
    const auto& k = anchors[chair];
    EXPECT_NEAR(out[1].top, k.yc - k.h / 2, 1e-5);
    EXPECT_NEAR(out[1].bottom, k.yc + k.h / 2, 1e-5);
  }
}

TEST(SsdDecodeTest, KeepsTheBest25AndMapsOnlyPersonsToClassZero) {
  const auto anchors = larod_host::ssd_anchors(300, 300);
  RawOutputs raw(anchors.size());
  // 40 people on separate cells of the first layer, scores rising with the
  // index; and class 0 (the background) high everywhere, never reported.
  for (size_t k = 0; k < 40; ++k) raw.score(k * 3 * 2, 4, 0.2f + 0.01f * k);
  for (size_t i = 0; i < anchors.size(); ++i) raw.score(i, 0, 0.99f);
  std::vector<larod_host::Detection> out;
  larod_host::ssd_decode(anchors, raw.encodings.data(), raw.logits.data(), 24, 4, 0.1f, 0.5f, &out);
  ASSERT_EQ(out.size(), 25u);
  EXPECT_NEAR(out.front().score, 0.59f, 1e-5);
  EXPECT_NEAR(out.back().score, 0.35f, 1e-5);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].class_index, 0.0f);
    if (i > 0) {
      EXPECT_GE(out[i - 1].score, out[i].score);
    }
  }
}

// Every broken network is a load failure whose message names the file.
TEST_F(SsdBackendTest, BrokenNetworkFailsModelLoadNamingTheFile) {
  const std::string good = read_all(staged_network());
  const std::string good_digest = read_all(staged_network() + ".sha256");
  ASSERT_GT(good.size(), 1000000u);
  const std::string junk = "this is not a network";
  gchar* junk_digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, junk.c_str(), -1);
  const std::string junk_line = std::string(junk_digest) + "  net.weights\n";
  g_free(junk_digest);
  const std::string net = camera.dir + "/net.weights";
  struct Case {
    const char* what;
    bool write_network;
    std::string network;
    bool write_digest;
    std::string digest;
    const char* expect;
  } cases[] = {
      {"missing network", false, "", true, good_digest, "missing"},
      {"missing digest", true, good, false, "", "digest missing"},
      {"truncated network", true, good.substr(0, good.size() / 2), true, good_digest, "corrupt"},
      {"one byte changed", true, good.substr(0, 5000) + "X" + good.substr(5001), true, good_digest,
       "corrupt"},
      {"not a weights file, digest matching", true, junk, true, junk_line,
       "not a network weights file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(net.c_str());
    unlink((net + ".sha256").c_str());
    if (c.write_network) write_all(net, c.network);
    if (c.write_digest) write_all(net + ".sha256", c.digest);
    std::string model_path = write_model("net.weights");

    larodConnection* conn = nullptr;
    larodError* error = nullptr;
    ASSERT_TRUE(larodConnect(&conn, &error));
    ASSERT_TRUE(larodSetChip(conn, LAROD_CHIP_CPU, &error));
    int fd = open(model_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    larodModel* model = larodLoadModel(conn, fd, LAROD_ACCESS_PUBLIC, "ssd.model", &error);
    EXPECT_EQ(model, nullptr);
    ASSERT_NE(error, nullptr);
    std::string message = error->msg;
    EXPECT_NE(message.find(net), std::string::npos) << message;
    EXPECT_NE(message.find(c.expect), std::string::npos) << message;
    larodClearError(&error);
    larodDestroyModel(&model);
    close(fd);
    larodDisconnect(&conn, nullptr);
  }
}

// Frame 0 of vtest.avi has two people walking; their boxes (by eye, in the
// 300 x 300 input, normalised) must be found within 0.03 on every edge.
TEST_F(SsdBackendTest, FindsThePeopleOfAVtestFrameWhereTheyAre) {
  cv::Mat input = vtest_input(0);
  ASSERT_FALSE(input.empty()) << kVideo;
  std::string error;
  auto backend = load_staged(&error);
  ASSERT_NE(backend, nullptr) << error;
  std::vector<larod_host::Detection> found;
  ASSERT_TRUE(backend->detect(input.data, 300, 300, &found, &error)) << error;
  ASSERT_LE(found.size(), 25u);
  for (size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].score, found[i].score);

  struct Box {
    float top, left, bottom, right;
  } people[] = {{0.370f, 0.197f, 0.537f, 0.267f}, {0.267f, 0.770f, 0.407f, 0.833f}};
  const float kTolerance = 0.03f;
  const float kSensitivity = 0.4f;
  std::vector<bool> matched(2, false);
  int persons = 0;
  for (const auto& d : found) {
    if (d.class_index != 0.0f || d.score <= kSensitivity) continue;
    ++persons;
    for (size_t p = 0; p < 2; ++p) {
      if (std::fabs(d.top - people[p].top) < kTolerance &&
          std::fabs(d.left - people[p].left) < kTolerance &&
          std::fabs(d.bottom - people[p].bottom) < kTolerance &&
          std::fabs(d.right - people[p].right) < kTolerance)
        matched[p] = true;
    }
  }
  EXPECT_TRUE(matched[0]) << "the person on the left was not found";
  EXPECT_TRUE(matched[1]) << "the person on the right was not found";
  EXPECT_EQ(persons, 2) << "other boxes than the two people";
}

// The staged network is converted for any input size. At the TFLite file's
// own 300 x 300 it gives what the network converted for that size only gives
// (the same outputs, bit for bit up to float noise); at 512 x 288 it gives one
// row per anchor of that grid.
TEST_F(SsdBackendTest, SizeIndependentNetworkMatchesTheFixedSizeOne) {
  ASSERT_EQ(access(SDM_SSD_FIXED_NETWORK, R_OK), 0)
      << "the build converts the fixed-size network, but it is missing: " << SDM_SSD_FIXED_NETWORK;
  cv::Mat rgb = vtest_input(0);
  ASSERT_FALSE(rgb.empty()) << kVideo;
  auto run = [](const std::string& path, const cv::Mat& image) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
    int shape[] = {1, image.rows, image.cols, 3};
    cv::Mat blob(4, shape, CV_32F);
    cv::Mat view(image.rows, image.cols, CV_32FC3, blob.ptr<float>());
    image.convertTo(view, CV_32FC3, 1.0 / 127.5, -1.0);
    net.setInput(blob);
    std::vector<cv::Mat> outs;
    net.forward(outs, std::vector<cv::String>{"raw_outputs/box_encodings",
                                              "raw_outputs/class_predictions"});
    for (auto& o : outs) o = o.reshape(1, 1).clone();
    return outs;
  };
  auto fixed = run(SDM_SSD_FIXED_NETWORK, rgb);
  auto free = run(staged_ssd_network(), rgb);
  ASSERT_EQ(fixed.size(), 2u);
  ASSERT_EQ(free.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(free[i].total(), fixed[i].total());
    EXPECT_LE(cv::norm(free[i], fixed[i], cv::NORM_INF), 1e-4);
  }
  EXPECT_EQ(fixed[0].total(), 1917u * 4);

  cv::Mat wide;
  cv::resize(rgb, wide, cv::Size(512, 288));
  auto outs = run(staged_ssd_network(), wide);
  const size_t anchors = larod_host::ssd_anchors(512, 288).size();
  EXPECT_EQ(anchors, 2934u);  // 18x32x3 + 9x16x6 + 5x8x6 + 3x4x6 + 2x2x6 + 1x1x6
  EXPECT_EQ(outs[0].total(), anchors * 4);
  EXPECT_EQ(outs[1].total(), anchors * 24);

  // An ONNX file is no weights file: a model naming it fails to load,
  // naming the file.
  const std::string bytes = read_all(SDM_SSD_FIXED_NETWORK);
  const std::string net = camera.dir + "/fixed.onnx";
  write_all(net, bytes);
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  write_all(net + ".sha256", std::string(digest) + "  fixed.onnx\n");
  g_free(digest);
  const std::string text =
      "[model]\nbackend=ssd\nnetwork=fixed.onnx\ninput-width=512\ninput-height=288\n";
  GKeyFile* model = g_key_file_new();
  g_key_file_load_from_data(model, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
  std::string error;
  EXPECT_EQ(larod_host::create_ssd_backend(model, camera.dir + "/wide.model", &error), nullptr);
  EXPECT_NE(error.find(net), std::string::npos) << error;
  g_key_file_free(model);
}

// Each way of feeding a whole 16:9 picture to the network (the network at
// the input's size, two square tiles in one batch, the picture squeezed into
// 300 x 300) finds the walkers of frame 216 of vtest.avi on both sides of the
// centred square, within 25 stream pixels of the annotated feet, and its boxes
// are in the whole input's coordinates. An unknown fit, tiles for an input
// so long that their batch would be huge, and a box correction beyond half a
// box are refused.
TEST_F(SsdBackendTest, EveryFitFindsWalkersOnBothSidesOfAWholeFrame) {
  cv::VideoCapture video(kVideo);
  cv::Mat frame, stream, rgb;
  video.set(cv::CAP_PROP_POS_FRAMES, 216);
  video >> frame;
  ASSERT_FALSE(frame.empty()) << kVideo;
  cv::resize(frame, stream, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  cv::cvtColor(stream, rgb, cv::COLOR_BGR2RGB);
  // Annotated feet of frame 216 (tests/data/vtest_feet.txt) outside x 140-500.
  const cv::Point2f left(114, 155), right(536, 256);
  struct Case {
    const char* fit;
    int w, h;
  } cases[] = {{"native", 512, 288}, {"tiles", 640, 360}, {"squeeze", 640, 360}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fit);
    const std::string model_path = camera.dir + "/wide.model";
    const std::string text = std::string("[model]\nbackend=ssd\nnetwork=") + staged_network() +
                             "\ninput-width=" + std::to_string(c.w) +
                             "\ninput-height=" + std::to_string(c.h) + "\nfit=" + c.fit + "\n";
    GKeyFile* model = g_key_file_new();
    g_key_file_load_from_data(model, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    std::string error;
    auto backend = larod_host::create_ssd_backend(model, model_path, &error);
    g_key_file_free(model);
    ASSERT_NE(backend, nullptr) << error;
    cv::Mat input;
    cv::resize(rgb, input, cv::Size(c.w, c.h), 0, 0, cv::INTER_LINEAR);
    std::vector<larod_host::Detection> found;
    ASSERT_TRUE(backend->detect(input.data, c.w, c.h, &found, &error)) << error;
    bool found_left = false, found_right = false;
    for (const auto& d : found) {
      EXPECT_GE(d.left, -0.1f);
      EXPECT_LE(d.right, 1.1f);
      if (d.class_index != 0.0f || d.score <= 0.4f) continue;
      const cv::Point2f foot((d.left + d.right) / 2 * 640, d.bottom * 360);
      found_left = found_left || cv::norm(foot - left) <= 25;
      found_right = found_right || cv::norm(foot - right) <= 25;
    }
    EXPECT_TRUE(found_left) << "nobody found at " << left;
    EXPECT_TRUE(found_right) << "nobody found at " << right;
  }
  struct Refused {
    const char* keys;
    const char* message;
  } refused[] = {{"fit=sideways\n", "unknown fit \"sideways\""},
                 {"fit=tiles\ninput-width=4000\ninput-height=100\n", "needs more than 8 tiles"},
                 {"person-box-bottom=-0.6\n", "person-box-bottom must lie within -0.5..0.5"},
                 {"person-box-top=0.7\n", "person-box-top and"}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.keys);
    GKeyFile* model = g_key_file_new();
    const std::string text = "[model]\nbackend=ssd\nnetwork=" + staged_network() + "\n" + r.keys;
    g_key_file_load_from_data(model, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    std::string error;
    EXPECT_EQ(larod_host::create_ssd_backend(model, camera.dir + "/bad.model", &error), nullptr);
    EXPECT_NE(error.find(r.message), std::string::npos) << error;
    g_key_file_free(model);
  }
}

TEST_F(SsdBackendTest, FindsNobodyOnEmptyFrames) {
  std::string error;
  auto backend = load_staged(&error);
  ASSERT_NE(backend, nullptr) << error;
  cv::Mat blurred;
  cv::Mat scene = vtest_input(100);
  ASSERT_FALSE(scene.empty());
  cv::GaussianBlur(scene, blurred, cv::Size(0, 0), 25);
  struct Case {
    const char* what;
    cv::Mat image;
  } cases[] = {
      {"black", cv::Mat(300, 300, CV_8UC3, cv::Scalar::all(0))},
      {"grey", cv::Mat(300, 300, CV_8UC3, cv::Scalar::all(128))},
      {"blurred street", blurred},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<larod_host::Detection> found;
    ASSERT_TRUE(backend->detect(c.image.data, 300, 300, &found, &error)) << error;
    for (const auto& d : found) {
      EXPECT_FALSE(d.class_index == 0.0f && d.score > 0.4f)
          << "a person of score " << d.score << " at " << d.left << "," << d.top;
    }
  }
}

// Persons are class 0, other classes never are, and a smaller input is
// scaled to the network's size rather than refused.
TEST_F(SsdBackendTest, OtherInputSizesAreScaledAndClassesStayInRange) {
  std::string error;
  auto backend = load_staged(&error);
  ASSERT_NE(backend, nullptr) << error;
  cv::Mat input = vtest_input(0), small;
  cv::resize(input, small, cv::Size(150, 150));
  std::vector<larod_host::Detection> found;
  ASSERT_TRUE(backend->detect(small.data, 150, 150, &found, &error)) << error;
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].class_index, 0.0f);
  for (const auto& d : found) {
    EXPECT_GE(d.class_index, 0.0f);
    EXPECT_LT(d.class_index, 24.0f);
    EXPECT_EQ(d.class_index, std::floor(d.class_index));
  }
  EXPECT_FALSE(backend->detect(nullptr, 300, 300, &found, &error));
}

// The network's threads: the configured count, by default the cores the
// process may use up to four; every model of the process shares one pool.
TEST_F(SsdBackendTest, ThreadsComeFromTheCameraConfiguration) {
  const int cores = std::thread::hardware_concurrency();
  ASSERT_GE(larod_host::default_network_threads(), 1);
  EXPECT_LE(larod_host::default_network_threads(), std::min(4, std::max(1, cores)));
  struct Case {
    const char* conf;
    int threads;
  } cases[] = {{"", larod_host::default_network_threads()},
               {"[larod]\nthreads=3\n", 3},
               {"[larod]\nthreads=0\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    camera.write_conf(c.conf);
    std::string error;
    auto first = load_staged(&error);
    ASSERT_NE(first, nullptr) << error;
    auto second = load_staged(&error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_EQ(larod_host::shared_thread_pool_threads(), c.threads);
    EXPECT_EQ(larod_host::shared_thread_pool(c.threads), larod_host::shared_thread_pool(c.threads));
  }
}

// The raw outputs of OpenCV dnn running the ONNX conversion of the same
// network on `batch` (images x height x width x 3 floats): box encodings and
// class logits, each one row.
std::vector<cv::Mat> opencv_outputs(const cv::Mat& batch) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(staged_ssd_network());
  net.setInput(batch);
  std::vector<cv::Mat> outs;
  net.forward(
      outs, std::vector<cv::String>{"raw_outputs/box_encodings", "raw_outputs/class_predictions"});
  for (auto& o : outs) o = o.reshape(1, 1).clone();
  return outs;
}

// `images` packed RGB of one size as the network's float input [-1, 1].
cv::Mat network_input(const std::vector<cv::Mat>& images) {
  int shape[] = {static_cast<int>(images.size()), images[0].rows, images[0].cols, 3};
  cv::Mat blob(4, shape, CV_32F);
  const size_t plane = images[0].total() * 3;
  for (size_t i = 0; i < images.size(); ++i) {
    cv::Mat view(images[i].rows, images[i].cols, CV_32FC3, blob.ptr<float>() + i * plane);
    images[i].convertTo(view, CV_32FC3, 1.0 / 127.5, -1.0);
  }
  return blob;
}

// Frame `index` of vtest.avi as a 640 x 360 packed RGB stream frame.
cv::Mat vtest_stream(int index) {
  cv::VideoCapture video(kVideo);
  video.set(cv::CAP_PROP_POS_FRAMES, index);
  cv::Mat frame, stream, rgb;
  video >> frame;
  if (frame.empty()) return frame;
  cv::resize(frame, stream, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  cv::cvtColor(stream, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// One test per shape or frame, so that each stays short under emulation.
class SsdEngineTest : public SsdBackendTest, public ::testing::WithParamInterface<int> {};

// The XNNPACK forward pass gives OpenCV dnn's raw outputs on the same input,
// at every shape a fit runs: 300 x 300, the whole 640 x 360 and 360 x 640
// pictures, and a batch of two squares.
TEST_P(SsdEngineTest, ForwardPassGivesWhatOpenCvGives) {
  std::string error;
  auto graph = larod_host::NetworkGraph::parse(read_all(staged_network()), &error);
  ASSERT_NE(graph, nullptr) << error;
  cv::Mat stream = vtest_stream(216);
  ASSERT_FALSE(stream.empty()) << kVideo;
  cv::Mat square, turned, left, right;
  cv::resize(stream(cv::Rect(140, 0, 360, 360)), square, cv::Size(300, 300));
  cv::rotate(stream, turned, cv::ROTATE_90_CLOCKWISE);
  cv::resize(stream(cv::Rect(0, 0, 360, 360)), left, cv::Size(300, 300));
  cv::resize(stream(cv::Rect(280, 0, 360, 360)), right, cv::Size(300, 300));
  struct Case {
    const char* what;
    std::vector<cv::Mat> images;
  } cases[] = {{"300x300", {square}},
               {"640x360", {stream}},
               {"360x640", {turned.clone()}},
               {"two squares", {left, right}}};
  {
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.what);
    const int batch = static_cast<int>(c.images.size());
    const int h = c.images[0].rows, w = c.images[0].cols;
    // With our own 1 x 1 convolutions (where this processor runs them) and
    // with XNNPACK's, each way of a pass.
    auto own = larod_host::NetworkRuntime::create(graph, batch, h, w, 2, &error);
    ASSERT_NE(own, nullptr) << error;
    auto theirs = larod_host::NetworkRuntime::create(graph, batch, h, w, 2, &error, false);
    ASSERT_NE(theirs, nullptr) << error;
    cv::Mat input = network_input(c.images);
    const auto reference = opencv_outputs(input);
    const char* names[] = {"raw_outputs/box_encodings", "raw_outputs/class_predictions"};
    const size_t anchors = larod_host::ssd_anchors(w, h).size();
    using Pass = larod_host::NetworkRuntime::Pass;
    struct Way {
      const char* what;
      larod_host::NetworkRuntime* runtime;
      Pass pass;
    } ways[] = {{"the whole network in one runtime", own.get(), Pass::kWhole},
                {"a runtime per operator, our 1 x 1 convolutions", own.get(), Pass::kPerOperator},
                {"a runtime per operator, XNNPACK's", theirs.get(), Pass::kPerOperator}};
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      larod_host::NetworkRuntime* runtime = way.runtime;
      std::copy(input.ptr<float>(), input.ptr<float>() + input.total(), runtime->input());
      ASSERT_TRUE(runtime->run_as(way.pass, &error)) << error;
      for (int k = 0; k < 2; ++k) {
        size_t rows = 0;
        int depth = 0;
        const float* out = runtime->output(names[k], &rows, &depth);
        ASSERT_NE(out, nullptr) << names[k];
        EXPECT_EQ(rows, anchors);
        EXPECT_EQ(depth, k == 0 ? 4 : 24);
        ASSERT_EQ(reference[k].total(), batch * rows * depth);
        cv::Mat mine(1, static_cast<int>(batch * rows * depth), CV_32F, const_cast<float*>(out));
        EXPECT_LE(cv::norm(mine, reference[k], cv::NORM_INF), 2e-4) << names[k];
      }
    }
  }
}

// The pass chooser times each way once, then takes the faster, tries the
// other every kProbeEvery-th pass, and follows when the load turns the
// order round; with one way there is nothing to choose.
TEST(PassChooserTest, TakesTheFasterWayAndFollowsAChangeOfLoad) {
  larod_host::PassChooser chooser;
  double cost[2] = {0.040, 0.050};  // idle: the whole network is faster
  auto passes = [&](int count, int* counts) {
    counts[0] = counts[1] = 0;
    for (int i = 0; i < count; ++i) {
      const int way = chooser.pick();
      ++counts[way];
      chooser.observe(way, cost[way]);
    }
  };
  int counts[2];
  passes(160, counts);
  EXPECT_GE(counts[0], 145);
  EXPECT_GE(counts[1], 5);
  cost[0] = 0.600;  // a busy machine: spinning workers make the whole pass slow
  passes(160, counts);
  EXPECT_GE(counts[1], 140);
  cost[0] = 0.040;  // idle again
  passes(160, counts);
  EXPECT_GE(counts[0], 120);

  larod_host::PassChooser one(1);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(one.pick(), 0);
    one.observe(0, 0.01);
  }
}
INSTANTIATE_TEST_SUITE_P(Shapes, SsdEngineTest, ::testing::Range(0, 4));

// On the annotated frames (every other one of tests/data/vtest_feet.txt), the
// whole 640 x 360 picture gives the detections that OpenCV's outputs give:
// the same boxes within half a pixel, the same scores within 1e-3.
class SsdFrameMatchTest : public SsdBackendTest, public ::testing::WithParamInterface<int> {};

TEST_P(SsdFrameMatchTest, DetectionsMatchOpenCv) {
  std::string error;
  auto graph = larod_host::NetworkGraph::parse(read_all(staged_network()), &error);
  ASSERT_NE(graph, nullptr) << error;
  auto runtime = larod_host::NetworkRuntime::create(graph, 1, 360, 640, 2, &error);
  ASSERT_NE(runtime, nullptr) << error;
  const auto anchors = larod_host::ssd_anchors(640, 360);
  {
    const int index = GetParam();
    SCOPED_TRACE("frame " + std::to_string(index));
    cv::Mat stream = vtest_stream(index);
    ASSERT_FALSE(stream.empty()) << kVideo;
    cv::Mat input = network_input({stream});
    std::copy(input.ptr<float>(), input.ptr<float>() + input.total(), runtime->input());
    ASSERT_TRUE(runtime->run(&error)) << error;
    size_t rows = 0;
    int depth = 0;
    const float* boxes = runtime->output("raw_outputs/box_encodings", &rows, &depth);
    const float* logits = runtime->output("raw_outputs/class_predictions", &rows, &depth);
    ASSERT_TRUE(boxes != nullptr && logits != nullptr);
    std::vector<larod_host::Detection> mine, theirs;
    larod_host::ssd_decode(anchors, boxes, logits, 24, 4, 0.1f, 0.5f, &mine);
    const auto reference = opencv_outputs(input);
    larod_host::ssd_decode(anchors, reference[0].ptr<float>(), reference[1].ptr<float>(), 24, 4,
                           0.1f, 0.5f, &theirs);
    ASSERT_EQ(mine.size(), theirs.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].class_index, theirs[i].class_index) << "detection " << i;
      EXPECT_NEAR(mine[i].score, theirs[i].score, 1e-3) << "detection " << i;
      EXPECT_NEAR(mine[i].top * 360, theirs[i].top * 360, 0.5) << "detection " << i;
      EXPECT_NEAR(mine[i].bottom * 360, theirs[i].bottom * 360, 0.5) << "detection " << i;
      EXPECT_NEAR(mine[i].left * 640, theirs[i].left * 640, 0.5) << "detection " << i;
      EXPECT_NEAR(mine[i].right * 640, theirs[i].right * 640, 0.5) << "detection " << i;
    }
    EXPECT_GE(mine.size(), 3u) << "too few detections to compare";
  }
}
INSTANTIATE_TEST_SUITE_P(AnnotatedFrames, SsdFrameMatchTest,
                         ::testing::Values(72, 216, 360, 504, 648, 792));

// A weights file that does not fit is refused at load with the reason, even
// with a digest that matches: each case edits the staged file's header (or
// cuts its data) and writes the digest anew.
TEST_F(SsdBackendTest, WeightsThatDoNotFitAreRefusedWithAReason) {
  const std::string good = read_all(staged_network());
  ASSERT_GT(good.size(), 1000000u);
  // The staged file's first lines: its header, the first convolution, and
  // the box output's line.
  const std::string first_conv = "conv2d 0 148 relu6 same 3 3 2 2 1 1 3 32 ";
  ASSERT_NE(good.find(first_conv), std::string::npos);
  const size_t add = good.find("\nadd ");
  ASSERT_NE(add, std::string::npos);
  const size_t boxes = good.find("\noutput raw_outputs/box_encodings 4 6 ");
  ASSERT_NE(boxes, std::string::npos);
  auto replaced = [&](size_t at, size_t length, const std::string& by) {
    std::string copy = good;
    return copy.replace(at, length, by);
  };
  const size_t conv_at = good.find(first_conv);
  const std::string after_boxes = "\noutput raw_outputs/box_encodings 4 6 ";
  // Without its last part (the count says five), the last layer's box
  // tensor is used nowhere; with it twice (seven), the box output has rows
  // past the anchors.
  const size_t box_line_end = good.find('\n', boxes + 1);
  const size_t last_part = good.rfind(' ', box_line_end);
  const std::string last = good.substr(last_part, box_line_end - last_part);
  std::string fewer =
      replaced(boxes, after_boxes.size(), "\noutput raw_outputs/box_encodings 4 5 ");
  fewer.erase(last_part, last.size());
  std::string more = replaced(box_line_end, 0, last);
  more.replace(boxes, after_boxes.size(), "\noutput raw_outputs/box_encodings 4 7 ");
  // A network of one input channel, whole in itself.
  std::string grey =
      replaced(conv_at, first_conv.size(), "conv2d 0 148 relu6 same 3 3 2 2 1 1 1 32 ");
  const size_t input_line = grey.find("\ninput 0 3\n");
  ASSERT_NE(input_line, std::string::npos);
  grey.replace(input_line, 11, "\ninput 0 1\n");
  struct Case {
    const char* what;
    std::string bytes;
    const char* expect;
  } cases[] = {
      {"unknown operator", replaced(add, 5, "\nmul "), "unknown operator \"mul\""},
      {"filter of the wrong depth",
       replaced(conv_at, first_conv.size(), "conv2d 0 148 relu6 same 3 3 2 2 1 1 4 32 "),
       "takes 4 channels, tensor 0 has 3"},
      {"truncated weights", good.substr(0, good.size() - 4096), "truncated"},
      {"output rows of the wrong depth",
       replaced(boxes, after_boxes.size(), "\noutput raw_outputs/box_encodings 5 6 "),
       "no whole number of rows of 5"},
      {"a tensor used nowhere", fewer, "is used nowhere"},
      {"a grey input", grey, "takes 1 channels, not RGB"},
      {"an output past the anchors", more, "do not fit 1917 anchors"},
  };
  const std::string net = camera.dir + "/net.weights";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(net, c.bytes);
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(c.bytes.data()), c.bytes.size());
    write_all(net + ".sha256", std::string(digest) + "  net.weights\n");
    g_free(digest);
    GKeyFile* model = g_key_file_new();
    const std::string text = "[model]\nbackend=ssd\nnetwork=net.weights\n";
    g_key_file_load_from_data(model, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    std::string error;
    EXPECT_EQ(larod_host::create_ssd_backend(model, write_model("net.weights"), &error), nullptr);
    EXPECT_NE(error.find(net), std::string::npos) << error;
    EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    g_key_file_free(model);
  }
}

}  // namespace
