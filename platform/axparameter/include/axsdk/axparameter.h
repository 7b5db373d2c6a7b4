// Host camera: the persistent parameter store. Each application has one
// group of named parameters whose values are texts; every change is written
// atomically and durably, so a crash leaves either the old or the new value.
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// The error domain of this library; the codes are AXParameterErrorCode.
#define AX_PARAMETER_ERROR (ax_parameter_error_quark())
GQuark ax_parameter_error_quark(void);

typedef enum {
  AX_PARAMETER_INVALID_ARG_ERROR = 1,   // a missing or malformed argument
  AX_PARAMETER_FILE_OPEN_ERROR = 2,     // the store cannot be opened or read
  AX_PARAMETER_FILE_WRITE_ERROR = 3,    // the store cannot be written
  AX_PARAMETER_PARAM_PATH_ERROR = 4,    // no such parameter
  AX_PARAMETER_PARAM_GET_ERROR = 5,     // the value cannot be read
  AX_PARAMETER_PARAM_SET_ERROR = 6,     // the value cannot be stored
  AX_PARAMETER_PARAM_ADDED_ERROR = 13,  // the parameter exists already
} AXParameterErrorCode;

typedef struct _AXParameter AXParameter;

// Opens the parameter group of `app_name`. Returns NULL (and sets `error`)
// when the store cannot be opened.
AXParameter* ax_parameter_new(const gchar* app_name, GError** error);

// Releases the handle; NULL is accepted.
void ax_parameter_free(AXParameter* parameter);

// Creates `name` holding `initial_value`, or the package's default for it when
// the package manifest declares one. `type` is accepted and not interpreted.
// An existing parameter keeps its value: FALSE with
// AX_PARAMETER_PARAM_ADDED_ERROR.
gboolean ax_parameter_add(AXParameter* parameter, const gchar* name, const gchar* initial_value,
                          const gchar* type, GError** error);

// Stores `value` in the existing parameter `name`. With `do_sync` the value,
// and every value this handle set before without `do_sync`, are on stable
// storage when TRUE is returned, all written in one atomic replacement.
// Without `do_sync` the value is kept pending in this handle (its reads see
// it) until such a write; pending values are dropped when the handle is
// freed or a write fails.
gboolean ax_parameter_set(AXParameter* parameter, const gchar* name, const gchar* value,
                          gboolean do_sync, GError** error);

// Gives a copy of the stored text of `name` in `*value` (free it with g_free).
gboolean ax_parameter_get(AXParameter* parameter, const gchar* name, gchar** value, GError** error);

// Every call made with a NULL handle returns FALSE and sets no error.

#ifdef __cplusplus
}
#endif
