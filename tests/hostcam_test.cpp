// The host camera's shared services: configuration, system log, faults.
#include "hostcam/hostcam.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

class HostcamTest : public ::testing::Test {
 protected:
  HostCamera camera_{"[video]\nresolutions=640x360\n[faults]\nconfigured.point=2:2\n"};
};

TEST_F(HostcamTest, ReadsConfigurationWithFallbacks) {
  EXPECT_EQ(hostcam::config_string("video", "resolutions", "x"), "640x360");
  EXPECT_EQ(hostcam::config_string("video", "source", "none"), "none");
  EXPECT_EQ(hostcam::config_int("http", "port", 7), 7);
  EXPECT_EQ(hostcam::state_dir(), camera_.state_dir);
  EXPECT_EQ(hostcam::package_dir("app"), std::string(SDM_BINARY_DIR) + "/packages/app");
}

// The packages directory is the build's, the one the application opens its
// model files under: a configuration key cannot move the platform's view alone.
TEST_F(HostcamTest, PackagesDirIsTheBuildsWhateverTheConfigurationSays) {
  camera_.write_conf("packages-dir=/elsewhere/packages");
  hostcam::log_capture_begin();
  EXPECT_EQ(hostcam::config_string("video", "source", "none"), "none");
  auto lines = hostcam::log_capture_end();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  EXPECT_EQ(lines[0].message,
            std::string("hostcam: [camera] packages-dir is not read: the packages directory is ") +
                SDM_PACKAGES_DIR);
  EXPECT_EQ(hostcam::packages_dir() + "/", SDM_PACKAGES_DIR);
  EXPECT_EQ(hostcam::package_dir("app"), std::string(SDM_PACKAGES_DIR) + "app");
  hostcam::packages_dir_override("/tmp/own/packages/");
  EXPECT_EQ(hostcam::package_dir("app"), "/tmp/own/packages/app");
  hostcam::packages_dir_override("");
  EXPECT_EQ(hostcam::package_dir("app"), std::string(SDM_PACKAGES_DIR) + "app");
}

// Numbers beyond an int fall back to the default instead of wrapping (2^32
// read as 0) or being clamped to a 32-bit long (as on the camera).
TEST(HostcamConfig, IntegersOutOfRangeTakeTheFallback) {
  struct Case {
    const char* text;
    int expected;
    bool out_of_range;  // said so in the log
  } cases[] = {{"2147483647", 2147483647, false},
               {"-2147483648", -2147483647 - 1, false},
               {"2147483648", 2000, true},
               {"-2147483649", 2000, true},
               {"4294967296", 2000, true},
               {"99999999999999999999", 2000, true},
               {"12ms", 2000, false},
               {"", 2000, false}};
  for (const Case& c : cases) {
    HostCamera camera(std::string("[video]\ntimeout-ms=") + c.text + "\n");
    hostcam::log_capture_begin();
    EXPECT_EQ(hostcam::config_int("video", "timeout-ms", 2000), c.expected) << c.text;
    auto lines = hostcam::log_capture_end();
    std::string said = lines.empty() ? "" : lines[0].message;
    EXPECT_EQ(
        said.find("timeout-ms=" + std::string(c.text) + " is out of range") != std::string::npos,
        c.out_of_range)
        << c.text << ": " << said;
  }
}

TEST_F(HostcamTest, SyslogLinesAreCapturedWithPriorityAndIdentity) {
  openlog("ident_x", LOG_PID | LOG_CONS, LOG_USER);
  hostcam::log_capture_begin();
  syslog(LOG_EMERG, "%s: value %d\n", "f", 3);
  auto lines = hostcam::log_capture_end();
  closelog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_EMERG);
  EXPECT_EQ(lines[0].ident, "ident_x");
  EXPECT_EQ(lines[0].message, "f: value 3\n");
  std::ifstream log(hostcam::state_path("system.log"));
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("EMERG ident_x["), std::string::npos);
}

// GLib's log messages join the system log as "<domain>: <message>", at the
// matching priority; info and debug only when G_MESSAGES_DEBUG asks for them.
TEST_F(HostcamTest, GlibMessagesGoIntoTheSystemLog) {
  g_unsetenv("G_MESSAGES_DEBUG");
  hostcam::log_route_glib();
  openlog("ident_g", LOG_PID, LOG_USER);
  hostcam::log_capture_begin();
  g_log("domain_a", G_LOG_LEVEL_WARNING, "cannot do %s", "this");
  g_log("domain_b", G_LOG_LEVEL_MESSAGE, "said once\n");
  g_log("domain_c", G_LOG_LEVEL_CRITICAL, "broken");
  g_log("domain_d", G_LOG_LEVEL_INFO, "quiet");
  g_log("domain_d", G_LOG_LEVEL_DEBUG, "quieter");
  auto lines = hostcam::log_capture_end();
  closelog();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  EXPECT_EQ(lines[0].ident, "ident_g");
  EXPECT_EQ(lines[0].message, "domain_a: cannot do this");
  EXPECT_EQ(lines[1].priority, LOG_NOTICE);
  EXPECT_EQ(lines[1].message, "domain_b: said once");
  EXPECT_EQ(lines[2].priority, LOG_CRIT);
  EXPECT_EQ(lines[2].message, "domain_c: broken");
  std::ifstream log(hostcam::state_path("system.log"));
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("WARNING ident_g["), std::string::npos) << text;
  EXPECT_NE(text.find("]: domain_a: cannot do this\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
}

// The log file rotates at its size limit and keeps the newest files only,
// so a camera that logs twice a second does not fill its storage.
TEST(HostcamSyslog, LogFileRotatesAtItsSizeAndKeepsTheLastFiles) {
  HostCamera camera("log-max-bytes=4096\nlog-keep=2\n");
  closelog();  // the next line opens the file with these settings
  openlog("ident_r", LOG_PID, LOG_USER);
  const std::string filler(180, 'x');
  for (int i = 0; i < 200; ++i) syslog(LOG_INFO, "line %03d %s", i, filler.c_str());
  closelog();
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string log = hostcam::state_path("system.log");
  std::string newest = read(log), older = read(log + ".1"), oldest = read(log + ".2");
  EXPECT_FALSE(g_file_test((log + ".3").c_str(), G_FILE_TEST_EXISTS));
  for (const std::string* text : {&newest, &older, &oldest}) {
    EXPECT_LE(text->size(), 4096u + 300u);
  }
  EXPECT_GE(older.size(), 4096u);
  EXPECT_GE(oldest.size(), 4096u);
  EXPECT_NE(newest.find("line 199 "), std::string::npos) << newest;
  // Each line is whole in exactly one file, in order across the files.
  std::string all = oldest + older + newest;
  size_t first = all.find("line ");
  ASSERT_NE(first, std::string::npos);
  int from = std::stoi(all.substr(first + 5, 3));
  for (int i = from; i < 200; ++i) {
    char tag[32];
    snprintf(tag, sizeof tag, "line %03d ", i);
    EXPECT_NE(all.find(tag), std::string::npos) << tag;
  }
  EXPECT_GT(from, 100);  // the oldest lines are gone
}

TEST_F(HostcamTest, FaultsFailTheChosenCalls) {
  hostcam::fault_arm("p", 2, 1);
  EXPECT_FALSE(hostcam::fault_hit("p"));
  EXPECT_TRUE(hostcam::fault_hit("p"));
  EXPECT_FALSE(hostcam::fault_hit("p"));
  hostcam::fault_arm("forever", 1, -1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hostcam::fault_hit("forever"));
  // From the configuration: calls 2 and 3.
  bool expected[] = {false, true, true, false};
  for (bool e : expected) EXPECT_EQ(hostcam::fault_hit("configured.point"), e);
}

// Fault settings at the ends of an int: a count up to the largest int
// (first + count would overflow), numbers beyond an int refused (a cast
// would wrap 2^32 + 1 to 1).
TEST(HostcamFaults, SettingsAtTheEndsOfAnIntAreArmedOrRefused) {
  struct Case {
    const char* setting;
    std::vector<bool> hits;
  } cases[] = {{"1:2147483647", {true, true, true}},
               {"2:2147483647", {false, true, true}},
               {"2:-1", {false, true, true}},
               {"2147483647", {false, false}},
               {"4294967297", {false, false}},
               {"1:4294967297", {false, false}},
               {"1:2147483648", {false, false}},
               {"0:5", {false, false}},
               {"1:x", {false, false}}};
  for (const Case& c : cases) {
    HostCamera camera(std::string("[faults]\npoint=") + c.setting + "\n");
    for (size_t i = 0; i < c.hits.size(); ++i) {
      EXPECT_EQ(hostcam::fault_hit("point"), c.hits[i]) << c.setting << ", call " << i + 1;
    }
  }
  HostCamera camera;
  hostcam::fault_arm("direct", 2, 2147483647);
  EXPECT_FALSE(hostcam::fault_hit("direct"));
  EXPECT_TRUE(hostcam::fault_hit("direct"));
}

TEST_F(HostcamTest, FaultFileIsReadAgainWhenItChanges) {
  std::string path = hostcam::state_path("faults");
  std::ofstream(path) << "[faults]\nlive=1:-1\n";
  EXPECT_TRUE(hostcam::fault_hit("live"));
  std::ofstream(path) << "[faults]\nother=1\n\n";  // a different size: seen as a change
  EXPECT_FALSE(hostcam::fault_hit("live"));
  std::remove(path.c_str());
  EXPECT_FALSE(hostcam::fault_hit("other"));
}

}  // namespace
