// An input stream in front of libsoup that counts each request's header
// block as it is read. libsoup drops a connection whose header block grows
// past its own limit without answering; this stream stops the input first
// (before libsoup sees the excess) and reports which limit was passed, so
// that the server can answer the client itself.
#pragma once

#include <gio/gio.h>

namespace axhttp {

struct HeaderLimits {
  gsize max_request_line = 8 * 1024;   // the request line, CRLF included
  gsize max_header_block = 64 * 1024;  // request line, headers and blank line
};

// Called once, from the read that passed a limit, with 414 (request line)
// or 431 (header block). The stream gives no more input after it.
using HeaderTripped = void (*)(gpointer user_data, guint status);

// A pollable input stream reading from `base` (which must be pollable).
GInputStream* header_guard_new(GInputStream* base, const HeaderLimits& limits,
                               HeaderTripped tripped, gpointer user_data);

// The next bytes begin a new request (after the previous one's headers).
void header_guard_next_request(GInputStream* guard);

// No more calls of the callback (its user data is going away).
void header_guard_detach(GInputStream* guard);

}  // namespace axhttp
