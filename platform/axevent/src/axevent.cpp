// Host camera: the event library. Declarations and events are kept in memory
// per handler and appended, one JSON object per line, to
// <state-dir>/events.jsonl, where tests and other consumers read them:
//
//   {"time": "<ISO 8601 UTC>", "kind": "declaration", "declaration": <id>,
//    "stateless": false, "values": {...}, "namespaces": {...}, "data": [...],
//    "nice_names": {"<key>": {"key": "...", "value": "..."}}, "pid": <pid>}
//   {"time": "<ISO 8601 UTC>", "kind": "event", "declaration": <id>,
//    "values": {...}, "pid": <pid>}
//
// Each line is written with one write() on a file opened for appending, so
// lines of several processes never interleave, and it is on the file when the
// call returns.
//
// Fault points (hostcam::fault_arm):
//   axevent.add_key_value   adding a key to a set fails (also in add_key_values)
//   axevent.declare         ax_event_handler_declare refuses the declaration
//   axevent.send            ax_event_handler_send_event refuses the event
#include "axsdk/axevent.h"

#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "hostcam/hostcam.h"

namespace {

// Keeps key/value sets, events and declarations as deep copies and turns them into JSON log lines.
// An application fills a set, declares it on a handler and then sends events built from sets of
// their own; a sent event is checked against the declaration's copy, so later changes to the
// caller's set have no effect on it. Both paths build their line through begin_line, add_values
// and end_line. A declaration enters its handler's table only after its line is written, and its
// completion callback waits for an idle source in the default main context. Failures are reported
// through GError with a FALSE or null result.
struct Entry {
  gchar* key;
  gchar* name_space;  // NULL: no namespace
  // Selects which of the four value fields holds the value; the other three stay zero or NULL.
  AXEventValueType type;
  gint int_value;
  gboolean bool_value;
  gdouble double_value;
  gchar* string_value;
  // Set by mark_as_data and kept when the key's value is replaced; it is read when a declaration
  // is logged.
  gboolean is_data;
  gchar* key_nice_name;
  gchar* value_nice_name;
};

void entry_free(gpointer data) {
  Entry* entry = static_cast<Entry*>(data);
  g_free(entry->key);
  g_free(entry->name_space);
  g_free(entry->string_value);
  g_free(entry->key_nice_name);
  g_free(entry->value_nice_name);
  g_free(entry);
}

// Makes an independent entry. The struct assignment brings over the scalars but also the source's
// string pointers, so each string must then be duplicated, or both entries would free the same
// memory. A new string field has to be added here and in entry_free. g_strdup passes NULL through,
// so absent strings stay absent.
Entry* entry_copy(const Entry* from) {
  Entry* entry = g_new0(Entry, 1);
  *entry = *from;
  entry->key = g_strdup(from->key);
  entry->name_space = g_strdup(from->name_space);
  entry->string_value = g_strdup(from->string_value);
  entry->key_nice_name = g_strdup(from->key_nice_name);
  entry->value_nice_name = g_strdup(from->value_nice_name);
  return entry;
}

}  // namespace

// Owns its entries: the array is created with entry_free as its element destructor, so dropping
// the array releases them. Lookup is a linear scan, and the order of the entries is also the order
// of the logged values.
struct _AXEventKeyValueSet {
  GPtrArray* entries;  // Entry*, in the order the keys were first added
};

// Owns its private copy of the set, so the caller may change or free the original after
// ax_event_new.
struct _AXEvent {
  AXEventKeyValueSet* set;
  // Microseconds since the epoch; this, and not the time of sending, becomes the "time" of the
  // logged event.
  gint64 time_us;
};

namespace {

// Belongs to the handler's table once declared. The pending idle source holds the bare address of
// this struct, so the source must be removed before the struct is freed.
struct Declaration {
  guint id;
  // Only recorded in the declaration's log line; sending an event does not look at it.
  gboolean stateless;
  AXEventKeyValueSet* set;
  guint idle_source;  // pending completion callback, 0 once delivered
  AXDeclarationCompleteCallback callback;
  gpointer user_data;
};

}  // namespace

// Owns its declarations: removing one from the table, or dropping the table, runs declaration_free
// on it.
struct _AXEventHandler {
  GHashTable* declarations;  // id -> Declaration*
};

extern "C" {
// Defines ax_event_error_quark(), which AX_EVENT_ERROR calls; C linkage matches the declaration in
// the header.
G_DEFINE_QUARK(ax - event - error - quark, ax_event_error)
}

namespace {

// Declaration ids are unique in the process, whichever handler declares.
gint g_last_id = 0;

// Also runs for a declaration that was never registered, where idle_source is still 0. A pending
// callback is cancelled first, because the source would otherwise fire with a freed pointer.
// user_data is not released here; it stays the caller's.
void declaration_free(gpointer data) {
  Declaration* declaration = static_cast<Declaration*>(data);
  if (declaration->idle_source != 0) g_source_remove(declaration->idle_source);
  ax_event_key_value_set_free(declaration->set);
  g_free(declaration);
}

// Takes the typed pointer for the autoptr cleanup registered below, while declaration_free takes a
// gpointer to serve as the table's value destructor. Both release a declaration in the same way.
void declaration_delete(Declaration* declaration) {
  declaration_free(declaration);
}

}  // namespace

// A declaration being made frees itself on every early return.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(Declaration, declaration_delete)

namespace {

// Copies entry by entry in the same order, with data marks and nice names included. `from` must
// not be null; the callers check that first.
AXEventKeyValueSet* set_copy(const AXEventKeyValueSet* from) {
  AXEventKeyValueSet* set = ax_event_key_value_set_new();
  for (guint i = 0; i < from->entries->len; ++i) {
    g_ptr_array_add(set->entries,
                    entry_copy(static_cast<Entry*>(g_ptr_array_index(from->entries, i))));
  }
  return set;
}

// Returns the set's own entry, not a copy, or null if there is none. Name and namespace must both
// match, and g_strcmp0 treats NULL as equal only to NULL, so a key stored without a namespace is
// not found under a named one, nor the reverse.
Entry* find_entry(const AXEventKeyValueSet* set, const gchar* key, const gchar* name_space) {
  if (set == nullptr || key == nullptr) return nullptr;
  for (guint i = 0; i < set->entries->len; ++i) {
    Entry* entry = static_cast<Entry*>(g_ptr_array_index(set->entries, i));
    if (g_strcmp0(entry->key, key) == 0 && g_strcmp0(entry->name_space, name_space) == 0) {
      return entry;
    }
  }
  return nullptr;
}

// Wraps find_entry for callers that must report why there is no entry: a null set or key gives
// INVALID_ARGUMENT, an absent key NO_SUCH_KEY.
Entry* find_or_fail(const AXEventKeyValueSet* set, const gchar* key, const gchar* name_space,
                    GError** error) {
  if (set == nullptr || key == nullptr) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                        "missing key/value set or key");
    return nullptr;
  }
  Entry* entry = find_entry(set, key, name_space);
  if (entry == nullptr) {
    // With namespace "a" and key "b" the message reads "no key a:b"; without a namespace both
    // extra pieces are empty and it reads "no key b".
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_NO_SUCH_KEY, "no key %s%s%s",
                name_space != nullptr ? name_space : "", name_space != nullptr ? ":" : "", key);
  }
  return entry;
}

// Shared front half of the typed getters. `out` is only tested for null and never written, so a
// getter that fails leaves the caller's variable as it was.
Entry* typed_entry(const AXEventKeyValueSet* set, const gchar* key, const gchar* name_space,
                   AXEventValueType type, gconstpointer out, GError** error) {
  if (out == nullptr) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                        "no place for the value");
    return nullptr;
  }
  Entry* entry = find_or_fail(set, key, name_space, error);
  // There is no conversion between types: reading an INT key as a double fails even though the
  // number would fit.
  if (entry != nullptr && entry->type != type) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_WRONG_TYPE, "key %s holds another type", key);
    return nullptr;
  }
  return entry;
}

// Needs no default case, since add_key_value refuses types outside these four. The builder must be
// waiting for a value, that is, just after a member name.
void add_value(JsonBuilder* builder, const Entry* entry) {
  switch (entry->type) {
    case AX_VALUE_TYPE_INT:
      json_builder_add_int_value(builder, entry->int_value);
      break;
    case AX_VALUE_TYPE_BOOL:
      json_builder_add_boolean_value(builder, entry->bool_value);
      break;
    case AX_VALUE_TYPE_DOUBLE:
      json_builder_add_double_value(builder, entry->double_value);
      break;
    case AX_VALUE_TYPE_STRING:
      json_builder_add_string_value(builder, entry->string_value);
      break;
  }
}

// Starts a log object with its time, kind and declaration id.
JsonBuilder* begin_line(gint64 time_us, const char* kind, guint id) {
  // The stamp is split because the constructor takes whole seconds: 1500000 us gives 1 s, and the
  // remaining 500000 us are added in the next step.
  g_autoptr(GDateTime) utc = g_date_time_new_from_unix_utc(time_us / G_USEC_PER_SEC);
  g_autoptr(GDateTime) stamp = g_date_time_add(utc, time_us % G_USEC_PER_SEC);
  g_autofree gchar* text = g_date_time_format_iso8601(stamp);
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "time");
  json_builder_add_string_value(builder, text);
  json_builder_set_member_name(builder, "kind");
  json_builder_add_string_value(builder, kind);
  json_builder_set_member_name(builder, "declaration");
  json_builder_add_int_value(builder, id);
  // The object is left open on purpose. The caller owns the builder, adds its own members and
  // closes the object with end_line.
  return builder;
}

// Writes the "values" member with plain key names; namespaces are not part of it and appear only
// in the declaration's line.
void add_values(JsonBuilder* builder, const AXEventKeyValueSet* set) {
  json_builder_set_member_name(builder, "values");
  json_builder_begin_object(builder);
  for (guint i = 0; i < set->entries->len; ++i) {
    const Entry* entry = static_cast<Entry*>(g_ptr_array_index(set->entries, i));
    json_builder_set_member_name(builder, entry->key);
    add_value(builder, entry);
  }
  json_builder_end_object(builder);
}

// Ends the object and appends it as one line to the event log.
gboolean end_line(JsonBuilder* builder, GError** error) {
  json_builder_set_member_name(builder, "pid");
  json_builder_add_int_value(builder, getpid());
  json_builder_end_object(builder);
  g_autoptr(JsonNode) root = json_builder_get_root(builder);
  g_autoptr(JsonGenerator) generator = json_generator_new();
  json_generator_set_root(generator, root);
  gsize length = 0;
  // The generator is not set to pretty-print, and JSON escapes line breaks inside strings, so the
  // text holds no raw newline and one object stays one line.
  g_autofree gchar* json = json_generator_to_data(generator, &length);
  g_autofree gchar* line = g_strconcat(json, "\n", nullptr);
  // The length from the generator leaves out the terminating zero, so one more byte covers exactly
  // the added newline: 40 bytes of JSON give a write of 41.
  length += 1;

  std::string path = hostcam::state_path("events.jsonl");
  int fd = g_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A short write counts as a failure too, not only a result of -1.
  gboolean ok = fd >= 0 && write(fd, line, length) == static_cast<ssize_t>(length);
  // Saved before close(), which may overwrite errno and so spoil the message below.
  int err = errno;
  if (fd >= 0) close(fd);
  if (!ok) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_SEND, "cannot append to %s: %s", path.c_str(),
                g_strerror(err));
  }
  return ok;
}

// Logs the declaration with the current time. The set is walked once for each member, because the
// builder writes in sequence and each member must be closed before the next begins.
gboolean log_declaration(const Declaration* declaration, GError** error) {
  g_autoptr(JsonBuilder) builder = begin_line(g_get_real_time(), "declaration", declaration->id);
  json_builder_set_member_name(builder, "stateless");
  json_builder_add_boolean_value(builder, declaration->stateless);
  const AXEventKeyValueSet* set = declaration->set;
  add_values(builder, set);
  json_builder_set_member_name(builder, "namespaces");
  json_builder_begin_object(builder);
  for (guint i = 0; i < set->entries->len; ++i) {
    const Entry* entry = static_cast<Entry*>(g_ptr_array_index(set->entries, i));
    // Keys without a namespace are left out rather than written as null.
    if (entry->name_space == nullptr) continue;
    json_builder_set_member_name(builder, entry->key);
    json_builder_add_string_value(builder, entry->name_space);
  }
  json_builder_end_object(builder);
  json_builder_set_member_name(builder, "data");
  json_builder_begin_array(builder);
  for (guint i = 0; i < set->entries->len; ++i) {
    const Entry* entry = static_cast<Entry*>(g_ptr_array_index(set->entries, i));
    if (entry->is_data) json_builder_add_string_value(builder, entry->key);
  }
  json_builder_end_array(builder);
  json_builder_set_member_name(builder, "nice_names");
  json_builder_begin_object(builder);
  for (guint i = 0; i < set->entries->len; ++i) {
    const Entry* entry = static_cast<Entry*>(g_ptr_array_index(set->entries, i));
    // A key with just one of the two names is still listed; the builder writes the missing one as
    // a JSON null.
    if (entry->key_nice_name == nullptr && entry->value_nice_name == nullptr) continue;
    json_builder_set_member_name(builder, entry->key);
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "key");
    json_builder_add_string_value(builder, entry->key_nice_name);
    json_builder_set_member_name(builder, "value");
    json_builder_add_string_value(builder, entry->value_nice_name);
    json_builder_end_object(builder);
  }
  json_builder_end_object(builder);
  return end_line(builder, error);
}

// Runs once, from the idle source set up in ax_event_handler_declare.
gboolean deliver_completion(gpointer data) {
  Declaration* declaration = static_cast<Declaration*>(data);
  // Cleared before the callback, since the callback may undeclare this very id or free the
  // handler. declaration_free then sees 0 and leaves the running source alone; returning
  // G_SOURCE_REMOVE ends it. For the same reason the declaration must not be touched after the
  // callback.
  declaration->idle_source = 0;
  if (declaration->callback != nullptr)
    declaration->callback(declaration->id, declaration->user_data);
  return G_SOURCE_REMOVE;
}

// The rule for keys and namespaces: present, not empty and valid UTF-8, as they end up in JSON.
// String values are checked for UTF-8 only, so an empty string is a legal value.
gboolean valid_text(const gchar* text) {
  return text != nullptr && *text != '\0' && g_utf8_validate(text, -1, nullptr);
}

}  // namespace

extern "C" {

AXEventKeyValueSet* ax_event_key_value_set_new(void) {
  AXEventKeyValueSet* set = g_new0(AXEventKeyValueSet, 1);
  set->entries = g_ptr_array_new_with_free_func(entry_free);
  return set;
}

void ax_event_key_value_set_free(AXEventKeyValueSet* key_value_set) {
  if (key_value_set == nullptr) return;
  g_ptr_array_unref(key_value_set->entries);
  g_free(key_value_set);
}

// Checks and copies everything into a local entry before touching the set, so a refused call
// leaves the set, and any earlier value of the key, unchanged.
gboolean ax_event_key_value_set_add_key_value(AXEventKeyValueSet* key_value_set, const gchar* key,
                                              const gchar* name_space, gconstpointer value,
                                              AXEventValueType value_type, GError** error) {
  // A missing namespace must be passed as NULL; an empty string is refused here.
  if (key_value_set == nullptr || !valid_text(key) || value == nullptr ||
      (name_space != nullptr && !valid_text(name_space))) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                        "missing set, key or value, or a key that is not UTF-8 text");
    return FALSE;
  }
  if (hostcam::fault_hit("axevent.add_key_value")) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                "cannot add key %s: injected fault", key);
    return FALSE;
  }
  Entry fresh = {};
  fresh.type = value_type;
  switch (value_type) {
    case AX_VALUE_TYPE_INT:
      fresh.int_value = *static_cast<const gint*>(value);
      break;
    case AX_VALUE_TYPE_BOOL:
      // Any nonzero input is stored as TRUE, so 2 is read back as 1.
      fresh.bool_value = *static_cast<const gboolean*>(value) ? TRUE : FALSE;
      break;
    case AX_VALUE_TYPE_DOUBLE:
      fresh.double_value = *static_cast<const gdouble*>(value);
      break;
    case AX_VALUE_TYPE_STRING:
      if (!g_utf8_validate(static_cast<const gchar*>(value), -1, nullptr)) {
        g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                    "the value of %s is not UTF-8 text", key);
        return FALSE;
      }
      // The last step that can allocate in this switch, after the check, so the error returns have
      // nothing to free.
      fresh.string_value = g_strdup(static_cast<const gchar*>(value));
      break;
    default:
      g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                  "unknown value type %d for %s", static_cast<int>(value_type), key);
      return FALSE;
  }
  Entry* entry = find_entry(key_value_set, key, name_space);
  if (entry == nullptr) {
    entry = g_new0(Entry, 1);
    entry->key = g_strdup(key);
    entry->name_space = g_strdup(name_space);
    g_ptr_array_add(key_value_set->entries, entry);
  }
  // Replacing a key keeps its position, data mark and nice names, even when the type changes. An
  // INT 5 replaced by the string "x" ends with int_value 0, string_value "x" and is_data as
  // before. For a new entry the old string is NULL and g_free does nothing.
  g_free(entry->string_value);
  entry->type = fresh.type;
  entry->int_value = fresh.int_value;
  entry->bool_value = fresh.bool_value;
  entry->double_value = fresh.double_value;
  entry->string_value = fresh.string_value;
  return TRUE;
}

// Not all or nothing: the loop stops at the first key that fails, and the keys added before it
// stay in the set.
gboolean ax_event_key_value_set_add_key_values(AXEventKeyValueSet* key_value_set, GError** error,
                                               ...) {
  va_list args;
  va_start(args, error);
  gboolean ok = TRUE;
  const gchar* key;
  // Only a NULL in the key position ends the list; a NULL namespace within a group is ordinary
  // input. The four reads must keep the order and types of the group.
  while (ok && (key = va_arg(args, const gchar*)) != nullptr) {
    const gchar* name_space = va_arg(args, const gchar*);
    gconstpointer value = va_arg(args, gconstpointer);
    // Read as int because an enum of this kind is passed through the ellipsis as an int.
    AXEventValueType type = static_cast<AXEventValueType>(va_arg(args, int));
    ok = ax_event_key_value_set_add_key_value(key_value_set, key, name_space, value, type, error);
  }
  va_end(args);
  return ok;
}

// Sets the mark on a key that must already exist. Marking twice is harmless, and several keys of
// one set may be marked.
gboolean ax_event_key_value_set_mark_as_data(AXEventKeyValueSet* key_value_set, const gchar* key,
                                             const gchar* name_space, GError** error) {
  Entry* entry = find_or_fail(key_value_set, key, name_space, error);
  if (entry == nullptr) return FALSE;
  entry->is_data = TRUE;
  return TRUE;
}

gboolean ax_event_key_value_set_add_nice_names(AXEventKeyValueSet* key_value_set, const gchar* key,
                                               const gchar* name_space, const gchar* key_nice_name,
                                               const gchar* value_nice_name, GError** error) {
  Entry* entry = find_or_fail(key_value_set, key, name_space, error);
  if (entry == nullptr) return FALSE;
  // Both names are checked before either old one is freed, so a refused call keeps the previous
  // pair.
  if ((key_nice_name != nullptr && !g_utf8_validate(key_nice_name, -1, nullptr)) ||
      (value_nice_name != nullptr && !g_utf8_validate(value_nice_name, -1, nullptr))) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                        "nice names must be UTF-8 text");
    return FALSE;
  }
  g_free(entry->key_nice_name);
  g_free(entry->value_nice_name);
  // The pair is replaced as a whole: passing NULL for one name clears it instead of keeping the
  // old one.
  entry->key_nice_name = g_strdup(key_nice_name);
  entry->value_nice_name = g_strdup(value_nice_name);
  return TRUE;
}

gboolean ax_event_key_value_set_get_integer(const AXEventKeyValueSet* key_value_set,
                                            const gchar* key, const gchar* name_space, gint* value,
                                            GError** error) {
  Entry* entry = typed_entry(key_value_set, key, name_space, AX_VALUE_TYPE_INT, value, error);
  if (entry == nullptr) return FALSE;
  *value = entry->int_value;
  return TRUE;
}

gboolean ax_event_key_value_set_get_boolean(const AXEventKeyValueSet* key_value_set,
                                            const gchar* key, const gchar* name_space,
                                            gboolean* value, GError** error) {
  Entry* entry = typed_entry(key_value_set, key, name_space, AX_VALUE_TYPE_BOOL, value, error);
  if (entry == nullptr) return FALSE;
  *value = entry->bool_value;
  return TRUE;
}

gboolean ax_event_key_value_set_get_double(const AXEventKeyValueSet* key_value_set,
                                           const gchar* key, const gchar* name_space,
                                           gdouble* value, GError** error) {
  Entry* entry = typed_entry(key_value_set, key, name_space, AX_VALUE_TYPE_DOUBLE, value, error);
  if (entry == nullptr) return FALSE;
  *value = entry->double_value;
  return TRUE;
}

// Unlike the scalar getters this allocates, so the result stays valid after the set is changed or
// freed.
gboolean ax_event_key_value_set_get_string(const AXEventKeyValueSet* key_value_set,
                                           const gchar* key, const gchar* name_space, gchar** value,
                                           GError** error) {
  Entry* entry = typed_entry(key_value_set, key, name_space, AX_VALUE_TYPE_STRING, value, error);
  if (entry == nullptr) return FALSE;
  *value = g_strdup(entry->string_value);
  return TRUE;
}

// GTimeVal is deprecated in GLib, and the pair of macros silences the warnings for its use here. A
// null set gives a null event.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
AXEvent* ax_event_new(const AXEventKeyValueSet* key_value_set, const GTimeVal* time_stamp) {
  if (key_value_set == nullptr) return nullptr;
  AXEvent* event = g_new0(AXEvent, 1);
  event->set = set_copy(key_value_set);
  event->time_us =
      time_stamp != nullptr
          ? static_cast<gint64>(time_stamp->tv_sec) * G_USEC_PER_SEC + time_stamp->tv_usec
          : g_get_real_time();
  return event;
}
G_GNUC_END_IGNORE_DEPRECATIONS

void ax_event_free(AXEvent* event) {
  if (event == nullptr) return;
  ax_event_key_value_set_free(event->set);
  g_free(event);
}

// The set still belongs to the event: the caller must not free it, and it is valid only until
// ax_event_free.
const AXEventKeyValueSet* ax_event_get_key_value_set(const AXEvent* event) {
  return event != nullptr ? event->set : nullptr;
}

// Gives 0 for a null event, which cannot be told apart from a stamp at the epoch.
gint64 ax_event_get_time_stamp_us(const AXEvent* event) {
  return event != nullptr ? event->time_us : 0;
}

AXEventHandler* ax_event_handler_new(void) {
  AXEventHandler* handler = g_new0(AXEventHandler, 1);
  // The ids are stored directly in the key pointers, so keys need no destructor; values are
  // released by declaration_free.
  handler->declarations =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, declaration_free);
  return handler;
}

void ax_event_handler_free(AXEventHandler* event_handler) {
  if (event_handler == nullptr) return;
  g_hash_table_unref(event_handler->declarations);
  g_free(event_handler);
}

// The id is handed out only on success; on failure `*declaration` keeps its old content and no
// callback is scheduled.
gboolean ax_event_handler_declare(AXEventHandler* event_handler,
                                  const AXEventKeyValueSet* key_value_set, gboolean stateless,
                                  guint* declaration, AXDeclarationCompleteCallback callback,
                                  gpointer user_data, GError** error) {
  if (event_handler == nullptr || key_value_set == nullptr || declaration == nullptr) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                        "missing handler, key/value set or place for the id");
    return FALSE;
  }
  if (hostcam::fault_hit("axevent.declare")) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_DECLARATION,
                        "the declaration is refused: injected fault");
    return FALSE;
  }
  g_autoptr(Declaration) made = g_new0(Declaration, 1);
  // The atomic add returns the old value, so the first declaration gets 0 + 1 = 1. An id taken by
  // a declaration that then fails to be logged is not reused.
  made->id = static_cast<guint>(g_atomic_int_add(&g_last_id, 1) + 1);
  made->stateless = stateless ? TRUE : FALSE;
  made->set = set_copy(key_value_set);
  made->callback = callback;
  made->user_data = user_data;
  // Logging comes before scheduling and registering, so on failure there is only the local
  // declaration to free, which the autoptr does.
  if (!log_declaration(made, error)) return FALSE;
  made->idle_source = g_idle_add(deliver_completion, made);
  // Read while `made` still points to the declaration; g_steal_pointer sets it to null as
  // ownership passes to the table.
  const guint id = made->id;
  g_hash_table_insert(event_handler->declarations, GUINT_TO_POINTER(id), g_steal_pointer(&made));
  *declaration = id;
  return TRUE;
}

// Removal runs declaration_free, which also cancels a completion callback that has not run yet.
// Nothing is logged. A second call with the same id fails, as does an id that belongs to another
// handler.
gboolean ax_event_handler_undeclare(AXEventHandler* event_handler, guint declaration,
                                    GError** error) {
  if (event_handler == nullptr ||
      !g_hash_table_remove(event_handler->declarations, GUINT_TO_POINTER(declaration))) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_DECLARATION, "no declaration %u",
                declaration);
    return FALSE;
  }
  return TRUE;
}

// Works as soon as the declaration is registered, without waiting for its completion callback. The
// event remains the caller's to free and can be sent again, with the same time stamp.
gboolean ax_event_handler_send_event(AXEventHandler* event_handler, guint declaration,
                                     AXEvent* event, GError** error) {
  if (event_handler == nullptr || event == nullptr) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_INVALID_ARGUMENT,
                        "missing handler or event");
    return FALSE;
  }
  Declaration* declared = static_cast<Declaration*>(
      g_hash_table_lookup(event_handler->declarations, GUINT_TO_POINTER(declaration)));
  if (declared == nullptr) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_DECLARATION, "no declaration %u",
                declaration);
    return FALSE;
  }
  // Checks the whole event before anything is written. Only names, namespaces and types are
  // compared: values may differ from the declared ones, and declared keys may be left out. With
  // "a" and "b" declared, an event holding just "a" passes, while one holding "c" is refused.
  for (guint i = 0; i < event->set->entries->len; ++i) {
    const Entry* entry = static_cast<Entry*>(g_ptr_array_index(event->set->entries, i));
    const Entry* known = find_entry(declared->set, entry->key, entry->name_space);
    if (known == nullptr || known->type != entry->type) {
      g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_SEND,
                  "key %s is not declared with this type in declaration %u", entry->key,
                  declaration);
      return FALSE;
    }
  }
  if (hostcam::fault_hit("axevent.send")) {
    g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_SEND,
                        "the event is refused: injected fault");
    return FALSE;
  }
  g_autoptr(JsonBuilder) builder = begin_line(event->time_us, "event", declaration);
  add_values(builder, event->set);
  return end_line(builder, error);
}

}  // extern "C"
