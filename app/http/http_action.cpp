// See http_action.h.
#include "http_action.h"

#include <cstdarg>

// Chooses the table entry for an action and writes the response to the output stream piece by
// piece. find_http_action returns an entry or null, and answer_http_action accepts either, passing
// control to the entry's own handler. Since text goes out as it is produced, the order of calls is
// the order of the response: headers, the blank line, then the body.
void my_output_utility(GDataOutputStream* ip_Dos, const gchar* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  gchar* a_Text = g_strdup_vprintf(fmt, ap);
  va_end(ap);
  g_data_output_stream_put_string(ip_Dos, a_Text, NULL, NULL);
  g_free(a_Text);
}

const http_action* find_http_action(const http_action* ip_Table, size_t i_Count,
                                    const char* ip_Action) {
  if (ip_Action == NULL) return nullptr;
  for (size_t i = 0; i < i_Count; ++i) {
    const http_action& e = ip_Table[i];
    // p_Matches is called only when p_Name is null, so an unnamed entry must supply it. Where
    // entries overlap, the earlier one wins, so table order matters.
    if (e.p_Name != nullptr ? g_strcmp0(e.p_Name, ip_Action) == 0 : e.p_Matches(ip_Action)) {
      return &e;
    }
  }
  return nullptr;
}

static void answer_write(const http_action& i_Entry, const char* ip_Action, const gchar* ip_Method,
                         GHashTable* ip_Params, GDataOutputStream* ip_Dos) {
  // A HEAD request must not change anything: only GET and POST write.
  if (g_strcmp0(ip_Method, "GET") != 0 && g_strcmp0(ip_Method, "POST") != 0) {
    my_output_utility(ip_Dos,
                      "Status: 405 Method Not Allowed\r\nAllow: GET, POST\r\n\r\n"
                      "Method Not Allowed: %s changes settings only by GET or POST",
                      ip_Action);
    return;
  }
  std::string a_Reason;
  // The handler runs before any status is written, because its result selects the status and a
  // line already sent could not be changed.
  int a_Res = i_Entry.p_Write(ip_Params, &a_Reason);
  if (a_Res == 0) {
    my_output_utility(ip_Dos, "Status: 200 OK\r\n\r\n");
  } else if (a_Res == k_NotStored) {
    my_output_utility(ip_Dos, "Status: 500 Internal Server Error\r\n\r\n%s", a_Reason.c_str());
  } else {
    my_output_utility(ip_Dos, "Status: 400 Bad Request\r\n\r\n%s", a_Reason.c_str());
  }
}

void answer_http_action(const http_action* ip_Entry, const char* ip_Action, const gchar* ip_Method,
                        GHashTable* ip_Params, GDataOutputStream* ip_Dos) {
  if (ip_Entry != nullptr && ip_Entry->p_Answer != nullptr) {
    ip_Entry->p_Answer(ip_Action, ip_Params, ip_Dos);
    return;
  }
  // This header line has no blank line after it; the Status line that follows ends the headers, so
  // whatever is written next is body.
  my_output_utility(ip_Dos, "Content-Type: text/plain\r\n");
  if (ip_Entry != nullptr && ip_Entry->p_Write != nullptr) {
    answer_write(*ip_Entry, ip_Action, ip_Method, ip_Params, ip_Dos);
    return;
  }
  my_output_utility(ip_Dos, "Status: 200 OK\r\n\r\n");
  // The handlers' int results are not part of the answer.
  if (ip_Entry != nullptr && ip_Entry->p_Read != nullptr) ip_Entry->p_Read(ip_Dos);
}
