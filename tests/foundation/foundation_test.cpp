/*
 * Checks the small text helpers of the foundation library: Base64, HTTP grammar, reason phrases,
 * ASCII case folding, and trimming, splitting, joining and scheme tests on text. Nearly every test
 * walks a table of inputs with their expected results and names the failing row in its message, so
 * a new case is usually one more row. The tests share no state, and only the Base64 round trip
 * builds its input from a helper.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/ascii.hpp"
#include "foundation/base64.hpp"
#include "foundation/http_grammar.hpp"
#include "foundation/reason_phrase.hpp"
#include "foundation/text.hpp"

namespace {

using namespace zorvi;

std::string all_bytes() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string bytes, text;
  };
  // The first seven rows cover each remainder of the length by three, hence two, one or no pads.
  // The last reaches the two symbols that differ in the URL-safe alphabet: the bits of fb ff split
  // into 62, 63 and 60, which are +, / and 8.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text) << c.text;
    auto decoded = base64::decode(c.text);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  const std::string bytes = all_bytes() + all_bytes();
  // Steps of 7 give the lengths 0, 7, 14 up to 511. As 7 leaves remainder 1 when divided by 3,
  // successive lengths go through all three padding cases.
  for (std::size_t n = 0; n <= bytes.size(); n += 7) {
    const std::string slice = bytes.substr(0, n);
    const std::string text = base64::encode(slice);
    // Each started group of three bytes becomes four characters: for n = 7, (7 + 2) / 3 is 3
    // groups, so 12 characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto decoded = base64::decode(text);
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, slice) << n;
  }
}

TEST(Base64, RejectsEverythingButCanonicalPaddedText) {
  // Canonical means that each byte string has a single accepted text. In "Zm9=" the 9 stands for
  // 61, binary 111101, whose last two bits belong to no byte and must be zero; "Zm8=" is the
  // accepted spelling. In "Zh==" the last four bits of h, 33, break the same rule. The NUL row
  // passes its length, as the literal would otherwise stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing padding", "Zm8"},
      {"missing both pads", "Zg"},
      {"url-safe alphabet", "-_8="},
      {"white space", "Zm9v Zm9v"},
      {"line break", "Zm9v\nZm9v"},
      {"padding in the middle", "Zg==Zm9v"},
      {"three pads", "Z==="},
      {"only pads", "===="},
      {"nonzero trailing bits, one pad", "Zm9="},
      {"nonzero trailing bits, two pads", "Zh=="},
      {"NUL byte", std::string("Zm9\0", 4)},
      {"high byte", "Zm9\xc3"},
  };
  for (const auto& [name, text] : cases) {
    auto decoded = base64::decode(text);
    EXPECT_FALSE(decoded.has_value()) << name;
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message.empty()) << name;
    }
  }
}

TEST(HttpGrammar, TokensAndHeaderValues) {
  struct Case {
    std::string text;
    bool token, value;
  };
  // A token is the stricter of the two: it needs at least one character and takes no blanks,
  // separators or bytes above 127. A header value may be empty and may hold those, tabs included,
  // but no other control character. Refusing CR and LF keeps a value from starting a header line
  // of its own.
  const std::vector<Case> cases = {
      {"GET", true, true},
      {"post", true, true},
      {"X-Custom_1.2~!#$%&'*+^`|", true, true},
      {"", false, true},
      {"GE T", false, true},
      {"GET\r", false, false},
      {"a:b", false, true},
      {"(x)", false, true},
      {"caf\xc3\xa9", false, true},
      {"tab\tinside", false, true},
      {"line\nbreak", false, false},
      {"carriage\rreturn", false, false},
      {std::string("nul\0byte", 8), false, false},
      {"bell\x07", false, false},
      {"del\x7f", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_grammar::is_token(c.text), c.token) << c.text;
    EXPECT_EQ(http_grammar::is_valid_header_value(c.text), c.value) << c.text;
  }
}

TEST(HttpGrammar, MediaTypes) {
  // Empty parameters are allowed, so a trailing or doubled semicolon passes, but a parameter that
  // is present needs a name, an equals sign and a value. Blanks may surround a semicolon yet not
  // end the text. A quoted value may contain escaped quotes and must be closed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/plain", true},
      {"image/svg+xml", true},
      {"application/vnd.api+json", true},
      {"text/plain;charset=utf-8", true},
      {"text/plain ; charset=utf-8", true},
      {"text/plain;\tcharset=\"utf-8\"", true},
      {"multipart/form-data; boundary=\"a \\\"b\\\" c\"", true},
      {"text/plain;", true},
      {"text/plain; ;a=b", true},
      {"plain words", false},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text /plain", false},
      {"text/plain extra", false},
      {"text/plain ", false},
      {"text/plain;charset", false},
      {"text/plain;charset=", false},
      {"text/plain;charset=\"open", false},
      {"text/plain;charset=a b", false},
      {"text/pl@in", false},
      {"text/plain\r\nX-Injected: 1", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    auto checked = http_grammar::check_media_type(text);
    EXPECT_EQ(checked.has_value(), valid) << text;
    if (!checked) {
      EXPECT_FALSE(checked.error().empty()) << text;
    }
  }
}

TEST(ReasonPhrase, KnownAndUnknownCodes) {
  // A code without a known phrase gives empty text, whether it lies inside a usual class, as 299
  // and 599 do, or outside, as 0 and 999 do.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {599, ""},
      {299, ""},
      {0, ""},
      {999, ""},
  };
  for (const auto& [code, phrase] : cases) {
    EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(code)), phrase) << code;
  }
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* name;
    std::string input;
    std::string lower;
  };
  // The signs @, [, ` and { sit directly beside the ranges A-Z and a-z, so a range check that is
  // off by one, or a blind setting of bit 0x20, would change them. The bytes C4 B0 are one UTF-8
  // letter that Unicode-aware lowering would alter.
  const Case cases[] = {
      {"letters", "Content-TYPE", "content-type"},
      {"digits and signs", "X-1_@[`{", "x-1_@[`{"},
      {"dotted capital I stays as bytes", "\xC4\xB0I", "\xC4\xB0i"},
      {"Latin-1 capital stays", "\xC0\xDE", "\xC0\xDE"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii::to_lower(c.input), c.lower);
    EXPECT_TRUE(ascii::iequals(c.input, c.lower));
  }
  // A prefix must not count as equal, so the lengths have to be compared too.
  EXPECT_FALSE(ascii::iequals("authorization", "authorizatio"));
  EXPECT_FALSE(ascii::iequals("\xC0", "\xE0"));  // no Latin-1 folding
}

TEST(Text, TrimBlankTakesOnlySpacesAndTabsOffTheEnds) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view trimmed;
  };
  // Only space and tab count as blanks. The rows with line ends, vertical tab and form feed would
  // fail with an isspace-style trim, and the non-breaking space row with a Unicode-aware one.
  const Case cases[] = {
      {"nothing to take", "utf-8", "utf-8"},
      {"spaces both sides", "  utf-8 ", "utf-8"},
      {"tabs and spaces", "\t \tcharset\t", "charset"},
      {"inner blanks stay", " a b\tc ", "a b\tc"},
      {"line ends stay", "\r\nvalue\r\n", "\r\nvalue\r\n"},
      {"vertical tab and form feed stay", "\vx\f", "\vx\f"},
      {"non-breaking space stays", "\xC2\xA0x", "\xC2\xA0x"},
      {"only blanks", " \t ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim_blank(c.input), c.trimmed);
  }
}

TEST(Text, SplitKeepsEveryPiece) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view separators;
    std::vector<std::string_view> pieces;
  };
  // Each separator character found adds one piece, so the result has one more piece than there are
  // separators and is not empty even for empty text. The separators argument is a set of single
  // characters, not one string to look for.
  const Case cases[] = {
      {"one piece", "1", ".", {"1"}},
      {"version core", "1.22.333", ".", {"1", "22", "333"}},
      {"empty text is one empty piece", "", ".", {""}},
      {"separators at the ends", "/a/", "/", {"", "a", ""}},
      {"doubled separator", "a//b", "/", {"a", "", "b"}},
      {"any of several separators", "a\nb,c;d", "\n,;", {"a", "b", "c", "d"}},
      {"no separators given", "a.b", "", {"a.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::split(c.input, c.separators), c.pieces);
  }
}

TEST(Text, JoinPutsTheSeparatorBetweenEachTwoPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string_view separator;
    std::string joined;
  };
  // No pieces and one empty piece both join to empty text, so joining does not tell those two
  // apart.
  const Case cases[] = {
      {"none", {}, ", ", ""},
      {"one", {"a"}, ", ", "a"},
      {"path components", {"bin", "zorvi"}, "/", "bin/zorvi"},
      {"version identifiers", {"rc", "1", "x-y"}, ".", "rc.1.x-y"},
      {"empty pieces keep their place", {"", "b", ""}, ",", ",b,"},
      {"empty separator", {"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::join(c.pieces, c.separator), c.joined);
  }
  // An array of views checks that join also accepts ranges other than a vector of strings.
  const std::string_view views[] = {"x", "y"};
  EXPECT_EQ(text::join(views, " | "), "x | y");
}

TEST(Text, IsHttpUrlLooksOnlyAtTheScheme) {
  struct Case {
    std::string_view url;
    bool http;
  };
  // The scheme ends at the colon and must be exactly http or https in any letter case. What
  // follows is not examined, so "https:" passes, while "httpx:" fails although it begins with
  // http. Leading blanks are not skipped.
  const Case cases[] = {
      {"https://example.com/", true},
      {"http://127.0.0.1:8080/a?b#c", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"Http:relative", true},
      {"https:", true},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<a>", false},
      {" https://example.com/", false},
      {"/path/only", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::is_http_url(c.url), c.http) << c.url;
}

}  // namespace
