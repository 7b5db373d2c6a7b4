// The application's one platform event: a stateful event under the topics
// CameraApplicationPlatform / TorvelSocialDistanceApplication whose data key
// "active" is true while social distancing is breached.
#pragma once

#include <axsdk/axevent.h>
#include <glib.h>

#include <deque>
#include <string>

// The event's working record, handed to the platform as user data.
typedef struct _AppDataBool {
  AXEventHandler* db_Handler;
  guint db_Declaration;  // written by the platform when the event is declared
  guint db_DataInt;
  std::string db_EventName;  // the data key, "active"
  gboolean db_Trigger;       // the value sent for the data key
} AppDataBool;

// Sends one event with the record's current value; TRUE when accepted.
gboolean send_event(AppDataBool* AppData);
// Called by the platform when the declaration is complete.
void declaration_complete(guint gi_Declaration, gpointer AppData);

// A start or stop that the platform refuses is sent again from the main
// loop until it goes, before any later one, so that the published starts and
// stops keep their order.
class event_handler_stateful {
 public:
  event_handler_stateful();
  ~event_handler_stateful();
  event_handler_stateful(const event_handler_stateful&) = delete;
  event_handler_stateful& operator=(const event_handler_stateful&) = delete;

  void init_handler(std::string s_AppName);
  void set_declaration();
  void invoke_send_start_event();
  void invoke_send_stop_event();

  // The working record and the declaration's key/value set, for inspection.
  const AppDataBool& app_data() const { return m_AppDataBool; }
  AXEventKeyValueSet* key_value_set() const { return m_Set; }
  // The values not yet accepted by the platform, oldest first.
  const std::deque<gboolean>& unsent() const { return m_Unsent; }

  static constexpr guint k_RetryMs = 1000;
  static constexpr size_t k_MaxUnsent = 16;

 private:
  void queue_and_send(gboolean i_Value, const char* ip_Caller);
  bool send_unsent();
  static gboolean on_retry(gpointer ip_Self);

  AppDataBool m_AppDataBool;
  AXEventKeyValueSet* m_Set;
  std::deque<gboolean> m_Unsent;
  gboolean m_Latest;    // the value of the last start or stop called
  guint m_RetrySource;  // the retry timer while values wait, else 0
};
