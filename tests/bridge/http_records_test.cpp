/*
 * Checks the records that a page and the native HTTP side exchange as JSON. The first tests read
 * request records into structs, with the defaults for absent keys and the exact message for broken
 * input, and write response records out as compact text. The later ones cover the steps that fill
 * a response: choosing text or base64 for the body, repairing UTF-8 and filtering headers. A last
 * check finds an authorization header in a request.
 */
#include <gtest/gtest.h>

#include "foundation/base64.hpp"
#include "foundation/utf8.hpp"

#include <string>
#include <vector>

#include "bridge/http_records.hpp"
#include "bridge/native_http.hpp"

namespace {

using namespace zorvi;
using Json = nlohmann::json;

// Returns a default request when reading fails, so the caller's comparison reports a difference
// and the remaining cases still run.
NativeHttpRequest read_ok(const std::string& text) {
  // Text that is not JSON makes parse throw, so the cases must be well-formed JSON even where the
  // record is wrong.
  auto read = read_native_http_request(Json::parse(text));
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error());
  return read ? *read : NativeHttpRequest{};
}

// Whole structs are compared, so a value read into the wrong field fails as well.
TEST(HttpRecords, ReadsValidRecordsWithDefaults) {
  struct Case {
    std::string name, json;
    NativeHttpRequest expected;
  };
  using Body = NativeHttpRequestBody;
  using Field = FormDataField;
  // The expected values list method, URL, headers, body, page origin, page URL and time limit in
  // that order. For the last three null means the same as absent, but a limit of 0 is a value of
  // its own. The largest limit, 18446744073709551615, is the maximum of an unsigned 64-bit integer
  // and would be rounded if it passed through a double. The kind may come after the other keys of
  // a body, so the reader cannot rely on key order.
  const std::vector<Case> cases = {
      {"minimal",
       R"({"method":"GET","url":"https://a/"})",
       {"GET", "https://a/", {}, {}, {}, {}, {}}},
      {"unknown keys skipped",
       R"({"credentials":"include","method":"GET","url":"u","mode":null,"x":[1,{}]})",
       {"GET", "u", {}, {}, {}, {}, {}}},
      {"empty headers",
       R"({"method":"GET","url":"u","headers":[]})",
       {"GET", "u", {}, {}, {}, {}, {}}},
      {"headers kept as given",
       R"({"method":"GET","url":"u","headers":[{"value":"A b","name":"X-Y","extra":1},{"name":"x-y","value":""}]})",
       {"GET", "u", {{"X-Y", "A b"}, {"x-y", ""}}, {}, {}, {}, {}}},
      {"nulls mean absent",
       R"({"method":"GET","url":"u","pageOrigin":null,"pageUrl":null,"timeoutMs":null})",
       {"GET", "u", {}, {}, {}, {}, {}}},
      {"page fields and limit",
       R"({"method":"POST","url":"u","pageOrigin":"https://o","pageUrl":"https://o/p?q","timeoutMs":18446744073709551615})",
       {"POST", "u", {}, {}, "https://o", "https://o/p?q", 18446744073709551615ull}},
      {"zero limit",
       R"({"method":"GET","url":"u","timeoutMs":0})",
       {"GET", "u", {}, {}, {}, {}, 0}},
      {"empty body ignores other keys",
       R"({"method":"GET","url":"u","body":{"base64":"AAAA","kind":"empty"}})",
       {"GET", "u", {}, {Body::Empty{}}, {}, {}, {}}},
      {"bytes body, kind last",
       R"({"method":"PUT","url":"u","body":{"base64":"AAAA","kind":"bytes"}})",
       {"PUT", "u", {}, {Body::Bytes{"AAAA"}}, {}, {}, {}}},
      {"channel body with its length",
       R"({"method":"POST","url":"u","body":{"kind":"channel","id":"ab","length":70000}})",
       {"POST", "u", {}, {Body::Channel{"ab", 70000}}, {}, {}, {}}},
      {"channel body without a length",
       R"({"method":"POST","url":"u","body":{"id":"ab","kind":"channel"}})",
       {"POST", "u", {}, {Body::Channel{"ab", std::nullopt}}, {}, {}, {}}},
      {"base64 is not checked while reading",
       R"({"method":"PUT","url":"u","body":{"kind":"bytes","base64":"not base64!"}})",
       {"PUT", "u", {}, {Body::Bytes{"not base64!"}}, {}, {}, {}}},
      {"form fields",
       R"({"method":"POST","url":"u","body":{"fields":[
           {"name":"a","kind":"text","value":"1"},
           {"kind":"file","name":"f","base64":"AA=="},
           {"kind":"file","name":"g","fileName":null,"mimeType":"text/plain","base64":""},
           {"kind":"file","name":"h","fileName":"h.bin","mimeType":null,"base64":"","other":true}
         ],"kind":"formData"}})",
       {"POST",
        "u",
        {},
        {Body::FormData{{
            Field{Field::Text{"a", "1"}},
            Field{Field::File{"f", std::nullopt, std::nullopt, "AA=="}},
            Field{Field::File{"g", std::nullopt, "text/plain", ""}},
            Field{Field::File{"h", "h.bin", std::nullopt, ""}},
        }}},
        {},
        {},
        {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(c.json), c.expected) << c.name;
  }
}

// The messages are compared word for word, so a change in wording counts as a change in behaviour.
TEST(HttpRecords, RejectsRecordsThatBreakTheRules) {
  struct Case {
    std::string name, json, message;
  };
  // Null is accepted only for the optional page fields and the limit; for the method, URL, headers
  // and body it is a type error. The limit 1.5e3 equals 1500, but JSON parsing yields a floating
  // point number for it, which is refused. A negative integer has the right type and the wrong
  // range, hence "invalid value" and not "invalid type".
  const std::vector<Case> cases = {
      {"not an object", R"([])", "invalid type: sequence, expected struct NativeHttpRequest"},
      {"no method", R"({"url":"u"})", "missing field `method`"},
      {"no url", R"({"method":"GET"})", "missing field `url`"},
      {"numeric method", R"({"method":1,"url":"u"})",
       "invalid type: integer `1`, expected a string"},
      {"null url", R"({"method":"GET","url":null})", "invalid type: null, expected a string"},
      {"null headers", R"({"method":"GET","url":"u","headers":null})",
       "invalid type: null, expected a sequence"},
      {"object headers", R"({"method":"GET","url":"u","headers":{}})",
       "invalid type: map, expected a sequence"},
      {"numeric header value", R"({"method":"GET","url":"u","headers":[{"name":"a","value":5}]})",
       "invalid type: integer `5`, expected a string"},
      {"null header value", R"({"method":"GET","url":"u","headers":[{"name":"a","value":null}]})",
       "invalid type: null, expected a string"},
      {"boolean header value",
       R"({"method":"GET","url":"u","headers":[{"name":"a","value":true}]})",
       "invalid type: boolean `true`, expected a string"},
      {"header without value", R"({"method":"GET","url":"u","headers":[{"name":"a"}]})",
       "missing field `value`"},
      {"header as a string", R"({"method":"GET","url":"u","headers":["a: b"]})",
       "invalid type: string \"a: b\", expected struct HeaderEntry"},
      {"null body", R"({"method":"GET","url":"u","body":null})",
       "invalid type: null, expected internally tagged enum NativeHttpRequestBody"},
      {"body without kind", R"({"method":"GET","url":"u","body":{"base64":"AA=="}})",
       "missing field `kind`"},
      {"numeric kind", R"({"method":"GET","url":"u","body":{"kind":1}})",
       "invalid type: integer `1`, expected variant identifier"},
      {"unknown kind", R"({"method":"GET","url":"u","body":{"kind":"Bytes"}})",
       "unknown variant `Bytes`, expected one of `empty`, `bytes`, `formData`, `channel`"},
      {"bytes without base64", R"({"method":"GET","url":"u","body":{"kind":"bytes"}})",
       "missing field `base64`"},
      {"form without fields", R"({"method":"GET","url":"u","body":{"kind":"formData"}})",
       "missing field `fields`"},
      {"unknown field kind",
       R"({"method":"GET","url":"u","body":{"kind":"formData","fields":[{"kind":"blob","name":"a"}]}})",
       "unknown variant `blob`, expected one of `text`, `file`"},
      {"text field without value",
       R"({"method":"GET","url":"u","body":{"kind":"formData","fields":[{"kind":"text","name":"a"}]}})",
       "missing field `value`"},
      {"file field without name",
       R"({"method":"GET","url":"u","body":{"kind":"formData","fields":[{"kind":"file","base64":""}]}})",
       "missing field `name`"},
      {"file field with numeric file name",
       R"({"method":"GET","url":"u","body":{"kind":"formData","fields":[{"kind":"file","name":"a","fileName":3,"base64":""}]}})",
       "invalid type: integer `3`, expected a string"},
      {"numeric page origin", R"({"method":"GET","url":"u","pageOrigin":7})",
       "invalid type: integer `7`, expected a string"},
      {"fractional limit", R"({"method":"GET","url":"u","timeoutMs":1500.5})",
       "invalid type: floating point `1500.5`, expected u64"},
      {"exponent limit", R"({"method":"GET","url":"u","timeoutMs":1.5e3})",
       "invalid type: floating point `1500.0`, expected u64"},
      {"negative limit", R"({"method":"GET","url":"u","timeoutMs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"limit as text", R"({"method":"GET","url":"u","timeoutMs":"5"})",
       "invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : cases) {
    auto read = read_native_http_request(Json::parse(c.json));
    // Has to stop here on success, because error() may be read only from a failed result.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.message) << c.name;
  }
}

// The page receives this text as it is, so the key order and the lack of spaces are fixed too.
TEST(HttpRecords, WritesResponsesCompactlyInKeyOrder) {
  struct Case {
    std::string name;
    NativeHttpResponse response;
    std::string json;
  };
  using Body = NativeHttpResponseBody;
  const std::vector<Case> cases = {
      {"empty",
       {"https://a/x", false, 204, "No Content", {}, {Body::Empty{}}},
       R"({"url":"https://a/x","redirected":false,"status":204,"statusText":"No Content","headers":[],"body":{"kind":"empty"}})"},
      {"text with escapes",
       {"https://a/y",
        true,
        200,
        "OK",
        {{"set-cookie", "a=1"}, {"set-cookie", "b=\"2\""}},
        {Body::Text{"line\n\"q\" \xE2\x82\xAC \x01"}}},
       R"({"url":"https://a/y","redirected":true,"status":200,"statusText":"OK","headers":[{"name":"set-cookie","value":"a=1"},{"name":"set-cookie","value":"b=\"2\""}],"body":{"kind":"text","text":"line\n\"q\" )"
       "\xE2\x82\xAC"
       R"( \u0001"}})"},
      {"base64",
       {"u", false, 599, "", {}, {Body::Base64{"AAE="}}},
       R"({"url":"u","redirected":false,"status":599,"statusText":"","headers":[],"body":{"kind":"base64","base64":"AAE="}})"},
  };
  for (const auto& c : cases) {
    const std::string written = write_native_http_response(c.response);
    EXPECT_EQ(written, c.json) << c.name;
    // Independent of the expected text: accept tells whether the output parses as JSON, without
    // throwing.
    EXPECT_TRUE(Json::accept(written)) << c.name;
  }
}

TEST(ResponseBody, PicksTextOrBase64ByContentType) {
  // The type is matched without regard to case, and suffixes such as +json and +xml count as
  // textual. A missing type is treated as binary.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json; charset=utf-8", true},
      {"application/problem+json", true},
      {"image/svg+xml", true},
      {"text/csv", true},
      {"TEXT/HTML", true},
      {"application/x-www-form-urlencoded", true},
      {"application/graphql", true},
      {"application/javascript", true},
      {"application/octet-stream; note=json", true},  // parameters count too
      {"application/pdf", false},
      {"image/png", false},
      {"application/octet-stream", false},
      {std::nullopt, false},
  };
  for (const auto& [type, text] : cases) {
    // The same ASCII body is used for each type, so the choice can come only from the header.
    auto body = build_response_body("{\"a\":1}", type);
    EXPECT_EQ(std::holds_alternative<NativeHttpResponseBody::Text>(body.value), text)
        << type.value_or("(none)");
    // Checked from both sides, since a body that was wrongly taken as Empty would satisfy the
    // first check whenever base64 is expected.
    EXPECT_EQ(std::holds_alternative<NativeHttpResponseBody::Base64>(body.value), !text)
        << type.value_or("(none)");
    // A body without bytes is Empty whatever its type says.
    auto empty = build_response_body("", type);
    EXPECT_TRUE(std::holds_alternative<NativeHttpResponseBody::Empty>(empty.value));
  }
  // The length is given because the first byte is a nul. The bytes 00 01 02 encode to AAEC, and
  // the single ff that is left gives /w with two padding signs.
  auto binary = build_response_body(std::string("\x00\x01\x02\xff", 4), "image/png");
  EXPECT_EQ(std::get<NativeHttpResponseBody::Base64>(binary.value).base64, "AAEC/w==");
}

// Text goes as text only while that keeps every byte: other bodies of a textual type go as
// their bytes, for the page to decode as the browser would.
TEST(ResponseBody, TextKeepsEveryByte) {
  // The text flag says whether the body goes as text; otherwise it must travel as base64.
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;
    bool text;
  };
  // Two conditions must both hold: the bytes are valid UTF-8, and the charset, if there is one,
  // names UTF-8. Plain ASCII labelled windows-1252 therefore goes as base64, although its bytes
  // would survive as text. The sequence E2 82 lacks its third byte, and ED A0 80 would encode a
  // surrogate, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {"UTF-8 without a charset", "\xE2\x82\xAC \xF0\x9F\x98\x80", "text/plain", true},
      {"UTF-8 declared", "caf\xC3\xA9", "text/csv; charset=UTF-8", true},
      {"a quoted UTF-8 label", "caf\xC3\xA9", "application/json;charset=\"utf8\"", true},
      {"a Latin-1 byte", "caf\xE9", "text/csv", false},
      {"a cut sequence", "\xE2\x82", "application/json", false},
      {"a surrogate", "\xED\xA0\x80", "text/plain; charset=utf-8", false},
      {"valid UTF-8 declared Latin-1", "caf\xC3\xA9", "text/csv; charset=iso-8859-1", false},
      {"ASCII declared windows-1252", "plain", "text/plain; format=flowed; charset=windows-1252",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = build_response_body(c.bytes, c.type);
    if (c.text) {
      ASSERT_TRUE(std::holds_alternative<NativeHttpResponseBody::Text>(body.value));
      EXPECT_EQ(std::get<NativeHttpResponseBody::Text>(body.value).text, c.bytes);
    } else {
      ASSERT_TRUE(std::holds_alternative<NativeHttpResponseBody::Base64>(body.value));
      // Decoding again shows that the original bytes arrive unchanged, including those that are
      // not valid UTF-8.
      auto bytes = base64::decode(std::get<NativeHttpResponseBody::Base64>(body.value).base64);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, c.bytes);
    }
  }
}

TEST(ResponseBody, ReplacesInvalidUtf8) {
  // Each replacement character stands for the longest valid start of a sequence, or for one byte
  // that cannot start or continue one. E2 82 before x is such a start and gives one. After ED only
  // 80 to 9F may follow, so ED A0 80 gives three. C0 is never valid and leaves AF stray, which
  // gives two. F4 allows at most 8F next, so F4 90 80 80 gives four.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},  // one replacement for a cut sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(utf8::repair(in), out) << in;
}

// Names are lower-cased, and headers with the same name are gathered at the place where it first
// appeared, with their values in the order received.
TEST(ResponseHeaders, GroupsLowerCasesAndDropsTransportHeaders) {
  // Content-Length, Transfer-Encoding and Content-Encoding describe the bytes on the wire, and the
  // two Set-Cookie spellings must end up in one group. The last value holds a Latin-1 byte, which
  // is not valid UTF-8 and so becomes the replacement character.
  const std::vector<http::Header> raw = {
      {"Content-Type", "text/plain"},
      {"Set-Cookie", "a=1"},
      {"Content-Length", "3"},
      {"X-Many", "1"},
      {"set-cookie", "b=2"},
      {"Transfer-Encoding", "chunked"},
      {"X-Many", "2"},
      {"Content-Encoding", "gzip"},
      {"X-Bytes", "caf\xE9"},
  };
  // The second cookie moves up beside the first although other headers came between them, and both
  // x-many values follow.
  const std::vector<HeaderEntry> expected = {
      {"content-type", "text/plain"},
      {"set-cookie", "a=1"},
      {"set-cookie", "b=2"},
      {"x-many", "1"},
      {"x-many", "2"},
      {"x-bytes", "caf\xEF\xBF\xBD"},
  };
  EXPECT_EQ(collect_response_headers(raw), expected);

  // Beside a body the engine decoded, the coding and its length stay, as a browser shows them.
  const std::vector<HeaderEntry> decoded = {
      {"content-type", "text/plain"},
      {"set-cookie", "a=1"},
      {"set-cookie", "b=2"},
      {"content-length", "3"},
      {"x-many", "1"},
      {"x-many", "2"},
      {"content-encoding", "gzip"},
      {"x-bytes", "caf\xEF\xBF\xBD"},
  };
  // Transfer-Encoding is dropped here too; the flag brings back only the other two, each at the
  // place of its first appearance.
  EXPECT_EQ(collect_response_headers(raw, true), decoded);
}

// The whole name must match, so a longer name that starts or ends with "authorization" does not
// count. The value plays no part, and an empty one is enough.
TEST(RequestHeaders, AuthorizationInAnyCase) {
  const std::vector<std::pair<std::vector<HeaderEntry>, bool>> cases = {
      {{}, false},
      {{{"Authorization", "Bearer x"}}, true},
      {{{"x-a", "1"}, {"aUtHoRiZaTiOn", ""}}, true},
      {{{"authorization-x", "1"}}, false},
      {{{"proxy-authorization", "1"}}, false},
  };
  for (const auto& [headers, expected] : cases) {
    NativeHttpRequest request;
    request.headers = headers;
    EXPECT_EQ(has_authorization_header(request), expected);
  }
}

}  // namespace
