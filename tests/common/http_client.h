// A small HTTP client for tests (libsoup 3). It runs asynchronously on the
// default main context and iterates that context until the answer is in, so
// it works both against a server in another process and against a server on
// the test's own main loop.
#pragma once

#include <libsoup/soup.h>

#include <map>
#include <string>

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection failed or timed out)
  std::string reason;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;            // sent as application/x-www-form-urlencoded when not empty
  std::string user, password;  // answered to an authentication challenge when set
  int timeout_s = 20;
  bool follow_redirects = true;
  bool accept_any_certificate = false;  // HTTPS: take a self-signed certificate
};

inline HttpAnswer http_fetch(const HttpRequest& request) {
  struct State {
    bool done = false;
    GBytes* bytes = nullptr;
    const HttpRequest* request = nullptr;
    bool auth_tried = false;
  } state;
  state.request = &request;
  HttpAnswer answer;
  SoupSession* session = soup_session_new_with_options("timeout", request.timeout_s, nullptr);
  SoupMessage* msg = soup_message_new(request.method.c_str(), request.url.c_str());
  if (msg == nullptr) {
    g_object_unref(session);
    return answer;
  }
  if (!request.follow_redirects) soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  if (request.accept_any_certificate) {
    g_signal_connect(msg, "accept-certificate",
                     G_CALLBACK(+[](SoupMessage*, GTlsCertificate*, GTlsCertificateFlags,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  if (!request.body.empty()) {
    GBytes* body = g_bytes_new(request.body.data(), request.body.size());
    soup_message_set_request_body_from_bytes(msg, "application/x-www-form-urlencoded", body);
    g_bytes_unref(body);
  }
  g_signal_connect(
      msg, "authenticate", G_CALLBACK(+[](SoupMessage*, SoupAuth* auth, gboolean, gpointer data) {
        State* s = static_cast<State*>(data);
        if (s->request->user.empty() || s->auth_tried) return FALSE;
        s->auth_tried = true;
        soup_auth_authenticate(auth, s->request->user.c_str(), s->request->password.c_str());
        return FALSE;
      }),
      &state);
  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        State* s = static_cast<State*>(data);
        s->bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  if (state.bytes != nullptr) {
    answer.status = static_cast<int>(soup_message_get_status(msg));
    const char* reason = soup_message_get_reason_phrase(msg);
    answer.reason = reason != nullptr ? reason : "";
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(state.bytes, &size));
    answer.body.assign(data != nullptr ? data : "", size);
    SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    answer.content_type = type != nullptr ? type : "";
    SoupMessageHeadersIter iter;
    const char *name, *value;
    soup_message_headers_iter_init(&iter, headers);
    while (soup_message_headers_iter_next(&iter, &name, &value)) answer.headers[name] = value;
    g_bytes_unref(state.bytes);
  }
  g_object_unref(msg);
  g_object_unref(session);
  return answer;
}

inline HttpAnswer http_get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return http_fetch(request);
}
