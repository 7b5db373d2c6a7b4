// g_autoptr for the inference service's error record: a slot declared with
// g_autoptr(larodError) is freed through larodClearError when it goes out of
// scope, whatever the calls that filled it left there.
#pragma once

#include <glib.h>
#include <larod.h>

inline void larod_error_free(larodError* p_Error) {
  larodClearError(&p_Error);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(larodError, larod_error_free)
