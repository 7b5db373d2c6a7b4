// The person detector: stream choice, set-up and its failures, the frame
// step on synthetic scenes, and the filters and decoding of the boxes.
#include <glib.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>
#include <vdo-host.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "host_fixture.h"
#include "location_controller_larod.h"

namespace {

using hostcam::LogLine;

// A 6 m x 4 m floor seen from the front; three people inside the part a
// square model sees, and a small dog that is too small to be a person.
const char* kLandscapeScene = R"([scene]
size=1920x1080
points=560,420 1360,420 260,1000 1660,1000
rectangle=6x4
[person:red]
colour=#e02020
path=0:150,200
[person:blue]
colour=#2040e0
path=0:300,100
[person:green]
colour=#20c040
path=0:420,330
[person:dog]
colour=#e0e020
width=30
height=30
path=0:250,300
)";

// A portrait picture: a 4 m x 4 m floor, two people in the middle rows.
const char* kPortraitScene = R"([scene]
size=1080x1920
points=290,700 790,700 90,1400 990,1400
rectangle=4x4
[person:red]
colour=#e02020
path=0:100,100
[person:blue]
colour=#2040e0
path=0:300,250
)";

// Each test gets a package folder of its own, filled with model files that name the blob back-end,
// and a camera whose settings live under a directory of its own. A test changes those settings
// through configure before it calls init, because set-up is what picks the stream size and opens
// the model.
class DetectorTest : public ::testing::Test {
 protected:
  // The process id in the application name keeps test binaries that run side by side out of each
  // other's folders. Tests within one process reuse the same name one after the other, which is
  // why the destructor must remove the folder. The path is joined without a separator, so
  // SDM_PACKAGES_DIR has to end in a slash. The last step writes a valid default configuration, so
  // a test that needs nothing special can go straight to init.
  DetectorTest() {
    app_ = "sdm-detector-test-" + std::to_string(getpid());
    package_ = std::string(SDM_PACKAGES_DIR) + app_;
    g_mkdir_with_parents(package_.c_str(), 0755);
    write_model("blob.model", "[model]\nbackend=blob\n");
    write_model("blob-480x270.model", "[model]\nbackend=blob\ninput-width=480\ninput-height=270\n");
    write_model("blob-270x480.model", "[model]\nbackend=blob\ninput-width=270\ninput-height=480\n");
    configure("");
  }
  ~DetectorTest() override {
    // The quotes keep the path one word for the shell. ADD_FAILURE is used because it records the
    // failure without returning, so it works in a destructor.
    std::string cmd = "rm -rf '" + package_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << package_;
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // detector opens the model. Writing a name that exists replaces its content.
  void write_model(const std::string& name, const std::string& text) {
    std::ofstream(package_ + "/" + name) << text;
  }
  // The file name is fixed, so a second call in a test replaces the earlier scene and the returned
  // path stays the same.
  std::string write_scene(const char* text) {
    std::string path = camera_.dir + "/scene.ini";
    std::ofstream(path) << text;
    return path;
  }
  // [video] keys on top of a frozen clock and the landscape scene.
  void configure(const std::string& video, const char* scene = kLandscapeScene) {
    // The path is kept in scene_ so that tests can later ask scene_feet for the true positions in
    // the very scene the camera renders. The extra keys come last in the text, so they still
    // belong to the [video] section. With the clock frozen by time-scale=0, each frame shows the
    // scene as it is at time 0.
    scene_ = write_scene(scene);
    camera_.write_conf("[video]\ntime-scale=0\nsource=scene:" + scene_ + "\n" + video);
  }

  // The width and height are the landscape size of the model, also for a portrait run: 480 and 270
  // with portrait set end up as a model of 270 x 480. The fixed 500 is the iteration time, which
  // the set-up test reads back.
  bool init(location_controller_larod& c, const std::string& model = "blob.model", int w = 300,
            int h = 300, larodChip chip = LAROD_CHIP_CPU, bool portrait = false) {
    return c.init_larod(app_, model, "labels.txt", w, h, chip, 500, portrait);
  }

  // The camera is declared first so that it exists before the constructor body writes scenes and
  // settings into its directory, and it is destroyed last.
  HostCamera camera_;
  std::string app_, package_, scene_;
};

// Joins the captured lines into one string for failure messages. The bar shows where one message
// ends, since some messages end in a newline and others do not.
std::string dump(const std::vector<LogLine>& lines) {
  std::string text;
  for (const LogLine& l : lines)
    text += std::string(hostcam::priority_name(l.priority)) + " " + l.message + "|";
  return text;
}

// ---- stream resolution choice ------------------------------------------------

struct ChoiceCase {
  // A comma-separated list that goes unchanged into the camera's settings. The value "none" stands
  // for a camera that offers no sizes.
  const char* resolutions;
  unsigned req_w, req_h;
  // The size expected back. When no candidate is listed it equals the requested size.
  unsigned w, h;
  std::vector<const char*> possible;  // logged candidates, in order
};
// googletest calls this to print the parameter, so a failing case shows its resolution list
// instead of raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.resolutions;
}

class ResolutionChoiceTest : public DetectorTest,
                             public ::testing::WithParamInterface<ChoiceCase> {};

// Calls choose_resolution directly, without init, so no model or stream takes part. The log is
// checked as closely as the result: one line for each candidate in the camera's order, then one
// line with the decision.
TEST_P(ResolutionChoiceTest, PicksTheSmallestWideEnoughSixteenByNine) {
  const ChoiceCase& c = GetParam();
  configure(std::string("resolutions=") + c.resolutions);
  location_controller_larod detector;
  unsigned w = 0, h = 0;
  hostcam::log_capture_begin();
  ASSERT_TRUE(detector.choose_resolution(c.req_w, c.req_h, &w, &h));
  auto lines = hostcam::log_capture_end();
  EXPECT_EQ(w, c.w);
  EXPECT_EQ(h, c.h);
  // The extra one is the closing line with the decision. This has to be an ASSERT, because the
  // loop below indexes lines by the expected count.
  ASSERT_EQ(lines.size(), c.possible.size() + 1) << dump(lines);
  for (size_t i = 0; i < c.possible.size(); ++i) {
    EXPECT_EQ(lines[i].priority, LOG_INFO);
    EXPECT_EQ(lines[i].message,
              std::string("choose_resolution: Possible stream w/h=") + c.possible[i] + ".\n");
  }
  const LogLine& last = lines.back();
  // Finding no candidate is not an error: the call still returns true and hands back the requested
  // size, with a warning in the log.
  if (c.possible.empty()) {
    EXPECT_EQ(last.priority, LOG_WARNING);
    EXPECT_EQ(last.message,
              "choose_resolution: VDO channel info contains no reslution info. Fallback to "
              "client-requested stream resolution.");
  } else {
    EXPECT_EQ(last.priority, LOG_INFO);
    EXPECT_EQ(last.message, "choose_resolution: We select stream w/h=" + std::to_string(c.w) +
                                " x " + std::to_string(c.h) + " based on VDO channel info.\n");
  }
}

// A candidate must be big enough in both directions: for 300 x 300, 320 x 180 is wide enough but
// too low, so 640 x 360 wins. An exact match counts, as 480 x 270 shows, and the order of the list
// does not decide the choice. The shape is matched with some tolerance: 1332 x 720 has a ratio of
// 1.85 against 1.78 for 16:9 and passes, while 1280 x 800 with 1.6 is rejected. A size listed
// twice is logged twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolutionChoiceTest,
    ::testing::Values(ChoiceCase{"320x180,640x360,1280x720,1920x1080",
                                 300,
                                 300,
                                 640,
                                 360,
                                 {"640 x 360", "1280 x 720", "1920 x 1080"}},
                      ChoiceCase{"1920x1080,480x270,640x360",
                                 480,
                                 270,
                                 480,
                                 270,
                                 {"1920 x 1080", "480 x 270", "640 x 360"}},
                      ChoiceCase{"800x600,1024x768", 300, 300, 300, 300, {}},
                      ChoiceCase{"none", 300, 300, 300, 300, {}},
                      ChoiceCase{
                          "1280x720,1280x720", 300, 300, 1280, 720, {"1280 x 720", "1280 x 720"}},
                      ChoiceCase{"1280x800,1332x720", 300, 300, 1332, 720, {"1332 x 720"}}));

// ---- set-up ---------------------------------------------------------------------

TEST_F(DetectorTest, SetsUpStreamModelAndTensorFilesInBothOrientations) {
  // Stream and model sizes are those expected after set-up, so in the portrait rows they are
  // turned: the choice 640 x 360 becomes 360 x 640. A square model keeps its size.
  struct Case {
    bool portrait;
    const char* model;
    int w, h;  // landscape model size
    unsigned stream_w, stream_h;
    int model_w, model_h;
  } cases[] = {
      {false, "blob.model", 300, 300, 640, 360, 300, 300},
      {true, "blob.model", 300, 300, 360, 640, 300, 300},
      {false, "blob-480x270.model", 480, 270, 480, 270, 480, 270},
      {true, "blob-270x480.model", 480, 270, 270, 480, 270, 480},
  };
  for (const Case& c : cases) {
    // The list holds sizes that must be passed over. For 300 x 300 both 320 x 180 and 480 x 270
    // are too low, which leaves 640 x 360; for 480 x 270 the exact size is the smallest that fits.
    configure(std::string("resolutions=320x180,480x270,640x360,1280x720\norientation=") +
              (c.portrait ? "portrait" : "landscape"));
    // Declared inside the loop so that the detector of one case has released its stream and tensor
    // files before the next case changes the camera's settings.
    location_controller_larod detector;
    hostcam::log_capture_begin();
    // The capture is still running if this fails, so the message reads the lines gathered so far
    // instead of ending the capture.
    ASSERT_TRUE(init(detector, c.model, c.w, c.h, LAROD_CHIP_TPU, c.portrait))
        << dump(hostcam::log_captured());
    auto lines = hostcam::log_capture_end();
    EXPECT_EQ(detector.m_StreamWidth, c.stream_w);
    EXPECT_EQ(detector.m_StreamHeight, c.stream_h);
    EXPECT_EQ(detector.get_stream_width(), int(c.stream_w));
    EXPECT_EQ(detector.m_ModelWidth, c.model_w);
    EXPECT_EQ(detector.m_ModelHeight, c.model_h);
    EXPECT_EQ(detector.m_ModelPath, std::string(SDM_PACKAGES_DIR) + app_ + "/" + c.model);
    // The folder the HTTP server and the parameter store read the package from.
    EXPECT_EQ(detector.m_ModelPath, hostcam::package_dir(app_) + "/" + c.model);
    EXPECT_TRUE(detector.get_is_TPU());
    EXPECT_EQ(detector.get_iteration_time(), 500);
    // Three bytes for each pixel of the turned model size: 300 x 300 gives 270000 and 480 x 270
    // gives 388800.
    EXPECT_EQ(detector.m_LarodInputFile->m_filesize, c.model_w * c.model_h * 3);
    // The sizes allow for 25 detections: four floats each make 400 bytes of locations, and one
    // float each makes 100 bytes of classes and 100 of scores.
    EXPECT_EQ(detector.m_LarodOutputLocationsFile->m_filesize, 400);
    EXPECT_EQ(detector.m_LarodOutputClassesFile->m_filesize, 100);
    EXPECT_EQ(detector.m_LarodOutputScoresFile->m_filesize, 100);
    EXPECT_EQ(detector.m_LarodOutputNumDetectionsFile->m_filesize, 1);
    // A match of rfind at position 0 means that the name starts with this text. The rest of the
    // name varies from file to file.
    EXPECT_EQ(detector.m_LarodInputFile->m_filename.rfind("/tmp/larod.in.test-", 0), 0u);
    // The scores are read straight from the mapped file that is bound to the output tensor. What
    // the filters write there therefore replaces the model's own values.
    EXPECT_EQ(static_cast<void*>(detector.m_OutputScores),
              detector.m_LarodOutputScoresFile->getBuffer());
    // The stream is requested in landscape and turned in portrait.
    std::string starting = "Starting stream: VDO_FORMAT_YUV, " +
                           std::to_string(c.portrait ? c.stream_h : c.stream_w) + "x" +
                           std::to_string(c.portrait ? c.stream_w : c.stream_h) + ", rotation " +
                           (c.portrait ? "90" : "0") + ", 10 fps\n";
    // Searches all lines instead of a fixed position, because other set-up steps log before and
    // after the stream starts.
    bool found = false;
    for (const LogLine& l : lines) found = found || l.message == starting;
    EXPECT_TRUE(found) << starting << dump(lines);
    EXPECT_EQ(lines.back().message, "Start fetching video frames from VDO");
  }
}

// One way for set-up to fail: either a fault injected into a library call, or an input that set-up
// itself must refuse. Each row names the last log line to expect, which shows how far set-up got.
struct FailureCase {
  const char* name;
  // The part after the @ is the number of the call that fails first, so "larod.set_tensor_fd@4"
  // lets three calls through. An empty string injects nothing, and the row then relies on its chip
  // or model to fail.
  const char* fault;  // "point" or "point@first"
  larodChip chip;
  const char* model;       // model file name passed to init_larod
  const char* model_text;  // written as that file when not null
  int priority;
  std::string message;  // the last line logged (the step before, when it logs none)
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class SetupFailureTest : public DetectorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetupFailureTest, EndsWithFalseAfterItsLogLine) {
  // The steps before the failure also log, so the test looks at the last line alone.
  const FailureCase& c = GetParam();
  if (c.model_text != nullptr) write_model(c.model, c.model_text);
  std::string message = c.message;
  // The package folder contains the process id and is not known when the table is built. The rows
  // therefore carry the mark <pkg>, five characters long, which is replaced here.
  size_t at = message.find("<pkg>");
  if (at != std::string::npos) message.replace(at, 5, package_);
  location_controller_larod detector;
  if (c.fault[0] != '\0') {
    std::string point = c.fault;
    int first = 1;
    if (point.find('@') != std::string::npos) {
      // The number must be read before the next line cuts it off. For "larod.set_tensor_fd@2" this
      // gives first = 2 and then the point "larod.set_tensor_fd".
      first = std::stoi(point.substr(point.find('@') + 1));
      point = point.substr(0, point.find('@'));
    }
    hostcam::fault_arm(point, first, 1);
  }
  hostcam::log_capture_begin();
  EXPECT_FALSE(init(detector, c.model, 300, 300, c.chip));
  auto lines = hostcam::log_capture_end();
  // Calling back() on an empty vector is undefined, so the test has to stop here when nothing was
  // logged.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().priority, c.priority) << dump(lines);
  EXPECT_EQ(lines.back().message, message) << dump(lines);
}

// A typed null pointer with a name, which keeps the rows below readable: such a row writes no
// model file of its own.
const char* kNoFile = nullptr;

// The rows follow the order of set-up: stream, model file, connection and chip, model, input
// tensor, output tensors, request. Set-up binds the input tensor with the first
// larod.set_tensor_fd call and the outputs after it, so the tensor number in a message is the call
// number less two: call 2 fails on locations (0), call 4 on scores (2) and call 5 on the count
// (3). A change in the order of these bindings shows up here as a different message.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailureTest,
    ::testing::Values(
        FailureCase{"ChannelMissing", "vdo.channel_get", LAROD_CHIP_CPU, "blob.model", kNoFile,
                    LOG_ERR, "init_larod: Failed choosing stream resolution"},
        FailureCase{"ResolutionsMissing", "vdo.get_resolutions", LAROD_CHIP_CPU, "blob.model",
                    kNoFile, LOG_ERR, "init_larod: Failed choosing stream resolution"},
        FailureCase{"StreamNotCreated", "vdo.stream_new", LAROD_CHIP_CPU, "blob.model", kNoFile,
                    LOG_INFO,
                    "choose_resolution: We select stream w/h=640 x 360 based on VDO channel "
                    "info.\n"},
        FailureCase{"StreamNotStarted", "vdo.start", LAROD_CHIP_CPU, "blob.model", kNoFile,
                    LOG_INFO, "Starting stream: VDO_FORMAT_YUV, 640x360, rotation 0, 10 fps\n"},
        FailureCase{"ModelMissing", "", LAROD_CHIP_CPU, "missing.model", kNoFile, LOG_INFO,
                    "Unable to open model file <pkg>/missing.model: No such file or directory"},
        FailureCase{"NameWithDirectory", "", LAROD_CHIP_CPU, "../blob.model", kNoFile, LOG_ERR,
                    "init_larod: Refusing model file name '../blob.model': it must be a file "
                    "name without directory"},
        FailureCase{"NameWithSlash", "", LAROD_CHIP_CPU, "/etc/passwd", kNoFile, LOG_ERR,
                    "init_larod: Refusing model file name '/etc/passwd': it must be a file "
                    "name without directory"},
        FailureCase{"NameDotDot", "", LAROD_CHIP_CPU, "..", kNoFile, LOG_ERR,
                    "init_larod: Refusing model file name '..': it must be a file name without "
                    "directory"},
        FailureCase{"NoConnection", "larod.connect", LAROD_CHIP_CPU, "blob.model", kNoFile, LOG_ERR,
                    "larod_setup: Could not connect to larod: injected fault larod.connect"},
        FailureCase{"ChipZero", "", LAROD_CHIP_INVALID, "blob.model", kNoFile, LOG_ERR,
                    "Chip type is invalid"},
        FailureCase{"ChipNotOffered", "", static_cast<larodChip>(3), "blob.model", kNoFile, LOG_ERR,
                    "larod_setup: Could not select chip 3: chip 3 is not available (this camera "
                    "offers 2 (CPU) and 4 (TPU))"},
        FailureCase{"ModelNotLoaded", "", LAROD_CHIP_CPU, "odd.model", "[model]\nbackend=nope\n",
                    LOG_INFO, "larod_setup: Unable to load model: unknown back-end \"nope\""},
        FailureCase{"NoInputTensors", "larod.create_inputs", LAROD_CHIP_CPU, "blob.model", kNoFile,
                    LOG_INFO,
                    "Failed retrieving input tensors: injected fault larod.create_inputs"},
        FailureCase{"TwoInputs", "", LAROD_CHIP_CPU, "two.model",
                    "[model]\nbackend=blob\ninputs=2\n", LOG_INFO,
                    "Model has 2 inputs, app only supports 1 input tensor."},
        FailureCase{"InputNotBound", "larod.set_tensor_fd", LAROD_CHIP_CPU, "blob.model", kNoFile,
                    LOG_ERR, "Failed setting input tensor fd: injected fault larod.set_tensor_fd"},
        FailureCase{"NoOutputTensors", "larod.create_outputs", LAROD_CHIP_CPU, "blob.model",
                    kNoFile, LOG_INFO,
                    "Failed retrieving output tensors: injected fault larod.create_outputs"},
        FailureCase{"ThreeOutputs", "", LAROD_CHIP_CPU, "three.model",
                    "[model]\nbackend=blob\noutputs=3\n", LOG_INFO,
                    "Model has 3 outputs, need 4 output tensor."},
        FailureCase{"LocationsNotBound", "larod.set_tensor_fd@2", LAROD_CHIP_CPU, "blob.model",
                    kNoFile, LOG_INFO,
                    "Failed setting locations (0) tensor fd: injected fault larod.set_tensor_fd"},
        FailureCase{"ScoresNotBound", "larod.set_tensor_fd@4", LAROD_CHIP_CPU, "blob.model",
                    kNoFile, LOG_INFO,
                    "Failed setting scores (2) tensor fd: injected fault larod.set_tensor_fd"},
        FailureCase{"CountNotBound", "larod.set_tensor_fd@5", LAROD_CHIP_CPU, "blob.model", kNoFile,
                    LOG_INFO,
                    "Failed setting Num of Detections (3) tensor fd: injected fault "
                    "larod.set_tensor_fd"},
        FailureCase{"NoRequest", "larod.create_request", LAROD_CHIP_CPU, "blob.model", kNoFile,
                    LOG_INFO,
                    "Failed creating inference request: injected fault larod.create_request"}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// A refused chip must leave no half-open state. The null connection also tells the destructor that
// there is nothing left to close.
TEST_F(DetectorTest, ChipZeroOpensAndClosesTheConnectionAndLoadsNoModel) {
  location_controller_larod detector;
  EXPECT_FALSE(init(detector, "blob.model", 300, 300, LAROD_CHIP_INVALID));
  EXPECT_EQ(detector.m_LarodConn, nullptr);
  EXPECT_EQ(detector.m_LarodModel, nullptr);
  EXPECT_FALSE(detector.get_is_TPU());
}

// The tensor files are created before the model's tensors are counted, so this failure leaves a
// detector with files but no request. The destructor has to cope with that state, and it runs here
// at the end of the test.
TEST_F(DetectorTest, TwoInputModelIsRefusedAfterTheTensorFilesExist) {
  write_model("two.model", "[model]\nbackend=blob\ninputs=2\n");
  location_controller_larod detector;
  EXPECT_FALSE(init(detector, "two.model"));
  EXPECT_NE(detector.m_LarodOutputNumDetectionsFile, nullptr);
  EXPECT_EQ(detector.m_LarodNumInputs, 2u);
}

// Destruction logs a model that cannot be deleted and a disconnect that
// fails, and goes on to release everything else.
TEST_F(DetectorTest, DestructionLogsAFailedDeleteAndDisconnectAndGoesOn) {
  // Created with new so that the destructor runs at a chosen moment, between the start and the end
  // of the log capture.
  auto* detector = new location_controller_larod;
  ASSERT_TRUE(init(*detector));
  // Both faults are armed after set-up has succeeded, so they can strike nothing but the clean-up.
  hostcam::fault_arm("larod.delete_model");
  hostcam::fault_arm("larod.disconnect");
  hostcam::log_capture_begin();
  delete detector;
  auto lines = hostcam::log_capture_end();
  // Exactly two lines in this order: the model is deleted while the connection is still open, and
  // a failed delete does not keep the disconnect from being tried.
  ASSERT_EQ(lines.size(), 2u) << dump(lines);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].message, "Failed to delete larod model: injected fault larod.delete_model");
  EXPECT_EQ(lines[1].priority, LOG_ERR);
  EXPECT_EQ(lines[1].message, "Failed to disconnect from larod: injected fault larod.disconnect");
}

// A detector with nothing loaded has nothing to delete or disconnect, so its
// destruction logs nothing: one never set up (a test binary's global when
// the binary only lists its tests), and ones whose set-up ended before a
// model was loaded (chip zero; a failed load, after which set-up
// disconnects).
TEST_F(DetectorTest, DestructionWithoutConnectionOrModelLogsNothing) {
  const struct {
    const char* name;
    // Three meanings: null skips set-up altogether, an empty string runs set-up without a fault,
    // and a name is armed before set-up runs.
    const char* fault;
    larodChip chip;
  } cases[] = {
      {"never set up", nullptr, LAROD_CHIP_CPU},
      {"chip zero", "", LAROD_CHIP_INVALID},
      {"model not loaded", "larod.load_model", LAROD_CHIP_CPU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* detector = new location_controller_larod;
    if (c.fault != nullptr) {
      if (c.fault[0] != '\0') hostcam::fault_arm(c.fault);
      // Set-up logs its own failure, so the capture starts after it and holds just what the
      // destructor writes.
      EXPECT_FALSE(init(*detector, "blob.model", 300, 300, c.chip));
      EXPECT_EQ(detector->m_LarodModel, nullptr);
    }
    hostcam::log_capture_begin();
    delete detector;
    auto lines = hostcam::log_capture_end();
    EXPECT_TRUE(lines.empty()) << dump(lines);
  }
}

// A tensor file that cannot be sized (file-size limit, SIGXFSZ ignored) ends
// set-up with false after the file's own log line instead of an uncaught
// throw.
TEST_F(DetectorTest, TensorFileThatCannotBeCreatedEndsSetUpWithFalse) {
  location_controller_larod detector;
  // Declared outside the block because the results are checked after the limit has been lifted.
  bool ok;
  std::vector<hostcam::LogLine> lines;
  {
    // The limit of 100000 bytes lies below the 270000 that the 300 x 300 x 3 input file needs, so
    // sizing that file fails. The small model and configuration files were written earlier by the
    // fixture. The block ends the limit before anything else runs.
    FileSizeLimit limit(100000);
    hostcam::log_capture_begin();
    ok = init(detector);
    lines = hostcam::log_capture_end();
  }
  EXPECT_FALSE(ok);
  ASSERT_FALSE(lines.empty());
  const std::string prefix =
      "MemoryMappedFile::MemoryMappedFile failed to adjust temporary file /tmp/larod.in.test-";
  const std::string suffix = " to size 270000: File too large";
  const std::string& m = lines.back().message;
  EXPECT_EQ(lines.back().priority, LOG_ERR);
  ASSERT_EQ(m.rfind(prefix, 0), 0u) << dump(lines);
  // The subtraction below is unsigned and would wrap round if the message were shorter than the
  // suffix.
  ASSERT_GT(m.size(), suffix.size());
  EXPECT_EQ(m.substr(m.size() - suffix.size()), suffix);
  // The file keeps its name when sizing fails; tidy it away.
  std::string name = m.substr(prefix.size() - 19, m.size() - suffix.size() - prefix.size() + 19);
  // The name was cut out of the message: it starts 19 characters before the end of the prefix,
  // which is the length of "/tmp/larod.in.test-", and stops where the suffix begins. A result of 0
  // from unlink also proves that the file was there under that name.
  EXPECT_EQ(unlink(name.c_str()), 0) << name;
  // The pointer stays null because the file object was never completed, so the destructor has
  // nothing to release for it.
  EXPECT_EQ(detector.m_LarodInputFile, nullptr);
}

// ---- the frame step on synthetic scenes ----------------------------------------

struct SceneCase {
  const char* name;
  bool portrait;
  const char* model;
  int w, h;  // landscape model size
};
void PrintTo(const SceneCase& c, std::ostream* os) {
  *os << c.name;
}

// Runs the whole path from rendered frame to foot points for square and 16:9 models in both
// orientations.
class FrameStepTest : public DetectorTest, public ::testing::WithParamInterface<SceneCase> {};

// The rendered people are found with their feet within a few pixels of where
// the scene put them; the dog is too small and ends with score 0.01.
TEST_P(FrameStepTest, FindsTheScenesPeopleAtTheirFeet) {
  // The expected feet come from the scene itself and not from fixed numbers, so a scene can be
  // edited without reworking this test.
  const SceneCase& c = GetParam();
  configure(std::string("resolutions=640x360,1280x720\norientation=") +
                (c.portrait ? "portrait" : "landscape"),
            c.portrait ? kPortraitScene : kLandscapeScene);
  location_controller_larod detector;
  ASSERT_TRUE(init(detector, c.model, c.w, c.h, LAROD_CHIP_CPU, c.portrait));
  for (int round = 0; round < 2; ++round) {  // twice: outputs are rewound each time
    ASSERT_EQ(detector.larod_prepare_data_and_do_ai(), 0);
    // A null m_buf means that the step has given its frame back to the stream.
    EXPECT_EQ(detector.m_buf, nullptr);
    t_Polygon feet = detector.get_locations();
    std::vector<vdo_host::SceneFoot> expected;
    std::string why;
    // Positions at time 0, scaled to the stream size, which is also the scale of get_locations.
    // The frozen clock is what makes time 0 right for both rounds.
    ASSERT_TRUE(vdo_host::scene_feet(scene_, 0, int(detector.m_StreamWidth),
                                     int(detector.m_StreamHeight), &expected, &why));
    size_t people = 0;
    for (const auto& e : expected) {
      // The scene lists the dog like the others, but it must not be reported, so it is left out of
      // the expected count as well.
      if (e.name == "dog") continue;
      ++people;
      bool found = false;
      for (const t_XYPoint& f : feet) {
        // Three pixels of tolerance cover the rounding in the scaled picture: with a 300 x 300
        // model on a 360 pixel window, one model pixel already spans 1.2 stream pixels.
        found = found || (std::fabs(f.x - e.x) <= 3.0 && std::fabs(f.y - e.y) <= 3.0);
      }
      EXPECT_TRUE(found) << e.name << " at " << e.x << "," << e.y;
    }
    // Equal counts rule out extra detections, which the search above would not notice.
    EXPECT_EQ(feet.size(), people);
  }
  // The portrait scene has no dog, so it has no suppressed box to count.
  if (!c.portrait) {
    int suppressed = 0;
    // Twelve is the number of detections that the filters look at. Comparing floats for equality
    // works here because the filters store the constant 0.01f itself.
    for (int i = 0; i < 12; ++i) suppressed += detector.m_OutputScores[i] == 0.01f;
    EXPECT_EQ(suppressed, 1);  // the dog
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameStepTest,
    ::testing::Values(SceneCase{"LandscapeSquareModel", false, "blob.model", 300, 300},
                      SceneCase{"LandscapeWideModel", false, "blob-480x270.model", 480, 270},
                      SceneCase{"PortraitSquareModel", true, "blob.model", 300, 300},
                      SceneCase{"PortraitTallModel", true, "blob-270x480.model", 480, 270}),
    [](const ::testing::TestParamInfo<SceneCase>& param_info) { return param_info.param.name; });

// Two people at the far left and right edges of a 16:9 picture, outside the
// centred square. A model of the stream's aspect sees the whole picture and
// finds both at their feet; a square model sees only the centred square and
// finds neither (the crop a model of another aspect gets).
TEST_F(DetectorTest, AWideModelFindsPeopleAtTheSideEdgesThatASquareModelCannotSee) {
  // The floor spans the full width of the picture at its near and far edge, so a person's place
  // across the floor maps evenly to the picture. On the 640 x 360 stream the square model sees x
  // from 140 to 500, and both people stand well outside that.
  const char* kEdgeScene = R"([scene]
size=1920x1080
points=0,400 1920,400 0,1000 1920,1000
rectangle=16x6
[person:left]
colour=#e02020
width=80
height=200
path=0:60,300
[person:right]
colour=#2040e0
width=80
height=200
path=0:1540,300
)";
  struct Case {
    const char* model;
    int w, h;
    size_t feet;
  } cases[] = {{"blob-480x270.model", 480, 270, 2}, {"blob.model", 300, 300, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    configure("resolutions=640x360", kEdgeScene);
    location_controller_larod detector;
    ASSERT_TRUE(init(detector, c.model, c.w, c.h, LAROD_CHIP_CPU, false));
    ASSERT_EQ(detector.larod_prepare_data_and_do_ai(), 0);
    t_Polygon feet = detector.get_locations();
    EXPECT_EQ(feet.size(), c.feet);
    // The square model has nothing to match. That its list is empty was checked just above.
    if (c.feet == 0) continue;
    std::vector<vdo_host::SceneFoot> expected;
    std::string why;
    ASSERT_TRUE(vdo_host::scene_feet(scene_, 0, 640, 360, &expected, &why));
    // The checks below index both entries. They come in the order of the scene file, the left
    // person first.
    ASSERT_EQ(expected.size(), 2u);
    // The floor is 1600 cm wide and fills 640 pixels, so the person at 60 lands near x = 24 and
    // the one at 1540 near x = 616.
    EXPECT_LT(expected[0].x, 30.0);   // within 5 % of the left edge
    EXPECT_GT(expected[1].x, 610.0);  // and of the right edge
    for (const auto& e : expected) {
      bool found = false;
      for (const t_XYPoint& f : feet)
        found = found || (std::fabs(f.x - e.x) <= 3.0 && std::fabs(f.y - e.y) <= 3.0);
      EXPECT_TRUE(found) << e.name << " at " << e.x << "," << e.y;
    }
  }
}

// A failed inference must not cost the stream a frame: the buffer goes back even though the step
// returns 1. The second call at the end shows that the detector can be used again without a new
// set-up.
TEST_F(DetectorTest, FailedInferenceGivesTheFrameBackAndFailsTheStep) {
  location_controller_larod detector;
  ASSERT_TRUE(init(detector));
  hostcam::fault_arm("larod.inference");
  hostcam::log_capture_begin();
  EXPECT_EQ(detector.larod_prepare_data_and_do_ai(), 1);
  auto lines = hostcam::log_capture_end();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().priority, LOG_INFO);
  EXPECT_EQ(lines.back().message, "Unable to run inference on model " + detector.m_ModelPath +
                                      ": injected fault larod.inference (7)");
  EXPECT_EQ(detector.m_buf, nullptr);
  EXPECT_EQ(detector.larod_prepare_data_and_do_ai(), 0);
}

TEST_F(DetectorTest, StreamWithoutFrameFailsTheStepWithoutConverting) {
  location_controller_larod detector;
  ASSERT_TRUE(init(detector));
  auto* input = static_cast<uint8_t*>(detector.m_LarodInputFile->getBuffer());
  // A known pattern fills the whole 300 x 300 x 3 input. If the step converted anything after the
  // missing frame, some byte would differ.
  memset(input, 0x5a, 300 * 300 * 3);
  hostcam::fault_arm("vdo.get_buffer");
  hostcam::log_capture_begin();
  EXPECT_EQ(detector.larod_prepare_data_and_do_ai(), 1);
  auto lines = hostcam::log_capture_end();
  ASSERT_EQ(lines.size(), 1u) << dump(lines);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].message,
            "larod_prepare_data_and_do_ai: Failed vdo_stream_get_buffer(): no frame within 2000 "
            "ms (injected fault)");
  EXPECT_EQ(detector.m_buf, nullptr);
  // ASSERT stops at the first changed byte, where EXPECT could print up to 270000 failures.
  for (int i = 0; i < 300 * 300 * 3; ++i) ASSERT_EQ(input[i], 0x5a) << i;
  // The fault has been used up, so the next step gets a frame and succeeds without a new set-up.
  EXPECT_EQ(detector.larod_prepare_data_and_do_ai(), 0);
}

// ---- filters and decoding -------------------------------------------------------

class FilterTest : public ::testing::Test {
 protected:
  // Points the detector's output pointers at plain arrays in the fixture. The filters and the
  // decoding then run on hand-written boxes, with no camera, model or init. Stream and model start
  // at the same square size, so no crop takes part unless a test asks for it.
  FilterTest() {
    d_.m_OutputLocations = loc_;
    d_.m_OutputClasses = cls_;
    d_.m_OutputScores = score_;
    size(1024, 1024, 1024, 1024);
  }
  // The shapes of stream and model together decide the window that boxes are mapped through. A
  // test can change them between calls, and the same boxes are then decoded for the new sizes.
  void size(unsigned sw, unsigned sh, int mw, int mh) {
    d_.m_StreamWidth = sw;
    d_.m_StreamHeight = sh;
    d_.m_ModelWidth = mw;
    d_.m_ModelHeight = mh;
  }
  // A box in pixels of a 1024 x 1024 model: exact in float.
  void box(int i, float top, float left, float bottom, float right, float score = 0.9f,
           float cls = 0.0f) {
    // A box is stored as top, left, bottom, right, as fractions of the model input. Dividing by
    // 1024, a power of two, loses nothing, so whole pixels come back unchanged.
    loc_[4 * i] = top / 1024;
    loc_[4 * i + 1] = left / 1024;
    loc_[4 * i + 2] = bottom / 1024;
    loc_[4 * i + 3] = right / 1024;
    cls_[i] = cls;
    score_[i] = score;
  }
  // The order matters: a box dropped for its area gets score 0.01 and so falls below the usual
  // sensitivity before overlaps are judged. It can then no longer suppress a neighbour.
  void filter() {
    EXPECT_EQ(d_.remove_anomalies(), 0);
    EXPECT_EQ(d_.apply_non_maximum_suppression(), 0);
  }

  location_controller_larod d_;
  // Room for 25 boxes, the same as the tensor files. Unused entries have score 0 and so are below
  // each sensitivity used here.
  float loc_[100] = {};
  float cls_[25] = {};
  float score_[25] = {};
};

// Box 0 fails on its score of 0.2 and box 1 on its class of 2. The unchanged scores show that the
// filters write to persons alone and leave other detections as the model gave them.
TEST_F(FilterTest, NoPersonGivesNoFeetAndChangesNothing) {
  box(0, 0, 0, 200, 100, 0.2f);
  box(1, 0, 0, 200, 100, 0.9f, 2.0f);
  filter();
  EXPECT_TRUE(d_.get_locations().empty());
  EXPECT_EQ(score_[0], 0.2f);
  EXPECT_EQ(score_[1], 0.9f);
}

TEST_F(FilterTest, PersonTestTruncatesTheClassAndNeedsAScoreAboveTheThreshold) {
  // A NaN score compares false with any threshold and so is no person. For the class, NaN and
  // values such as -1e20 or 5e9 do not fit an int, and a plain cast of them is undefined in C++,
  // so the table fixes an answer for them. The first two rows show that the sensitivity starts at
  // 0.35 and that a score equal to it is not enough.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float cls, score;
    bool person;
  } cases[] = {{0.0f, 0.35f, false}, {0.0f, 0.3501f, true}, {0.7f, 0.9f, true},
               {1.0f, 0.9f, false},  {-3.5f, 0.9f, true},   {nan, 0.9f, true},
               {0.0f, nan, false},   {-1e20f, 0.9f, true},  {5e9f, 0.9f, false}};
  for (const Case& c : cases) {
    // Written afresh for each case, since the filters may have changed the score. The box of 100 x
    // 200 pixels covers about 1.9 % of the picture, so its area never decides the result.
    box(0, 100, 100, 300, 200, c.score, c.cls);
    filter();
    EXPECT_EQ(d_.get_locations().size(), c.person ? 1u : 0u) << c.cls << " " << c.score;
  }
}

TEST_F(FilterTest, OnlyTheFirstTwelveDetectionsCount) {
  // Index 11 is the last one that counts. The box at index 12 has the better score and is still
  // ignored, so the one foot is that of the first box, at (0 + 100) / 2 = 50.
  box(11, 0, 0, 200, 100);
  box(12, 0, 500, 200, 600, 1.0f);
  filter();
  t_Polygon feet = d_.get_locations();
  ASSERT_EQ(feet.size(), 1u);
  EXPECT_EQ(feet[0].x, 50);
}

// The area limits are fractions of the picture the model saw, both strict.
// A cropped model (300 x 300 on 640 x 360) saw the centred 360 x 360 window: a
// person covering 0.6 % of it (0.34 % of the frame) is kept, 0.4 % is dropped.
TEST_F(FilterTest, AreaLimitsAreStrictFractionsOfThePictureTheModelSaw) {
  // The limits are 0.5 % and 70 %. 0.05 x 0.1 = 0.005 stays and 0.05 x 0.099 = 0.00495 goes; 0.7
  // stays and 0.71 goes. The last row also tells window and frame apart: 0.75 of the 360 x 360
  // window is just 42 % of the 640 x 360 frame, yet the box must be dropped.
  struct Case {
    unsigned stream_w, stream_h;
    int model_w, model_h;
    float w, h;  // normalised to the model input
    bool kept;
  } cases[] = {
      {1000, 1000, 1000, 1000, 0.05f, 0.1f, true}, {1000, 1000, 1000, 1000, 0.05f, 0.099f, false},
      {1000, 1000, 1000, 1000, 0.7f, 1.0f, true},  {1000, 1000, 1000, 1000, 0.71f, 1.0f, false},
      {640, 360, 300, 300, 0.05f, 0.12f, true},    {640, 360, 300, 300, 0.05f, 0.08f, false},
      {640, 360, 300, 300, 0.7f, 1.0f, true},      {640, 360, 300, 300, 0.75f, 1.0f, false}};
  for (const Case& c : cases) {
    size(c.stream_w, c.stream_h, c.model_w, c.model_h);
    loc_[0] = 0;
    loc_[1] = 0;
    loc_[2] = c.h;
    loc_[3] = c.w;
    cls_[0] = 0;
    score_[0] = 0.9f;
    // Suppression is left out on purpose here, so a changed score can come from the area limits
    // alone.
    d_.remove_anomalies();
    EXPECT_EQ(score_[0], c.kept ? 0.9f : 0.01f)
        << c.stream_w << "x" << c.stream_h << ": " << c.w << "x" << c.h;
  }
}

TEST_F(FilterTest, OverlapAboveFourTenthsOfTheSmallerBoxSuppressesTheLaterOne) {
  // Both boxes are 100 pixels wide and equally high, so the shared width is the overlap in per
  // cent. Left at 60 shares 40, which is exactly four tenths and not above it, so the box stays;
  // left at 59 shares 41 and is suppressed.
  struct Case {
    float stranger_left;
    bool suppressed;
  } cases[] = {{60, false}, {59, true}, {100, false}, {0, true}};
  for (const Case& c : cases) {
    box(0, 0, 0, 100, 100, 0.5f);
    // The later box has the higher score, 0.99 against 0.5, and still loses. The index decides,
    // not the score.
    box(1, 0, c.stranger_left, 100, c.stranger_left + 100, 0.99f);
    filter();
    EXPECT_EQ(score_[0], 0.5f);  // the lower index always stays
    EXPECT_EQ(score_[1], c.suppressed ? 0.01f : 0.99f) << c.stranger_left;
  }
  // A small box inside a large one overlaps completely.
  box(0, 0, 0, 400, 400);
  box(1, 10, 10, 60, 60);
  filter();
  EXPECT_EQ(score_[1], 0.01f);
}

TEST_F(FilterTest, SuppressedBoxesSuppressNothing) {
  // 0 overlaps 1 and 2: both go.
  box(0, 0, 0, 100, 100);
  // Box 1 shares 80 of its 100 pixels with box 0, and box 2 shares 60, so box 0 alone is enough to
  // suppress both.
  box(1, 0, 20, 100, 120);
  box(2, 0, 40, 100, 140);
  filter();
  EXPECT_EQ(score_[1], 0.01f);
  EXPECT_EQ(score_[2], 0.01f);
  // 0 overlaps 1, 1 overlaps 2, 0 does not overlap 2: 2 survives.
  box(0, 0, 0, 100, 100);
  // Box 1 shares 50 pixels with each neighbour. Box 0 removes it first, and once its score is 0.01
  // it no longer counts when box 2 is compared.
  box(1, 0, 50, 100, 150);
  box(2, 0, 100, 100, 200);
  filter();
  EXPECT_EQ(score_[1], 0.01f);
  EXPECT_EQ(score_[2], 0.9f);
  EXPECT_EQ(d_.get_locations().size(), 2u);
}

TEST_F(FilterTest, ThresholdDecidesWhoTakesPartInTheFilters) {
  box(0, 0, 0, 100, 100, 0.5f);
  box(1, 0, 10, 100, 110, 0.9f);
  // At 0.6 the score of 0.5 makes box 0 no person. It is then neither reported nor able to
  // suppress box 1, although the two share 90 of 100 pixels.
  d_.set_sensitivity(0.6f);
  filter();
  EXPECT_EQ(score_[1], 0.9f);  // index 0 is no person now and suppresses nothing
  t_Polygon feet = d_.get_locations();
  ASSERT_EQ(feet.size(), 1u);
  EXPECT_EQ(feet[0].x, 60);
  // Below 0.01 the suppressed come back.
  d_.set_sensitivity(0.35f);
  // Nothing was written over box 0 in the first run, so lowering the sensitivity brings it back
  // into the filters, and now it suppresses box 1.
  filter();
  EXPECT_EQ(score_[1], 0.01f);
  // Suppression is recorded as nothing more than the score 0.01, and get_locations tests the
  // scores against the current sensitivity. A value below 0.01 therefore undoes the filters'
  // verdict, so 0.01 is the lowest sensitivity at which it holds.
  d_.set_sensitivity(0.005f);
  EXPECT_EQ(d_.get_locations().size(), 2u);
}

// Box 0 has its middle at 15.5, which is cut to 15. The left edge of box 1 lies outside the
// picture and is raised to 0, giving (0 + 1024) / 2 = 512; without that the foot would be at 486.
// The filters are not run, since the decoding needs just the class and score of a box.
TEST_F(FilterTest, FeetAreTheMiddleOfTheBottomEdgeInStreamPixels) {
  box(0, 100, 10, 300, 21);
  box(1, 500, -51.2f, 700, 1024);  // left -0.05, right 1.0
  box(2, 800, 300, 2048, 400);     // bottom beyond the frame: no upper clamp
  t_Polygon feet = d_.get_locations();
  ASSERT_EQ(feet.size(), 3u);
  EXPECT_EQ(feet[0], (t_XYPoint{15, 300}));
  EXPECT_EQ(feet[1], (t_XYPoint{512, 700}));
  EXPECT_EQ(feet[2], (t_XYPoint{350, 2048}));
}

// The boxes behind the foot points keep the model's score and say which the
// filters kept; a box below the sensitivity or of another class never
// entered the filters and is not listed.
TEST_F(FilterTest, PersonBoxesCarryTheModelScoreAndTheFiltersVerdict) {
  box(0, 100, 200, 400, 300, 0.9f);
  box(1, 120, 210, 420, 310, 0.8f);        // overlaps 0: suppressed
  box(2, 10, 10, 20, 20, 0.7f);            // too small
  box(3, 500, 500, 800, 600, 0.3f);        // below the sensitivity
  box(4, 500, 700, 800, 800, 0.9f, 1.0f);  // not a person
  box(5, 500, 800, 800, 900, 0.6f);
  d_.set_sensitivity(0.4f);
  // Must come before the filters, which overwrite a dropped box's score with 0.01. Without this
  // copy, the 0.8 of box 1 and the 0.7 of box 2 would be lost.
  d_.keep_model_scores();
  filter();
  // The list keeps the order of the detections and holds the boxes 0, 1, 2 and 5. Box 3 is left
  // out for its score and box 4 for its class.
  std::vector<t_PersonBox> boxes = d_.get_person_boxes();
  const struct {
    float left, top, right, bottom, score;
    bool kept;
  } expected[] = {{200, 100, 300, 400, 0.9f, true},
                  {210, 120, 310, 420, 0.8f, false},
                  {10, 10, 20, 20, 0.7f, false},
                  {800, 500, 900, 800, 0.6f, true}};
  ASSERT_EQ(boxes.size(), std::size(expected));
  for (size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = expected[i];
    EXPECT_FLOAT_EQ(boxes[i].f_Left, e.left);
    EXPECT_FLOAT_EQ(boxes[i].f_Top, e.top);
    EXPECT_FLOAT_EQ(boxes[i].f_Right, e.right);
    EXPECT_FLOAT_EQ(boxes[i].f_Bottom, e.bottom);
    // The score is a plain copy and must match exactly, while the edges are calculated and get a
    // small float tolerance.
    EXPECT_EQ(boxes[i].f_Score, e.score);
    EXPECT_EQ(boxes[i].b_Kept, e.kept);
  }
  // Kept boxes are exactly the reported feet.
  EXPECT_EQ(d_.get_locations().size(), 2u);
}

// A square model sees the centred 360 x 360 of a 640 x 360 stream (and of a
// 360 x 640 portrait stream): its boxes are placed in that window.
TEST_F(FilterTest, BoxesOfACroppedModelAreMappedThroughTheCropWindow) {
  // The window is 360 pixels wide and starts at x = (640 - 360) / 2 = 140. Box 0 then runs from
  // 140 to 500 with its middle at 320, and the bottom of box 1 lies at 0.75 x 360 = 270.
  size(640, 360, 300, 300);
  loc_[0] = 0.0f, loc_[1] = 0.0f, loc_[2] = 1.0f, loc_[3] = 1.0f;   // the whole model input
  loc_[4] = 0.5f, loc_[5] = 0.0f, loc_[6] = 0.75f, loc_[7] = 0.1f;  // at its left edge
  cls_[0] = cls_[1] = 0;
  score_[0] = 0.9f;
  filter();  // the whole-input box fills all the model saw: too large
  EXPECT_EQ(score_[0], 0.01f);
  // Sets both scores by hand, so the next calls test the mapping alone and the area limit no
  // longer hides box 0.
  score_[0] = score_[1] = 0.9f;
  t_Polygon feet = d_.get_locations();
  ASSERT_EQ(feet.size(), 2u);
  EXPECT_EQ(feet[0], (t_XYPoint{320, 360}));
  EXPECT_EQ(feet[1], (t_XYPoint{158, 270}));  // x from 140 to 176

  // In portrait the window is offset downwards instead: y starts at 140 and x at 0. The bottoms
  // become 140 + 360 = 500 and 140 + 270 = 410, and the middle of box 1 is 36 / 2 = 18.
  size(360, 640, 300, 300);
  feet = d_.get_locations();
  ASSERT_EQ(feet.size(), 2u);
  EXPECT_EQ(feet[0], (t_XYPoint{180, 500}));
  EXPECT_EQ(feet[1], (t_XYPoint{18, 410}));

  // With the stream's own aspect ratio the boxes scale by the stream size.
  size(640, 360, 480, 270);
  feet = d_.get_locations();
  // Without a crop there is no offset: box 1 runs from 0 to 0.1 x 640 = 64, so its middle is 32,
  // where the square model gave 158 for the same numbers.
  EXPECT_EQ(feet[1], (t_XYPoint{32, 270}));
}

}  // namespace
