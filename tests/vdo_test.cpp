// The host video service: channel resolutions, stream sizes and rotation,
// newest-frame delivery with its time-out, fault points, and the synthetic
// scene seen through streams and snapshots.
#include <glib.h>
#include <gtest/gtest.h>
#include <vdo-buffer.h>
#include <vdo-channel.h>
#include <vdo-host.h>
#include <vdo-map.h>
#include <vdo-stream.h>

#include <cmath>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "host_fixture.h"

namespace {

// One person in red standing still in the middle of a 4 m x 4 m floor.
const char* kStillScene = R"([scene]
size=1600x900
fps=%FPS%
points=500,300 1100,300 300,800 1300,800
rectangle=4x4
grid=0
[person:red]
colour=#ff0000
path=0:200,200
)";

// Writes the scene text to scene.ini in the camera's directory and returns that path. The path is
// the same on each call, so a second call overwrites the scene that an earlier path still points
// to. fps takes effect only where the body contains %FPS%; a body that sets its own rate, or none,
// is written as it stands.
std::string write_scene(const HostCamera& camera, const std::string& fps = "10",
                        const std::string& body = kStillScene) {
  std::string text = body;
  size_t at = text.find("%FPS%");
  // 5 is the length of the placeholder %FPS%; only its first occurrence is replaced.
  if (at != std::string::npos) text.replace(at, 5, fps);
  std::string path = camera.dir + "/scene.ini";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed to a reader.
  std::ofstream(path) << text;
  return path;
}

// Owns one reference to a stream and drops it at the end of the scope, also when an ASSERT leaves
// the test early. A copy would drop the same reference a second time, so handles are built in
// place. The tests declare it after their HostCamera, so the stream goes before the camera does.
struct StreamHandle {
  VdoStream* stream = nullptr;
  ~StreamHandle() {
    if (stream) g_object_unref(stream);
  }
};

// Creates, attaches and starts a stream on channel 1. Width and height are the size before
// rotation: 640 x 360 with rotation 90 yields buffers of 360 x 640. A failed creation is recorded
// as a test failure and returned as null, so callers check the result before they use it. The
// caller owns the returned reference.
VdoStream* start_stream(guint32 width, guint32 height, guint32 rotation) {
  VdoMap* map = vdo_map_new();
  vdo_map_set_uint32(map, "channel", 1);
  vdo_map_set_uint32(map, "format", VDO_FORMAT_YUV);
  vdo_map_set_uint32(map, "width", width);
  vdo_map_set_uint32(map, "height", height);
  vdo_map_set_uint32(map, "rotation", rotation);
  GError* error = nullptr;
  VdoStream* stream = vdo_stream_new(map, nullptr, &error);
  g_object_unref(map);
  // This must be an EXPECT: an ASSERT returns without a value and does not compile in a function
  // that returns a pointer.
  EXPECT_NE(stream, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  if (stream == nullptr) return nullptr;
  EXPECT_TRUE(vdo_stream_attach(stream, nullptr, &error));
  EXPECT_TRUE(vdo_stream_start(stream, &error));
  g_clear_error(&error);
  return stream;
}

// Converts a held buffer into a BGR picture with its own memory. It reads the buffer's data, so it
// has to run before the buffer is given back; the result stays valid afterwards.
cv::Mat nv12_to_bgr(VdoBuffer* buffer) {
  int w = static_cast<int>(vdo_buffer_get_width(buffer));
  int h = static_cast<int>(vdo_buffer_get_height(buffer));
  // NV12 has h rows of brightness followed by h / 2 rows of interleaved colour, so a 640 x 360
  // picture is a single-channel matrix of 540 rows. The matrix only wraps the buffer's memory and
  // copies nothing.
  cv::Mat nv12(h * 3 / 2, w, CV_8UC1, vdo_buffer_get_data(buffer));
  cv::Mat bgr;
  cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

// Fetches the resolutions of channel 1 as a vector. An empty result can mean a failure or a list
// that really is empty; only the error tells them apart.
std::vector<VdoResolution> resolutions(GError** error) {
  std::vector<VdoResolution> out;
  VdoChannel* channel = vdo_channel_get(1, error);
  if (channel == nullptr) return out;
  VdoResolutionSet* set = vdo_channel_get_resolutions(channel, nullptr, error);
  g_object_unref(channel);
  if (set == nullptr) return out;
  // The entries are copied out before the set that holds them is freed.
  out.assign(set->resolutions, set->resolutions + set->count);
  g_free(set);
  return out;
}

// The second case lists the larger size first, so a sorted answer would fail. "none" is a valid
// setting with an empty list and no error, while one malformed entry ("wide") refuses the whole
// list, including the good 640x360 before it.
TEST(VdoChannelTest, OffersTheConfiguredResolutionsInOrder) {
  struct Case {
    const char* conf;
    std::vector<std::pair<guint32, guint32>> expected;
    bool ok;
  } cases[] = {
      {"", {{320, 180}, {480, 270}, {640, 360}, {1280, 720}, {1920, 1080}}, true},
      {"[video]\nresolutions=1280x720,640x360", {{1280, 720}, {640, 360}}, true},
      {"[video]\nresolutions=none", {}, true},
      {"[video]\nresolutions=640x360,wide", {}, false},
  };
  for (const Case& c : cases) {
    HostCamera camera(c.conf);
    GError* error = nullptr;
    std::vector<VdoResolution> got = resolutions(&error);
    EXPECT_EQ(error == nullptr, c.ok) << c.conf;
    g_clear_error(&error);
    // Equal sizes are required before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.expected.size()) << c.conf;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].width, c.expected[i].first);
      EXPECT_EQ(got[i].height, c.expected[i].second);
    }
  }
}

TEST(VdoChannelTest, OnlyChannelOneExistsAndFaultsFailTheCalls) {
  HostCamera camera;
  GError* error = nullptr;
  EXPECT_EQ(vdo_channel_get(2, &error), nullptr);
  ASSERT_NE(error, nullptr);
  // GLib expects the error pointer to be null when a call starts, so it is cleared between the
  // calls that share it.
  g_clear_error(&error);
  // Channel 1 would normally be found, so the failure below comes from the armed fault, whose name
  // appears in the message.
  hostcam::fault_arm("vdo.channel_get");
  EXPECT_EQ(vdo_channel_get(1, &error), nullptr);
  EXPECT_STREQ(error->message, "injected fault vdo.channel_get");
  g_clear_error(&error);
  hostcam::fault_arm("vdo.get_resolutions");
  // The returned list is ignored because an empty one could also be a valid answer; the error is
  // what shows the failure.
  resolutions(&error);
  ASSERT_NE(error, nullptr);
  g_clear_error(&error);
}

// Frame size per orientation and rotation: rotated streams are turned.
TEST(VdoStreamTest, FramesHaveTheRequestedSizeTurnedByTheRotation) {
  // w and h are the expected buffer size. Each orientation is paired with both rotations to show
  // that the rotation alone swaps the sides: 640 x 360 stays so at 0 and becomes 360 x 640 at 90,
  // whichever way the camera is mounted.
  struct Case {
    const char* orientation;
    guint32 rotation;
    guint32 w, h;
  } cases[] = {{"landscape", 0, 640, 360},
               {"portrait", 90, 360, 640},
               {"landscape", 90, 360, 640},
               {"portrait", 0, 640, 360}};
  for (const Case& c : cases) {
    HostCamera camera(std::string("[video]\ntime-scale=0\norientation=") + c.orientation);
    // The scene lives in the camera's directory, so the camera has to exist first; the
    // configuration is then rewritten to name the scene before the stream is opened.
    std::string scene = write_scene(camera);
    camera.write_conf(std::string("[video]\ntime-scale=0\nsource=scene:") + scene +
                      "\norientation=" + c.orientation);
    StreamHandle s{start_stream(640, 360, c.rotation)};
    ASSERT_NE(s.stream, nullptr);
    GError* error = nullptr;
    VdoMap* settings = vdo_stream_get_settings(s.stream, &error);
    ASSERT_NE(settings, nullptr);
    // The settings keep the requested width of 640 even where the rotated buffers are 360 wide.
    EXPECT_EQ(vdo_map_get_uint32(settings, "width", 0), 640u);
    // The fallback 7 is no rotation used here, so a missing key cannot pass for a rotation of 0.
    EXPECT_EQ(vdo_map_get_uint32(settings, "rotation", 7), c.rotation);
    // The rate is that of the scene, which write_scene sets to 10 by default.
    EXPECT_EQ(vdo_map_get_uint32(settings, "framerate", 0), 10u);
    g_object_unref(settings);
    VdoBuffer* buffer = vdo_stream_get_buffer(s.stream, &error);
    ASSERT_NE(buffer, nullptr) << error->message;
    EXPECT_EQ(vdo_buffer_get_width(buffer), c.w);
    EXPECT_EQ(vdo_buffer_get_height(buffer), c.h);
    // One byte of brightness per pixel plus half a byte of colour: 640 x 360 x 3 / 2 = 345600
    // bytes, the same for the turned picture.
    EXPECT_EQ(vdo_buffer_get_size(buffer), size_t(c.w) * c.h * 3 / 2);
    EXPECT_TRUE(vdo_stream_buffer_unref(s.stream, &buffer, &error));
    // Giving a buffer back also clears the caller's pointer.
    EXPECT_EQ(buffer, nullptr);
  }
}

TEST(VdoStreamTest, RefusesSettingsItCannotServe) {
  HostCamera camera;
  struct Case {
    const char* key;
    guint32 value;
  } cases[] = {{"format", 1}, {"width", 641}, {"rotation", 45}, {"channel", 2}};
  for (const Case& c : cases) {
    VdoMap* map = vdo_map_new();
    vdo_map_set_uint32(map, "width", 640);
    vdo_map_set_uint32(map, "height", 360);
    // Set last, so that the case's value replaces the good one: width 641 overwrites 640, while
    // the other cases keep the 640 x 360 size and spoil a different key.
    vdo_map_set_uint32(map, c.key, c.value);
    GError* error = nullptr;
    EXPECT_EQ(vdo_stream_new(map, nullptr, &error), nullptr) << c.key;
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
    g_object_unref(map);
  }
}

TEST(VdoStreamTest, HandsOutEachFrameOnceAndTimesOutWhenNoNewOneComes) {
  HostCamera camera;
  // At 50 frames per second a new frame is due every 20 ms, well inside the 100 ms time-out, so
  // the second get succeeds by waiting.
  std::string scene = write_scene(camera, "50");
  camera.write_conf("[video]\ntimeout-ms=100\nsource=scene:" + scene);
  StreamHandle s{start_stream(320, 180, 0)};
  ASSERT_NE(s.stream, nullptr);
  GError* error = nullptr;
  VdoBuffer* a = vdo_stream_get_buffer(s.stream, &error);
  ASSERT_NE(a, nullptr);
  guint64 first = vdo_buffer_get_frame_nbr(a);
  ASSERT_TRUE(vdo_stream_buffer_unref(s.stream, &a, &error));
  VdoBuffer* b = vdo_stream_get_buffer(s.stream, &error);  // waits at most one frame (20 ms)
  ASSERT_NE(b, nullptr);
  // The number only has to grow, not by exactly one, since a late reader may miss frames.
  EXPECT_GT(vdo_buffer_get_frame_nbr(b), first);
  // Timestamps are in microseconds, and one frame at 50 per second lasts 1000000 / 50 = 20000 of
  // them.
  EXPECT_EQ(vdo_buffer_get_timestamp(b), static_cast<gint64>(vdo_buffer_get_frame_nbr(b)) * 20000);
  // Giving back twice, or a buffer that is not held, fails.
  VdoBuffer* copy = b;
  // This call clears b; copy keeps the address so that the same buffer can be offered a second
  // time.
  ASSERT_TRUE(vdo_stream_buffer_unref(s.stream, &b, &error));
  EXPECT_FALSE(vdo_stream_buffer_unref(s.stream, &copy, &error));
  g_clear_error(&error);

  // One frame a second: the next one is further away than the time-out.
  std::string slow = write_scene(camera, "0.5");  // rewritten: opened again
  camera.write_conf("[video]\ntimeout-ms=100\nsource=scene:" + slow);
  // At a rate of 0.5 the frames are two seconds apart, twenty times the 100 ms time-out.
  StreamHandle t{start_stream(320, 180, 0)};
  // Takes the current frame, so that the next get has to wait for a newer one.
  VdoBuffer* c = vdo_stream_get_buffer(t.stream, &error);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(vdo_stream_buffer_unref(t.stream, &c, &error));
  gint64 before = g_get_monotonic_time();
  EXPECT_EQ(vdo_stream_get_buffer(t.stream, &error), nullptr);
  // The monotonic clock counts microseconds, so 100000 is the configured 100 ms. Only the lower
  // bound is checked, because a busy machine may take longer.
  EXPECT_GE(g_get_monotonic_time() - before, 100000);
  ASSERT_NE(error, nullptr);
  // Domain and code are both compared, so that a different failure is not mistaken for the
  // time-out.
  EXPECT_TRUE(g_error_matches(error, VDO_ERROR, VDO_ERROR_NO_DATA));
  g_clear_error(&error);
}

// A stepped clock moves on one step for each frame a stream hands out, with
// no wait between them however slow the reader is; snapshots leave it where
// it stands.
TEST(VdoStreamTest, SteppedClockMovesOnOneStepPerFrameHandedOut) {
  HostCamera camera;
  std::string scene = write_scene(camera, "10");
  camera.write_conf("[video]\ntimeout-ms=100\nstart-time=3\nframe-step=0.25\nsource=scene:" +
                    scene);
  StreamHandle s{start_stream(320, 180, 0)};
  ASSERT_NE(s.stream, nullptr);
  // The clock's reading after the stream has started is the base for all later checks; it may
  // already be past the configured 3 s. With a base of 3, the four frames are expected at 3, 3.25,
  // 3.5 and 3.75, and the clock ends at 4.
  const double first = vdo_host::clock_seconds();
  EXPECT_GE(first, 3.0);
  GError* error = nullptr;
  for (int i = 0; i < 4; ++i) {
    const double expected = first + 0.25 * i;
    EXPECT_DOUBLE_EQ(vdo_host::clock_seconds(), expected) << i;
    std::vector<unsigned char> bgr;
    int w = 0, h = 0;
    std::string why;
    // A snapshot is taken between two readings of the clock to show that it does not use up a
    // step.
    ASSERT_TRUE(vdo_host::snapshot_bgr(64, 36, &bgr, &w, &h, &why)) << why;
    EXPECT_DOUBLE_EQ(vdo_host::clock_seconds(), expected) << i;
    VdoBuffer* b = vdo_stream_get_buffer(s.stream, &error);
    ASSERT_NE(b, nullptr) << (error ? error->message : "");
    // The frame carries the time from before the step it causes, in microseconds: 3.25 s becomes
    // 3250000. Rounding keeps a product just below a whole number from being cut to the one
    // before.
    EXPECT_EQ(vdo_buffer_get_timestamp(b), static_cast<gint64>(std::llround(expected * 1e6)));
    ASSERT_TRUE(vdo_stream_buffer_unref(s.stream, &b, &error));
  }
  EXPECT_DOUBLE_EQ(vdo_host::clock_seconds(), first + 1.0);
}

// An armed fault fails one get and is then spent: the following get on the same stream succeeds
// without arming or resetting anything.
TEST(VdoStreamTest, FaultPointMakesAGetYieldNoFrame) {
  // With the clock standing still, a get repeats the current picture, so the second one does not
  // depend on a new frame falling due.
  HostCamera camera("[video]\ntime-scale=0");
  StreamHandle s{start_stream(320, 180, 0)};
  ASSERT_NE(s.stream, nullptr);
  hostcam::fault_arm("vdo.get_buffer");
  GError* error = nullptr;
  EXPECT_EQ(vdo_stream_get_buffer(s.stream, &error), nullptr);
  ASSERT_NE(error, nullptr);
  g_clear_error(&error);
  VdoBuffer* next = vdo_stream_get_buffer(s.stream, &error);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(vdo_stream_buffer_unref(s.stream, &next, &error));
}

// The stream's picture (through NV12) and the snapshot agree, and both show
// the scene's person with the foot where the scene says, upright in both
// orientations.
TEST(VdoSceneTest, StreamAndSnapshotShowThePersonAtTheSceneFoot) {
  for (const char* orientation : {"landscape", "portrait"}) {
    HostCamera camera;
    std::string scene = write_scene(camera);
    camera.write_conf(std::string("[video]\ntime-scale=0\nsource=scene:") + scene +
                      "\norientation=" + orientation);
    bool portrait = std::string(orientation) == "portrait";
    // The portrait camera needs rotation 90 for an upright picture, which makes the frame 360 x
    // 640. The checks below therefore take their size from the frame and not from the request.
    StreamHandle s{start_stream(640, 360, portrait ? 90 : 0)};
    ASSERT_NE(s.stream, nullptr);
    GError* error = nullptr;
    VdoBuffer* buffer = vdo_stream_get_buffer(s.stream, &error);
    ASSERT_NE(buffer, nullptr);
    // The picture is converted while the buffer is still held.
    cv::Mat frame = nv12_to_bgr(buffer);
    ASSERT_TRUE(vdo_stream_buffer_unref(s.stream, &buffer, &error));

    cv::Mat snap;
    std::string why;
    ASSERT_TRUE(vdo_host::snapshot(frame.cols, frame.rows, &snap, &why)) << why;
    ASSERT_EQ(snap.size(), frame.size());
    cv::Mat diff;
    cv::absdiff(snap, frame, diff);
    cv::Scalar mean = cv::mean(diff);
    // The sum of the three channels' mean differences, so 6 allows about 2 levels per channel.
    // Exact equality is out of reach because NV12 stores colour at half the resolution.
    EXPECT_LT(mean[0] + mean[1] + mean[2], 6.0) << orientation;

    std::vector<vdo_host::SceneFoot> feet;
    // Passing the frame's size yields the foot in that frame's pixels. The person stands still, so
    // the time 0 fits whatever moment the stream shows.
    ASSERT_TRUE(vdo_host::scene_feet(scene, 0, frame.cols, frame.rows, &feet, &why)) << why;
    ASSERT_EQ(feet.size(), 1u);
    // Just above the foot: red; just below: background grey.
    cv::Vec3b above = frame.at<cv::Vec3b>(int(feet[0].y) - 3, int(feet[0].x));
    // Three pixels away from the foot keeps both samples clear of the edge, where the halved
    // colour resolution mixes person and floor.
    cv::Vec3b below = frame.at<cv::Vec3b>(int(feet[0].y) + 3, int(feet[0].x));
    // OpenCV orders the channels blue, green, red, so index 2 is red and index 0 is blue.
    EXPECT_GT(above[2], 200) << orientation;
    EXPECT_LT(above[0], 60) << orientation;
    // Grey has equal channels, so a small gap between red and blue shows that the person's red has
    // ended.
    EXPECT_LT(std::abs(int(below[2]) - int(below[0])), 20) << orientation;
    // Upright: the red block is taller than wide.
    cv::Mat red;
    // The bounds are in blue, green, red order as well: strong red with little of the other two.
    // They are loose enough for the shades that the colour conversion produces.
    cv::inRange(frame, cv::Scalar(0, 0, 150), cv::Scalar(80, 80, 255), red);
    cv::Rect box = cv::boundingRect(red);
    EXPECT_GT(box.height, box.width) << orientation;
    EXPECT_NEAR(box.x + box.width / 2.0, feet[0].x, 2.0) << orientation;
    // y + height is the first row below the block, which should meet the foot; a picture upside
    // down would put the foot at box.y instead.
    EXPECT_NEAR(box.y + box.height, feet[0].y, 2.0) << orientation;
  }
}

// A person in the scene from enter to leave only (drawing places the same
// people); leave before enter is refused.
TEST(VdoSceneTest, PeopleEnterAndLeave) {
  HostCamera camera;
  std::string scene = write_scene(camera, "10", R"([scene]
points=0,0 400,0 0,400 400,400
rectangle=4x4
[person:a]
path=0:100,100
[person:b]
path=0:200,200
enter=5
leave=12.5
)");
  // The times sit on both sides of each limit: b is present at exactly 5 but gone at exactly 12.5,
  // so enter is inclusive and leave is exclusive. Person a has neither key and is present
  // throughout.
  struct Case {
    double t;
    std::vector<std::string> names;
  } cases[] = {{0, {"a"}}, {4.9, {"a"}}, {5, {"a", "b"}}, {12.4, {"a", "b"}}, {12.5, {"a"}}};
  for (const Case& c : cases) {
    std::vector<vdo_host::SceneFoot> feet;
    std::string why;
    ASSERT_TRUE(vdo_host::scene_feet(scene, c.t, 0, 0, &feet, &why)) << why;
    std::vector<std::string> names;
    for (const auto& f : feet) names.push_back(f.name);
    // Comparing the vectors also checks the order, which is that of the scene file.
    EXPECT_EQ(names, c.names) << c.t;
  }
  // This overwrites the file that was just read successfully under the same path, so the refusal
  // also shows that a changed scene is read again.
  std::string bad = write_scene(camera, "10", R"([scene]
points=0,0 400,0 0,400 400,400
rectangle=4x4
[person:a]
path=0:100,100
enter=8
leave=3
)");
  std::vector<vdo_host::SceneFoot> feet;
  std::string why;
  EXPECT_FALSE(vdo_host::scene_feet(bad, 0, 0, 0, &feet, &why));
  EXPECT_NE(why.find("person:a: leave must follow enter"), std::string::npos) << why;
}

TEST(VdoSceneTest, TimedWaypointsInterpolateAndLoop) {
  HostCamera camera;
  std::string scene = write_scene(camera, "10", R"([scene]
points=0,0 400,0 0,400 400,400
rectangle=4x4
[person:a]
path=0:0,0 10:100,0 20:100,200
[person:b]
path=0:0,0 4:400,0
loop=true
)");
  // Person a walks 100 cm in the first 10 s, so is at 50 at t = 5, halfway down the second leg at
  // t = 15, and stays at the last waypoint at t = 30. Person b repeats a 4 s path of 400 cm: t = 5
  // is 1 s into a round (100), t = 15 is 3 s (300) and t = 30 is 2 s (200).
  struct Case {
    double t;
    double ax, ay, bx;
  } cases[] = {{0, 0, 0, 0}, {5, 50, 0, 100}, {15, 100, 100, 300}, {30, 100, 200, 200}};
  for (const Case& c : cases) {
    std::vector<vdo_host::SceneFoot> feet;
    std::string why;
    // A size of 0 x 0 leaves the feet in the scene's own pixels, unscaled.
    ASSERT_TRUE(vdo_host::scene_feet(scene, c.t, 0, 0, &feet, &why)) << why;
    ASSERT_EQ(feet.size(), 2u);
    EXPECT_NEAR(feet[0].ground_x_cm, c.ax, 1e-9) << c.t;
    EXPECT_NEAR(feet[0].ground_y_cm, c.ay, 1e-9) << c.t;
    EXPECT_NEAR(feet[1].ground_x_cm, c.bx, 1e-9) << c.t;
    // 1 px per cm: the picture position equals the ground position.
    EXPECT_NEAR(feet[0].x, c.ax, 1e-6);
  }
}

TEST(VdoSceneTest, BadScenesAreRefusedWithTheReason) {
  HostCamera camera;
  // Each body breaks one rule: no points, no rectangle, a waypoint at 1 s after one at 5 s, and a
  // colour given as a word instead of in # form. The reason is only a fragment of the expected
  // message, so the rest of the wording may change.
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {"[scene]\nrectangle=4x4\n", "points"},
      {"[scene]\npoints=0,0 1,0 0,1 1,1\n", "rectangle"},
      {"[scene]\npoints=0,0 1,0 0,1 1,1\nrectangle=1x1\n[person:x]\npath=5:0,0 1:0,0\n", "go back"},
      {"[scene]\npoints=0,0 1,0 0,1 1,1\nrectangle=1x1\n[person:x]\ncolour=red\npath=0:0,0\n",
       "colour"},
  };
  for (const Case& c : cases) {
    std::string path = write_scene(camera, "10", c.body);
    vdo_host::SceneInfo info;
    std::string why;
    EXPECT_FALSE(vdo_host::scene_info(path, &info, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST(VdoFileTest, PlaysAVideoFileScaledToTheStream) {
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  // The video belongs to a system package that may not be installed, so its absence skips the test
  // instead of failing it.
  if (!g_file_test(video, G_FILE_TEST_EXISTS)) GTEST_SKIP() << "no " << video;
  HostCamera camera(std::string("[video]\ntime-scale=0\nsource=file:") + video);
  StreamHandle s{start_stream(640, 360, 0)};
  ASSERT_NE(s.stream, nullptr);
  GError* error = nullptr;
  VdoBuffer* buffer = vdo_stream_get_buffer(s.stream, &error);
  ASSERT_NE(buffer, nullptr) << error->message;
  cv::Mat frame = nv12_to_bgr(buffer);
  cv::Scalar mean = cv::mean(frame);
  EXPECT_GT(mean[0] + mean[1] + mean[2], 60.0);  // a real picture, not black
  EXPECT_TRUE(vdo_stream_buffer_unref(s.stream, &buffer, &error));
  double fps = 0;
  std::string why;
  ASSERT_TRUE(vdo_host::source_rate(&fps, &why));
  EXPECT_NEAR(fps, 10.0, 0.5);

  // Far beyond the end of the file: the video has looped.
  camera.write_conf(std::string("[video]\ntime-scale=0\nstart-time=1000\nsource=file:") + video);
  StreamHandle later{start_stream(640, 360, 0)};
  ASSERT_NE(later.stream, nullptr);
  buffer = vdo_stream_get_buffer(later.stream, &error);
  ASSERT_NE(buffer, nullptr) << error->message;
  // The matrix owns its pixels, so the mean does not depend on when the buffer is given back.
  mean = cv::mean(nv12_to_bgr(buffer));
  EXPECT_GT(mean[0] + mean[1] + mean[2], 60.0);
  EXPECT_TRUE(vdo_stream_buffer_unref(later.stream, &buffer, &error));
}

// A 4:3 video in a 16:9 stream, and in the 9:16 stream of a camera mounted
// in portrait, keeps square pixels as a camera crops its sensor: the stream
// shows the centred window of the stream's aspect, scaled; a snapshot of no
// given size is that same picture at the stream's size.
TEST(VdoFileTest, AVideoOfAnotherAspectIsCroppedCentredNotSqueezed) {
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!g_file_test(video, G_FILE_TEST_EXISTS)) GTEST_SKIP() << "no " << video;
  cv::VideoCapture capture(video);
  cv::Mat source;
  // The first frame is the reference picture, so the stream has to stand at the start of the file;
  // time-scale=0 without a start-time keeps it there.
  capture >> source;
  // The windows below are worked out for this size. For 16:9 the height is 768 x 9 / 16 = 432,
  // with (576 - 432) / 2 = 72 rows cut at the top; for 9:16 the width is 576 x 9 / 16 = 324, with
  // (768 - 324) / 2 = 222 columns cut at the left.
  ASSERT_EQ(source.size(), cv::Size(768, 576));
  struct Case {
    const char* orientation;
    guint32 rotation;
    cv::Rect window;  // of the 768 x 576 frame
    cv::Size upright;
  } cases[] = {
      {"landscape", 0, cv::Rect(0, 72, 768, 432), cv::Size(640, 360)},
      {"portrait", 90, cv::Rect(222, 0, 324, 576), cv::Size(360, 640)},
  };
  // Adds up the mean absolute differences of the three channels. Both pictures must have the same
  // size, which is why the sizes are asserted first.
  auto mean_difference = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Scalar m = cv::mean(diff);
    return m[0] + m[1] + m[2];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    HostCamera camera(std::string("[video]\ntime-scale=0\nsource=file:") + video +
                      "\norientation=" + c.orientation);
    cv::Mat before;
    std::string why;
    // Taken before any stream is opened, because a size of 0 x 0 means the source's size now and
    // the stream's size afterwards.
    ASSERT_TRUE(vdo_host::snapshot(0, 0, &before, &why)) << why;
    StreamHandle s{start_stream(640, 360, c.rotation)};
    ASSERT_NE(s.stream, nullptr);
    GError* error = nullptr;
    VdoBuffer* buffer = vdo_stream_get_buffer(s.stream, &error);
    ASSERT_NE(buffer, nullptr) << (error ? error->message : "");
    cv::Mat frame = nv12_to_bgr(buffer);
    ASSERT_TRUE(vdo_stream_buffer_unref(s.stream, &buffer, &error));
    ASSERT_EQ(frame.size(), c.upright);

    cv::Mat cropped, squeezed;
    cv::resize(source(c.window), cropped, c.upright, 0, 0, cv::INTER_AREA);
    cv::resize(source, squeezed, c.upright, 0, 0, cv::INTER_AREA);
    const double to_cropped = mean_difference(frame, cropped);
    EXPECT_LT(to_cropped, 6.0);
    // A relative limit: the frame must be clearly closer to the cropped picture than to the
    // squeezed one, so the test cannot pass merely because the two references look alike.
    EXPECT_GT(mean_difference(frame, squeezed), 4 * to_cropped);

    cv::Mat snap;
    ASSERT_TRUE(vdo_host::snapshot(0, 0, &snap, &why)) << why;
    ASSERT_EQ(snap.size(), c.upright);
    EXPECT_LT(mean_difference(snap, frame), 6.0);
    // Before the first stream, a snapshot shows the source as it is.
    EXPECT_EQ(before.size(), cv::Size(768, 576));
  }
}

// The stream converts a source frame once: while the clock stands still every
// get hands out the same picture, and once the clock moves to another frame
// the next get shows it (a scene at time-scale 0 is drawn at the clock's
// time, so a move inside one frame period shows too).
TEST(VdoFileTest, AnUnchangedFrameIsHandedOutAgainAndAChangedOneIsNew) {
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!g_file_test(video, G_FILE_TEST_EXISTS)) GTEST_SKIP() << "no " << video;
  HostCamera camera(std::string("[video]\ntime-scale=0\nsource=file:") + video);
  StreamHandle s{start_stream(640, 360, 0)};
  ASSERT_NE(s.stream, nullptr);
  // Fetches the next frame as raw NV12 bytes, which allows an exact comparison without a colour
  // conversion. It refers to s itself, so it reads from whichever stream s holds at the time of
  // the call. A failed get is recorded and gives an empty matrix, which the callers check for.
  auto next_picture = [&]() {
    GError* error = nullptr;
    VdoBuffer* buffer = vdo_stream_get_buffer(s.stream, &error);
    EXPECT_NE(buffer, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (buffer == nullptr) return cv::Mat();
    cv::Mat nv12(360 * 3 / 2, 640, CV_8UC1, vdo_buffer_get_data(buffer));
    // The matrix above only wraps the buffer's memory, so the bytes are cloned before the buffer
    // is given back.
    cv::Mat copy = nv12.clone();
    EXPECT_TRUE(vdo_stream_buffer_unref(s.stream, &buffer, nullptr));
    return copy;
  };
  cv::Mat first = next_picture(), again = next_picture();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(again.empty());
  // The largest difference of any byte is 0, so the two pictures are identical.
  EXPECT_EQ(cv::norm(first, again, cv::NORM_INF), 0.0);

  // Two seconds on: walkers have moved.
  camera.write_conf(std::string("[video]\ntime-scale=0\nstart-time=2\nsource=file:") + video);
  // The same stream is still open: it follows the rewritten configuration without a restart.
  cv::Mat later = next_picture();
  ASSERT_FALSE(later.empty());
  // The summed difference divided by the number of bytes, so the pictures must differ by more than
  // one level on average; a few changed pixels are not enough.
  EXPECT_GT(cv::norm(first, later, cv::NORM_L1) / first.total(), 1.0);

  // A scene at time-scale 0: 0.05 s is inside one frame period at 10 fps, but
  // the walking person is drawn where she is at that time.
  const std::string scene = write_scene(camera, "10", R"([scene]
size=1600x900
fps=10
points=500,300 1100,300 300,800 1300,800
rectangle=4x4
grid=0
[person:red]
colour=#ff0000
path=0:0,200 2:400,200
)");
  camera.write_conf("[video]\ntime-scale=0\nstart-time=1\nsource=scene:" + scene);
  StreamHandle walk{start_stream(640, 360, 0)};
  ASSERT_NE(walk.stream, nullptr);
  s.stream = walk.stream;
  walk.stream = nullptr;
  cv::Mat at_one = next_picture();
  camera.write_conf("[video]\ntime-scale=0\nstart-time=1.05\nsource=scene:" + scene);
  // The person covers 400 cm in 2 s, so she stands at 200 cm at 1 s and at 210 cm at 1.05 s,
  // although both times fall in the frame period from 1.0 to 1.1 s.
  cv::Mat at_one_and_a_bit = next_picture();
  ASSERT_FALSE(at_one.empty());
  ASSERT_FALSE(at_one_and_a_bit.empty());
  // A single differing byte is enough here, because a 10 cm move changes only a small part of the
  // picture and would hardly show in an average.
  EXPECT_GT(cv::norm(at_one, at_one_and_a_bit, cv::NORM_INF), 0.0);
}

}  // namespace
