// Fault injection for the platform stand-ins: named points that fail on
// chosen calls, armed by tests, by the configuration or by a file in the state
// directory that a running process re-reads when it changes.
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "hostcam/hostcam.h"

namespace hostcam {
namespace {

struct Fault {
  int first = 1;
  int count = 1;
  int calls = 0;
  bool from_file = false;
};

std::mutex g_mutex;
// Never destroyed: platform calls made from the destructors of other globals
// (the application's controllers) must still find it after main returns.
std::map<std::string, Fault>& faults_table() {
  static auto* table = new std::map<std::string, Fault>();
  return *table;
}
bool g_config_armed = false;
struct timespec g_file_mtime = {0, 0};
off_t g_file_size = -1;

// One whole decimal number that fits an int (64-bit parsing everywhere: long
// is 32 bits on the camera).
bool parse_int(const char* text, char** end, int* out) {
  errno = 0;
  gint64 value = g_ascii_strtoll(text, end, 10);
  if (*end == text || errno == ERANGE || value < G_MININT || value > G_MAXINT) return false;
  *out = static_cast<int>(value);
  return true;
}

// "first" or "first:count" (a negative count: every call from the first on);
// false when the text is not of that form or a number is out of range.
bool parse_fault_setting(const char* text, Fault* fault) {
  char* end = nullptr;
  int first = 0;
  if (!parse_int(text, &end, &first) || first < 1) return false;
  int count = 1;
  if (*end == ':') {
    if (!parse_int(end + 1, &end, &count)) return false;
  }
  if (*end != '\0') return false;
  fault->first = first;
  fault->count = count;
  return true;
}

void arm_from_group(GKeyFile* keyfile, bool from_file) {
  gsize n = 0;
  g_auto(GStrv) keys = g_key_file_get_keys(keyfile, "faults", &n, nullptr);
  if (keys == nullptr) return;
  for (gsize i = 0; i < n; ++i) {
    g_autofree gchar* value = g_key_file_get_string(keyfile, "faults", keys[i], nullptr);
    Fault fault;
    fault.from_file = from_file;
    if (value != nullptr && parse_fault_setting(g_strstrip(value), &fault)) {
      faults_table()[keys[i]] = fault;
    } else {
      g_warning(
          "ignoring fault %s=%s (want FIRST or FIRST:COUNT, FIRST from 1 and both at most %d)",
          keys[i], value ? value : "", G_MAXINT);
    }
  }
}

void arm_from_config_locked() {
  if (g_config_armed) return;
  g_config_armed = true;
  const char* path = std::getenv("CAMERA_CONF");
  if (path == nullptr || *path == '\0') return;
  g_autoptr(GKeyFile) keyfile = g_key_file_new();
  if (g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, nullptr)) {
    arm_from_group(keyfile, false);
  }
}

// Re-arms the file's faults when <state-dir>/faults appeared, changed or went.
void refresh_from_file_locked(const std::string& path) {
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  off_t size = exists ? st.st_size : -1;
  struct timespec mtime = exists ? st.st_mtim : timespec{0, 0};
  if (size == g_file_size && mtime.tv_sec == g_file_mtime.tv_sec &&
      mtime.tv_nsec == g_file_mtime.tv_nsec) {
    return;
  }
  g_file_size = size;
  g_file_mtime = mtime;
  for (auto it = faults_table().begin(); it != faults_table().end();) {
    it = it->second.from_file ? faults_table().erase(it) : std::next(it);
  }
  if (!exists) return;
  g_autoptr(GKeyFile) keyfile = g_key_file_new();
  if (g_key_file_load_from_file(keyfile, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    arm_from_group(keyfile, true);
  }
}

}  // namespace

void fault_arm(const std::string& point, int first, int count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  arm_from_config_locked();
  Fault fault;
  fault.first = first;
  fault.count = count;
  faults_table()[point] = fault;
}

void fault_clear(const std::string& point) {
  std::lock_guard<std::mutex> lock(g_mutex);
  faults_table().erase(point);
}

void fault_clear_all() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Back to the state of a fresh process: configured faults are armed again
  // on next use, from the configuration in force then.
  g_config_armed = false;
  g_file_size = -1;
  g_file_mtime = {0, 0};
  faults_table().clear();
}

bool fault_hit(const std::string& point) {
  std::string file = state_path("faults");
  std::lock_guard<std::mutex> lock(g_mutex);
  arm_from_config_locked();
  refresh_from_file_locked(file);
  auto it = faults_table().find(point);
  if (it == faults_table().end()) return false;
  Fault& fault = it->second;
  fault.calls += 1;
  if (fault.calls < fault.first) return false;
  // calls - first cannot overflow (both positive); first + count could.
  return fault.count < 0 || fault.calls - fault.first < fault.count;
}

}  // namespace hostcam
