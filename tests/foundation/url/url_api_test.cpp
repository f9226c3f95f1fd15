// The operations beyond parsing: setters, path building, origins and form-urlencoded.

#include <gtest/gtest.h>

#include "foundation/url/url.hpp"

namespace {

using zorvi::url::Url;

// A failed parse is recorded without ending the test, and the caller goes on with a default Url,
// so later expectations in the same test may fail as a consequence.
Url must_parse(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error().message);
  return url ? *url : Url();
}

TEST(UrlApi, ErrorMessagesAreShortAndSpecific) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Each input breaks one rule, some just past a limit: 65536 is one above the highest port and
  // 256 one above the highest IPv4 byte. The messages are compared exactly, so rewording one means
  // changing this table.
  const Case cases[] = {
      {"/relative", "relative URL without a base"},
      {"https://host:65536/", "invalid port number"},
      {"https://host:8x/", "invalid port number"},
      {"https://exa mple.org/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://user@/", "credentials without a host"},
      {"https:///", "missing host"},
      {"sc://a b/", "invalid host character"},
      {"https://xn--a.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    // Must be fatal, because the next line reads error(), which only a failed parse has.
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error().message, c.message) << c.input;
  }
}

TEST(UrlApi, ComponentAccessors) {
  Url url = must_parse("https://u:p@Example.COM:8443/a/b?q=1#f");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_TRUE(url.is_special());
  EXPECT_EQ(url.serialized_host(), "example.com");
  EXPECT_EQ(url.port_number(), 8443);
  // The URL names its port here, so both getters agree; they can differ when the port is left out
  // and the scheme has a default.
  EXPECT_EQ(url.effective_port(), 8443);
  EXPECT_EQ(url.query(), "q=1");
  EXPECT_EQ(url.fragment(), "f");
  EXPECT_FALSE(url.has_opaque_path());

  Url deep = must_parse("zorvi:settings");
  EXPECT_FALSE(deep.is_special());
  EXPECT_FALSE(deep.has_host());
  EXPECT_TRUE(deep.has_opaque_path());
  // The scheme has no default port to fall back on, so the result is nullopt and not zero.
  EXPECT_EQ(deep.effective_port(), std::nullopt);
  EXPECT_EQ(deep.query(), std::nullopt);

  // An empty query or fragment is present but reads as "" through search and hash.
  Url empty = must_parse("https://h/?#");
  // query() tells an empty query, "", from an absent one, nullopt, while search() gives "" for an
  // empty one. Code that must keep the bare "?" has to look at query() or href().
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.search(), "");
  EXPECT_EQ(empty.fragment(), "");
  EXPECT_EQ(empty.href(), "https://h/?#");
}

TEST(UrlApi, EffectivePortsAndSameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Origins are compared after parsing, with default ports filled in: 443 for https, 80 for ws.
  // 0x7f.1 is 127 followed by a last part that fills three bytes, hence 127.0.0.1. The host "h."
  // with its trailing dot is a different host from "h". For zorvi the scheme, host and port still
  // count, so port 1 differs from no port.
  const Case cases[] = {
      {"https://h/", "https://h:443/x?y", true},
      {"https://h:8443/", "https://h:8443/other", true},
      {"https://h/", "http://h/", false},
      {"https://h/", "https://h:8443/", false},
      {"https://h/", "https://H./", false},
      {"https://127.0.0.1:47801/", "https://127.0.0.1:47802/", false},
      {"https://127.0.0.1:47801/", "https://0x7f.1:47801/", true},
      {"ws://h/", "ws://h:80/", true},
      {"zorvi://notes/1", "zorvi://notes/2", true},
      {"zorvi://notes:1/", "zorvi://notes/", false},
      {"zorvi:a", "zorvi:b", true},  // no host and no port on either side
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvi::url::same_origin(must_parse(c.a), must_parse(c.b)), c.same)
        << c.a << " vs " << c.b;
    // The overload taking text on the left must agree with the one taking two parsed URLs.
    EXPECT_EQ(zorvi::url::same_origin(c.a, must_parse(c.b)), c.same) << c.a << " vs " << c.b;
  }
  // Text that does not parse has no origin to share.
  EXPECT_FALSE(zorvi::url::same_origin("https://bad%host/", must_parse("https://h/")));
  // A relative reference fails as well, since this overload has no base to resolve it against.
  EXPECT_FALSE(zorvi::url::same_origin("/relative", must_parse("https://h/")));
}

TEST(UrlApi, ALogLineGetsOnlyTheOrigin) {
  EXPECT_EQ(zorvi::url::origin_for_log("https://id.example:8443/cb?code=SECRET#token=SECRET"),
            "https://id.example:8443");
  // A scheme without a tuple origin serializes as "null", so not even the host or path of the link
  // reaches the log.
  EXPECT_EQ(zorvi::url::origin_for_log("zorvi://auth/callback?token=SECRET"), "null");
  EXPECT_EQ(zorvi::url::origin_for_log("/relative?token=SECRET"), "an unparsable URL");
}

TEST(UrlApi, SettersFollowTheUrlInterface) {
  struct Case {
    const char* name;
    const char* start;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*apply)(Url&);
    const char* href;
  };
  const Case cases[] = {
      {"search with ?", "https://h/p?old#f", [](Url& u) { u.set_search("?a b=<1>#x"); },
       "https://h/p?a%20b=%3C1%3E%23x#f"},
      {"search without ?", "sc://h/p", [](Url& u) { u.set_search("a'b"); }, "sc://h/p?a'b"},
      {"special search quotes", "https://h/", [](Url& u) { u.set_search("a'b"); },
       "https://h/?a%27b"},
      {"empty search removes", "https://h/p?old#f", [](Url& u) { u.set_search(""); },
       "https://h/p#f"},
      {"hash", "https://h/p", [](Url& u) { u.set_hash("#a b#`"); }, "https://h/p#a%20b#%60"},
      {"empty hash removes", "https://h/p#f", [](Url& u) { u.set_hash(""); }, "https://h/p"},
      {"pathname resolves dots", "https://h/old?q", [](Url& u) { u.set_pathname("a/./b/../c d"); },
       "https://h/a/c%20d?q"},
      {"pathname keeps ? and #", "https://h/", [](Url& u) { u.set_pathname("/a?b#c"); },
       "https://h/a%3Fb%23c"},
      {"pathname backslash", "https://h/", [](Url& u) { u.set_pathname("\\x\\y"); },
       "https://h/x/y"},
      {"pathname on opaque path", "mailto:x@y", [](Url& u) { u.set_pathname("/z"); }, "mailto:x@y"},
      {"pathname without host", "sc:/a", [](Url& u) { u.set_pathname("//b"); }, "sc:/.//b"},
      {"query raw", "https://h/", [](Url& u) { u.set_query("x=%41&y"); }, "https://h/?x=%41&y"},
      {"query removed", "https://h/?q", [](Url& u) { u.set_query(std::nullopt); }, "https://h/"},
      {"fragment", "https://h/", [](Url& u) { u.set_fragment("top"); }, "https://h/#top"},
      {"opaque path keeps spaces stable", "sc:a  #f", [](Url& u) { u.set_fragment(std::nullopt); },
       "sc:a %20"},
  };
  for (const auto& c : cases) {
    Url url = must_parse(c.start);
    c.apply(url);
    EXPECT_EQ(url.href(), c.href) << c.name;
    // Whatever a setter did, the href reads back as the same URL.
    auto again = Url::parse(url.href());
    // Fatal, since the line after it dereferences the result.
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->href(), url.href()) << c.name;
  }
}

TEST(UrlApi, BuildingAPathFromSegments) {
  struct Case {
    const char* start;
    std::vector<std::string> segments;
    const char* href;
  };
  // A separator inside a segment is encoded, so "a/b" stays one segment as a%2Fb; the backslash is
  // encoded only for special schemes, where it would also separate. Percent escapes are kept, so
  // "%41" does not turn into "%2541", and dot segments add nothing even when spelled "%2e".
  const std::vector<Case> cases = {
      {"https://app.example/old/path?q=1#f", {"notes", "42"}, "https://app.example/notes/42?q=1#f"},
      {"https://app.example/old", {}, "https://app.example/"},
      {"https://app.example/", {"a b", "%41", "é"}, "https://app.example/a%20b/%41/%C3%A9"},
      {"https://app.example/", {".", "..", "%2e", ".%2E", "x"}, "https://app.example/x"},
      {"https://app.example/",
       {"a/b", "c\\d", "e?f#g"},
       "https://app.example/a%2Fb/c%5Cd/e%3Ff%23g"},
      {"zorvi://h/", {"c\\d"}, "zorvi://h/c\\d"},
      {"https://app.example/", {""}, "https://app.example/"},
  };
  for (const auto& c : cases) {
    Url url = must_parse(c.start);
    // Only the path is emptied; the first case shows the query and fragment surviving the rebuild.
    url.clear_path();
    for (const auto& segment : c.segments) {
      url.append_path_segment(segment);
    }
    EXPECT_EQ(url.href(), c.href) << c.start;
    // Each appended segment is still one segment after a reparse.
    auto again = Url::parse(url.href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), url.href());
  }

  Url opaque = must_parse("zorvi:settings");
  // An opaque path has no segments, so both calls leave the URL as it was.
  opaque.clear_path();
  opaque.append_path_segment("x");
  EXPECT_EQ(opaque.href(), "zorvi:settings");
}

TEST(FormUrlencoded, ParsesLikeTheUrlStandard) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* input;
    Pairs pairs;
  };
  // Empty pieces between "&" are skipped, a piece without "=" gets an empty value, and only the
  // first "=" splits. Plus signs turn into spaces before percent decoding, so %2B stays a real
  // plus. Malformed escapes such as %zz are kept as text. Invalid UTF-8 becomes U+FFFD, once for
  // the whole cut-off sequence F0 9F 98. Repeated names stay separate and in order.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%2B=%26&%zz=%4", {{"+", "&"}, {"%zz", "%4"}}},
      {"k=%C3%A9&k=%FF", {{"k", "\xC3\xA9"}, {"k", "\xEF\xBF\xBD"}}},
      {"x=%F0%9F%98", {{"x", "\xEF\xBF\xBD"}}},
      {"access_token=abc&expires_at=2026-01-01T00%3A00%3A00Z",
       {{"access_token", "abc"}, {"expires_at", "2026-01-01T00:00:00Z"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvi::url::form_urlencoded::parse(c.input), c.pairs) << c.input;
  }
}

TEST(FormUrlencoded, SerializesLikeTheUrlStandard) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Pairs pairs;
    const char* text;
  };
  // Besides letters and digits only "*", "-", "." and "_" go unescaped. A pair of two empty
  // strings must give "=", because empty text would parse back as no pairs.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"", ""}}, "="},
      {{{"a", "1"}, {"b", "x y"}}, "a=1&b=x+y"},
      {{{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
      {{{"q", "a+b&c=d/é"}}, "q=a%2Bb%26c%3Dd%2F%C3%A9"},
  };
  for (const auto& c : cases) {
    const std::string text = zorvi::url::form_urlencoded::serialize(c.pairs);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(zorvi::url::form_urlencoded::parse(text), c.pairs) << c.text;
  }
}

}  // namespace
