// Host camera: the HTTP server (libsoup 3) behind ax_http_handler_new. It
// listens where [http] listen says, on the default GLib main context, and
// serves:
//   /local/<app>/<endpoint>   each endpoint of the package's manifest.json,
//                             forwarded to the registered callback (CGI form);
//   /local/<app>/...          the package's html/ folder, read-only;
//   /camera/snapshot.jpg      a JPEG snapshot of the newest channel-1 frame
//                             (the page's default snapshot URL).
// On any address but loopback every path requires HTTP Digest authentication
// against a file of digests named by [http] digest-file (see digest.h). With
// [http] tls-certificate and tls-key it speaks HTTPS (GLib's TLS, which needs
// the glib-networking module at run time).
//
// The server accepts connections itself and hands each to libsoup once its
// first byte arrives, so that it can keep every descriptor in check:
//   - at most [http] max-connections (default 64) at once, and at most
//     [http] max-connections-per-address (default 16) from one address; at a cap the oldest
//     connection that waits for its client (no byte yet, or idle) makes room, of that address or of
//     the one with the most; when all are busy the new one is closed at once;
//   - a connection that is idle (no request begun) for [http] idle-timeout-s
//     (default 30) is closed, and so is one whose request has not been read
//     and answered within [http] request-timeout-s (default 30);
//   - a keep-alive connection that the client closes is taken back from
//     libsoup and closed here at once (libsoup 3.2 keeps those for good),
//     over TLS too, where the close comes as a close_notify record first;
//   - when descriptors run out, accepting pauses and resumes once they are
//     free again, instead of stopping for good;
//   - the listen backlog is SOMAXCONN;
//   - a request whose body is above [http] max-body-bytes (default 64 KiB)
//     is answered 413 as soon as its headers are in, before authentication,
//     and its body is never read into memory;
//   - a request line over [http] max-request-line-bytes (default 8 KiB) is
//     answered 414, a header block over [http] max-header-bytes (default
//     64 KiB, libsoup's own limit, past which it drops the connection
//     unanswered) 431, both with Connection: close, plain or TLS alike: each
//     connection's input reaches libsoup through a stream that counts the
//     header block (header_guard.h).
#include <axsdk/axhttp.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "axhttp-host/cgi.h"
#include "axhttp-host/digest.h"
#include "header_guard.h"
#include "hostcam/hostcam.h"
#include "snapshot.h"

namespace {
struct Connection;
}

struct _AXHttpHandler {
  AXHttpRequestCallback callback = nullptr;
  gpointer user_data = nullptr;
  SoupServer* server = nullptr;
  std::string app_name;
  std::string html_root;  // canonical path of the package's html/, "" when absent
  std::map<std::string, std::string> users;     // user -> HA1
  std::unique_ptr<axhttp::DigestGuard> digest;  // null on loopback
  GTlsCertificate* tls_certificate = nullptr;   // null: plain HTTP
  GSocket* listener = nullptr;
  GSocketAddress* local_address = nullptr;
  GSource* accept_source = nullptr;  // while accepting
  guint accept_retry = 0;            // while paused for lack of descriptors
  guint sweep = 0;                   // the timeout sweep
  std::map<Connection*, std::unique_ptr<Connection>> connections;
  int max_connections = 64;
  int max_per_address = 16;
  gint64 idle_timeout_us = 30 * G_USEC_PER_SEC;
  gint64 request_timeout_us = 30 * G_USEC_PER_SEC;
  goffset max_body_bytes = 64 * 1024;
  axhttp::HeaderLimits header_limits;
  gint64 last_refusal_log_us = 0;
  std::map<std::string, int> pending_refusals;  // address -> delayed refusals not yet out
};

namespace {

std::string application_name() {
  std::string name = hostcam::config_string("http", "app", "");
  if (!name.empty()) return name;
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0) return g_get_prgname() != nullptr ? g_get_prgname() : "app";
  exe[len] = '\0';
  g_autofree gchar* base = g_path_get_basename(exe);
  return base;
}

// The endpoint names that the package's manifest declares.
std::vector<std::string> manifest_endpoints(const std::string& package_dir) {
  std::vector<std::string> names;
  std::string path = package_dir + "/manifest.json";
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  if (!json_parser_load_from_file(parser, path.c_str(), &error)) {
    g_warning("cannot read %s: %s", path.c_str(), error->message);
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
  return names;
}

void answer_text(SoupServerMessage* msg, guint status, const char* text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, strlen(text));
}

// ---------------------------------------------------------------------------
// Connections: accepted here, handed to libsoup on their first byte, watched
// while idle, closed on timeouts and when the client has gone.

enum class State {
  kFirstByte,  // accepted, nothing received yet; not handed to libsoup
  kStarting,   // input arrived; libsoup has not begun a request from it yet
  kBusy,       // a request is being read, answered or delayed
  kIdle,       // between two requests of a keep-alive connection
  kLingering,  // an early refusal was sent; what the client still sends is dropped
};

struct Connection {
  AXHttpHandler* handler = nullptr;
  GSocket* socket = nullptr;
  GSocketConnection* stream = nullptr;
  GSocketAddress* remote = nullptr;  // given to libsoup, carries a pointer back here
  GIOStream* io = nullptr;           // what libsoup serves: `base_io` with counted input
  GIOStream* base_io = nullptr;      // the stream or its TLS layer
  GInputStream* guard = nullptr;     // the counting input of `io`
  std::string peer;                  // the client's address, for the password delay
  State state = State::kFirstByte;
  gint64 since_us = 0;               // when the state began
  SoupServerMessage* msg = nullptr;  // the current or last message, to steal the connection
  GSource* watch = nullptr;          // the readable watch (see on_connection_readable)
  guint timer = 0;                   // a delayed refusal or a pending early answer
  guint early_status = 0;            // the early answer's status
  gsize discarded = 0;               // bytes dropped while lingering
  bool refusal_pending = false;      // `timer` holds back a refusal of credentials
};

const char kConnectionKey[] = "axhttp-connection";
const gint64 kLingerUs = 2 * G_USEC_PER_SEC;
const gint64 kStartUs = 5 * G_USEC_PER_SEC;  // from input to the request it begins
const gsize kLingerMaxBytes = 1 << 20;

// One readable watch per connection, made once and switched on and off.
struct FdWatch {
  GSource source;
  gpointer tag;
  GSocketSourceFunc callback;
  Connection* connection;
  bool armed;
};

gboolean dispatch_fd_watch(GSource* source, GSourceFunc, gpointer) {
  FdWatch* w = reinterpret_cast<FdWatch*>(source);
  GIOCondition condition = g_source_query_unix_fd(source, w->tag);
  return w->callback(nullptr, condition, w->connection);
}

GSourceFuncs fd_watch_funcs = {nullptr, nullptr, dispatch_fd_watch, nullptr, nullptr, nullptr};

void stop_watch(Connection* c) {
  if (c->watch == nullptr) return;
  FdWatch* w = reinterpret_cast<FdWatch*>(c->watch);
  if (!w->armed) return;
  w->armed = false;
  g_source_modify_unix_fd(c->watch, w->tag, static_cast<GIOCondition>(0));
}

void watch_readable(Connection* c, GSocketSourceFunc callback) {
  if (c->watch == nullptr) {
    c->watch = g_source_new(&fd_watch_funcs, sizeof(FdWatch));
    FdWatch* w = reinterpret_cast<FdWatch*>(c->watch);
    w->connection = c;
    w->armed = false;
    w->tag =
        g_source_add_unix_fd(c->watch, g_socket_get_fd(c->socket), static_cast<GIOCondition>(0));
    g_source_attach(c->watch, nullptr);
  }
  FdWatch* w = reinterpret_cast<FdWatch*>(c->watch);
  w->callback = callback;
  if (w->armed) return;
  w->armed = true;
  g_source_modify_unix_fd(c->watch, w->tag,
                          static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
}

void destroy_watch(Connection* c) {
  if (c->watch == nullptr) return;
  g_source_destroy(c->watch);
  g_source_unref(c->watch);
  c->watch = nullptr;
}

void set_state(Connection* c, State state) {
  c->state = state;
  c->since_us = g_get_monotonic_time();
}

void release_message(Connection* c) {
  if (c->msg == nullptr) return;
  g_signal_handlers_disconnect_by_data(c->msg, c);
  g_clear_object(&c->msg);
}

// Forgets a connection and closes its descriptor (libsoup has closed or given
// up its side already).
void end_refusal(Connection* c) {
  if (!c->refusal_pending) return;
  c->refusal_pending = false;
  auto pending = c->handler->pending_refusals.find(c->peer);
  if (pending != c->handler->pending_refusals.end() && --pending->second <= 0) {
    c->handler->pending_refusals.erase(pending);
  }
}

void forget(Connection* c) {
  destroy_watch(c);
  if (c->timer != 0) g_source_remove(c->timer);
  c->timer = 0;
  end_refusal(c);
  release_message(c);
  g_object_set_data(G_OBJECT(c->remote), kConnectionKey, nullptr);
  g_io_stream_close(G_IO_STREAM(c->stream), nullptr, nullptr);
  if (c->guard != nullptr) axhttp::header_guard_detach(c->guard);
  g_clear_object(&c->guard);
  g_clear_object(&c->io);
  g_clear_object(&c->base_io);
  g_clear_object(&c->stream);
  g_clear_object(&c->socket);
  g_clear_object(&c->remote);
  c->handler->connections.erase(c);  // deletes c
}

// Takes the connection back from libsoup (which then forgets it and frees
// its side, the TLS session included). Without a message libsoup never had
// it.
void take_back(Connection* c) {
  // A socket that is closed already was closed by libsoup, which is done
  // with the connection: nothing to take back.
  if (c->msg != nullptr && !g_socket_is_closed(c->socket)) {
    SoupServerMessage* msg = static_cast<SoupServerMessage*>(g_object_ref(c->msg));
    release_message(c);
    GIOStream* stolen = soup_server_message_steal_connection(msg);
    if (stolen != nullptr) g_object_unref(stolen);
    g_object_unref(msg);
  }
}

// ... and closes it.
void steal_and_close(Connection* c) {
  take_back(c);
  forget(c);
}

// What the client sent at the front of the socket, without taking it: 1 data,
// 0 the client closed its side, -1 an error (closed too), 2 nothing yet.
int peek(Connection* c) {
  char byte;
  ssize_t n = recv(g_socket_get_fd(c->socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return 1;
  if (n == 0) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 2 : -1;
}

gboolean on_connection_readable(GSocket*, GIOCondition, gpointer data);

// Whether a TLS client on an idle connection is leaving: it has shut down
// its side, or what it sent first is an alert (a close_notify). Over TLS the
// close comes as such a record before the end of input; libsoup 3.2 would
// read it as the start of a request and then drop the connection without
// releasing it. An alert is a record of type 21 (TLS 1.2), or under TLS 1.3
// an encrypted record of 19 bytes: two bytes of alert, its inner type and a
// 16-byte tag (no request is that short).
bool tls_client_leaving(Connection* c) {
  if (c->handler->tls_certificate == nullptr) return false;
  struct pollfd poll_fd = {g_socket_get_fd(c->socket), POLLRDHUP, 0};
  if (poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    return true;
  }
  unsigned char header[5];
  ssize_t n = recv(g_socket_get_fd(c->socket), header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof header)) return false;
  int length = header[3] << 8 | header[4];
  return header[0] == 21 || (header[0] == 23 && length == 19);
}

void on_header_over_limit(gpointer data, guint status);

gboolean on_first_byte(GSocket*, GIOCondition, gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  int state = peek(c);
  if (state == 2) return G_SOURCE_CONTINUE;
  if (state <= 0) {
    forget(c);
    return G_SOURCE_CONTINUE;
  }
  watch_readable(c, on_connection_readable);
  AXHttpHandler* handler = c->handler;
  GError* error = nullptr;
  GIOStream* io = nullptr;
  if (handler->tls_certificate != nullptr) {
    io = g_tls_server_connection_new(G_IO_STREAM(c->stream), handler->tls_certificate, &error);
  } else {
    io = G_IO_STREAM(g_object_ref(c->stream));
  }
  set_state(c, State::kStarting);
  if (io != nullptr) {
    c->base_io = io;
    c->guard = axhttp::header_guard_new(g_io_stream_get_input_stream(io), handler->header_limits,
                                        on_header_over_limit, c);
    io = g_simple_io_stream_new(c->guard, g_io_stream_get_output_stream(io));
  }
  c->io = io;
  // libsoup may serve a whole request, and forget this connection, before
  // soup_server_accept_iostream returns: `c` is not touched after it.
  if (io == nullptr || !soup_server_accept_iostream(handler->server, io, handler->local_address,
                                                    c->remote, &error)) {
    g_warning("cannot serve a connection: %s", error != nullptr ? error->message : "?");
    g_clear_error(&error);
    forget(c);
  }
  return G_SOURCE_CONTINUE;
}

// The watch of a connection that libsoup serves. It stays on, so that
// libsoup's own read source, attached after it, comes second: an idle
// keep-alive connection that the client closed is taken back and closed
// here before libsoup 3.2 sees the end of input (and drops the connection
// without closing it). Data on an idle connection starts the next request,
// which libsoup reads. While a request is busy the watch goes off (libsoup
// may be paused with input waiting) and comes on again when it is done.
gboolean on_connection_readable(GSocket*, GIOCondition, gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  if (c->state != State::kIdle) {
    stop_watch(c);
    return G_SOURCE_CONTINUE;
  }
  int state = peek(c);
  if (state == 0 || state == -1 || (state == 1 && tls_client_leaving(c))) {
    steal_and_close(c);
  } else if (state == 1) {
    set_state(c, State::kStarting);
  }
  return G_SOURCE_CONTINUE;
}

// After an early refusal: read and drop what the client still sends (so that
// it reads the answer instead of a reset) until it closes, for at most 2 s
// and 1 MiB.
gboolean on_linger_readable(GSocket*, GIOCondition, gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  char buffer[8192];
  for (;;) {
    GError* error = nullptr;
    gssize n =
        g_socket_receive_with_blocking(c->socket, buffer, sizeof buffer, FALSE, nullptr, &error);
    bool later = n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_clear_error(&error);
    if (n > 0) c->discarded += static_cast<gsize>(n);
    if (c->discarded >= kLingerMaxBytes || n == 0 || (n < 0 && !later)) {
      forget(c);
      return G_SOURCE_CONTINUE;
    }
    if (later) return G_SOURCE_CONTINUE;
  }
}

Connection* connection_of(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  if (remote == nullptr) return nullptr;
  return static_cast<Connection*>(g_object_get_data(G_OBJECT(remote), kConnectionKey));
}

const char* reason_of(guint status) {
  return soup_status_get_phrase(status);
}

// Answers an early refusal on the raw connection, taken from libsoup, and
// closes it after a lingering read: the request's body is never read into
// memory.
gboolean answer_early(gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  c->timer = 0;
  AXHttpHandler* handler = c->handler;
  bool tls = handler->tls_certificate != nullptr;
  GIOStream* stolen = nullptr;
  if (tls) {
    // The message stays paused; the answer goes through the TLS stream.
    stolen = c->io != nullptr ? G_IO_STREAM(g_object_ref(c->io)) : nullptr;
    release_message(c);
  } else {
    SoupServerMessage* msg = static_cast<SoupServerMessage*>(g_object_ref(c->msg));
    release_message(c);
    stolen = soup_server_message_steal_connection(msg);
    g_object_unref(msg);
  }
  if (stolen == nullptr) {
    forget(c);
    return G_SOURCE_REMOVE;
  }
  gchar* body = g_strdup_printf("%s: the request body is larger than %" G_GOFFSET_FORMAT " bytes",
                                reason_of(c->early_status), handler->max_body_bytes);
  gchar* text = g_strdup_printf(
      "HTTP/1.1 %u %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: "
      "close\r\n\r\n%s",
      c->early_status, reason_of(c->early_status), strlen(body), body);
  g_output_stream_write_all(g_io_stream_get_output_stream(stolen), text, strlen(text), nullptr,
                            nullptr, nullptr);
  g_output_stream_flush(g_io_stream_get_output_stream(stolen), nullptr, nullptr);
  g_free(text);
  g_free(body);
  g_object_unref(stolen);
  if (tls) {
    forget(c);
    return G_SOURCE_REMOVE;
  }
  g_socket_shutdown(c->socket, FALSE, TRUE, nullptr);
  set_state(c, State::kLingering);
  watch_readable(c, on_linger_readable);
  return G_SOURCE_REMOVE;
}

// Answers a request whose request line or header block passed its limit.
// The counting stream gives libsoup no more input, so libsoup waits: the
// connection is taken from it, answered on the stream beneath (plain or
// TLS) and closed after a lingering read, so that the client reads the
// answer instead of a reset.
gboolean answer_header_refusal(gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  c->timer = 0;
  take_back(c);
  if (g_socket_is_closed(c->socket) || c->base_io == nullptr) {
    forget(c);
    return G_SOURCE_REMOVE;
  }
  const axhttp::HeaderLimits& limits = c->handler->header_limits;
  bool url = c->early_status == 414;
  const char* reason = url ? "URI Too Long" : "Request Header Fields Too Large";
  gchar* body = g_strdup_printf("%s: the request %s is longer than %zu bytes", reason,
                                url ? "line" : "header",
                                url ? limits.max_request_line : limits.max_header_block);
  gchar* text = g_strdup_printf(
      "HTTP/1.1 %u %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: "
      "close\r\n\r\n%s",
      c->early_status, reason, strlen(body), body);
  GOutputStream* out = g_io_stream_get_output_stream(c->base_io);
  g_output_stream_write_all(out, text, strlen(text), nullptr, nullptr, nullptr);
  g_output_stream_flush(out, nullptr, nullptr);
  g_free(text);
  g_free(body);
  g_socket_shutdown(c->socket, FALSE, TRUE, nullptr);
  set_state(c, State::kLingering);
  watch_readable(c, on_linger_readable);
  return G_SOURCE_REMOVE;
}

// Called from libsoup's read when the header block passed a limit.
void on_header_over_limit(gpointer data, guint status) {
  Connection* c = static_cast<Connection*>(data);
  if (c->early_status != 0) return;
  c->early_status = status;
  if (c->timer != 0) g_source_remove(c->timer);
  end_refusal(c);
  c->timer = g_idle_add(answer_header_refusal, c);
}

// Stops libsoup reading the message and answers it early from the main loop.
void refuse_early(Connection* c, SoupServerMessage* msg, guint status) {
  if (c->early_status != 0) return;
  c->early_status = status;
  soup_server_message_pause(msg);
  if (c->timer != 0) g_source_remove(c->timer);
  end_refusal(c);
  c->timer = g_idle_add(answer_early, c);
}

gboolean end_delay(gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  c->timer = 0;
  end_refusal(c);
  if (c->msg != nullptr) soup_server_message_unpause(c->msg);
  return G_SOURCE_REMOVE;
}

// Digest authentication of one request (beyond loopback). A refusal goes
// out after a delay that grows with the client's wrong answers. The delay
// is per address, not per connection: while a refusal for an address is
// held back, further credentials from it are not checked but answered 429
// at once, so more connections buy no more guesses.
void authenticate(Connection* c, SoupServerMessage* msg) {
  AXHttpHandler* handler = c->handler;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  const char* authorization = soup_message_headers_get_one(headers, "Authorization");
  if (authorization != nullptr && handler->pending_refusals.count(c->peer) != 0) {
    soup_server_message_set_status(msg, 429, "Too Many Requests");
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Retry-After", "16");
    const char text[] = "Too Many Requests: a refused login from this address is still pending";
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, text, strlen(text));
    return;
  }
  GUri* uri = soup_server_message_get_uri(msg);
  gint64 now = g_get_real_time();
  std::string why;
  axhttp::DigestGuard::Verdict verdict =
      handler->digest->check(authorization, soup_server_message_get_method(msg),
                             g_uri_get_path(uri), g_uri_get_query(uri), now, &why);
  if (verdict == axhttp::DigestGuard::kAccepted) {
    handler->digest->record_success(c->peer);
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_UNAUTHORIZED, nullptr);
  soup_message_headers_append(
      soup_server_message_get_response_headers(msg), "WWW-Authenticate",
      handler->digest->challenge(verdict == axhttp::DigestGuard::kStale, now).c_str());
  const char text[] = "Unauthorized: digest authentication required";
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, text, strlen(text));
  if (verdict != axhttp::DigestGuard::kRefused) return;
  guint delay = handler->digest->record_failure(c->peer, now);
  g_warning("refused the credentials from %s (%s); answering in %u ms", c->peer.c_str(),
            why.c_str(), delay);
  soup_server_message_pause(msg);
  if (c->timer != 0) g_source_remove(c->timer);
  end_refusal(c);
  c->refusal_pending = true;
  ++handler->pending_refusals[c->peer];
  c->timer = g_timeout_add(delay, end_delay, c);
}

void on_got_headers(SoupServerMessage* msg, gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > c->handler->max_body_bytes) {
    refuse_early(c, msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
    return;
  }
  if (c->handler->digest != nullptr) authenticate(c, msg);
}

// A chunked body that grows beyond the limit is cut off the same way.
void on_got_chunk(SoupServerMessage* msg, GBytes*, gpointer data) {
  Connection* c = static_cast<Connection*>(data);
  if (soup_server_message_get_request_body(msg)->length > c->handler->max_body_bytes) {
    refuse_early(c, msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
  }
}

void on_disconnected(SoupServerMessage*, gpointer data) {
  forget(static_cast<Connection*>(data));
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  Connection* c = connection_of(msg);
  if (c == nullptr) return;
  release_message(c);
  c->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  c->early_status = 0;
  if (c->guard != nullptr) axhttp::header_guard_next_request(c->guard);
  set_state(c, State::kBusy);
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), c);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), c);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_disconnected), c);
}

void on_request_done(SoupServer*, SoupServerMessage* msg, gpointer) {
  Connection* c = connection_of(msg);
  if (c == nullptr || c->msg != msg || c->state != State::kBusy) return;
  set_state(c, State::kIdle);
  watch_readable(c, on_connection_readable);
}

// Forgets the connections whose socket libsoup has closed without telling.
void reclaim_closed(AXHttpHandler* handler) {
  std::vector<Connection*> gone;
  for (const auto& entry : handler->connections) {
    if (g_socket_is_closed(entry.first->socket)) gone.push_back(entry.first);
  }
  for (Connection* c : gone) forget(c);
}

// Closes connections that stayed too long in one state.
gboolean sweep(gpointer data) {
  AXHttpHandler* handler = static_cast<AXHttpHandler*>(data);
  reclaim_closed(handler);
  gint64 now = g_get_monotonic_time();
  std::vector<Connection*> expired;
  for (const auto& entry : handler->connections) {
    Connection* c = entry.first;
    gint64 age = now - c->since_us;
    bool too_old = false;
    switch (c->state) {
      case State::kFirstByte:
      case State::kIdle:
        too_old = age > handler->idle_timeout_us;
        break;
      case State::kStarting:
        too_old = age > kStartUs;
        break;
      case State::kBusy:
        too_old = age > handler->request_timeout_us;
        break;
      case State::kLingering:
        too_old = age > kLingerUs;
        break;
    }
    if (too_old) expired.push_back(c);
  }
  for (Connection* c : expired) {
    // Input that began no request: a TLS close_notify (libsoup 3.2 then
    // drops the connection without closing it) or something libsoup gave
    // up on; only closing is safe then.
    if (c->state == State::kStarting) {
      forget(c);
    } else {
      steal_and_close(c);
    }
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_acceptable(GSocket*, GIOCondition, gpointer data);

gboolean resume_accepting(gpointer data) {
  AXHttpHandler* handler = static_cast<AXHttpHandler*>(data);
  handler->accept_retry = 0;
  handler->accept_source = g_socket_create_source(handler->listener, G_IO_IN, nullptr);
  g_source_set_callback(handler->accept_source, G_SOURCE_FUNC(on_acceptable), handler, nullptr);
  g_source_attach(handler->accept_source, nullptr);
  return G_SOURCE_REMOVE;
}

// Logs at most one line per 10 s for refusals that a busy client can cause.
bool may_log_refusal(AXHttpHandler* handler) {
  gint64 now = g_get_monotonic_time();
  if (now - handler->last_refusal_log_us < 10 * G_USEC_PER_SEC) return false;
  handler->last_refusal_log_us = now;
  return true;
}

// Makes room for a new connection from `peer`: one address may hold at
// most max_per_address connections, all together max_connections. At either
// cap the oldest connection that waits for its client (accepted without a
// byte yet, or idle between requests) is closed for it: of the same address,
// or at the global cap of the address that holds the most. False when every
// candidate is busy: the new connection is then refused.
bool make_room(AXHttpHandler* handler, const std::string& peer) {
  std::map<std::string, int> per_peer;
  for (const auto& entry : handler->connections) ++per_peer[entry.first->peer];
  bool address_full = per_peer[peer] >= handler->max_per_address;
  bool all_full = static_cast<int>(handler->connections.size()) >= handler->max_connections;
  if (!address_full && !all_full) return true;
  reclaim_closed(handler);
  per_peer.clear();
  for (const auto& entry : handler->connections) ++per_peer[entry.first->peer];
  address_full = per_peer[peer] >= handler->max_per_address;
  all_full = static_cast<int>(handler->connections.size()) >= handler->max_connections;
  if (!address_full && !all_full) return true;
  Connection* victim = nullptr;
  for (const auto& entry : handler->connections) {
    Connection* c = entry.first;
    if (c->state != State::kFirstByte && c->state != State::kIdle) continue;
    if (address_full && c->peer != peer) continue;
    if (victim == nullptr || per_peer[c->peer] > per_peer[victim->peer] ||
        (per_peer[c->peer] == per_peer[victim->peer] && c->since_us < victim->since_us)) {
      victim = c;
    }
  }
  if (victim == nullptr) {
    if (may_log_refusal(handler)) {
      if (address_full) {
        g_warning("%s holds %d busy connections; closing its new ones", peer.c_str(),
                  handler->max_per_address);
      } else {
        g_warning("%d connections open; closing new ones", handler->max_connections);
      }
    }
    return false;
  }
  if (victim->state == State::kFirstByte) {
    forget(victim);
  } else {
    steal_and_close(victim);
  }
  return true;
}

gboolean on_acceptable(GSocket*, GIOCondition, gpointer data) {
  AXHttpHandler* handler = static_cast<AXHttpHandler*>(data);
  for (;;) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(handler->listener, nullptr, &error);
    if (socket == nullptr) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_error_free(error);
        return G_SOURCE_CONTINUE;
      }
      // Out of descriptors (or another failure): pause, and try again soon
      // instead of giving up; connections waiting in the backlog stay there.
      if (may_log_refusal(handler)) {
        g_warning("cannot accept a connection (%s); trying again shortly", error->message);
      }
      reclaim_closed(handler);
      g_error_free(error);
      g_source_destroy(handler->accept_source);
      g_source_unref(handler->accept_source);
      handler->accept_source = nullptr;
      handler->accept_retry = g_timeout_add(100, resume_accepting, handler);
      return G_SOURCE_REMOVE;
    }
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    std::string peer;
    if (remote != nullptr && G_IS_INET_SOCKET_ADDRESS(remote)) {
      gchar* ip = g_inet_address_to_string(
          g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
      peer = ip;
      g_free(ip);
    }
    if (remote == nullptr || !make_room(handler, peer)) {
      g_clear_object(&remote);
      g_socket_close(socket, nullptr);
      g_object_unref(socket);
      continue;
    }
    // Answers go out at once, as libsoup's own listener has them (no Nagle
    // delay between the header and body writes).
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    std::unique_ptr<Connection> owned(new Connection());
    Connection* c = owned.get();
    c->handler = handler;
    c->socket = socket;
    c->stream = g_socket_connection_factory_create_connection(socket);
    c->remote = remote;
    c->peer = peer;
    g_object_set_data(G_OBJECT(c->remote), kConnectionKey, c);
    set_state(c, State::kFirstByte);
    handler->connections[c] = std::move(owned);
    watch_readable(c, on_first_byte);
  }
}

// The application endpoint: decode the parameters, run the callback with a
// memory stream, turn what it wrote into the response.
void on_endpoint(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                 gpointer user_data) {
  AXHttpHandler* handler = static_cast<AXHttpHandler*>(user_data);
  const char* method = soup_server_message_get_method(msg);
  if (strcmp(method, "GET") != 0 && strcmp(method, "POST") != 0 && strcmp(method, "HEAD") != 0) {
    answer_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
  // The query and a form body are decoded strictly, both the same way: a
  // malformed escape or an encoded NUL is refused instead of being dropped
  // or cutting a value short.
  const char* raw_query = g_uri_get_query(soup_server_message_get_uri(msg));
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string decode_error;
  bool decoded = axhttp::decode_form(raw_query != nullptr ? raw_query : "", &pairs, &decode_error);
  if (decoded && strcmp(method, "POST") == 0) {
    const char* type = soup_message_headers_get_content_type(
        soup_server_message_get_request_headers(msg), nullptr);
    if (type != nullptr && g_ascii_strcasecmp(type, "application/x-www-form-urlencoded") == 0) {
      g_autoptr(GBytes) body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
      std::vector<std::pair<std::string, std::string>> form;
      decoded =
          axhttp::decode_form(std::string(data != nullptr ? data : "", size), &form, &decode_error);
      pairs.insert(pairs.end(), form.begin(), form.end());
    }
  }
  if (!decoded) {
    answer_text(msg, SOUP_STATUS_BAD_REQUEST, ("Bad Request: " + decode_error).c_str());
    return;
  }
  g_autoptr(GHashTable) params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& pair : pairs) {
    g_hash_table_replace(params, g_strdup(pair.first.c_str()), g_strdup(pair.second.c_str()));
  }

  std::string output;
  {
    g_autoptr(GOutputStream) stream = g_memory_output_stream_new_resizable();
    handler->callback(path, method, raw_query, params, stream, handler->user_data);
    g_output_stream_close(stream, nullptr, nullptr);
    GMemoryOutputStream* memory = G_MEMORY_OUTPUT_STREAM(stream);
    output.assign(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                  g_memory_output_stream_get_data_size(memory));
  }
  g_clear_pointer(&params, g_hash_table_unref);

  axhttp::CgiResponse response;
  std::string error;
  if (!axhttp::parse_cgi_output(output, &response, &error)) {
    g_autofree gchar* shown = g_strescape(std::string(path).substr(0, 200).c_str(), nullptr);
    g_warning("%s: %s", shown, error.c_str());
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
  g_autofree gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
  g_autofree gchar* mime = g_content_type_get_mime_type(type);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, mime != nullptr ? mime : "application/octet-stream",
                                   SOUP_MEMORY_TAKE, contents, length);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
}

void on_snapshot(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  const char* method = soup_server_message_get_method(msg);
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                 "GET, HEAD");
    answer_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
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

// Requires digest authentication on every path. False when there is no
// usable digest, in which case the server must not listen.
bool require_digest(AXHttpHandler* handler) {
  std::string file = hostcam::config_string("http", "digest-file", "");
  std::string realm = hostcam::config_string("http", "realm", "torvel-host-camera");
  if (file.empty()) {
    g_warning("[http] digest-file is required to listen beyond loopback");
    return false;
  }
  int rejected = 0;
  bool readable = false;
  handler->users = axhttp::read_digest_file(file, realm, &rejected, &readable);
  if (!readable) g_warning("cannot read digest file %s", file.c_str());
  if (rejected > 0) {
    g_warning("%s: skipped %d line(s) that are not user:realm:HA1", file.c_str(), rejected);
  }
  if (handler->users.empty()) {
    g_warning("no digest for realm \"%s\" in %s", realm.c_str(), file.c_str());
    return false;
  }
  handler->digest.reset(new axhttp::DigestGuard(realm, handler->users));
  return true;
}

// The certificate and key of [http] tls-certificate and tls-key, when both
// are set. False when HTTPS is asked for but cannot be served; the server
// must then not listen.
bool load_tls(AXHttpHandler* handler) {
  std::string certificate = hostcam::config_string("http", "tls-certificate", "");
  std::string key = hostcam::config_string("http", "tls-key", "");
  if (certificate.empty() && key.empty()) return true;
  if (certificate.empty() || key.empty()) {
    g_warning("HTTPS needs both [http] tls-certificate and tls-key");
    return false;
  }
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    g_warning("GLib has no TLS support here (the glib-networking package is missing)");
    return false;
  }
  g_autoptr(GError) error = nullptr;
  handler->tls_certificate =
      g_tls_certificate_new_from_files(certificate.c_str(), key.c_str(), &error);
  if (handler->tls_certificate == nullptr) {
    g_warning("cannot load %s and %s: %s", certificate.c_str(), key.c_str(), error->message);
    return false;
  }
  return true;
}

// A listening socket of our own: libsoup's own gives up for good on the
// first failed accept (as when descriptors run out) and listens with a
// backlog of 10.
GSocket* listen_on(GInetAddress* address, int port, GError** error) {
  g_autoptr(GSocket) socket = g_socket_new(g_inet_address_get_family(address), G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) return nullptr;
  g_socket_set_blocking(socket, FALSE);
  g_autoptr(GSocketAddress) socket_address = g_inet_socket_address_new(address, port);
  g_socket_set_listen_backlog(socket, SOMAXCONN);
  bool ok = g_socket_bind(socket, socket_address, TRUE, error) && g_socket_listen(socket, error);
  return ok ? static_cast<GSocket*>(g_steal_pointer(&socket)) : nullptr;
}

// libsoup keeps a connection alive after a request only while the server
// has a listener of its own; this one can never be reached (its name is
// removed right after it starts listening).
bool add_unreachable_listener(SoupServer* server) {
  g_autofree gchar* dir = g_dir_make_tmp("axhttp-XXXXXX", nullptr);
  if (dir == nullptr) return false;
  g_autofree gchar* path = g_build_filename(dir, "unused", nullptr);
  g_autoptr(GSocket) socket =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
  bool ok = socket != nullptr && g_socket_bind(socket, address, FALSE, nullptr) &&
            g_socket_listen(socket, nullptr);
  g_unlink(path);
  g_rmdir(dir);
  ok = ok &&
       soup_server_listen_socket(server, socket, static_cast<SoupServerListenOptions>(0), nullptr);
  return ok;
}

void write_url_file(AXHttpHandler* handler) {
  GInetSocketAddress* local = G_INET_SOCKET_ADDRESS(handler->local_address);
  g_autofree gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(local));
  bool v6 = strchr(host, ':') != nullptr;
  g_autofree gchar* url =
      g_strdup_printf("%s://%s%s%s:%u\n", handler->tls_certificate ? "https" : "http",
                      v6 ? "[" : "", host, v6 ? "]" : "", g_inet_socket_address_get_port(local));
  std::string path = hostcam::state_path("http-url");
  if (!g_file_set_contents(path.c_str(), url, -1, nullptr)) {
    g_warning("cannot write %s", path.c_str());
  }
  g_message("listening on %s", url);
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
    g_warning("malformed [http] listen=%s", listen.c_str());
    return handler;
  }
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(host.c_str());
  if (address == nullptr) {
    g_warning("[http] listen=%s is not a numeric address", listen.c_str());
    return handler;
  }
  handler->server = soup_server_new("server-header", "torvel-host-camera ", nullptr);
  bool loopback = g_inet_address_get_is_loopback(address);
  if ((!loopback && !require_digest(handler)) || !load_tls(handler)) {
    g_clear_object(&handler->server);
    return handler;
  }

  std::string prefix = "/local/" + handler->app_name;
  for (const std::string& endpoint : manifest_endpoints(package)) {
    soup_server_add_handler(handler->server, (prefix + "/" + endpoint).c_str(), on_endpoint,
                            handler, nullptr);
  }
  soup_server_add_handler(handler->server, prefix.c_str(), on_static, handler, nullptr);
  soup_server_add_handler(handler->server, "/camera/snapshot.jpg", on_snapshot, handler, nullptr);

  g_autoptr(GError) error = nullptr;
  handler->listener = listen_on(address, port, &error);
  if (handler->listener == nullptr || !add_unreachable_listener(handler->server)) {
    g_warning("cannot listen on %s: %s", listen.c_str(),
              error != nullptr ? error->message : "no keep-alive listener");
    g_clear_object(&handler->listener);
    return handler;
  }
  handler->local_address = g_socket_get_local_address(handler->listener, nullptr);
  handler->max_connections = std::max(1, hostcam::config_int("http", "max-connections", 64));
  handler->max_per_address =
      std::max(1, std::min(handler->max_connections,
                           hostcam::config_int("http", "max-connections-per-address", 16)));
  handler->idle_timeout_us =
      static_cast<gint64>(std::max(1, hostcam::config_int("http", "idle-timeout-s", 30))) *
      G_USEC_PER_SEC;
  handler->request_timeout_us =
      static_cast<gint64>(std::max(1, hostcam::config_int("http", "request-timeout-s", 30))) *
      G_USEC_PER_SEC;
  handler->max_body_bytes = std::max(0, hostcam::config_int("http", "max-body-bytes", 64 * 1024));
  handler->header_limits.max_request_line = static_cast<gsize>(
      std::max(64, hostcam::config_int("http", "max-request-line-bytes", 8 * 1024)));
  // Not above libsoup's own limit, past which it would drop the connection.
  handler->header_limits.max_header_block = static_cast<gsize>(
      std::clamp(hostcam::config_int("http", "max-header-bytes", 64 * 1024), 256, 64 * 1024));
  g_signal_connect(handler->server, "request-started", G_CALLBACK(on_request_started), handler);
  g_signal_connect(handler->server, "request-finished", G_CALLBACK(on_request_done), handler);
  g_signal_connect(handler->server, "request-aborted", G_CALLBACK(on_request_done), handler);
  resume_accepting(handler);
  handler->sweep = g_timeout_add_seconds(1, sweep, handler);
  write_url_file(handler);
  return handler;
}

void ax_http_handler_free(AXHttpHandler* handler) {
  if (handler == nullptr) return;
  if (handler->sweep != 0) g_source_remove(handler->sweep);
  if (handler->accept_retry != 0) g_source_remove(handler->accept_retry);
  if (handler->accept_source != nullptr) {
    g_source_destroy(handler->accept_source);
    g_source_unref(handler->accept_source);
  }
  // libsoup closes the connections it serves (each then forgets itself
  // here); the rest it never had.
  if (handler->server != nullptr) soup_server_disconnect(handler->server);
  while (!handler->connections.empty()) forget(handler->connections.begin()->first);
  if (handler->server != nullptr) g_object_unref(handler->server);
  if (handler->listener != nullptr) {
    g_socket_close(handler->listener, nullptr);
    g_object_unref(handler->listener);
  }
  g_clear_object(&handler->local_address);
  g_clear_object(&handler->tls_certificate);
  delete handler;
}
