// The parameter controller against the real host parameter store: first and
// later starts, the text forms of writes, the integer and float readers, the
// failure paths with their exact log lines, and crash safety of saves.
#include "parameter_controller.h"

#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "host_fixture.h"

namespace {

// Runs the controller against a parameter store kept as a key file under the test's own state
// directory, and compares what the controller returns, what the file holds and what was logged.
// The fixture chooses whether a manifest supplies defaults, reads the file without going through
// the controller, and changes values through a separate handle. init_controller comes before loads
// and saves, because it opens the store and adds the parameters. Faults armed by name and call
// number hit a chosen step, and killed child processes show that a save is stored whole or not at
// all.
static_assert(AX_PARAMETER_PARAM_ADDED_ERROR == 13, "AX_PARAMETER_PARAM_ADDED_ERROR");

const char* const kApp = "torvel_social_distance";

// The 29 parameters in the order the controller creates them.
const std::vector<std::string> kAllNames = {"HStream",
                                            "WStream",
                                            "circle0x",
                                            "circle0y",
                                            "circle1x",
                                            "circle1y",
                                            "circle2x",
                                            "circle2y",
                                            "circle3x",
                                            "circle3y",
                                            "AOIcircle0x",
                                            "AOIcircle0y",
                                            "AOIcircle1x",
                                            "AOIcircle1y",
                                            "AOIcircle2x",
                                            "AOIcircle2y",
                                            "AOIcircle3x",
                                            "AOIcircle3y",
                                            "HRectM",
                                            "WRectM",
                                            "MinNumberOfPeopleForTrigger",
                                            "Sensitivity",
                                            "LandscapeModelFileName",
                                            "PortraitModelFileName",
                                            "LabelFileName",
                                            "LarodChipType",
                                            "ModelWidth",
                                            "ModelHeight",
                                            "MainLoopTime"};
// The 22 calibration parameters, in the order they are saved.
const std::vector<std::string> kCalibrationNames(kAllNames.begin(), kAllNames.begin() + 22);

using Lines = std::vector<hostcam::LogLine>;

// Keeps the captured order, so comparing the result with a list checks the sequence too. Lines of
// other priorities are dropped silently; a test that must rule them out has to check the full
// capture as well.
std::vector<std::string> messages(const Lines& lines, int priority) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.priority == priority) out.push_back(line.message);
  }
  return out;
}

// Gives the names without "." and "..", in no fixed order. A directory that cannot be opened gives
// an empty list, the same as an empty directory.
std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> out;
  GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir == nullptr) return out;
  while (const gchar* name = g_dir_read_name(dir)) out.push_back(name);
  g_dir_close(dir);
  return out;
}

CalibrationParams sample_record() {
  CalibrationParams r = {};
  r.i_WStream = 640;
  r.i_HStream = 360;
  // Four x, y pairs, so index 4 is circle2x and index 3 is circle1y. The negatives and both int32
  // limits are here because integers are stored as unsigned text and have to survive the way back.
  const int32_t circle[8] = {-1, 10, 620, -25, INT32_MIN, 350, INT32_MAX, 0};
  const int32_t aoi[8] = {0, 0, 639, 0, 639, 359, -300, 359};
  for (int i = 0; i < 8; ++i) {
    r.i_Circle[i] = circle[i];
    r.i_AOICircle[i] = aoi[i];
  }
  r.f_WRectM = 2.5f;
  r.f_HRectM = 4.25f;
  r.i_MinNumberOfPeopleForTrigger = 3;
  // Unlike 2.5 and 4.25, 0.35 has no exact binary form, so the record also covers a float that
  // must be recovered from its rounded decimal text.
  r.f_Sensitivity = 0.35f;
  return r;
}

// Uses EXPECT throughout, so one call reports each field that differs. Floats may be up to four
// representable steps apart, which allows for the conversion to text and back.
void expect_same(const CalibrationParams& a, const CalibrationParams& b) {
  EXPECT_EQ(a.i_WStream, b.i_WStream);
  EXPECT_EQ(a.i_HStream, b.i_HStream);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(a.i_Circle[i], b.i_Circle[i]) << "circle " << i;
    EXPECT_EQ(a.i_AOICircle[i], b.i_AOICircle[i]) << "AOI corner " << i;
  }
  EXPECT_FLOAT_EQ(a.f_WRectM, b.f_WRectM);
  EXPECT_FLOAT_EQ(a.f_HRectM, b.f_HRectM);
  EXPECT_EQ(a.i_MinNumberOfPeopleForTrigger, b.i_MinNumberOfPeopleForTrigger);
  EXPECT_FLOAT_EQ(a.f_Sensitivity, b.f_Sensitivity);
}

// A host camera whose packages directory holds either no manifest or a copy
// of the package's real manifest.
class ParameterControllerTest : public ::testing::Test {
 protected:
  // Starts without defaults, so new parameters begin as "0". A test that wants the package
  // defaults calls use_manifest(true) before its first init_controller, since later starts keep
  // what is stored.
  void SetUp() override { use_manifest(false); }

  // Can be called again within a test, as SetUp has already called it once: an existing directory
  // is no error. It returns void because the ASSERT macros need that; they leave this helper, not
  // the calling test.
  void use_manifest(bool with_manifest) {
    std::string packages = cam.dir + "/packages";
    std::string package = packages + "/" + kApp;
    g_mkdir_with_parents(package.c_str(), 0700);
    std::string manifest = package + "/manifest.json";
    if (with_manifest) {
      gchar* text = nullptr;
      ASSERT_TRUE(
          g_file_get_contents(SDM_SOURCE_DIR "/app/manifest.json", &text, nullptr, nullptr));
      ASSERT_TRUE(g_file_set_contents(manifest.c_str(), text, -1, nullptr));
      g_free(text);
    } else {
      // The result is ignored, because in SetUp there is normally no manifest to remove.
      g_unlink(manifest.c_str());
    }
    hostcam::packages_dir_override(packages);
  }

  std::string store_path() const { return cam.state_dir + "/param/" + kApp + ".conf"; }

  // The store file's keys in file order, with their texts; fails the test if
  // it does not parse.
  std::vector<std::pair<std::string, std::string>> stored() const {
    // A vector of pairs and not a map, because the order of the keys in the file is itself checked
    // against the order of creation.
    std::vector<std::pair<std::string, std::string>> out;
    GKeyFile* keyfile = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(keyfile, store_path().c_str(), G_KEY_FILE_NONE, &error)) {
      // ADD_FAILURE is used because an ASSERT cannot return from a function with a result. The
      // empty list then also fails the callers' size checks.
      ADD_FAILURE() << "store does not parse: " << error->message;
      g_error_free(error);
      g_key_file_free(keyfile);
      return out;
    }
    gsize n = 0;
    gchar** keys = g_key_file_get_keys(keyfile, kApp, &n, nullptr);
    // keys is null when the file has no group for the application; the result is then empty and
    // g_strfreev accepts the null.
    for (gsize i = 0; keys != nullptr && i < n; ++i) {
      gchar* value = g_key_file_get_string(keyfile, kApp, keys[i], nullptr);
      out.emplace_back(keys[i], value != nullptr ? value : "");
      g_free(value);
    }
    g_strfreev(keys);
    g_key_file_free(keyfile);
    return out;
  }

  // Loads the file anew on each call, so it shows what is on disk and not what some open handle
  // holds. The "<missing>" text keeps an absent key apart from one stored as an empty string.
  std::string stored_text(const std::string& name) const {
    for (const auto& kv : stored()) {
      if (kv.first == name) return kv.second;
    }
    return "<missing>";
  }

  // Writes a text into the store through a handle of its own, as a change
  // made through the platform would.
  void put_text(const std::string& name, const std::string& text) {
    // The controller under test keeps a handle of its own, so tests that call this also check that
    // its next read picks up a change made elsewhere.
    AXParameter* handle = ax_parameter_new(kApp, nullptr);
    ASSERT_NE(handle, nullptr);
    GError* error = nullptr;
    // TRUE stores the value at once. With FALSE it would only be pending in this handle and be
    // lost when the handle is freed below.
    EXPECT_TRUE(ax_parameter_set(handle, name.c_str(), text.c_str(), TRUE, &error))
        << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    ax_parameter_free(handle);
  }

  HostCamera cam;
};

TEST_F(ParameterControllerTest, FirstStartCreatesEveryParameterAsZeroInOrderSilently) {
  parameter_controller pc;
  // The capture spans the start and both loads, so neither adding the parameters nor reading their
  // "0" texts may log anything.
  hostcam::log_capture_begin();
  pc.init_controller(kApp);
  CalibrationParams calibration = pc.load_calibration();
  InitialParams initial = pc.load_initial_params();
  EXPECT_TRUE(hostcam::log_capture_end().empty());

  auto store = stored();
  // An ASSERT, because the loop below uses the same index for kAllNames and must not run past its
  // end.
  ASSERT_EQ(store.size(), kAllNames.size());
  for (size_t i = 0; i < store.size(); ++i) {
    EXPECT_EQ(store[i].first, kAllNames[i]);
    EXPECT_EQ(store[i].second, "0") << kAllNames[i];
  }
  expect_same(calibration, CalibrationParams{});
  EXPECT_EQ(initial.s_LandscapeModelFileName, "0");
  EXPECT_EQ(initial.s_PortraitModelFileName, "0");
  EXPECT_EQ(initial.s_LabelFileName, "0");
  EXPECT_EQ(initial.l_LarodChipType, LAROD_CHIP_INVALID);
  EXPECT_EQ(initial.i_ModelWidth, 0u);
  EXPECT_EQ(initial.i_ModelHeight, 0u);
  EXPECT_EQ(initial.i_MainLoopTime, 0);
}

TEST_F(ParameterControllerTest, FirstStartTakesThePackageDefaults) {
  use_manifest(true);
  parameter_controller pc;
  pc.init_controller(kApp);
  InitialParams initial = pc.load_initial_params();
  EXPECT_EQ(initial.s_LandscapeModelFileName, "ssd_landscape.model");
  EXPECT_EQ(initial.s_PortraitModelFileName, "ssd_portrait.model");
  EXPECT_EQ(initial.s_LabelFileName, "labels.txt");
  EXPECT_EQ(initial.l_LarodChipType, LAROD_CHIP_CPU);
  EXPECT_EQ(initial.i_ModelWidth, 640u);
  EXPECT_EQ(initial.i_ModelHeight, 360u);
  EXPECT_EQ(initial.i_MainLoopTime, 500);
  CalibrationParams calibration = pc.load_calibration();
  // Calibration values take package defaults too, not only the model settings.
  EXPECT_EQ(calibration.i_MinNumberOfPeopleForTrigger, 2);
  EXPECT_FLOAT_EQ(calibration.f_Sensitivity, 0.4f);
  EXPECT_EQ(calibration.i_WStream, 0);
  EXPECT_EQ(stored_text("HStream"), "0");
}

TEST_F(ParameterControllerTest, LaterStartKeepsStoredValuesAndLogsNothing) {
  use_manifest(true);
  CalibrationParams record = sample_record();
  {
    // The first controller is gone before the second one starts, so the second can only know the
    // record from the file.
    parameter_controller first;
    first.init_controller(kApp);
    first.save_calibration(record);
  }
  auto before = stored();
  parameter_controller second;
  hostcam::log_capture_begin();
  second.init_controller(kApp);
  EXPECT_TRUE(hostcam::log_capture_end().empty());
  // Compares keys, order and texts. A start that put the package defaults back would show here:
  // the trigger count was saved as 3 and its default is 2.
  EXPECT_EQ(stored(), before);
  expect_same(second.load_calibration(), record);
}

TEST_F(ParameterControllerTest, SaveWritesTextFormsAndReloadsTheSameRecord) {
  parameter_controller pc;
  pc.init_controller(kApp);
  CalibrationParams record = sample_record();
  hostcam::log_capture_begin();
  EXPECT_TRUE(pc.save_calibration(record));
  Lines lines = hostcam::log_capture_end();

  // One success line per parameter, in save order, with the stored text.
  ASSERT_EQ(lines.size(), 22u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].priority, LOG_INFO);
    const std::string& name = kCalibrationNames[i];
    // Takes the expected text from the file, which ties each log line to what was really stored
    // and not just to the record passed in.
    EXPECT_EQ(lines[i].message, name + " saved with " + stored_text(name));
  }
  EXPECT_EQ(stored_text("WStream"), "640");
  EXPECT_EQ(stored_text("circle0x"), "4294967295");  // -1 as its unsigned pattern
  EXPECT_EQ(stored_text("circle2x"), "2147483648");  // INT32_MIN
  EXPECT_EQ(stored_text("WRectM"), "2.500000");
  EXPECT_EQ(stored_text("Sensitivity"), "0.350000");

  // The negatives come back as themselves, now and after a restart.
  expect_same(pc.load_calibration(), record);
  // A new controller has a new handle, so this load proves that the values reached the file and
  // were not merely pending in the first handle.
  parameter_controller restarted;
  restarted.init_controller(kApp);
  expect_same(restarted.load_calibration(), record);
}

TEST_F(ParameterControllerTest, FloatsComeBackWithSixDecimals) {
  parameter_controller pc;
  pc.init_controller(kApp);
  CalibrationParams record = {};
  // Below half of the sixth decimal, so the stored text is "0.000000" and the value comes back as
  // exactly 0.
  record.f_Sensitivity = 0.0000004f;
  // The nearest float is about 1234.5677490, which is written as "1234.567749"; the check below
  // expects that text's value.
  record.f_WRectM = 1234.5678f;
  record.f_HRectM = -0.125f;
  pc.save_calibration(record);
  CalibrationParams back = pc.load_calibration();
  EXPECT_EQ(back.f_Sensitivity, 0.0f);
  EXPECT_FLOAT_EQ(back.f_WRectM, 1234.567749f);
  EXPECT_FLOAT_EQ(back.f_HRectM, -0.125f);
}

struct IntCase {
  const char* text;
  gint value;
  const char* emerg;  // the LOG_EMERG line, or nullptr for none
};

// GoogleTest finds this by argument type and shows the text in its messages; without it a case
// would be printed as raw bytes.
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class IntegerReaderTest : public ParameterControllerTest,
                          public ::testing::WithParamInterface<IntCase> {};

TEST_P(IntegerReaderTest, ReadsTheTextAsWritten) {
  parameter_controller pc;
  pc.init_controller(kApp);
  // Only possible after init_controller, since a set is refused for a parameter that does not
  // exist yet. The capture begins afterwards, so it holds nothing but the reader's own lines.
  put_text("circle0x", GetParam().text);
  hostcam::log_capture_begin();
  EXPECT_EQ(pc.get_gint_parameter("circle0x"), GetParam().value);
  Lines lines = hostcam::log_capture_end();
  if (GetParam().emerg == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_EMERG);
    EXPECT_EQ(lines[0].message, GetParam().emerg);
  }
  // A bad text is the store's content, not a failure of the store: the
  // handle stays and the next read works.
  put_text("circle0y", "7");
  EXPECT_EQ(pc.get_gint_parameter("circle0y"), 7);
}

// Blanks before the number and text after it are accepted, but a blank between sign and digits is
// not. Values from 2147483648 to 4294967295 have 2^32 taken off, so 4294967295 reads as -1. One
// step beyond, at 4294967296 or -2147483649, the result is 0 with a log line. The last text is ten
// times 2^64, so its low 64 bits are all zero and a reader that merely wrapped would return a
// silent 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntegerReaderTest,
    ::testing::Values(
        IntCase{"640", 640, nullptr}, IntCase{"  42abc", 42, nullptr}, IntCase{"+7", 7, nullptr},
        IntCase{"\v\t\f\r\n 42", 42, nullptr}, IntCase{"-12", -12, nullptr},
        IntCase{"2147483647", INT32_MAX, nullptr}, IntCase{"4294967295", -1, nullptr},
        IntCase{"2147483648", INT32_MIN, nullptr}, IntCase{"-2147483648", INT32_MIN, nullptr},
        IntCase{"abc", 0, "circle0x holds no integer: \"abc\""},
        IntCase{"", 0, "circle0x holds no integer: \"\""},
        IntCase{"- 5", 0, "circle0x holds no integer: \"- 5\""},
        IntCase{"4294967296", 0, "circle0x holds an integer out of range: \"4294967296\""},
        IntCase{"-2147483649", 0, "circle0x holds an integer out of range: \"-2147483649\""},
        IntCase{"184467440737095516160", 0,
                "circle0x holds an integer out of range: \"184467440737095516160\""}),
    [](const ::testing::TestParamInfo<IntCase>& param_info) {
      // Test names may not hold the blanks, quotes or signs found in the texts, so the position is
      // used. Inserting a case renumbers those after it.
      return "Case" + std::to_string(param_info.index);
    });

// The chip number goes to the detector as stored, whatever it is; the
// detector's set-up refuses what the inference service does not offer.
TEST_F(ParameterControllerTest, ChipNumberIsPassedOnUnchanged) {
  parameter_controller pc;
  pc.init_controller(kApp);
  const struct {
    const char* text;
    int chip;
  } cases[] = {{"0", LAROD_CHIP_INVALID},
               {"4", LAROD_CHIP_TPU},
               {"9", 9},
               {"4294967295", -1},
               {"2147483647", INT32_MAX}};
  // One capture covers all the cases, so a number without a matching chip, such as 9, must pass
  // without a log line as well.
  hostcam::log_capture_begin();
  for (const auto& c : cases) {
    put_text("LarodChipType", c.text);
    EXPECT_EQ(static_cast<int>(pc.get_larodchiptype_parameter("LarodChipType")), c.chip) << c.text;
    // The direct reader and the full load must agree, as the detector's settings come from the
    // loaded record.
    InitialParams initial = pc.load_initial_params();
    EXPECT_EQ(static_cast<int>(initial.l_LarodChipType), c.chip) << c.text;
  }
  EXPECT_TRUE(hostcam::log_capture_end().empty());
}

TEST_F(ParameterControllerTest, FloatAndTextReadersFollowTheStoredText) {
  parameter_controller pc;
  pc.init_controller(kApp);
  // Parsing takes the longest number at the start: "1.5e1" is 15, and " -0.25m" skips the blank
  // and stops at the m. Texts without a number give 0 and, unlike in the integer reader, no log
  // line.
  const struct {
    const char* text;
    float value;
  } cases[] = {
      {"1.5e1", 15.0f}, {"abc", 0.0f}, {"2.500000", 2.5f}, {" -0.25m", -0.25f}, {"", 0.0f}};
  hostcam::log_capture_begin();
  for (const auto& c : cases) {
    put_text("Sensitivity", c.text);
    EXPECT_FLOAT_EQ(pc.get_gfloat_parameter("Sensitivity"), c.value) << c.text;
  }
  // The leading blanks must come back too: text is returned as stored, while the number readers
  // skip them.
  put_text("LabelFileName", "  my labels.txt");
  EXPECT_EQ(pc.get_string_parameter("LabelFileName"), "  my labels.txt");
  EXPECT_TRUE(hostcam::log_capture_end().empty());
}

// A save that the store refuses at any point, including the final durable
// write, changes no value, says so with one line naming the value it met,
// and the next save goes through (the store is opened again).
TEST_F(ParameterControllerTest, RefusedSaveChangesNothingAndTheNextSaveIsStored) {
  // nth counts the sets of one save in the order of kCalibrationNames, so 5 is circle1x and 22 is
  // Sensitivity. The durable write comes with the last set, which is why its failure also names
  // Sensitivity.
  struct Case {
    const char* fault;
    int nth;
    const char* line;
  } cases[] = {
      {"axparameter.set", 1, "Failed to save HStream"},
      {"axparameter.set", 5, "Failed to save circle1x"},
      {"axparameter.set", 22, "Failed to save Sensitivity"},
      {"axparameter.write", 1, "Failed to save Sensitivity"},  // the one durable write
  };
  parameter_controller pc;
  pc.init_controller(kApp);
  CalibrationParams other = sample_record();
  // This is circle1y, the sixth value set. When call 22 is refused, the sample's -25 has already
  // been handed to the store, so finding 77 afterwards shows that the earlier sets were dropped as
  // well.
  other.i_Circle[3] = 77;
  other.f_Sensitivity = 0.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " #" + std::to_string(c.nth));
    // Repeated in each round, because the round before ends with the sample record stored.
    ASSERT_TRUE(pc.save_calibration(other));
    auto before = stored();
    // Armed after the good save, so that the count starts with the first set of the save that is
    // to be refused.
    hostcam::fault_arm(c.fault, c.nth);
    hostcam::log_capture_begin();
    EXPECT_FALSE(pc.save_calibration(sample_record()));
    Lines lines = hostcam::log_capture_end();
    hostcam::fault_clear_all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_EMERG);
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_EQ(stored(), before);
    // Reads through a fresh handle, so values still pending in the failed controller could not
    // hide a changed file, or the reverse.
    parameter_controller restarted;
    restarted.init_controller(kApp);
    expect_same(restarted.load_calibration(), other);

    // The next save is stored whole, with its 22 lines.
    hostcam::log_capture_begin();
    // Uses the same controller that was just refused; it has to recover without another
    // init_controller.
    EXPECT_TRUE(pc.save_calibration(sample_record()));
    EXPECT_EQ(messages(hostcam::log_capture_end(), LOG_INFO).size(), 22u);
    parameter_controller again;
    again.init_controller(kApp);
    expect_same(again.load_calibration(), sample_record());
  }
}

// Values set without do_sync stay pending in their handle (which reads them)
// until a set with do_sync stores them all in one replacement; freeing the
// handle drops them.
TEST_F(ParameterControllerTest, HostStoreKeepsUnsyncedValuesPendingUntilASyncedSet) {
  // Needed only to create the parameters in the file. The sets below go through a separate handle,
  // to show the store behaviour that save_calibration depends on.
  parameter_controller pc;
  pc.init_controller(kApp);
  AXParameter* handle = ax_parameter_new(kApp, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(ax_parameter_set(handle, "HStream", "11", FALSE, nullptr));
  EXPECT_TRUE(ax_parameter_set(handle, "WStream", "22", FALSE, nullptr));
  gchar* text = nullptr;
  ASSERT_TRUE(ax_parameter_get(handle, "WStream", &text, nullptr));
  EXPECT_STREQ(text, "22");
  g_free(text);
  EXPECT_EQ(stored_text("HStream"), "0");
  EXPECT_EQ(stored_text("WStream"), "0");
  // This one synced set must also carry the two pending values, 11 and 22, into the file.
  EXPECT_TRUE(ax_parameter_set(handle, "circle0x", "33", TRUE, nullptr));
  EXPECT_EQ(stored_text("HStream"), "11");
  EXPECT_EQ(stored_text("WStream"), "22");
  EXPECT_EQ(stored_text("circle0x"), "33");
  EXPECT_TRUE(ax_parameter_set(handle, "circle0y", "44", FALSE, nullptr));
  // Freed with 44 still pending, so the file must keep "0" for circle0y.
  ax_parameter_free(handle);
  EXPECT_EQ(stored_text("circle0y"), "0");
}

TEST_F(ParameterControllerTest, FailedStoreWriteLeavesTheOldValue) {
  parameter_controller pc;
  pc.init_controller(kApp);
  hostcam::fault_arm("axparameter.write");  // the durable write itself fails
  hostcam::log_capture_begin();
  // A parameter set on its own is written durably at once, so the armed fault is met inside this
  // call.
  pc.set_guint_parameter("WStream", 640);
  EXPECT_EQ(messages(hostcam::log_capture_end(), LOG_EMERG),
            std::vector<std::string>{"Failed to save WStream"});
  EXPECT_EQ(stored_text("WStream"), "0");
  std::vector<std::string> names;
  for (const auto& entry : dir_entries(cam.state_dir + "/param")) names.push_back(entry);
  // Only the store file may remain: a temporary file left by the failed write would appear as a
  // second name.
  EXPECT_EQ(names, std::vector<std::string>{std::string(kApp) + ".conf"});
}

TEST_F(ParameterControllerTest, FailedReadReturnsZerosAndReleasesTheHandle) {
  parameter_controller pc;
  pc.init_controller(kApp);
  pc.save_calibration(sample_record());
  hostcam::fault_arm("axparameter.get");
  hostcam::log_capture_begin();
  CalibrationParams calibration = pc.load_calibration();
  InitialParams initial = pc.load_initial_params();
  Lines lines = hostcam::log_capture_end();
  expect_same(calibration, CalibrationParams{});
  EXPECT_EQ(initial.s_LandscapeModelFileName, "");
  EXPECT_EQ(initial.l_LarodChipType, LAROD_CHIP_INVALID);
  EXPECT_EQ(initial.i_ModelWidth, 0u);
  EXPECT_EQ(initial.i_MainLoopTime, 0);

  // The expected lines follow the order of loading: 22 calibration values, 3 texts, then 4
  // integers, 29 in all. Integer and chip readers say "Failed load", while float and text readers
  // say "Failed to get".
  std::vector<std::string> expected;
  for (const auto& name : kCalibrationNames) {
    bool is_float = name == "HRectM" || name == "WRectM" || name == "Sensitivity";
    expected.push_back((is_float ? "Failed to get " : "Failed load ") + name);
  }
  for (const char* name : {"LandscapeModelFileName", "PortraitModelFileName", "LabelFileName"}) {
    expected.push_back(std::string("Failed to get ") + name);
  }
  for (const char* name : {"LarodChipType", "ModelWidth", "ModelHeight", "MainLoopTime"}) {
    expected.push_back(std::string("Failed load ") + name);
  }
  // The full capture is counted because the filtered comparison below would not notice extra lines
  // of another priority.
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_EQ(messages(lines, LOG_EMERG), expected);
}

TEST_F(ParameterControllerTest, StoreThatCannotBeOpenedLogsOnceAndEveryCallFails) {
  // Armed before init_controller, which is where the store is opened.
  hostcam::fault_arm("axparameter.new");
  parameter_controller pc;
  hostcam::log_capture_begin();
  pc.init_controller(kApp);
  Lines lines = hostcam::log_capture_end();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_EMERG);
  EXPECT_EQ(lines[0].message, "Error Initializng Parameter of torvel_social_distance");
  hostcam::log_capture_begin();
  EXPECT_EQ(pc.get_gint_parameter("HStream"), 0);
  EXPECT_EQ(messages(hostcam::log_capture_end(), LOG_EMERG),
            (std::vector<std::string>{"Failed load HStream"}));
  // Nothing could be added without a handle, and the failed read must not create the file either.
  EXPECT_FALSE(g_file_test(store_path().c_str(), G_FILE_TEST_EXISTS));
  // A write opens the store again once it can be opened; the parameter it
  // names does not exist yet, so the write is refused and logged.
  hostcam::log_capture_begin();
  pc.set_gfloat_parameter("Sensitivity", 0.5f);
  EXPECT_EQ(messages(hostcam::log_capture_end(), LOG_EMERG),
            (std::vector<std::string>{"Failed to save Sensitivity"}));
}

TEST_F(ParameterControllerTest, FailedAdditionLogsTheErrorAndStopsUsingTheStore) {
  // The third addition is circle0x, after HStream and WStream.
  hostcam::fault_arm("axparameter.add", 3);
  parameter_controller pc;
  hostcam::log_capture_begin();
  pc.init_controller(kApp);
  Lines lines = hostcam::log_capture_end();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_EMERG);
  EXPECT_EQ(lines[0].message, "Failed adding parameter circle0x: injected fault");
  auto store = stored();
  // The two parameters added before the fault stay stored, and none of the later ones is tried:
  // the single log line and the size of 2 show both.
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[1].first, "WStream");
}

TEST_F(ParameterControllerTest, UnreadableStoreIsKeptAsideAndReported) {
  const char garbage[] = "this is\nnot [a key file\n\xff\xfe";
  // No controller has run yet in this test, so the directory for the prepared file has to be made
  // here.
  g_mkdir_with_parents((cam.state_dir + "/param").c_str(), 0700);
  // The length is given without the array's closing zero byte, so the file holds just the listed
  // bytes and can be compared exactly later.
  ASSERT_TRUE(g_file_set_contents(store_path().c_str(), garbage, sizeof garbage - 1, nullptr));
  parameter_controller pc;
  hostcam::log_capture_begin();
  pc.init_controller(kApp);
  Lines lines = hostcam::log_capture_end();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_CRIT);
  EXPECT_NE(lines[0].message.find("is unreadable"), std::string::npos) << lines[0].message;

  // The old file is still there, under another name, byte for byte.
  std::string aside;
  // The full name is not predicted, only its ".unreadable-" part. The log line must then contain
  // the name found, so that a reader of the log can locate the old file.
  for (const auto& entry : dir_entries(cam.state_dir + "/param")) {
    if (entry.find(".unreadable-") != std::string::npos) aside = entry;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_NE(lines[0].message.find(aside), std::string::npos);
  gchar* kept = nullptr;
  gsize length = 0;
  ASSERT_TRUE(
      g_file_get_contents((cam.state_dir + "/param/" + aside).c_str(), &kept, &length, nullptr));
  EXPECT_EQ(std::string(kept, length), std::string(garbage, sizeof garbage - 1));
  g_free(kept);
  // A complete new store must have taken the place of the unreadable one.
  EXPECT_EQ(stored().size(), kAllNames.size());
}

// A child process saves two records in turn, forever; it is killed with
// SIGKILL at random moments. Every time, the store parses and holds one of
// the two records whole: never a mix of old and new values.
TEST_F(ParameterControllerTest, SavesSurviveSigkillAtAnyMoment) {
  CalibrationParams a = sample_record();
  // Each of the 22 values differs from the sample record, circle0x for instance being -1000
  // against -1. A save stored only in part therefore matches neither text.
  CalibrationParams b = {};
  b.i_WStream = 1280;
  b.i_HStream = 720;
  for (int i = 0; i < 8; ++i) {
    b.i_Circle[i] = -1000 - i;
    b.i_AOICircle[i] = 1000 + i;
  }
  b.f_WRectM = 7.0f;
  b.f_HRectM = 9.5f;
  b.i_MinNumberOfPeopleForTrigger = 5;
  b.f_Sensitivity = 0.8f;
  {
    parameter_controller pc;
    pc.init_controller(kApp);
    pc.save_calibration(b);
  }
  auto text_b = stored();
  {
    parameter_controller pc;
    pc.init_controller(kApp);
    // Record a is saved last, so the file starts as text_a and a different text later proves that
    // a child has written.
    pc.save_calibration(a);
  }
  auto text_a = stored();
  ASSERT_EQ(text_a.size(), kAllNames.size());

  unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // From 0 to 12 milliseconds, so kills can land while the store is being opened as well as during
  // a save.
  std::uniform_int_distribution<int> delay_us(0, 12000);
  const int kKills = 200;
  int changed = 0, mixed = 0;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      parameter_controller pc;
      pc.init_controller(kApp);
      // Starts with b, so the first finished save already changes the file. The loop has no end,
      // which keeps the child from ever returning into the test runner's code.
      for (unsigned i = 0;; ++i) pc.save_calibration(i % 2 == 0 ? b : a);
    }
    g_usleep(delay_us(random));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is really gone, so nothing can write while the file is read below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Reads the file directly, before any new controller opens the store and tidies up. The next
    // child starts from whatever this kill left.
    auto now = stored();
    ASSERT_EQ(now.size(), kAllNames.size()) << "seed " << seed << ", kill " << kill_no;
    if (now != text_a && now != text_b) ++mixed;
    if (now != text_a) ++changed;
  }
  EXPECT_EQ(mixed, 0) << "of " << kKills << " kills (seed " << seed << ")";
  // Without this check the test would also pass if each kill came before the first save had
  // finished.
  EXPECT_GT(changed, 0) << "the child never got to write";

  // Opening the store again clears the temporary files the killed writers left.
  parameter_controller pc;
  pc.init_controller(kApp);
  for (const auto& entry : dir_entries(cam.state_dir + "/param")) {
    EXPECT_EQ(entry, std::string(kApp) + ".conf");
  }
}

}  // namespace
