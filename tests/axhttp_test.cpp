// The host HTTP server: endpoint forwarding with decoded parameters, CGI
// header lines turned into the HTTP response, the package's static files kept
// inside html/, digest authentication beyond loopback, and what keeps the
// server from being worn down: descriptors, timeouts, the connection cap,
// early refusals of large bodies, HTTPS.
#include <arpa/inet.h>
#include <axsdk/axhttp.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "axhttp-host/cgi.h"
#include "axhttp-host/digest.h"
#include "host_fixture.h"
#include "http_client.h"
#include "wait.h"

namespace {

const char kApp[] = "http_test_app";

struct Seen {
  int calls = 0;
  std::string path, method, query;
  std::map<std::string, std::string> params;
  std::string output = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\nhello";
};

void record(const gchar* path, const gchar* method, const gchar* query, GHashTable* params,
            GOutputStream* stream, gpointer user_data) {
  Seen* seen = static_cast<Seen*>(user_data);
  ++seen->calls;
  seen->path = path;
  seen->method = method;
  seen->query = query != nullptr ? query : "";
  seen->params.clear();
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, params);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    seen->params[static_cast<char*>(key)] = static_cast<char*>(value);
  }
  g_output_stream_write_all(stream, seen->output.data(), seen->output.size(), nullptr, nullptr,
                            nullptr);
}

class AxHttpTest : public ::testing::Test {
 protected:
  // A package with a manifest and a web folder in a packages dir of our own.
  void SetUp() override {
    packages_ = camera_.dir + "/packages";
    std::string package = packages_ + "/" + kApp;
    g_mkdir_with_parents((package + "/html/sub").c_str(), 0755);
    std::ofstream(package + "/manifest.json")
        << R"({"application": "x", "httpEndpoints": [{"name": "control.cgi"}]})";
    std::ofstream(package + "/html/index.html") << "<html>page</html>";
    std::ofstream(package + "/html/sub/app.js") << "let a = 1;";
    std::ofstream(package + "/secret.txt") << "outside";
    ASSERT_EQ(symlink((package + "/secret.txt").c_str(), (package + "/html/link.txt").c_str()), 0);
  }
  void TearDown() override { ax_http_handler_free(handler_); }

  void start(const std::string& http = "listen=127.0.0.1:0") {
    hostcam::packages_dir_override(packages_);
    camera_.write_conf("[http]\napp=" + std::string(kApp) + "\n" + http);
    handler_ = ax_http_handler_new(record, &seen_);
    ASSERT_NE(handler_, nullptr);
  }
  std::string base() {
    gchar* text = nullptr;
    if (!g_file_get_contents(hostcam::state_path("http-url").c_str(), &text, nullptr, nullptr)) {
      return "";
    }
    std::string url = g_strstrip(text);
    g_free(text);
    return url;
  }
  std::string endpoint() { return base() + "/local/" + kApp + "/control.cgi"; }

  HostCamera camera_;
  std::string packages_;
  Seen seen_;
  AXHttpHandler* handler_ = nullptr;
};

TEST_F(AxHttpTest, ForwardsQueryAndFormParametersToTheCallback) {
  start();
  ASSERT_EQ(base().rfind("http://127.0.0.1:", 0), 0u) << base();
  HttpAnswer answer = http_get(endpoint() + "?action=get%20x&n=5");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_EQ(seen_.method, "GET");
  EXPECT_EQ(seen_.path, std::string("/local/") + kApp + "/control.cgi");
  EXPECT_EQ(seen_.query, "action=get%20x&n=5");
  EXPECT_EQ(seen_.params, (std::map<std::string, std::string>{{"action", "get x"}, {"n", "5"}}));

  HttpRequest post;
  post.method = "POST";
  post.url = endpoint() + "?a=1";
  post.body = "action=set&XR=12%2E5&b=x+y";
  answer = http_fetch(post);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.params, (std::map<std::string, std::string>{
                              {"a", "1"}, {"action", "set"}, {"XR", "12.5"}, {"b", "x y"}}));
}

TEST_F(AxHttpTest, CgiHeaderLinesBecomeStatusAndHeaders) {
  start();
  struct Case {
    std::string output;
    int status;
    std::string body;
  } cases[] = {
      {"Content-Type: text/plain\r\nStatus: 400 Bad Request\r\nX-Why: test\r\n\r\nbad key", 400,
       "bad key"},
      {"Status: 200 OK\n\n", 200, ""},
      {"Content-Type: application/json\r\n\r\n{}", 200, "{}"},
      {"no header block at all", 500, "malformed application response"},
      {"", 500, "malformed application response"},
      {"Status: banana\r\n\r\n", 500, "malformed application response"},
  };
  for (const Case& c : cases) {
    seen_.output = c.output;
    HttpAnswer answer = http_get(endpoint());
    EXPECT_EQ(answer.status, c.status) << c.output;
    EXPECT_EQ(answer.body, c.body) << c.output;
  }
  seen_.output = "Content-Type: text/plain\r\nStatus: 400 Bad Request\r\nX-Why: test\r\n\r\nx";
  HttpAnswer answer = http_get(endpoint());
  EXPECT_EQ(answer.reason, "Bad Request");
  EXPECT_EQ(answer.headers["X-Why"], "test");
}

TEST_F(AxHttpTest, ServesTheWebFolderAndNothingOutsideIt) {
  start();
  std::string prefix = base() + "/local/" + kApp;
  HttpAnswer page = http_get(prefix + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>page</html>");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(http_get(prefix + "/sub/app.js").body, "let a = 1;");
  // The folder without its slash redirects to the folder, so that the page's
  // relative links resolve inside it.
  HttpRequest bare;
  bare.url = prefix;
  bare.follow_redirects = false;
  HttpAnswer moved = http_fetch(bare);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["Location"], prefix + "/");
  EXPECT_EQ(http_get(prefix).body, "<html>page</html>");
  const char* outside[] = {
      "/../"
      "secret.txt",
      "/%2e%2e/secret.txt",
      "/sub/%2E%2E/../secret.txt",
      "/..%2fsecret.txt",
      "/link.txt",
      "/missing.html",
      "/sub%5c..%5c..%5csecret.txt"};
  for (const char* path : outside) {
    HttpAnswer answer = http_get(prefix + path);
    EXPECT_NE(answer.status, 200) << path;
    EXPECT_EQ(answer.body.find("outside"), std::string::npos) << path;
  }
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(AxHttpTest, SnapshotIsAJpegOfTheCurrentPicture) {
  start("listen=127.0.0.1:0\n[video]\nsource=scene:" SDM_SOURCE_DIR
        "/platform/vdo/scenes/two-people.ini");
  HttpAnswer answer = http_get(base() + "/camera/snapshot.jpg");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "image/jpeg");
  ASSERT_GT(answer.body.size(), 1000u);
  EXPECT_EQ(answer.body.substr(0, 2), "\xFF\xD8");
}

TEST_F(AxHttpTest, SnapshotWithoutVideoIsUnavailable) {
  start("listen=127.0.0.1:0\n[video]\nsource=scene:/nonexistent/scene.ini");
  EXPECT_EQ(http_get(base() + "/camera/snapshot.jpg").status, 503);
}

TEST_F(AxHttpTest, BeyondLoopbackDigestAuthenticationIsRequired) {
  // HA1 = MD5("viewer:cam:secret").
  gchar* ha1 = g_compute_checksum_for_string(G_CHECKSUM_MD5, "viewer:cam:secret", -1);
  std::string digests = camera_.dir + "/digests";
  std::ofstream(digests) << "clear:cam:password\nviewer:cam:" << ha1 << "\n";
  g_free(ha1);
  start("listen=0.0.0.0:0\nrealm=cam\ndigest-file=" + digests);
  std::string url = endpoint();
  url.replace(url.find("0.0.0.0"), 7, "127.0.0.1");
  EXPECT_EQ(http_get(url).status, 401);
  HttpRequest request;
  request.url = url;
  request.user = "viewer";
  request.password = "wrong";
  EXPECT_EQ(http_fetch(request).status, 401);
  request.user = "clear";
  request.password = "password";
  EXPECT_EQ(http_fetch(request).status, 401);
  request.user = "viewer";
  request.password = "secret";
  HttpAnswer answer = http_fetch(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");
  EXPECT_EQ(seen_.calls, 1);
}

TEST_F(AxHttpTest, BeyondLoopbackWithoutDigestsItDoesNotListen) {
  start("listen=0.0.0.0:0");
  EXPECT_EQ(base(), "");
}

// The server's diagnostics are system log lines (test capture and
// <state-dir>/system.log): a port that is taken says why nothing listens.
TEST_F(AxHttpTest, APortInUseIsReportedInTheSystemLog) {
  g_autoptr(GSocket) taken =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  ASSERT_NE(taken, nullptr);
  g_autoptr(GSocketAddress) any = g_inet_socket_address_new_from_string("127.0.0.1", 0);
  ASSERT_TRUE(g_socket_bind(taken, any, FALSE, nullptr));
  ASSERT_TRUE(g_socket_listen(taken, nullptr));
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(taken, nullptr);
  ASSERT_NE(bound, nullptr);
  std::string listen =
      "127.0.0.1:" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)));

  hostcam::log_capture_begin();
  start("listen=" + listen);
  auto lines = hostcam::log_capture_end();
  EXPECT_EQ(base(), "");
  const std::string expected = "axhttp: cannot listen on " + listen + ": ";
  int found = 0;
  for (const auto& line : lines) {
    if (line.message.rfind(expected, 0) == 0) {
      ++found;
      EXPECT_EQ(line.priority, LOG_WARNING) << line.message;
    }
  }
  EXPECT_EQ(found, 1);
  std::ifstream log(hostcam::state_path("system.log"));
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("WARNING"), std::string::npos) << text;
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(AxHttpHelpers, ParsesListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {{"127.0.0.1:8080", true, "127.0.0.1", 8080},
               {"[::1]:0", true, "::1", 0},
               {":9000", true, "127.0.0.1", 9000},
               {"localhost:1", true, "127.0.0.1", 1},
               {"0.0.0.0:70000", false, "", 0},
               {"1.2.3.4:", false, "", 0},
               {"[::1]80", false, "", 0}};
  for (const Case& c : cases) {
    std::string host;
    int port = -1;
    EXPECT_EQ(axhttp::parse_listen(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Raw connections to the server on this process's main loop, to see what
// happens to descriptors, timeouts and early answers.

int descriptor_count() {
  int n = 0;
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (dir != nullptr && g_dir_read_name(dir) != nullptr) ++n;
  if (dir != nullptr) g_dir_close(dir);
  return n - 1;  // the directory's own
}

// The open sockets of this process (other descriptors, such as those a TLS
// library opens on first use, do not count).
int socket_count() {
  int n = 0;
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (const gchar* name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
    gchar* link = g_file_read_link((std::string("/proc/self/fd/") + name).c_str(), nullptr);
    if (link != nullptr && g_str_has_prefix(link, "socket:")) ++n;
    g_free(link);
  }
  if (dir != nullptr) g_dir_close(dir);
  return n;
}

int port_of(const std::string& url) {
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

// A client socket on loopback, non-blocking, from `source` (another
// loopback address stands for a second client machine); -1 when none can
// be made.
int raw_connect(int port, uint32_t source = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  if (source != INADDR_LOOPBACK && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void raw_send(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      g_main_context_iteration(nullptr, FALSE);
    } else {
      return;
    }
  }
}

// Whether a response is complete: headers and Content-Length bytes of body.
bool complete_response(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  size_t at = text.find("Content-Length: ");
  if (at != std::string::npos && at < end)
    length = std::strtoul(text.c_str() + at + 16, nullptr, 10);
  return text.size() >= end + 4 + length;
}

// Reads what arrives, running the main loop, until a response is complete
// (when `one_response`), the server closes (`*closed`), or `seconds` pass.
std::string raw_read(int fd, double seconds, bool* closed, bool one_response = true) {
  std::string text;
  *closed = false;
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (g_get_monotonic_time() < end) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      if (one_response && complete_response(text)) break;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      *closed = true;
      break;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return text;
}

void run_loop_for(double seconds) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

// Runs the default main context until `done` holds (true) or a deadline far
// beyond what it takes on a quiet machine passes (false).
template <typename Done>
bool run_loop_until(Done done) {
  auto end = sdm_test::deadline_in(sdm_test::kPatience);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// How long a read that waits for the server's close or answer may take
// before the test gives up on it.
const double kReadPatience = sdm_test::kPatience * sdm_test::time_factor();

std::string get_request(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

class AxHttpConnections : public AxHttpTest {
 protected:
  std::string path() const { return std::string("/local/") + kApp + "/control.cgi?action=x"; }
};

// However the client leaves (after answers on a kept-alive connection,
// before its first byte, in the middle of a request), its descriptor is
// closed here as well: the count stays flat over hundreds of connections.
TEST_F(AxHttpConnections, ClientsThatCloseLeaveNoDescriptorBehind) {
  start();
  int port = port_of(base());
  bool closed = false;
  int fd = raw_connect(port);
  raw_send(fd, get_request(path()));
  ASSERT_NE(raw_read(fd, kReadPatience, &closed).find("hello"), std::string::npos);
  close(fd);
  run_loop_for(0.2);
  int before = descriptor_count();
  struct Case {
    const char* name;
    std::string sent;
    int answers;
  } cases[] = {
      {"after two answers", get_request(path()), 2},
      {"before the first byte", "", 0},
      {"in the middle of the headers", "GET / HTTP/1.1\r\nHost: 12", 0},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 150; ++i) {
      fd = raw_connect(port);
      ASSERT_GE(fd, 0);
      for (int a = 0; a < c.answers; ++a) {
        raw_send(fd, c.sent);
        ASSERT_NE(raw_read(fd, kReadPatience, &closed).find("hello"), std::string::npos) << c.name;
      }
      if (c.answers == 0) raw_send(fd, c.sent);
      run_loop_for(0.002);
      close(fd);
    }
    EXPECT_TRUE(run_loop_until([&] { return descriptor_count() <= before; }))
        << c.name << ": " << descriptor_count() << " descriptors, " << before << " before";
  }
}

// A connection that sends nothing, one idle after its answer and one that
// never finishes its request are closed after their timeouts.
TEST_F(AxHttpConnections, IdleAndHalfSentConnectionsAreClosedAfterTheirTimeouts) {
  start("listen=127.0.0.1:0\nidle-timeout-s=1\nrequest-timeout-s=2");
  int port = port_of(base());
  const char* sends[] = {"", "answered", "GET / HTTP/1.1\r\nHost: 1"};
  for (const char* send_text : sends) {
    SCOPED_TRACE(send_text);
    int fd = raw_connect(port);
    bool closed = false;
    if (std::string(send_text) == "answered") {
      raw_send(fd, get_request(path()));
      ASSERT_NE(raw_read(fd, kReadPatience, &closed).find("hello"), std::string::npos);
    } else {
      raw_send(fd, send_text);
    }
    raw_read(fd, 0.5, &closed, false);
    EXPECT_FALSE(closed) << "closed too soon";
    raw_read(fd, kReadPatience, &closed, false);
    EXPECT_TRUE(closed);
    close(fd);
  }
}

// Beyond [http] max-connections, while every connection is busy with a
// request, new connections are closed at once; once one closes, the next is
// served.
TEST_F(AxHttpConnections, ConnectionsBeyondTheCapAreClosed) {
  start("listen=127.0.0.1:0\nmax-connections=3");
  int port = port_of(base());
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(raw_connect(port));
    raw_send(held.back(), "GET " + path() + " HTTP/1.1\r\n");
  }
  bool closed = false;
  raw_read(held[0], 0.3, &closed, false);
  int extra = raw_connect(port);
  raw_read(extra, kReadPatience, &closed, false);
  EXPECT_TRUE(closed) << "a fourth connection was kept";
  close(extra);
  raw_send(held[2], "Host: 127.0.0.1\r\n\r\n");
  EXPECT_NE(raw_read(held[2], kReadPatience, &closed).find("hello"), std::string::npos);
  // Once the server has seen the close, the next connection is served.
  close(held[0]);
  std::string answer;
  EXPECT_TRUE(run_loop_until([&] {
    int next = raw_connect(port);
    raw_send(next, get_request(path()));
    answer = raw_read(next, kReadPatience, &closed);
    close(next);
    return answer.find("hello") != std::string::npos;
  })) << answer;
  close(held[1]);
  close(held[2]);
}

// One address cannot shut out the others: it holds at most
// max-connections-per-address, and at a cap its oldest connections that
// wait for it (no byte yet, or idle) are closed to make room; busy ones
// beyond its share are refused.
TEST_F(AxHttpConnections, OneAddressCannotTakeEverySlot) {
  const uint32_t kOtherClient = 0x7f000002;  // 127.0.0.2
  start("listen=127.0.0.1:0\nmax-connections=6\nmax-connections-per-address=3");
  int port = port_of(base());
  int probe = raw_connect(port, kOtherClient);
  if (probe < 0) GTEST_SKIP() << "no second loopback address";
  close(probe);
  // The server runs on this thread's main loop: running it until nothing is
  // left to do lets it handle all that the kernel has delivered so far.
  auto settle = [] {
    for (int quiet = 0; quiet < 3;)
      quiet = g_main_context_iteration(nullptr, FALSE) ? 0 : quiet + 1;
  };
  auto closed_by_server = [](int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  // The hog opens twice its share and sends nothing: its oldest go first.
  std::vector<int> hog;
  for (int i = 0; i < 6; ++i) {
    hog.push_back(raw_connect(port, kOtherClient));
    settle();
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(closed_by_server(hog[i]), i < 3) << "hog " << i;
  // Busy hog connections beyond its share are refused, the others served.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(raw_connect(port, kOtherClient));
    settle();
    raw_send(busy.back(), "GET " + path() + " HTTP/1.1\r\n");
    settle();
  }
  bool closed = false;
  int extra = raw_connect(port, kOtherClient);
  raw_read(extra, kReadPatience, &closed, false);
  EXPECT_TRUE(closed) << "the hog got a fourth connection";
  close(extra);
  for (int i = 0; i < 10; ++i) {
    int fd = raw_connect(port);
    raw_send(fd, get_request(path()));
    EXPECT_NE(raw_read(fd, kReadPatience, &closed).find("hello"), std::string::npos) << i;
    close(fd);
  }
  for (int fd : hog) close(fd);
  for (int fd : busy) close(fd);
}

// When descriptors run out the server stops accepting for a moment, and
// serves again once they are free.
TEST_F(AxHttpConnections, AcceptsAgainOnceDescriptorsAreFree) {
  start();
  int port = port_of(base());
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = static_cast<rlim_t>(descriptor_count() + 12);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    int fd = raw_connect(port);
    if (fd < 0) break;
    clients.push_back(fd);
    run_loop_for(0.01);
  }
  run_loop_for(0.5);  // accepts fail now: out of descriptors
  for (int fd : clients) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  run_loop_for(0.5);
  bool closed = false;
  int fd = raw_connect(port);
  ASSERT_GE(fd, 0);
  raw_send(fd, get_request(path()));
  EXPECT_NE(raw_read(fd, kReadPatience, &closed).find("hello"), std::string::npos);
  close(fd);
}

// The query and a form body are decoded the same strict way: a malformed
// escape or an encoded NUL is a 400 and never reaches the application,
// instead of being dropped (defaults answering) or cutting the value short.
TEST_F(AxHttpConnections, MalformedEscapesAndEncodedNulsAre400ForGetAndPost) {
  start();
  int port = port_of(base());
  std::string at = std::string("/local/") + kApp + "/control.cgi";
  auto post = [&](const std::string& body) {
    return "POST " + at +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded" +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {get_request(at + "?action=x&from=%ZZ"), 400},
      {get_request(at + "?from=1700000000%00junk"), 400},
      {get_request(at + "?bucket=hour%00x"), 400},
      {get_request(at + "?limit=5%4"), 400},
      {post("action=x&from=%ZZ"), 400},
      {post("action=set&X1=1%00junk"), 400},
      {post("action=x&limit=%"), 400},
      {post("action=x&a=%41+b"), 200},
  };
  for (const Case& c : cases) {
    int fd = raw_connect(port);
    raw_send(fd, c.request);
    bool closed = false;
    std::string answer = raw_read(fd, kReadPatience, &closed);
    close(fd);
    EXPECT_EQ(answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0, c.status) << c.request << "\n"
                                                                                << answer;
  }
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_EQ(seen_.params["a"], "A b");
}

// ---------------------------------------------------------------------------
// Digest authentication, early refusals and methods, beyond loopback.

class AxHttpDigest : public AxHttpTest {
 protected:
  void start_with_digest(const std::string& more = "") {
    gchar* ha1 = g_compute_checksum_for_string(G_CHECKSUM_MD5, "viewer:cam:secret", -1);
    std::string digests = camera_.dir + "/digests";
    std::ofstream(digests) << "viewer:cam:" << ha1 << "\n";
    g_free(ha1);
    start("listen=0.0.0.0:0\nrealm=cam\ndigest-file=" + digests + "\n" + more);
    port_ = port_of(base());
  }

  // One request on a fresh connection; the whole answer.
  std::string exchange(const std::string& request, double seconds = kReadPatience) {
    int fd = raw_connect(port_);
    raw_send(fd, request);
    bool closed = false;
    std::string answer = raw_read(fd, seconds, &closed);
    close(fd);
    return answer;
  }

  // A nonce of a fresh challenge.
  std::string nonce() {
    std::string answer = exchange(get_request("/"));
    size_t at = answer.find("nonce=\"");
    if (at == std::string::npos) return "";
    return answer.substr(at + 7, answer.find('"', at + 7) - at - 7);
  }

  static std::string md5(const std::string& text) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
    std::string out = hex;
    g_free(hex);
    return out;
  }

  // A request with an Authorization header answering `nonce` with counter
  // `nc` for `uri` (the digest's uri, which should be the request's).
  std::string signed_request(const std::string& nonce, const std::string& nc,
                             const std::string& password, const std::string& uri,
                             const std::string& request_uri = "") {
    std::string ha1 = md5("viewer:cam:" + password);
    std::string ha2 = md5("GET:" + uri);
    std::string response = md5(ha1 + ":" + nonce + ":" + nc + ":abcdef:auth:" + ha2);
    return get_request(request_uri.empty() ? uri : request_uri,
                       "Authorization: Digest username=\"viewer\", realm=\"cam\", nonce=\"" +
                           nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" + nc +
                           ", cnonce=\"abcdef\", response=\"" + response + "\"\r\n");
  }

  static int status_of(const std::string& answer) {
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  }

  int port_ = 0;
};

// A captured request cannot be replayed, a nonce this server did not issue
// is refused, and so is a digest for another request; wrong passwords are
// answered after a growing delay.
TEST_F(AxHttpDigest, RefusesReplaysForgedNoncesAndOtherTargets) {
  start_with_digest();
  std::string uri = std::string("/local/") + kApp + "/control.cgi?action=x";
  std::string n = nonce();
  ASSERT_FALSE(n.empty());
  std::string first = signed_request(n, "00000001", "secret", uri);
  EXPECT_EQ(status_of(exchange(first)), 200);
  EXPECT_EQ(seen_.calls, 1);
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"replayed", first, 401},
      {"counter not increased", signed_request(n, "00000001", "secret", uri), 401},
      {"next counter", signed_request(n, "00000002", "secret", uri), 200},
      {"forged nonce", signed_request("12345.1." + std::string(32, 'a'), "00000001", "secret", uri),
       401},
      {"made-up nonce", signed_request("abc", "00000001", "secret", uri), 401},
      {"tampered nonce",
       signed_request(n.substr(0, n.size() - 1) + (n.back() == 'a' ? "b" : "a"), "00000003",
                      "secret", uri),
       401},
      {"another target", signed_request(n, "00000004", "secret", uri, uri + "&more=1"), 401},
      {"no credentials", get_request(uri), 401},
  };
  for (const Case& c : cases) {
    std::string answer = exchange(c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer;
    if (c.status == 401) {
      EXPECT_NE(answer.find("WWW-Authenticate: Digest"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(seen_.calls, 2);
  // A right answer clears the delays the refusals above built up.
  EXPECT_EQ(status_of(exchange(signed_request(n, "00000005", "secret", uri))), 200);

  // Wrong passwords: each refusal comes later than the one before.
  n = nonce();
  gint64 previous = 0;
  for (int i = 1; i <= 3; ++i) {
    gint64 begin = g_get_monotonic_time();
    std::string nc = "0000000" + std::to_string(i);
    EXPECT_EQ(status_of(exchange(signed_request(n, nc, "guess", uri))), 401);
    gint64 took = g_get_monotonic_time() - begin;
    EXPECT_GE(took, 200000 * (1 << (i - 1))) << "attempt " << i;
    EXPECT_GT(took, previous);
    previous = took;
  }
  // The delay holds back only that answer: the server answers others meanwhile.
  int slow = raw_connect(port_);
  raw_send(slow, signed_request(n, "00000004", "guess", uri));
  run_loop_for(0.05);
  EXPECT_EQ(status_of(exchange(get_request(uri))), 401);
  bool closed = false;
  std::string early = raw_read(slow, 0.001, &closed);
  EXPECT_EQ(early, "") << "the delayed answer came before the other one";
  EXPECT_EQ(status_of(raw_read(slow, kReadPatience, &closed)), 401);
  close(slow);
  // The right password still works and resets the delay.
  EXPECT_EQ(status_of(exchange(signed_request(n, "00000005", "secret", uri))), 200);
}

// The wrong-password delay holds for the address, not the connection: while
// one refusal is held back, more connections from the same address get 429
// at once, their credentials unchecked (a right one too), so parallel
// connections buy no extra guesses.
TEST_F(AxHttpDigest, WrongPasswordDelayHoldsForTheWholeAddress) {
  start_with_digest();
  std::string uri = std::string("/local/") + kApp + "/control.cgi?action=x";
  std::string n = nonce();
  ASSERT_FALSE(n.empty());
  // Three refusals make the next one wait two seconds.
  for (const char* nc : {"00000001", "00000002", "00000003"}) {
    EXPECT_EQ(status_of(exchange(signed_request(n, nc, "guess", uri))), 401);
  }
  int slow = raw_connect(port_);
  raw_send(slow, signed_request(n, "00000004", "guess", uri));
  // The server (on this thread's main loop) takes that request in first.
  for (int quiet = 0; quiet < 3;) quiet = g_main_context_iteration(nullptr, FALSE) ? 0 : quiet + 1;
  char byte;
  EXPECT_LT(recv(slow, &byte, 1, MSG_DONTWAIT), 0) << "the refusal was not held back";
  bool closed = false;
  struct Case {
    const char* nc;
    const char* password;
  } parallel[] = {{"00000005", "guess"}, {"00000006", "guess"}, {"00000007", "secret"}};
  for (const Case& c : parallel) {
    std::string answer = exchange(signed_request(n, c.nc, c.password, uri));
    EXPECT_EQ(status_of(answer), 429) << c.password << ": " << answer;
  }
  EXPECT_EQ(status_of(raw_read(slow, kReadPatience, &closed)), 401);
  close(slow);
  EXPECT_EQ(seen_.calls, 0);
  // Once that refusal is out, the right password is checked and accepted.
  EXPECT_EQ(status_of(exchange(signed_request(n, "00000008", "secret", uri))), 200);
  EXPECT_EQ(seen_.calls, 1);
}

// A body above the limit is refused with 413 as soon as the headers are in,
// before authentication, without waiting for (or reading) the body.
TEST_F(AxHttpDigest, LargeBodiesGet413BeforeAuthentication) {
  start_with_digest("max-body-bytes=1000");
  std::string path = std::string("/local/") + kApp + "/control.cgi";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"declared length above the limit",
       "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 67108864\r\n\r\naction=x&",
       413},
      {"chunked beyond the limit",
       "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'a') + "\r\n",
       413},
      {"within the limit, unauthenticated",
       "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\naction=xyz", 401},
  };
  for (const Case& c : cases) {
    std::string answer = exchange(c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer;
    if (c.status == 413) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(seen_.calls, 0);
}

// The snapshot answers GET and HEAD only.
TEST_F(AxHttpTest, SnapshotAnswersGetAndHeadOnly) {
  start("listen=127.0.0.1:0\n[video]\nsource=scene:" SDM_SOURCE_DIR
        "/platform/vdo/scenes/two-people.ini");
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    HttpRequest request;
    request.method = method;
    request.url = base() + "/camera/snapshot.jpg";
    EXPECT_EQ(http_fetch(request).status, 405) << method;
  }
  HttpRequest head;
  head.method = "HEAD";
  head.url = base() + "/camera/snapshot.jpg";
  EXPECT_EQ(http_fetch(head).status, 200);
}

// A self-signed certificate and key in `dir` for the server's TLS settings
// (`[http]` lines); "" when openssl or GLib's TLS backend is missing.
std::string tls_settings(const std::string& dir) {
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) return "";
  return "tls-certificate=" + cert + "\ntls-key=" + key;
}

// With a certificate and key the server speaks HTTPS.
TEST_F(AxHttpTest, ServesHttpsWithACertificateAndKey) {
  std::string tls = tls_settings(camera_.dir);
  if (tls.empty()) GTEST_SKIP() << "no openssl or no TLS backend (glib-networking)";
  start("listen=127.0.0.1:0\nmax-connections=4\n" + tls);
  ASSERT_EQ(base().rfind("https://127.0.0.1:", 0), 0u) << base();
  int before = socket_count();
  HttpRequest request;
  request.url = endpoint() + "?action=a";
  request.accept_any_certificate = true;
  // Each client closes its kept-alive connection (with a close_notify) when
  // it is done; the server takes the connection back and frees its slot at
  // once, so three times as many clients in a row as there are slots are
  // all answered.
  for (int i = 0; i < 12; ++i) {
    HttpAnswer answer = http_fetch(request);
    EXPECT_EQ(answer.status, 200) << "client " << i;
    EXPECT_EQ(answer.body, "hello") << "client " << i;
  }
  std::string plain = base();
  plain.replace(0, 5, "http");
  HttpRequest clear;
  clear.url = plain + "/local/" + kApp + "/control.cgi";
  clear.timeout_s = 3;
  EXPECT_NE(http_fetch(clear).status, 200);
  // The clients have closed (with a TLS close_notify): their descriptors go
  // within a few seconds.
  EXPECT_TRUE(run_loop_until([&] { return socket_count() <= before; }))
      << socket_count() << " sockets, " << before << " before";
}

gboolean accept_any(GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
  return TRUE;
}

// Sends `request` on a new connection (over TLS when `tls`) from a thread of
// its own, with blocking I/O, and reads until the server closes; the main
// loop serves meanwhile. Into `*answer`: what came back.
bool exchange_in_thread(int port, bool tls, const std::string& request, std::string* answer) {
  std::atomic<bool> done{false};
  std::thread client([&] {
    GSocketClient* socket_client = g_socket_client_new();
    g_socket_client_set_timeout(socket_client, 600);
    GSocketConnection* connection = g_socket_client_connect_to_host(
        socket_client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
    GIOStream* io = connection != nullptr ? G_IO_STREAM(g_object_ref(connection)) : nullptr;
    if (io != nullptr && tls) {
      GIOStream* secure = g_tls_client_connection_new(io, nullptr, nullptr);
      g_object_unref(io);
      io = secure;
      if (io != nullptr)
        g_signal_connect(io, "accept-certificate", G_CALLBACK(accept_any), nullptr);
    }
    if (io != nullptr) {
      // The whole request may not be read (the server stops at a limit):
      // a failed write still leaves the answer to read.
      g_output_stream_write_all(g_io_stream_get_output_stream(io), request.data(), request.size(),
                                nullptr, nullptr, nullptr);
      char buffer[4096];
      gssize n;
      while ((n = g_input_stream_read(g_io_stream_get_input_stream(io), buffer, sizeof buffer,
                                      nullptr, nullptr)) > 0) {
        answer->append(buffer, static_cast<size_t>(n));
      }
      g_object_unref(io);
    }
    g_clear_object(&connection);
    g_object_unref(socket_client);
    done = true;
  });
  bool finished = run_loop_until([&] { return done.load(); });
  client.join();  // its socket times out at last when the server never answers
  return finished;
}

// A request line over its limit is answered 414, a header block over its
// limit 431, each with Connection: close and then the close, over plain
// connections and TLS alike; one byte less is served as usual.
TEST_F(AxHttpConnections, OverlongRequestLinesAndHeaderBlocksAre414And431) {
  std::string tls = tls_settings(camera_.dir);
  start();
  int plain_port = port_of(base());
  AXHttpHandler* secure_handler = nullptr;
  int tls_port = 0;
  if (!tls.empty()) {
    camera_.write_conf("[http]\napp=" + std::string(kApp) + "\nlisten=127.0.0.1:0\n" + tls);
    secure_handler = ax_http_handler_new(record, &seen_);
    ASSERT_NE(secure_handler, nullptr);
    tls_port = port_of(base());
  }
  const size_t kLine = 8 * 1024, kBlock = 64 * 1024;
  // A request whose request line (CRLF included) has `line` bytes and whose
  // header block (request line to blank line) has `block` bytes.
  auto request = [&](size_t line, size_t block) {
    std::string head = "GET /local/" + std::string(kApp) + "/control.cgi?action=x&pad=";
    std::string tail = " HTTP/1.1\r\n";
    std::string text = head + std::string(line - head.size() - tail.size(), 'a') + tail;
    std::string fixed = "Host: 127.0.0.1\r\nConnection: close\r\n";
    std::string pad_head = "X-Pad: ", end = "\r\n\r\n";
    size_t pad = block - text.size() - fixed.size() - pad_head.size() - end.size();
    return text + fixed + pad_head + std::string(pad, 'b') + end;
  };
  struct Case {
    const char* name;
    size_t line, block;
    int status;
  } cases[] = {
      {"request line at its limit", kLine, kLine + 100, 200},
      {"request line one byte over", kLine + 1, kLine + 101, 414},
      {"header block at its limit", 200, kBlock, 200},
      {"header block one byte over", 200, kBlock + 1, 431},
  };
  for (bool over_tls : {false, true}) {
    if (over_tls && secure_handler == nullptr) {
      std::printf("no openssl or no TLS backend: the cases over TLS are left out\n");
      continue;
    }
    for (const Case& c : cases) {
      std::string answer;
      std::string sent = request(c.line, c.block);
      ASSERT_TRUE(exchange_in_thread(over_tls ? tls_port : plain_port, over_tls, sent, &answer))
          << c.name << (over_tls ? " over TLS" : "") << ": the server never closed; got\n"
          << answer.substr(0, 300);
      std::string where =
          std::string(c.name) + (over_tls ? " over TLS" : "") + "\n" + answer.substr(0, 300);
      EXPECT_EQ(answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0, c.status) << where;
      if (c.status != 200) {
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << where;
      } else {
        EXPECT_NE(answer.find("hello"), std::string::npos) << where;
      }
    }
  }
  ax_http_handler_free(secure_handler);
}

// ---------------------------------------------------------------------------
// The digest guard alone, on a clock of its own.

TEST(DigestGuard, NoncesExpireAndWrongAnswersCostMoreEachTime) {
  gchar* ha1 = g_compute_checksum_for_string(G_CHECKSUM_MD5, "u:r:pw", -1);
  axhttp::DigestGuard guard("r", {{"u", ha1}});
  gint64 now = 1000 * G_USEC_PER_SEC;
  std::string challenge = guard.challenge(false, now);
  size_t at = challenge.find("nonce=\"") + 7;
  std::string nonce = challenge.substr(at, challenge.find('"', at) - at);
  auto answer = [&](const std::string& nc, const char* password) {
    gchar* h1 =
        g_compute_checksum_for_string(G_CHECKSUM_MD5, (std::string("u:r:") + password).c_str(), -1);
    gchar* h2 = g_compute_checksum_for_string(G_CHECKSUM_MD5, "GET:/p?q=1", -1);
    std::string text = std::string(h1) + ":" + nonce + ":" + nc + ":c:auth:" + h2;
    gchar* response = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
    std::string header = "Digest username=\"u\", realm=\"r\", nonce=\"" + nonce +
                         "\", uri=\"/p?q=1\", qop=auth, nc=" + nc + ", cnonce=\"c\", response=\"" +
                         response + "\"";
    g_free(h1);
    g_free(h2);
    g_free(response);
    return header;
  };
  std::string why;
  EXPECT_EQ(guard.check(answer("00000001", "pw").c_str(), "GET", "/p", "q=1", now, &why),
            axhttp::DigestGuard::kAccepted)
      << why;
  EXPECT_EQ(guard.check(nullptr, "GET", "/p", "q=1", now, &why),
            axhttp::DigestGuard::kNoCredentials);
  EXPECT_EQ(guard.check("Basic dTpwdw==", "GET", "/p", "q=1", now, &why),
            axhttp::DigestGuard::kNoCredentials);
  EXPECT_EQ(guard.check("Digest garbage", "GET", "/p", "q=1", now, &why),
            axhttp::DigestGuard::kRefused);
  // Counters are taken once each, in any order, within 63 of the highest.
  const struct {
    const char* nc;
    axhttp::DigestGuard::Verdict verdict;
  } counters[] = {
      {"00000005", axhttp::DigestGuard::kAccepted}, {"00000003", axhttp::DigestGuard::kAccepted},
      {"00000003", axhttp::DigestGuard::kRefused},  {"00000005", axhttp::DigestGuard::kRefused},
      {"00000001", axhttp::DigestGuard::kRefused},  {"00000050", axhttp::DigestGuard::kAccepted},
      {"00000010", axhttp::DigestGuard::kRefused},  {"00000011", axhttp::DigestGuard::kAccepted},
      {"00000004", axhttp::DigestGuard::kRefused},
  };
  for (const auto& c : counters) {
    EXPECT_EQ(guard.check(answer(c.nc, "pw").c_str(), "GET", "/p", "q=1", now, &why), c.verdict)
        << c.nc << ": " << why;
  }
  gint64 later = now + axhttp::DigestGuard::k_NonceLifetimeUs + G_USEC_PER_SEC;
  EXPECT_EQ(guard.check(answer("00000060", "pw").c_str(), "GET", "/p", "q=1", later, &why),
            axhttp::DigestGuard::kStale);
  EXPECT_EQ(guard.check(answer("00000061", "nope").c_str(), "GET", "/p", "q=1", later, &why),
            axhttp::DigestGuard::kRefused);
  EXPECT_NE(guard.challenge(true, later).find("stale=true"), std::string::npos);
  // After a restart (a guard with a secret of its own) the browser's nonce
  // is stale when the password is right, and refused when it is not.
  axhttp::DigestGuard restarted("r", {{"u", ha1}});
  EXPECT_EQ(restarted.check(answer("00000062", "pw").c_str(), "GET", "/p", "q=1", now, &why),
            axhttp::DigestGuard::kStale)
      << why;
  EXPECT_EQ(restarted.check(answer("00000063", "nope").c_str(), "GET", "/p", "q=1", now, &why),
            axhttp::DigestGuard::kRefused);
  g_free(ha1);

  const guint expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 16000, 16000};
  for (guint delay : expected) EXPECT_EQ(guard.record_failure("10.0.0.1", now), delay);
  EXPECT_EQ(guard.record_failure("10.0.0.2", now), 250u);  // per address
  guard.record_success("10.0.0.1");
  EXPECT_EQ(guard.record_failure("10.0.0.1", now), 250u);
  EXPECT_EQ(guard.record_failure("10.0.0.2", now + 16 * 60 * G_USEC_PER_SEC), 250u);  // forgotten
}

}  // namespace
