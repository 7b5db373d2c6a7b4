// Host camera: the parameter store. One GLib key file per application,
// <state-dir>/param/<app-name>.conf, with one group named after the
// application; each key is a parameter name and each value its stored text.
//
// A set without do_sync keeps its value pending in the handle (its own reads
// see it); a set with do_sync, and every add, rewrites the whole file with
// everything pending through a temporary file in the same directory: write,
// fsync, rename over the store, fsync of the directory. A crash at any moment
// leaves either the old or the new file, never a torn one, so values set
// together up to one do_sync are stored together or not at all. A write that
// fails drops what was pending: the handle holds the file's values again.
// A store file that cannot be parsed is renamed aside with a log line and the
// application starts from an empty store; it is never overwritten.
//
// Fault points (hostcam::fault_arm):
//   axparameter.new    ax_parameter_new fails (the store cannot be opened)
//   axparameter.add    ax_parameter_add fails
//   axparameter.set    ax_parameter_set fails
//   axparameter.get    ax_parameter_get fails
//   axparameter.write  the durable write of the store file fails
#include "axsdk/axparameter.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "axsdk/axlocaldata.h"
#include "hostcam/hostcam.h"

struct _AXParameter {
  gchar* app_name;   // also the key file group
  gchar* dir;        // <state-dir>/param
  gchar* path;       // <dir>/<app-name>.conf
  gchar* temp_path;  // <path>.tmp-<pid>
  GKeyFile* keyfile;
  GHashTable* defaults;  // parameter name -> default text from the package manifest
  gboolean on_disk;      // whether the store file existed when last loaded or written
  struct stat seen;      // that file's identity, to notice a replacement by another handle
  GHashTable* pending;   // name -> value set without do_sync, not yet on disk
};

extern "C" {
G_DEFINE_QUARK(ax - parameter - error - quark, ax_parameter_error)
}

// A handle under construction frees itself on every early return.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(AXParameter, ax_parameter_free)

namespace {

// Application and parameter names: letters, digits, '_', '.', '-'. Names are
// key file keys, and the application name is also a file name, so nothing
// else is accepted (no path separators, no key file syntax).
bool valid_name(const gchar* name) {
  if (name == nullptr || *name == '\0' || *name == '.') return false;
  for (const gchar* c = name; *c != '\0'; ++c) {
    if (!g_ascii_isalnum(*c) && *c != '_' && *c != '.' && *c != '-') return false;
  }
  return true;
}

void set_errno_error(GError** error, AXParameterErrorCode code, const char* what, const gchar* path,
                     int err) {
  g_set_error(error, AX_PARAMETER_ERROR, code, "%s %s: %s", what, path, g_strerror(err));
}

// Reads the package defaults: manifest.json's "parameters" list of
// {"name", "default"}. A missing manifest means no defaults.
GHashTable* load_defaults(const gchar* app_name) {
  g_autoptr(GHashTable) defaults = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  std::string manifest = hostcam::package_dir(app_name) + "/manifest.json";
  if (!g_file_test(manifest.c_str(), G_FILE_TEST_EXISTS)) return g_steal_pointer(&defaults);
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  if (!json_parser_load_from_file(parser, manifest.c_str(), &error)) {
    syslog(LOG_WARNING, "axparameter: cannot read the package manifest %s (%s); no defaults",
           manifest.c_str(), error->message);
    return g_steal_pointer(&defaults);
  }
  JsonNode* root = json_parser_get_root(parser);
  JsonObject* object = JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
  JsonNode* list = object != nullptr ? json_object_get_member(object, "parameters") : nullptr;
  if (list != nullptr && JSON_NODE_HOLDS_ARRAY(list)) {
    JsonArray* array = json_node_get_array(list);
    for (guint i = 0; i < json_array_get_length(array); ++i) {
      JsonNode* item = json_array_get_element(array, i);
      if (!JSON_NODE_HOLDS_OBJECT(item)) continue;
      JsonObject* entry = json_node_get_object(item);
      JsonNode* name = json_object_get_member(entry, "name");
      JsonNode* value = json_object_get_member(entry, "default");
      if (name == nullptr || value == nullptr || json_node_get_value_type(name) != G_TYPE_STRING) {
        continue;
      }
      g_autofree gchar* text = nullptr;
      GType type = JSON_NODE_HOLDS_VALUE(value) ? json_node_get_value_type(value) : G_TYPE_INVALID;
      if (type == G_TYPE_STRING) {
        text = g_strdup(json_node_get_string(value));
      } else if (type == G_TYPE_INT64) {
        text = g_strdup_printf("%" G_GINT64_FORMAT, json_node_get_int(value));
      }
      if (text == nullptr || !valid_name(json_node_get_string(name))) {
        syslog(LOG_WARNING, "axparameter: ignoring parameter entry %u of %s", i, manifest.c_str());
        continue;
      }
      g_hash_table_replace(defaults, g_strdup(json_node_get_string(name)), g_steal_pointer(&text));
    }
  }
  return g_steal_pointer(&defaults);
}

// Removes temporary files that writers killed mid-write left behind; a
// temporary file is never the store, so removing one loses nothing.
void remove_stale_temp_files(AXParameter* p) {
  g_autoptr(GDir) dir = g_dir_open(p->dir, 0, nullptr);
  if (dir == nullptr) return;
  g_autofree gchar* prefix = g_strdup_printf("%s.conf.tmp-", p->app_name);
  const gchar* entry;
  while ((entry = g_dir_read_name(dir)) != nullptr) {
    if (!g_str_has_prefix(entry, prefix)) continue;
    gchar* end = nullptr;
    gint64 pid = g_ascii_strtoll(entry + strlen(prefix), &end, 10);
    if (end == nullptr || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // writer still alive
    g_autofree gchar* path = g_build_filename(p->dir, entry, nullptr);
    g_unlink(path);
  }
}

// (Re)reads the store file into p->keyfile. A missing file is an empty store.
// A file that cannot be parsed is renamed aside, logged, and replaced by an
// empty store; if it cannot even be moved aside the store cannot be opened.
gboolean load_store(AXParameter* p, GError** error) {
  g_autoptr(GKeyFile) keyfile = g_key_file_new();
  struct stat st;
  gboolean on_disk = g_stat(p->path, &st) == 0;
  if (!on_disk && errno != ENOENT) {
    set_errno_error(error, AX_PARAMETER_FILE_OPEN_ERROR, "cannot open", p->path, errno);
    return FALSE;
  }
  g_autoptr(GError) load_error = nullptr;
  if (on_disk &&
      !g_key_file_load_from_file(keyfile, p->path, G_KEY_FILE_KEEP_COMMENTS, &load_error)) {
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autofree gchar* stamp = g_date_time_format(now, "%Y%m%dT%H%M%SZ");
    g_autofree gchar* aside = g_strdup_printf("%s.unreadable-%s-%d", p->path, stamp, (int)getpid());
    if (g_rename(p->path, aside) != 0) {
      int err = errno;
      g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_FILE_OPEN_ERROR,
                  "the parameter store %s is unreadable (%s) and cannot be moved aside: %s",
                  p->path, load_error->message, g_strerror(err));
      return FALSE;
    }
    syslog(LOG_CRIT,
           "axparameter: the parameter store %s is unreadable (%s); kept it as %s and started "
           "an empty store",
           p->path, load_error->message, aside);
    // What a failed load left in the key file is not the store: start empty.
    g_clear_pointer(&keyfile, g_key_file_unref);
    keyfile = g_key_file_new();
    on_disk = FALSE;
  }
  g_clear_pointer(&p->keyfile, g_key_file_unref);
  p->keyfile = g_steal_pointer(&keyfile);
  p->on_disk = on_disk;
  if (on_disk) p->seen = st;
  return TRUE;
}

// Whether `st` is still the file this handle last read or wrote. Inode numbers
// are reused, so size and modification time are compared as well.
bool same_file(const struct stat& st, const struct stat& seen) {
  return st.st_dev == seen.st_dev && st.st_ino == seen.st_ino && st.st_size == seen.st_size &&
         st.st_mtim.tv_sec == seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == seen.st_mtim.tv_nsec;
}

// Reloads the store when another handle (or process) replaced the file since
// this handle last read or wrote it, so that a write never undoes theirs;
// this handle's pending values stay pending on top of the reloaded ones.
gboolean refresh_store(AXParameter* p, GError** error) {
  struct stat st;
  gboolean on_disk = g_stat(p->path, &st) == 0;
  if (on_disk == p->on_disk && (!on_disk || same_file(st, p->seen))) {
    return TRUE;
  }
  if (!load_store(p, error)) return FALSE;
  GHashTableIter iter;
  gpointer name, value;
  g_hash_table_iter_init(&iter, p->pending);
  while (g_hash_table_iter_next(&iter, &name, &value)) {
    if (g_key_file_has_key(p->keyfile, p->app_name, static_cast<const gchar*>(name), nullptr)) {
      g_key_file_set_string(p->keyfile, p->app_name, static_cast<const gchar*>(name),
                            static_cast<const gchar*>(value));
    } else {
      g_hash_table_iter_remove(&iter);  // removed by the other writer meanwhile
    }
  }
  return TRUE;
}

// After a failed write: the values as the store file holds them, nothing
// pending.
void drop_pending(AXParameter* p) {
  g_hash_table_remove_all(p->pending);
  if (!load_store(p, nullptr)) {
    syslog(LOG_ERR, "axparameter: cannot reread %s after a failed write", p->path);
  }
}

gboolean write_all(int fd, const gchar* data, gsize length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FALSE;
    }
    data += n;
    length -= static_cast<gsize>(n);
  }
  return TRUE;
}

// Writes p->keyfile to the store: temporary file, fdatasync, rename, fsync of
// the directory (the syncs only with `sync`; the rename is atomic either way).
// `*replaced` tells whether the store file now holds the new content, which
// is so even when only the final directory sync failed.
gboolean write_store(AXParameter* p, gboolean sync, gboolean* replaced, GError** error) {
  *replaced = FALSE;
  if (hostcam::fault_hit("axparameter.write")) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_FILE_WRITE_ERROR,
                "cannot write %s: injected fault", p->path);
    return FALSE;
  }
  gsize length = 0;
  g_autofree gchar* data = g_key_file_to_data(p->keyfile, &length, nullptr);
  int fd = g_open(p->temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_errno_error(error, AX_PARAMETER_FILE_WRITE_ERROR, "cannot create", p->temp_path, errno);
    return FALSE;
  }
  struct stat st;
  gboolean ok = write_all(fd, data, length) && (!sync || fdatasync(fd) == 0) && fstat(fd, &st) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = FALSE;
    err = errno;
  }
  if (ok && g_rename(p->temp_path, p->path) != 0) {
    ok = FALSE;
    err = errno;
  }
  if (!ok) {
    g_unlink(p->temp_path);
    set_errno_error(error, AX_PARAMETER_FILE_WRITE_ERROR, "cannot write", p->path, err);
    return FALSE;
  }
  *replaced = TRUE;
  p->on_disk = TRUE;
  p->seen = st;
  if (sync) {
    // The rename is durable only once the directory entry is on disk.
    int dir_fd = g_open(p->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    gboolean synced = dir_fd >= 0 && fsync(dir_fd) == 0;
    err = errno;
    if (dir_fd >= 0) close(dir_fd);
    if (!synced) {
      set_errno_error(error, AX_PARAMETER_FILE_WRITE_ERROR, "cannot sync", p->dir, err);
      return FALSE;
    }
  }
  return TRUE;
}

gboolean check_name(const gchar* name, GError** error) {
  if (valid_name(name)) return TRUE;
  g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_INVALID_ARG_ERROR,
              "invalid parameter name \"%s\"", name != nullptr ? name : "(null)");
  return FALSE;
}

gboolean check_value(const gchar* value, GError** error) {
  if (value != nullptr && g_utf8_validate(value, -1, nullptr)) return TRUE;
  g_set_error_literal(error, AX_PARAMETER_ERROR, AX_PARAMETER_INVALID_ARG_ERROR,
                      value == nullptr ? "missing value" : "the value is not UTF-8 text");
  return FALSE;
}

void fault_error(GError** error, AXParameterErrorCode code, const char* doing, const gchar* name) {
  g_set_error(error, AX_PARAMETER_ERROR, code, "%s parameter %s: injected fault", doing, name);
}

}  // namespace

extern "C" {

AXParameter* ax_parameter_new(const gchar* app_name, GError** error) {
  if (!valid_name(app_name)) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_INVALID_ARG_ERROR,
                "invalid application name \"%s\"", app_name != nullptr ? app_name : "(null)");
    return nullptr;
  }
  if (hostcam::fault_hit("axparameter.new")) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_FILE_OPEN_ERROR,
                "cannot open the parameters of %s: injected fault", app_name);
    return nullptr;
  }
  g_autoptr(AXParameter) p = g_new0(AXParameter, 1);
  p->app_name = g_strdup(app_name);
  p->dir = g_strdup(hostcam::state_path("param").c_str());
  g_autofree gchar* file = g_strdup_printf("%s.conf", app_name);
  p->path = g_build_filename(p->dir, file, nullptr);
  p->temp_path = g_strdup_printf("%s.tmp-%d", p->path, (int)getpid());
  p->pending = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (g_mkdir_with_parents(p->dir, 0700) != 0) {
    set_errno_error(error, AX_PARAMETER_FILE_OPEN_ERROR, "cannot create", p->dir, errno);
    return nullptr;
  }
  if (!load_store(p, error)) return nullptr;
  remove_stale_temp_files(p);
  p->defaults = load_defaults(app_name);
  return g_steal_pointer(&p);
}

void ax_parameter_free(AXParameter* parameter) {
  if (parameter == nullptr) return;
  g_clear_pointer(&parameter->keyfile, g_key_file_unref);
  g_clear_pointer(&parameter->defaults, g_hash_table_unref);
  g_clear_pointer(&parameter->pending, g_hash_table_unref);
  g_free(parameter->temp_path);
  g_free(parameter->path);
  g_free(parameter->dir);
  g_free(parameter->app_name);
  g_free(parameter);
}

gboolean ax_parameter_add(AXParameter* parameter, const gchar* name, const gchar* initial_value,
                          const gchar* /*type*/, GError** error) {
  if (parameter == nullptr) return FALSE;
  if (!check_name(name, error)) return FALSE;
  if (hostcam::fault_hit("axparameter.add")) {
    fault_error(error, AX_PARAMETER_PARAM_SET_ERROR, "adding", name);
    return FALSE;
  }
  if (!refresh_store(parameter, error)) return FALSE;
  if (g_key_file_has_key(parameter->keyfile, parameter->app_name, name, nullptr)) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_PARAM_ADDED_ERROR,
                "parameter %s already exists", name);
    return FALSE;
  }
  const gchar* value = static_cast<const gchar*>(g_hash_table_lookup(parameter->defaults, name));
  if (value == nullptr) value = initial_value != nullptr ? initial_value : "";
  if (!check_value(value, error)) return FALSE;
  g_key_file_set_string(parameter->keyfile, parameter->app_name, name, value);
  gboolean replaced = FALSE;
  gboolean ok = write_store(parameter, TRUE, &replaced, error);
  if (replaced) {
    g_hash_table_remove_all(parameter->pending);  // written along with it
  } else {
    g_key_file_remove_key(parameter->keyfile, parameter->app_name, name, nullptr);
  }
  return ok;
}

gboolean ax_parameter_set(AXParameter* parameter, const gchar* name, const gchar* value,
                          gboolean do_sync, GError** error) {
  if (parameter == nullptr) return FALSE;
  if (!check_name(name, error) || !check_value(value, error)) return FALSE;
  if (hostcam::fault_hit("axparameter.set")) {
    fault_error(error, AX_PARAMETER_PARAM_SET_ERROR, "setting", name);
    return FALSE;
  }
  if (!refresh_store(parameter, error)) return FALSE;
  g_autofree gchar* old =
      g_key_file_get_string(parameter->keyfile, parameter->app_name, name, nullptr);
  if (old == nullptr) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_PARAM_PATH_ERROR, "no parameter %s", name);
    return FALSE;
  }
  g_key_file_set_string(parameter->keyfile, parameter->app_name, name, value);
  g_hash_table_replace(parameter->pending, g_strdup(name), g_strdup(value));
  if (!do_sync) return TRUE;
  gboolean replaced = FALSE;
  gboolean ok = write_store(parameter, TRUE, &replaced, error);
  if (replaced) {
    g_hash_table_remove_all(parameter->pending);
  } else {
    drop_pending(parameter);
  }
  return ok;
}

gboolean ax_parameter_get(AXParameter* parameter, const gchar* name, gchar** value,
                          GError** error) {
  if (parameter == nullptr) return FALSE;
  if (!check_name(name, error)) return FALSE;
  if (value == nullptr) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_INVALID_ARG_ERROR,
                "no place for the value");
    return FALSE;
  }
  if (hostcam::fault_hit("axparameter.get")) {
    fault_error(error, AX_PARAMETER_PARAM_GET_ERROR, "reading", name);
    return FALSE;
  }
  if (!refresh_store(parameter, error)) return FALSE;
  g_autoptr(GError) key_error = nullptr;
  g_autofree gchar* text =
      g_key_file_get_string(parameter->keyfile, parameter->app_name, name, &key_error);
  if (text == nullptr) {
    gboolean missing =
        g_error_matches(key_error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
        g_error_matches(key_error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND);
    if (missing) {
      g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_PARAM_PATH_ERROR, "no parameter %s",
                  name);
    } else {
      g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_PARAM_GET_ERROR,
                  "cannot read parameter %s (%s)", name, key_error->message);
    }
    return FALSE;
  }
  *value = g_steal_pointer(&text);
  return TRUE;
}

// The application's data folder: <state-dir>/localdata/<app-name>, created
// with the owner's rights only.
gchar* ax_localdata_dir(const gchar* app_name, GError** error) {
  if (!valid_name(app_name)) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_INVALID_ARG_ERROR,
                "invalid application name \"%s\"", app_name != nullptr ? app_name : "(null)");
    return nullptr;
  }
  gchar* dir = g_build_filename(hostcam::state_path("localdata").c_str(), app_name, nullptr);
  if (hostcam::fault_hit("axlocaldata.dir")) {
    g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_FILE_OPEN_ERROR,
                "cannot create %s: injected fault", dir);
    g_free(dir);
    return nullptr;
  }
  if (g_mkdir_with_parents(dir, 0700) != 0) {
    set_errno_error(error, AX_PARAMETER_FILE_OPEN_ERROR, "cannot create", dir, errno);
    g_free(dir);
    return nullptr;
  }
  return dir;
}

}  // extern "C"
