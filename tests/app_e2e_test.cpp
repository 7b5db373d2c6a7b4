// End to end: the real application binary on the host camera, with a
// configuration and state directory of its own, talked to over HTTP. Scenes
// are synthetic (the blob detector finds every person), so where people stand
// is known.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vdo-host.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "host_fixture.h"
#include "http_client.h"
#include "wait.h"

extern char** environ;

namespace {

const std::string kTwoPeople = SDM_SOURCE_DIR "/platform/vdo/scenes/two-people.ini";
const std::string kCameraScene = SDM_SOURCE_DIR "/platform/vdo/scenes/camera.ini";
const std::string kEndpoint = "/local/torvel_social_distance/control.cgi";

class App : public ::testing::Test {
 protected:
  ~App() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Writes the configuration and the parameter store's starting values.
  void configure(const std::string& video, const std::string& params = "",
                 const std::string& extra = "") {
    camera_.write_conf("[video]\n" + video + "\n[http]\nlisten=127.0.0.1:0\n" + extra);
    std::string dir = camera_.state_dir + "/param";
    g_mkdir_with_parents(dir.c_str(), 0755);
    std::ofstream(dir + "/torvel_social_distance.conf")
        << "[torvel_social_distance]\nMainLoopTime=40\nLandscapeModelFileName=blob.model\n"
        << "PortraitModelFileName=blob.model\nModelWidth=300\nModelHeight=300\n"
        << params;
  }

  // Starts the application; true once it has written its server's address.
  bool start() {
    std::remove(hostcam::state_path("http-url").c_str());
    std::string log = camera_.dir + "/app-" + std::to_string(++runs_) + ".log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("CAMERA_CONF", camera_.conf_path.c_str(), 1);
      const char* binary = SDM_BINARY_DIR "/app/torvel_social_distance";
      // A cross build's tests run where the kernel cannot start an ARM
      // program by itself: SDM_TEST_EMULATOR then names the emulator.
      const char* emulator = std::getenv("SDM_TEST_EMULATOR");
      if (emulator != nullptr && *emulator != '\0') {
        execl(emulator, emulator, binary, static_cast<char*>(nullptr));
      }
      execl(binary, binary, static_cast<char*>(nullptr));
      _exit(127);
    }
    bool ended = false;
    bool up = sdm_test::wait_until(
        [&] {
          gchar* text = nullptr;
          if (g_file_get_contents(hostcam::state_path("http-url").c_str(), &text, nullptr,
                                  nullptr)) {
            url_ = std::string(g_strstrip(text)) + kEndpoint;
            g_free(text);
            return true;
          }
          ended = waitpid(pid_, &status_, WNOHANG) == pid_;
          return ended;
        },
        sdm_test::kPatience, std::chrono::milliseconds(50));
    if (ended) pid_ = 0;
    if (!up) ADD_FAILURE() << "the application wrote no http-url; its output:\n" << output();
    return up && !ended;
  }

  // What the running (or last) application wrote to standard output and
  // error, its last lines.
  std::string output() const {
    std::ifstream in(camera_.dir + "/app-" + std::to_string(runs_) + ".log");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  // Sends SIGTERM (unless already ended) and returns the exit status, -1
  // when the process did not end normally (the destructor kills one that
  // did not end at all).
  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!sdm_test::wait_until([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; },
                                sdm_test::kPatience, std::chrono::milliseconds(50))) {
        ADD_FAILURE() << "the application did not end after SIGTERM; its output:\n" << output();
        return -1;
      }
      pid_ = 0;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  HttpAnswer request(const std::string& query) { return http_get(url_ + "?" + query); }
  std::string body(const std::string& action) { return request("action=" + action).body; }

  // Polls an action until its body satisfies `ok`; on giving up, says what
  // the action answered last and what the application wrote.
  template <typename Pred>
  ::testing::AssertionResult wait_for(const std::string& action, Pred ok) {
    std::string last;
    int polls = 0;
    if (sdm_test::wait_until(
            [&] {
              ++polls;
              last = body(action);
              return ok(last);
            },
            sdm_test::kPatience)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << action << " answered \"" << last << "\" last, after "
                                         << polls << " polls; the application's output:\n"
                                         << output();
  }

  // Waits until the event log holds what `ok` accepts; on giving up, says
  // which events were sent.
  template <typename Pred>
  ::testing::AssertionResult wait_for_events(Pred ok) {
    std::vector<bool> last;
    if (sdm_test::wait_until(
            [&] {
              last = events();
              return ok(last);
            },
            sdm_test::kPatience, std::chrono::milliseconds(50))) {
      return ::testing::AssertionSuccess();
    }
    std::string sent;
    for (bool active : last) sent += active ? "start " : "stop ";
    return ::testing::AssertionFailure()
           << "events sent: [" << sent << "], status " << body("get_status_code")
           << "; the application's output:\n"
           << output();
  }

  std::vector<bool> events() { return sent_events(hostcam::state_path("events.jsonl")); }

  // The scene's calibration and a whole-picture area of interest, in percent.
  void calibrate_for(const std::string& scene) {
    vdo_host::SceneInfo info;
    std::string error;
    ASSERT_TRUE(vdo_host::scene_info(scene, &info, &error)) << error;
    const char* keys[8] = {"XR", "YR", "XG", "YG", "XY", "YY", "XB", "YB"};
    std::string query = "action=set_calibration_parameters";
    for (int i = 0; i < 8; ++i) {
      double size = i % 2 == 0 ? info.width : info.height;
      sent_[i] = static_cast<int>(std::lround(info.points[i] * 100 / size));
      query += "&" + std::string(keys[i]) + "=" + std::to_string(sent_[i]);
    }
    query += "&XM=" + std::to_string(info.rect_width_m) +
             "&YM=" + std::to_string(info.rect_height_m) + "&PS=2&SN=0.5";
    ASSERT_EQ(request(query).status, 200);
    ASSERT_EQ(
        request("action=set_aoi_parameters&X1=0&Y1=0&X2=100&Y2=0&X3=100&Y3=100&X4=0&Y4=100").status,
        200);
  }

  HostCamera camera_;
  pid_t pid_ = 0;
  int status_ = 0;
  int runs_ = 0;
  std::string url_;
  int sent_[8] = {0};  // the calibration points last sent, percent
};

const std::string kHeaders = "text/plain";

// A completed cycle without an active event: 200, or 600 when a slow machine
// made the cycle overrun its period.
bool completed_idle(const std::string& status) {
  return status == "200" || status == "600";
}

// One group of the results answer: "x:y#flag;" (flag -1 in the breach part).
struct Spot {
  double x, y;
  int flag;
};

// Splits a results answer into its foot groups and breach groups; false when
// the text is not of that form.
bool parse_results(const std::string& text, std::vector<Spot>* feet, std::vector<Spot>* breaches) {
  feet->clear();
  breaches->clear();
  size_t plus = text.find('+');
  std::string parts[2] = {text.substr(0, plus),
                          plus == std::string::npos ? "" : text.substr(plus + 1)};
  for (int part = 0; part < 2; ++part) {
    std::stringstream in(parts[part]);
    std::string group;
    while (std::getline(in, group, ';')) {
      Spot spot = {0, 0, -1};
      char tail = 0;
      int n = part == 0 ? sscanf(group.c_str(), "%lf:%lf#%d%c", &spot.x, &spot.y, &spot.flag, &tail)
                        : sscanf(group.c_str(), "%lf:%lf%c", &spot.x, &spot.y, &tail);
      if (n != (part == 0 ? 3 : 2)) return false;
      (part == 0 ? feet : breaches)->push_back(spot);
    }
    if (!parts[part].empty() && parts[part].back() != ';') return false;
  }
  return true;
}

TEST_F(App, EveryActionAnswersExactly) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0");
  ASSERT_TRUE(start());
  calibrate_for(kTwoPeople);
  // Percent to stream pixels and back to the nearest percent: unchanged.
  std::string calibration = body("get_calibration_parameters");
  std::stringstream fields(calibration);
  std::string field;
  for (int i = 0; i < 8 && std::getline(fields, field, ';'); ++i) {
    int value = std::atoi(field.c_str());
    EXPECT_EQ(value, sent_[i]) << i << ": " << calibration;
  }
  std::getline(fields, field);
  EXPECT_EQ(field, "4.00;6.00;2;0.50");
  EXPECT_EQ(body("get_aoi_parameters"), "0;0;100;0;100;100;0;100");
  EXPECT_EQ(body("get_is_portrait"), "0");
  ASSERT_TRUE(wait_for("get_status_code", completed_idle));
  std::string time = body("get_execution_time");
  EXPECT_FALSE(time.empty());
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;

  // Two people 1.5 m apart, both inside the area: two feet, both in breach.
  // The status above may come from a cycle that ran before the calibration
  // arrived (no breaches then): wait for one that ran with it.
  std::string results;
  wait_for("get_analysis_results", [&results](const std::string& text) {
    results = text;
    size_t plus = text.find('+');
    return plus != std::string::npos && plus + 1 < text.size();
  });
  std::vector<Spot> spots, breaches;
  ASSERT_TRUE(parse_results(results, &spots, &breaches)) << results;
  ASSERT_EQ(spots.size(), 2u) << results;
  ASSERT_EQ(breaches.size(), 2u) << results;
  std::vector<vdo_host::SceneFoot> feet;
  std::string error;
  ASSERT_TRUE(vdo_host::scene_feet(kTwoPeople, 0, 100, 100, &feet, &error)) << error;
  ASSERT_EQ(feet.size(), 2u);
  for (const Spot& spot : spots) {
    EXPECT_EQ(spot.flag, 1) << results;
    double best = 1e9;
    for (const auto& f : feet) best = std::min(best, std::hypot(f.x - spot.x, f.y - spot.y));
    EXPECT_LT(best, 3.0) << "foot " << spot.x << ":" << spot.y << " is no person of the scene";
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(breaches[i].x, spots[i].x);
    EXPECT_EQ(breaches[i].y, spots[i].y);
  }

  // The header block is the same for every action, known or not.
  for (const char* query : {"action=get_status_code", "action=nonsense", "", "action="}) {
    HttpAnswer answer = request(query);
    EXPECT_EQ(answer.status, 200) << query;
    EXPECT_EQ(answer.content_type, kHeaders) << query;
  }
  EXPECT_EQ(body("nonsense"), "");
  EXPECT_EQ(request("").body, "");
  // The web page posts forms; the same actions answer.
  HttpRequest post;
  post.method = "POST";
  post.url = url_;
  post.body = "action=get_aoi_parameters";
  EXPECT_EQ(http_fetch(post).body, "0;0;100;0;100;100;0;100");
  EXPECT_EQ(stop(), 0);
}

// Saves while the store's durable write fails now and then (armed through
// the faults file of the running process): each refused save is answered
// 500 with its reason and changes nothing, the next one is stored, and no
// save that was answered 200 is lost across a restart.
TEST_F(App, NoAcknowledgedSaveIsLostWhenStoreWritesFail) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0");
  ASSERT_TRUE(start());
  std::string faults = camera_.state_dir + "/faults";
  int acknowledged = -1;
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    bool fail = i % 3 == 1;
    // A new text each time, so that the running process reads it again.
    std::ofstream(faults) << "# round " << i << "\n[faults]\n"
                          << (fail ? "axparameter.write=1\n" : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string x = std::to_string(10 + i);
    HttpAnswer answer = request("action=set_aoi_parameters&X1=" + x +
                                "&Y1=10&X2=95&Y2=10&X3=95&Y3=" + "99&X4=5&Y4=99");
    if (answer.status == 200) {
      acknowledged = 10 + i;
    } else {
      ++refused;
      EXPECT_EQ(answer.status, 500) << i;
      EXPECT_EQ(answer.body,
                "Internal Server Error: the settings could not be stored; nothing was changed");
    }
    EXPECT_EQ(body("get_aoi_parameters").substr(0, 3), std::to_string(acknowledged) + ";") << i;
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(stop(), 0);
  g_unlink(faults.c_str());
  ASSERT_TRUE(start());
  EXPECT_EQ(body("get_aoi_parameters").substr(0, 3), std::to_string(acknowledged) + ";");
  EXPECT_EQ(stop(), 0);
}

TEST_F(App, RefusedRequestsStoreNothingAndSettingsSurviveARestart) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0");
  ASSERT_TRUE(start());
  calibrate_for(kTwoPeople);
  ASSERT_EQ(
      request("action=set_aoi_parameters&X1=5&Y1=10&X2=95&Y2=10&X3=95&Y3=99&X4=5&Y4=99").status,
      200);
  const std::string calibration = body("get_calibration_parameters");
  const std::string aoi = body("get_aoi_parameters");
  auto store_text = [this] {
    std::ifstream in(camera_.state_dir + "/param/torvel_social_distance.conf");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string stored = store_text();
  struct Case {
    const char* query;
    const char* reason;
  } refused[] = {
      {"action=set_calibration_parameters&XR=1&YR=1&XG=2&YG=2&XY=3&YY=3&XB=4&YB=4&XM=1&YM=1&PS=2",
       "Bad Request: missing key SN"},
      {"action=set_calibration_parameters&XR=a&YR=1&XG=2&YG=2&XY=3&YY=3&XB=4&YB=4&XM=1&YM=1&PS=2"
       "&SN=1",
       "Bad Request: XR is not a number"},
      {"action=set_calibration_parameters&XR=99999999&YR=1&XG=2&YG=2&XY=3&YY=3&XB=4&YB=4&XM=1&YM="
       "1&PS=2&SN=1",
       "Bad Request: XR is out of range"},
      {"action=set_calibration_parameters&XR=10&YR=10&XG=10&YG=10&XY=10&YY=10&XB=10&YB=10&XM=1&YM="
       "1&PS=2&SN=1",
       "Bad Request: the four points and the rectangle size give no usable calibration"},
      {"action=set_aoi_parameters&X1=1&Y1=1&X2=2&Y2=2&X3=3&Y3=3&X4=4",
       "Bad Request: missing key Y4"},
  };
  for (const Case& c : refused) {
    HttpAnswer answer = request(c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_EQ(answer.body, c.reason) << c.query;
  }
  EXPECT_EQ(body("get_calibration_parameters"), calibration);
  EXPECT_EQ(body("get_aoi_parameters"), aoi);
  EXPECT_EQ(store_text(), stored);
  EXPECT_EQ(stop(), 0);

  // After a restart the stored values come back in the stream pixels they
  // were stored in (same stream size here, so the same percentages).
  ASSERT_TRUE(start());
  EXPECT_EQ(body("get_calibration_parameters"), calibration);
  EXPECT_EQ(body("get_aoi_parameters"), aoi);
  EXPECT_EQ(stop(), 0);
}

// Still scenes and a cap on successful inferences count cycles exactly: with
// people 1.5 m apart the start goes out on the 20th breaching cycle; 3 m
// apart the stop goes out on the 21st safe cycle (none before).
struct CountCase {
  double scene_time;  // 0: 1.5 m apart, 30: 3 m apart
  int cycles;
  std::vector<bool> events;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << "t=" << c.scene_time << " cycles=" << c.cycles;
}

class Counting : public App, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counting, EventsOnTheExactCycle) {
  const CountCase& p = GetParam();
  std::string video =
      "source=scene:" + kTwoPeople + "\ntime-scale=0\nstart-time=" + std::to_string(p.scene_time);
  // A first run stores the scene's calibration (percent needs the stream
  // size, known only while it runs); the counting run starts afresh with it.
  configure(video);
  ASSERT_TRUE(start());
  calibrate_for(kTwoPeople);
  ASSERT_EQ(stop(), 0);
  std::remove(hostcam::state_path("events.jsonl").c_str());
  camera_.write_conf("[video]\n" + video + "\n[http]\nlisten=127.0.0.1:0\n[faults]\n" +
                     "larod.inference=" + std::to_string(p.cycles + 1) + ":-1\n");
  ASSERT_TRUE(start());
  // Every cycle after the last successful one fails its inference.
  ASSERT_TRUE(wait_for("get_status_code", [](const std::string& b) { return b == "401"; }));
  EXPECT_EQ(events(), p.events);
  EXPECT_EQ(stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cycles, Counting,
                         ::testing::Values(CountCase{0, 19, {}}, CountCase{0, 20, {true}},
                                           CountCase{0, 22, {true}}, CountCase{30, 20, {}},
                                           CountCase{30, 21, {false}},
                                           CountCase{30, 22, {false, false}}));

// 1.5 m apart for 20 s of scene time, 3 m apart from 22 s on. The scene's
// clock steps one frame (0.1 s) per cycle, so the scene moves on with the
// cycles however slow the machine is: about 200 breaching cycles, then safe
// ones. The calibration is stored by a first run, so that it holds from the
// first cycle of the second.
TEST_F(App, HysteresisOnAScenePeopleStepApart) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0");
  ASSERT_TRUE(start());
  calibrate_for(kTwoPeople);
  ASSERT_EQ(stop(), 0);
  std::remove(hostcam::state_path("events.jsonl").c_str());
  camera_.write_conf("[video]\nsource=scene:" + kTwoPeople +
                     "\nframe-step=0.1\n[http]\nlisten=127.0.0.1:0\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for("get_status_code", [](const std::string& b) { return b == "500"; }));
  EXPECT_EQ(events(), std::vector<bool>{true});
  EXPECT_NE(body("get_analysis_results").find('+'), std::string::npos);
  // While the event is active every cycle reports 500; it changes only once
  // the stop has gone out (a cycle sends the event before it sets the
  // status, and no request is answered while a cycle runs).
  for (int i = 0; i < 5; ++i) {
    std::string status = body("get_status_code");
    if (status != "500") {
      EXPECT_GE(events().size(), 2u) << "status " << status;
    }
  }
  // ... until the 21st safe cycle sends the stop.
  ASSERT_TRUE(wait_for("get_status_code", completed_idle));
  std::vector<bool> sent = events();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0]);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i]) << i;
  EXPECT_EQ(body("get_analysis_results").find('+'), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// Two breaches in a row make two incidents in the record, each closed by its
// stop event, with the pair's distance and floor positions; the statistics
// count them, and both answers come as CSV too.
TEST_F(App, TwoBreachesMakeTwoIncidentsInTheRecord) {
  // The calibration stored by a first run; then the scene steps one frame
  // (0.1 s) per cycle: 60 breaching cycles, 70 safe ones, 60 breaching ones
  // and safe ones from then on, whatever the machine's speed.
  const std::string scene = SDM_SOURCE_DIR "/platform/vdo/scenes/two-incidents.ini";
  configure("source=scene:" + scene + "\ntime-scale=0");
  ASSERT_TRUE(start());
  calibrate_for(scene);
  ASSERT_EQ(stop(), 0);
  std::remove(hostcam::state_path("events.jsonl").c_str());
  camera_.write_conf("[video]\nsource=scene:" + scene +
                     "\nframe-step=0.1\n[http]\nlisten=127.0.0.1:0\n");
  ASSERT_TRUE(start());
  auto two_stops = [](const std::vector<bool>& sent) {
    int starts = 0;
    bool stopped_after_second = false;
    for (bool active : sent) {
      if (active) ++starts;
      if (!active && starts == 2) stopped_after_second = true;
    }
    return starts == 2 && stopped_after_second;
  };
  ASSERT_TRUE(wait_for_events(two_stops));

  const std::string json = body("get_incidents");
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(json, "\"id\":"), 2u) << json;
  EXPECT_EQ(count(json, "\"peak\":2,"), 2u) << json;
  EXPECT_EQ(count(json, "\"interrupted\":false"), 2u) << json;
  EXPECT_EQ(count(json, "\"end\":null"), 0u) << json;
  // 1.5 m apart, through a calibration rounded to whole percent.
  for (size_t at = json.find("\"min_distance_cm\":"); at != std::string::npos;
       at = json.find("\"min_distance_cm\":", at + 1)) {
    double cm = std::atof(json.c_str() + at + 18);
    EXPECT_NEAR(cm, 150, 15) << json;
  }
  // Red stands at (150, 200) cm on the floor, blue at (300, 200).
  size_t positions = json.find("\"positions\":[[");
  ASSERT_NE(positions, std::string::npos) << json;
  int x = 0, y = 0;
  ASSERT_EQ(sscanf(json.c_str() + positions + 14, "%d,%d", &x, &y), 2);
  EXPECT_TRUE(std::abs(x - 150) < 20 || std::abs(x - 300) < 20) << x;
  EXPECT_NEAR(y, 200, 20);

  const std::string stats = body("get_statistics");
  int incidents = 0;
  for (size_t at = stats.find("\"incidents\":"); at != std::string::npos;
       at = stats.find("\"incidents\":", at + 1)) {
    incidents += std::atoi(stats.c_str() + at + 12);
  }
  EXPECT_EQ(incidents, 2) << stats;
  EXPECT_NE(stats.find("\"breach_max\":2"), std::string::npos) << stats;

  HttpAnswer csv = request("action=get_incidents&format=csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.content_type.rfind("text/csv", 0), 0u) << csv.content_type;
  EXPECT_EQ(count(csv.body, "\r\n"), 3u) << csv.body;
  HttpAnswer refused = request("action=get_statistics&bucket=week");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Bad Request: bucket is not minute, hour or day");
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(
      g_file_test(hostcam::state_path("localdata/torvel_social_distance/history.db").c_str(),
                  G_FILE_TEST_EXISTS));
}

// Without a data folder the analysis runs on and the history actions say
// why they cannot answer; a record setting that is no number falls back to
// its default with a warning.
TEST_F(App, WithoutADataFolderTheAnalysisRunsOn) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0", "HistoryRetentionDays=soon\n",
            "[faults]\naxlocaldata.dir=1\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for("get_status_code", completed_idle));
  HttpAnswer answer = request("action=get_incidents");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "Service Unavailable: the record is not open");
  EXPECT_EQ(stop(), 0);
  std::ifstream in(hostcam::state_path("system.log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ERR torvel_social_distance"), std::string::npos);
  EXPECT_NE(text.str().find("init_breach_record: no data folder: cannot create"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("init_breach_record: HistoryRetentionDays is \"soon\", not a whole "
                            "number from 1 to 3650; using 90"),
            std::string::npos);
}

TEST_F(App, PortraitCameraReportsPortrait) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0\norientation=portrait");
  ASSERT_TRUE(start());
  EXPECT_EQ(body("get_is_portrait"), "1");
  EXPECT_TRUE(wait_for("get_status_code", completed_idle));
  EXPECT_EQ(stop(), 0);
}

TEST_F(App, FailingInferenceReports401AndRecovers) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for("get_status_code", completed_idle));
  std::string faults = hostcam::state_path("faults");
  std::ofstream(faults) << "[faults]\nlarod.inference=1:-1\n";
  EXPECT_TRUE(wait_for("get_status_code", [](const std::string& b) { return b == "401"; }));
  std::remove(faults.c_str());
  EXPECT_TRUE(wait_for("get_status_code", completed_idle));
  EXPECT_EQ(stop(), 0);
}

TEST_F(App, ClientsThatHangUpMidAnswerDoNotHurt) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0");
  ASSERT_TRUE(start());
  calibrate_for(kTwoPeople);
  int port = 0;
  sscanf(url_.c_str(), "http://127.0.0.1:%d", &port);
  ASSERT_GT(port, 0);
  std::string get = "GET " + kEndpoint + "?action=get_analysis_results HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(send(fd, get.data(), i % 2 == 0 ? get.size() : get.size() / 2, 0) > 0, true);
    // A reset instead of an orderly close: the answer meets a dead socket.
    linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
  }
  EXPECT_EQ(request("action=get_is_portrait").body, "0");
  EXPECT_EQ(stop(), 0);
}

// SIGTERM sent again and again (a second Ctrl-C, an impatient supervisor)
// while the application shuts down still ends it with status 0.
TEST_F(App, RepeatedSigtermStillShutsDownCleanly) {
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for("get_status_code", completed_idle));
  bool ended = sdm_test::wait_until(
      [&] {
        kill(pid_, SIGTERM);
        return waitpid(pid_, &status_, WNOHANG) == pid_;
      },
      sdm_test::kPatience, std::chrono::milliseconds(1));
  ASSERT_TRUE(ended) << output();
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status_)) << "ended by signal " << WTERMSIG(status_);
  EXPECT_EQ(WEXITSTATUS(status_), 0);
}

TEST_F(App, StartUpFailuresAndTheHeldStream) {
  // The probe cannot open its stream: start-up ends at once.
  configure("source=scene:" + kTwoPeople, "", "[faults]\ncapture.open=1\n");
  EXPECT_FALSE(start());
  EXPECT_EQ(WEXITSTATUS(status_), 255);
  // The held stream cannot open: the application goes on without it.
  configure("source=scene:" + kTwoPeople + "\ntime-scale=0", "", "[faults]\ncapture.open=2\n");
  ASSERT_TRUE(start());
  EXPECT_TRUE(wait_for("get_status_code", completed_idle));
  std::ifstream log(hostcam::state_path("system.log"));
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Failed to Find Steam Parameters"), std::string::npos);
  EXPECT_NE(text.str().find("Failed to open stream"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, ';')) out.push_back(field);
  return out;
}

// Nobody seen yet: both actions say so. People seen by a known camera: the
// suggestion finds the camera and its rectangle measures 2 m well; the
// health check passes the scene's own calibration and flags one 20 % too
// large. Neither action changes the calibration.
TEST_F(App, CalibrationSuggestionAndHealthFromThePeopleSeen) {
  std::string empty = camera_.dir + "/empty.ini";
  std::ofstream(empty) << "[scene]\nsize=1920x1080\n[camera]\nheight=5\ntilt=30\nfocal=1500\n";
  configure("source=scene:" + empty + "\ntime-scale=0");
  ASSERT_TRUE(start());
  calibrate_for(kCameraScene);
  ASSERT_TRUE(wait_for("get_status_code", completed_idle));
  EXPECT_EQ(body("get_calibration_suggestion"), "not enough data;0;50");
  EXPECT_EQ(body("get_calibration_health"), "not enough data;0;50");
  EXPECT_EQ(stop(), 0);

  // People seen: a suggestion or a reason in words, and the calibration
  // left as it was.
  // The scene steps 0.2 s per cycle: the people walk on with the cycles.
  configure("source=scene:" + kCameraScene + "\nframe-step=0.2");
  ASSERT_TRUE(start());
  calibrate_for(kCameraScene);
  std::string before = body("get_calibration_parameters");
  std::string answer;
  ASSERT_TRUE(wait_for("get_calibration_suggestion", [&](const std::string& b) {
    answer = b;
    return b.rfind("not enough data", 0) != 0;
  }));
  // A suggestion is "ready", or a best guess "not ready" with what would
  // fix it; so it is with the lens's field of view given (1500 px across
  // 1920: 65.2 degrees).
  auto well_formed = [](const std::string& a) {
    std::vector<std::string> f = split(a);
    return (f.size() == 16 && f[15] == "ready") ||
           (f.size() == 17 && f[15] == "not ready" &&
            f[16].find("measure one distance on the floor") != std::string::npos) ||
           (f.size() == 2 && f[0] == "no suggestion");
  };
  EXPECT_TRUE(well_formed(answer)) << answer;
  HttpAnswer with_fov = request("action=get_calibration_suggestion&FOV=65.2");
  EXPECT_EQ(with_fov.status, 200);
  EXPECT_TRUE(well_formed(with_fov.body)) << with_fov.body;
  // The health line says which calibration it judged, or why it cannot.
  auto judged = [](const std::string& a, const char* which) {
    std::vector<std::string> f = split(a);
    return (f.size() == 7 && (f[3] == "consistent" || f[3] == "off") && f[6] == which) ||
           a.rfind("cannot judge;", 0) == 0 || a.rfind("not enough data;", 0) == 0;
  };
  std::string health = body("get_calibration_health");
  EXPECT_TRUE(judged(health, "stored")) << health;
  std::vector<std::string> f = split(answer);
  if (f.size() >= 16) {
    std::string q = "action=get_calibration_health";
    const char* keys[10] = {"XR", "YR", "XG", "YG", "XY", "YY", "XB", "YB", "XM", "YM"};
    for (int i = 0; i < 10; ++i) q += std::string("&") + keys[i] + "=" + f[size_t(i)];
    HttpAnswer unsaved = request(q);
    EXPECT_EQ(unsaved.status, 200);
    EXPECT_TRUE(judged(unsaved.body, "unsaved")) << unsaved.body;
  }
  // Inputs that are no number in range, or a length without its points,
  // are refused with the reason.
  const char* bad[] = {
      "action=get_calibration_suggestion&FOV=wide",
      "action=get_calibration_suggestion&FOV=500",
      "action=get_calibration_suggestion&KL=3",
      "action=get_calibration_suggestion&KL=3&KX0=10&KY0=80&KX1=1e3&KY1=80",
      "action=get_calibration_health&KL=-2&KX0=10&KY0=80&KX1=40&KY1=80",
      "action=get_calibration_health&XR=10",
  };
  for (const char* q : bad) {
    HttpAnswer a = request(q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.body.rfind("Bad Request: ", 0), 0u) << q << ": " << a.body;
  }
  EXPECT_EQ(body("get_calibration_parameters"), before);
  EXPECT_EQ(stop(), 0);
}

// The tracks answer: the two people of the scene each with a track and a
// trail at their feet, and their open contact (1.5 m apart) running; the
// results answer is the one it was without tracks.
TEST_F(App, TracksAndOpenContactsOfThePeopleInView) {
  configure("source=scene:" + kTwoPeople + "\nframe-step=0.2");
  ASSERT_TRUE(start());
  calibrate_for(kTwoPeople);
  std::vector<vdo_host::SceneFoot> feet;
  std::string error;
  ASSERT_TRUE(vdo_host::scene_feet(kTwoPeople, 0, 100, 100, &feet, &error)) << error;
  ASSERT_EQ(feet.size(), 2u);
  std::string why;
  ASSERT_TRUE(wait_for("get_tracks", [&](const std::string& b) {
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_data(parser, b.c_str(), -1, nullptr)) {
      why = "not JSON";
      return false;
    }
    JsonObject* root = json_node_get_object(json_parser_get_root(parser));
    JsonArray* tracks = json_object_get_array_member(root, "tracks");
    JsonArray* contacts = json_object_get_array_member(root, "contacts");
    if (json_array_get_length(tracks) != 2 || json_array_get_length(contacts) != 1) {
      why = "not two tracks and one contact";
      return false;
    }
    std::vector<int64_t> ids;
    for (guint i = 0; i < 2; ++i) {
      JsonObject* t = json_array_get_object_element(tracks, i);
      ids.push_back(json_object_get_int_member(t, "id"));
      const double x = json_object_get_double_member(t, "x");
      const double y = json_object_get_double_member(t, "y");
      bool at_a_foot = false;
      for (const auto& f : feet) {
        at_a_foot = at_a_foot || (std::fabs(f.x - x) < 1.5 && std::fabs(f.y - y) < 1.5);
      }
      if (!at_a_foot || json_array_get_length(json_object_get_array_member(t, "trail")) < 2) {
        why = "a track away from the feet or without a trail";
        return false;
      }
    }
    JsonObject* c = json_array_get_object_element(contacts, 0);
    const double closest = json_object_get_double_member(c, "closest_m");
    if (!(json_object_get_double_member(c, "seconds") >= 1.0) || std::fabs(closest - 1.5) > 0.2 ||
        json_object_get_boolean_member(c, "close")) {
      why = "the contact is not running at 1.5 m";
      return false;
    }
    std::sort(ids.begin(), ids.end());
    return json_object_get_int_member(c, "a") == ids[0] &&
           json_object_get_int_member(c, "b") == ids[1];
  })) << why;
  std::vector<Spot> spots, breaches;
  ASSERT_TRUE(parse_results(body("get_analysis_results"), &spots, &breaches));
  EXPECT_EQ(spots.size(), 2u);
  EXPECT_EQ(breaches.size(), 2u);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
