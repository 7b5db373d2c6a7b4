// The host HTTP server: endpoint forwarding with decoded parameters, CGI
// header lines turned into the HTTP response, the package's static files kept
// inside html/, and digest authentication beyond loopback.
#include <axsdk/axhttp.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "axhttp-host/cgi.h"
#include "host_fixture.h"
#include "http_client.h"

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
  HttpAnswer answer = http_get(base() + "/axis-cgi/jpg/image.cgi");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "image/jpeg");
  ASSERT_GT(answer.body.size(), 1000u);
  EXPECT_EQ(answer.body.substr(0, 2), "\xFF\xD8");
}

TEST_F(AxHttpTest, SnapshotWithoutVideoIsUnavailable) {
  start("listen=127.0.0.1:0\n[video]\nsource=scene:/nonexistent/scene.ini");
  EXPECT_EQ(http_get(base() + "/axis-cgi/jpg/image.cgi").status, 503);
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
