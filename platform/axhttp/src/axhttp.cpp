// Host camera: the HTTP server (libsoup 3) behind ax_http_handler_new. It
// listens where [http] listen says, on the default GLib main context, and
// serves three things:
//   /local/<app>/<endpoint>   each endpoint of the package's manifest.json,
//                             forwarded to the registered callback (CGI form);
//   /local/<app>/...          the package's html/ folder, read-only;
//   /axis-cgi/jpg/image.cgi   a JPEG snapshot of the newest channel-1 frame.
// On any address but loopback every path requires HTTP Digest authentication
// against a file of digests named by [http] digest-file.
#include <axsdk/axhttp.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "axhttp-host/cgi.h"
#include "hostcam/hostcam.h"
#include "snapshot.h"

struct _AXHttpHandler {
  AXHttpRequestCallback callback = nullptr;
  gpointer user_data = nullptr;
  SoupServer* server = nullptr;
  std::string app_name;
  std::string html_root;  // canonical path of the package's html/, "" when absent
  std::map<std::string, std::string> users;  // user -> HA1
};

namespace {

std::string application_name() {
  std::string name = hostcam::config_string("http", "app", "");
  if (!name.empty()) return name;
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0) return g_get_prgname() != nullptr ? g_get_prgname() : "app";
  exe[len] = '\0';
  gchar* base = g_path_get_basename(exe);
  std::string result = base;
  g_free(base);
  return result;
}

// The endpoint names that the package's manifest declares.
std::vector<std::string> manifest_endpoints(const std::string& package_dir) {
  std::vector<std::string> names;
  std::string path = package_dir + "/manifest.json";
  JsonParser* parser = json_parser_new();
  GError* error = nullptr;
  if (!json_parser_load_from_file(parser, path.c_str(), &error)) {
    g_printerr("axhttp: cannot read %s: %s\n", path.c_str(), error->message);
    g_error_free(error);
    g_object_unref(parser);
    return names;
  }
  JsonNode* root = json_parser_get_root(parser);
  if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root)) {
    JsonObject* object = json_node_get_object(root);
    if (json_object_has_member(object, "httpEndpoints")) {
      JsonNode* node = json_object_get_member(object, "httpEndpoints");
      if (JSON_NODE_HOLDS_ARRAY(node)) {
        JsonArray* array = json_node_get_array(node);
        for (guint i = 0; i < json_array_get_length(array); ++i) {
          JsonNode* item = json_array_get_element(array, i);
          if (!JSON_NODE_HOLDS_OBJECT(item)) continue;
          const gchar* name =
              json_object_get_string_member_with_default(json_node_get_object(item), "name", "");
          // An endpoint is one path segment; anything else is ignored.
          if (name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, "..") != 0) {
            names.push_back(name);
          }
        }
      }
    }
  }
  g_object_unref(parser);
  return names;
}

void answer_text(SoupServerMessage* msg, guint status, const char* text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, strlen(text));
}

void copy_into(GHashTable* params, GHashTable* from) {
  if (from == nullptr) return;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, from);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    g_hash_table_replace(params, g_strdup(static_cast<const char*>(key)),
                         g_strdup(static_cast<const char*>(value)));
  }
}

// The application endpoint: decode the parameters, run the callback with a
// memory stream, turn what it wrote into the response.
void on_endpoint(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                 gpointer user_data) {
  AXHttpHandler* handler = static_cast<AXHttpHandler*>(user_data);
  const char* method = soup_server_message_get_method(msg);
  if (strcmp(method, "GET") != 0 && strcmp(method, "POST") != 0 && strcmp(method, "HEAD") != 0) {
    answer_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
  GHashTable* params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  copy_into(params, query);
  if (strcmp(method, "POST") == 0) {
    const char* type = soup_message_headers_get_content_type(
        soup_server_message_get_request_headers(msg), nullptr);
    if (type != nullptr && g_ascii_strcasecmp(type, "application/x-www-form-urlencoded") == 0) {
      GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
      gchar* text = g_strndup(data != nullptr ? data : "", size);
      GHashTable* form = soup_form_decode(text);
      copy_into(params, form);
      g_hash_table_destroy(form);
      g_free(text);
      g_bytes_unref(body);
    }
  }
  const char* raw_query = g_uri_get_query(soup_server_message_get_uri(msg));

  GOutputStream* stream = g_memory_output_stream_new_resizable();
  handler->callback(path, method, raw_query, params, stream, handler->user_data);
  g_output_stream_close(stream, nullptr, nullptr);
  GMemoryOutputStream* memory = G_MEMORY_OUTPUT_STREAM(stream);
  std::string output(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                     g_memory_output_stream_get_data_size(memory));
  g_object_unref(stream);
  g_hash_table_destroy(params);

  axhttp::CgiResponse response;
  std::string error;
  if (!axhttp::parse_cgi_output(output, &response, &error)) {
    g_printerr("axhttp: %s: %s\n", path, error.c_str());
    answer_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "malformed application response");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& header : response.headers) {
    soup_message_headers_append(headers, header.first.c_str(), header.second.c_str());
  }
  soup_server_message_set_status(msg, response.status,
                                 response.reason.empty() ? nullptr : response.reason.c_str());
  soup_server_message_set_response(
      msg, response.content_type.empty() ? "text/plain" : response.content_type.c_str(),
      SOUP_MEMORY_COPY, response.body.data(), response.body.size());
}

// Static files of the package's html/ folder.
void on_static(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
               gpointer user_data) {
  AXHttpHandler* handler = static_cast<AXHttpHandler*>(user_data);
  const char* method = soup_server_message_get_method(msg);
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    answer_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
  std::string prefix = "/local/" + handler->app_name;
  // The folder without its slash: send the browser to the folder, so the
  // page's relative links resolve inside it.
  if (prefix == path) {
    soup_server_message_set_redirect(msg, SOUP_STATUS_MOVED_PERMANENTLY, (prefix + "/").c_str());
    return;
  }
  std::string rest = strlen(path) > prefix.size() ? path + prefix.size() : "";
  std::string file =
      handler->html_root.empty() ? "" : axhttp::confine_path(handler->html_root, rest);
  if (file.empty()) {
    answer_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    answer_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    return;
  }
  gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, mime != nullptr ? mime : "application/octet-stream",
                                   SOUP_MEMORY_TAKE, contents, length);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
  g_free(mime);
  g_free(type);
}

void on_snapshot(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  std::string jpeg;
  if (!axhttp::snapshot_jpeg(&jpeg)) {
    answer_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "no video frame available");
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "image/jpeg", SOUP_MEMORY_COPY, jpeg.data(), jpeg.size());
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
}

char* on_digest_lookup(SoupAuthDomain*, SoupServerMessage*, const char* username,
                       gpointer user_data) {
  AXHttpHandler* handler = static_cast<AXHttpHandler*>(user_data);
  auto it = handler->users.find(username);
  return it == handler->users.end() ? nullptr : g_strdup(it->second.c_str());
}

// Requires digest authentication on every path. False when there is no
// usable digest, in which case the server must not listen.
bool require_digest(AXHttpHandler* handler) {
  std::string file = hostcam::config_string("http", "digest-file", "");
  std::string realm = hostcam::config_string("http", "realm", "torvel-host-camera");
  if (file.empty()) {
    g_printerr("axhttp: [http] digest-file is required to listen beyond loopback\n");
    return false;
  }
  int rejected = 0;
  bool readable = false;
  handler->users = axhttp::read_digest_file(file, realm, &rejected, &readable);
  if (!readable) g_printerr("axhttp: cannot read digest file %s\n", file.c_str());
  if (rejected > 0) {
    g_printerr("axhttp: %s: skipped %d line(s) that are not user:realm:HA1\n", file.c_str(),
               rejected);
  }
  if (handler->users.empty()) {
    g_printerr("axhttp: no digest for realm \"%s\" in %s\n", realm.c_str(), file.c_str());
    return false;
  }
  SoupAuthDomain* domain = soup_auth_domain_digest_new("realm", realm.c_str(), nullptr);
  soup_auth_domain_digest_set_auth_callback(domain, on_digest_lookup, handler, nullptr);
  soup_auth_domain_add_path(domain, "/");
  soup_server_add_auth_domain(handler->server, domain);
  g_object_unref(domain);
  return true;
}

void write_url_file(SoupServer* server) {
  GSList* uris = soup_server_get_uris(server);
  if (uris == nullptr) return;
  GUri* uri = static_cast<GUri*>(uris->data);
  const char* host = g_uri_get_host(uri);
  bool v6 = strchr(host, ':') != nullptr;
  gchar* url = g_strdup_printf("http://%s%s%s:%d\n", v6 ? "[" : "", host, v6 ? "]" : "",
                               g_uri_get_port(uri));
  std::string path = hostcam::state_path("http-url");
  if (!g_file_set_contents(path.c_str(), url, -1, nullptr)) {
    g_printerr("axhttp: cannot write %s\n", path.c_str());
  }
  g_printerr("axhttp: listening on %s", url);
  g_free(url);
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

}  // namespace

AXHttpHandler* ax_http_handler_new(AXHttpRequestCallback callback, gpointer user_data) {
  if (callback == nullptr) return nullptr;
  AXHttpHandler* handler = new AXHttpHandler();
  handler->callback = callback;
  handler->user_data = user_data;
  handler->app_name = application_name();
  std::string package = hostcam::package_dir(handler->app_name);
  char resolved[PATH_MAX];
  if (realpath((package + "/html").c_str(), resolved) != nullptr) handler->html_root = resolved;

  std::string listen = hostcam::config_string("http", "listen", "127.0.0.1:8080");
  std::string host;
  int port = 0;
  if (!axhttp::parse_listen(listen, &host, &port)) {
    g_printerr("axhttp: malformed [http] listen=%s\n", listen.c_str());
    return handler;
  }
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (address == nullptr) {
    g_printerr("axhttp: [http] listen=%s is not a numeric address\n", listen.c_str());
    return handler;
  }
  handler->server = soup_server_new("server-header", "torvel-host-camera ", nullptr);
  bool loopback = g_inet_address_get_is_loopback(address);
  if (!loopback && !require_digest(handler)) {
    g_object_unref(address);
    g_object_unref(handler->server);
    handler->server = nullptr;
    return handler;
  }

  std::string prefix = "/local/" + handler->app_name;
  for (const std::string& endpoint : manifest_endpoints(package)) {
    soup_server_add_handler(handler->server, (prefix + "/" + endpoint).c_str(), on_endpoint,
                            handler, nullptr);
  }
  soup_server_add_handler(handler->server, prefix.c_str(), on_static, handler, nullptr);
  soup_server_add_handler(handler->server, "/axis-cgi/jpg/image.cgi", on_snapshot, handler,
                          nullptr);

  GSocketAddress* socket_address = g_inet_socket_address_new(address, port);
  GError* error = nullptr;
  if (!soup_server_listen(handler->server, socket_address, static_cast<SoupServerListenOptions>(0),
                          &error)) {
    g_printerr("axhttp: cannot listen on %s: %s\n", listen.c_str(), error->message);
    g_error_free(error);
  } else {
    write_url_file(handler->server);
  }
  g_object_unref(socket_address);
  g_object_unref(address);
  return handler;
}

void ax_http_handler_free(AXHttpHandler* handler) {
  if (handler == nullptr) return;
  if (handler->server != nullptr) {
    soup_server_disconnect(handler->server);
    g_object_unref(handler->server);
  }
  delete handler;
}
