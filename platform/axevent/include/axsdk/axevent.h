// Host camera: the event library. An application declares an event by a set
// of keys and typed values (with namespaces, nice names and the keys marked as
// data) and then sends events for that declaration. Every declaration and
// every sent event is appended to <state-dir>/events.jsonl.
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// The error domain of this library; the codes are AXEventErrorCode.
#define AX_EVENT_ERROR (ax_event_error_quark())
GQuark ax_event_error_quark(void);

typedef enum {
  AX_EVENT_ERROR_INVALID_ARGUMENT = 1,  // a missing or malformed argument
  AX_EVENT_ERROR_NO_SUCH_KEY = 2,       // the key is not in the set
  AX_EVENT_ERROR_WRONG_TYPE = 3,        // the key holds a value of another type
  AX_EVENT_ERROR_DECLARATION = 4,       // the declaration is refused or unknown
  AX_EVENT_ERROR_SEND = 5,              // the event is refused
} AXEventErrorCode;

// Value types. A value is passed by pointer: gint*, gboolean*, gdouble* or,
// for strings, the const gchar* itself.
typedef enum {
  AX_VALUE_TYPE_INT = 0,
  AX_VALUE_TYPE_BOOL = 1,
  AX_VALUE_TYPE_DOUBLE = 2,
  AX_VALUE_TYPE_STRING = 3,
} AXEventValueType;

typedef struct _AXEventHandler AXEventHandler;
typedef struct _AXEventKeyValueSet AXEventKeyValueSet;
typedef struct _AXEvent AXEvent;

// Called on the default GLib main context once a declaration is complete.
typedef void (*AXDeclarationCompleteCallback)(guint declaration, gpointer user_data);

// --- Key/value sets. A key is identified by its name and namespace (NULL is
// the empty namespace). Values are copied when added.
AXEventKeyValueSet* ax_event_key_value_set_new(void);
void ax_event_key_value_set_free(AXEventKeyValueSet* key_value_set);

// Adds the key or replaces its value.
gboolean ax_event_key_value_set_add_key_value(AXEventKeyValueSet* key_value_set, const gchar* key,
                                              const gchar* name_space, gconstpointer value,
                                              AXEventValueType value_type, GError** error);

// Adds several keys: groups of (const gchar* key, const gchar* name_space,
// gconstpointer value, AXEventValueType value_type), ended by a NULL key.
gboolean ax_event_key_value_set_add_key_values(AXEventKeyValueSet* key_value_set, GError** error,
                                               ...) G_GNUC_NULL_TERMINATED;

// Marks an existing key as data: the property whose changes the event reports.
gboolean ax_event_key_value_set_mark_as_data(AXEventKeyValueSet* key_value_set, const gchar* key,
                                             const gchar* name_space, GError** error);

// Gives an existing key readable names for the key and for its value.
gboolean ax_event_key_value_set_add_nice_names(AXEventKeyValueSet* key_value_set, const gchar* key,
                                               const gchar* name_space, const gchar* key_nice_name,
                                               const gchar* value_nice_name, GError** error);

// Typed reads of a key's value. get_string gives a copy (free with g_free).
gboolean ax_event_key_value_set_get_integer(const AXEventKeyValueSet* key_value_set,
                                            const gchar* key, const gchar* name_space, gint* value,
                                            GError** error);
gboolean ax_event_key_value_set_get_boolean(const AXEventKeyValueSet* key_value_set,
                                            const gchar* key, const gchar* name_space,
                                            gboolean* value, GError** error);
gboolean ax_event_key_value_set_get_double(const AXEventKeyValueSet* key_value_set,
                                           const gchar* key, const gchar* name_space,
                                           gdouble* value, GError** error);
gboolean ax_event_key_value_set_get_string(const AXEventKeyValueSet* key_value_set,
                                           const gchar* key, const gchar* name_space, gchar** value,
                                           GError** error);

// --- Events. An event keeps its own copy of the set's keys and values and its
// time stamp (NULL: now).
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
AXEvent* ax_event_new(const AXEventKeyValueSet* key_value_set, const GTimeVal* time_stamp);
G_GNUC_END_IGNORE_DEPRECATIONS
void ax_event_free(AXEvent* event);
const AXEventKeyValueSet* ax_event_get_key_value_set(const AXEvent* event);
// The time stamp in microseconds since the epoch.
gint64 ax_event_get_time_stamp_us(const AXEvent* event);

// --- Handlers.
AXEventHandler* ax_event_handler_new(void);
// Frees the handler and its declarations; pending completion callbacks are dropped.
void ax_event_handler_free(AXEventHandler* event_handler);

// Declares an event with the keys and values of `key_value_set` (copied).
// Writes the new id to `*declaration` and calls `callback` (if any) with it
// from the default main context once the declaration is complete.
gboolean ax_event_handler_declare(AXEventHandler* event_handler,
                                  const AXEventKeyValueSet* key_value_set, gboolean stateless,
                                  guint* declaration, AXDeclarationCompleteCallback callback,
                                  gpointer user_data, GError** error);

gboolean ax_event_handler_undeclare(AXEventHandler* event_handler, guint declaration,
                                    GError** error);

// Sends `event` for a declaration of this handler. Every key of the event
// must be one of the declaration's.
gboolean ax_event_handler_send_event(AXEventHandler* event_handler, guint declaration,
                                     AXEvent* event, GError** error);

#ifdef __cplusplus
}
#endif
