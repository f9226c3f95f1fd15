// The sign-in hooks inside the real proxy: real libcurl against a loopback TLS server on the
// development API origin, a token store on real files, and the headless runtime.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/app_state.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/native_http.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/log.hpp"
#include "loopback_server.hpp"
#include "proxy_support.hpp"
#include "scratch_dir.hpp"

namespace zorvi {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::RecordedRequest;

// The API server's origin: a free loopback port, handed to the proxy through its configuration.
std::string api;

// Unique values that must never reach the log.
const std::string canary_token = "canary-tok-5f1c9e2a7b3d4e68";
const std::string canary_expiry = "2097-03-04T05:06:07.891Z";
const std::string canary_refresh = "canary-refresh-0d9e8f7a6b5c";

const std::string sign_in_answer = R"({"data":{"accessToken":")" + canary_token +
                                   R"(","expiresAt":")" + canary_expiry + R"(","refreshToken":")" +
                                   canary_refresh +
                                   R"(","user":{"id":7,"email":"ann@example.test"}},"ok":true})";
const std::string stripped_answer =
    R"({"data":{"user":{"email":"ann@example.test","id":7}},"ok":true})";

// Points the process's standard output at a file while alive, so that a test sees every byte
// printed, through the logger or not.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& path) {
    std::fflush(stdout);
    m_saved = ::dup(STDOUT_FILENO);
    FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), STDOUT_FILENO);
    std::fclose(file);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
  }

 private:
  int m_saved;
};

class AuthProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new LoopbackServer();
    server->on("/api/v1/auth/sign_in/app", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(sign_in_answer, "application/json; charset=utf-8");
    });
    // Only a request that was not rewritten reaches the page's own path.
    server->on("/api/v1/auth/sign_in", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(sign_in_answer, "application/json");
    });
    server->on("/api/v1/auth/sign_in/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(sign_in_answer, "application/json");
    });
    server->on("/api/v1/auth/logout", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("loop")) {
        res.status = 302;
        res.set_header("Location", api + "/api/v1/auth/logout?loop=1");
        return;
      }
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_content("{}", "application/json");
    });
    server->on("/api/v1/profile", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    // Answers 401 unless the request carries the canary token.
    server->on("/api/v1/notes", [](const httplib::Request& req, httplib::Response& res) {
      const bool signed_in = req.get_header_value("Authorization") == "Bearer " + canary_token;
      res.status = signed_in ? 200 : 401;
      res.set_content(signed_in ? R"([{"id":1}])" : R"({"error":"unauthorized"})",
                      "application/json");
    });
    ASSERT_TRUE(server->start());
    api = server->origin();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    app = casement::headless::HeadlessApp::create();
    app->add_window("main", std::string(test::app_origin) + "/");
    auto created = AppState::create(test::app_state_config(api), scratch.path() / "data");
    ASSERT_TRUE(created) << created.error().message();
    state = *created;
    server->clear();
  }
  void TearDown() override {
    app->drain();
    state.reset();
    app.reset();
  }

  std::expected<NativeHttpResponse, BridgeError> send(std::string method, std::string path,
                                                      std::vector<HeaderEntry> headers = {}) {
    NativeHttpRequest request;
    request.method = std::move(method);
    request.url = api + path;
    request.headers = std::move(headers);
    // cpp-httplib does not read the body of a GET, so only other methods carry one.
    if (request.method != "GET")
      request.body.value = NativeHttpRequestBody::Bytes{"e30="};  // {}
    request.page_origin = std::string(test::app_origin);
    return test::execute_native_http_request_blocking(*app, state, std::move(request));
  }

  RecordedRequest last_request() const {
    auto requests = server->requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  std::vector<std::string> reasons() {
    app->drain();
    std::vector<std::string> out;
    for (const auto& event : app->emitted_events()) {
      if (event.event == "zorvi://auth-state-changed")
        out.push_back(event.payload.dump());
    }
    return out;
  }

  static std::string text_of(const NativeHttpResponse& response) {
    if (auto* text = std::get_if<NativeHttpResponseBody::Text>(&response.body.value)) {
      return text->text;
    }
    return "<not text>";
  }

  static inline LoopbackServer* server = nullptr;
  testing::ScratchDir scratch;
  std::shared_ptr<casement::headless::HeadlessApp> app;
  std::shared_ptr<AppState> state;
};

const std::string sign_in_event = R"({"authenticated":true,"reason":"sign-in"})";
const std::string logout_event = R"({"authenticated":false,"reason":"logout"})";
const std::string unauthorized_event = R"({"authenticated":false,"reason":"unauthorized"})";

// Which requests are rewritten, which carry the stored token, and which answers are captured.
TEST_F(AuthProxyTest, SignInRequestsAreRewrittenAndNeverCarryTheToken) {
  struct Case {
    std::string method;
    std::string path;
    std::string target;  // what the server received
    bool bearer;         // the stored token went along
    bool captured;       // the answer's token was taken out and stored
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/auth/sign_in?next=%2Fnotes&lang=en",
       "/api/v1/auth/sign_in/app?next=%2Fnotes&lang=en", false, true},
      {"POST", "/api/v1/auth/sign_in", "/api/v1/auth/sign_in/app", false, true},
      {"GET", "/api/v1/auth/sign_in", "/api/v1/auth/sign_in", true, false},
      {"POST", "/api/v1/auth/sign_in/", "/api/v1/auth/sign_in/", true, false},
      {"POST", "/api/v1/auth/sign_in/app", "/api/v1/auth/sign_in/app", false, true},
      {"POST", "/api/v1/auth/sign_in/app?remember=1", "/api/v1/auth/sign_in/app?remember=1", false,
       true},
      {"GET", "/api/v1/auth/sign_in/app", "/api/v1/auth/sign_in/app", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_TRUE(state->auth_store->store({"earlier-token", "2098-01-01T00:00:00Z"}));
    const auto notifications_before = reasons().size();
    auto response = send(c.method, c.path);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    const auto seen = last_request();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.values("Authorization"), c.bearer
                                                ? std::vector<std::string>{"Bearer earlier-token"}
                                                : std::vector<std::string>{});
    EXPECT_EQ(text_of(*response), c.captured ? stripped_answer : sign_in_answer);
    EXPECT_EQ(state->auth_store->token_for_request().value(),
              c.captured ? canary_token : "earlier-token");
    EXPECT_EQ(reasons().size(), notifications_before + (c.captured ? 1 : 0));
  }
}

// A whole session: sign in, use the API, sign out, sign in again, meet a 401. Nothing printed on
// the way holds the token, its expiry or the refresh token.
TEST_F(AuthProxyTest, WholeSessionKeepsTheTokenNativeAndOutOfTheLog) {
  const fs::path output = scratch.path() / "stdout.txt";
  log::Capture capture;
  // A fatal failure leaves the lambda only, so the output below is still shown.
  const auto session = [&] {
    // Signed out: the API refuses, and nobody is told anything.
    auto refused = send("GET", "/api/v1/notes");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(reasons().empty());

    auto signed_in = send("POST", "/api/v1/auth/sign_in?remember=1");
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(signed_in->status, 200);
    EXPECT_EQ(text_of(*signed_in), stripped_answer);
    EXPECT_EQ(last_request().target, "/api/v1/auth/sign_in/app?remember=1");
    EXPECT_TRUE(last_request().values("Authorization").empty());
    EXPECT_EQ(reasons(), std::vector<std::string>{sign_in_event});
    // The runtime delivers the application event to page listeners by scripts of its own.
    const auto scripts = app->headless_window("main")->scripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(),
                         "if (window.location.origin === \"" + std::string(test::app_origin) +
                             "\") window.dispatchEvent(new CustomEvent('zorvi:auth-state-changed', "
                             "{ detail: " +
                             sign_in_event + " }));"),
              1);
    // The token is kept natively, on disk, owner-only.
    const fs::path file = state->auth_store->file_path();
    EXPECT_NE(testing::read_bytes(file).find(canary_token), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Later requests carry it; one with its own Authorization header keeps that one alone.
    auto notes = send("GET", "/api/v1/notes?page=2");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->status, 200);
    EXPECT_EQ(last_request().values("Authorization"),
              std::vector<std::string>{"Bearer " + canary_token});
    auto own = send("GET", "/api/v1/profile", {{"authorization", "Basic abc"}});
    ASSERT_TRUE(own);
    EXPECT_EQ(last_request().values("Authorization"), std::vector<std::string>{"Basic abc"});

    // Logout still carries the token to the server, then forgets it.
    auto logged_out = send("POST", "/api/v1/auth/logout");
    ASSERT_TRUE(logged_out);
    EXPECT_EQ(last_request().values("Authorization"),
              std::vector<std::string>{"Bearer " + canary_token});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(state->auth_store->status().has_token);
    EXPECT_EQ(reasons(), (std::vector<std::string>{sign_in_event, logout_event}));

    auto after_logout = send("GET", "/api/v1/notes");
    ASSERT_TRUE(after_logout);
    EXPECT_EQ(after_logout->status, 401);
    EXPECT_TRUE(last_request().values("Authorization").empty());
    EXPECT_EQ(reasons().size(), 2u);

    // Sign in again; the server then refuses the token (401 while one is stored).
    ASSERT_TRUE(send("POST", "/api/v1/auth/sign_in"));
    ASSERT_TRUE(state->auth_store->status().has_token);
    ASSERT_TRUE(state->auth_store->store({"revoked-token", canary_expiry}));
    auto revoked = send("GET", "/api/v1/notes");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 401);
    EXPECT_FALSE(state->auth_store->status().has_token);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(reasons(), (std::vector<std::string>{sign_in_event, logout_event, sign_in_event,
                                                   unauthorized_event}));

    // A logout answered 401 while signed in prints both lines but sends one notification.
    ASSERT_TRUE(send("POST", "/api/v1/auth/sign_in"));
    auto logout_401 = send("POST", "/api/v1/auth/logout?status=401");
    ASSERT_TRUE(logout_401);
    EXPECT_EQ(logout_401->status, 401);
    EXPECT_EQ(reasons(),
              (std::vector<std::string>{sign_in_event, logout_event, sign_in_event,
                                        unauthorized_event, sign_in_event, logout_event}));
  };
  {
    StdoutToFile redirect(output);
    session();
  }

  const std::vector<std::string> expected_lines = {
      "[bridge] app sign-in response stored bearer token",
      "[bridge] cleared local bearer token after logout",
      "[bridge] app sign-in response stored bearer token",
      "[bridge] cleared local bearer token after 401 response",
      "[bridge] app sign-in response stored bearer token",
      "[bridge] cleared local bearer token after 401 response",
      "[bridge] cleared local bearer token after logout",
  };
  EXPECT_EQ(capture.lines(), expected_lines);
  const std::string printed = testing::read_bytes(output);
  // Failures reported while standard output was redirected are in the file.
  if (HasFailure())
    std::cout << "output of the session:\n" << printed;
  EXPECT_FALSE(printed.empty());
  for (const std::string& secret :
       {canary_token, canary_expiry, canary_refresh, std::string("2097-03-04")}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " printed:\n" << printed;
  }
}

TEST_F(AuthProxyTest, LogoutThatFailsInTransportStillSignsOutLocally) {
  ASSERT_TRUE(state->auth_store->store({canary_token, canary_expiry}));
  NativeHttpRequest request;
  request.method = "POST";
  request.url = api + "/api/v1/auth/logout";
  request.url += "?loop=1";  // redirects to itself until the client gives up
  log::Capture capture;
  auto response = test::execute_native_http_request_blocking(*app, state, std::move(request));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), BridgeError::Kind::Request);
  EXPECT_FALSE(state->auth_store->status().has_token);
  EXPECT_FALSE(fs::exists(state->auth_store->file_path()));
  EXPECT_EQ(reasons(), std::vector<std::string>{logout_event});
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace zorvi
