// The HTTP control interface's actions as one table: each entry names an
// action and the function that answers it. A request's answer is one lookup
// in the table and the entry's kind of answer:
// - a read action writes its body after "Status: 200 OK";
// - a write action runs before the status line, so that a refused request
//   is answered with 400 (or 500 when the parameter store did not take it)
//   and its reason; only GET and POST may write, anything else is 405;
// - an action that answers itself (the breach record's) writes its own
//   header lines.
// An unknown or absent action is an empty 200 answer.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <cstddef>
#include <string>

// Formats printf-style with g_strdup_vprintf and writes the text to ip_Dos
// (no cancellable, errors not collected). Every answer is written with it.
void my_output_utility(GDataOutputStream* ip_Dos, const gchar* fmt, ...) G_GNUC_PRINTF(2, 3);

// A write action's result when the parameter store did not take the record.
const int k_NotStored = -2;

struct http_action {
  // The action's name, or nullptr for an entry that matches by p_Matches.
  const char* p_Name;
  bool (*p_Matches)(const char* ip_Action);
  // Exactly one of the three below.
  int (*p_Read)(GDataOutputStream* ip_Dos);
  // 0 when applied; k_NotStored or another non-zero value when refused, with
  // the one-line reason in op_Reason.
  int (*p_Write)(GHashTable* ip_Params, std::string* op_Reason);
  void (*p_Answer)(const char* ip_Action, GHashTable* ip_Params, GDataOutputStream* ip_Dos);
};

// The first entry of the table that names or matches ip_Action; nullptr for
// none or for a null action.
const http_action* find_http_action(const http_action* ip_Table, size_t i_Count,
                                    const char* ip_Action);

// The whole answer of one request for the entry found (nullptr: none).
void answer_http_action(const http_action* ip_Entry, const char* ip_Action, const gchar* ip_Method,
                        GHashTable* ip_Params, GDataOutputStream* ip_Dos);
