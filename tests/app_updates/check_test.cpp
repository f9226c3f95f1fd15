/*
 * Runs the update client against a loopback server and compares what it returns with what the
 * server saw. The check tests cover the order in which endpoints are asked, which error survives
 * when none of them helps, and the request's placeholders and headers. The download test serves
 * one signed package in several ways and follows the progress callbacks up to signature
 * verification. Each test registers its handlers before it starts the server, and builds endpoint
 * URLs from the server's origin afterwards.
 */
#include "app_updates/check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "update_fixtures.hpp"

namespace zorvi::app_updates {
namespace {

using test::LoopbackServer;

// The extra CA file lets the client accept the loopback server's certificate; the endpoints have
// to be https, so the tests can't fall back to plain http.
std::shared_ptr<http::Client> make_client() {
  auto client = http::Client::create({.extra_ca_file = ZORVI_TEST_CA});
  EXPECT_TRUE(client);
  return *client;
}

// Each text must be a valid URL, because the parse result is dereferenced directly.
std::vector<url::Url> urls(const std::vector<std::string>& texts) {
  std::vector<url::Url> parsed;
  for (const auto& text : texts)
    parsed.push_back(*url::Url::parse(text));
  return parsed;
}

// The arguments are spliced into the JSON unescaped, so they must not hold quotes or backslashes.
// The signature is a dummy: a check only needs the field to be present, and verification belongs
// to the download.
std::string manifest(std::string_view version, std::string_view url = "https://d.example/p") {
  return R"({"version":")" + std::string(version) + R"(","url":")" + std::string(url) +
         R"(","signature":"S"})";
}

// Answers each path with a fixed status and body.
struct Answer {
  std::string path;
  int status;
  std::string body;
};

TEST(UpdateCheck, EndpointsAreAskedInOrder) {
  const std::string closed = "https://127.0.0.1:1/closed";  // nothing listens on port 1
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<std::string> endpoints;  // paths on the server, or full URLs
    const char* version;                 // the update offered, "" for none
    const char* error;                   // the check's error, null for none
    std::vector<std::string> asked;      // the paths the server saw, in order
  };
  // The rows pin down which outcome wins. A 204 or a valid manifest ends the search without an
  // error, even after an earlier endpoint failed. Otherwise a remembered transport or manifest
  // error is reported in preference to the general text: the closed port followed by a 404 gives
  // curl's message, while a 500 followed by a 404 leaves only "Could not fetch a valid release
  // JSON from the remote".
  const Case cases[] = {
      {"the first 204 ends the check",
       {{"/a", 204, ""}, {"/b", 200, manifest("2.0.0")}},
       {"/a", "/b"},
       "",
       nullptr,
       {"/a"}},
      {"a failed status moves on",
       {{"/a", 503, "busy"}, {"/b", 200, manifest("2.0.0")}},
       {"/a", "/b"},
       "2.0.0",
       nullptr,
       {"/a", "/b"}},
      {"an invalid manifest is remembered, a later valid one clears it",
       {{"/a", 200, R"({"version":"2.0.0"})"}, {"/b", 200, manifest("2.1.0")}},
       {"/a", "/b"},
       "2.1.0",
       nullptr,
       {"/a", "/b"}},
      {"a transport failure is remembered when nothing better follows",
       {{"/b", 404, ""}},
       {closed, "/b"},
       "",
       "",  // curl's text, checked below to be non-empty
       {"/b"}},
      {"only failed statuses",
       {{"/a", 500, ""}, {"/b", 404, ""}},
       {"/a", "/b"},
       "",
       "Could not fetch a valid release JSON from the remote",
       {"/a", "/b"}},
      {"an invalid manifest last",
       {{"/a", 500, ""}, {"/b", 200, "{\"version\":\"2.0.0\",\"url\":\"u\"}"}},
       {"/a", "/b"},
       "",
       "the `signature` field was not set on the updater response",
       {"/a", "/b"}},
      {"the same version is no update",
       {{"/a", 200, manifest("v1.0.0+build")}},
       {"/a"},
       "",
       nullptr,
       {"/a"}},
      {"an older version is no update",
       {{"/a", 200, manifest("0.9.0")}},
       {"/a"},
       "",
       nullptr,
       {"/a"}},
      {"build metadata is compared last",
       {{"/a", 200, manifest("1.0.0+build.2")}},
       {"/a"},
       "1.0.0+build.2",
       nullptr,
       {"/a"}},
      {"no platform of ours",
       {{"/a", 200,
         R"({"version":"2.0.0","platforms":{"darwin-aarch64-app":{"url":"u","signature":"s"}}})"}},
       {"/a"},
       "",
       "None of the fallback platforms `[\"linux-",
       {"/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the recorded requests of one row out of the next.
    LoopbackServer server;
    for (const auto& answer : c.answers)
      server.on(answer.path, [answer](const httplib::Request&, httplib::Response& response) {
        response.status = answer.status;
        if (!answer.body.empty())
          response.set_content(answer.body, "application/json");
      });
    ASSERT_TRUE(server.start());
    std::vector<std::string> endpoints;
    // A leading slash marks a path on the test server; a full URL, such as the closed port's, is
    // used as it stands.
    for (const auto& endpoint : c.endpoints)
      endpoints.push_back(endpoint.starts_with("/") ? server.origin() + endpoint : endpoint);
    // The running version is 1.0.0+build in every row. So "v1.0.0+build" counts as equal despite
    // its prefix, "0.9.0" as older, and "1.0.0+build.2" as newer, because the build metadata
    // decides when the rest is equal.
    auto updater = UpdateClient::create(make_client(), urls(endpoints), "KEY", "1.0.0+build");
    ASSERT_TRUE(updater) << updater.error().message;
    auto result = updater->check();
    std::vector<std::string> asked;
    for (const auto& request : server.requests())
      asked.push_back(request.path);
    // Compared before the result is looked at, so the order of requests is verified for failing
    // rows too.
    EXPECT_EQ(asked, c.asked);
    if (c.error) {
      ASSERT_FALSE(result);
      // An expected error of "" is a prefix of every message, so this line is what gives the
      // transport failure row its meaning.
      EXPECT_FALSE(result.error().message.empty());
      EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    // The outer layer of `result` is the check's success, the inner one the offered update; no
    // update is compared as "".
    EXPECT_EQ(*result ? (*result)->version : "", c.version);
  }
}

TEST(UpdateCheck, RequestCarriesThePlaceholdersAndHeaders) {
  LoopbackServer server;
  // The path is a pattern, so the handler answers whatever the placeholders expand to, and the 204
  // ends the check without a manifest.
  server.on(R"(/check/.*)",
            [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  ASSERT_TRUE(server.start());
  auto updater = UpdateClient::create(
      make_client(),
      urls({server.origin() + "/check/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}"}),
      "KEY", "1.0.0+build");
  ASSERT_TRUE(updater);
  auto result = updater->check();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The plus sign of the version is percent-encoded, since a bare one in a query can be read as a
  // space: 1.0.0+build is sent as 1.0.0%2Bbuild. The User-Agent header below carries it unescaped.
  EXPECT_EQ(requests[0].target,
            "/check/linux/" + std::string(build_arch()) + "/tarball?v=1.0.0%2Bbuild");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "zorvi-updater/1.0.0+build");
}

TEST(UpdateCheck, EndpointsAreCheckedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    const char* error;
  };
  const Case cases[] = {
      {"plain http",
       {"https://a.example/", "http://b.example/"},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"no endpoint", {}, "Updater does not have any endpoints set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creation itself has to fail, so no server is needed. In the first row an https endpoint
    // precedes the http one, which shows that a single insecure endpoint rejects the whole list.
    auto updater = UpdateClient::create(make_client(), urls(c.endpoints), "KEY", "1.0.0");
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error().message, c.error);
  }
}

TEST(UpdateDownload, ReportsProgressAndVerifiesTheWholePackage) {
  testing::ScratchDir scratch;
  testing::MinisignKey key(scratch.path() / "key");
  // Large enough to arrive in more than one chunk, which the end of the test relies on.
  const std::string package = testing::noise(300000);
  std::string flipped = package;
  // One bit changes and the length stays the same, so only the signature can tell this package
  // from the real one.
  flipped[1000] ^= 0x01;
  LoopbackServer server;
  server.on("/package", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(package, "application/octet-stream");
  });
  server.on("/flipped", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(flipped, "application/octet-stream");
  });
  server.on("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    // A chunked response announces no length, which is why its row expects no total. The provider
    // is called repeatedly and sends 300000 / 10000 = 30 pieces; the next call finds the offset at
    // the end and finishes. The offset starts at 0 again for each request, as the lambda is made
    // anew.
    response.set_chunked_content_provider(
        "application/octet-stream",
        [&, offset = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (offset >= package.size()) {
            sink.done();
            return true;
          }
          std::size_t n = std::min<std::size_t>(10000, package.size() - offset);
          sink.write(package.data() + offset, n);
          offset += n;
          return true;
        });
  });
  server.on("/moved", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/package");
    // If this body were counted as progress, the received bytes would exceed the package size and
    // the redirect row would fail.
    response.set_content("this body is not the package", "text/plain");
  });
  server.on("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("not here", "text/plain");
  });
  ASSERT_TRUE(server.start());
  // The endpoint only satisfies the rule that there must be at least one; downloads take their URL
  // from the record.
  auto updater =
      UpdateClient::create(make_client(), urls({server.origin() + "/"}), key.public_key(), "1.0.0");
  ASSERT_TRUE(updater);
  const std::string signature = key.sign(package);

  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    bool cancel;
    const char* error;  // the start of the message, null for success
    // The total that every chunk callback should be given; it is not looked at in the rows that
    // deliver no chunks.
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"announced length", "/package", signature, false, nullptr, package.size()},
      {"no announced length", "/chunked", signature, false, nullptr, std::nullopt},
      {"through a redirect", "/moved", signature, false, nullptr, package.size()},
      {"one flipped byte", "/flipped", signature, false, "The signature verification failed",
       package.size()},
      {"bad base64 signature", "/package", "%%%", false,
       "The signature could not be decoded as base64", package.size()},
      {"status 404", "/missing", signature, false, "Download request failed with status: 404",
       std::nullopt},
      {"cancelled", "/package", signature, true, "The download was cancelled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRecord record{
        "1.0.0", "2.0.0", "", std::nullopt, {server.origin() + c.path, c.signature}};
    std::uint64_t received = 0;
    int chunks = 0;
    bool finished = false;
    std::vector<std::optional<std::uint64_t>> totals;
    // In the cancelled row `keep_going` answers false from its first call, so the download has to
    // stop before it reports any chunk.
    UpdateClient::Progress progress{
        .on_chunk =
            [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
              received += chunk;
              ++chunks;
              totals.push_back(total);
            },
        .on_finished = [&] { finished = true; },
        .keep_going = [&] { return !c.cancel; }};
    auto downloaded = updater->download(record, progress);
    if (c.error) {
      ASSERT_FALSE(downloaded);
      EXPECT_TRUE(downloaded.error().message.starts_with(c.error)) << downloaded.error().message;
    } else {
      ASSERT_TRUE(downloaded) << downloaded.error().message;
      EXPECT_EQ(*downloaded, package);
    }
    // Only these rows end without data. Those with a wrong or undecodable signature go on to the
    // checks below: the package still arrives in full and is reported as finished, although the
    // download returns an error.
    if (c.cancel || c.path == "/missing") {
      EXPECT_EQ(chunks, 0);
      EXPECT_FALSE(finished);
      continue;
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(received, package.size());
    EXPECT_GT(chunks, 1);
    for (const auto& total : totals)
      EXPECT_EQ(total, c.total);
  }
}

}  // namespace
}  // namespace zorvi::app_updates
