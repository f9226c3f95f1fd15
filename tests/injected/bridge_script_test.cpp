/*
 * Checks the text that is injected into pages and the rule for which page addresses receive it.
 * One fixed configuration feeds both the JSON function and the script function, so the script is
 * tested against that JSON: it must fill the second line, and swapping the placeholder back in
 * must rebuild the resource file. The address rule is tested apart from that, through a table of a
 * page URL, an origin and the expected answer.
 */
#include "injected/bridge_script.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/url/url.hpp"

namespace zorvi::injected {
namespace {

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one character after the start of the last match, so overlapping matches
  // count too: "aa" is found twice in "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

const BridgeScriptConfig config{
    .api_base_url = "https://api.zorvi.example",
    .app_base_url = "https://127.0.0.1:47801",
    .auth_callback_path = "/auth/callback",
    .oauth_plain_paths = {"/api/v1/auth/sign_in", "/api/v1/auth/me"},
    .oauth_path_markers = {"/oauth", "/sso/"},
};

// Keys are expected in sorted order at both levels, while arrays keep the configuration's order:
// "/api/v1/auth/sign_in" stays before "/api/v1/auth/me".
TEST(BridgeConfig, CompactTextWithSortedKeys) {
  const std::string expected =
      R"({"apiBaseUrl":"https://api.zorvi.example","appBaseUrl":"https://127.0.0.1:47801",)"
      R"("authCallbackPath":"/auth/callback","commands":{)"
      R"("authStoreClear":"bridge_auth_store_clear",)"
      R"("authStoreStatus":"bridge_auth_store_status",)"
      R"("debugLog":"bridge_debug_log",)"
      R"("nativeHttpCancel":"bridge_native_http_cancel",)"
      R"("nativeHttpRequest":"bridge_native_http_request",)"
      R"("openExternalUrl":"bridge_open_external_url",)"
      R"("startPlatformAuthSession":"bridge_start_platform_auth_session"},)"
      R"("oauthPathMarkers":["/oauth","/sso/"],)"
      R"("oauthPlainPaths":["/api/v1/auth/sign_in","/api/v1/auth/me"]})";
  EXPECT_EQ(bridge_config_json(config), expected);
}

TEST(BridgeScript, ConfigSubstitutedOnceOnTheSecondLine) {
  const std::string script = bridge_initialization_script(config);
  EXPECT_EQ(count(script, config_placeholder), 0u);
  EXPECT_EQ(count(script, bridge_config_json(config)), 1u);

  const auto first_break = script.find('\n');
  const auto second_break = script.find('\n', first_break + 1);
  // If the script had no line break at all, npos + 1 would wrap to 0 and the second search would
  // fail as well, so this check covers both positions before substr uses them.
  ASSERT_NE(second_break, std::string::npos);
  const std::string second_line = script.substr(first_break + 1, second_break - first_break - 1);
  EXPECT_EQ(second_line, "  const CONFIG = " + bridge_config_json(config) + ";");

  // One immediately invoked function expression, ending in exactly one line break.
  EXPECT_TRUE(script.starts_with("(function () {\n")) << script.substr(0, 40);
  EXPECT_TRUE(script.ends_with("})();\n"));
  EXPECT_FALSE(script.ends_with("\n\n"));
}

TEST(BridgeScript, ResourceIsOtherwiseUnchanged) {
  // Putting the placeholder back must give the resource file byte for byte.
  std::ifstream file(ZORVI_BRIDGE_JS_PATH, std::ios::binary);
  ASSERT_TRUE(file) << ZORVI_BRIDGE_JS_PATH;
  const std::string resource{std::istreambuf_iterator<char>(file), {}};
  std::string script = bridge_initialization_script(config);
  const std::string json = bridge_config_json(config);
  // Replaces the first occurrence. If the JSON were missing, find would give npos and replace
  // would throw std::out_of_range, which fails the test.
  script.replace(script.find(json), json.size(), config_placeholder);
  EXPECT_EQ(script, resource);
}

struct OriginCase {
  std::string name;
  std::string url;
  std::string origin;
  bool expected;
};

TEST(ShouldInject, SameSchemeHostAndEffectivePort) {
  const std::string app = "https://127.0.0.1:47801";
  const std::vector<OriginCase> cases = {
      {"root", app + "/", app, true},
      {"no path", app, app, true},
      {"path query fragment", app + "/a/b?c=d#e", app, true},
      {"user info is ignored", "https://user:pw@127.0.0.1:47801/x", app, true},
      {"api origin", "https://127.0.0.1:47802/", app, false},
      {"http scheme", "http://127.0.0.1:47801/", app, false},
      {"wss scheme", "wss://127.0.0.1:47801/", app, false},
      {"localhost is another host", "https://localhost:47801/", app, false},
      {"not a url", "not a url", app, false},
      {"empty", "", app, false},
      {"about:blank", "about:blank", app, false},
      // An origin without a port, as the release build has.
      {"explicit default port", "https://app.zorvi.example:443/home", "https://app.zorvi.example",
       true},
      {"implicit default port", "https://app.zorvi.example/home", "https://app.zorvi.example",
       true},
      {"other port", "https://app.zorvi.example:8443/home", "https://app.zorvi.example", false},
      {"http on 443", "http://app.zorvi.example:443/", "https://app.zorvi.example", false},
      {"sub-domain", "https://x.app.zorvi.example/", "https://app.zorvi.example", false},
      {"host differs in case only", "https://APP.zorvi.example/", "https://app.zorvi.example",
       true},
      {"user info, other host", "https://app.zorvi.example@evil.example/",
       "https://app.zorvi.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto origin = url::Url::parse(c.origin);
    // A malformed origin in the table ends the test here, before the value is dereferenced below.
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(should_inject_for_url(c.url, *origin), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace zorvi::injected
