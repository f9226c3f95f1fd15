/*
 * Checks how a token and its expiry are taken out of a JSON answer, when an expiry text still
 * counts as valid, and that a redacted parse error keeps no input. The extraction tests compare
 * both the returned pair and the value left behind, since the search edits its argument in place.
 * The expiry tests mostly pass a fixed current time, so their verdicts do not depend on the day
 * they run. RFC 3339 parsing is tested directly too, and it also supplies those fixed times.
 */
#include "bridge/token_extraction.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/rfc3339.hpp"

namespace zorvi {
namespace {

using nlohmann::json;

struct ExtractionCase {
  std::string name;
  std::string input;
  // Empty means no object held both a string token and a string expiry; the input must then come
  // back unchanged.
  std::optional<StoredAuthTokens> expected;
  // Keys stand in sorted order, because the JSON library keeps objects sorted: "token" before
  // "expiresAt" in the input still prints as "expiresAt" first.
  std::string after;  // the value afterwards, compact
};

// A pair counts only when both strings sit in the same object. The first pair found ends the
// search, and only that object loses its token keys, so a later pair or an unpaired outer token
// stays. An object emptied this way is dropped from a parent object, as {"data":{...}} becomes {},
// but inside an array it stays as {}, so the other elements keep their positions.
TEST(TokenExtraction, FindsStripsAndPrunesInSearchOrder) {
  const std::vector<ExtractionCase> cases = {
      {"only token and expires_at", R"({"token":"t","expires_at":"e"})", StoredAuthTokens{"t", "e"},
       "{}"},
      {"nested data keeps user, outer keeps data and ok",
       R"({"data":{"accessToken":"t","expiresAt":"e","user":{"id":1}},"ok":true})",
       StoredAuthTokens{"t", "e"}, R"({"data":{"user":{"id":1}},"ok":true})"},
      {"emptied member is removed", R"({"data":{"token":"t","expiresAt":"e"}})",
       StoredAuthTokens{"t", "e"}, "{}"},
      {"accessToken wins over token, both removed",
       R"({"accessToken":"a","token":"b","expiresAt":"e","keep":1})", StoredAuthTokens{"a", "e"},
       R"({"keep":1})"},
      {"numeric accessToken is passed over and still removed",
       R"({"accessToken":5,"token":"b","expiresAt":"e"})", StoredAuthTokens{"b", "e"}, "{}"},
      {"unpaired outer token stays when a member holds the pair",
       R"({"token":"outer","user":{"token":"inner","expiresAt":"e"}})",
       StoredAuthTokens{"inner", "e"}, R"({"token":"outer"})"},
      {"members are searched in key order",
       R"({"b":{"token":"tb","expiresAt":"eb"},"a":{"token":"ta","expiresAt":"ea"}})",
       StoredAuthTokens{"ta", "ea"}, R"({"b":{"expiresAt":"eb","token":"tb"}})"},
      {"array keeps an emptied element", R"([{"token":"t","expiresAt":"e"}])",
       StoredAuthTokens{"t", "e"}, "[{}]"},
      {"array elements in order, later ones untouched",
       R"([1,{"x":[]},{"token":"t1","expiresAt":"e1"},{"token":"t2","expiresAt":"e2"}])",
       StoredAuthTokens{"t1", "e1"}, R"([1,{"x":[]},{},{"expiresAt":"e2","token":"t2"}])"},
      {"numeric expiry yields nothing", R"({"token":"t","expiresAt":1893456000})", std::nullopt,
       R"({"expiresAt":1893456000,"token":"t"})"},
      {"refresh token alone is kept", R"({"refresh_token":"r","expiresAt":"e"})", std::nullopt,
       R"({"expiresAt":"e","refresh_token":"r"})"},
      {"empty access token is a match", R"({"accessToken":"","expiresAt":"e"})",
       StoredAuthTokens{"", "e"}, "{}"},
      {"token and expiry at different levels never pair",
       R"({"token":"t","inner":{"expiresAt":"e"}})", std::nullopt,
       R"({"inner":{"expiresAt":"e"},"token":"t"})"},
      {"all fifteen keys are stripped whatever their values",
       R"({"bearerToken":"t","token_expires_at":"e","refreshToken":{"a":1},"refresh_token":null,
           "refreshTokenExpiresAt":2,"refresh_token_expires_at":"x","accessToken":[],
           "access_token":false,"token":3,"authToken":null,"expiresAt":{},"expires_at":7,
           "accessTokenExpiresAt":null,"access_token_expires_at":1,"tokenExpiresAt":[1],
           "other":"kept"})",
       StoredAuthTokens{"t", "e"}, R"({"other":"kept"})"},
      {"lower-priority expiry spelling", R"({"authToken":"t","access_token_expires_at":"e"})",
       StoredAuthTokens{"t", "e"}, "{}"},
      {"expiry priority order", R"({"token":"t","token_expires_at":"low","expires_at":"high"})",
       StoredAuthTokens{"t", "high"}, "{}"},
      {"scalar document", R"("token")", std::nullopt, R"("token")"},
      {"member emptied to an empty array is removed",
       R"({"list":[{"token":"t","expiresAt":"e"}],"z":1})", StoredAuthTokens{"t", "e"},
       R"({"list":[{}],"z":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json value = json::parse(c.input);
    // Copied first because the call below changes the value itself.
    const json before = value;
    auto found = extract_tokens_from_value(value);
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(value.dump(), c.after);
    // Compares with the input itself, so this check does not lean on the hand-written text in the
    // row.
    if (!c.expected) {
      EXPECT_EQ(value, before);
    }
  }
}

// The caller's key list sets the priority, not the object's order: with a, c, b the number under
// "a" is skipped and "c" wins over "b". An empty string is still a string and matches; null does
// not.
TEST(TokenExtraction, FindStringKeyFollowsListOrderAndSkipsNonStrings) {
  const json object = json::parse(R"({"a":1,"b":"","c":"x","d":null})");
  struct Case {
    std::vector<std::string_view> keys;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {{"a", "c", "b"}, std::pair<std::string, std::string>{"c", "x"}},
      {{"d", "b"}, std::pair<std::string, std::string>{"b", ""}},
      {{"a", "d", "missing"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_string_key(object, c.keys), c.expected);
  // An array that contains the text "c" has no key "c", so a value that is not an object gives no
  // match.
  EXPECT_EQ(find_string_key(json::array({"c"}), std::vector<std::string_view>{"c"}), std::nullopt);
}

// Turns a date text into a clock time for use as the current time. The sum is formed in 64-bit
// nanoseconds, which reach only to the year 2262, so it suits near dates and not the year 9999
// used as an expiry below.
std::chrono::system_clock::time_point at(std::string_view text) {
  auto instant = rfc3339::parse_date_time(text);
  EXPECT_TRUE(instant.has_value()) << text;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(instant->seconds) + std::chrono::nanoseconds(instant->nanoseconds)));
}

TEST(TokenExpiry, GrammarAndOffsets) {
  // Seven months before the 2030 dates, so a rejected row fails on its form or its calendar
  // values. The 2028 row is the exception: it is well formed but past.
  const auto now = at("2029-06-01T00:00:00Z");
  struct Case {
    std::string text;
    bool valid;
  };
  // Some literals are split after a \x escape because the escape would otherwise take in the
  // digits that follow it.
  const std::vector<Case> cases = {
      {"2030-01-01T00:00:00Z", true},
      {"2030-01-01t00:00:00z", true},
      {"2030-01-01 00:00:00Z", true},
      {"2030-01-01_00:00:00Z", true},  // any one separator character
      {"2030-01-01\xC3\xA9"
       "00:00:00Z",
       true},  // a two-byte character
      {"2030-01-01T00:00:00.5Z", true},
      {"2030-01-01T00:00:00.123456789123Z", true},
      {"2030-01-01T02:00:00+02:00", true},
      {"2030-01-01T00:00:00-23:59", true},
      {"2028-02-29T00:00:00Z", false},  // a real day, but in the past
      {"2030-01-01T00:00:00", false},
      {"2030-01-01", false},
      {"1893456000", false},
      {"1893456000000", false},
      {"", false},
      {"2030-01-01T00:00:00Z ", false},
      {" 2030-01-01T00:00:00Z", false},
      {"2030-01-01T00:00:00.Z", false},
      {"2030-01-01T00:00:00+0200", false},
      {"2030-01-01T00:00:00+02", false},
      {"2030-01-01T00:00:00+24:00", false},
      {"2030-01-01T00:00:00+02:60", false},
      {"2030-01-01TT00:00:00Z", false},
      {"2030-01-0100:00:00Z", false},
      {"30-01-01T00:00:00Z", false},
      {"2030-1-01T00:00:00Z", false},
      {"2030-13-01T00:00:00Z", false},
      {"2030-00-01T00:00:00Z", false},
      {"2030-02-29T00:00:00Z", false},  // not a leap year
      {"2032-02-29T00:00:00Z", true},
      {"2030-04-31T00:00:00Z", false},
      {"2030-01-01T24:00:00Z", false},
      {"2030-01-01T00:60:00Z", false},
      {"2030-01-01T00:00:61Z", false},
      {"2030-01-01T00:00Z", false},
      {"2030-01-01T00:00:00ZZ", false},
      {"2030-01-01\xFF"
       "00:00:00Z",
       false},  // not a character
      {"\xEF\xBC\x92"
       "030-01-01T00:00:00Z",
       false},  // non-ASCII digit
      {"9999-12-31T23:59:59.999999999Z", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_token_expiry_valid(c.text, now), c.valid) << c.text;
}

TEST(TokenExpiry, SameInstantSameVerdictWhateverTheOffset) {
  const auto instant = rfc3339::parse_date_time("2030-01-01T00:00:00Z");
  // Each text is midnight UTC: 02:00 minus two hours, and 19:30 the evening before plus four and a
  // half hours.
  for (std::string_view text :
       {"2030-01-01T02:00:00+02:00", "2029-12-31T19:30:00-04:30", "2030-01-01t00:00:00.000z"}) {
    EXPECT_EQ(rfc3339::parse_date_time(text), instant) << text;
  }
  EXPECT_EQ(rfc3339::parse_date_time("1970-01-01T00:00:00Z"), (rfc3339::Instant{0, 0}));
  // The fraction always counts forward from the whole second, also before 1970: a quarter second
  // past -1 is -1 and 250000000, not 0 and a negative part.
  EXPECT_EQ(rfc3339::parse_date_time("1969-12-31T23:59:59.25Z"), (rfc3339::Instant{-1, 250000000}));
  EXPECT_EQ(rfc3339::parse_date_time("0000-01-01T00:00:00Z"), (rfc3339::Instant{-62167219200, 0}));
}

// The margin is strictly more than 30 seconds, compared to the nanosecond.
TEST(TokenExpiry, ThirtySecondEdge) {
  const std::string expiry = "2030-01-01T00:00:30Z";
  // The expiry stays fixed and the current time moves, so an earlier time means more margin: one
  // second before base leaves 31 seconds. The one-nanosecond rows need a system clock that counts
  // in nanoseconds; on a coarser one they would not compile.
  const auto base = at("2030-01-01T00:00:00Z");
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point now;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"exactly 30 s ahead", base, false},
      {"31 s ahead", base - seconds(1), true},
      {"30 s and 1 ns ahead", base - nanoseconds(1), true},
      {"29.999999999 s ahead", base + nanoseconds(1), false},
      {"already past", base + seconds(60), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_token_expiry_valid(expiry, c.now), c.valid) << c.name;

  // The fraction of the expiry takes part too.
  EXPECT_TRUE(is_token_expiry_valid("2030-01-01T00:00:30.000000001Z", base));
  EXPECT_FALSE(is_token_expiry_valid("2030-01-01T00:00:29.999999999Z", base));
}

// Without a time argument the real clock is read, so both dates lie far enough away for the result
// to hold on any run.
TEST(TokenExpiry, SystemClockOverload) {
  EXPECT_TRUE(is_token_expiry_valid("9999-01-01T00:00:00Z"));
  EXPECT_FALSE(is_token_expiry_valid("2000-01-01T00:00:00Z"));
}

TEST(JsonErrorText, LeavesNoExcerptOfTheInput) {
  try {
    // A raw control character inside a string is not valid JSON, so parsing stops there, after the
    // marker text has been read.
    json parsed = json::parse("{\"accessToken\":\"canary-secret\x01\"}");
    FAIL() << "parsed";
  } catch (const json::exception& error) {
    // Confirms that the library's own message does quote the input. Without this the next check
    // could pass with nothing to remove.
    ASSERT_NE(std::string(error.what()).find("canary"), std::string::npos);
    EXPECT_EQ(redacted_json_error(error).find("canary"), std::string::npos);
    // The kind of error must survive, so the redacted text is still of use in a log.
    EXPECT_NE(redacted_json_error(error).find("parse error"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorvi
