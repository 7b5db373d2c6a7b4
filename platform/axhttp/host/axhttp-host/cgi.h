// Plain helpers of the host HTTP server, kept apart from the libsoup glue so
// that they are easy to test: the CGI response parser, the listen address
// parser, the confinement of static-file paths and the digest file reader.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace axhttp {

// A CGI-style response split into HTTP status, headers and body.
struct CgiResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order written
  std::string body;
};

// Parses `output` (header lines, an empty line, the body; lines end in "\r\n"
// or "\n"). False, with `error` set, when there is no complete header block,
// a header line has no name or the status line is not a number from 100 to 599.
bool parse_cgi_output(const std::string& output, CgiResponse* response, std::string* error);

// Decodes an application/x-www-form-urlencoded text (a URL's query or a form
// body) into name/value pairs in their order: pairs split on '&', the name
// ending at the first '=', '+' a space, %XX one byte. A piece without '=' is
// skipped. False, with `error` set, on an escape that is not two hexadecimal
// digits or an encoded NUL (C strings would cut the value there).
bool decode_form(const std::string& text, std::vector<std::pair<std::string, std::string>>* pairs,
                 std::string* error);

// "host:port", "[v6]:port" or ":port"/"port" (loopback). False when malformed.
bool parse_listen(const std::string& text, std::string* host, int* port);

// Maps a request path below the folder's URL prefix onto a file inside
// `root` (a canonical directory). `rest` is the still percent-encoded part of
// the path after the prefix. Returns the file's real path, or "" when the path
// is malformed, names something outside `root` (dot segments, encoded
// slashes, symbolic links leading out) or does not exist. A directory maps
// to its index.html.
std::string confine_path(const std::string& root, const std::string& rest);

// Reads an htdigest-style file: one "user:realm:HA1" per line, HA1 being 32
// hexadecimal digits (MD5 of "user:realm:password"). Only lines of `realm` are
// kept; anything else (a clear password, a malformed line) is skipped and
// counted in `rejected`. Returns user -> HA1 (lower case).
std::map<std::string, std::string> read_digest_file(const std::string& path,
                                                    const std::string& realm, int* rejected,
                                                    bool* readable);

}  // namespace axhttp
