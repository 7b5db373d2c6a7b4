// The host camera's shared services for the platform stand-ins: its
// configuration file, its state directory, the system log and fault injection.
// The application never includes this header; platform libraries and tests do.
#pragma once

#include <string>
#include <vector>

namespace hostcam {

// Configuration: the GLib key file named by CAMERA_CONF (missing file or keys
// give the fallbacks). Read once, on first use; config_reload() reads again.
std::string config_string(const char* group, const char* key, const std::string& fallback);
int config_int(const char* group, const char* key, int fallback);
double config_double(const char* group, const char* key, double fallback);
void config_reload();

// The state directory ([camera] state-dir, default ./camera-state), created on
// first use; state_path("x") is "<state-dir>/x".
std::string state_dir();
std::string state_path(const std::string& name);

// The packages directory and one package's installation directory in it
// ("<packages-dir>/<app-name>", no trailing slash). The packages directory is
// the build's SDM_PACKAGES_DIR, the same the application opens its model files
// under; no configuration key moves it (a [camera] packages-dir key is
// reported as not read).
std::string packages_dir();
std::string package_dir(const std::string& app_name);
// Tests of the platform libraries alone (never with the application) may give
// the platform a packages directory of their own; "" returns to the build's.
void packages_dir_override(const std::string& dir);

// Fault injection. A point is a name such as "larod.inference". Arming it
// makes calls number `first` to `first + count - 1` fail, counted from the
// arming (1 = the next call); a negative count fails every call from `first`
// on. fault_hit() is what a platform function asks on each call.
//
// Besides this API, faults are armed from the [faults] group of the
// configuration ("point=first" or "point=first:count", count -1 = forever) and
// from the key file <state-dir>/faults (same [faults] form), which is read
// again whenever it changes, so a test can make a running process fail and
// recover.
void fault_arm(const std::string& point, int first = 1, int count = 1);
void fault_clear(const std::string& point);
void fault_clear_all();  // as in a fresh process (configured faults re-armed on next use)
bool fault_hit(const std::string& point);

// The system log. openlog/syslog/closelog are provided by this library: every
// line goes to standard error and to <state-dir>/system.log as
// "<time> <priority> <ident>[<pid>]: <message>". Tests can collect the lines.
// GLib's log messages go into the same sink as "<domain>: <message>" (error
// and critical as CRIT, warning as WARNING, message as NOTICE, info and debug
// as INFO and DEBUG when G_MESSAGES_DEBUG asks for them): the platform
// libraries report through GLib, one log domain each. log_route_glib()
// installs that routing (once per process); the first configuration read or
// system log call does it.
struct LogLine {
  int priority;
  std::string ident;
  std::string message;
};
void log_capture_begin();                 // starts collecting (drops what was collected)
std::vector<LogLine> log_capture_end();   // stops and returns the lines since begin
std::vector<LogLine> log_captured();      // the lines so far, collection goes on
void log_set_stderr(bool enabled);        // default true; tests may quiet it
const char* priority_name(int priority);  // "EMERG", "ERR", "INFO", ...
void log_route_glib();

}  // namespace hostcam
