// A fresh host camera for one test: a scratch directory of its own, a
// configuration file in it (CAMERA_CONF) whose state directory lies inside it,
// and no armed faults. Tests of one executable run in parallel processes, so
// nothing is shared between them.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hostcam/hostcam.h"

class HostCamera {
 public:
  // `conf` is appended to the generated [camera] group: further groups and keys.
  explicit HostCamera(const std::string& conf = "") {
    std::string tmpl = ::testing::TempDir() + "sdm-XXXXXX";
    char* made = g_mkdtemp(&tmpl[0]);
    EXPECT_NE(made, nullptr);
    dir = tmpl;
    state_dir = dir + "/state";
    conf_path = dir + "/camera.conf";
    write_conf(conf);
    hostcam::log_set_stderr(false);
  }
  ~HostCamera() {
    unsetenv("CAMERA_CONF");
    hostcam::packages_dir_override("");
    hostcam::config_reload();
    hostcam::fault_clear_all();
    if (std::getenv("SDM_KEEP_TEST_DIRS") == nullptr) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
  }
  HostCamera(const HostCamera&) = delete;
  HostCamera& operator=(const HostCamera&) = delete;

  // Rewrites the configuration (same state directory) and makes it current.
  void write_conf(const std::string& conf) {
    std::ofstream(conf_path) << "[camera]\nstate-dir=" << state_dir << "\n" << conf << "\n";
    setenv("CAMERA_CONF", conf_path.c_str(), 1);
    hostcam::config_reload();
    hostcam::fault_clear_all();
  }

  std::string dir, state_dir, conf_path;
};

// For its lifetime, files this process writes cannot grow beyond `bytes`
// (SIGXFSZ ignored, so the growing call fails with EFBIG instead of killing
// the process): how a test makes ftruncate fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action_);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_limit_;
  struct sigaction old_action_;
};
