/*
 * Implements a GIO filter stream that passes the base stream's bytes through while counting them
 * against two header limits. The blocking and the nonblocking read both fetch from the base first
 * and then hand the bytes to one shared counter, which follows line ends to find where the header
 * block stops. Passing a limit stores a status in the stream, tells the callback and shuts off
 * further reads. Counting pauses after the blank line, and the owner must announce the next
 * request to start it again.
 */
#include "header_guard.h"

namespace {

struct HeaderGuard {
  GFilterInputStream parent;
  axhttp::HeaderLimits limits;
  axhttp::HeaderTripped tripped;
  gpointer user_data;
  bool in_headers;       // counting a header block
  bool in_request_line;  // no line of the block ended yet
  gsize block_bytes;
  gsize line_bytes;
  char last;     // the byte before, to tell an empty line
  guint status;  // 414 or 431 once a limit was passed; no input after it
};

struct HeaderGuardClass {
  GFilterInputStreamClass parent_class;
};

GType header_guard_get_type();
void header_guard_pollable_init(GPollableInputStreamInterface* iface);

#define HEADER_GUARD(o) (G_TYPE_CHECK_INSTANCE_CAST((o), header_guard_get_type(), HeaderGuard))

G_DEFINE_TYPE_WITH_CODE(HeaderGuard, header_guard, G_TYPE_FILTER_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              header_guard_pollable_init))

void header_guard_init(HeaderGuard* self) {
  // GObject zero-fills a new instance, so only the fields that start out nonzero are set here.
  self->in_headers = true;
  self->in_request_line = true;
}

GInputStream* base_of(HeaderGuard* self) {
  return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(self));
}

// Counts the bytes just read; false when they pass a limit (the callback
// has been told).
bool account(HeaderGuard* self, const char* data, gssize n) {
  for (gssize i = 0; i < n && self->in_headers; ++i) {
    ++self->block_bytes;
    ++self->line_bytes;
    // With a limit of 8192, byte 8192 of the request line still passes and byte 8193 gives 414,
    // even if it is the newline. This test comes first, so 414 wins when both limits are passed at
    // once.
    if (self->in_request_line && self->line_bytes > self->limits.max_request_line) {
      self->status = 414;
    } else if (self->block_bytes > self->limits.max_header_block) {
      self->status = 431;
    }
    if (self->status != 0) {
      if (self->tripped != nullptr) self->tripped(self->user_data, self->status);
      return false;
    }
    if (data[i] == '\n') {
      // An empty line is a bare newline, or a carriage return and a newline. Before the request
      // line it does not end the block, but its bytes still count towards block_bytes.
      bool empty = self->line_bytes == 1 || (self->line_bytes == 2 && self->last == '\r');
      if (empty && !self->in_request_line) {
        self->in_headers = false;  // the block ended: the body (or the next request) follows
      } else if (!empty) {
        self->in_request_line = false;
      }
      self->line_bytes = 0;
    }
    self->last = data[i];
  }
  return true;
}

gssize header_guard_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                         GError** error) {
  HeaderGuard* self = HEADER_GUARD(stream);
  if (self->status == 0) {
    gssize n = g_input_stream_read(base_of(self), buffer, count, cancellable, error);
    // When the count fails, control falls through to the error, so the caller gets -1 instead of
    // the length of the data that passed the limit.
    if (n <= 0 || account(self, static_cast<const char*>(buffer), n)) return n;
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "request header over the limit");
  return -1;
}

gboolean header_guard_can_poll(GPollableInputStream* stream) {
  return g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base_of(HEADER_GUARD(stream))));
}

gboolean header_guard_is_readable(GPollableInputStream* stream) {
  HeaderGuard* self = HEADER_GUARD(stream);
  return self->status == 0 &&
         g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(self)));
}

GSource* header_guard_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  HeaderGuard* self = HEADER_GUARD(stream);
  // Once a limit is passed the stream never becomes readable again: the
  // server answers on the connection beneath and closes it.
  if (self->status != 0) return g_pollable_source_new(G_OBJECT(stream));
  GSource* base =
      g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(base_of(self)), cancellable);
  // The wrapping source holds its own reference to the base's source, hence the unref below, and
  // its callback is given this stream instead of the base.
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gssize header_guard_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                     GError** error) {
  HeaderGuard* self = HEADER_GUARD(stream);
  if (self->status == 0) {
    gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(base_of(self)),
                                                        buffer, count, nullptr, error);
    if (n <= 0 || account(self, static_cast<const char*>(buffer), n)) return n;
  }
  // Would-block, unlike the failure of the blocking read, makes a polling caller wait, and the
  // source created after a trip stays silent.
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "request header over the limit");
  return -1;
}

void header_guard_class_init(HeaderGuardClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = header_guard_read;
}

void header_guard_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = header_guard_can_poll;
  iface->is_readable = header_guard_is_readable;
  iface->create_source = header_guard_create_source;
  iface->read_nonblocking = header_guard_read_nonblocking;
}

}  // namespace

namespace axhttp {

GInputStream* header_guard_new(GInputStream* base, const HeaderLimits& limits,
                               HeaderTripped tripped, gpointer user_data) {
  HeaderGuard* self =
      HEADER_GUARD(g_object_new(header_guard_get_type(), "base-stream", base, nullptr));
  // The limits must be in place before the first read: while they are zero, the first byte would
  // already trip the guard.
  self->limits = limits;
  self->tripped = tripped;
  self->user_data = user_data;
  return G_INPUT_STREAM(self);
}

void header_guard_next_request(GInputStream* guard) {
  HeaderGuard* self = HEADER_GUARD(guard);
  // While a block is still being counted the call changes nothing, so it cannot reset a count
  // halfway or reopen a tripped stream.
  if (self->in_headers) return;
  self->in_headers = true;
  self->in_request_line = true;
  self->block_bytes = 0;
  self->line_bytes = 0;
}

void header_guard_detach(GInputStream* guard) {
  // Only the callback goes; the limits still apply, and passing one still stops the input.
  HEADER_GUARD(guard)->tripped = nullptr;
}

}  // namespace axhttp
