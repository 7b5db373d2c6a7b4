// The host camera for the evaluation tools: a scratch state directory and a
// configuration that plays the demo scene on a 640 x 360 stream without a
// clock, so that the application's detector can be set up; the tools feed it
// their own frames.
#pragma once

#include <glib.h>

#include <cstdlib>
#include <string>

#include "hostcam/hostcam.h"

class scene_camera {
 public:
  explicit scene_camera(const char* i_Prefix) {
    g_autofree gchar* a_Dir = g_dir_make_tmp((std::string(i_Prefix) + "-XXXXXX").c_str(), nullptr);
    m_Dir = a_Dir ? a_Dir : "";
    const std::string a_Conf = m_Dir + "/camera.conf";
    g_file_set_contents(a_Conf.c_str(),
                        ("[camera]\nstate-dir=" + m_Dir +
                         "/state\n[video]\nsource=scene:" SDM_SOURCE_DIR
                         "/platform/vdo/scenes/demo.ini\nresolutions=640x360\ntime-scale=0\n")
                            .c_str(),
                        -1, nullptr);
    setenv("CAMERA_CONF", a_Conf.c_str(), 1);
    hostcam::config_reload();
    hostcam::log_set_stderr(false);
  }
  scene_camera(const scene_camera&) = delete;
  scene_camera& operator=(const scene_camera&) = delete;

  const std::string& dir() const { return m_Dir; }

  // Removes the scratch directory; true when that worked.
  bool remove() const { return std::system(("rm -rf '" + m_Dir + "'").c_str()) == 0; }

 private:
  std::string m_Dir;
};
