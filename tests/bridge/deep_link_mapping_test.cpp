// Where zorvi:// links lead, which of them are sign-in callbacks, and the filter that keeps
// token and expiry parameters out of URLs that leave the native side.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/auth_callback.hpp"
#include "bridge/auth_params.hpp"
#include "bridge/deep_link_mapping.hpp"
#include "foundation/url/url.hpp"
#include "foundation/utf8.hpp"

namespace zorvi {
namespace {

// Has a port that is not the default, so a mapping that lost the port would show in each expected
// address.
constexpr std::string_view origin = "https://app.zorvi.example:8443";

// A parse failure is recorded but does not stop the test; the substitute link lets the caller go
// on without dereferencing an empty result.
url::Url parsed(std::string_view text) {
  auto link = url::Url::parse(text);
  EXPECT_TRUE(link) << text;
  return link ? *link : *url::Url::parse("zorvi://parse-failed");
}

std::string with_origin(std::string_view path) {
  return std::string(origin) + std::string(path);
}

TEST(DeepLinkMapping, LinksBecomePagesUnderTheAppOrigin) {
  struct Case {
    std::string name;
    std::string link;
    bool sanitize;
    std::string target;  // path, query and fragment under the origin
  };
  // Empty and dot segments are skipped, while encoded ones pass through undecoded; otherwise a%2Fb
  // would turn into two segments. The quote changes because URL rules encode it in the query of an
  // https address but not in that of a custom scheme, and leave it alone in fragments. In the
  // sanitized rows a query of pairs is written anew, which turns a%20b into a+b, and a part that
  // ends up empty loses its ? or # too.
  const Case cases[] = {
      {"host, path, query and fragment", "zorvi://settings/profile?tab=security#top", false,
       "/settings/profile?tab=security#top"},
      {"empty host", "zorvi:///docs/42", false, "/docs/42"},
      {"empty segments skipped", "zorvi://notes//7/", false, "/notes/7"},
      {"nothing named", "zorvi://", false, "/"},
      {"opaque path names nothing", "zorvi:settings?x=1", false, "/?x=1"},
      {"encoded segment kept", "zorvi://notes/%E2%9C%93", false, "/notes/%E2%9C%93"},
      {"encoded slash stays in its segment", "zorvi://notes/a%2Fb", false, "/notes/a%2Fb"},
      {"host keeps its case", "zorvi://Notes/X", false, "/Notes/X"},
      {"dot host never appended", "zorvi://./x", false, "/x"},
      {"dot-dot host never appended", "zorvi://../x", false, "/x"},
      {"user, password and port dropped", "zorvi://me:pw@notes:99/7", false, "/notes/7"},
      {"token of a plain link kept unsanitized", "zorvi://notes?access_token=abc", false,
       "/notes?access_token=abc"},
      {"empty query and fragment kept", "zorvi://notes?#", false, "/notes?#"},
      {"a quote the link's query keeps is encoded in the page's", "zorvi://notes?q='x'#'y'", false,
       "/notes?q=%27x%27#'y'"},
      {"sanitized: sensitive pairs dropped", "zorvi://notes/4?tab=2&access_token=abc", true,
       "/notes/4?tab=2"},
      {"sanitized: nothing left, no query or fragment",
       "zorvi://notes/4?token=a&expiresAt=b#refresh_token=c", true, "/notes/4"},
      {"sanitized: plain fragment kept", "zorvi://notes/4?x=a%20b#section-2", true,
       "/notes/4?x=a+b#section-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = map_deep_link_to_remote_internal(parsed(c.link), c.sanitize, parsed(origin));
    EXPECT_EQ(target.href(), with_origin(c.target));
  }
}

// The host and the non-empty path segments together must read exactly auth, callback.
TEST(AuthCallbackUrl, OnlyZorviAuthCallbackQualifies) {
  struct Case {
    std::string link;
    bool callback;
  };
  // An empty host or a doubled slash therefore changes nothing, but an additional segment does.
  // Case matters, the host is compared without decoding, so %61uth fails, and a link without
  // slashes after the scheme has no segments to match.
  const Case cases[] = {
      {"zorvi://auth/callback", true},
      {"zorvi://auth/callback/", true},
      {"zorvi:///auth/callback", true},
      {"zorvi://auth//callback", true},
      {"zorvi://auth/callback?access_token=a#x", true},
      {"https://auth/callback", false},
      {"zorvi://Auth/callback", false},
      {"zorvi://auth/Callback", false},
      {"zorvi://auth", false},
      {"zorvi://auth/callback/more", false},
      {"zorvi://x/auth/callback", false},
      {"zorvi:auth/callback", false},
      {"zorvi://%61uth/callback", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(is_auth_callback_url(parsed(c.link)), c.callback);
  }
}

TEST(AuthCallbackParams, QueryPairsThenFragmentPairsDecoded) {
  // The empty piece between the two ampersands is skipped and a bare key gets an empty value. A
  // plus sign means a space while %2B means a plus. The byte %FF is not valid UTF-8 and becomes
  // the replacement character. Repeated keys all stay, with the fragment's pairs after the
  // query's.
  auto params = parse_auth_callback_params(
      parsed("zorvi://auth/callback?b=1&&a=x+y&b=2&flag&%C3%A9=%FF#a=frag&c=%2B"));
  EXPECT_EQ(params, (FormPairs{{"b", "1"},
                               {"a", "x y"},
                               {"b", "2"},
                               {"flag", ""},
                               {"\xC3\xA9", "\xEF\xBF\xBD"},
                               {"a", "frag"},
                               {"c", "+"}}));
  EXPECT_TRUE(parse_auth_callback_params(parsed("zorvi://auth/callback")).empty());
  EXPECT_TRUE(parse_form_encoded_pairs(std::nullopt).empty());
}

// The lookup goes through a ranked list of key names and takes the first pair for the first name
// present. A token without an expiry yields nothing.
TEST(AuthCallbackParams, TokensByKeyPriorityAndOnlyAsAPair) {
  struct Case {
    std::string name;
    FormPairs params;
    std::optional<StoredAuthTokens> tokens;
  };
  // In the second row "token" comes first among the pairs, yet accessToken ranks higher and wins;
  // likewise expiresAt beats token_expires_at. Being present is enough, so empty values still form
  // a pair.
  const Case cases[] = {
      {"snake case", {{"access_token", "t"}, {"expires_at", "e"}}, StoredAuthTokens{"t", "e"}},
      {"first listed key wins, not the first pair",
       {{"token", "late"}, {"accessToken", "first"}, {"token_expires_at", "x"}, {"expiresAt", "e"}},
       StoredAuthTokens{"first", "e"}},
      {"first pair of a key wins",
       {{"token", "a"}, {"token", "b"}, {"expiresAt", "e"}},
       StoredAuthTokens{"a", "e"}},
      {"empty values count as found",
       {{"authToken", ""}, {"tokenExpiresAt", ""}},
       StoredAuthTokens{"", ""}},
      {"refresh token is never the access token",
       {{"refresh_token", "r"}, {"expires_at", "e"}},
       std::nullopt},
      {"no expiry", {{"bearerToken", "t"}}, std::nullopt},
      {"keys are case-sensitive", {{"Access_Token", "t"}, {"expires_at", "e"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth_callback_tokens(c.params), c.tokens);
  }
}

// An absent result means that the caller should leave out the whole query or fragment, together
// with its separator.
TEST(AuthParamFilter, DropsTokenAndExpiryPairsOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // A plain word such as "section-2" is only trimmed, whereas "a&b=" is handled as pairs and
  // written anew as "a=&b=". The survivors keep their order and duplicates, but not their original
  // encoding.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t\xE3\x80\x80", std::nullopt},
      {"plain fragment kept as it is", "section-2", "section-2"},
      {"plain text trimmed", "  section-2\xC2\xA0", "section-2"},
      {"only sensitive pairs", "access_token=a&expires_at=b", std::nullopt},
      {"re-serialized survivors", "a=b%20c&token=x", "a=b+c"},
      {"refresh token removed", "refresh_token=r&x=1", "x=1"},
      {"order kept, duplicates kept", "z=1&accessToken=t&a=2&z=3", "z=1&a=2&z=3"},
      {"keys are case-sensitive", "Access_Token=a", "Access_Token=a"},
      {"bare keys get an equals sign", "a&b=", "a=&b="},
      {"form encoding of survivors", "next=/notes?x#y&tab=%C3%A9",
       "next=%2Fnotes%3Fx%23y&tab=%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_form_encoded_component(c.in), c.out);
  }
}

// Matching is by the exact name, so each spelling has to be listed separately.
TEST(AuthParamFilter, FifteenSensitiveKeysExactly) {
  const std::string sensitive[] = {
      "token",
      "authToken",
      "expiresAt",
      "expires_at",
      "accessToken",
      "bearerToken",
      "refreshToken",
      "access_token",
      "refresh_token",
      "tokenExpiresAt",
      "token_expires_at",
      "accessTokenExpiresAt",
      "refreshTokenExpiresAt",
      "access_token_expires_at",
      "refresh_token_expires_at",
  };
  for (const auto& key : sensitive) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(is_sensitive_auth_param_key(key));
    // With the sensitive pair as the only one, nothing survives and the result is absent, not an
    // empty string.
    EXPECT_EQ(sanitize_form_encoded_component(key + "=v"), std::nullopt);
  }
  // Near misses that must pass: another case, a plural, a hyphen for the underscore, and names
  // that merely look related.
  for (std::string_view key : {"", "Token", "tokens", "access-token", "id_token", "next"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(is_sensitive_auth_param_key(key));
  }
}

TEST(AuthParamFilter, UrlsForTheLogCarryNoTokenOrExpiry) {
  struct Case {
    std::string name;
    std::string in;
    std::string shown;
  };
  // Text without sensitive pairs comes back unchanged, even with its outer spaces.
  const Case cases[] = {
      {"callback link", "zorvi://auth/callback?access_token=SECRET&next=/n#expires_at=2031",
       "zorvi://auth/callback?next=%2Fn"},
      {"relative text", "/x?token=SECRET&a=1#accessToken=SECRET", "/x?a=1"},
      {"fragment only", "https://h.example/#expiresAt=2031&tab=2", "https://h.example/#tab=2"},
      {"question mark inside the fragment", "/x#a=1?token=SECRET", "/x#a=1%3Ftoken%3DSECRET"},
      {"nothing to filter", "  spaces  ", "  spaces  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_text_for_log(c.in), c.shown);
    // Relative text does not parse as a URL and is checked only through the text function. Where
    // it does parse, both functions must give the same result.
    if (auto link = url::Url::parse(c.in)) {
      EXPECT_EQ(url_for_log(*link), c.shown);
    }
  }
}

// A log line is one record, so control bytes must not reach it raw: a line break could start a
// false entry and an escape sequence could change the terminal.
TEST(AuthParamFilter, UrlTextForTheLogCannotSplitOrRecolourTheLine) {
  struct Case {
    std::string name;
    std::string in;
    std::string shown;
  };
  // Such bytes appear as \x and two upper-case hex digits. Well-formed characters stay readable,
  // while in the invalid row 0xFF and the cut 0xC3 are escaped one by one. The row with the nul
  // passes the length 4, since the literal would otherwise end at the nul.
  const Case cases[] = {
      {"line break in the path", "/a\r\n[bridge] forged?token=SECRET",
       "/a\\x0D\\x0A[bridge] forged"},
      {"colour sequence in the path", "\x1b[31m/x\x1b[0m", "\\x1B[31m/x\\x1B[0m"},
      {"nul in the path", std::string("/a\0b", 4), "/a\\x00b"},
      {"invalid UTF-8 in the path", "/caf\xc3\xa9/\xff\xc3", "/caf\xc3\xa9/\\xFF\\xC3"},
      {"plain fragment kept as text", "/x#\x1b[2J", "/x#\\x1B[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_text_for_log(c.in), c.shown);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // The zero width space U+200B lacks the Unicode white space property and so stays. Some literals
  // are split because a hex escape takes in every hex digit after it: \x83 followed directly by
  // "a" would be read as one number.
  const Case cases[] = {
      {"ascii", " \t\n\r\v\fa b\t", "a b"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},
      {"next line and line separator", "\xC2\x85x\xE2\x80\xA9", "x"},
      {"inner white space kept",
       "\xE2\x80\x83"
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"zero width space is not white space",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},
      {"ill-formed bytes are not white space", " \xFF ", "\xFF"},
      {"only white space", " \xE2\x80\x80 ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::trim_white_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace zorvi
