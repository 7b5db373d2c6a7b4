// Entry point of the Social Distance Monitor: start-up, the main loop with
// its analysis timer and HTTP handler, and the orderly shutdown on SIGTERM.
#include <axsdk/axhttp.h>
#include <syslog.h>

#include "social_distance_main.h"

int main() {
  openlog(g_app_name.c_str(), LOG_PID | LOG_CONS, LOG_USER);
  g_StatusCode = 100;
  init_signals();

  if (find_stream_parameters() != 0) {
    syslog(LOG_ERR, "Failed to Find Steam Parameters\n");
    g_StatusCode = 400;
    return -1;
  }

  // The stored settings are applied before the detector chooses the stream
  // size, in the stream pixels in which they were stored.
  init_parameter_controller();

  if (init_ai() != 0) {
    syslog(LOG_ERR, "Failed init_ai\n");
    return -1;
  }
  int a_IterationTime = g_LocationController.get_iteration_time();

  // Nothing reads the held stream, so the analysis goes on without it.
  init_video_stream();

  init_event_handler();

  // The history of breaches; the analysis runs on without it.
  init_breach_record();

  GMainLoop* ap_Loop = g_main_loop_new(NULL, FALSE);
  // SIGTERM stays with this source until the process ends: removing it would
  // give SIGTERM back its default action, and a second one during shutdown
  // would then kill the process before it ends with status 0.
  install_sigterm_source();
  gp_Loop = ap_Loop;

  AXHttpHandler* ap_Handler = ax_http_handler_new(request_handler, NULL);
  g_ThreadID = g_timeout_add(a_IterationTime, thread_function, NULL);
  g_timeout_add(1000, breach_record_tick, NULL);

  g_main_loop_run(gp_Loop);

  ax_http_handler_free(ap_Handler);
  close_breach_record();
  media_stream_free();
  gp_Loop = NULL;
  g_main_loop_unref(ap_Loop);
  closelog();
  return 0;
}
