/*
 * Feeds build-time settings to the update configuration and checks which of three outcomes
 * follows: an error, a configuration, or updates disabled with one logged line. A single table
 * drives the test, and the fields a row leaves empty decide which outcome is expected. Log output
 * is captured for each row, so unexpected lines fail it as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_updates/update_config.hpp"
#include "foundation/log.hpp"
#include "foundation/url/url.hpp"

namespace zorvi::app_updates {
namespace {

// Takes the expected wording from the URL parser itself, so the rows needn't repeat it. The text
// must be one that fails to parse, because the error is read without a check.
std::string parse_error_of(std::string_view text) {
  return url::Url::parse(text).error().message;
}

struct ConfigCase {
  const char* name;
  // In order: the public key, the endpoint list and the base URL.
  UpdateBuildEnv env;
  // Exactly one of: the error text, the endpoints (hrefs) with the key, or disabled with the
  // only logged line.
  std::string error;
  std::vector<std::string> endpoints;
  std::string key;
  std::vector<std::string> lines;
};

TEST(UpdateConfig, FromBuildEnv) {
  // In the first row the list splits at commas, semicolons and newlines; the pieces left empty
  // after trimming are dropped, and two URLs remain in their order. Rows that use a base URL
  // expect %7B%7Btarget%7D%7D because the URL parser percent-encodes the braces of {{target}} in a
  // path.
  const ConfigCase cases[] = {
      {.name = "separators, empty pieces and white space around the URLs",
       .env = {"KEY", " https://a.example/one ,, https://b.example/two ;\n", ""},
       .endpoints = {"https://a.example/one", "https://b.example/two"},
       .key = "KEY"},
      {.name = "newline-separated list keeps its order",
       .env = {"KEY", "https://b.example/\nhttps://a.example/", ""},
       .endpoints = {"https://b.example/", "https://a.example/"},
       .key = "KEY"},
      {.name = "one unparsable piece fails the whole list",
       .env = {"KEY", "https://a.example/one, not a url, https://b.example/two", ""},
       .error = parse_error_of("not a url")},
      {.name = "empty key with no endpoints logs only the key line",
       .env = {"", "", ""},
       .lines = {std::string(disabled_without_key_line)}},
      {.name = "the key is checked before an unparsable endpoint",
       .env = {" \n", "::bad::", ""},
       .lines = {std::string(disabled_without_key_line)}},
      {.name = "Unicode white space alone is no key",
       .env = {"\u00a0\u3000\u2028", "https://a.example/", ""},
       .lines = {std::string(disabled_without_key_line)}},
      {.name = "key trimmed of Unicode white space",
       .env = {"\u2003 KEY\n\u00a0", "https://a.example/", ""},
       .endpoints = {"https://a.example/"},
       .key = "KEY"},
      {.name = "key without endpoints or base URL",
       .env = {"KEY", " ,;\n", "  "},
       .lines = {std::string(disabled_without_endpoints_line)}},
      {.name = "the base URL alone enables updates",
       .env = {"KEY", "", "https://updates.example/zorvi"},
       .endpoints = {"https://updates.example/zorvi/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                     "%7B%7Bcurrent_version%7D%7D"},
       .key = "KEY"},
      {.name = "trailing slashes of the base URL are dropped",
       .env = {"KEY", "", "https://updates.example/zorvi//"},
       .endpoints = {"https://updates.example/zorvi/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                     "%7B%7Bcurrent_version%7D%7D"},
       .key = "KEY"},
      {.name = "explicit endpoints win over the base URL",
       .env = {"KEY", "https://a.example/check", "https://updates.example"},
       .endpoints = {"https://a.example/check"},
       .key = "KEY"},
      {.name = "unparsable base URL",
       .env = {"KEY", "", "updates.example"},
       .error = parse_error_of("updates.example")},
      {.name = "base URL with a query",
       .env = {"KEY", "", "https://updates.example/?channel=beta"},
       .error = "the update base URL must not have a query or a fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before the configuration is built, or the lines logged during that call would
    // be missed.
    log::Capture capture;
    auto config = UpdateConfig::from_build_env(c.env);
    if (!c.error.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message, c.error);
      // A failure is reported through the result alone, without a logged line.
      EXPECT_TRUE(capture.lines().empty());
      continue;
    }
    ASSERT_TRUE(config) << config.error().message;
    // Rows that enable updates leave `lines` empty, so this also checks that they log nothing.
    EXPECT_EQ(capture.lines(), c.lines);
    // No error and no endpoints means disabled: the call succeeds but holds no configuration,
    // which differs from failing.
    if (c.endpoints.empty()) {
      EXPECT_FALSE(config->has_value());
      continue;
    }
    ASSERT_TRUE(config->has_value());
    std::vector<std::string> hrefs;
    for (const auto& endpoint : (*config)->endpoints)
      hrefs.push_back(endpoint.href());
    EXPECT_EQ(hrefs, c.endpoints);
    EXPECT_EQ((*config)->public_key, c.key);
  }
}

}  // namespace
}  // namespace zorvi::app_updates
