// The engine against an API origin shaped like production: Debian's nginx with TLS, HTTP/2 and
// compression in front of a loopback server (tests/support/nginx_origin.hpp).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http/client.hpp"
#include "loopback_server.hpp"
#include "nginx_origin.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zorvi::http::Client;
using zorvi::http::Request;
using zorvi::test::LoopbackServer;
using zorvi::test::NginxAccess;
using zorvi::test::NginxOrigin;

constexpr std::size_t mib = 1 << 20;

// JSON of about `bytes` bytes, compressible as real answers are.
std::string json_of(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    text += R"({"id":)" + std::to_string(i) + R"(,"title":"note )" + std::to_string(i) +
            R"(","done":false},)";
  }
  text.back() = ']';
  return text;
}

std::string header(const zorvi::http::Response& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (zorvi::ascii::iequals(h.name, name))
      return h.value;
  }
  return {};
}

class NginxOriginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream = new LoopbackServer();
    upstream->on("/json", [](const httplib::Request&, httplib::Response& res) {
      static const std::string body = json_of(mib);
      res.set_content(body, "application/json");
    });
    upstream->on("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    upstream->on("/download", [](const httplib::Request&, httplib::Response& res) {
      static const std::string body = [] {
        std::string bytes(8 * mib, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
          bytes[i] = static_cast<char>(i * 131 % 251);
        return bytes;
      }();
      res.set_content(body, "application/octet-stream");
    });
    ASSERT_TRUE(upstream->start());
  }
  static void TearDownTestSuite() { delete upstream; }

  void SetUp() override {
    auto started = NginxOrigin::start(scratch.path() / "nginx", upstream->origin(),
                                      ZORVI_TEST_PKI_DIR, ZORVI_TEST_NGINX_ORIGIN_SCRIPT);
    ASSERT_TRUE(started.has_value()) << started.error();
    nginx = std::move(*started);
    auto created =
        Client::create({.user_agent = "ZorviDesktopWrapper/9.9.9", .extra_ca_file = ZORVI_TEST_CA});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    client = *created;
  }

  Request get(const std::string& path) {
    return Request{.method = "GET", .url = nginx->origin() + path};
  }

  // The log lines of requests for `path`, once there are `count` of them: nginx logs a
  // request just after its answer has gone.
  std::vector<NginxAccess> logged(std::string_view path, std::size_t count) const {
    std::vector<NginxAccess> out;
    for (int attempt = 0; attempt < 100; ++attempt) {
      out.clear();
      for (auto& line : nginx->access_log()) {
        if (line.request.starts_with("GET " + std::string(path) + " "))
          out.push_back(line);
      }
      if (out.size() >= count)
        break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }

  static inline LoopbackServer* upstream = nullptr;
  zorvi::testing::ScratchDir scratch;
  std::unique_ptr<NginxOrigin> nginx;
  std::shared_ptr<Client> client;
};

// A compressed answer arrives decoded over HTTP/2, with few bytes on the wire; a range asks
// for the bytes as stored; a large binary download keeps its raw bytes, held and resumed.
TEST_F(NginxOriginTest, DecodesCompressedAnswersOverHttp2) {
  const std::string expected = json_of(mib);
  auto json = client->perform(get("/json"));
  ASSERT_TRUE(json.has_value()) << json.error().message;
  EXPECT_EQ(json->status, 200);
  EXPECT_TRUE(json->decoded);
  EXPECT_EQ(json->body, expected);
  const std::string coding = header(*json, "content-encoding");
  EXPECT_TRUE(coding == "br" || coding == "gzip") << coding;
  auto lines = logged("/json", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].protocol, "HTTP/2.0");
  EXPECT_EQ(lines[0].content_encoding, coding);
  EXPECT_LT(lines[0].body_bytes_sent, expected.size() / 4);

  Request ranged = get("/json");
  ranged.headers = {{"Range", "bytes=100-199"}};
  auto part = client->perform(ranged);
  ASSERT_TRUE(part.has_value()) << part.error().message;
  EXPECT_EQ(part->status, 206);
  EXPECT_FALSE(part->decoded);
  EXPECT_EQ(part->body, expected.substr(100, 100));

  std::atomic<std::size_t> taken = 0;
  std::atomic<int> holds = 0;
  std::string received;
  Request download = get("/download");
  download.on_body_chunk = [&](const zorvi::http::BodyHead& head, std::string_view chunk) {
    EXPECT_FALSE(head.decoded);
    received.append(chunk);
    taken += chunk.size();
    return true;
  };
  // Held after every 2 MiB, as a slow page holds it, and resumed from another thread.
  std::size_t next_hold = 2 * mib;
  download.hold_body = [&] {
    if (taken < next_hold)
      return false;
    next_hold += 2 * mib;
    ++holds;
    return true;
  };
  std::promise<zorvi::http::Result> done;
  auto result = done.get_future();
  client->submit(std::move(download),
                 [&done](zorvi::http::Result r) { done.set_value(std::move(r)); });
  while (result.wait_for(20ms) != std::future_status::ready)
    client->resume_held();
  auto finished = result.get();
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_EQ(received.size(), 8 * mib);
  EXPECT_EQ(received[12345], static_cast<char>(12345 * 131 % 251));
  EXPECT_GE(holds.load(), 2);
}

// A burst of 200 small requests goes as streams of one or two HTTP/2 connections, not a
// connection (and a TLS handshake) each.
TEST_F(NginxOriginTest, ABurstSharesOneConnection) {
  constexpr int burst = 200;
  std::atomic<int> answered = 0;
  std::atomic<int> failed = 0;
  std::promise<void> all;
  for (int i = 0; i < burst; ++i) {
    client->submit(get("/small"), [&](zorvi::http::Result r) {
      if (!r || r->status != 200 || r->body != R"({"ok":true})")
        ++failed;
      if (++answered == burst)
        all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(failed.load(), 0);
  auto lines = logged("/small", burst);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(burst));
  std::set<std::uint64_t> connections;
  for (const auto& line : lines) {
    EXPECT_EQ(line.protocol, "HTTP/2.0");
    connections.insert(line.connection);
  }
  EXPECT_LE(connections.size(), 2u);
}

}  // namespace
