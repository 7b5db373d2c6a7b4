// The application's one platform event: a stateful event under the topics
// CameraApplicationPlatform / TorvelSocialDistanceApplication whose data key
// "active" is true while social distancing is breached.
#pragma once

#include <axsdk/axevent.h>
#include <glib.h>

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

class event_handler_stateful {
 public:
  event_handler_stateful();

  void init_handler(std::string s_AppName);
  void set_declaration();
  void invoke_send_start_event();
  void invoke_send_stop_event();

  // The working record and the declaration's key/value set, for inspection.
  const AppDataBool& app_data() const { return m_AppDataBool; }
  AXEventKeyValueSet* key_value_set() const { return m_Set; }

 private:
  AppDataBool m_AppDataBool;
  AXEventKeyValueSet* m_Set;
};
