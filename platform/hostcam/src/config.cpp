// The host camera's configuration file and state directory.
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <mutex>

#include "hostcam/hostcam.h"

namespace hostcam {
namespace {

std::mutex g_mutex;
GKeyFile* g_keyfile = nullptr;
bool g_loaded = false;
// Never destroyed: platform calls made from the destructors of other globals
// (the application's controllers) must still find it after main returns.
std::string& state_dir_cache() {
  static std::string* cache = new std::string();
  return *cache;
}

void load_locked() {
  if (g_loaded) return;
  g_loaded = true;
  g_keyfile = g_key_file_new();
  const char* path = std::getenv("CAMERA_CONF");
  if (path != nullptr && *path != '\0') {
    GError* error = nullptr;
    if (!g_key_file_load_from_file(g_keyfile, path, G_KEY_FILE_NONE, &error)) {
      g_printerr("hostcam: cannot read configuration %s: %s\n", path, error->message);
      g_error_free(error);
    }
  }
  // The packages directory is fixed at build time for the application and the
  // platform alike; a key that once moved the platform's view alone is not read.
  if (g_key_file_has_key(g_keyfile, "camera", "packages-dir", nullptr)) {
    g_printerr("hostcam: [camera] packages-dir is not read: the packages directory is %s\n",
               SDM_PACKAGES_DIR);
  }
}

std::string& packages_override() {
  static std::string* dir = new std::string();
  return *dir;
}

}  // namespace

void config_reload() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_keyfile != nullptr) g_key_file_free(g_keyfile);
  g_keyfile = nullptr;
  g_loaded = false;
  state_dir_cache().clear();
}

std::string config_string(const char* group, const char* key, const std::string& fallback) {
  std::lock_guard<std::mutex> lock(g_mutex);
  load_locked();
  gchar* value = g_key_file_get_string(g_keyfile, group, key, nullptr);
  if (value == nullptr) return fallback;
  std::string result = g_strstrip(value);
  g_free(value);
  return result;
}

int config_int(const char* group, const char* key, int fallback) {
  std::string text = config_string(group, key, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return fallback;
  return static_cast<int>(value);
}

double config_double(const char* group, const char* key, double fallback) {
  std::string text = config_string(group, key, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  double value = g_ascii_strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return fallback;
  return value;
}

std::string state_dir() {
  std::string dir = config_string("camera", "state-dir", "./camera-state");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (state_dir_cache().empty()) {
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
      g_printerr("hostcam: cannot create state directory %s\n", dir.c_str());
    }
    gchar* absolute = g_canonicalize_filename(dir.c_str(), nullptr);
    state_dir_cache() = absolute;
    g_free(absolute);
  }
  return state_dir_cache();
}

std::string state_path(const std::string& name) {
  return state_dir() + "/" + name;
}

std::string packages_dir() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    dir = packages_override().empty() ? SDM_PACKAGES_DIR : packages_override();
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string package_dir(const std::string& app_name) {
  return packages_dir() + "/" + app_name;
}

void packages_dir_override(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  packages_override() = dir;
}

}  // namespace hostcam
