// The development server over real TLS on loopback, verified against the build's test CA.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "devserver_process.hpp"

namespace {

using zorvi::test::DevServerProcess;

// mkdtemp replaces the X characters in place, so it needs a writable string. The pointer it
// returns refers to that string, and the path copies the text before the string goes away.
std::filesystem::path make_temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zorvi-devserver-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Reads in binary mode, so line ends and NUL bytes come back unchanged. A file that cannot be
// opened reads as an empty string.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Trusts the build's test CA for this one client. The read time-out of 30 seconds also limits how
// long a request to a delaying endpoint can wait for its answer.
std::unique_ptr<httplib::SSLClient> client_for(int port) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path(zorvi::test::test_ca_file().c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(10);
  client->set_read_timeout(30);
  return client;
}

// Searches a copy of the lines collected so far and does not wait for new ones; wait_for_line is
// the waiting counterpart.
bool any_line(const DevServerProcess& server, std::string_view needle) {
  for (const auto& line : server.lines()) {
    if (line.find(needle) != std::string::npos)
      return true;
  }
  return false;
}

// Gives each test its own server, folder tree and ports, so tests can add files, revoke tokens or
// stop the server without affecting one another. The served folders start almost empty, and the
// tests write into them while the server is running.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = make_temp_dir();
    std::filesystem::create_directory(m_dir / "site");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the server starts. The tests rely on the same effect when they write a file and
    // request it straight away.
    std::ofstream(m_dir / "site" / "index.html") << "<html><body>hello static</body></html>";
    // Lies in the parent of the three served folders, which makes it the target of the path escape
    // checks. They look for its word "outside" in answers.
    std::ofstream(m_dir / "secret.txt") << "outside the root";
    std::filesystem::create_directory(m_dir / "updates");
    std::filesystem::create_directory(m_dir / "api");
    auto started = DevServerProcess::start(
        {"--static", (m_dir / "site").string(), "--report", (m_dir / "report.log").string(),
         "--updates", (m_dir / "updates").string(), "--api-files", (m_dir / "api").string()},
        zorvi::test::free_loopback_ports());
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // a null m_server.
    ASSERT_TRUE(started) << started.error();
    m_server = std::move(*started);
    m_app = client_for(m_server->ports().app);
    m_api = client_for(m_server->ports().api);
    m_foreign = client_for(m_server->ports().foreign);
  }

  void TearDown() override {
    if (m_server)
      m_server->stop();
    // The folder goes last, once the server that reads from it and writes its report there has
    // exited.
    std::filesystem::remove_all(m_dir);
  }

  std::filesystem::path m_dir;
  std::unique_ptr<DevServerProcess> m_server;
  std::unique_ptr<httplib::SSLClient> m_app, m_api, m_foreign;
};

// Covers the static folder and the report endpoint, both on the app port. The folder's rules are
// checked first, then the exact content of the report file.
TEST_F(DevServerTest, AppOriginServesStaticFilesAndAppendsReports) {
  auto page = m_app->Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("hello static"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // index.html has no neighbour with a policy, so the header has to be absent rather than empty.
  EXPECT_FALSE(page->has_header("Content-Security-Policy"));

  // A page's ".csp" neighbour is its policy.
  std::ofstream(m_dir / "site" / "strict.html") << "<html></html>";
  // The file ends in a line break but the expected header value does not, so the server has to
  // strip it.
  std::ofstream(m_dir / "site" / "strict.html.csp") << "default-src 'self'\n";
  auto strict = m_app->Get("/strict.html");
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->get_header_value("Content-Security-Policy"), "default-src 'self'");

  // An escaped ".." must not reach files beside the served folder.
  auto escape = m_app->Get("/%2e%2e/secret.txt");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);
  EXPECT_EQ(escape->body.find("outside"), std::string::npos);

  // The line break inside this body has to become a space, so that one report takes one line of
  // the file.
  auto first = m_app->Post("/__report", "step one\nstill step one", "application/json");
  auto second = m_app->Post("/__report", "{\"step\":2}", "application/json");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 204);
  // Comparing the whole file proves the order of the reports, one line for each, and that the
  // second was appended instead of replacing the first.
  EXPECT_EQ(slurp(m_dir / "report.log"), "step one still step one\n{\"step\":2}\n");
}

// Walks through the update flow in order: no manifest, then a manifest, then the package with and
// without a known length. The first check has to run before the manifest is written, since the
// server answers from the folder's current state.
TEST_F(DevServerTest, UpdateServiceAnswersChecksAndServesPackages) {
  // No manifest yet: every check answers "no update".
  auto none = m_api->Get("/updates/linux/x86_64/0.9.4");
  ASSERT_TRUE(none) << httplib::to_string(none.error());
  EXPECT_EQ(none->status, 204);

  const std::string manifest = R"({"version":"1.0.0","url":"u","signature":"s"})";
  std::ofstream(m_dir / "updates" / "manifest.json") << manifest;
  // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before it
  // repeats: index 36 gives 252 and index 37 gives 259, stored as 3. NUL bytes and line breaks are
  // therefore part of the package, and a text-mode copy or a cut at a NUL would show.
  std::string package(100000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i)
    package[i] = static_cast<char>(i * 7);
  std::ofstream(m_dir / "updates" / "zorvi.tar.gz", std::ios::binary) << package;

  // %2B is an escaped plus sign, so this asks on behalf of version "0.9.4+build". A version with a
  // build suffix has to be accepted like a plain one.
  auto check = m_api->Get("/updates/linux/x86_64/0.9.4%2Bbuild");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200);
  EXPECT_EQ(check->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(check->body, manifest);

  auto sized = m_api->Get("/updates/packages/zorvi.tar.gz");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->status, 200);
  EXPECT_EQ(sized->get_header_value("Content-Length"), "100000");
  EXPECT_EQ(sized->body, package);

  // Here the server must not announce a length. The client joins the chunks again, so the body has
  // to equal the one sent with Content-Length.
  auto chunked = m_api->Get("/updates/packages/zorvi.tar.gz?chunked=1");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);
  EXPECT_FALSE(chunked->has_header("Content-Length"));
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, package);

  // In the last path the slash is escaped as well, so it reaches the server inside a single path
  // segment. Decoded it is "../secret.txt", a file that does exist one level above the updates
  // folder.
  for (const char* path : {"/updates/packages/missing.tar.gz", "/updates/packages/..",
                           "/updates/packages/%2e%2e%2fsecret.txt"}) {
    SCOPED_TRACE(path);
    auto refused = m_api->Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
  }
}

TEST_F(DevServerTest, ApiFilesComeFromTheirFolderOnly) {
  std::ofstream(m_dir / "api" / "openapi.json") << R"({"openapi":"3.0.3"})";
  std::ofstream(m_dir / "api" / "openapi.yaml") << "openapi: 3.0.3\n";
  // Gives the "a folder" case something that exists, so its 404 comes from being a directory and
  // not from a missing name.
  std::filesystem::create_directory(m_dir / "api" / "nested");
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* type;  // nullptr: not checked
    const char* body;  // nullptr: not checked
  };
  const std::vector<Case> cases = {
      {"JSON", "/__files/openapi.json", 200, "application/json", R"({"openapi":"3.0.3"})"},
      {"YAML", "/__files/openapi.yaml", 200, "application/yaml", "openapi: 3.0.3\n"},
      {"missing", "/__files/none.json", 404, nullptr, nullptr},
      {"a folder", "/__files/nested", 404, nullptr, nullptr},
      {"the parent", "/__files/..", 404, nullptr, nullptr},
      {"escaped way out", "/__files/%2e%2e%2fsecret.txt", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, since all cases fail at the same lines of the loop.
    SCOPED_TRACE(c.name);
    auto answer = m_api->Get(c.path);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    // Checked in every case, so an answer with the right status still fails if it carries text
    // from the file outside the folder.
    EXPECT_EQ(answer->body.find("outside"), std::string::npos);
    if (c.type) {
      EXPECT_EQ(answer->get_header_value("Content-Type"), c.type);
    }
    if (c.body) {
      EXPECT_EQ(answer->body, c.body);
    }
  }
}

// The same secret header value has to come back in the echo and yet be absent from the server's
// output, where only its presence is noted.
TEST_F(DevServerTest, EchoReportsTheRequestAndTheLogNeverHoldsTheAuthorizationValue) {
  httplib::Headers headers = {{"Authorization", "Bearer sekret-canary-value"},
                              {"X-Probe", "a b"},
                              {"User-Agent", "devserver-test/1"}};
  // The length of 5 is given because a plain C string would end at the leading NUL. The literal is
  // split because "\x01abc" would be read as one long hex escape. The bytes 00 01 61 62 63 encode
  // to "AAFhYmM=".
  auto answer = m_api->Post("/__diag/echo?x=1&y=%20", headers,
                            std::string("\0\x01"
                                        "abc",
                                        5),
                            "application/octet-stream");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), m_server->app_origin());
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Credentials"), "true");
  auto echo = nlohmann::json::parse(answer->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/__diag/echo");
  // The query comes back as it was sent, with %20 still escaped.
  EXPECT_EQ(echo["query"], "x=1&y=%20");
  EXPECT_EQ(echo["bodyBase64"], "AAFhYmM=");
  // Headers are echoed as a list of name and value pairs instead of an object, so a lookup has to
  // scan them.
  auto has_header = [&](std::string_view name, std::string_view value) {
    for (const auto& pair : echo["headers"]) {
      if (pair[0] == name && pair[1] == value)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(has_header("X-Probe", "a b"));
  EXPECT_TRUE(has_header("Authorization", "Bearer sekret-canary-value"));
  // The client did not send a header of this name, so the echo must not contain one.
  for (const auto& pair : echo["headers"])
    EXPECT_NE(pair[0], "REMOTE_ADDR");

  // The dash stands for a request without an Origin header, and "auth=yes" records that an
  // Authorization header was there without its value.
  EXPECT_TRUE(any_line(*m_server,
                       "[devserver] api POST /__diag/echo origin=- ua=devserver-test/1 auth=yes"));
  EXPECT_FALSE(any_line(*m_server, "sekret-canary-value"));

  // A line break smuggled into the path stays inside one escaped log line.
  ASSERT_TRUE(m_api->Get("/__diag/echo%0A[devserver] forged"));
  // The server has to log the decoded line break as the four characters \x0A. The loop below
  // checks the other side: the text after it must not begin a line of its own.
  EXPECT_TRUE(any_line(*m_server, "[devserver] api GET /__diag/echo\\x0A[devserver] forged"));
  for (const auto& line : m_server->lines())
    EXPECT_FALSE(line.starts_with("[devserver] forged"));
}

// Acts as a browser's preflight: the answer has to name the app origin and repeat the requested
// method and header names.
TEST_F(DevServerTest, ForeignOriginAnswersPreflightForTheAppOrigin) {
  httplib::Headers headers = {{"Origin", m_server->app_origin()},
                              {"Access-Control-Request-Method", "PUT"},
                              {"Access-Control-Request-Headers", "x-custom, content-type"}};
  auto answer = m_foreign->Options("/__diag/echo", headers);
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), m_server->app_origin());
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Headers"), "x-custom, content-type");
  // The search is for a substring, so the expected text can stop at "ua=" and leave the client's
  // own user agent open.
  EXPECT_TRUE(any_line(*m_server, "[devserver] foreign OPTIONS /__diag/echo origin=" +
                                      m_server->app_origin() + " ua="));
}

// Runs a table of GET requests against the api port. Each row gives the expected status and, where
// more matters than the status, a function that inspects the response.
TEST_F(DevServerTest, DiagnosticEndpoints) {
  struct Case {
    std::string name;
    std::string path;
    int status;
    // May be empty, as in the rows that expect a 400; the loop tests it before the call.
    std::function<void(const httplib::Response&)> check;
  };
  const std::vector<Case> cases = {
      {"status with type and body",
       "/__diag/status/418?type=application/json&body=%7B%22a%22%3A1%7D", 418,
       [](const httplib::Response& r) {
         EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
         // The query value %7B%22a%22%3A1%7D has to be unescaped before it becomes the body.
         EXPECT_EQ(r.body, "{\"a\":1}");
       }},
      {"status out of range", "/__diag/status/99", 400, nullptr},
      {"redirect to another scheme", "/__diag/redirect?to=zorvi%3A%2F%2Fauth%2Fcallback&status=307",
       307,
       [](const httplib::Response& r) {
         // The target arrives escaped and has to appear decoded in Location, with its non-web
         // scheme kept.
         EXPECT_EQ(r.get_header_value("Location"), "zorvi://auth/callback");
       }},
      {"redirect defaults to 302", "/__diag/redirect?to=https%3A%2F%2F127.0.0.1%3A1%2Fx", 302,
       [](const httplib::Response& r) {
         EXPECT_EQ(r.get_header_value("Location"), "https://127.0.0.1:1/x");
       }},
      {"redirect refuses a non-redirect status", "/__diag/redirect?to=%2F&status=200", 400,
       nullptr},
      {"redirect refuses a header break", "/__diag/redirect?to=%2Fa%0D%0AX-Evil%3A%201", 400,
       nullptr},
      {"redirect chain keeps the query", "/__diag/redirect-chain/2?k=v", 302,
       [](const httplib::Response& r) {
         // Each hop lowers the count by one, so 2 leads to 1 with the query carried along. The
         // next row shows that 1 leads to the echo endpoint.
         EXPECT_EQ(r.get_header_value("Location"), "/__diag/redirect-chain/1?k=v");
       }},
      {"redirect chain ends at echo", "/__diag/redirect-chain/1", 302,
       [](const httplib::Response& r) {
         EXPECT_EQ(r.get_header_value("Location"), "/__diag/echo");
       }},
      {"bytes", "/__diag/bytes?n=300", 200,
       [](const httplib::Response& r) {
         EXPECT_EQ(r.get_header_value("Content-Type"), "application/octet-stream");
         ASSERT_EQ(r.body.size(), 300u);
         // Byte i holds i modulo 256, so 300 bytes pass the wrap once: index 255 holds 255, index
         // 256 holds 0 and index 299 holds 43. The cast is needed because char may be signed,
         // which would turn values above 127 negative.
         for (size_t i = 0; i < r.body.size(); ++i)
           ASSERT_EQ(uint8_t(r.body[i]), i % 256) << i;
       }},
      {"bytes with a type", "/__diag/bytes?n=3&type=image/png", 200,
       [](const httplib::Response& r) {
         EXPECT_EQ(r.get_header_value("Content-Type"), "image/png");
       }},
      {"invalid utf-8", "/__diag/invalid-utf8", 200,
       [](const httplib::Response& r) {
         EXPECT_EQ(r.get_header_value("Content-Type"), "text/plain; charset=utf-8");
         // The byte 0xff cannot occur in valid UTF-8, so the body contradicts the charset that its
         // header declares.
         EXPECT_NE(r.body.find('\xff'), std::string::npos);
       }},
      {"text", "/__diag/text?type=text/csv&body=a%2Cb", 200,
       [](const httplib::Response& r) {
         EXPECT_EQ(r.get_header_value("Content-Type"), "text/csv");
         EXPECT_EQ(r.body, "a,b");
       }},
      {"two cookies", "/__diag/set-cookies", 200,
       [](const httplib::Response& r) { EXPECT_EQ(r.get_header_value_count("Set-Cookie"), 2u); }},
      {"short delay", "/__diag/delay?ms=1", 200,
       [](const httplib::Response& r) { EXPECT_EQ(r.body, "ok"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client does not follow redirects unless told to, so the 3xx answers and their Location
    // headers are visible here.
    auto answer = m_api->Get(c.path);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    if (c.check)
      c.check(*answer);
  }
}

// Checks that the server reports a delayed request by its tag: not before it arrives, during the
// delay, and not after the answer.
TEST_F(DevServerTest, WaitingSaysWhileATaggedDelayIsHeld) {
  auto waiting = [this](const std::string& tag) {
    auto answer = m_api->Get("/__diag/waiting?tag=" + tag);
    EXPECT_TRUE(answer && answer->status == 200);
    // Without an answer this gives false and does not touch the missing body.
    return answer && nlohmann::json::parse(answer->body)["waiting"] == true;
  };
  EXPECT_FALSE(waiting("held"));
  // The delayed request runs on another thread with its own client, leaving m_api free to poll.
  // The result 0 marks a transport failure, which no HTTP status can be confused with.
  auto delayed = std::async(std::launch::async, [port = m_server->ports().api] {
    auto answer = client_for(port)->Get("/__diag/delay?ms=2000&tag=held");
    return answer ? answer->status : 0;
  });
  bool seen = false;
  // Stops at the first sighting and gives up after 500 polls, so a server that does not report the
  // tag fails the test instead of hanging it.
  for (int i = 0; i < 500 && !seen; ++i)
    seen = waiting("held");
  EXPECT_TRUE(seen);
  // Asked while the other request should still be held, which shows that the answer depends on the
  // tag and not on just any delay.
  EXPECT_FALSE(waiting("other"));
  // get() blocks until the delayed answer has arrived, so the last check runs after the delay is
  // over.
  EXPECT_EQ(delayed.get(), 200);
  EXPECT_FALSE(waiting("held"));
}

TEST_F(DevServerTest, MultipartKeepsPartOrderAndRawBytes) {
  using namespace std::string_literals;
  // The s suffix applies to the whole joined literal and keeps its NUL byte, where a conversion
  // from a C string would stop. The names run from zeta to alpha, so a server that sorted the
  // parts would be caught.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"zeta\"\r\n\r\n"
      "first\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"alpha\"; filename=\"a \\\"b\\\".bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\x00\xff\r\n\r\n"
      "--XyZ--\r\n"s;
  auto parts = m_api->Post("/__diag/multipart-echo", body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->status, 200) << parts->body;
  auto json = nlohmann::json::parse(parts->body)["parts"];
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["name"], "zeta");
  // A part without a file name or type has to report null, which keeps it apart from one with an
  // empty value.
  EXPECT_TRUE(json[0]["filename"].is_null());
  EXPECT_TRUE(json[0]["contentType"].is_null());
  EXPECT_EQ(json[0]["bodyBase64"], "Zmlyc3Q=");
  EXPECT_EQ(json[1]["name"], "alpha");
  // The escaped quotes of the part header have to be resolved in the reported name.
  EXPECT_EQ(json[1]["filename"], "a \"b\".bin");
  EXPECT_EQ(json[1]["contentType"], "application/octet-stream");
  // The content is 00 ff 0d 0a. Its own line break counts, while the second one belongs to the
  // closing boundary.
  EXPECT_EQ(json[1]["size"], 4);

  auto echo = m_api->Post("/__diag/echo", body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(echo);
  auto echoed = nlohmann::json::parse(echo->body);
  // Base64 turns every started group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
  // 8. The match shows that the plain echo returns a multipart body at full length instead of
  // consuming it.
  EXPECT_EQ(echoed["bodyBase64"].get<std::string>().size(), (body.size() + 2) / 3 * 4);
  bool saw_type = false;
  for (const auto& pair : echoed["headers"]) {
    if (pair[0] == "Content-Type")
      saw_type = pair[1] == "multipart/form-data; boundary=XyZ";
  }
  EXPECT_TRUE(saw_type);
}

// This client verifies without being given the test CA, so the connection has to fail and the
// result is empty. It holds as long as the machine running the test does not trust that CA itself.
TEST_F(DevServerTest, TlsIsVerifiedAgainstTheTestCa) {
  httplib::SSLClient system_roots_only("127.0.0.1", m_server->ports().api);
  system_roots_only.enable_server_certificate_verification(true);
  system_roots_only.set_connection_timeout(10);
  EXPECT_FALSE(system_roots_only.Get("/__diag/echo"));
}

TEST_F(DevServerTest, ASecondServerCannotShareThePorts) {
  // If the second server exits because its ports are taken, its output ends and start fails at
  // once; the 10 seconds only limit the case where it stays alive.
  auto second = DevServerProcess::start({}, m_server->ports(), std::chrono::seconds(10));
  EXPECT_FALSE(second) << "two servers listen on the same ports";
  // The first server has to go on answering after the failed attempt.
  auto answer = m_api->Get("/__diag/inflight");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Holds three requests open, checks the counters of both origins, then stops the server while the
// requests are still waiting.
TEST_F(DevServerTest, CountsRequestsInFlightAndStopsOnSigtermDuringLongDelays) {
  constexpr int parallel = 3;
  std::vector<std::future<int>> slow;
  for (int i = 0; i < parallel; ++i) {
    // The port is read on the test's thread when the lambda is created, so the tasks do not touch
    // the fixture. Each has its own client, which lets the requests overlap.
    slow.push_back(std::async(std::launch::async, [port = m_server->ports().api] {
      auto client = client_for(port);
      // The delay of 120 seconds is longer than the client's 30 second read time-out, so the stop
      // below has to come first for the expected 503 to arrive. A lost connection would give -1.
      auto answer = client->Get("/__diag/delay?ms=120000");
      return answer ? answer->status : -1;
    }));
  }
  // Wait (bounded) until all three are inside the server.
  int current = 0;
  // At most 500 pauses of 20 ms, about 10 seconds plus the time of the requests themselves.
  for (int attempt = 0; attempt < 500 && current < parallel; ++attempt) {
    auto answer = m_api->Get("/__diag/inflight");
    ASSERT_TRUE(answer);
    current = nlohmann::json::parse(answer->body)["current"];
    if (current < parallel)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The count has to be exactly three, so the polling request does not count itself. The 0
  // expected from the foreign origin below depends on the same rule.
  ASSERT_EQ(current, parallel);
  auto counts = nlohmann::json::parse(m_api->Get("/__diag/inflight")->body);
  EXPECT_EQ(counts["max"], parallel);
  // The foreign origin keeps its own count.
  EXPECT_EQ(nlohmann::json::parse(m_foreign->Get("/__diag/inflight")->body)["current"], 0);

  // The default grace of 15 seconds is far shorter than the delays, so the server has to cut them
  // short. If it waited for them, SIGKILL would end it and WIFEXITED would be false.
  int status = m_server->stop();
  ASSERT_TRUE(WIFEXITED(status)) << "the server had to be killed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The held requests have to be answered during the shutdown, not dropped.
  for (auto& request : slow)
    EXPECT_EQ(request.get(), 503);
  EXPECT_TRUE(any_line(*m_server, "[devserver] stopped"));
}

// Takes the password from the server's own output, or gives an empty string if that line is
// missing. start returns at the ready line, so the password has to be printed before it.
std::string printed_password(const DevServerProcess& server) {
  const std::string prefix = "[devserver] demo sign-in: demo@zorvi.example / ";
  for (const auto& line : server.lines()) {
    if (line.starts_with(prefix))
      return line.substr(prefix.size());
  }
  return "";
}

// Building the body through the JSON library escapes whatever characters the password contains.
std::string credentials(const std::string& password) {
  return nlohmann::json{{"email", "demo@zorvi.example"}, {"password", password}}.dump();
}

// Follows one app session from sign-in to revoked tokens. The steps depend on each other: the
// token opens the notes, the note id builds the path, and the attachment's URL comes from the
// upload's answer.
TEST_F(DevServerTest, DemoApiSignsInWithATokenPairAndServesNotesAndAttachments) {
  std::string password = printed_password(*m_server);
  // Also stops the test when no password was found, since that comes back empty.
  ASSERT_GE(password.size(), 12u);

  auto refused =
      m_api->Post("/api/v1/auth/sign_in/app", credentials(password + "x"), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(m_api->Get("/api/v1/auth/me")->status, 401);

  auto signed_in =
      m_api->Post("/api/v1/auth/sign_in/app", credentials(password), "application/json");
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  auto data = nlohmann::json::parse(signed_in->body)["data"];
  std::string token = data["accessToken"];
  EXPECT_FALSE(data["refreshToken"].get<std::string>().empty());
  EXPECT_EQ(data["user"]["email"], "demo@zorvi.example");
  std::string expiry = data["expiresAt"];
  EXPECT_EQ(expiry.size(), 20u) << expiry;  // 2026-01-01T00:00:00Z
  // The date in front, such as 2026-01-01, takes ten characters, so the T sits at index 10.
  EXPECT_EQ(expiry[10], 'T');
  EXPECT_TRUE(expiry.ends_with('Z'));
  EXPECT_EQ(signed_in->get_header_value("Access-Control-Allow-Origin"), m_server->app_origin());

  httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(m_api->Get("/api/v1/auth/me", bearer)->status, 200);
  // One extra character has to invalidate the token, so a comparison of prefixes would not do.
  EXPECT_EQ(m_api->Get("/api/v1/auth/me", {{"Authorization", "Bearer " + token + "x"}})->status,
            401);

  auto created = m_api->Post("/api/v1/notes", bearer, R"({"title":"First","body":"hello"})",
                             "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  int note_id = nlohmann::json::parse(created->body)["data"]["id"];
  std::string path = "/api/v1/notes/" + std::to_string(note_id);

  auto patched = m_api->Patch(path, bearer, R"({"title":"Renamed"})", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(nlohmann::json::parse(patched->body)["data"]["title"], "Renamed");
  // The patch names only the title, so the body has to keep its old text.
  EXPECT_EQ(nlohmann::json::parse(patched->body)["data"]["body"], "hello");

  // The explicit length keeps the bytes after the NUL: 0x89, P, N, G, NUL, CR, LF and 0xff make 8.
  const std::string bytes("\x89PNG\0\r\n\xff", 8);
  httplib::MultipartFormDataItems form = {{"file", bytes, "pic;1.png", "image/png"}};
  auto uploaded = m_api->Post(path + "/attachments", bearer, form);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 201) << uploaded->body;
  auto attachment = nlohmann::json::parse(uploaded->body)["data"];
  EXPECT_EQ(attachment["size"], 8);
  auto downloaded = m_api->Get(attachment["url"].get<std::string>(), bearer);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->status, 200);
  EXPECT_EQ(downloaded->body, bytes);
  EXPECT_EQ(downloaded->get_header_value("Content-Type"), "image/png");
  // The semicolon of the uploaded name has to come back as an underscore, as it separates
  // parameters in this header.
  EXPECT_EQ(downloaded->get_header_value("Content-Disposition"),
            "attachment; filename=\"pic_1.png\"");
  EXPECT_EQ(m_api->Get(attachment["url"].get<std::string>())->status, 401);

  auto listed = nlohmann::json::parse(m_api->Get("/api/v1/notes", bearer)->body)["data"];
  // The server was started for this test alone, so the note created above has to be the only one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["attachments"].size(), 1u);

  EXPECT_EQ(m_api->Delete(path, bearer)->status, 204);
  EXPECT_EQ(m_api->Get(path, bearer)->status, 404);
  // Deleting the note has to take its attachment along, even for a valid token.
  EXPECT_EQ(m_api->Get(attachment["url"].get<std::string>(), bearer)->status, 404);

  // Revoking every token turns the next call into a 401, as an expired session would.
  EXPECT_EQ(m_api->Post("/__diag/revoke-tokens", "", "application/json")->status, 200);
  EXPECT_EQ(m_api->Get("/api/v1/notes", bearer)->status, 401);
  // Goes through the output of the whole session, since neither the token nor its expiry may be
  // printed at any step.
  for (const auto& line : m_server->lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(expiry), std::string::npos) << line;
  }
}

// The web variant of the sign-in keeps the session in a cookie and must not put an access token
// into the body.
TEST_F(DevServerTest, WebSignInUsesACookieSessionAndLogoutEndsIt) {
  auto signed_in = m_api->Post("/api/v1/auth/sign_in", credentials(printed_password(*m_server)),
                               "application/json");
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200);
  auto data = nlohmann::json::parse(signed_in->body)["data"];
  EXPECT_FALSE(data.contains("accessToken"));
  EXPECT_EQ(data["user"]["email"], "demo@zorvi.example");
  std::string cookie = signed_in->get_header_value("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("zorvi_session=")) << cookie;
  // Only the name and value go back to the server, so the attributes after the first semicolon are
  // cut off: "zorvi_session=abc; Path=/" becomes "zorvi_session=abc". Without a semicolon the
  // whole text is kept.
  httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  EXPECT_EQ(m_api->Get("/api/v1/auth/me", session)->status, 200);
  EXPECT_EQ(m_api->Post("/api/v1/auth/logout", session, "", "application/json")->status, 200);
  // The old cookie is sent again on purpose; the logout has to end the session on the server, not
  // just in the client.
  EXPECT_EQ(m_api->Get("/api/v1/auth/me", session)->status, 401);
}

// Works without the fixture because it needs its own server arguments. Fixed values for the
// password, token and expiry let the test search the output for known text.
TEST(DevServerCanary, AppSignInIssuesTheCanaryWhichNeverReachesTheLog) {
  const std::string canary = "canary-7f3a9c";
  const std::string canary_expiry = "2031-02-03T04:05:06Z";
  auto server = DevServerProcess::start({"--demo-password", "fixed-demo-pw", "--canary-token",
                                         canary, "--canary-expiry", canary_expiry},
                                        zorvi::test::free_loopback_ports());
  ASSERT_TRUE(server) << server.error();
  auto api = client_for((*server)->ports().api);
  auto signed_in =
      api->Post("/api/v1/auth/sign_in/app", credentials("fixed-demo-pw"), "application/json");
  ASSERT_TRUE(signed_in);
  auto data = nlohmann::json::parse(signed_in->body)["data"];
  EXPECT_EQ(data["accessToken"], canary);
  EXPECT_EQ(data["expiresAt"], canary_expiry);
  // The refresh token contains the canary as well, so the one search below covers both tokens.
  EXPECT_NE(data["refreshToken"].get<std::string>().find(canary), std::string::npos);
  EXPECT_EQ(api->Get("/api/v1/auth/me", {{"Authorization", "Bearer " + canary}})->status, 200);
  (*server)->stop();
  // stop() has joined the reader by now, so the search also covers what the server printed while
  // shutting down.
  for (const auto& line : (*server)->lines()) {
    EXPECT_EQ(line.find(canary), std::string::npos) << line;
    EXPECT_EQ(line.find(canary_expiry), std::string::npos) << line;
  }
}

}  // namespace
