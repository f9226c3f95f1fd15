/*
 * Pins down how versions are parsed, ordered and encoded, how endpoint placeholders are filled in,
 * and how an update manifest is read. The tests follow the path of an update check: a version and
 * platform become values for the endpoint URL, the response body goes through read_manifest, and
 * select_package picks a package from it by platform key. All of it works on strings in memory,
 * with tables of cases run by a loop. Most failures are compared by their full message, so
 * changing the wording of an error means changing the table too.
 */
#include <gtest/gtest.h>

#include "app_updates/manifest.hpp"
#include "app_updates/platform.hpp"
#include "app_updates/version.hpp"
#include "foundation/url/url.hpp"

namespace zorvi::app_updates {
namespace {

// Leading zeros are refused in the three numbers and in a numeric pre-release part ("1.2.3-01"),
// but allowed in build metadata ("1.0.0+001"). A lower-case v in front is dropped, even twice,
// while a capital V is an error. The last row is 2^64, one more than an unsigned 64-bit number can
// hold, and must be refused rather than wrap round to 0.0.0.
TEST(Version, Parse) {
  struct Case {
    const char* text;
    const char* normalised;  // null: invalid
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.0", "1.2.0"},
      {"vv0.9.4", "0.9.4"},
      {"1.0.0-alpha.1+build.5", "1.0.0-alpha.1+build.5"},
      {"1.0.0+001", "1.0.0+001"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3-a_b", nullptr},
      {" 1.2.3", nullptr},
      {"V1.2.3", nullptr},
      {"18446744073709551616.0.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = Version::parse(c.text);
    if (!c.normalised) {
      ASSERT_FALSE(version);
      // The message quotes the text as it was passed in, with any prefix or white space still
      // there.
      EXPECT_EQ(version.error().message, std::string("invalid semantic version: ") + c.text);
      continue;
    }
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->to_string(), c.normalised);
  }
}

// Semantic Versioning ignores build metadata when ordering versions; here it decides last, so that
// a rebuild counts as an update. Its numeric parts compare as numbers ("+2" is below "+10") and
// rank below words ("+9" is below "+a"). It comes into play only after the pre-release part:
// "1.0.0-rc.1+z" remains below "1.0.0".
TEST(Version, Precedence) {
  struct Case {
    const char* lower;
    const char* higher;  // equal to `lower` when null
  };
  const Case cases[] = {
      {"1.2.0", nullptr},
      {"v1.2.0", nullptr},   // against a current 1.2.0: no update
      {"1.2.0", "1.2.0+1"},  // build metadata last: an update
      {"1.2.0+1", "1.2.0+2"},
      {"1.2.0+2", "1.2.0+10"},
      {"1.2.0+9", "1.2.0+a"},
      {"1.2.0+a", "1.2.0+a.1"},
      {"0.9.4", "0.9.5"},
      {"0.9.9", "0.10.0"},
      {"1.9.9", "2.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-rc.1+z", "1.0.0"},
  };
  for (const auto& c : cases) {
    // A row without `higher` is compared with this fixed version, so its `lower` has to be a
    // spelling of 1.2.0.
    const char* higher = c.higher ? c.higher : "1.2.0";
    SCOPED_TRACE(std::string(c.lower) + " vs " + higher);
    auto a = Version::parse(c.lower);
    auto b = Version::parse(higher);
    ASSERT_TRUE(a && b);
    if (!c.higher) {
      EXPECT_EQ(compare(*a, *b), std::strong_ordering::equal);
    } else {
      EXPECT_EQ(compare(*a, *b), std::strong_ordering::less);
      // The swapped comparison catches an ordering that answers "less" whichever way round it is
      // asked.
      EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater);
    }
  }
}

// A bare plus sign in a query is commonly read as a space, which would turn "1.0.0+build" into
// another text. The last row is no valid version: the function encodes any string byte by byte, so
// the two UTF-8 bytes C3 A9 become "%C3%A9".
TEST(Version, UrlEncoding) {
  struct Case {
    std::string text;
    const char* encoded;
  };
  const Case cases[] = {
      {"1.0.0+build", "1.0.0%2Bbuild"},
      {"1.0.0-rc.1", "1.0.0-rc.1"},
      {std::string("1\x01\x7f\xc3\xa9", 5), "1%01%7F%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(url_encoded_version(c.text), c.encoded);
  }
}

TEST(Platform, PlaceholderSubstitution) {
  // The version is already encoded here. Substitution must insert it as it is, since encoding it
  // again would turn "%2B" into "%252B".
  const PlatformValues values{"1.0.0%2Bbuild", "linux", "x86_64", "tarball"};
  struct Case {
    const char* name;
    std::string endpoint;
    const char* expected;
  };
  // The URL parser encodes braces in a path but leaves them alone in a query, so the second row
  // carries both spellings in one endpoint and both must be replaced. An unknown name such as
  // {{unknown}} stays in the text.
  const Case cases[] = {
      {"braces as written",
       "https://u.example/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}",
       "https://u.example/linux/x86_64/tarball?v=1.0.0%2Bbuild"},
      {"percent-encoded braces, as the URL parser leaves a path",
       url::Url::parse(
           "https://u.example/{{target}}-{{arch}}/{{current_version}}?v={{current_version}}")
           ->href(),
       "https://u.example/linux-x86_64/1.0.0%2Bbuild?v=1.0.0%2Bbuild"},
      {"every occurrence, and text around is kept",
       "https://u.example/{{arch}}{{arch}}/%7B%7Barch%7D%7Dx/{{unknown}}",
       "https://u.example/x86_64x86_64/x86_64x/{{unknown}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(substitute_placeholders(c.endpoint, values), c.expected);
  }
}

TEST(Platform, ThisBuild) {
  PlatformValues values = this_platform("0.9.4+7");
  EXPECT_EQ(values.current_version, "0.9.4%2B7");
  EXPECT_EQ(values.target, "linux");
  // The architecture depends on the machine that builds the test, so it is asked for, whereas the
  // target and bundle type are fixed values.
  EXPECT_EQ(values.arch, build_arch());
  EXPECT_EQ(values.bundle_type, "tarball");
  // Vectors compare in order, so the key with the bundle type has to come first and the general
  // one second.
  EXPECT_EQ(platform_keys(values), (std::vector<std::string>{"linux-" + values.arch + "-tarball",
                                                             "linux-" + values.arch}));
}

TEST(Manifest, Read) {
  // Fixed keys instead of those of the running build, so the table gives the same results on every
  // architecture.
  const std::vector<std::string> keys = {"linux-x86_64-tarball", "linux-x86_64"};
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // null: valid
    const char* version = "";
    // A manifest without a package for these keys is still valid: read_manifest succeeds and
    // select_package reports the error, which is why this field can hold either text.
    const char* url = "";  // the selected package, or the selection's error
  };
  const Case cases[] = {
      {"top-level package", R"({"version":"1.2.0","url":"https://d.example/p","signature":"S"})",
       nullptr, "1.2.0", "https://d.example/p"},
      {"name instead of version, leading v dropped",
       R"({"name":"v2.0.0","url":"https://d.example/p","signature":"S","extra":[1]})", nullptr,
       "2.0.0", "https://d.example/p"},
      {"platforms win over the top-level url",
       R"({"version":"1.2.0","url":"https://d.example/top","signature":"S",
           "platforms":{"linux-x86_64-tarball":{"url":"https://d.example/mine","signature":"T"}}})",
       nullptr, "1.2.0", "https://d.example/mine"},
      {"platform key without bundle type",
       R"({"version":"1.2.0","platforms":{"darwin-aarch64":{"url":"https://d.example/mac","signature":"T"},
           "linux-x86_64":{"url":"https://d.example/linux","signature":"T"}}})",
       nullptr, "1.2.0", "https://d.example/linux"},
      {"no platform of ours",
       R"({"version":"1.2.0","platforms":{"darwin-aarch64-app":{"url":"https://d.example/mac","signature":"T"}}})",
       nullptr, "1.2.0",
       "None of the fallback platforms `[\"linux-x86_64-tarball\", \"linux-x86_64\"]` were found "
       "in the response `platforms` object"},
      {"good pub_date",
       R"({"version":"1.2.0","pub_date":"2026-12-01T10:00:00Z","url":"u","signature":"S"})",
       nullptr, "1.2.0", "u"},
      {"missing url", R"({"version":"1.2.0","signature":"S"})",
       "the `url` field was not set on the updater response"},
      {"missing signature", R"({"version":"1.2.0","url":"https://d.example/p"})",
       "the `signature` field was not set on the updater response"},
      {"platform entry without signature",
       R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://d.example/p"}}})",
       "the `signature` field was not set on the updater response"},
      {"bad pub_date", R"({"version":"1.2.0","pub_date":"yesterday","url":"u","signature":"S"})",
       "the `pub_date` field of the updater response is not an RFC 3339 date-time"},
      {"no version", R"({"url":"u","signature":"S"})",
       "the `version` field was not set on the updater response"},
      {"bad version", R"({"version":"1.2","url":"u","signature":"S"})",
       "invalid semantic version: 1.2"},
      {"not an object", R"(["1.2.0"])", "the updater response is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = read_manifest(c.body);
    if (c.error) {
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->version.to_string(), c.version);
    auto package = select_package(*manifest, keys);
    EXPECT_EQ(package ? package->url : package.error().message, c.url);
  }
  auto broken = read_manifest("{\"version\":");
  ASSERT_FALSE(broken);
  // Only the start is compared, because the JSON library adds the position and details of the
  // error after it.
  EXPECT_TRUE(broken.error().message.starts_with("[json.exception.parse_error"))
      << broken.error().message;
  // A number beyond a double is an error of its own in the JSON library, not a syntax error.
  auto huge = read_manifest(R"({"version":"1.2.0","n":1E999,"url":"u","signature":"S"})");
  // 1E999 is far above the largest double, about 1.8E308. The whole response is refused although
  // the manifest has no use for the field "n".
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("[json.exception.out_of_range"))
      << huge.error().message;
}

}  // namespace
}  // namespace zorvi::app_updates
