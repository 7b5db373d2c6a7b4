// The host system log. Linking this library replaces libc's openlog, syslog,
// vsyslog and closelog, so the application's log lines go to standard error
// and to <state-dir>/system.log, and tests can collect them. GLib's log
// messages (the platform libraries' diagnostics, each under its own log
// domain) are written into the same sink.
#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "hostcam/hostcam.h"

namespace hostcam {
namespace {

std::recursive_mutex g_mutex;
// Never destroyed: platform calls made from the destructors of other globals
// (the application's controllers) must still find it after main returns.
std::string& ident_text() {
  static std::string* text = new std::string();
  return *text;
}
int g_option = 0;
bool g_capturing = false;
bool g_stderr = true;
std::vector<LogLine>& captured_lines() {
  static auto* lines = new std::vector<LogLine>();
  return *lines;
}
FILE* g_file = nullptr;
long g_file_bytes = 0;  // the open file's size
long g_max_bytes = 0;   // read at each opening
int g_keep = 0;

const int kDefaultMaxBytes = 1024 * 1024;
const int kDefaultKeep = 4;

// Opens <state-dir>/system.log for appending, with the rotation settings of
// the configuration as it is now. Finding the state directory and reading
// the settings may log themselves: those lines skip the file.
void open_file() {
  static bool opening = false;
  if (opening || g_file != nullptr) return;
  opening = true;
  std::string path = state_path("system.log");
  g_max_bytes = std::max(4096, config_int("camera", "log-max-bytes", kDefaultMaxBytes));
  g_keep = std::max(1, config_int("camera", "log-keep", kDefaultKeep));
  opening = false;
  g_file = fopen(path.c_str(), "a");
  if (g_file == nullptr) return;
  fseek(g_file, 0, SEEK_END);
  g_file_bytes = ftell(g_file);
}

// Moves system.log to system.log.1 (the older ones up by one, the last
// dropped) and starts a new file.
void rotate() {
  fclose(g_file);
  g_file = nullptr;
  std::string path = state_path("system.log");
  for (int i = g_keep; i >= 1; --i) {
    std::string to = path + "." + std::to_string(i);
    std::string from = i == 1 ? path : path + "." + std::to_string(i - 1);
    if (i == g_keep) unlink(to.c_str());
    rename(from.c_str(), to.c_str());
  }
  open_file();
}

void write_message(int priority, const char* message) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::string ident =
      ident_text().empty() ? g_get_prgname() ? g_get_prgname() : "app" : ident_text();
  g_autoptr(GDateTime) now = g_date_time_new_now_utc();
  g_autofree gchar* stamp = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S");
  g_autofree gchar* line =
      g_strdup_printf("%s.%03dZ %s %s[%d]: %s", stamp, g_date_time_get_microsecond(now) / 1000,
                      priority_name(priority), ident.c_str(), static_cast<int>(getpid()), message);
  size_t len = strlen(line);
  const char* newline = (len > 0 && line[len - 1] == '\n') ? "" : "\n";
  if (g_stderr || (g_option & LOG_PERROR) != 0) {
    fprintf(stderr, "%s%s", line, newline);
  }
  if (g_file == nullptr) open_file();
  if (g_file != nullptr) {
    int written = fprintf(g_file, "%s%s", line, newline);
    fflush(g_file);
    if (written > 0) g_file_bytes += written;
    if (g_file_bytes >= g_max_bytes) rotate();
  }
  if (g_capturing) {
    captured_lines().push_back(LogLine{LOG_PRI(priority), ident, message});
  }
}

void write_line(int priority, const char* format, va_list args) {
  g_autofree gchar* message = g_strdup_vprintf(format, args);
  write_message(priority, message);
}

int priority_of(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return LOG_CRIT;
  if (level & G_LOG_LEVEL_CRITICAL) return LOG_CRIT;
  if (level & G_LOG_LEVEL_WARNING) return LOG_WARNING;
  if (level & G_LOG_LEVEL_MESSAGE) return LOG_NOTICE;
  if (level & G_LOG_LEVEL_INFO) return LOG_INFO;
  return LOG_DEBUG;
}

// GLib's messages as system log lines "<domain>: <message>", dropped where
// GLib's own writer would drop them (info and debug unless G_MESSAGES_DEBUG).
GLogWriterOutput write_glib(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                            gpointer /*user_data*/) {
  const char* domain = nullptr;
  std::string message;
  for (gsize i = 0; i < n_fields; ++i) {
    const char* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = value;
    } else if (g_strcmp0(fields[i].key, "MESSAGE") == 0) {
      message = fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
    }
  }
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (domain != nullptr) message = std::string(domain) + ": " + message;
  write_message(priority_of(level), message.c_str());
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void log_route_glib() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib, nullptr, nullptr); });
}

void log_capture_begin() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  captured_lines().clear();
  g_capturing = true;
}

std::vector<LogLine> log_capture_end() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_capturing = false;
  std::vector<LogLine> lines;
  lines.swap(captured_lines());
  return lines;
}

std::vector<LogLine> log_captured() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return captured_lines();
}

void log_set_stderr(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_stderr = enabled;
}

const char* priority_name(int priority) {
  switch (LOG_PRI(priority)) {
    case LOG_EMERG:
      return "EMERG";
    case LOG_ALERT:
      return "ALERT";
    case LOG_CRIT:
      return "CRIT";
    case LOG_ERR:
      return "ERR";
    case LOG_WARNING:
      return "WARNING";
    case LOG_NOTICE:
      return "NOTICE";
    case LOG_INFO:
      return "INFO";
    default:
      return "DEBUG";
  }
}

}  // namespace hostcam

extern "C" {

void openlog(const char* ident, int option, int /*facility*/) {
  hostcam::log_route_glib();
  std::lock_guard<std::recursive_mutex> lock(hostcam::g_mutex);
  hostcam::ident_text() = ident != nullptr ? ident : "";
  hostcam::g_option = option;
}

void closelog(void) {
  std::lock_guard<std::recursive_mutex> lock(hostcam::g_mutex);
  if (hostcam::g_file != nullptr) {
    fclose(hostcam::g_file);
    hostcam::g_file = nullptr;
  }
}

void vsyslog(int priority, const char* format, va_list args) {
  hostcam::log_route_glib();
  hostcam::write_line(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
  hostcam::log_route_glib();
  va_list args;
  va_start(args, format);
  hostcam::write_line(priority, format, args);
  va_end(args);
}

// Fortified builds call these instead of syslog/vsyslog.
void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  hostcam::log_route_glib();
  va_list args;
  va_start(args, format);
  hostcam::write_line(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int /*flag*/, const char* format, va_list args) {
  hostcam::log_route_glib();
  hostcam::write_line(priority, format, args);
}

}  // extern "C"
