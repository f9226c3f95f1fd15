/*
 * Sends requests through the bridge's native HTTP call over real loopback sockets and checks both
 * ends: what the caller gets back and what the server recorded. The suite shares three servers,
 * whose recordings are cleared before each test, while the application, the state and its data
 * directory are made anew each time with a token already stored. Most tests build a request with
 * get(), pass it to run() and then read api_server->requests(). Tests about concurrency, streaming
 * or a destroyed application call execute_native_http_request directly with their own callbacks.
 * The last test needs no server and checks how AppState::create orders its steps and reports their
 * errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app_state.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/native_http.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/base64.hpp"
#include "foundation/log.hpp"
#include "gzip.hpp"
#include "loopback_server.hpp"
#include "proxy_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvi;
using zorvi::test::LoopbackServer;
using Kind = BridgeError::Kind;

// The API server listens on a free port; the proxy under test is configured with its origin.
std::string api;
// Kept apart from the origin so that cases can keep the right port and change just the scheme, the
// host or the user part of a URL.
std::string api_port;
// SetUp stores this before each test, so a request carries it as "Bearer tok-0123456789" unless
// the test clears it or a rule withholds it.
const std::string token = "tok-0123456789";

// Shows which method and path arrived after rewriting and redirects. The path excludes the query,
// and the JSON library writes object keys in sorted order, so tests can compare the whole text, as
// in {"method":"GET","path":"/echo"}.
std::string json_body(const httplib::Request& req) {
  nlohmann::json echo = {{"method", req.method}, {"path", req.path}};
  return echo.dump();
}

// A JSON body that never ends, until the client goes; of a type the test server does not
// compress, so that what stops it is the length read whole.
void endless(httplib::Response& res) {
  // The provider is called again for as long as it returns true. Once the client has gone, write()
  // returns false, and passing that on ends the response. At 256 KiB a piece, 64 MiB is reached
  // after 256 pieces.
  res.set_chunked_content_provider("application/x-zorvi-json", [](size_t, httplib::DataSink& sink) {
    static const std::string piece(256 * 1024, ' ');
    return sink.write(piece.data(), piece.size());
  });
}

// The servers are static because starting them is shared by the suite. The application and the
// state belong to one test, so stored tokens and emitted events do not carry over to the next.
class NativeHttpTest : public ::testing::Test {
 protected:
  // Handlers are registered before the servers start. The second server differs from the first by
  // its port and the third also by having no TLS, which gives the redirect tests targets of
  // another origin. Handlers reach the API server through the static pointer, so the lambdas need
  // no capture.
  static void SetUpTestSuite() {
    api_server = new LoopbackServer();
    foreign = new LoopbackServer();
    plain = new LoopbackServer(0, LoopbackServer::Tls::No);
    auto& s = *api_server;
    s.on("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json_body(req), "application/json");
    });
    // Without a "body" parameter the response has neither body nor type, which is what the 204
    // case needs. With one, "type" becomes the content type, so a single route serves many status
    // and body pairs.
    s.on(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (req.has_param("body")) {
        res.set_content(req.get_param_value("body"), req.get_param_value("type"));
      }
    });
    s.on("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    s.on("/delay", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      res.set_content("ok", "text/plain");
    });
    // Byte i has the value i % 256, so n=5 gives 00 01 02 03 04, which is "AAECAwQ=" in Base64.
    // The default type is binary; a "type" parameter sends the same bytes under another label.
    s.on("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      std::string bytes;
      for (int i = 0; i < std::stoi(req.get_param_value("n")); ++i)
        bytes.push_back(char(i % 256));
      res.set_content(
          bytes, req.has_param("type") ? req.get_param_value("type") : "application/octet-stream");
    });
    s.on("/invalid-utf8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok \xFF\xFE done", "text/plain; charset=utf-8");
    });
    s.on("/cookies", [](const httplib::Request&, httplib::Response& res) {
      // Response headers are kept in a multimap, so the second call adds a line and does not
      // replace the first. The client side must then deliver two separate cookies.
      res.set_header("Set-Cookie", "a=1; Path=/");
      res.set_header("Set-Cookie", "b=2; Path=/");
      res.set_header("Content-Encoding", "identity");
      // A type the test server does not compress by itself.
      res.set_content("{}", "application/x-zorvi-json");
    });
    s.on("/compressed", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      // A type the test server would not compress once more by itself.
      res.set_content(zorvi::test::gzip(std::string(300'000, 'j')), "application/x-zorvi-json");
    });
    // The compressed data is static, so it is built on the first request and reused by the later
    // one.
    s.on("/bomb", [](const httplib::Request&, httplib::Response& res) {
      // 1 GiB of zeros in about 1 MiB.
      static const std::string bomb =
          zorvi::test::gzip_repeated(std::string(1, '\0'), std::size_t{1} << 30);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
    // Holds its answer until n requests are in flight at once. A client that sent them one after
    // another would leave the first waiting for the full 30 seconds and then read "alone".
    s.on("/gate", [](const httplib::Request& req, httplib::Response& res) {
      const bool together =
          api_server->wait_for_in_flight(std::stoi(req.get_param_value("n")), 30s);
      res.set_content(together ? "together" : "alone", "text/plain");
    });
    s.on("/endless", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("status"))
        res.status = std::stoi(req.get_param_value("status"));
      endless(res);
    });
    // The token sits inside the JSON body, so a test can tell whether it was taken out before the
    // page sees the answer. The "endless" parameter works here because the query survives the
    // rewrite of the sign-in path.
    s.on("/api/v1/auth/sign_in/app", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("endless"))
        return endless(res);
      res.set_content(
          R"({"data":{"accessToken":"fresh-token","expiresAt":"2099-01-01T00:00:00Z","user":{"id":1}}})",
          "application/json");
    });
    s.on("/api/v1/auth/logout", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("endless"))
        return endless(res);
      if (!req.has_param("broken"))
        return res.set_content("{}", "application/json");
      // The head goes out, then the connection drops in the middle of the body.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        // One byte of the body goes out before the provider returns false, so the client already
        // has the status and the headers when the connection fails.
        sink.write("{", 1);
        return false;
      });
    });
    foreign->on("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json_body(req), "application/json");
    });
    plain->on("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json_body(req), "application/json");
    });
    ASSERT_TRUE(api_server->start());
    // The origin and the port are read after start(), since the server picks a free port. Tests
    // build their URLs from these two strings.
    api = api_server->origin();
    api_port = std::to_string(api_server->port());
    ASSERT_TRUE(foreign->start());
    ASSERT_TRUE(plain->start());
  }

  static void TearDownTestSuite() {
    delete api_server;
    delete foreign;
    delete plain;
  }

  // The token is stored after AppState::create has made the store, and the recordings are cleared
  // last, so that a test can count requests from zero.
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's directory. It is removed before use too, because a run that was cut short may have
    // left a stored token behind.
    data_dir = std::filesystem::temp_directory_path() /
               ("zorvi-native-http-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(data_dir);
    app = casement::headless::HeadlessApp::create();
    auto created = AppState::create(test::app_state_config(api), data_dir);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    state = *created;
    ASSERT_TRUE(state->auth_store->store({token, "2099-01-01T00:00:00Z"}).has_value());
    api_server->clear();
    foreign->clear();
    plain->clear();
  }

  void TearDown() override {
    // The pointer is null after the test that destroys the application itself. Otherwise the
    // application is drained while the state still exists, and the directory goes last, once this
    // fixture has let go of the state that uses it.
    if (app)
      app->drain();
    state.reset();
    app.reset();
    std::filesystem::remove_all(data_dir);
  }

  // Sets just the method and the URL. Headers, body, page origin and time limit stay at their
  // defaults, so whatever else the server sees was added by the code under test.
  static NativeHttpRequest get(std::string url) {
    NativeHttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
  }

  std::expected<NativeHttpResponse, BridgeError> run(NativeHttpRequest request) {
    return test::execute_native_http_request_blocking(*app, state, std::move(request));
  }

  // Returns the reasons of the sign-in state events since the application was created, in order,
  // not just those of the latest request. Two failed logouts in one test therefore give two
  // entries. An event without a reason yields an empty string.
  std::vector<std::string> auth_reasons() {
    app->drain();
    std::vector<std::string> reasons;
    for (const auto& e : app->emitted_events()) {
      if (e.event == "zorvi://auth-state-changed")
        reasons.push_back(e.payload.value("reason", ""));
    }
    return reasons;
  }

  static inline LoopbackServer* api_server = nullptr;
  static inline LoopbackServer* foreign = nullptr;
  static inline LoopbackServer* plain = nullptr;
  std::filesystem::path data_dir;
  std::shared_ptr<casement::headless::HeadlessApp> app;
  std::shared_ptr<AppState> state;
};

// The origin is compared as scheme, host and port together. "localhost" is refused although it
// leads to the same server, and a missing port means 443. In the two URLs with an "@", the API
// address is merely the user name and password, and the host is what follows the "@". Text that
// does not parse as an absolute URL gives InvalidUrl instead.
TEST_F(NativeHttpTest, RefusesEverythingOutsideTheApiOriginBeforeConnecting) {
  struct Case {
    std::string url;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8443/echo", Kind::RequestOutsideApiOrigin},
      {"http://127.0.0.1:" + api_port + "/echo", Kind::RequestOutsideApiOrigin},
      {"https://127.0.0.1/echo", Kind::RequestOutsideApiOrigin},
      {"https://localhost:" + api_port + "/echo", Kind::RequestOutsideApiOrigin},
      {"https://127.0.0.1.nip.example:" + api_port + "/echo", Kind::RequestOutsideApiOrigin},
      {"https://127.0.0.1:" + api_port + "@localhost:" + api_port + "/echo",
       Kind::RequestOutsideApiOrigin},
      {"https://127.0.0.1:" + api_port + "@evil.example/echo", Kind::RequestOutsideApiOrigin},
      {"file:///etc/passwd", Kind::RequestOutsideApiOrigin},
      {"gopher://127.0.0.1:" + api_port + "/echo", Kind::RequestOutsideApiOrigin},
      {"/echo", Kind::InvalidUrl},
      {"https://[::1", Kind::InvalidUrl},
  };
  for (const auto& c : cases) {
    auto result = run(get(c.url));
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().kind(), c.kind) << c.url;
    if (c.kind == Kind::RequestOutsideApiOrigin) {
      EXPECT_EQ(result.error().message(), "request is outside the configured API origin");
    }
  }
  // An error alone would not prove that nothing was sent. The recording covers the cases that
  // point at the live port.
  EXPECT_TRUE(api_server->requests().empty());
}

// Comparison must follow URL parsing, not text: schemes ignore case, a user and password are not
// part of the origin, and the host 0x7f.0.0.1 parses to 127.0.0.1. A plain prefix check would
// refuse three of these four.
TEST_F(NativeHttpTest, AcceptsTheApiOriginInAnyEquivalentSpelling) {
  for (const std::string& url :
       std::vector<std::string>{api + "/echo", "HTTPS://127.0.0.1:" + api_port + "/echo?x=1",
                                "https://user:pw@127.0.0.1:" + api_port + "/echo",
                                "https://0x7f.0.0.1:" + api_port + "/echo"}) {
    auto result = run(get(url));
    // The streamed message is evaluated just when the assertion fails. That matters here, because
    // error() may not be called on a result that holds a value.
    ASSERT_TRUE(result.has_value()) << url << ": " << result.error().message();
    EXPECT_EQ(result->status, 200) << url;
  }
}

TEST_F(NativeHttpTest, InvalidRequestsFailBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    NativeHttpRequest request;
    Kind kind;
  };
  auto with_header = [](std::string name, std::string value) {
    NativeHttpRequest r = get(api + "/echo");
    // The valid header stands before the bad one, so a check that sent or accepted headers as it
    // went would be caught.
    r.headers = {{"X-Fine", "1"}, {std::move(name), std::move(value)}};
    return r;
  };
  auto with_method = [](std::string method) {
    NativeHttpRequest r = get(api + "/echo");
    r.method = std::move(method);
    return r;
  };
  auto with_body = [](NativeHttpRequestBody body) {
    NativeHttpRequest r = get(api + "/echo");
    r.method = "POST";
    r.body = std::move(body);
    return r;
  };
  using Body = NativeHttpRequestBody;
  // TRACE, TRACK and CONNECT are refused in whatever case they are written. The NUL value is built
  // with an explicit length of 3, as a plain literal would end after "a". "AAA" fails as Base64
  // because it is one character short of a group of four, and "!!!!" because "!" is not in the
  // alphabet; the second shows that files inside a form are checked before sending too.
  const std::vector<Case> cases = {
      {"method with a space",
       [] {
         auto r = get(api + "/echo");
         r.method = "GE T";
         return r;
       }(),
       Kind::InvalidMethod},
      {"empty method",
       [] {
         auto r = get(api + "/echo");
         r.method = "";
         return r;
       }(),
       Kind::InvalidMethod},
      {"TRACE", with_method("TRACE"), Kind::InvalidMethod},
      {"trace in lower case", with_method("trace"), Kind::InvalidMethod},
      {"TRACK", with_method("TRACK"), Kind::InvalidMethod},
      {"CONNECT", with_method("CoNnEcT"), Kind::InvalidMethod},
      {"header name with a space", with_header("X Bad", "1"), Kind::InvalidHeaderName},
      {"header name with a colon", with_header("X:Bad", "1"), Kind::InvalidHeaderName},
      {"line feed in a value", with_header("X-Bad", "a\nInjected: 1"), Kind::InvalidHeaderValue},
      {"carriage return in a value", with_header("X-Bad", "a\rb"), Kind::InvalidHeaderValue},
      {"NUL in a value", with_header("X-Bad", std::string("a\0b", 3)), Kind::InvalidHeaderValue},
      {"invalid Base64 body", with_body({Body::Bytes{"AAA"}}), Kind::Base64},
      {"invalid Base64 file",
       with_body({Body::FormData{{FormDataField{FormDataField::File{"f", {}, {}, "!!!!"}}}}}),
       Kind::Base64},
  };
  for (const auto& c : cases) {
    auto result = run(c.request);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
  }
  EXPECT_TRUE(api_server->requests().empty());
}

TEST_F(NativeHttpTest, BuildsTheHeadersTheApiSees) {
  // The first members describe the request and the last three what the server should see. An empty
  // optional there means that the header must be absent, not blank.
  struct Case {
    std::string name;
    std::vector<HeaderEntry> headers;
    std::optional<std::string> page_origin, page_url;
    std::string path = "/echo";
    std::optional<std::string> origin, referer, authorization;
  };
  const std::string app_origin(test::app_origin);
  // Precedence runs from the caller's own header, through the page origin and URL, to the
  // application's default. Only Origin has such a default here; without a page URL there is no
  // Referer. Host, Content-Length and Transfer-Encoding from the caller are dropped, since they
  // must match the connection and the body really sent. The sign-in route goes out without the
  // stored token.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, {}, "/echo", app_origin, {}, "Bearer " + token},
      {"page origin and URL",
       {},
       "https://127.0.0.1:47801",
       "https://127.0.0.1:47801/a?b#c",
       "/echo",
       "https://127.0.0.1:47801",
       "https://127.0.0.1:47801/a?b#c",
       "Bearer " + token},
      {"page headers win",
       {{"Origin", "https://o.example"}, {"Referer", "https://o.example/r"}},
       "https://ignored",
       "https://ignored/",
       "/echo",
       "https://o.example",
       "https://o.example/r",
       "Bearer " + token},
      {"own authorization",
       {{"authorization", "Basic abc"}},
       {},
       {},
       "/echo",
       app_origin,
       {},
       "Basic abc"},
      {"transport headers dropped",
       {{"Host", "evil.example"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}},
       {},
       {},
       "/echo",
       app_origin,
       {},
       "Bearer " + token},
      {"app sign-in never gets the token",
       {},
       {},
       {},
       "/api/v1/auth/sign_in/app",
       app_origin,
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one recorded request, so the previous case's must be gone.
    api_server->clear();
    NativeHttpRequest r = get(api + c.path);
    r.headers = c.headers;
    r.page_origin = c.page_origin;
    r.page_url = c.page_url;
    auto result = run(r);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    auto seen = api_server->requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    // Counting the values shows that a caller's Origin replaces the default. Sending both would
    // pass a check that read just one of them.
    EXPECT_EQ(seen[0].values("origin").size(), 1u) << c.name;
    EXPECT_EQ(seen[0].header("origin"), c.origin) << c.name;
    EXPECT_EQ(seen[0].header("referer"), c.referer) << c.name;
    EXPECT_EQ(seen[0].header("authorization"), c.authorization) << c.name;
    EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + api_port) << c.name;
    EXPECT_EQ(seen[0].header("user-agent"), "ZorviDesktopWrapper/0.9.4") << c.name;
  }
}

TEST_F(NativeHttpTest, AnEmptyOwnAuthorizationStillWithholdsTheToken) {
  NativeHttpRequest r = get(api + "/echo");
  // The name is in capitals and the value is blank: the header's presence decides, whatever its
  // case or content. The loop below accepts either a blank header or none at all, as long as the
  // token is not in it.
  r.headers = {{"AUTHORIZATION", ""}};
  ASSERT_TRUE(run(r).has_value());
  auto seen = api_server->requests();
  ASSERT_EQ(seen.size(), 1u);
  for (const auto& value : seen[0].values("authorization"))
    EXPECT_EQ(value.find(token), std::string::npos);
}

// A request must start at the API origin, but a redirect may leave it and is still followed. The
// first hop carries the token, so it has to be taken off again when the scheme, host or port
// changes. Each of the four targets is tried with each of the three statuses, twelve runs in all.
TEST_F(NativeHttpTest, TheTokenReachesTheApiOriginOnly) {
  struct Case {
    std::string name, to;
    LoopbackServer* target;
    bool carries_token;
  };
  const std::vector<Case> cases = {
      {"same origin", api + "/echo", api_server, true},
      {"other port", foreign->origin() + "/echo", foreign, false},
      {"other host", "https://localhost:" + api_port + "/echo", api_server, false},
      {"other scheme", plain->origin() + "/echo", plain, false},
  };
  for (int status : {302, 307, 308}) {
    for (const auto& c : cases) {
      const std::string name = c.name + " " + std::to_string(status);
      api_server->clear();
      foreign->clear();
      plain->clear();
      auto result = run(get(api + "/redirect?status=" + std::to_string(status) +
                            "&to=" + httplib::detail::encode_query_param(c.to)));
      ASSERT_TRUE(result.has_value()) << name << ": " << result.error().message();
      EXPECT_TRUE(result->redirected) << name;
      EXPECT_EQ(result->status, 200) << name;
      // When the target is the API server itself, it has recorded both hops, /redirect and then
      // /echo. back() picks the one after the redirect, which is where the token matters.
      auto seen = c.target->requests();
      ASSERT_FALSE(seen.empty()) << name;
      EXPECT_EQ(seen.back().path, "/echo") << name;
      EXPECT_EQ(seen.back().header("authorization").has_value(), c.carries_token) << name;
    }
  }
}

TEST_F(NativeHttpTest, AnswersStatusesBodiesAndHeaders) {
  struct Case {
    std::string name, path;
    int status;
    std::string status_text;
    NativeHttpResponseBody body;
  };
  using Body = NativeHttpResponseBody;
  // HTTP error statuses are ordinary results, not errors. A zero-length body becomes Empty, even
  // with a text type. Text travels as Text only if it is valid UTF-8: the ten bytes of "ok
  // \xFF\xFE done" arrive as Base64, so no byte is lost. In the SVG case "%2B" is needed because a
  // bare "+" in a query decodes to a space.
  const std::vector<Case> cases = {
      {"200 json", "/echo", 200, "OK", {Body::Text{R"({"method":"GET","path":"/echo"})"}}},
      {"404 json resolves",
       "/status/404?type=application/json&body=%7B%7D",
       404,
       "Not Found",
       {Body::Text{"{}"}}},
      {"500 text",
       "/status/500?type=text/plain&body=boom",
       500,
       "Internal Server Error",
       {Body::Text{"boom"}}},
      {"204", "/status/204", 204, "No Content", {Body::Empty{}}},
      {"599 has no phrase", "/status/599?type=text/plain&body=x", 599, "", {Body::Text{"x"}}},
      {"empty text body", "/status/200?type=text/plain&body=", 200, "OK", {Body::Empty{}}},
      {"binary", "/bytes?n=5", 200, "OK", {Body::Base64{"AAECAwQ="}}},
      {"svg is text",
       "/bytes?n=3&type=image/svg%2Bxml",
       200,
       "OK",
       {Body::Text{std::string("\0\1\2", 3)}}},
      {"invalid UTF-8 text goes as its bytes",
       "/invalid-utf8",
       200,
       "OK",
       {Body::Base64{"b2sg//4gZG9uZQ=="}}},
  };
  for (const auto& c : cases) {
    auto result = run(get(api + c.path));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->status_text, c.status_text) << c.name;
    EXPECT_EQ(result->body, c.body) << c.name;
    EXPECT_EQ(result->url, api + c.path) << c.name;
    EXPECT_FALSE(result->redirected) << c.name;
  }

  // The route labels its body "identity", which means no encoding. In that case neither the
  // encoding nor the length is passed on, unlike the gzip answer tested further below.
  auto cookies = run(get(api + "/cookies"));
  ASSERT_TRUE(cookies.has_value()) << cookies.error().message();
  std::vector<std::string> set_cookie;
  for (const auto& h : cookies->headers) {
    EXPECT_NE(h.name, "content-length");
    EXPECT_NE(h.name, "content-encoding");
    EXPECT_NE(h.name, "transfer-encoding");
    // Names are compared in lower case although the server writes "Set-Cookie", so this also
    // requires the record to carry lower-case names. The two cookies stay separate and in order,
    // as joining them with a comma would be ambiguous.
    if (h.name == "set-cookie")
      set_cookie.push_back(h.value);
  }
  EXPECT_EQ(set_cookie, (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
}

TEST_F(NativeHttpTest, RedirectsReportTheFinalUrl) {
  // "%3F" decodes to "?", so the Location is the relative "/echo?after". The reported URL must be
  // the resolved, absolute one, with its query.
  auto moved = run(get(api + "/redirect?to=/echo%3Fafter"));
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->url, api + "/echo?after");
  EXPECT_TRUE(moved->redirected);

  // A 303 turns the POST into a GET for the next hop. The echoed method proves it, since the
  // server writes down what it received.
  auto post = get(api + "/redirect?status=303&to=/echo");
  post.method = "POST";
  post.body = {NativeHttpRequestBody::Bytes{"AQID"}};
  auto seen_other = run(post);
  ASSERT_TRUE(seen_other.has_value());
  EXPECT_EQ(std::get<NativeHttpResponseBody::Text>(seen_other->body.value).text,
            R"({"method":"GET","path":"/echo"})");
}

TEST_F(NativeHttpTest, TimeLimits) {
  // The server waits 1500 ms, far beyond the 200 ms limit, so scheduling delays do not decide the
  // outcome. The second request waits equally long without a limit and must succeed, which shows
  // that no shorter default applies.
  auto limited = get(api + "/delay?ms=1500");
  limited.timeout_ms = 200;
  auto late = run(limited);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), Kind::Request);
  EXPECT_TRUE(late.error().message().starts_with("request transport failed: "));

  auto unlimited = run(get(api + "/delay?ms=1500"));
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().message();
  EXPECT_EQ(unlimited->status, 200);
}

TEST_F(NativeHttpTest, SendsBytesAndMultipartBodies) {
  auto bytes = get(api + "/echo");
  bytes.method = "PUT";
  bytes.headers = {{"Content-Type", "application/octet-stream"}};
  // The bytes include a NUL and 0xFF, which is not valid UTF-8, so handling the body as text on
  // the way would change it. The explicit length keeps the leading NUL from ending the string.
  bytes.body = {NativeHttpRequestBody::Bytes{base64::encode(std::string("\0\xff\x10", 3))}};
  ASSERT_TRUE(run(bytes).has_value());
  ASSERT_EQ(api_server->requests().size(), 1u);
  EXPECT_EQ(api_server->requests()[0].body, std::string("\0\xff\x10", 3));
  EXPECT_EQ(api_server->requests()[0].header("content-type"), "application/octet-stream");

  api_server->clear();
  // Capturing must begin before the request is sent, because the warning about the bad MIME type
  // is logged while the form is built.
  log::Capture capture;
  using File = FormDataField::File;
  auto form = get(api + "/echo");
  form.method = "POST";
  form.headers = {{"Content-Type", "application/json"}};  // the multipart writer sets its own
  form.body = {NativeHttpRequestBody::FormData{{
      FormDataField{FormDataField::Text{"title", "Hello"}},
      FormDataField{File{"doc", "report.pdf", "application/pdf", base64::encode("%PDF-1.7")}},
      FormDataField{File{"bad", "b.bin", "plain words", base64::encode("xyz")}},
      FormDataField{File{"anon", "", "", base64::encode("abc")}},
      FormDataField{File{"note", "note.txt", std::nullopt, base64::encode("n")}},
  }}};
  auto sent = run(form);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  auto seen = api_server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The boundary is made by the multipart writer, so the caller's "application/json" must be
  // replaced; with it the server could not split the parts.
  EXPECT_TRUE(
      seen[0].header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
  std::map<std::string, httplib::MultipartFormData> parts;
  // Parts are looked up by name, so a repeated name would overwrite an earlier part. The count of
  // five below confirms that none was lost.
  for (const auto& p : seen[0].parts)
    parts[p.name] = p;
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts["title"].content, "Hello");
  EXPECT_EQ(parts["doc"].filename, "report.pdf");
  EXPECT_EQ(parts["doc"].content_type, "application/pdf");
  EXPECT_EQ(parts["doc"].content, "%PDF-1.7");
  // Files without a usable type go as application/octet-stream, never with a type guessed
  // from the name.
  EXPECT_EQ(parts["bad"].content_type, "application/octet-stream");
  EXPECT_EQ(parts["bad"].content, "xyz");
  EXPECT_EQ(parts["anon"].filename, "");
  EXPECT_EQ(parts["anon"].content_type, "application/octet-stream");
  EXPECT_EQ(parts["anon"].content, "abc");
  EXPECT_EQ(parts["note"].content_type, "application/octet-stream");
  EXPECT_EQ(parts["title"].content_type, "");
  const auto lines = capture.lines();
  // Exactly one line is expected: an unparsable type is reported, while a blank or absent one
  // falls back to the default silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[bridge] ignoring invalid multipart MIME type 'plain words': "))
      << lines[0];
}

TEST_F(NativeHttpTest, ManyRequestsAreInFlightTogether) {
  constexpr int count = 10;
  std::vector<std::future<std::expected<NativeHttpResponse, BridgeError>>> results;
  for (int i = 0; i < count; ++i) {
    // The promise outlives this loop pass because the callback shares its ownership.
    auto promise = std::make_shared<std::promise<std::expected<NativeHttpResponse, BridgeError>>>();
    results.push_back(promise->get_future());
    execute_native_http_request(*app, state, get(api + "/gate?n=" + std::to_string(count)),
                                [promise](auto result) { promise->set_value(std::move(result)); });
  }
  for (auto& f : results) {
    // get() just blocks and does not drain the application, so the callbacks have to be run by
    // another thread. If they needed this one, the test would hang here.
    auto result = f.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(std::get<NativeHttpResponseBody::Text>(result->body.value).text, "together");
  }
  EXPECT_EQ(api_server->max_in_flight(), count);
}

// The engine answers after the application has gone: the answer is dropped rather than carried
// to the destroyed application.
TEST_F(NativeHttpTest, AnAnswerAfterTheApplicationIsGoneIsDropped) {
  // Owned by the callback alone, so its destructor runs when the callback is released, whether or
  // not it was ever called. That makes the dropping of an answer something a test can wait for.
  struct DropSignal {
    std::promise<void> dropped;
    ~DropSignal() { dropped.set_value(); }
  };
  auto signal = std::make_shared<DropSignal>();
  auto dropped = signal->dropped.get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The signal is moved in, not copied: a reference left in this function would keep the
  // destructor from running and the wait below would time out. The flag is shared, so a late call
  // would still write to live memory.
  execute_native_http_request(*app, state, get(api + "/gate?n=2"),
                              [signal = std::move(signal), answered](auto) { *answered = true; });
  // The request must have reached the server before the application goes. The gate wants two, so
  // its answer cannot come before the second request below.
  ASSERT_TRUE(api_server->wait_for_in_flight(1, 30s));
  ASSERT_TRUE(app->drain());
  app.reset();

  // A second request, through a client of its own, opens the gate for both.
  auto client = http::Client::create({.user_agent = "test", .extra_ca_file = ZORVI_TEST_CA});
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto opened = (*client)->perform({.method = "GET", .url = api + "/gate?n=2"});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;

  // The flag means something only after this wait. Checked earlier, it would be false merely
  // because the answer had not arrived yet.
  ASSERT_EQ(dropped.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(*answered);
}

TEST_F(NativeHttpTest, SignInHooksRunAtTheirSeams) {
  // A password sign-in goes to the app variant without the stored token, and the token of the
  // answer is kept natively.
  ASSERT_TRUE(state->auth_store->clear().has_value());
  auto sign_in = get(api + "/api/v1/auth/sign_in?x=1");
  sign_in.method = "POST";
  auto signed_in = run(sign_in);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message();
  auto seen = api_server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The path gains "/app" and the query stays as it was. Further down, the body handed to the page
  // must no longer contain the token, although the server sent it.
  EXPECT_EQ(seen[0].target, "/api/v1/auth/sign_in/app?x=1");
  EXPECT_FALSE(seen[0].header("authorization").has_value());
  EXPECT_EQ(std::get<NativeHttpResponseBody::Text>(signed_in->body.value).text.find("fresh-token"),
            std::string::npos);
  EXPECT_TRUE(state->auth_store->status().has_token);
  EXPECT_EQ(auth_reasons(), std::vector<std::string>{"sign-in"});
}

// A logout signs out locally even if the server never hears of it. Both cases fail before anything
// is sent: one because the line break in the page origin cannot go into a header, the other
// because its time limit is zero.
TEST_F(NativeHttpTest, TransportFailuresSignOutOnlyWhenTheAnswerNeverCame) {
  struct Case {
    std::string name;
    NativeHttpRequest request;
    bool cleared;
  };
  auto logout = [](std::string path) {
    NativeHttpRequest r = get(api + path);
    r.method = "POST";
    return r;
  };
  auto refused = logout("/api/v1/auth/logout");
  refused.page_origin = "https://x\r\nInjected: 1";
  auto unreachable = logout("/api/v1/auth/logout");
  unreachable.url = api + "/api/v1/auth/logout";
  unreachable.timeout_ms = 0;
  const std::vector<Case> cases = {
      {"refused header", refused, true},
      {"time limit", unreachable, true},
  };
  for (const auto& c : cases) {
    // The first case clears the token, so it is stored again; otherwise the second would find it
    // missing without having done anything.
    ASSERT_TRUE(state->auth_store->store({token, "2099-01-01T00:00:00Z"}).has_value());
    api_server->clear();
    auto result = run(c.request);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), Kind::Request) << c.name;
    EXPECT_EQ(state->auth_store->status().has_token, !c.cleared) << c.name;
    EXPECT_TRUE(api_server->requests().empty()) << c.name;
  }
  EXPECT_EQ(auth_reasons(), (std::vector<std::string>{"logout", "logout"}));
}

TEST_F(NativeHttpTest, ABodyReadFailureRunsNoHook) {
  // A logout whose answer head arrived but whose body broke: the call fails, and the
  // transport-failure hook (which would sign out) does not run.
  ASSERT_TRUE(state->auth_store->store({token, "2099-01-01T00:00:00Z"}).has_value());
  auto r = get(api + "/api/v1/auth/logout?broken=1");
  r.method = "POST";
  auto result = run(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::Request);
  // One recorded request shows that the broken answer was not fetched again. The token stays
  // because an answer did begin, which is the opposite outcome to the test above.
  EXPECT_EQ(api_server->requests().size(), 1u);
  EXPECT_TRUE(state->auth_store->status().has_token);
  EXPECT_TRUE(auth_reasons().empty());
}

// Answers read whole (for the sign-in hooks, or to go inside the record) stop at 64 MiB with a
// clear error, while another call goes on beside them.
TEST_F(NativeHttpTest, BodiesReadWholeAreCapped) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    bool offered = false;  // the caller takes large bodies as streams
  };
  // The first two are read whole because the sign-in hooks need them. The same holds for a 401,
  // even when the caller accepts streams, so offering a stream does not lift the cap there. The
  // last has no stream to go to and must fit in the record.
  const std::vector<Case> cases = {
      {"a sign-in answer", "POST", "/api/v1/auth/sign_in?endless=1"},
      {"a sign-out answer", "POST", "/api/v1/auth/logout?endless=1"},
      {"a 401 answer", "GET", "/endless?status=401"},
      {"a 401 answer to a caller that takes streams", "GET", "/endless?status=401", true},
      {"a body inside the record", "GET", "/endless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = get(api + c.path);
    request.method = c.method;
    // The long call runs on its own thread so that this one can send /echo meanwhile. Capturing by
    // reference is sound because the future is waited for within the same loop pass, and one from
    // std::async also waits in its destructor.
    auto endless_call = std::async(std::launch::async, [&] {
      if (!c.offered)
        return run(request);
      std::promise<std::expected<NativeHttpResponse, BridgeError>> answer;
      auto answered = answer.get_future();
      execute_native_http_request(
          *app, state, request,
          [&answer](std::expected<NativeHttpResponse, BridgeError> result) {
            answer.set_value(std::move(result));
          },
          [](std::shared_ptr<casement::BodyStream>) { return std::optional<std::string>("x"); });
      // Waiting here keeps the local promise alive until the callback, which holds just a
      // reference to it, has delivered the result.
      return answered.get();
    });
    auto beside = run(get(api + "/echo"));
    EXPECT_TRUE(beside.has_value()) << beside.error().message();
    auto result = endless_call.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::Request);
    EXPECT_EQ(result.error().message(),
              "request transport failed: the response body is longer than the 64 MiB read whole "
              "at most");
  }
}

// A compressed answer reaches the page decoded, without the encoded length; one that inflates
// beyond 64 MiB fails clearly on either road to the page.
TEST_F(NativeHttpTest, CompressedAnswersArriveDecodedAndCapped) {
  auto plain_answer = run(get(api + "/compressed"));
  ASSERT_TRUE(plain_answer.has_value()) << plain_answer.error().message();
  EXPECT_EQ(plain_answer->body,
            (NativeHttpResponseBody{NativeHttpResponseBody::Text{std::string(300'000, 'j')}}));
  // As a browser's fetch shows them: the encoding and the encoded length, beside the decoded
  // body.
  std::map<std::string, std::string> seen;
  for (const auto& h : plain_answer->headers)
    seen[h.name] = h.value;
  EXPECT_EQ(seen["content-encoding"], "gzip");
  // The length is that of the compressed bytes, not of the 300,000 decoded ones, so it must not be
  // used to size the body. Compressing the same input again gives the expected number.
  EXPECT_EQ(seen["content-length"],
            std::to_string(zorvi::test::gzip(std::string(300'000, 'j')).size()));

  const std::string message =
      "request transport failed: the response body decodes to more than the 64 MiB allowed";
  // Without a stream callback the body goes inside the record. The data decodes to 1 GiB, sixteen
  // times the limit, while its compressed size is far below it, so the count must be taken after
  // decoding.
  auto in_record = run(get(api + "/bomb"));
  ASSERT_FALSE(in_record.has_value());
  EXPECT_EQ(in_record.error().message(), message);

  // Streamed: the record goes first, without a length, and the stream fails.
  std::promise<std::expected<NativeHttpResponse, BridgeError>> answer;
  auto answered = answer.get_future();
  std::shared_ptr<casement::BodyStream> stream;
  execute_native_http_request(
      *app, state, get(api + "/bomb"),
      [&answer](std::expected<NativeHttpResponse, BridgeError> result) {
        answer.set_value(std::move(result));
      },
      [&stream](std::shared_ptr<casement::BodyStream> offered) {
        stream = std::move(offered);
        return std::optional<std::string>("x");
      });
  // Success is right here: the head was fine and the excess shows up only while the body is read.
  // The stream is used after this wait, because the callback that stores it does not run in this
  // function's own sequence.
  auto streamed = answered.get();
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  const auto* channel = std::get_if<NativeHttpResponseBody::Channel>(&streamed->body.value);
  ASSERT_NE(channel, nullptr);
  // The server's length counts compressed bytes and would mislead a reader of the decoded stream,
  // so none is given.
  EXPECT_EQ(channel->length, std::nullopt);
  ASSERT_TRUE(stream);
  std::size_t read = 0;
  std::string failure;
  std::string buffer(1 << 20, '\0');
  // A read has three outcomes besides data: an error ends the loop with its message, an empty
  // optional means nothing came within the second and is tried again, and zero bytes mean a normal
  // end. A normal end leaves the failure text blank, so the check below would fail.
  for (;;) {
    auto piece = stream->read(buffer.data(), buffer.size(), 1s);
    if (!piece) {
      failure = piece.error().message;
      break;
    }
    if (!*piece)
      continue;
    if (**piece == 0)
      break;
    read += **piece;
  }
  // The stream gives the bare message, without the "request transport failed: " that the record's
  // error puts before it.
  EXPECT_EQ(failure, "the response body decodes to more than the 64 MiB allowed");
  // Pieces delivered before the failure may add up to 67,108,864 bytes but no more; the excess
  // must not reach the reader.
  EXPECT_LE(read, std::size_t{64} << 20);
}

// Each failure is tried before the success, on the same directory, so that what an early failure
// leaves behind can be seen.
TEST(AppStateCreate, BuildsTheSharedStateInOrder) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zorvi-app-state-" + std::to_string(::getpid())) / "nested" / "data";
  // The path ends in two nested levels that do not exist yet, so creation must make the parents as
  // well. Going up twice reaches the folder named after the process, and removing that takes the
  // whole tree.
  std::filesystem::remove_all(dir.parent_path().parent_path());
  const AppState::Config config = test::app_state_config("https://127.0.0.1:47802");
  AppState::Config bad_agent_config = config;
  // The version becomes part of the user agent, where a line break is not allowed, so building the
  // HTTP client fails.
  bad_agent_config.version = "0.9.4\r\nX: 1";

  auto bad_agent = AppState::create(bad_agent_config, dir);
  ASSERT_FALSE(bad_agent.has_value());
  EXPECT_EQ(bad_agent.error().kind(), Kind::Request);
  EXPECT_FALSE(std::filesystem::exists(dir));  // the client comes first

  // The directory argument may itself be an error, as when the platform cannot name one. Its text
  // is kept behind a prefix that says which step failed.
  auto no_dir = AppState::create(
      config, std::unexpected(casement::Error{casement::ErrorKind::Platform, "no home folder"}));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(), "app state path resolution failed: no home folder");

  auto created = AppState::create(config, dir);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE((*created)->http_client);
  EXPECT_FALSE((*created)->auth_store->status().has_token);
  EXPECT_EQ((*created)->http_client->options().user_agent, "ZorviDesktopWrapper/0.9.4");
  EXPECT_EQ((*created)->config.api_origin.origin(), "https://127.0.0.1:47802");

  std::filesystem::remove_all(dir.parent_path().parent_path());
}

}  // namespace
