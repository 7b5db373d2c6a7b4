// The host camera's configuration file and state directory.
#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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

// Loads the file on first use. What is wrong with it goes to `warnings`, which
// the caller logs once it has let go of the lock (logging finds the state
// directory, which reads the configuration).
void load_locked(std::vector<std::string>* warnings) {
  if (g_loaded) return;
  g_loaded = true;
  g_keyfile = g_key_file_new();
  const char* path = std::getenv("CAMERA_CONF");
  if (path != nullptr && *path != '\0') {
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(g_keyfile, path, G_KEY_FILE_NONE, &error)) {
      warnings->push_back(std::string("cannot read configuration ") + path + ": " + error->message);
    }
  }
  // The packages directory is fixed at build time for the application and the
  // platform alike; a key that once moved the platform's view alone is not read.
  if (g_key_file_has_key(g_keyfile, "camera", "packages-dir", nullptr)) {
    warnings->push_back(
        std::string("[camera] packages-dir is not read: the packages directory is ") +
        SDM_PACKAGES_DIR);
  }
}

void log_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) g_warning("%s", warning.c_str());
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
  log_route_glib();
  std::vector<std::string> warnings;
  std::string result = fallback;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_locked(&warnings);
    g_autofree gchar* value = g_key_file_get_string(g_keyfile, group, key, nullptr);
    if (value != nullptr) result = g_strstrip(value);
  }
  log_warnings(warnings);
  return result;
}

int config_int(const char* group, const char* key, int fallback) {
  std::string text = config_string(group, key, "");
  if (text.empty()) return fallback;
  // 64-bit parsing on every architecture: long is 32 bits on the camera, so
  // strtol would clamp there what it keeps whole on a PC.
  char* end = nullptr;
  errno = 0;
  gint64 value = g_ascii_strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return fallback;
  if (errno == ERANGE || value < G_MININT || value > G_MAXINT) {
    g_warning("[%s] %s=%s is out of range (%d to %d); using %d", group, key, text.c_str(), G_MININT,
              G_MAXINT, fallback);
    return fallback;
  }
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
  std::string result;
  bool created = true;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (state_dir_cache().empty()) {
      created = g_mkdir_with_parents(dir.c_str(), 0755) == 0;
      g_autofree gchar* absolute = g_canonicalize_filename(dir.c_str(), nullptr);
      state_dir_cache() = absolute;
    }
    result = state_dir_cache();
  }
  if (!created) g_warning("cannot create state directory %s", dir.c_str());
  return result;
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
