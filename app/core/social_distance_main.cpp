// The application core: analysis cycle, start-up steps, HTTP control
// interface. See social_distance_main.h.
#include "social_distance_main.h"

#include <axsdk/axlocaldata.h>
#include <axsdk/axparameter.h>
#include <glib-unix.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "calibration_advisor.h"
#include "http_text.h"
#include "imgconverter.h"
#include "number_reader.h"
#include "people_tracks.h"

// The global instances, in their order of construction (destroyed in reverse
// order after main returns).
const std::string g_app_name = "torvel_social_distance";
event_handler_stateful g_EventHandler;
InitialParams g_InitialParams;
parameter_controller pc_ParamController;
area_of_interest g_AreaofInterest;
location_controller_larod g_LocationController;
Social_Distance_Controller g_SocialDistanceController;
t_Polygon g_Feet;
t_Polygon g_Breaches;
std::vector<t_PersonBox> g_PersonBoxes;
breach_record g_BreachRecord;

CalibrationParams g_CalibrationParams;
int32_t g_StreamWidth = 0;
int32_t g_StreamHeight = 0;
bool g_IsPortrait = false;

int32_t g_SequentialBreaches = 0;
int32_t g_SequentialSafes = 0;
int32_t g_MinSequentialBreaches = 20;
int32_t g_MinSequentialSafes = 20;
bool g_EventSent = false;
int32_t g_StatusCode = 0;
int32_t g_ExecutionTime = 0;

GMainLoop* gp_Loop = NULL;
media_stream* gp_VideoStream = NULL;
guint g_ThreadID = 0;

// ---------------------------------------------------------------------------
// Analysis cycle

// Timer callback: one analysis cycle per tick; the timer stays installed
// whatever the cycle's outcome.
gboolean thread_function(gpointer p_data) {
  (void)p_data;
  do_one_analysis();
  return TRUE;
}

// Whole milliseconds of the monotonic clock, so that a step of the wall
// clock cannot make a cycle look negative or huge.
static int64_t monotonic_ms() {
  return g_get_monotonic_time() / 1000;
}

// One cycle: frame and inference, foot points, breach step and hysteresis,
// then the cycle's duration and the status code.
int do_one_analysis() {
  int64_t a_Start = monotonic_ms();
  if (g_LocationController.larod_prepare_data_and_do_ai() != 0) {
    syslog(LOG_ERR, "Error in thread_prepare_data");
    g_StatusCode = 401;
    return 1;
  }
  if (get_people_locations() != 0) {
    syslog(LOG_ERR, "Error in get_people_locations");
    g_StatusCode = 402;
    return 1;
  }
  if (monitor_social_distance() != 0) {
    syslog(LOG_ERR, "Error in monitor_social_distance");
    g_StatusCode = 403;
    return 1;
  }
  int64_t a_End = monotonic_ms();
  g_ExecutionTime = static_cast<int32_t>(a_End - a_Start);
  if (g_EventSent) {
    g_StatusCode = 500;
    return 0;
  }
  int iter_time = g_LocationController.get_iteration_time();
  g_StatusCode = iter_time > g_ExecutionTime ? 200 : 600;
  return 0;
}

// Replaces g_Feet with the detector's foot points of the last frame, and
// g_PersonBoxes with the boxes behind them, and follows the people's tracks.
int get_people_locations() {
  g_Feet.clear();
  g_Feet = g_LocationController.get_locations();
  g_PersonBoxes = g_LocationController.get_person_boxes();
  track_people(static_cast<double>(g_get_monotonic_time()) / 1e6, local_day_now());
  return 0;
}

// Milliseconds of the wall clock, for the breach record's times.
static int64_t wall_ms() {
  return g_get_real_time() / 1000;
}

// Hands the cycle's numbers to the breach record (memory only; the record
// writes them from its own timer).
static void note_cycle_in_record(int32_t i_InArea, bool i_Breaching) {
  g_BreachRecord.note_cycle(wall_ms(), i_InArea, i_Breaching,
                            g_SocialDistanceController.people_position_transform,
                            g_SocialDistanceController.is_breacher);
}

// Area-of-interest filter, distance check and the breach/safe hysteresis.
// A cycle without any foot point counts as neither breaching nor safe.
int monitor_social_distance() {
  g_Breaches.clear();
  size_t aSize = g_Feet.size();
  if (aSize == 0) {
    g_BreachRecord.note_cycle(wall_ms(), 0, false, {}, {});
    return 0;
  }

  t_Polygon a_FeetInAOI;
  for (size_t i = 0; i < aSize; ++i) {
    if (g_AreaofInterest.is_point_in_area_of_interest(g_Feet[i])) a_FeetInAOI.push_back(g_Feet[i]);
  }
  g_SocialDistanceController.set_locations(a_FeetInAOI);
  g_Breaches = g_SocialDistanceController.get_breaches();
  int32_t breaches_count = static_cast<int32_t>(g_Breaches.size());

  int32_t PersonsForTrigger = g_CalibrationParams.i_MinNumberOfPeopleForTrigger;
  if (PersonsForTrigger <= 1) PersonsForTrigger = 2;

  const int32_t a_InArea = static_cast<int32_t>(a_FeetInAOI.size());
  if (breaches_count < PersonsForTrigger) {
    g_SequentialBreaches = 0;
    g_SequentialSafes += 1;
    if (g_SequentialSafes > g_MinSequentialSafes) {
      if (g_EventSent) g_BreachRecord.note_stop(wall_ms());
      g_EventSent = false;
      syslog(LOG_INFO, "Invoking Event STOP");
      g_EventHandler.invoke_send_stop_event();
    }
    note_cycle_in_record(a_InArea, false);
    return 0;
  }

  g_SequentialBreaches += 1;
  g_SequentialSafes = 0;
  if (g_SequentialBreaches >= g_MinSequentialBreaches && !g_EventSent) {
    g_EventHandler.invoke_send_start_event();
    syslog(LOG_INFO, "g_EventSent is false, Invoking Event subsystem, setting g_EventSent to true");
    g_EventSent = true;
    g_BreachRecord.note_start(wall_ms());
  }
  note_cycle_in_record(a_InArea, true);
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

void init_signals() {
  struct sigaction a_Pipe = {};
  a_Pipe.sa_handler = SIG_IGN;
  sigemptyset(&a_Pipe.sa_mask);
  sigaddset(&a_Pipe.sa_mask, SIGPIPE);
  a_Pipe.sa_flags = 0;
  sigaction(SIGPIPE, &a_Pipe, NULL);

  struct sigaction a_Term = {};
  a_Term.sa_handler = handle_sigterm;
  sigemptyset(&a_Term.sa_mask);
  a_Term.sa_flags = 0;
  sigaction(SIGTERM, &a_Term, NULL);
}

// Stops the analysis and ends the main loop; before the loop exists it ends
// the process at once with exit status 1. Until the loop exists this runs as
// the signal handler itself (and then touches only async-signal-safe calls);
// afterwards the main loop receives SIGTERM through a GLib source and calls
// it between two callbacks.
void handle_sigterm(int i_Signo) {
  (void)i_Signo;
  if (g_ThreadID != 0) {
    g_source_remove(g_ThreadID);
    g_ThreadID = 0;
  }
  if (gp_Loop != NULL) {
    g_main_loop_quit(gp_Loop);
  } else {
    _exit(1);
  }
}

static gboolean on_sigterm(gpointer p_data) {
  (void)p_data;
  handle_sigterm(SIGTERM);
  return G_SOURCE_CONTINUE;
}

// Hands SIGTERM over to the main loop: from now on it arrives as a source on
// the default context instead of interrupting whatever runs.
guint install_sigterm_source() {
  return g_unix_signal_add(SIGTERM, on_sigterm, NULL);
}

namespace {

// The probe's stream and frame, released when the probe ends (the frame
// first, then its stream).
struct capture_stream_closer {
  void operator()(media_stream* p_Stream) const { capture_close_stream(p_Stream); }
};
struct capture_frame_freer {
  void operator()(media_frame* p_Frame) const { capture_frame_free(p_Frame); }
};

}  // namespace

// Probes the camera's default frame to tell portrait from landscape mounting.
int find_stream_parameters() {
  std::unique_ptr<media_stream, capture_stream_closer> ap_Stream(
      capture_open_stream("video/x-raw-yuv", "fps=15"));
  if (ap_Stream == nullptr) {
    syslog(LOG_ERR, "find_stream_parameters failed to open stream for analysis\n");
    return 1;
  }
  int frame_width = 0;
  int frame_height = 0;
  std::unique_ptr<media_frame, capture_frame_freer> ap_Frame(capture_get_frame(ap_Stream.get()));
  if (ap_Frame != nullptr) {
    frame_width = capture_frame_width(ap_Frame.get());
    frame_height = capture_frame_height(ap_Frame.get());
  }
  syslog(LOG_INFO, "find_stream_parameters resolution: %dx%d\n", frame_width, frame_height);
  if (frame_height > frame_width) g_IsPortrait = true;
  return 0;
}

// Opens the parameter store and applies the stored settings, in the stream
// pixels in which they were stored.
void init_parameter_controller() {
  pc_ParamController.init_controller(g_app_name);
  g_CalibrationParams = pc_ParamController.load_calibration();
  g_InitialParams = pc_ParamController.load_initial_params();
  g_LocationController.set_sensitivity(g_CalibrationParams.f_Sensitivity);
  if (!g_SocialDistanceController.calibrate(g_CalibrationParams)) {
    syslog(LOG_ERR, "Failed to calibrate\n");
  }
  store_points_into_AOI();
}

// Sets up the detector for the probed orientation and takes over its stream
// size and the hysteresis thresholds.
int init_ai() {
  uint32_t i_LandscapeModelWidth = g_InitialParams.i_ModelWidth;
  uint32_t i_LandscapeModelHeight = g_InitialParams.i_ModelHeight;
  syslog(LOG_INFO, "%s: Model wxh = %dx%d", "init_ai", static_cast<int>(i_LandscapeModelWidth),
         static_cast<int>(i_LandscapeModelHeight));
  const std::string& a_Model = g_IsPortrait ? g_InitialParams.s_PortraitModelFileName
                                            : g_InitialParams.s_LandscapeModelFileName;
  if (!g_LocationController.init_larod(g_app_name, a_Model, g_InitialParams.s_LabelFileName,
                                       i_LandscapeModelWidth, i_LandscapeModelHeight,
                                       g_InitialParams.l_LarodChipType,
                                       g_InitialParams.i_MainLoopTime, g_IsPortrait)) {
    return 1;
  }
  g_StreamWidth = g_LocationController.get_stream_width();
  g_StreamHeight = g_LocationController.get_stream_height();
  bool isTPU = g_LocationController.get_is_TPU();
  g_MinSequentialBreaches = isTPU ? 60 : 20;
  g_MinSequentialSafes = isTPU ? 60 : 20;
  syslog(LOG_INFO, "%s: Stream wxh = %dx%d", "init_ai", g_StreamWidth, g_StreamHeight);
  return 0;
}

// Opens the held analysis stream at the detector's size; nothing reads it.
int init_video_stream() {
  gchar* a_Props =
      g_strdup_printf("fps=10&sdk_format=Y800&resolution=%dx%d", g_StreamWidth, g_StreamHeight);
  gp_VideoStream = capture_open_stream("video/x-raw-yuv", a_Props);
  g_free(a_Props);
  if (gp_VideoStream == NULL) {
    syslog(LOG_ERR, "Failed to open stream\n");
    return 1;
  }
  return 0;
}

void media_stream_free() {
  if (gp_VideoStream != NULL) {
    capture_close_stream(gp_VideoStream);
    gp_VideoStream = NULL;
  }
}

void init_event_handler() {
  g_EventHandler.init_handler(g_app_name);
  g_EventHandler.set_declaration();
}

// One setting of the breach record from the parameter store, created with
// its default when missing: a whole number from i_Min to i_Max, else the
// default. These two settings sit beside the application's 29 parameters and
// are read only here, through a handle of their own, so that a failure here
// never closes the parameter controller's handle.
static int64_t record_setting(AXParameter* ip_Store, const char* ip_Name, int64_t i_Default,
                              int64_t i_Min, int64_t i_Max) {
  gchar* a_Default = g_strdup_printf("%lld", static_cast<long long>(i_Default));
  GError* ap_Error = NULL;
  if (ip_Store != NULL && !ax_parameter_add(ip_Store, ip_Name, a_Default, NULL, &ap_Error) &&
      ap_Error != NULL && ap_Error->code != AX_PARAMETER_PARAM_ADDED_ERROR) {
    syslog(LOG_WARNING, "%s: cannot add %s: %s", "init_breach_record", ip_Name, ap_Error->message);
  }
  g_clear_error(&ap_Error);
  g_free(a_Default);
  gchar* a_Text = NULL;
  if (ip_Store == NULL || !ax_parameter_get(ip_Store, ip_Name, &a_Text, NULL)) return i_Default;
  int64_t a_Value = 0;
  bool a_Valid =
      read_integer(a_Text, number_mode::k_Whole, i_Min, i_Max, &a_Value) == number_fault::k_None;
  if (!a_Valid) {
    syslog(LOG_WARNING, "%s: %s is \"%s\", not a whole number from %lld to %lld; using %lld",
           "init_breach_record", ip_Name, a_Text, static_cast<long long>(i_Min),
           static_cast<long long>(i_Max), static_cast<long long>(i_Default));
  }
  g_free(a_Text);
  return a_Valid ? a_Value : i_Default;
}

// Opens the breach record in the application's data folder with the
// retention and size cap of the parameter store ("HistoryRetentionDays",
// "HistoryMaxSizeMB"). A record that cannot be opened is logged; the
// analysis runs on without it.
int init_breach_record() {
  RecordSettings a_Settings = default_record_settings();
  AXParameter* ap_Store = ax_parameter_new(g_app_name.c_str(), NULL);
  a_Settings.i_RetentionDays = static_cast<int32_t>(
      record_setting(ap_Store, "HistoryRetentionDays", a_Settings.i_RetentionDays, 1, 3650));
  a_Settings.l_MaxBytes =
      record_setting(ap_Store, "HistoryMaxSizeMB", a_Settings.l_MaxBytes >> 20, 1, 4096) << 20;
  // Seconds in total within 2 m that make a pair of tracks a close contact.
  g_Contacts.set_contact_seconds(static_cast<double>(
      record_setting(ap_Store, "ContactSeconds",
                     static_cast<int64_t>(g_Contacts.params().f_ContactSeconds), 1, 86400)));
  if (ap_Store != NULL) ax_parameter_free(ap_Store);

  GError* ap_Error = NULL;
  gchar* a_Dir = ax_localdata_dir(g_app_name.c_str(), &ap_Error);
  if (a_Dir == NULL) {
    syslog(LOG_ERR, "%s: no data folder: %s", "init_breach_record",
           ap_Error != NULL ? ap_Error->message : "unknown error");
    g_clear_error(&ap_Error);
    return 1;
  }
  bool a_Open = g_BreachRecord.open(a_Dir, a_Settings, wall_ms());
  g_free(a_Dir);
  return a_Open ? 0 : 1;
}

// The breach record's timer: writes what the last second gathered.
gboolean breach_record_tick(gpointer p_data) {
  (void)p_data;
  g_BreachRecord.flush(wall_ms());
  return TRUE;
}

void close_breach_record() {
  g_BreachRecord.close(wall_ms());
}

// ---------------------------------------------------------------------------
// HTTP control interface

int get_analysis_results(GDataOutputStream* ip_Dos) {
  // The flags against the area of interest current at the time of the request.
  std::vector<bool> a_InArea;
  for (const t_XYPoint& a_Foot : g_Feet) {
    a_InArea.push_back(g_AreaofInterest.is_point_in_area_of_interest(a_Foot));
  }
  std::string a_Text =
      analysis_results_text(g_Feet, a_InArea, g_Breaches, g_StreamWidth, g_StreamHeight);
  if (!a_Text.empty()) my_output_utility(ip_Dos, "%s", a_Text.c_str());
  return 0;
}

int get_calibration_parameters(GDataOutputStream* ip_Dos) {
  std::string a_Text = calibration_text(g_CalibrationParams, g_StreamWidth, g_StreamHeight);
  syslog(LOG_INFO, "%s: %s", "get_calibration_parameters", a_Text.c_str());
  my_output_utility(ip_Dos, "%s", a_Text.c_str());
  syslog(LOG_INFO, "%s: Reached End", "get_calibration_parameters");
  return 0;
}

int get_status_code(GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "%d", g_StatusCode);
  return 0;
}

int get_execution_time(GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "%d", g_ExecutionTime);
  return 0;
}

int get_is_portrait(GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "%d", g_IsPortrait ? 1 : 0);
  return 0;
}

int get_aoi_parameters(GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "%s",
                    aoi_text(g_CalibrationParams, g_StreamWidth, g_StreamHeight).c_str());
  return 0;
}

// The stream size, then every box of the last cycle as
// left:top:right:bottom:score#kept in stream pixels.
int get_person_boxes(GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "%s",
                    person_boxes_text(g_PersonBoxes, g_StreamWidth, g_StreamHeight).c_str());
  return 0;
}

// The part of the stream picture the detector analyses: the stream size,
// then the window the model's input is converted from (the whole picture for
// a model of the stream's aspect, else its centred crop), as
// width;height;left;top;window width;window height in stream pixels.
int get_detector_window(GDataOutputStream* ip_Dos) {
  unsigned int a_X = 0, a_Y = 0, a_W = 0, a_H = 0;
  const int a_ModelW = g_LocationController.m_ModelWidth;
  const int a_ModelH = g_LocationController.m_ModelHeight;
  if (g_StreamWidth > 0 && g_StreamHeight > 0 && a_ModelW > 0 && a_ModelH > 0) {
    cropWindow(static_cast<unsigned int>(g_StreamWidth), static_cast<unsigned int>(g_StreamHeight),
               static_cast<unsigned int>(a_ModelW), static_cast<unsigned int>(a_ModelH), &a_X, &a_Y,
               &a_W, &a_H);
  }
  my_output_utility(ip_Dos, "%d;%d;%u;%u;%u;%u", g_StreamWidth, g_StreamHeight, a_X, a_Y, a_W, a_H);
  return 0;
}

// The hysteresis: event active, the current runs of breaching and safe
// cycles, and the runs that start and stop the event.
int get_alarm_state(GDataOutputStream* ip_Dos) {
  my_output_utility(ip_Dos, "%d;%d;%d;%d;%d", g_EventSent ? 1 : 0, g_SequentialBreaches,
                    g_SequentialSafes, g_MinSequentialBreaches, g_MinSequentialSafes);
  return 0;
}

namespace {

const char* request_value(void* ip_Params, const char* ip_Key) {
  return static_cast<const char*>(g_hash_table_lookup(static_cast<GHashTable*>(ip_Params), ip_Key));
}

// The calibration advisor's reads take optional inputs; a bad one is a 400
// with its reason, before anything is fitted.
void answer_calibration_read(const char* ip_Action, GHashTable* ip_Params,
                             GDataOutputStream* ip_Dos) {
  calibration_request a_Request;
  std::string a_Reason;
  my_output_utility(ip_Dos, "Content-Type: text/plain\r\n");
  if (!read_calibration_request(request_value, ip_Params, g_StreamWidth, g_StreamHeight, &a_Request,
                                &a_Reason)) {
    my_output_utility(ip_Dos, "Status: 400 Bad Request\r\n\r\n%s", a_Reason.c_str());
    return;
  }
  std::string a_Text =
      g_strcmp0(ip_Action, "get_calibration_suggestion") == 0
          ? get_calibration_suggestion(g_CalibrationParams, g_StreamWidth, g_StreamHeight,
                                       a_Request)
          : get_calibration_health(g_CalibrationParams, g_StreamWidth, g_StreamHeight, a_Request);
  my_output_utility(ip_Dos, "Status: 200 OK\r\n\r\n%s", a_Text.c_str());
}

int write_calibration(GHashTable* ip_Params, std::string* op_Reason) {
  return set_calibration_parameters(ip_Params, op_Reason);
}

int write_aoi(GHashTable* ip_Params, std::string* op_Reason) {
  return set_aoi_parameters(ip_Params, op_Reason);
}

void answer_from_record(const char* ip_Action, GHashTable* ip_Params, GDataOutputStream* ip_Dos) {
  g_BreachRecord.answer(ip_Action, ip_Params, wall_ms(), ip_Dos);
}

// Every action of the HTTP control interface (the breach record names its
// own), in the order in which they are compared.
const http_action k_Actions[] = {
    {nullptr, breach_record::is_action, nullptr, nullptr, answer_from_record},
    {"get_analysis_results", nullptr, get_analysis_results, nullptr, nullptr},
    {"set_calibration_parameters", nullptr, nullptr, write_calibration, nullptr},
    {"get_calibration_parameters", nullptr, get_calibration_parameters, nullptr, nullptr},
    {"get_status_code", nullptr, get_status_code, nullptr, nullptr},
    {"get_execution_time", nullptr, get_execution_time, nullptr, nullptr},
    {"get_is_portrait", nullptr, get_is_portrait, nullptr, nullptr},
    {"get_aoi_parameters", nullptr, get_aoi_parameters, nullptr, nullptr},
    {"set_aoi_parameters", nullptr, nullptr, write_aoi, nullptr},
    {"get_person_boxes", nullptr, get_person_boxes, nullptr, nullptr},
    {"get_tracks", nullptr, get_tracks, nullptr, nullptr},
    {"get_alarm_state", nullptr, get_alarm_state, nullptr, nullptr},
    {"get_calibration_suggestion", nullptr, nullptr, nullptr, answer_calibration_read},
    {"get_calibration_health", nullptr, nullptr, nullptr, answer_calibration_read},
    {"get_detector_window", nullptr, get_detector_window, nullptr, nullptr},
};

}  // namespace

// One request: one lookup in the action table, then the entry's answer (see
// http_action.h for the header lines and status of each kind).
void request_handler(const gchar* ip_Path, const gchar* ip_Method, const gchar* ip_Query,
                     GHashTable* ip_Params, GOutputStream* op_output_stream, gpointer i_user_data) {
  (void)ip_Path;
  (void)ip_Query;
  (void)i_user_data;
  g_autoptr(GDataOutputStream) ap_Dos = g_data_output_stream_new(op_output_stream);
  const gchar* ap_Action = static_cast<const gchar*>(g_hash_table_lookup(ip_Params, "action"));
  const http_action* ap_Entry = find_http_action(k_Actions, G_N_ELEMENTS(k_Actions), ap_Action);
  answer_http_action(ap_Entry, ap_Action, ip_Method, ip_Params, ap_Dos);
}

// ---------------------------------------------------------------------------
// Write actions

namespace {

// The write requests' numbers, read leniently (number_reader.h): white
// space, then the longest number at the start; the rest is ignored. False
// with a reason when there is no number or it does not fit.
bool number_reason(const char* ip_Key, number_fault i_Fault, std::string* op_Reason) {
  if (i_Fault == number_fault::k_None) return true;
  *op_Reason = std::string("Bad Request: ") + ip_Key +
               (i_Fault == number_fault::k_NotANumber ? " is not a number" : " is out of range");
  return false;
}

bool read_int(const char* ip_Key, const char* ip_Text, int32_t* op_Value, std::string* op_Reason) {
  int64_t a_Value = 0;
  number_fault a_Fault =
      read_integer(ip_Text, number_mode::k_Leading, INT32_MIN, INT32_MAX, &a_Value);
  if (!number_reason(ip_Key, a_Fault, op_Reason)) return false;
  *op_Value = static_cast<int32_t>(a_Value);
  return true;
}

bool read_float(const char* ip_Key, const char* ip_Text, float* op_Value, std::string* op_Reason) {
  double a_Value = 0;
  number_fault a_Fault = read_decimal(ip_Text, number_mode::k_Leading, &a_Value);
  if (a_Fault == number_fault::k_None &&
      (!std::isfinite(a_Value) || std::fabs(a_Value) > FLT_MAX)) {
    a_Fault = number_fault::k_OutOfRange;
  }
  if (!number_reason(ip_Key, a_Fault, op_Reason)) return false;
  *op_Value = static_cast<float>(a_Value);
  return true;
}

// A percentage of the stream size in stream pixels (value × size / 100,
// truncated toward zero); false when the product leaves 32 bits.
bool percent_to_pixels(const char* ip_Key, int32_t i_Percent, int32_t i_Size, int32_t* op_Pixels,
                       std::string* op_Reason) {
  int64_t a_Product = static_cast<int64_t>(i_Percent) * i_Size;
  if (a_Product > INT32_MAX || a_Product < INT32_MIN) {
    *op_Reason = std::string("Bad Request: ") + ip_Key + " is out of range";
    return false;
  }
  *op_Pixels = static_cast<int32_t>(a_Product) / 100;
  return true;
}

const char* lookup(GHashTable* ip_Params, const char* ip_Key) {
  return static_cast<const char*>(g_hash_table_lookup(ip_Params, ip_Key));
}

// A request value as it may appear in the log: control characters, quotes,
// backslashes and bytes beyond ASCII escaped (\n, \xNN), so that a value
// cannot forge a log line, and cut after k_LogValueMax characters, so that a
// huge value cannot flood the log. A missing value shows as (null).
const size_t k_LogValueMax = 32;
std::string loggable(const char* ip_Text) {
  if (ip_Text == NULL) return "(null)";
  std::string a_Out;
  size_t a_Length = strlen(ip_Text);
  size_t a_Shown = a_Length < k_LogValueMax ? a_Length : k_LogValueMax;
  gchar* ap_Escaped = g_strescape(std::string(ip_Text, a_Shown).c_str(), NULL);
  a_Out = ap_Escaped;
  g_free(ap_Escaped);
  if (a_Shown < a_Length) a_Out += "...(" + std::to_string(a_Length) + " bytes)";
  return a_Out;
}

// The value that the store gives back after a restart: the float written as
// its stored text ("%f") and read again.
float stored_float(float f_Value) {
  gchar a_Text[G_ASCII_DTOSTR_BUF_SIZE + 64];
  g_ascii_formatd(a_Text, sizeof a_Text, "%f", f_Value);
  return static_cast<float>(g_ascii_strtod(a_Text, NULL));
}

// A float setting as it will run after a restart: false with a reason when
// its stored text would read back as a different number (more than 0.1 %
// off, as 1e-7 that is stored as 0.000000), which would change what the
// product does after a restart without a word.
bool survives_storing(const char* ip_Key, float* iop_Value, std::string* op_Reason) {
  float a_Stored = stored_float(*iop_Value);
  if (std::fabs(a_Stored - *iop_Value) > 1e-3f * std::fabs(*iop_Value)) {
    gchar* ap_Text =
        g_strdup_printf("Bad Request: %s=%g cannot be stored: it would read back as %g", ip_Key,
                        *iop_Value, a_Stored);
    *op_Reason = ap_Text;
    g_free(ap_Text);
    return false;
  }
  *iop_Value = a_Stored;
  return true;
}

// The calibration's float fields: the rectangle's sides must be positive
// metres and the sensitivity a detection score from 0 to 1; each must
// survive its stored text.
bool check_calibration_floats(CalibrationParams* iop_New, std::string* op_Reason) {
  if (!(iop_New->f_WRectM > 0.0f)) {
    *op_Reason = "Bad Request: XM (the rectangle's width) must be a positive number of metres";
    return false;
  }
  if (!(iop_New->f_HRectM > 0.0f)) {
    *op_Reason = "Bad Request: YM (the rectangle's height) must be a positive number of metres";
    return false;
  }
  if (!(iop_New->f_Sensitivity >= 0.0f && iop_New->f_Sensitivity <= 1.0f)) {
    *op_Reason = "Bad Request: SN (the sensitivity) must lie between 0 and 1";
    return false;
  }
  return survives_storing("XM", &iop_New->f_WRectM, op_Reason) &&
         survives_storing("YM", &iop_New->f_HRectM, op_Reason) &&
         survives_storing("SN", &iop_New->f_Sensitivity, op_Reason);
}

// Reads eight point keys (x by the width, y by the height) into op_Points.
bool read_points(GHashTable* ip_Params, const char* const* ip_Keys, int32_t* op_Points,
                 std::string* op_Reason) {
  for (int i = 0; i < 8; ++i) {
    const char* a_Text = lookup(ip_Params, ip_Keys[i]);
    if (a_Text == NULL) {
      *op_Reason = std::string("Bad Request: missing key ") + ip_Keys[i];
      return false;
    }
    int32_t a_Percent = 0;
    if (!read_int(ip_Keys[i], a_Text, &a_Percent, op_Reason) ||
        !percent_to_pixels(ip_Keys[i], a_Percent, i % 2 == 0 ? g_StreamWidth : g_StreamHeight,
                           &op_Points[i], op_Reason)) {
      return false;
    }
  }
  return true;
}

int refuse(const char* ip_Function, const std::string& i_Reason, std::string* op_Reason) {
  syslog(LOG_ERR, "%s: refused: %s", ip_Function, i_Reason.c_str());
  if (op_Reason != NULL) *op_Reason = i_Reason;
  return -1;
}

// A request whose record the parameter store did not take: nothing was
// changed, and the answer says so (the store is opened again for the next
// save).
int not_stored(const char* ip_Function, std::string* op_Reason) {
  const char* a_Reason =
      "Internal Server Error: the settings could not be stored; nothing was changed";
  syslog(LOG_ERR, "%s: %s", ip_Function, a_Reason);
  if (op_Reason != NULL) *op_Reason = a_Reason;
  return k_NotStored;
}

}  // namespace

// The calibration from the web page: four points in percent, the rectangle's
// size, the trigger minimum and the sensitivity. Refused whole (nothing
// changed, applied or stored) when a key is missing, a value is not a number
// or out of range, or the four points give no usable calibration; otherwise
// applied at once and stored.
int set_calibration_parameters(GHashTable* ip_Params, std::string* op_Reason) {
  static const char* const kKeys[12] = {"XR", "YR", "XG", "YG", "XY", "YY",
                                        "XB", "YB", "XM", "YM", "PS", "SN"};
  const char* ap[12];
  for (int i = 0; i < 12; ++i) ap[i] = lookup(ip_Params, kKeys[i]);
  syslog(LOG_INFO,
         "My Params are are: Red: %s,%s Green: %s,%s Yellow: %s,%s Blue: %s,%s XM: %s YM:%s, "
         "PS:%s, SN:%s",
         loggable(ap[0]).c_str(), loggable(ap[1]).c_str(), loggable(ap[2]).c_str(),
         loggable(ap[3]).c_str(), loggable(ap[4]).c_str(), loggable(ap[5]).c_str(),
         loggable(ap[6]).c_str(), loggable(ap[7]).c_str(), loggable(ap[8]).c_str(),
         loggable(ap[9]).c_str(), loggable(ap[10]).c_str(), loggable(ap[11]).c_str());

  std::string a_Reason;
  for (int i = 8; i < 12; ++i) {
    if (ap[i] == NULL) {
      return refuse("set_calibration_parameters",
                    std::string("Bad Request: missing key ") + kKeys[i], op_Reason);
    }
  }
  CalibrationParams a_New = g_CalibrationParams;
  a_New.i_HStream = g_StreamHeight;
  a_New.i_WStream = g_StreamWidth;
  if (!read_points(ip_Params, kKeys, a_New.i_Circle, &a_Reason) ||
      !read_float("YM", ap[9], &a_New.f_HRectM, &a_Reason) ||
      !read_float("XM", ap[8], &a_New.f_WRectM, &a_Reason) ||
      !read_int("PS", ap[10], &a_New.i_MinNumberOfPeopleForTrigger, &a_Reason) ||
      !read_float("SN", ap[11], &a_New.f_Sensitivity, &a_Reason) ||
      !check_calibration_floats(&a_New, &a_Reason)) {
    return refuse("set_calibration_parameters", a_Reason, op_Reason);
  }
  const int32_t* c = a_New.i_Circle;
  syslog(LOG_INFO,
         "My CALIBRATION Params in analysis coordinates are are: Red: %d,%d Green: %d,%d Yellow: "
         "%d,%d Blue: %d,%d XMeters: %f YMeters:%f, persons: %d, sensitivity: %f",
         c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], a_New.f_WRectM, a_New.f_HRectM,
         a_New.i_MinNumberOfPeopleForTrigger, a_New.f_Sensitivity);

  // The distance controller keeps its previous homography when it rejects
  // the points, so trying first leaves everything as it was on failure.
  Matrix3x3 a_Previous = g_SocialDistanceController.homography;
  if (!g_SocialDistanceController.calibrate(a_New)) {
    syslog(LOG_ERR, "Failed to calibrate\n");
    if (op_Reason != NULL) {
      *op_Reason = "Bad Request: the four points and the rectangle size give no usable calibration";
    }
    return -1;
  }
  // A record that cannot be stored is not applied either (the homography
  // goes back to the previous one): what runs is what the next start loads.
  if (!pc_ParamController.save_calibration(a_New)) {
    g_SocialDistanceController.homography = a_Previous;
    return not_stored("set_calibration_parameters", op_Reason);
  }
  g_CalibrationParams = a_New;
  g_LocationController.set_sensitivity(g_CalibrationParams.f_Sensitivity);
  return 0;
}

// The area of interest from the web page: four corners in percent, in order
// around the area. Refused whole when a key is missing or a value is not a
// number or out of range; otherwise installed at once and stored.
int set_aoi_parameters(GHashTable* ip_Params, std::string* op_Reason) {
  static const char* const kKeys[8] = {"X1", "Y1", "X2", "Y2", "X3", "Y3", "X4", "Y4"};
  int32_t a_Points[8];
  std::string a_Reason;
  if (!read_points(ip_Params, kKeys, a_Points, &a_Reason)) {
    return refuse("set_aoi_parameters", a_Reason, op_Reason);
  }
  CalibrationParams a_New = g_CalibrationParams;
  a_New.i_HStream = g_StreamHeight;
  a_New.i_WStream = g_StreamWidth;
  for (int i = 0; i < 8; ++i) a_New.i_AOICircle[i] = a_Points[i];
  if (!pc_ParamController.save_calibration(a_New)) {
    return not_stored("set_aoi_parameters", op_Reason);
  }
  g_CalibrationParams = a_New;
  store_points_into_AOI();
  return 0;
}

// The record's four area-of-interest points become the polygon, in order.
void store_points_into_AOI() {
  const int32_t* p = g_CalibrationParams.i_AOICircle;
  t_Polygon aPolygon = {{p[0], p[1]}, {p[2], p[3]}, {p[4], p[5]}, {p[6], p[7]}};
  g_AreaofInterest.update_polygon(aPolygon);
}
