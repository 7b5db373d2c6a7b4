// The host media capture: probe size by orientation, requested resolutions,
// refused properties, the open-stream count and the fault point.
#include <capture-host.h>
#include <capture.h>
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

// Exercises the capture API end to end: a HostCamera supplies the configuration, a stream is
// opened from a property string, a frame is requested, and whatever was obtained is released. Each
// test constructs its HostCamera before the first open, because the constructor installs the
// configuration and clears armed faults. The open-stream count checks that opens and closes
// balance and that refused opens leave nothing behind.
struct ProbeCase {
  const char* conf;
  const char* props;
  int width, height;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case shows its properties and
// size instead of raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.props << " " << c.width << "x" << c.height;
}

class CaptureProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CaptureProbe, FrameHasTheConfiguredSize) {
  HostCamera camera(GetParam().conf);
  media_stream* stream = capture_open_stream("video/x-raw-yuv", GetParam().props);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(capture_host_open_streams(), 1);
  media_frame* frame = capture_get_frame(stream);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(capture_frame_width(frame), GetParam().width);
  EXPECT_EQ(capture_frame_height(frame), GetParam().height);
  // Only a lower bound of one byte per pixel, 2073600 for 1920x1080, since formats with chroma
  // need more.
  EXPECT_GE(capture_frame_size(frame), static_cast<size_t>(GetParam().width * GetParam().height));
  capture_frame_free(frame);
  capture_close_stream(stream);
  EXPECT_EQ(capture_host_open_streams(), 0);
}

// Portrait alone turns 1920x1080 into 1080x1920, but an explicit capture-size of 800x800 stands;
// resolution=270x480 replaces the portrait default.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CaptureProbe,
    ::testing::Values(ProbeCase{"", "fps=15", 1920, 1080},
                      ProbeCase{"[video]\norientation=portrait\n", "fps=15", 1080, 1920},
                      ProbeCase{"[video]\ncapture-size=800x800\norientation=portrait\n", "fps=15",
                                800, 800},
                      ProbeCase{"[video]\ncapture-size=1280x720\n", "fps=15", 1280, 720},
                      ProbeCase{"[video]\norientation=portrait\n",
                                "fps=10&sdk_format=Y800&resolution=270x480", 270, 480}));

TEST(Capture, RefusesUnknownMediaAndMalformedProperties) {
  HostCamera camera;
  // fps beyond an int (2^32 + 15 wraps to 15 through a cast) and beyond a
  // 32-bit long are refused, as is a number with text after it.
  const char* props[] = {"resolution=0x10", "resolution=abc", "fps=0", "fps=-5",  "fps=4294967311",
                         "fps=2147483648",  "fps=15fps",      "fps=",  "garbage", "sdk_format=RGB"};
  for (const char* p : props) EXPECT_EQ(capture_open_stream("video/x-raw-yuv", p), nullptr) << p;
  EXPECT_EQ(capture_open_stream("audio/x-raw", "fps=15"), nullptr);
  EXPECT_EQ(capture_host_open_streams(), 0);
}

TEST(Capture, FaultPointsFailOpenAndFrame) {
  HostCamera camera;
  hostcam::fault_arm("capture.open");
  EXPECT_EQ(capture_open_stream("video/x-raw-yuv", "fps=15"), nullptr);
  // The failed open used up the armed fault, so the identical call now succeeds.
  media_stream* stream = capture_open_stream("video/x-raw-yuv", "fps=15");
  ASSERT_NE(stream, nullptr);
  hostcam::fault_arm("capture.frame");
  EXPECT_EQ(capture_get_frame(stream), nullptr);
  capture_close_stream(stream);
}

}  // namespace
