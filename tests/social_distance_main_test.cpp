// The application core in-process, on the real host libraries: the breach
// hysteresis over sequences of cycles (events read back from the host event
// log), and the exact answers of the HTTP dispatcher, including the refused
// write requests.
#include "social_distance_main.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "event_log.h"
#include "host_fixture.h"

namespace {

// A ground square of 1 m seen straight from above, 1 pixel per centimetre,
// on a 1000 x 1000 stream; the area of interest is the left 800 pixels.
void set_up_scene() {
  g_StreamWidth = 1000;
  g_StreamHeight = 1000;
  CalibrationParams c = {};
  c.i_WStream = 1000;
  c.i_HStream = 1000;
  // The calibration rectangle's corners run top left, top right, bottom left, bottom right, row by
  // row. The area of interest below runs round its outline instead, so the two lists cannot share
  // one order.
  const int32_t points[8] = {0, 0, 100, 0, 0, 100, 100, 100};
  const int32_t aoi[8] = {0, 0, 800, 0, 800, 1000, 0, 1000};
  for (int i = 0; i < 8; ++i) {
    c.i_Circle[i] = points[i];
    c.i_AOICircle[i] = aoi[i];
  }
  c.f_WRectM = 1.0f;
  c.f_HRectM = 1.0f;
  c.i_MinNumberOfPeopleForTrigger = 2;
  c.f_Sensitivity = 0.4f;
  g_CalibrationParams = c;
  // A failing ASSERT only returns from this helper, not from the test that called it, so a caller
  // would carry on with the area and the counters below not set.
  ASSERT_TRUE(g_SocialDistanceController.calibrate(c));
  // Builds the polygon from g_CalibrationParams, so it has to come after the record is assigned
  // above. With the old record it would flag feet against the previous test's area.
  store_points_into_AOI();
  // The counters and the event flag are globals that outlive a test. Without this reset a plan
  // could start part of the way to its threshold or with an event already active.
  g_SequentialBreaches = g_SequentialSafes = 0;
  g_MinSequentialBreaches = g_MinSequentialSafes = 20;
  g_EventSent = false;
}

// One cycle's foot points by letter: B a pair 1.5 m apart (and a third person
// far away), S two people 3 m apart, T three people within 1.5 m of each
// other, O a close pair outside the area of interest, E nobody.
t_Polygon feet_for(char kind) {
  // At 100 pixels per metre, the third person of B is about 9.2 m from the nearer of the pair. The
  // three of T are 1.00 m, 0.94 m and 0.94 m apart, and O lies beyond x = 800.
  switch (kind) {
    case 'B':
      return {{100, 100}, {250, 100}, {700, 900}};
    case 'S':
      return {{100, 100}, {400, 100}};
    case 'T':
      return {{100, 100}, {200, 100}, {150, 180}};
    case 'O':
      return {{850, 100}, {900, 100}};
    default:
      return {};
  }
}

// "20B 3E S" -> twenty B cycles, three E cycles, one S cycle.
std::string expand(const std::string& plan) {
  // Digits build up a count until a letter uses it: "20B" gives 2, then 20, then twenty B. A
  // letter without a count, or with a count of 0, is appended once. Blanks are skipped and do not
  // clear a count.
  std::string cycles;
  int count = 0;
  for (char c : plan) {
    if (c >= '0' && c <= '9') {
      count = count * 10 + (c - '0');
    } else if (c != ' ') {
      cycles.append(count == 0 ? 1 : count, c);
      count = 0;
    }
  }
  return cycles;
}

// One row of the table: the plan is expanded to one letter per cycle, and the events seen must
// equal the listed ones exactly, in order and with none left over.
struct HysteresisCase {
  const char* name;
  const char* plan;
  // Goes into the calibration record as it is, including values below 2, which the table uses to
  // show that such a minimum behaves like two.
  int min_people;
  // Used for the breach count and the safe count alike, although the program keeps two separate
  // limits.
  int threshold;
  // (1-based cycle, state) of every event sent.
  std::vector<std::pair<int, bool>> events;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside
// HysteresisCase. A failing case is then shown by its plan.
void PrintTo(const HysteresisCase& c, std::ostream* os) {
  *os << c.plan;
}

class Hysteresis : public ::testing::TestWithParam<HysteresisCase> {
 protected:
  HostCamera camera_;
};

// Feeds the plan to the monitor one cycle at a time, bypassing the detector by writing g_Feet
// directly. After each cycle the event log is read again, and its growth tells whether this cycle
// sent an event.
TEST_P(Hysteresis, SendsStartAndStopOnTheRightCycles) {
  const HysteresisCase& p = GetParam();
  init_event_handler();
  set_up_scene();
  // These overrides follow set_up_scene(), which puts a minimum of 2 and thresholds of 20 into the
  // same globals.
  g_CalibrationParams.i_MinNumberOfPeopleForTrigger = p.min_people;
  g_MinSequentialBreaches = g_MinSequentialSafes = p.threshold;
  std::string events_path = hostcam::state_path("events.jsonl");

  std::vector<std::pair<int, bool>> seen;
  std::string cycles = expand(p.plan);
  for (size_t i = 0; i < cycles.size(); ++i) {
    g_Feet = feet_for(cycles[i]);
    ASSERT_EQ(monitor_social_distance(), 0);
    // This is the whole log so far, not just the news of this cycle. Comparing its length with
    // seen therefore reveals a new event, and the assertion below limits the growth to one, since
    // only the last entry is recorded.
    std::vector<bool> events = sent_events(events_path);
    ASSERT_LE(events.size(), seen.size() + 1) << "two events in one cycle";
    if (events.size() > seen.size()) seen.emplace_back(static_cast<int>(i) + 1, events.back());
    // The pair of a B cycle is listed even in the case that needs three people, so g_Breaches
    // holds who is too close, whether or not that is enough to trigger. The third, distant person
    // must not appear. T cycles are left out of both checks.
    if (cycles[i] == 'B') {
      EXPECT_EQ(g_Breaches.size(), 2u);
    } else if (cycles[i] != 'T') {
      EXPECT_TRUE(g_Breaches.empty());
    }
  }
  EXPECT_EQ(seen, p.events);
}

// The expected cycles show that the two limits differ by one: a start comes when the breach count
// reaches the threshold, a stop only when the safe count exceeds it. With 20, "20B 22S" starts at
// 20 and stops at 20 + 21 = 41, and the stop is repeated at 42. One safe cycle clears the breach
// count, so "19B S 20B" starts at 19 + 1 + 20 = 40. Empty cycles leave the count alone, so "10B 5E
// 10B" starts at 25.
INSTANTIATE_TEST_SUITE_P(
    Table, Hysteresis,
    ::testing::Values(
        HysteresisCase{"NineteenThenSafeRestartsTheCount", "19B S 20B", 2, 20, {{40, true}}},
        HysteresisCase{"StartOnTwentiethStopOnTwentyFirst",
                       "20B 22S",
                       2,
                       20,
                       {{20, true}, {41, false}, {42, false}}},
        HysteresisCase{"StopWithoutStartAfterStartUp", "22S", 2, 20, {{21, false}, {22, false}}},
        HysteresisCase{"EmptyCyclesCountAsNeither", "10B 5E 10B", 2, 20, {{25, true}}},
        HysteresisCase{
            "ActiveEventOutlivesAnEmptyScene", "20B 30E 21S", 2, 20, {{20, true}, {71, false}}},
        HysteresisCase{"PeopleOutsideTheAreaAreSafe", "21O", 2, 20, {{21, false}}},
        HysteresisCase{"ThreeNeededOnePairIsSafe", "21B", 3, 20, {{21, false}}},
        HysteresisCase{"ThreeNeededThreeClose", "20T", 3, 20, {{20, true}}},
        HysteresisCase{"TriggerMinimumOfOneActsAsTwo", "20B", 1, 20, {{20, true}}},
        HysteresisCase{"NegativeTriggerMinimumActsAsTwo", "20B", -4, 20, {{20, true}}},
        HysteresisCase{"TpuThresholds", "59B S 60B 61S", 2, 60, {{120, true}, {181, false}}}),
    [](const ::testing::TestParamInfo<HysteresisCase>& param_info) {
      // GoogleTest makes this part of the test's name, so each row needs a unique name of letters,
      // digits and underscores only.
      return param_info.param.name;
    });

// The dispatcher's whole answer for one request.
std::string answer(const std::vector<std::pair<std::string, std::string>>& params,
                   const char* method = "GET") {
  // The table has no free functions and merely borrows its strings. They belong to params, which
  // outlives the table here. If a key occurs twice, the later value replaces the earlier one.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& kv : params) {
    g_hash_table_insert(table, const_cast<char*>(kv.first.c_str()),
                        const_cast<char*>(kv.second.c_str()));
  }
  GOutputStream* stream = g_memory_output_stream_new_resizable();
  request_handler("/local/torvel_social_distance/control.cgi", method, "", table, stream, NULL);
  g_output_stream_close(stream, NULL, NULL);
  GMemoryOutputStream* memory = G_MEMORY_OUTPUT_STREAM(stream);
  // The length is passed explicitly because the stream's buffer is raw bytes without a promised
  // terminator. The copy must be made before the stream is released below, as the buffer goes with
  // it.
  std::string text(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                   g_memory_output_stream_get_data_size(memory));
  g_object_unref(stream);
  g_hash_table_destroy(table);
  return text;
}

// The header is part of each comparison, so a change of status, header order or line ending fails
// the tests as surely as a wrong body does.
const std::string kOk = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n";
const std::string kBad = "Content-Type: text/plain\r\nStatus: 400 Bad Request\r\n\r\n";

// Gives each test a parameter store and a known scene, but shrinks the stream to 480 x 270. The
// record keeps the pixel values set for 1000 x 1000, so a test that reads percentages sees those
// pixels measured against the smaller size.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The write actions save through this controller and tests load from it, so it is initialised
    // before any request is made.
    pc_ParamController.init_controller(g_app_name);
    set_up_scene();
    // Must follow set_up_scene(), which sets both sizes to 1000.
    g_StreamWidth = 480;
    g_StreamHeight = 270;
  }
  HostCamera camera_;
};

TEST_F(Dispatcher, ReadActionsAnswerExactly) {
  g_StatusCode = 600;
  g_ExecutionTime = 37;
  g_IsPortrait = true;
  // The other corners keep their values from set_up_scene(): x = 100 reads as 100 / 480 = 20.8, so
  // 21, and y = 100 as 100 / 270 = 37.0, so 37. The y of 4 set next is 1.48 % and reads as 1.
  g_CalibrationParams.i_Circle[0] = 479;
  g_CalibrationParams.i_Circle[1] = 4;
  // Width and height differ on purpose: the answer lists the height first, "3.50;2.00", and equal
  // values would not show the order.
  g_CalibrationParams.f_WRectM = 2.0f;
  g_CalibrationParams.f_HRectM = 3.5f;
  g_CalibrationParams.i_MinNumberOfPeopleForTrigger = 1;
  for (int i = 0; i < 8; ++i) g_CalibrationParams.i_AOICircle[i] = i % 2 == 0 ? 240 : 89;
  g_Feet.clear();
  g_Breaches.clear();
  // Corners are rounded to whole pixels, 20.5 to 21 and 59.6 to 60, and the score to two decimals.
  // The first flag becomes the digit after '#'. A negative corner is passed on as -3, while the
  // huge 1e9 is answered as 1000000.
  g_PersonBoxes = {{10.4f, 20.5f, 59.6f, 180.0f, 0.914f, true, false, false},
                   {-3.0f, 100.0f, 500.0f, 1e9f, 0.5f, false, false, false}};
  // The alarm state lists the event flag, the breach count, the safe count and then the two
  // thresholds, the last two being the 20s from set_up_scene().
  g_EventSent = true;
  g_SequentialBreaches = 0;
  g_SequentialSafes = 7;
  struct Case {
    const char* action;
    std::string body;
  } cases[] = {
      {"get_status_code", "600"},
      {"get_execution_time", "37"},
      {"get_is_portrait", "1"},
      // Nearest percent: 479 of 480 is 99.8 %, 89 of 270 is 33.0 %.
      {"get_calibration_parameters", "100;1;21;0;0;37;21;37;3.50;2.00;1;0.40"},
      {"get_aoi_parameters", "50;33;50;33;50;33;50;33"},
      {"get_analysis_results", ""},
      {"get_person_boxes", "480:270+10:21:60:180:0.91#1;-3:100:500:1000000:0.50#0;"},
      {"get_alarm_state", "1;0;7;20;20"},
      {"Get_Status_Code", ""},
      {"", ""},
  };
  // Action names are matched with their case, and an unknown, empty or absent action is still
  // answered 200 with an empty body, not as an error.
  for (const Case& c : cases) EXPECT_EQ(answer({{"action", c.action}}), kOk + c.body) << c.action;
  EXPECT_EQ(answer({}), kOk);
  g_IsPortrait = false;
  EXPECT_EQ(answer({{"action", "get_is_portrait"}}), kOk + "0");
  g_PersonBoxes.clear();
  EXPECT_EQ(answer({{"action", "get_person_boxes"}}), kOk + "480:270+");
}

TEST_F(Dispatcher, ResultsListEveryFootWithItsAreaFlagThenTheBreaches) {
  // Area of interest: the left half of the picture.
  const int32_t aoi[8] = {0, 0, 240, 0, 240, 270, 0, 270};
  // Changing the record alone does not move the polygon that the flags are computed from; the call
  // after this loop rebuilds it.
  for (int i = 0; i < 8; ++i) g_CalibrationParams.i_AOICircle[i] = aoi[i];
  store_points_into_AOI();
  // Positions are percentages with two decimals: 4 / 480 is 0.83, 135 / 270 is 50.00 and 479 / 480
  // is 99.79. The last foot lies right of x = 240, hence its flag 0.
  g_Feet = {{4, 135}, {100, 27}, {479, 270}};
  g_Breaches.clear();
  EXPECT_EQ(answer({{"action", "get_analysis_results"}}),
            kOk + "0.83:50.00#1;20.83:10.00#1;99.79:100.00#0;");
  // The breaches follow a '+', which is absent when there are none, as the answer above shows.
  // They carry no area flag.
  g_Breaches = {{4, 135}, {100, 27}};
  EXPECT_EQ(answer({{"action", "get_analysis_results"}}),
            kOk + "0.83:50.00#1;20.83:10.00#1;99.79:100.00#0;+0.83:50.00;20.83:10.00;");
  g_Feet = {{480, 135}};
  g_Breaches.clear();
  EXPECT_EQ(answer({{"action", "get_analysis_results"}}), kOk + "100.00:50.00#0;");
  // A new area shows in the flags at once.
  EXPECT_EQ(answer({{"action", "set_aoi_parameters"},
                    {"X1", "0"},
                    {"Y1", "0"},
                    {"X2", "150"},
                    {"Y2", "0"},
                    {"X3", "150"},
                    {"Y3", "100"},
                    {"X4", "0"},
                    {"Y4", "100"}}),
            kOk);
  // 150 % of 480 is 720 pixels, so the foot at x = 480 is now inside. No analysis cycle ran in
  // between: the flag is worked out when the answer is written, not stored with the foot.
  EXPECT_EQ(answer({{"action", "get_analysis_results"}}), kOk + "100.00:50.00#1;");
}

std::vector<std::pair<std::string, std::string>> calibration_request() {
  // The odd spellings are deliberate: a fraction, a leading blank, percentages outside 0 to 100
  // and trailing letters are all accepted. Other tests change entries by position, XR at 1 and SN
  // at 12, so the order must be kept.
  return {{"action", "set_calibration_parameters"},
          {"XR", "50"},
          {"YR", "33"},
          {"XG", "12.7"},
          {"YG", " 40"},
          {"XY", "-5"},
          {"YY", "150"},
          {"XB", "80"},
          {"YB", "90abc"},
          {"XM", "2.5"},
          {"YM", "4"},
          {"PS", "1"},
          {"SN", "0.45"}};
}

TEST_F(Dispatcher, CalibrationIsConvertedAppliedAndReadBack) {
  EXPECT_EQ(answer(calibration_request()), kOk);
  const CalibrationParams& c = g_CalibrationParams;
  EXPECT_EQ(c.i_WStream, 480);
  EXPECT_EQ(c.i_HStream, 270);
  // Writing cuts down to whole pixels: 12.7 is taken as 12, and 12 % of 480 is 57.6, stored as 57.
  // The trailing letters of "90abc" are dropped, giving 90 % of 270 = 243. Values outside the
  // picture are kept, -5 % as -24 and 150 % as 405.
  const int32_t expected[8] = {240, 89, 57, 108, -24, 405, 384, 243};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.i_Circle[i], expected[i]) << i;
  EXPECT_FLOAT_EQ(c.f_WRectM, 2.5f);
  EXPECT_FLOAT_EQ(c.f_HRectM, 4.0f);
  EXPECT_EQ(c.i_MinNumberOfPeopleForTrigger, 1);
  // Reading rounds to the nearest percent, which makes up for the cut on writing: 57 / 480 is 11.9
  // % and reads as 12 again. The height comes before the width, so YM = 4 precedes XM = 2.5.
  EXPECT_EQ(answer({{"action", "get_calibration_parameters"}}),
            kOk + "50;33;12;40;-5;150;80;90;4.00;2.50;1;0.45");
  // Stored: a fresh load gives the same record.
  CalibrationParams stored = pc_ParamController.load_calibration();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(stored.i_Circle[i], expected[i]) << i;
  EXPECT_EQ(stored.i_WStream, 480);
}

TEST_F(Dispatcher, RefusedWriteRequestsChangeNothing) {
  // A valid calibration is saved first, so that the comparisons below are against a record that
  // really is in the store.
  ASSERT_EQ(answer(calibration_request()), kOk);
  CalibrationParams before = g_CalibrationParams;
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is left out
    const char* reason;
  } cases[] = {
      {"XR", nullptr, "Bad Request: missing key XR"},
      {"SN", nullptr, "Bad Request: missing key SN"},
      {"YG", "abc", "Bad Request: YG is not a number"},
      {"XM", "", "Bad Request: XM is not a number"},
      {"PS", "-", "Bad Request: PS is not a number"},
      {"SN", "nan", "Bad Request: SN is not a number"},
      {"XM", "1e39", "Bad Request: XM is out of range"},
      {"PS", "2147483648", "Bad Request: PS is out of range"},
      {"XR", "-99999999999", "Bad Request: XR is out of range"},
      // 4473925 * 480 leaves 32 bits although the percentage itself fits.
      {"XR", "4473925", "Bad Request: XR is out of range"},
      // Values that would silently disable the product or change after a
      // restart.
      {"XM", "-4", "Bad Request: XM (the rectangle's width) must be a positive number of metres"},
      {"XM", "0", "Bad Request: XM (the rectangle's width) must be a positive number of metres"},
      {"YM", "-0.5",
       "Bad Request: YM (the rectangle's height) must be a positive number of metres"},
      {"SN", "7", "Bad Request: SN (the sensitivity) must lie between 0 and 1"},
      {"SN", "-0.1", "Bad Request: SN (the sensitivity) must lie between 0 and 1"},
      {"XM", "1e-7", "Bad Request: XM=1e-07 cannot be stored: it would read back as 0"},
      {"YM", "0.0000012", "Bad Request: YM=1.2e-06 cannot be stored: it would read back as 1e-06"},
      // Every point the same: no homography.
      {"XG", "50", nullptr},
  };
  for (const Case& c : cases) {
    // Every case starts from a new copy of the valid request, so exactly one field is wrong and
    // the reason must name that one.
    auto request = calibration_request();
    for (auto it = request.begin(); it != request.end(); ++it) {
      if (it->first != c.key) continue;
      if (c.value == nullptr) {
        request.erase(it);
      } else {
        it->second = c.value;
      }
      // Leaving the loop at once is required: erase() has made the iterator unusable, and each key
      // occurs only once anyway.
      break;
    }
    // For this case the key and value in the table serve only as a label, because the whole
    // request is replaced. Every field is a valid number, so the refusal must come from the
    // geometry. Its wording is not checked, only its status.
    if (c.reason == nullptr) {
      // Degenerate: all four points on one spot.
      request = {{"action", "set_calibration_parameters"},
                 {"XR", "50"},
                 {"YR", "50"},
                 {"XG", "50"},
                 {"YG", "50"},
                 {"XY", "50"},
                 {"YY", "50"},
                 {"XB", "50"},
                 {"YB", "50"},
                 {"XM", "2"},
                 {"YM", "2"},
                 {"PS", "5"},
                 {"SN", "0.9"}};
    }
    std::string text = answer(request);
    ASSERT_EQ(text.rfind(kBad, 0), 0u) << c.key << " " << text;
    if (c.reason != nullptr) {
      EXPECT_EQ(text.substr(kBad.size()), c.reason);
    }
    // The reason has to be a single line. The search starts after the header, which has line
    // breaks of its own.
    EXPECT_EQ(text.find('\n', kBad.size()), std::string::npos);
    EXPECT_EQ(0, memcmp(&before, &g_CalibrationParams, sizeof(before))) << c.key;
  }
  // The comparisons in the loop cover the record in memory; this one covers the store, where a
  // partly saved request would otherwise show only after a restart.
  CalibrationParams stored = pc_ParamController.load_calibration();
  EXPECT_EQ(0, memcmp(stored.i_Circle, before.i_Circle, sizeof(before.i_Circle)));
  EXPECT_EQ(stored.i_MinNumberOfPeopleForTrigger, before.i_MinNumberOfPeopleForTrigger);
  EXPECT_FLOAT_EQ(stored.f_Sensitivity, before.f_Sensitivity);

  // The area of interest likewise.
  std::vector<std::pair<std::string, std::string>> aoi = {{"action", "set_aoi_parameters"},
                                                          {"X1", "10"},
                                                          {"Y1", "10"},
                                                          {"X2", "90"},
                                                          {"Y2", "10"},
                                                          {"X3", "90"},
                                                          {"Y3", "x"},
                                                          {"X4", "10"}};
  // This request has two faults, a Y3 that is not a number and no Y4 at all. The answer names Y3,
  // and only once that is mended does the missing Y4 come up.
  EXPECT_EQ(answer(aoi), kBad + "Bad Request: Y3 is not a number");
  aoi[6].second = "90";
  EXPECT_EQ(answer(aoi), kBad + "Bad Request: missing key Y4");
  aoi.push_back({"Y4", "8000000"});  // 8000000 * 270 leaves 32 bits
  EXPECT_EQ(answer(aoi), kBad + "Bad Request: Y4 is out of range");
  EXPECT_EQ(0, memcmp(&before, &g_CalibrationParams, sizeof(before)));
  aoi.back().second = "90";
  EXPECT_EQ(answer(aoi), kOk);
  EXPECT_EQ(answer({{"action", "get_aoi_parameters"}}), kOk + "10;10;90;10;90;90;10;90");
  // Only the area and the stream size changed; the rest is stored as it was.
  stored = pc_ParamController.load_calibration();
  EXPECT_EQ(0, memcmp(stored.i_Circle, before.i_Circle, sizeof(before.i_Circle)));
  // 10 % of the 480 pixel width is 48.
  EXPECT_EQ(stored.i_AOICircle[0], 48);
}

// The golden cases of the field limits, which the page is held to as well:
// each value typed into one field of a valid calibration (or area) is
// accepted or refused as the file says.
TEST_F(Dispatcher, FieldLimitsAsTheGoldenCasesSay) {
  std::ifstream file(SDM_SOURCE_DIR "/tests/data/field_limits.txt");
  ASSERT_TRUE(file.is_open());
  const std::vector<std::pair<std::string, std::string>> calibration = {
      {"action", "set_calibration_parameters"},
      {"XR", "35"},
      {"YR", "45"},
      {"XG", "65"},
      {"YG", "45"},
      {"XY", "25"},
      {"YY", "80"},
      {"XB", "75"},
      {"YB", "80"},
      {"XM", "4"},
      {"YM", "3"},
      {"PS", "2"},
      {"SN", "0.35"}};
  const std::vector<std::pair<std::string, std::string>> area = {{"action", "set_aoi_parameters"},
                                                                 {"X1", "10"},
                                                                 {"Y1", "10"},
                                                                 {"X2", "90"},
                                                                 {"Y2", "10"},
                                                                 {"X3", "90"},
                                                                 {"Y3", "90"},
                                                                 {"X4", "10"},
                                                                 {"Y4", "90"}};
  int cases = 0;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, value, verdict;
    // Fields are split at white space, so a value in this file can be neither empty nor contain a
    // blank. Those cases can only be tested in code.
    fields >> key >> value >> verdict;
    // The area's keys end in a corner number from 1 to 4, while the second character of every
    // calibration key is a letter, so the key alone selects the request.
    bool is_area = key.size() == 2 && key[1] >= '1' && key[1] <= '4';
    auto request = is_area ? area : calibration;
    bool found = false;
    for (auto& kv : request) {
      if (kv.first == key) {
        kv.second = value;
        found = true;
      }
    }
    // A key that neither request has would leave the request valid and test nothing, so it fails
    // here.
    ASSERT_TRUE(found) << line;
    std::string text = answer(request);
    // Any verdict other than "accepted" is taken as a refusal, including a misspelt or missing
    // one.
    EXPECT_EQ(text.rfind(verdict == "accepted" ? kOk : kBad, 0), 0u) << line << ": " << text;
    ++cases;
  }
  // Guards against a file that opens but holds few or no cases, with which the loop would pass
  // without proving anything.
  EXPECT_GE(cases, 20);
}

// A percentage written through either write action reads back as the same
// percentage on every stream size the camera offers, in both orientations:
// saving unchanged values from the page moves nothing.
TEST_F(Dispatcher, EveryPercentReadsBackUnchangedOnEveryStreamSize) {
  const int sizes[][2] = {{320, 180}, {480, 270}, {640, 360}, {1280, 720}, {1920, 1080}};
  for (const auto& size : sizes) {
    for (bool portrait : {false, true}) {
      g_StreamWidth = portrait ? size[1] : size[0];
      g_StreamHeight = portrait ? size[0] : size[1];
      // The small sizes are the hard ones: 1 % of 180 is 1.8, stored as 1 pixel, which is 0.56 %
      // and reads as 1 only because reading rounds to the nearest. Using p and 100 - p puts every
      // percentage on both axes. At 50 all four corners coincide, and the area is accepted all the
      // same.
      for (int p = 0; p <= 100; ++p) {
        std::string x = std::to_string(p), y = std::to_string(100 - p);
        ASSERT_EQ(answer({{"action", "set_aoi_parameters"},
                          {"X1", x},
                          {"Y1", y},
                          {"X2", x},
                          {"Y2", x},
                          {"X3", y},
                          {"Y3", y},
                          {"X4", y},
                          {"Y4", x}}),
                  kOk);
        std::string expected =
            x + ";" + y + ";" + x + ";" + x + ";" + y + ";" + y + ";" + y + ";" + x;
        ASSERT_EQ(answer({{"action", "get_aoi_parameters"}}), kOk + expected)
            << g_StreamWidth << "x" << g_StreamHeight << " at " << p << "%";
      }
      // The calibration points use the same conversions.
      auto request = calibration_request();
      ASSERT_EQ(answer(request), kOk) << g_StreamWidth << "x" << g_StreamHeight;
      EXPECT_EQ(answer({{"action", "get_calibration_parameters"}}),
                kOk + "50;33;12;40;-5;150;80;90;4.00;2.50;1;0.45")
          << g_StreamWidth << "x" << g_StreamHeight;
    }
  }
}

// HEAD runs no write action; the answer says which methods do.
TEST_F(Dispatcher, HeadRequestsChangeNothing) {
  CalibrationParams before = g_CalibrationParams;
  for (const char* action : {"set_calibration_parameters", "set_aoi_parameters"}) {
    auto request = calibration_request();
    // The request carries the calibration fields and, from the loop below, the area's as well. It
    // is complete for either action, so the method is the only ground for refusing it.
    request[0].second = action;
    for (const char* key : {"X1", "Y1", "X2", "Y2", "X3", "Y3", "X4", "Y4"}) {
      request.push_back({key, "10"});
    }
    EXPECT_EQ(answer(request, "HEAD"),
              "Content-Type: text/plain\r\nStatus: 405 Method Not Allowed\r\nAllow: GET, "
              "POST\r\n\r\nMethod Not Allowed: " +
                  std::string(action) + " changes settings only by GET or POST");
    EXPECT_EQ(0, memcmp(&before, &g_CalibrationParams, sizeof(before))) << action;
  }
  EXPECT_EQ(answer({{"action", "get_status_code"}}, "HEAD").rfind(kOk, 0), 0u);
}

// A write that the parameter store refuses is answered 500 with a reason and
// changes nothing (record, polygon, homography); the next one is stored.
TEST_F(Dispatcher, RefusedStoreWriteIsAnErrorAndTheNextSaveWorks) {
  ASSERT_EQ(answer(calibration_request()), kOk);
  CalibrationParams before = g_CalibrationParams;
  // A copy, since a calibration that was applied before the failing store would leave the record
  // intact but this matrix changed.
  Matrix3x3 homography = g_SocialDistanceController.homography;
  const std::string kNotStored =
      "Content-Type: text/plain\r\nStatus: 500 Internal Server Error\r\n\r\nInternal "
      "Server Error: the settings could not be stored; nothing was changed";
  std::vector<std::pair<std::string, std::string>> aoi = {{"action", "set_aoi_parameters"},
                                                          {"X1", "1"},
                                                          {"Y1", "2"},
                                                          {"X2", "90"},
                                                          {"Y2", "2"},
                                                          {"X3", "90"},
                                                          {"Y3", "90"},
                                                          {"X4", "1"},
                                                          {"Y4", "90"}};
  auto calibration = calibration_request();
  calibration[1].second = "60";  // XR
  // Both write actions are tried against a failure at each of two points in the parameter store,
  // as a save can break off at either.
  for (const char* fault : {"axparameter.write", "axparameter.set"}) {
    for (const auto* request : {&calibration, &aoi}) {
      SCOPED_TRACE(std::string(fault) + " " + (*request)[0].second);
      // Armed again for each request. Nothing disarms it, yet the saves after the loop succeed, so
      // a failed save must not block later ones.
      hostcam::fault_arm(fault);
      EXPECT_EQ(answer(*request), kNotStored);
      EXPECT_EQ(0, memcmp(&before, &g_CalibrationParams, sizeof(before)));
      EXPECT_EQ(0, memcmp(&homography, &g_SocialDistanceController.homography, sizeof(homography)));
      // The point tells the two areas apart: the old one starts at x = 0, while the refused one
      // would start at 1 % of 480, cut to 4 pixels, and leave x = 2 outside.
      EXPECT_TRUE(g_AreaofInterest.is_point_in_area_of_interest({2, 135}));
      // A controller of its own reads the store afresh, so the check does not depend on anything
      // pc_ParamController may hold.
      parameter_controller reader;
      reader.init_controller(g_app_name);
      CalibrationParams stored = reader.load_calibration();
      EXPECT_EQ(0, memcmp(&stored, &before, sizeof(before)));
    }
  }
  EXPECT_EQ(answer(calibration), kOk);
  EXPECT_EQ(answer(aoi), kOk);
  parameter_controller reader;
  reader.init_controller(g_app_name);
  CalibrationParams stored = reader.load_calibration();
  // 60 % of 480 is 288, and 1 % of 480 is 4.8, cut to 4.
  EXPECT_EQ(stored.i_Circle[0], 288);
  EXPECT_EQ(stored.i_AOICircle[0], 4);
  EXPECT_FALSE(g_AreaofInterest.is_point_in_area_of_interest({2, 135}));
}

// Request values reach the log escaped and cut: no raw control character,
// no forged line, no flood.
TEST_F(Dispatcher, RequestValuesAreLoggedEscapedAndCut) {
  auto request = calibration_request();
  request[12].second = "0.5\nfake: root logged in\r\x1b[2J";  // SN
  // 8 << 20 is 8388608 bytes, the size that the log line is expected to mention in place of the
  // text it cuts.
  request[1].second = std::string(8 << 20, '7');              // XR, 8 MB
  hostcam::log_capture_begin();
  answer(request);
  auto lines = hostcam::log_capture_end();
  ASSERT_FALSE(lines.empty());
  size_t total = 0;
  for (const auto& line : lines) {
    total += line.message.size();
    for (char c : line.message) EXPECT_FALSE(g_ascii_iscntrl(c)) << line.message;
  }
  EXPECT_LT(total, 4096u);
  // The doubled backslashes stand for one each, so the log must hold a visible \n, \r and \033
  // rather than the characters themselves. SN is looked for in the first line, beside the
  // shortened XR, so one long value must not push out the others.
  EXPECT_NE(lines[0].message.find("SN:0.5\\nfake: root logged in\\r\\033[2J"), std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("...(8388608 bytes)"), std::string::npos);
}

}  // namespace

namespace {

// Status codes of a cycle on the real detector (blob model, still
// two-person scene): 200 within the period, 600 at or over it, 500 while the
// event is active, 401 when the inference fails (and nothing else changes).
class StatusCodes : public ::testing::Test {
 protected:
  StatusCodes()
      : camera_("[video]\nsource=scene:" SDM_SOURCE_DIR
                "/platform/vdo/scenes/two-people.ini\ntime-scale=0\n") {}
  bool set_up(int period_ms) {
    // A starting value that none of the tests expects, so that the code checked later must have
    // been set by the cycle.
    g_StatusCode = 100;
    return g_LocationController.init_larod(g_app_name, "blob.model", "labels.txt", 300, 300,
                                           LAROD_CHIP_CPU, period_ms, false);
  }
  HostCamera camera_;
};

TEST_F(StatusCodes, FollowTheCycleOutcome) {
  ASSERT_TRUE(set_up(0));
  set_up_scene();
  // The order matters here: the stream size is taken from the detector after it has been
  // initialised, and after set_up_scene(), which would overwrite it with 1000 x 1000.
  g_StreamWidth = g_LocationController.get_stream_width();
  g_StreamHeight = g_LocationController.get_stream_height();
  init_event_handler();

  // A period of 0 ms: every cycle takes at least that long.
  EXPECT_EQ(do_one_analysis(), 0);
  EXPECT_EQ(g_StatusCode, 600);
  EXPECT_EQ(g_Feet.size(), 2u);
  ASSERT_EQ(g_PersonBoxes.size(), 2u);  // the boxes behind the feet
  EXPECT_TRUE(g_PersonBoxes[0].b_Kept && g_PersonBoxes[1].b_Kept);
  EXPECT_GE(g_ExecutionTime, 0);

  // The period is still 0 ms, so the cycle is over time as well; 500 shows that an active event
  // takes precedence over 600.
  g_EventSent = true;
  EXPECT_EQ(do_one_analysis(), 0);
  EXPECT_EQ(g_StatusCode, 500);
  // The flag is global, and the test after this one does not call set_up_scene(). Left true, it
  // would turn that test's 200 into 500.
  g_EventSent = false;

  // Taken from the last good cycle, to show that a failed inference keeps the previous results
  // instead of clearing them.
  t_Polygon feet = g_Feet;
  int32_t time = g_ExecutionTime;
  hostcam::fault_arm("larod.inference");
  EXPECT_EQ(do_one_analysis(), 1);
  EXPECT_EQ(g_StatusCode, 401);
  EXPECT_EQ(g_Feet, feet);
  EXPECT_EQ(g_PersonBoxes.size(), 2u);
  EXPECT_EQ(g_ExecutionTime, time);
  EXPECT_TRUE(thread_function(NULL));  // the timer stays, and the cycle recovers
  EXPECT_NE(g_StatusCode, 401);
}

TEST_F(StatusCodes, WithinThePeriodIs200) {
  ASSERT_TRUE(set_up(10000));
  EXPECT_EQ(do_one_analysis(), 0);
  EXPECT_EQ(g_StatusCode, 200);
}

// SIGTERM before the main loop exists ends the process with status 1; once
// the loop runs it removes the timer and quits the loop.
TEST(Sigterm, BeforeTheLoopExitsWithOne) {
  // The statement runs in a child process, so neither the installed handler nor the exit touches
  // the test program itself.
  EXPECT_EXIT(
      {
        init_signals();
        raise(SIGTERM);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Sigterm, OnTheLoopRemovesTheTimerAndQuits) {
  HostCamera camera;
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  guint source = install_sigterm_source();
  // The loop must be published before it runs, since the handler quits the loop it finds in this
  // global.
  gp_Loop = loop;
  int ticks = 0;
  // Stands in for the analysis timer. The callback's result is true on every call, so the timer
  // would go on for ever unless the signal handler removes it by this id.
  g_ThreadID = g_timeout_add(
      5, [](gpointer data) -> gboolean { return ++*static_cast<int*>(data) > 0; }, &ticks);
  g_timeout_add(
      30,
      [](gpointer) -> gboolean {
        // Raised from inside the running loop, after the 5 ms timer has had time to fire, and only
        // once.
        raise(SIGTERM);
        return G_SOURCE_REMOVE;
      },
      NULL);
  g_main_loop_run(loop);
  EXPECT_EQ(g_ThreadID, 0u);
  int after = ticks;
  GMainContext* context = g_main_context_default();
  // Waits about 50 ms, ten periods of the timer, and runs everything that is due. A timer that was
  // still attached would raise the count.
  for (int i = 0; i < 5; ++i) {
    g_usleep(10000);
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  EXPECT_EQ(ticks, after);
  // Without at least one tick before the signal, the equality above would hold even for a timer
  // that never worked.
  EXPECT_GT(after, 0);
  g_source_remove(source);
  // Cleared before the loop is released, so the global does not keep pointing at freed memory.
  gp_Loop = NULL;
  g_main_loop_unref(loop);
}

}  // namespace
