/*
 * Exercises the asynchronous HTTP client against servers on the loopback interface. The fixture
 * starts two HTTPS servers, so that redirects can cross origins, and a client that trusts the test
 * CA; tests send a request through perform or submit, then compare both the result and what the
 * server recorded. Streaming tests add callbacks that run while the test thread waits, so mutexes
 * guard what they share. The last test uses a raw TLS server that breaks connections at chosen
 * points, to pin down when a request is sent a second time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http/client.hpp"
#include "gzip.hpp"
#include "loopback_server.hpp"
#include "raw_tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using zorvi::http::BytesBody;
using zorvi::http::Client;
using zorvi::http::ClientOptions;
using zorvi::http::Error;
using zorvi::http::FormPart;
using zorvi::http::Header;
using zorvi::http::MultipartBody;
using zorvi::http::Request;
using zorvi::http::StreamBody;
using zorvi::test::LoopbackServer;
using zorvi::test::RawRequest;
using zorvi::test::RawTlsServer;

// A function with a return value cannot use ASSERT, so a failed creation is recorded and nullptr
// returned. The fixture checks for that before it lets a test run.
std::shared_ptr<Client> make_client(std::string ca_file = ZORVI_TEST_CA) {
  ClientOptions options;
  options.user_agent = "ZorviDesktopWrapper/9.9.9";
  options.extra_ca_file = std::move(ca_file);
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  return client ? *client : nullptr;
}

void ok(const httplib::Request&, httplib::Response& res) {
  res.set_content("ok", "text/plain");
}

// Long and repetitive, 4012 characters in all, so its gzip form is much shorter and a mix-up of
// encoded and decoded lengths shows.
const std::string json_text = R"({"items":[)" + std::string(4000, '7') + "]}";

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests may use the client and
  // both servers unchecked.
  void SetUp() override {
    server.on("/ok", ok);
    server.on("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    server.on("/headers", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Multi", "one");
      // set_header adds a line and does not replace an earlier one, so two cookies go out.
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_content("{}", "application/json");
    });
    server.on("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      // A type the test server does not compress once more by itself.
      res.set_content(zorvi::test::gzip(json_text), "application/x-zorvi-json");
    });
    server.on("/not-gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      // Starts with the two gzip magic bytes, so it looks like gzip at first and fails only inside
      // the decoder.
      res.set_content(std::string("\x1f\x8b not really gzip", 18), "text/plain");
    });
    server.on("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Must stay well above the 300 ms limit of FailuresReportTheirStage and well below the
      // client's own limit, as that test expects one time-out and one success from this page.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server.on("/broken-body", [](const httplib::Request&, httplib::Response& res) {
      // The head and a first chunk go out, then the connection drops mid-body.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        // Returning false makes the server drop the connection without the closing chunk, so the
        // client cannot take the body for complete.
        return false;
      });
    });
    // Builds a redirect from the request: /redirect/307?to=/echo answers 307 with Location /echo.
    // X-Hop marks the response, so a test can tell if headers of a hop leak into the final result.
    server.on(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", req.get_param_value("to"));
      res.set_header("X-Hop", "redirect");
    });
    // Counts down to /ok. /chain/N answers N + 1 redirects, because /chain/0 is still one:
    // /chain/9 takes ten hops and /chain/10 eleven.
    server.on(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", left == 0 ? "/ok" : "/chain/" + std::to_string(left - 1));
    });
    other.on("/ok", ok);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(other.start());
    client = make_client();
    ASSERT_TRUE(client);
  }

  Request get(std::string path) {
    Request r;
    r.method = "GET";
    r.url = server.origin() + path;
    return r;
  }

  // Members are destroyed in reverse order, so the client goes before the servers it may still be
  // connected to.
  LoopbackServer server;
  LoopbackServer other;
  std::shared_ptr<Client> client;
};

TEST_F(ClientTest, SendsDefaultsUnlessTheRequestOverridesThem) {
  struct Case {
    std::string name;
    std::vector<Header> headers;
    std::string user_agent, accept;
    std::string accept_encoding;  // a part of it
  };
  // The name "accept" is in lower case on purpose: an override must match a default whatever the
  // case, or both lines would be sent.
  const std::vector<Case> cases = {
      {"defaults", {}, "ZorviDesktopWrapper/9.9.9", "*/*", "gzip"},
      {"own agent", {{"User-Agent", "page/1"}}, "page/1", "*/*", "gzip"},
      {"own accept",
       {{"accept", "application/json"}},
       "ZorviDesktopWrapper/9.9.9",
       "application/json",
       "gzip"},
      {"own accept-encoding",
       {{"Accept-Encoding", "x-own"}},
       "ZorviDesktopWrapper/9.9.9",
       "*/*",
       "x-own"},
      // Byte offsets must count the bytes stored, so a range asks for no encoding.
      {"a range", {{"Range", "bytes=10-"}}, "ZorviDesktopWrapper/9.9.9", "*/*", "identity"},
  };
  for (const auto& c : cases) {
    // The server keeps its record between rows, and the check for exactly one request below needs
    // an empty one.
    server.clear();
    Request r = get("/ok");
    r.headers = c.headers;
    auto result = client->perform(r);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    // Comparing the whole list of values also catches a default that is sent next to the request's
    // own header.
    EXPECT_EQ(seen[0].values("user-agent"), std::vector<std::string>{c.user_agent}) << c.name;
    EXPECT_EQ(seen[0].values("accept"), std::vector<std::string>{c.accept}) << c.name;
    // Every encoding libcurl decodes is offered, unless the request says otherwise; libcurl's
    // own Expect is never sent.
    const auto encodings = seen[0].values("accept-encoding");
    ASSERT_EQ(encodings.size(), 1u) << c.name;
    EXPECT_NE(encodings[0].find(c.accept_encoding), std::string::npos) << encodings[0];
    EXPECT_TRUE(seen[0].values("expect").empty()) << c.name;
  }
}

TEST_F(ClientTest, SendsMethodsBodiesAndHeadersExactly) {
  struct Case {
    std::string name, method;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::optional<std::string> content_type;  // expected on the wire
  };
  std::string big(300'000, 'x');
  // A missing content type here means that none may arrive. Left alone, libcurl labels a POST body
  // as a URL-encoded form, which would be a false claim about these bytes. The binary row passes
  // its length because it begins with a NUL.
  const std::vector<Case> cases = {
      {"plain body has no form type", "POST", {}, std::string("a=b"), std::nullopt},
      {"page type kept",
       "PUT",
       {{"Content-Type", "application/json"}},
       std::string("{}"),
       "application/json"},
      {"binary body", "PATCH", {}, std::string("\0\x01\xff", 3), std::nullopt},
      {"large body without Expect", "POST", {}, big, std::nullopt},
      {"post without body", "POST", {}, std::nullopt, std::nullopt},
      {"delete", "DELETE", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    server.clear();
    Request r = get("/echo");
    r.method = c.method;
    r.headers = c.headers;
    // Two lines with one name must arrive as two lines in order, neither merged nor reduced to the
    // last.
    r.headers.push_back({"X-Twice", "1"});
    r.headers.push_back({"X-Twice", "2"});
    if (c.body)
      r.body = BytesBody{*c.body};
    auto result = client->perform(r);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->status, 200) << c.name;
    EXPECT_EQ(result->body, c.body.value_or("")) << c.name;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, c.method) << c.name;
    EXPECT_EQ(seen[0].body, c.body.value_or("")) << c.name;
    EXPECT_EQ(seen[0].header("content-type"), c.content_type) << c.name;
    EXPECT_EQ(seen[0].values("x-twice"), (std::vector<std::string>{"1", "2"})) << c.name;
  }
}

TEST_F(ClientTest, ReturnsHeadersInArrivalOrder) {
  auto result = client->perform(get("/headers"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  std::vector<std::string> cookies;
  // Reads the list in order and keeps repeated names, which a lookup by name or a map would lose.
  for (const auto& h : result->headers) {
    if (h.name == "Set-Cookie")
      cookies.push_back(h.value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

// An encoded body is handed over decoded, with the head as the server sent it; one the request
// asked for in an encoding of its own stays as sent.
TEST_F(ClientTest, DecodesWhatItAskedFor) {
  // The handler compresses the same text anew for each request, so the comparisons below rely on
  // gzip giving equal bytes for equal input.
  const std::string encoded = zorvi::test::gzip(json_text);
  auto header = [](const zorvi::http::Response& r, std::string_view name) {
    for (const auto& h : r.headers) {
      if (h.name == name)
        return h.value;
    }
    return std::string();
  };
  auto decoded = client->perform(get("/gzip"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_TRUE(decoded->decoded);
  EXPECT_EQ(decoded->body, json_text);
  EXPECT_EQ(header(*decoded, "Content-Encoding"), "gzip");
  // The head still describes the encoded bytes, so a caller must not take Content-Length for the
  // size of a decoded body.
  EXPECT_EQ(header(*decoded, "Content-Length"), std::to_string(encoded.size()));

  Request own = get("/gzip");
  // The value matches an encoding the client can decode itself. That the request named it is what
  // turns decoding off.
  own.headers.push_back({"Accept-Encoding", "gzip"});
  auto raw = client->perform(own);
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_FALSE(raw->decoded);
  EXPECT_EQ(raw->body, encoded);

  auto broken = client->perform(get("/not-gzip"));
  ASSERT_FALSE(broken.has_value());
  // The head arrived intact, so a decoding failure counts against the body and not the sending.
  EXPECT_EQ(broken.error().stage, zorvi::http::Error::Stage::Body) << broken.error().message;
}

TEST_F(ClientTest, FollowsRedirectsWithBrowserMethodChanges) {
  struct Case {
    int status;
    std::string method, expected_method;
    bool body_kept;
  };
  // 303 turns a request into GET, while 301 and 302 do so only for POST and leave PUT and DELETE
  // alone; 307 and 308 keep method and body. The DELETE row says body_kept false because it sends
  // none in the first place.
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false},      {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {307, "POST", "POST", true},      {308, "PUT", "PUT", true},
      {301, "PUT", "PUT", true},   {302, "DELETE", "DELETE", false},
  };
  for (const auto& c : cases) {
    server.clear();
    Request r = get("/redirect/" + std::to_string(c.status) + "?to=/echo");
    r.method = c.method;
    if (c.method != "DELETE") {
      r.body = BytesBody{"payload"};
      r.headers.push_back({"Content-Type", "text/plain"});
    }
    const std::string name = std::to_string(c.status) + " " + c.method;
    auto result = client->perform(r);
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error().message;
    EXPECT_EQ(result->status, 200) << name;
    EXPECT_EQ(result->url, server.origin() + "/echo") << name;
    EXPECT_EQ(result->redirects, 1) << name;
    // Only the final response's headers are returned.
    for (const auto& h : result->headers)
      EXPECT_NE(h.name, "X-Hop") << name;
    auto seen = server.requests();
    // One request for the redirect and one for its target, so index 1 is the request as changed by
    // the hop.
    ASSERT_EQ(seen.size(), 2u) << name;
    EXPECT_EQ(seen[1].method, c.expected_method) << name;
    EXPECT_EQ(seen[1].body, c.body_kept ? "payload" : "") << name;
    // Content-Type describes the body, so it has to disappear together with it when the method
    // becomes GET.
    EXPECT_EQ(seen[1].header("content-type").has_value(), c.body_kept) << name;
  }
}

TEST_F(ClientTest, AuthorizationNeverLeavesItsOrigin) {
  struct Case {
    std::string name, target;
    bool to_other_server;
    bool keeps_credentials;
  };
  // An origin is scheme, host and port together. The capitals row replaces the first five
  // characters, "https", and must still count as the same origin. The localhost row reaches the
  // same server on the same port, but under another host name, so credentials must go.
  const std::vector<Case> cases = {
      {"same origin", "/echo", false, true},
      {"same origin, absolute", server.origin() + "/echo", false, true},
      {"same origin, scheme in capitals", "HTTPS" + server.origin().substr(5) + "/echo", false,
       true},
      {"other port", other.origin() + "/ok", true, false},
      {"other host", "https://localhost:" + std::to_string(server.port()) + "/echo", false, false},
  };
  for (const auto& c : cases) {
    server.clear();
    other.clear();
    // The target is encoded because it travels as a query value; the server decodes it before it
    // fills in Location.
    Request r = get("/redirect/307?to=" + httplib::detail::encode_query_param(c.target));
    r.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Keep", "yes"}};
    auto result = client->perform(r);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    const auto seen = c.to_other_server ? other.requests() : server.requests();
    ASSERT_FALSE(seen.empty()) << c.name;
    // On the first server the record begins with the redirect request itself, which rightly
    // carries the credentials, so only the last request is judged.
    const auto& last = seen.back();
    EXPECT_EQ(last.header("authorization").has_value(), c.keeps_credentials) << c.name;
    EXPECT_EQ(last.header("cookie").has_value(), c.keeps_credentials) << c.name;
    // An ordinary header survives every hop, which shows that credentials are picked out and the
    // headers are not simply dropped.
    EXPECT_EQ(last.header("x-keep"), std::optional<std::string>("yes")) << c.name;
  }
}

TEST_F(ClientTest, RedirectLimitsAndSchemes) {
  struct Case {
    std::string name, path;
    bool succeeds;
  };
  // The limit is ten followed redirects, tested on both sides. The other two rows show that a
  // redirect cannot lead the client from HTTPS to a file or another protocol.
  const std::vector<Case> cases = {
      {"ten hops", "/chain/9", true},
      {"eleven hops", "/chain/10", false},
      {"to file", "/redirect/302?to=file:///etc/passwd", false},
      {"to gopher", "/redirect/302?to=gopher://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    auto result = client->perform(get(c.path));
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    if (result) {
      EXPECT_EQ(result->redirects, 10) << c.name;
    } else {
      // Too many hops or a refused scheme count as Send failures, since no final response came.
      EXPECT_EQ(result.error().stage, Error::Stage::Send) << c.name;
      EXPECT_FALSE(result.error().message.empty()) << c.name;
    }
  }
}

TEST_F(ClientTest, FailuresReportTheirStage) {
  Request head_late = get("/slow");
  // The page answers after 1500 ms, so this limit runs out before any head arrives, which makes it
  // a Send failure.
  head_late.timeout = 300ms;
  auto send = client->perform(head_late);
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().stage, Error::Stage::Send);

  auto body = client->perform(get("/broken-body"));
  ASSERT_FALSE(body.has_value());
  // The head had arrived before the connection dropped, so the same kind of loss is now a Body
  // failure.
  EXPECT_EQ(body.error().stage, Error::Stage::Body);

  auto in_time = client->perform(get("/slow"));  // the client's own limit is 60 s
  ASSERT_TRUE(in_time.has_value()) << in_time.error().message;
  EXPECT_EQ(in_time->body, "late");
}

TEST_F(ClientTest, SendsMultipartParts) {
  Request r = get("/echo");
  r.method = "POST";
  r.headers = {{"Content-Type", "text/plain"}};  // replaced by the multipart type
  r.body = MultipartBody{{
      {"title", "hello", std::nullopt, std::nullopt},
      {"doc", std::string("\0PDF", 4), "a.pdf", "application/pdf"},
      {"blob", "raw", std::nullopt, std::nullopt},
  }};
  auto result = client->perform(r);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Only the beginning can be compared, because the boundary is generated. It also proves that the
  // caller's text/plain was replaced.
  EXPECT_TRUE(
      seen[0].header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(seen[0].parts.size(), 3u);
  // Keyed by name, so the checks below do not depend on the order of the parts.
  std::map<std::string, httplib::MultipartFormData> parts;
  for (const auto& p : seen[0].parts)
    parts[p.name] = p;
  EXPECT_EQ(parts["title"].content, "hello");
  EXPECT_EQ(parts["title"].filename, "");
  EXPECT_EQ(parts["doc"].content, std::string("\0PDF", 4));
  EXPECT_EQ(parts["doc"].filename, "a.pdf");
  EXPECT_EQ(parts["doc"].content_type, "application/pdf");
  EXPECT_EQ(parts["blob"].content_type, "");
}

TEST_F(ClientTest, TrustsTheExtraCaOnlyWhenGiven) {
  auto without = make_client("");
  auto refused = without->perform(get("/ok"));
  ASSERT_FALSE(refused.has_value());
  // The certificate is refused during the TLS handshake, before a request goes out, hence the Send
  // stage. The next line repeats the request with the extra CA to show that the server itself
  // works.
  EXPECT_EQ(refused.error().stage, Error::Stage::Send);
  EXPECT_TRUE(client->perform(get("/ok")).has_value());

  // Bad options must fail at creation. A line break in the user agent could otherwise add header
  // lines to each request.
  EXPECT_FALSE(Client::create({.user_agent = "bad\r\nagent", .extra_ca_file = ""}).has_value());
  EXPECT_FALSE(
      Client::create({.user_agent = "ua", .extra_ca_file = "/nonexistent.pem"}).has_value());
}

TEST_F(ClientTest, RunsManyTransfersAtOnce) {
  constexpr int count = 12;
  LoopbackServer gate;
  gate.on("/barrier", [&gate](const httplib::Request&, httplib::Response& res) {
    // Each request waits until all of them are inside the server together.
    const bool together = gate.wait_for_in_flight(count, 20s);
    res.set_content(together ? "together" : "alone", "text/plain");
  });
  ASSERT_TRUE(gate.start());
  std::vector<std::future<zorvi::http::Result>> results;
  for (int i = 0; i < count; ++i) {
    // A promise cannot be copied, but a callback that holds it through a shared pointer can. The
    // pointer also keeps the promise alive until the completion has run.
    auto promise = std::make_shared<std::promise<zorvi::http::Result>>();
    results.push_back(promise->get_future());
    Request r;
    r.method = "GET";
    r.url = gate.origin() + "/barrier";
    client->submit(
        r, [promise](zorvi::http::Result result) { promise->set_value(std::move(result)); });
  }
  for (auto& f : results) {
    auto result = f.get();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->body, "together");
  }
  EXPECT_EQ(gate.max_in_flight(), count);
}

// A reader that lags holds its transfer: nothing more arrives until it asks for the rest, and
// then the body comes whole, each byte once.
TEST_F(ClientTest, AHeldTransferWaitsUntilResumed) {
  std::string big(4 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, a length that does not divide the usual power-of-two
  // buffer sizes, so a lost, doubled or swapped block changes the content.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 % 251);
  server.on("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  std::mutex mutex;
  std::string received;
  std::size_t allowed = 1024 * 1024;
  int holds = 0;
  Request r = get("/big");
  // Runs on the client's side while the test thread reads the same variables, hence the lock in
  // both callbacks.
  r.on_body_chunk = [&](const zorvi::http::BodyHead&, std::string_view chunk) {
    std::lock_guard lock(mutex);
    received.append(chunk);
    return true;
  };
  r.hold_body = [&] {
    std::lock_guard lock(mutex);
    // Holds once the limit is reached, not before it would be crossed, so the last piece accepted
    // may go beyond it.
    const bool hold = received.size() >= allowed;
    holds += hold;
    return hold;
  };
  auto done = std::make_shared<std::promise<zorvi::http::Result>>();
  auto future = done->get_future();
  client->submit(r, [done](zorvi::http::Result result) { done->set_value(std::move(result)); });

  auto received_size = [&] {
    std::lock_guard lock(mutex);
    return received.size();
  };
  // Waits at most about two seconds for the first mebibyte. The further 300 ms below give a
  // transfer that ignores the hold time to run past the limit and be caught.
  for (int i = 0; i < 200 && received_size() < allowed; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    // Held at the limit, give or take the piece that crossed it.
    EXPECT_GE(received.size(), allowed);
    EXPECT_LT(received.size(), allowed + 64 * 1024);
    EXPECT_GE(holds, 1);
    // The limit must rise before resume_held is called, otherwise hold_body would answer true
    // again and the transfer would stay held. The block ends here so that the callbacks can take
    // the mutex.
    allowed = big.size();
  }
  // A zero wait only polls: the transfer must be unfinished while it is held.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  client->resume_held();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The pieces went to on_body_chunk, so the result does not carry a second copy of them.
  EXPECT_TRUE(result->body.empty());
  // No lock is needed any more, as the completed future orders this read after the last callback.
  EXPECT_EQ(received.size(), big.size());
  EXPECT_TRUE(received == big);
}

// A body that arrives while it is sent: the feeder adds pieces from its own thread and wakes
// the engine, which reads what is there and is held while nothing is.
class BodyFeed {
 public:
  // The read function has four answers: an error ends the transfer, an empty optional means
  // nothing is there yet and holds it, zero marks the end of the body, and another number counts
  // the bytes copied. The function keeps a pointer to this feed, which must therefore outlive the
  // transfer.
  StreamBody::Read reader() {
    return [this](char* buffer,
                  std::size_t size) -> std::expected<std::optional<std::size_t>, std::string> {
      std::lock_guard lock(m_mutex);
      // Checked before the data, so a failure wins over bytes that are still unread.
      if (m_failed)
        return std::unexpected(std::string("the feed broke"));
      if (m_offset == m_data.size()) {
        if (m_finished)
          return std::optional<std::size_t>(0);
        return std::optional<std::size_t>();
      }
      const std::size_t n = std::min(size, m_data.size() - m_offset);
      std::copy_n(m_data.data() + m_offset, n, buffer);
      m_offset += n;
      return std::optional<std::size_t>(n);
    };
  }
  void add(std::string_view piece, bool last, bool fail, Client& client) {
    {
      // The piece and its flags change under one lock. If they were set apart, a reader could
      // drain the data and miss that it was the last piece, or see the end before the piece.
      std::lock_guard lock(m_mutex);
      m_data.append(piece);
      m_finished = last;
      m_failed = fail;
    }
    // Called after the lock is released, so that a read it wakes can take the mutex. Without this
    // call a held transfer would not notice the new piece.
    client.resume_held();
  }

 private:
  std::mutex m_mutex;
  std::string m_data;
  // Bytes before this offset have been handed out; it does not pass the size of m_data, and
  // equality means that nothing is waiting.
  std::size_t m_offset = 0;
  bool m_finished = false;
  bool m_failed = false;
};

TEST_F(ClientTest, StreamedBodiesGoAsTheyArrive) {
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 13 % 251);
  struct Case {
    std::string name;
    std::string path;
    bool length_known;
    bool fails;
    std::string error;  // part of the message when the transfer fails
  };
  // A stream can be read only once, so the 307, which demands the same body again, has to fail
  // with a clear message. The other rows contrast a known length with an unknown one and a body
  // that fails part way.
  const std::vector<Case> cases = {
      {"length known", "/echo", true, false, ""},
      {"length unknown, sent chunked", "/echo", false, false, ""},
      {"the body breaks off", "/echo", true, true, "the request body could not be read"},
      {"a 307 after the body went", "/redirect/307?to=/echo", true, false, "cannot be sent again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear();
    // Declared before the request that reads from it, and new for each row, because offset and
    // flags are not reset.
    BodyFeed feed;
    Request r = get(c.path);
    r.method = "PUT";
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.body = StreamBody{feed.reader(),
                        c.length_known ? std::optional<std::uint64_t>(big.size()) : std::nullopt};
    auto done = std::make_shared<std::promise<zorvi::http::Result>>();
    auto future = done->get_future();
    client->submit(std::move(r),
                   [done](zorvi::http::Result result) { done->set_value(std::move(result)); });
    // The size is 3145733, so a third is 1048577 bytes and the last piece takes the remaining
    // 1048579. The npos count keeps the two left-over bytes from being lost.
    const std::size_t third = big.size() / 3;
    for (int i = 0; i < 3; ++i) {
      // The pauses let the client use up what it has and be held, so each add has to wake it
      // again.
      std::this_thread::sleep_for(20ms);
      const bool last = i == 2;
      feed.add(std::string_view(big).substr(i * third, last ? std::string::npos : third), last,
               last && c.fails, *client);
    }
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto result = future.get();
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body == big) << result->body.size() << " bytes came back";
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // Chunked transfer coding is needed only when no length can be announced. If it appeared with
    // a known length, the length given in StreamBody would have been ignored.
    EXPECT_EQ(seen[0].header("transfer-encoding").has_value(), !c.length_known);
  }
}

TEST_F(ClientTest, ShutdownCompletesPendingTransfers) {
  // A client of its own with a single owner, so that the reset below really destroys it while
  // /slow is still waiting.
  auto short_lived = make_client();
  std::promise<zorvi::http::Result> promise;
  auto future = promise.get_future();
  short_lived->submit(get("/slow"),
                      [&](zorvi::http::Result r) { promise.set_value(std::move(r)); });
  short_lived.reset();
  // The promise lives in this test and is not destroyed early, so a completion dropped at shutdown
  // would leave this call waiting for good instead of giving an error.
  auto result = future.get();
  EXPECT_FALSE(result.has_value());
}

// What the raw server does with one request on a connection. ResetUnread resets once the head
// is in, while the client may still be sending the body.
enum class Reply {
  Answer,
  Close,
  Reset,
  ResetUnread,
  StatusLineOnly,
  PartOfHead,
  // Promises ten bytes of body and sends none; PartOfBody sends four of the ten.
  HeadOnly,
  PartOfBody
};

// Answers as told; false when the connection ends here (after a close or reset, no answer or
// part of one).
bool reply(RawTlsServer::Connection& connection, const RawRequest& request, Reply how) {
  // Echoing the body lets the client's side confirm that a resent request arrived with all of it.
  const std::string body = "got:" + request.body;
  switch (how) {
    case Reply::Answer:
      return connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
    case Reply::Close:
      return false;
    case Reply::Reset:
    case Reply::ResetUnread:
      connection.reset();
      return false;
    case Reply::StatusLineOnly:
      // Without the blank line the head is unfinished, so the client reports Send here and for
      // PartOfHead, but Body for the two replies that finish the head.
      connection.write("HTTP/1.1 200 OK\r\n");
      return false;
    case Reply::PartOfHead:
      connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n");
      return false;
    case Reply::HeadOnly:
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      return false;
    case Reply::PartOfBody:
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\ngot:");
      return false;
  }
  return false;
}

// Submits and waits for the completion; a completion that never comes fails the test.
zorvi::http::Result perform_within(Client& client, Request request) {
  // Shorter than the 30 s wait below, so a stuck transfer should end by its own time-out first.
  // Reaching the longer wait means that the completion was lost.
  request.timeout = 20s;
  // Shared with the callback, so a completion that arrives after this function gave up still finds
  // a live promise.
  auto promise = std::make_shared<std::promise<zorvi::http::Result>>();
  auto future = promise->get_future();
  client.submit(std::move(request),
                [promise](zorvi::http::Result result) { promise->set_value(std::move(result)); });
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the request never completed";
    return std::unexpected(Error{Error::Stage::Send, "never completed"});
  }
  return future.get();
}

// A server that closes an idle kept-alive connection can do so just as the next request goes
// out on it. Such a request is sent once more on a fresh connection, but only when nothing of
// an answer arrived: once part of one has, the server may have acted on it.
TEST(ClientResendTest, ResendsOnceAfterAKeptAliveConnectionClosesUnanswered) {
  struct Case {
    std::string name;
    // One list of replies per connection, in order of arrival; requests after the list, and
    // on later connections, are answered.
    std::vector<std::vector<Reply>> plan;
    bool reused = true;  // whether the request goes out on a connection an answer kept alive
    std::string method = "GET";
    std::optional<std::string> body;
    std::optional<Error::Stage> failure;  // nullopt: succeeds
    int connections;                      // seen by the server
    std::vector<int> sent_on;             // connections the request arrived on
  };
  // In the first row connection 0 answers /first, reads /second and closes. Connection 1 has no
  // list, so it answers, giving two connections and sent_on {0, 1}. With a second list of {Close}
  // the resent request is lost too, and no connection 2 may follow. Where reused is false, /second
  // is the first request on connection 0, so its loss does not look like an idle close.
  const std::vector<Case> cases = {
      {.name = "closed after reading the request: sent again",
       .plan = {{Reply::Answer, Reply::Close}},
       .connections = 2,
       .sent_on = {0, 1}},
      {.name = "reset after reading the request: sent again",
       .plan = {{Reply::Answer, Reply::Reset}},
       .connections = 2,
       .sent_on = {0, 1}},
      {.name = "a POST is sent again with its body",
       .plan = {{Reply::Answer, Reply::Close}},
       .method = "POST",
       .body = "payload",
       .connections = 2,
       .sent_on = {0, 1}},
      {.name = "reset while a large body goes out: sent again whole",
       .plan = {{Reply::Answer, Reply::ResetUnread}},
       .method = "POST",
       .body = std::string(8 << 20, 'x'),
       .connections = 2,
       .sent_on = {0, 1}},
      {.name = "the fresh connection closes too: no third send",
       .plan = {{Reply::Answer, Reply::Close}, {Reply::Close}},
       .failure = Error::Stage::Send,
       .connections = 2,
       .sent_on = {0, 1}},
      {.name = "the fresh connection resets too: no third send",
       .plan = {{Reply::Answer, Reply::Reset}, {Reply::Reset}},
       .failure = Error::Stage::Send,
       .connections = 2,
       .sent_on = {0, 1}},
      {.name = "a new connection closed unanswered: not sent again",
       .plan = {{Reply::Close}},
       .reused = false,
       .failure = Error::Stage::Send,
       .connections = 1,
       .sent_on = {0}},
      {.name = "the status line arrived: not sent again",
       .plan = {{Reply::Answer, Reply::StatusLineOnly}},
       .failure = Error::Stage::Send,
       .connections = 1,
       .sent_on = {0}},
      {.name = "part of the head arrived: not sent again",
       .plan = {{Reply::Answer, Reply::PartOfHead}},
       .failure = Error::Stage::Send,
       .connections = 1,
       .sent_on = {0}},
      {.name = "the head arrived: not sent again",
       .plan = {{Reply::Answer, Reply::HeadOnly}},
       .failure = Error::Stage::Body,
       .connections = 1,
       .sent_on = {0}},
      {.name = "part of the body arrived: not sent again",
       .plan = {{Reply::Answer, Reply::PartOfBody}},
       .failure = Error::Stage::Body,
       .connections = 1,
       .sent_on = {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsServer server([&c](RawTlsServer::Connection& connection) {
      const auto index = static_cast<std::size_t>(connection.index());
      // Connections beyond the plan skip straight to the loop that answers everything.
      if (index < c.plan.size()) {
        for (Reply how : c.plan[index]) {
          // For ResetUnread only the head is read, which leaves the large body under way when the
          // reset comes. Reading it whole would turn that row into a plain Reset.
          auto request = connection.read_request(how == Reply::ResetUnread
                                                     ? RawTlsServer::Connection::Read::HeadOnly
                                                     : RawTlsServer::Connection::Read::Whole);
          if (!request || !reply(connection, *request, how))
            return;
        }
      }
      while (auto request = connection.read_request()) {
        if (!reply(connection, *request, Reply::Answer))
          return;
      }
    });
    ASSERT_TRUE(server.start());
    auto client = make_client();  // an empty connection pool for every case
    ASSERT_TRUE(client);

    // The answered request leaves a kept-alive connection in the pool for /second to go out on,
    // which is the condition for a resend.
    if (c.reused) {
      Request first{.method = "GET", .url = server.origin() + "/first"};
      auto answered = perform_within(*client, first);
      ASSERT_TRUE(answered.has_value()) << answered.error().message;
    }
    Request second{.method = c.method, .url = server.origin() + "/second"};
    if (c.body)
      second.body = BytesBody{*c.body};
    auto result = perform_within(*client, second);
    if (c.failure) {
      // The text after the check uses the result's value, which exists exactly when this
      // expectation fails.
      EXPECT_FALSE(result.has_value())
          << "status " << result->status << ", " << result->headers.size() << " headers, body \""
          << result->body << '"';
      if (!result) {
        EXPECT_EQ(result.error().stage, *c.failure) << result.error().message;
      }
    } else if (result) {
      EXPECT_EQ(result->status, 200);
      EXPECT_TRUE(result->body == "got:" + c.body.value_or(""))
          << result->body.size() << " bytes of answer";
    } else {
      ADD_FAILURE() << result.error().message;
    }

    // The client goes first, which closes its pooled connections and ends handlers that still wait
    // in read_request. The counts are read after stop, when no further request can be added.
    client.reset();
    server.stop();
    EXPECT_EQ(server.connections(), c.connections);
    std::vector<int> sent_on;
    for (const RawRequest& request : server.requests()) {
      // Leaves out the warm-up request, so sent_on lists only the connections that /second arrived
      // on, a resend included.
      if (request.request_line != c.method + " /second HTTP/1.1")
        continue;
      sent_on.push_back(request.connection);
      // A request whose body was cut off or deliberately left unread proves nothing about its
      // content, so only complete ones are compared.
      if (request.whole) {
        EXPECT_TRUE(request.body == c.body.value_or(""))
            << request.body.size() << " bytes of body on connection " << request.connection;
      }
    }
    EXPECT_EQ(sent_on, c.sent_on);
  }
}

}  // namespace
