// The application core: the analysis cycle with its breach hysteresis, the
// start-up and shutdown steps that the entry point runs, and the HTTP control
// interface with its read and write actions. Everything here runs on the one
// GLib main loop, so nothing is locked.
#pragma once

#include <capture.h>
#include <gio/gio.h>
#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "area_of_interest.h"
#include "breach_record.h"
#include "calibration_params.h"
#include "event_handler_stateful.h"
#include "http_action.h"
#include "initial_params.h"
#include "location_controller_larod.h"
#include "parameter_controller.h"
#include "social_distance_controller.h"
#include "xy_point.h"

// Application-wide values and the controllers, constructed in this order.
extern const std::string g_app_name;
extern event_handler_stateful g_EventHandler;
extern InitialParams g_InitialParams;
extern parameter_controller pc_ParamController;
extern area_of_interest g_AreaofInterest;
extern location_controller_larod g_LocationController;
extern Social_Distance_Controller g_SocialDistanceController;
extern t_Polygon g_Feet;
extern t_Polygon g_Breaches;
extern std::vector<t_PersonBox> g_PersonBoxes;
extern breach_record g_BreachRecord;

extern CalibrationParams g_CalibrationParams;
extern int32_t g_StreamWidth;
extern int32_t g_StreamHeight;
extern bool g_IsPortrait;

// State of the analysis cycle.
extern int32_t g_SequentialBreaches;
extern int32_t g_SequentialSafes;
extern int32_t g_MinSequentialBreaches;
extern int32_t g_MinSequentialSafes;
extern bool g_EventSent;
extern int32_t g_StatusCode;
extern int32_t g_ExecutionTime;

// Start-up and shutdown state.
extern GMainLoop* gp_Loop;
extern media_stream* gp_VideoStream;
extern guint g_ThreadID;

// Analysis cycle.
gboolean thread_function(gpointer p_data);
int do_one_analysis();
int get_people_locations();
int monitor_social_distance();

// Start-up and shutdown.
void init_signals();
void handle_sigterm(int i_Signo);
guint install_sigterm_source();
int find_stream_parameters();
void init_parameter_controller();
int init_ai();
int init_video_stream();
void media_stream_free();
void init_event_handler();
int init_breach_record();
gboolean breach_record_tick(gpointer p_data);
void close_breach_record();

// HTTP control interface.
void request_handler(const gchar* ip_Path, const gchar* ip_Method, const gchar* ip_Query,
                     GHashTable* ip_Params, GOutputStream* op_output_stream, gpointer i_user_data);
int get_analysis_results(GDataOutputStream* ip_Dos);
int get_calibration_parameters(GDataOutputStream* ip_Dos);
int get_status_code(GDataOutputStream* ip_Dos);
int get_execution_time(GDataOutputStream* ip_Dos);
int get_is_portrait(GDataOutputStream* ip_Dos);
int get_aoi_parameters(GDataOutputStream* ip_Dos);
int get_person_boxes(GDataOutputStream* ip_Dos);
int get_alarm_state(GDataOutputStream* ip_Dos);
int get_detector_window(GDataOutputStream* ip_Dos);

// The write actions. 0 when the request was applied and stored; non-zero when
// it was refused as a whole (nothing changed), with the one-line reason in
// op_Reason when given: k_NotStored (http_action.h) when the parameter store
// did not take the record, -1 for a request that is not acceptable.
int set_calibration_parameters(GHashTable* ip_Params, std::string* op_Reason = nullptr);
int set_aoi_parameters(GHashTable* ip_Params, std::string* op_Reason = nullptr);
void store_points_into_AOI();
