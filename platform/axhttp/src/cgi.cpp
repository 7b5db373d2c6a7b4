// Plain helpers of the host HTTP server (see cgi.h).
#include "axhttp-host/cgi.h"

#include <glib.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <fstream>

namespace axhttp {

namespace {

// The trailing set includes a carriage return because std::getline leaves one on each line of a
// file with CRLF ends; the last field of a digest entry would otherwise be 33 characters long and
// fail is_hex32.
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool is_hex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One percent-decoded piece; false on a bad escape or an encoded NUL.
bool decode_piece(const std::string& text, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c != '%') {
      out->push_back(c);
    } else {
      // The bound keeps both digits inside the text, and the second is looked up only after the
      // first proved valid. For "%41" the test is 2 < 3, and the digits give 4 * 16 + 1 = 65, the
      // letter A; "%4" is refused.
      int high = i + 2 < text.size() ? g_ascii_xdigit_value(text[i + 1]) : -1;
      int low = high >= 0 ? g_ascii_xdigit_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        *error = "a malformed %-escape";
        return false;
      }
      char byte = static_cast<char>(high * 16 + low);
      if (byte == '\0') {
        *error = "an encoded NUL";
        return false;
      }
      out->push_back(byte);
      i += 2;
    }
  }
  return true;
}

}  // namespace

bool decode_form(const std::string& text, std::vector<std::pair<std::string, std::string>>* pairs,
                 std::string* error) {
  pairs->clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string piece = text.substr(pos, amp - pos);
    pos = amp + 1;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string name, value;
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or value:
    // "a=1%262" gives one pair, a and "1&2". On failure, pairs still holds those decoded earlier.
    if (!decode_piece(piece.substr(0, eq), &name, error) ||
        !decode_piece(piece.substr(eq + 1), &value, error)) {
      return false;
    }
    pairs->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool parse_cgi_output(const std::string& output, CgiResponse* response, std::string* error) {
  *response = CgiResponse();
  size_t pos = 0;
  bool ended = false;
  while (pos < output.size()) {
    size_t newline = output.find('\n', pos);
    // A last line without its newline counts as cut off: ended stays false and the output is
    // refused below.
    if (newline == std::string::npos) break;
    std::string line = output.substr(pos, newline - pos);
    pos = newline + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      ended = true;
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      *error = "malformed header line \"" + line + "\"";
      return false;
    }
    std::string name = line.substr(0, colon);
    std::string value = trim(line.substr(colon + 1));
    if (g_ascii_strcasecmp(name.c_str(), "Status") == 0) {
      char* end = nullptr;
      long code = std::strtol(value.c_str(), &end, 10);
      // strtol leaves end at the start when it found no digits. For "404 Not Found" it gives 404
      // and leaves end at " Not Found", which is trimmed into the reason.
      if (end == value.c_str() || code < 100 || code > 599) {
        *error = "malformed status line \"" + line + "\"";
        return false;
      }
      response->status = static_cast<int>(code);
      response->reason = trim(end);
    } else if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      response->content_type = value;
    } else {
      response->headers.emplace_back(name, value);
    }
  }
  if (!ended) {
    *error = "response has no complete header block";
    return false;
  }
  response->body = output.substr(pos);
  return true;
}

bool parse_listen(const std::string& text, std::string* host, int* port) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    // The brackets keep an IPv6 address's own colons apart from the one before the port: in
    // "[::1]:8080" close is 4, so the host is "::1" and the port text starts at index 6.
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    *host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *host = "127.0.0.1";
      port_text = text;
    } else {
      *host = colon == 0 ? "127.0.0.1" : text.substr(0, colon);
      port_text = text.substr(colon + 1);
    }
  }
  if (*host == "localhost") *host = "127.0.0.1";
  if (port_text.empty()) return false;
  char* end = nullptr;
  long value = std::strtol(port_text.c_str(), &end, 10);
  // Port 0 is accepted. Text left after the digits, as in "80x", is refused, and a number too
  // large for long is clamped by strtol and so still fails the range test.
  if (*end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

// Gives the resolved path of a regular file below root, or an empty string for every refusal. root
// must itself be an absolute, resolved path without a trailing slash, because realpath results are
// compared with it as text.
std::string confine_path(const std::string& root, const std::string& rest) {
  // An encoded slash or NUL is refused outright (NULL from the unescape).
  char* decoded = g_uri_unescape_string(rest.c_str(), "/");
  if (decoded == nullptr) return "";
  std::string path = decoded;
  g_free(decoded);
  if (path.find('\\') != std::string::npos) return "";
  std::string joined = root;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    // The test runs on decoded segments, so "%2e%2e" is refused as well.
    if (segment == "..") return "";
    joined += "/" + segment;
  }
  char resolved[PATH_MAX];
  if (realpath(joined.c_str(), resolved) == nullptr) return "";
  std::string real = resolved;
  // realpath has followed symbolic links, so a link that leads out of root is caught here. The
  // added slash matters: with root "/srv/www", the path "/srv/www2/a" must not match.
  if (real != root && real.compare(0, root.size() + 1, root + "/") != 0) return "";
  if (g_file_test(real.c_str(), G_FILE_TEST_IS_DIR)) {
    std::string index = real + "/index.html";
    if (realpath(index.c_str(), resolved) == nullptr) return "";
    real = resolved;
    // index.html can be a symbolic link of its own, so its target needs the same check.
    if (real.compare(0, root.size() + 1, root + "/") != 0) return "";
  }
  if (!g_file_test(real.c_str(), G_FILE_TEST_IS_REGULAR)) return "";
  return real;
}

std::map<std::string, std::string> read_digest_file(const std::string& path,
                                                    const std::string& realm, int* rejected,
                                                    bool* readable) {
  std::map<std::string, std::string> users;
  *rejected = 0;
  std::ifstream in(path);
  *readable = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      ++*rejected;
      continue;
    }
    std::string user = line.substr(0, first);
    std::string line_realm = line.substr(first + 1, second - first - 1);
    std::string ha1 = line.substr(second + 1);
    if (user.empty() || !is_hex32(ha1)) {
      ++*rejected;
      continue;
    }
    // A well-formed entry of another realm is skipped without counting as rejected.
    if (line_realm != realm) continue;
    // DigestGuard hashes this text as part of the expected response, so its letter case changes
    // the result. A user listed twice keeps the later entry.
    gchar* lower = g_ascii_strdown(ha1.c_str(), -1);
    users[user] = lower;
    g_free(lower);
  }
  return users;
}

}  // namespace axhttp
