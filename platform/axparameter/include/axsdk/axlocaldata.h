// Host camera: the application's own data folder, where it keeps files of its
// own across restarts (on a camera the package's "localdata" folder,
// /usr/local/packages/<app-name>/localdata, which the package system creates
// and keeps across upgrades). On the host camera it is
// <state-dir>/localdata/<app-name>.
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// The data folder of `app_name`, created when missing; a newly allocated path
// to release with g_free. NULL (and `error` set) when it cannot be made.
gchar* ax_localdata_dir(const gchar* app_name, GError** error);

#ifdef __cplusplus
}
#endif
