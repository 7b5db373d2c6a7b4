#include "event_handler_stateful.h"

#include <syslog.h>

event_handler_stateful::event_handler_stateful()
    : m_AppDataBool{nullptr, 0, 0, std::string(), FALSE},
      m_Set(nullptr),
      m_Latest(FALSE),
      m_RetrySource(0) {
  m_AppDataBool.db_Handler = ax_event_handler_new();
  m_Set = ax_event_key_value_set_new();
}

void event_handler_stateful::init_handler(std::string /*s_AppName*/) {
  std::string s_EventName = "active";
  m_AppDataBool.db_EventName = s_EventName;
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
  queue_and_send(TRUE, "invoke_send_start_event");
}

void event_handler_stateful::invoke_send_stop_event() {
  queue_and_send(FALSE, "invoke_send_stop_event");
}

event_handler_stateful::~event_handler_stateful() {
  if (m_RetrySource != 0) g_source_remove(m_RetrySource);
}

// A value that the platform does not accept is kept and sent again, in
// order, before any later one: a start that failed is published before the
// stop that follows it. While events wait, a repeated value is not queued
// again (it would publish nothing new), and at most k_MaxUnsent wait: the
// oldest start/stop pair goes first, which keeps the order and the last state.
void event_handler_stateful::queue_and_send(gboolean i_Value, const char* ip_Caller) {
  m_AppDataBool.db_Trigger = i_Value;
  m_Latest = i_Value;
  if (m_Unsent.empty() || m_Unsent.back() != i_Value) m_Unsent.push_back(i_Value);
  while (m_Unsent.size() > k_MaxUnsent) {
    m_Unsent.pop_front();
    m_Unsent.pop_front();
  }
  if (!send_unsent()) syslog(LOG_EMERG, "%s Failed!", ip_Caller);
}

// Sends the waiting values in order until one is refused; true when all went.
// A refused value stays first, and a timer tries again every k_RetryMs.
bool event_handler_stateful::send_unsent() {
  while (!m_Unsent.empty()) {
    m_AppDataBool.db_Trigger = m_Unsent.front();
    if (!send_event(&m_AppDataBool)) break;
    m_Unsent.pop_front();
  }
  m_AppDataBool.db_Trigger = m_Latest;
  if (m_Unsent.empty()) return true;
  if (m_RetrySource == 0) m_RetrySource = g_timeout_add(k_RetryMs, on_retry, this);
  return false;
}

gboolean event_handler_stateful::on_retry(gpointer ip_Self) {
  event_handler_stateful* ap_Self = static_cast<event_handler_stateful*>(ip_Self);
  size_t a_Waiting = ap_Self->m_Unsent.size();
  ap_Self->m_RetrySource = 0;
  if (ap_Self->send_unsent()) {
    syslog(LOG_INFO, "sent %zu delayed breach event(s)", a_Waiting);
  }
  // send_unsent installed a new timer if events still wait.
  return G_SOURCE_REMOVE;
}
