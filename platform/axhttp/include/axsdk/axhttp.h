// Host camera: HTTP request handler registration. An application registers
// one callback; every request to one of its package's HTTP endpoints is
// delivered to it on the default GLib main context, with the request's
// decoded query (GET) and form (POST) parameters. What the callback writes to
// the output stream is the response in CGI form: header lines ("Status: ...",
// "Content-Type: ...", others), an empty line, then the body.
#pragma once

#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

typedef struct _AXHttpHandler AXHttpHandler;

typedef void (*AXHttpRequestCallback)(const gchar* path, const gchar* method, const gchar* query,
                                      GHashTable* params, GOutputStream* output_stream,
                                      gpointer user_data);

AXHttpHandler* ax_http_handler_new(AXHttpRequestCallback callback, gpointer user_data);
void ax_http_handler_free(AXHttpHandler* handler);

G_END_DECLS
