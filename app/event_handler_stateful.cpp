/*
 * Publishes a two-state platform event through the axevent library. The constructor creates the
 * handler and an empty key/value set, init_handler fills the set, and set_declaration registers
 * it; the start and stop calls come after that, because send_event needs the declaration id. All
 * steps share m_AppDataBool, which carries the handler, id, data key and current value.
 */
#include "event_handler_stateful.h"

#include <syslog.h>

event_handler_stateful::event_handler_stateful()
    : m_AppDataBool{nullptr, 0, 0, std::string(), FALSE}, m_Set(nullptr) {
  m_AppDataBool.db_Handler = ax_event_handler_new();
  m_Set = ax_event_key_value_set_new();
}

void event_handler_stateful::init_handler(std::string /*s_AppName*/) {
  std::string s_EventName = "active";
  m_AppDataBool.db_EventName = s_EventName;
  // The value is passed by address and is still FALSE from the constructor, so the event is
  // declared inactive. The final NULL ends the variable argument list.
  if (!ax_event_key_value_set_add_key_values(
          m_Set, NULL, "topic0", "tnsaxis", "CameraApplicationPlatform", AX_VALUE_TYPE_STRING,
          "topic1", "tnsaxis", "TorvelSocialDistanceApplication", AX_VALUE_TYPE_STRING,
          m_AppDataBool.db_EventName.c_str(), NULL, &m_AppDataBool.db_Trigger, AX_VALUE_TYPE_BOOL,
          NULL)) {
    g_warning("Could not add key values to ax_event_key_value_set");
  }
  ax_event_key_value_set_mark_as_data(m_Set, "active", NULL, NULL);
  ax_event_key_value_set_add_nice_names(m_Set, "topic1", "tnsaxis", "Torvel Social Distance",
                                        "Torvel Social Distance Breached", NULL);
}

void event_handler_stateful::set_declaration() {
  // FALSE is the stateless argument, making this a stateful event. The callback gets the address
  // of m_AppDataBool, so this object must stay in place.
  if (!ax_event_handler_declare(m_AppDataBool.db_Handler, m_Set, FALSE,
                                &m_AppDataBool.db_Declaration, declaration_complete, &m_AppDataBool,
                                NULL)) {
    syslog(LOG_EMERG, "Declaration Failed!");
  }
}

void declaration_complete(guint /*gi_Declaration*/, gpointer /*AppData*/) {}

gboolean send_event(AppDataBool* AppData) {
  std::string s_EventName = AppData->db_EventName;
  guint gi_Declaration = AppData->db_Declaration;
  AXEventHandler* a_Handler = AppData->db_Handler;

  // Only the data key goes into this set; the topics belong to the declaration, which the id
  // refers to.
  AXEventKeyValueSet* a_SendingSet = ax_event_key_value_set_new();
  ax_event_key_value_set_add_key_value(a_SendingSet, s_EventName.c_str(), NULL,
                                       &AppData->db_Trigger, AX_VALUE_TYPE_BOOL, NULL);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTimeVal g_TimeStamp;
  g_get_current_time(&g_TimeStamp);
  AXEvent* a_Event = ax_event_new(a_SendingSet, &g_TimeStamp);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The event holds its own copy of the values.
  ax_event_key_value_set_free(a_SendingSet);
  gboolean result = ax_event_handler_send_event(a_Handler, gi_Declaration, a_Event, NULL);
  ax_event_free(a_Event);
  return result;
}

void event_handler_stateful::invoke_send_start_event() {
  // Set before sending, since send_event reads the value from the record.
  m_AppDataBool.db_Trigger = TRUE;
  if (!send_event(&m_AppDataBool)) {
    syslog(LOG_EMERG, "%s Failed!", "invoke_send_start_event");
  }
}

void event_handler_stateful::invoke_send_stop_event() {
  m_AppDataBool.db_Trigger = FALSE;
  if (!send_event(&m_AppDataBool)) {
    syslog(LOG_EMERG, "%s Failed!", "invoke_send_stop_event");
  }
}
