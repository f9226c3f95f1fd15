// The request-side sign-in rules and the shape description of sign-in answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/sign_in_hooks.hpp"

namespace zorvi {
namespace {

// Reads a literal into a Url. The text goes into the failure message, so a mistyped address in a
// table row can be found.
url::Url parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// Method and path are matched exactly: "post", a trailing slash and "/API" all leave the address
// as it was. A plain POST to sign_in gains "/app", while query and fragment keep their place
// behind the new path. An address that already ends in /app is not extended again but still counts
// as a sign-in.
TEST(SignInRules, RewriteLogoutAndWithholding) {
  struct Case {
    std::string method;
    std::string url;
    std::string sent;  // href after the rewrite
    bool sign_in;
    bool logout;
    // Depends on the address alone, so GET on sign_in/app is withheld although it is no sign-in.
    bool withheld;
  };
  const std::string api = "https://127.0.0.1:47802";
  const std::vector<Case> cases = {
      {"POST", api + "/api/v1/auth/sign_in", api + "/api/v1/auth/sign_in/app", true, false, true},
      {"POST", api + "/api/v1/auth/sign_in?next=%2Fhome&x=1#frag",
       api + "/api/v1/auth/sign_in/app?next=%2Fhome&x=1#frag", true, false, true},
      {"GET", api + "/api/v1/auth/sign_in", api + "/api/v1/auth/sign_in", false, false, false},
      {"post", api + "/api/v1/auth/sign_in", api + "/api/v1/auth/sign_in", false, false, false},
      {"POST", api + "/api/v1/auth/sign_in/", api + "/api/v1/auth/sign_in/", false, false, false},
      {"POST", api + "/API/v1/auth/sign_in", api + "/API/v1/auth/sign_in", false, false, false},
      {"POST", api + "/api/v1/auth/sign_in/app", api + "/api/v1/auth/sign_in/app", true, false,
       true},
      {"POST", api + "/api/v1/auth/sign_in/app?remember=1",
       api + "/api/v1/auth/sign_in/app?remember=1", true, false, true},
      {"POST", api + "/api/v1/auth/sign_in/app/", api + "/api/v1/auth/sign_in/app/", false, false,
       false},
      {"GET", api + "/api/v1/auth/sign_in/app?a=b", api + "/api/v1/auth/sign_in/app?a=b", false,
       false, true},
      {"POST", api + "/api/v1/auth/logout", api + "/api/v1/auth/logout", false, true, false},
      {"POST", api + "/api/v1/auth/logout?all=1", api + "/api/v1/auth/logout?all=1", false, true,
       false},
      {"GET", api + "/api/v1/auth/logout", api + "/api/v1/auth/logout", false, false, false},
      {"POST", api + "/api/v1/auth/logout/", api + "/api/v1/auth/logout/", false, false, false},
      {"POST", api + "/api/v1/notes", api + "/api/v1/notes", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    // The two checks below take the rewritten address. The first row is withheld only because its
    // path has already become sign_in/app by then.
    auto rewrite = rewrite_sign_in_url(parse(c.url), c.method);
    EXPECT_EQ(rewrite.url.href(), c.sent);
    EXPECT_EQ(rewrite.sign_in, c.sign_in);
    EXPECT_EQ(is_logout_request(rewrite.url, c.method), c.logout);
    EXPECT_EQ(withholds_token(rewrite.url), c.withheld);
  }
}

// Entries come parent first, each as path, colon and type, with a count for containers. Strings
// show no length, and arrays list their first three elements while the count stays the full one,
// as in array(10).
TEST(SignInRules, ShapeDescriptionShowsTypesNamesAndSizesOnly) {
  struct Case {
    std::string name;
    std::string document;
    std::string shape;
  };
  // Builds twenty members, "a" to "t". The root takes one of the sixteen entries, so the list ends
  // at "$.o" while the root still reports object(20).
  std::string many = "{";
  for (char c = 'a'; c <= 't'; ++c)
    many += std::string(c == 'a' ? "" : ",") + "\"" + c + "\":1";
  many += "}";
  const std::vector<Case> cases = {
      {"example", R"({"ok":true,"user":{"id":7,"name":"Ann"}})",
       "$:object(2), $.ok:bool, $.user:object(2), $.user.id:number, $.user.name:string"},
      {"array of ten numbers", "[1,2,3,4,5,6,7,8,9,10]",
       "$:array(10), $[0]:number, $[1]:number, $[2]:number"},
      {"stops at sixteen entries", many,
       "$:object(20), $.a:number, $.b:number, $.c:number, $.d:number, $.e:number, $.f:number, "
       "$.g:number, $.h:number, $.i:number, $.j:number, $.k:number, $.l:number, $.m:number, "
       "$.n:number, $.o:number"},
      {"containers three levels down are sized, not opened",
       R"({"a":{"b":{"c":{"d":1},"e":[1,2]}}})",
       "$:object(1), $.a:object(1), $.a.b:object(2), $.a.b.c:object(1), $.a.b.e:array(2)"},
      {"scalars", "null", "$:null"},
      {"string document", R"("secret-token-value")", "$:string"},
      {"empty containers", R"({"a":[],"b":{},"c":1.5,"d":-2})",
       "$:object(4), $.a:array(0), $.b:object(0), $.c:number, $.d:number"},
      {"keys as they are", R"({"a b.c":false})", "$:object(1), $.a b.c:bool"},
      {"nested arrays", "[[[[1]]]]",
       "$:array(1), $[0]:array(1), $[0][0]:array(1), $[0][0][0]:array(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_json_shape(nlohmann::json::parse(c.document)), c.shape);
  }
}

TEST(SignInRules, ShapeWalkRespectsAnAlreadyFullList) {
  // Sixteen entries is the limit, so a walk that starts with a full list must add nothing, not
  // even its own root.
  std::vector<std::string> entries(16, "x");
  collect_json_shape_paths(nlohmann::json::parse(R"({"a":1})"), "$", 0, entries);
  EXPECT_EQ(entries.size(), 16u);
  std::vector<std::string> from_middle;
  // Starting at depth 2, the object is still opened, but its array sits at depth 3 and is only
  // sized: "$.x.a:array(1)" appears and "$.x.a[0]" does not.
  collect_json_shape_paths(nlohmann::json::parse(R"({"a":[1]})"), "$.x", 2, from_middle);
  EXPECT_EQ(from_middle, (std::vector<std::string>{"$.x:object(1)", "$.x.a:array(1)"}));
}

}  // namespace
}  // namespace zorvi
