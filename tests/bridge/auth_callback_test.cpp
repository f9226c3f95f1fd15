// Sign-in callback links on the headless runtime with a token store on real files: which token
// is stored, which page the user lands on, what is told to the page and what is logged.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/app_state.hpp"
#include "bridge/auth_callback.hpp"
#include "bridge/auth_store.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/log.hpp"
#include "foundation/url/url.hpp"
#include "scratch_dir.hpp"

namespace zorvi {
namespace {

using casement::headless::HeadlessApp;

constexpr std::string_view origin = "https://app.zorvi.example";
// Values that must never reach a log line; the expiry's date is the same raw and encoded.
constexpr std::string_view token = "tok-CANARY-7f3a";
constexpr std::string_view expiry = "2031-02-03T04:05:06Z";
constexpr std::string_view expiry_canary = "2031-02-03";

// One complete set-up per case: an empty token store, an application with a single window, and the
// state that joins them. `scratch` is declared first and therefore destroyed last, after the store
// that works in its folder.
struct Shell {
  testing::ScratchDir scratch;
  std::shared_ptr<HeadlessApp> app = HeadlessApp::create();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  Shell() {
    auto store = AuthStore::open(scratch.path());
    EXPECT_TRUE(store);
    state->auth_store = std::move(*store);
    // Must be the label of the window added below.
    state->config.main_window_label = "main";
    app->add_window("main", std::string(origin) + "/");
  }

  // Returns the payloads as JSON text in the order they were emitted, so a test can compare
  // content and number of events at once.
  std::vector<std::string> auth_events() const {
    std::vector<std::string> payloads;
    for (const auto& event : app->emitted_events()) {
      if (event.event == "zorvi://auth-state-changed")
        payloads.push_back(event.payload.dump());
    }
    return payloads;
  }
};

// Reads the link as a callback and handles it: nothing for a link that is none.
std::expected<std::optional<url::Url>, BridgeError> handle(Shell& shell, const url::Url& link) {
  // Three outcomes have to be kept apart: an empty optional for a link that is no callback, a URL
  // for the page to land on, and an error when handling failed.
  auto callback = read_auth_callback(link);
  if (!callback)
    return std::nullopt;
  auto landed = handle_auth_callback(*shell.app, *shell.state, *callback, *url::Url::parse(origin));
  if (!landed)
    return std::unexpected(landed.error());
  return std::optional(std::move(*landed));
}

std::string fill(std::string text) {
  // Each search starts again from the beginning of the text, which ends only because neither value
  // contains a mark. The 3 is the length of "{T}" and "{E}".
  for (auto [mark, value] : {std::pair{"{T}", token}, std::pair{"{E}", expiry}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, 3, value);
  }
  return text;
}

// Works independently of the expected lines in the tables: a row edited to expect a token in the
// log would still fail here.
void expect_no_canary(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(expiry_canary), std::string::npos) << line;
  }
}

const std::string stored_line = "[bridge] stored bearer token from auth callback deep link";
const std::string missing_line =
    "[bridge] auth callback deep link did not contain a supported access token + expiry pair";
const std::string ignored_prefix = "[bridge] ignoring unsupported post-auth redirect target: ";

// A token is stored only as a pair with its expiry. Each may come from the query or the fragment
// and under several names, and the query wins when both have one. A refresh token does not count
// as an access token. The landing page is decided separately, so a callback without a usable pair
// stores nothing and still leads to its target.
TEST(AuthCallback, StoresTheTokenAndChoosesAPageInsideTheApp) {
  struct Case {
    std::string name;
    std::string link;  // {T} and {E} stand for the canary token and expiry
    std::string target;
    std::optional<StoredAuthTokens> stored;
    std::vector<std::string> log;
  };
  const StoredAuthTokens canary{std::string(token), std::string(expiry)};
  const std::string root = std::string(origin) + "/";
  // The filter rewrites a URL only when it has something to remove. With an encoded `next`, one
  // round of decoding gives "/land?q=a%20b&expires_at=...#refresh_token=...&tab=2"; the two
  // secrets are dropped and the rest is written anew, so the space turns into a plus:
  // "/land?q=a+b#tab=2". Without secrets, "/land?q=a%20b&flag" keeps its spelling exactly.
  const Case cases[] = {
      {"token and expiry in the query, no redirect",
       "zorvi://auth/callback?access_token={T}&expires_at={E}",
       root,
       canary,
       {stored_line}},
      {"token in the query, expiry in the fragment",
       "zorvi://auth/callback?accessToken={T}#expiresAt={E}",
       root,
       canary,
       {stored_line}},
      {"the query wins over the fragment",
       "zorvi://auth/callback?token={T}&expires_at={E}#token=other&expires_at=2099-01-01T00:00:00Z",
       root,
       canary,
       {stored_line}},
      {"next wins over returnTo even when unusable",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=//another-host/x&returnTo=/ok",
       root,
       canary,
       {ignored_prefix + "//another-host/x", stored_line}},
      {"absolute path",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=/dashboard",
       root + "dashboard",
       canary,
       {stored_line}},
      {"relative path",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=dashboard",
       root + "dashboard",
       canary,
       {stored_line}},
      {"white space around the value is trimmed",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&return_to=%20/notes/1%09",
       root + "notes/1",
       canary,
       {stored_line}},
      {"white space only is ignored",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=%20%20",
       root,
       canary,
       {ignored_prefix + "  ", stored_line}},
      {"same-origin absolute target kept without its token",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&redirectTo=" + std::string(origin) +
           "/n%3Fq%3D1%26token%3Dx",
       root + "n?q=1",
       canary,
       {stored_line}},
      {"the token in next's own query stays out of the landing URL",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=/land?access_token={T}",
       root + "land",
       canary,
       {stored_line}},
      {"token and expiry in an encoded next are filtered, other pairs kept",
       "zorvi://auth/callback?access_token={T}&expires_at={E}"
       "&next=%2Fland%3Fq%3Da%2520b%26expires_at%3D{E}%23refresh_token%3D{T}%26tab%3D2",
       root + "land?q=a+b#tab=2",
       canary,
       {stored_line}},
      {"a relative next is filtered too",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=land%23accessToken%3D{T}",
       root + "land",
       canary,
       {stored_line}},
      {"a next without secrets keeps its own encoding",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=/land%3Fq%3Da%2520b%26flag",
       root + "land?q=a%20b&flag",
       canary,
       {stored_line}},
      {"other origin ignored",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&redirect_to=https://evil.example/",
       root,
       canary,
       {ignored_prefix + "https://evil.example/", stored_line}},
      {"other port ignored",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=https://app.zorvi.example:444/",
       root,
       canary,
       {ignored_prefix + "https://app.zorvi.example:444/", stored_line}},
      {"script URL ignored",
       "zorvi://auth/callback?access_token={T}&expires_at={E}&next=javascript:x",
       root,
       canary,
       {ignored_prefix + "javascript:x", stored_line}},
      {"zorvi target mapped through the filter",
       "zorvi://auth/callback?access_token={T}&expires_at={E}"
       "&next=zorvi%3A%2F%2Fnotes%2F4%3Ftab%3D2%26access_token%3D{T}",
       root + "notes/4?tab=2",
       canary,
       {stored_line}},
      {"an ignored value is logged without its token",
       "zorvi://auth/callback?access_token={T}&expires_at={E}"
       "&next=https%3A%2F%2Fevil.example%2F%3Faccess_token%3D{T}%26a%3D1%23expires_at%3D{E}",
       root,
       canary,
       {ignored_prefix + "https://evil.example/?a=1", stored_line}},
      {"refresh_token is never the access token",
       "zorvi://auth/callback?refresh_token={T}&expires_at={E}&next=/notes",
       root + "notes",
       std::nullopt,
       {missing_line}},
      {"token without expiry stores nothing but still lands",
       "zorvi://auth/callback?access_token={T}&next=/notes",
       root + "notes",
       std::nullopt,
       {missing_line}},
      {"expiry without token",
       "zorvi://auth/callback#expires_at={E}",
       root,
       std::nullopt,
       {missing_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for every row, so a token stored by one case cannot make a later one pass.
    Shell shell;
    // Starts after the set-up, so that only lines from handling the link are compared.
    log::Capture capture;
    auto link = url::Url::parse(fill(c.link));
    ASSERT_TRUE(link);
    auto handled = handle(shell, *link);
    // Lets work queued on the application run before its events are read.
    shell.app->drain();
    ASSERT_TRUE(handled) << handled.error().message();
    ASSERT_TRUE(handled->has_value());
    EXPECT_EQ((*handled)->href(), c.target);
    // Opens the folder a second time to prove that the token reached the disk and is not merely
    // held in memory by the first store.
    auto stored = AuthStore::open(shell.scratch.path());
    ASSERT_TRUE(stored);
    if (c.stored) {
      EXPECT_TRUE((*stored)->status().has_token);
      // An error while reading the token becomes an empty optional here and so fails the
      // comparison.
      EXPECT_EQ((*stored)->token_for_request().value_or(std::nullopt),
                std::optional(c.stored->access_token));
      EXPECT_EQ(shell.auth_events(),
                (std::vector<std::string>{R"({"authenticated":true,"reason":"deep-link"})"}));
    } else {
      EXPECT_FALSE((*stored)->status().has_token);
      // The page is told about a sign-in only if a token was actually stored.
      EXPECT_TRUE(shell.auth_events().empty());
    }
    EXPECT_EQ(capture.lines(), c.log);
    expect_no_canary(capture.lines());
  }
}

// Control bytes of a refused target appear as \x and two hex digits, so %0D%0A becomes the visible
// text \x0D\x0A and cannot begin a second log line. The control character U+009B is two bytes in
// UTF-8, C2 9B, and both are escaped. A zero byte must not cut the line short. Every target is a
// script URL, because only refused ones are logged.
TEST(AuthCallback, AnIgnoredRedirectIsLoggedOnOneLine) {
  struct Case {
    std::string name;
    std::string next;  // percent-encoded, as the link carries it
    std::string shown;
  };
  const Case cases[] = {
      {"line break", "javascript:x%0D%0A[bridge] forged", "javascript:x\\x0D\\x0A[bridge] forged"},
      {"colour sequence", "javascript:%1B[31mred%1B[0m", "javascript:\\x1B[31mred\\x1B[0m"},
      {"nul", "javascript:a%00b", "javascript:a\\x00b"},
      {"c1 control", "javascript:a%C2%9B31m", "javascript:a\\xC2\\x9B31m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    log::Capture capture;
    auto link = url::Url::parse(
        fill("zorvi://auth/callback?access_token={T}&expires_at={E}&next=" + c.next));
    ASSERT_TRUE(link);
    auto handled = handle(shell, *link);
    shell.app->drain();
    ASSERT_TRUE(handled) << handled.error().message();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{ignored_prefix + c.shown, stored_line}));
  }
}

// Each link misses one condition: another host, another scheme, or a host with a capital letter.
// For a scheme of its own such as zorvi, the URL parser keeps the case of the host, so "Auth" is
// not "auth".
TEST(AuthCallback, OtherLinksAreNotTouched) {
  for (std::string_view text :
       {"zorvi://notes/1?access_token=t&expires_at=e",
        "https://app.zorvi.example/auth/callback?access_token=t&expiresAt=e",
        "zorvi://Auth/callback?access_token=t&expiresAt=e"}) {
    SCOPED_TRACE(text);
    Shell shell;
    log::Capture capture;
    auto handled = handle(shell, *url::Url::parse(text));
    ASSERT_TRUE(handled);
    // Not being a callback is no error: the outer result succeeds and the optional inside it is
    // empty.
    EXPECT_FALSE(handled->has_value());
    EXPECT_FALSE(shell.state->auth_store->status().has_token);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(shell.app->emitted_events().empty());
  }
}

TEST(AuthCallback, AnIncompleteCallbackLeavesTheStoredTokenAsItWas) {
  Shell shell;
  ASSERT_TRUE(shell.state->auth_store->store({"earlier", std::string(expiry)}));
  auto link = url::Url::parse(fill("zorvi://auth/callback?access_token={T}"));
  auto handled = handle(shell, *link);
  // The callback is still recognised and handled; it just has no expiry to go with its token.
  ASSERT_TRUE(handled && handled->has_value());
  EXPECT_EQ(shell.state->auth_store->token_for_request().value_or(std::nullopt),
            std::optional<std::string>("earlier"));
}

TEST(AuthCallback, AFailedStoreIsTheErrorAndNothingElse) {
  Shell shell;
  // The data folder turns into a file: the store cannot write, even as root.
  std::filesystem::remove_all(shell.scratch.path());
  // The store was opened while the folder still existed, so the failure comes from writing the
  // token and not from opening the store.
  testing::write_bytes(shell.scratch.path(), "not a folder");
  log::Capture capture;
  auto link = url::Url::parse(fill("zorvi://auth/callback?access_token={T}&expires_at={E}"));
  auto handled = handle(shell, *link);
  shell.app->drain();
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().kind(), BridgeError::Kind::Io);
  // The store must not report a token that it could not write, so memory and disk stay in
  // agreement.
  EXPECT_FALSE(shell.state->auth_store->status().has_token);
  EXPECT_TRUE(shell.auth_events().empty());
  EXPECT_TRUE(capture.lines().empty());
  // Puts a folder back at the path before the ScratchDir inside `shell` is destroyed at the end of
  // the test.
  std::filesystem::remove(shell.scratch.path());
  std::filesystem::create_directory(shell.scratch.path());
}

}  // namespace
}  // namespace zorvi
