/*
 * Turns a parsed JSON value into a NativeHttpRequest and a NativeHttpResponse into JSON text.
 * Reading goes top down: the request reader calls readers for headers, body and form fields, and
 * these rest on small helpers that look up one key and check its type. The first error stops the
 * read and is passed up unchanged, so a caller gets either a complete record or one message, never
 * a partial record. Writing skips the JSON tree: it appends straight to one string reserved from a
 * size estimate, and sends strings through the library's serializer for escaping. No state is
 * shared between calls.
 */
#include "bridge/http_records.hpp"

#include <initializer_list>
#include <ranges>

#include "foundation/text.hpp"

namespace zorvi {
namespace {

using Json = nlohmann::json;

// Reader errors never leave this file as exceptions: each reading function returns this.
template <typename T>
using Read = std::expected<T, std::string>;

// Scalars are shown with their value, containers by type alone, so a message never carries a whole
// array or object. Strings are dumped with the replace handler because the default one throws on
// invalid UTF-8.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

// The std::unexpected result converts to any Read<T>, so every reader can return it directly
// whatever its own value type. A number 7 where a string belongs gives "invalid type: integer `7`,
// expected a string".
std::unexpected<std::string> invalid_type(const Json& found, std::string_view expected) {
  return std::unexpected("invalid type: " + describe(found) + ", expected " +
                         std::string(expected));
}

std::unexpected<std::string> missing(std::string_view key) {
  return std::unexpected("missing field `" + std::string(key) + "`");
}

// Null means the key is absent; a key whose value is JSON null still yields a pointer, and callers
// rely on that difference. The pointer refers into `object`, so it holds only while that value
// lives unchanged.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An explicit null counts as present here, so it fails as an invalid type and not as a missing
// field. An empty string is accepted.
Read<std::string> required_string(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (!value)
    return missing(key);
  if (!value->is_string())
    return invalid_type(*value, "a string");
  return value->get<std::string>();
}

// Absent and null both mean "not given".
Read<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (!value || value->is_null())
    return std::optional<std::string>();
  if (!value->is_string())
    return invalid_type(*value, "a string");
  return std::optional<std::string>(value->get<std::string>());
}

// The outer layer of the result tells success from error, the inner one given from not given. So 0
// is a given value, -5 is out of range, and 5.0 is the wrong type even though it is whole.
Read<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (!value || value->is_null())
    return std::optional<std::uint64_t>();
  // This test has to come first: is_number_integer() is also true for unsigned numbers, so the
  // other order would reject valid values.
  if (value->is_number_unsigned())
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    // A signed integer here is negative: the right type, out of range.
    return std::unexpected("invalid value: integer `" + value->dump() + "`, expected u64");
  }
  return invalid_type(*value, "u64");
}

// The "kind" of a tagged object, checked against the accepted tags; returns its index.
Read<std::size_t> read_kind(const Json& object, std::initializer_list<std::string_view> tags) {
  const Json* kind = find(object, "kind");
  if (!kind)
    return missing("kind");
  if (!kind->is_string())
    return invalid_type(*kind, "variant identifier");
  // Binds to the string inside the JSON value without copying it; the is_string() check above is
  // what keeps get_ref from throwing.
  const auto& text = kind->get_ref<const std::string&>();
  std::size_t index = 0;
  for (std::string_view tag : tags) {
    if (text == tag)
      return index;
    ++index;
  }
  // For the tags "text" and "file", a kind of "blob" gives "unknown variant `blob`, expected one
  // of `text`, `file`".
  std::string message = "unknown variant `" + text + "`, expected one of ";
  message += text::join(tags | std::views::transform([](std::string_view tag) {
                          return "`" + std::string(tag) + "`";
                        }),
                        ", ");
  return std::unexpected(message);
}

Read<HeaderEntry> read_header(const Json& value) {
  if (!value.is_object())
    return invalid_type(value, "struct HeaderEntry");
  auto name = required_string(value, "name");
  if (!name)
    return std::unexpected(name.error());
  auto text = required_string(value, "value");
  if (!text)
    return std::unexpected(text.error());
  return HeaderEntry{std::move(*name), std::move(*text)};
}

Read<FormDataField> read_field(const Json& value) {
  if (!value.is_object())
    return invalid_type(value, "internally tagged enum FormDataField");
  // The order of the tags fixes the indices: 0 is text, 1 is file. The test on *kind below depends
  // on it.
  auto kind = read_kind(value, {"text", "file"});
  if (!kind)
    return std::unexpected(kind.error());
  auto name = required_string(value, "name");
  if (!name)
    return std::unexpected(name.error());
  if (*kind == 0) {
    auto text = required_string(value, "value");
    if (!text)
      return std::unexpected(text.error());
    return FormDataField{FormDataField::Text{std::move(*name), std::move(*text)}};
  }
  // The two optional strings keep an empty string apart from an absent one: "" arrives as a
  // present, empty value.
  auto file_name = optional_string(value, "fileName");
  if (!file_name)
    return std::unexpected(file_name.error());
  auto mime_type = optional_string(value, "mimeType");
  if (!mime_type)
    return std::unexpected(mime_type.error());
  auto base64 = required_string(value, "base64");
  if (!base64)
    return std::unexpected(base64.error());
  return FormDataField{FormDataField::File{std::move(*name), std::move(*file_name),
                                           std::move(*mime_type), std::move(*base64)}};
}

Read<NativeHttpRequestBody> read_body(const Json& value) {
  if (!value.is_object())
    return invalid_type(value, "internally tagged enum NativeHttpRequestBody");
  // The switch below uses positions in this list: empty 0, bytes 1, formData 2, channel 3.
  // Reordering or inserting a tag means renumbering the cases.
  auto kind = read_kind(value, {"empty", "bytes", "formData", "channel"});
  if (!kind)
    return std::unexpected(kind.error());
  switch (*kind) {
    case 0:
      return NativeHttpRequestBody{NativeHttpRequestBody::Empty{}};
    case 1: {
      auto base64 = required_string(value, "base64");
      if (!base64)
        return std::unexpected(base64.error());
      return NativeHttpRequestBody{NativeHttpRequestBody::Bytes{std::move(*base64)}};
    }
    case 3: {
      auto id = required_string(value, "id");
      if (!id)
        return std::unexpected(id.error());
      auto length = optional_u64(value, "length");
      if (!length)
        return std::unexpected(length.error());
      return NativeHttpRequestBody{NativeHttpRequestBody::Channel{std::move(*id), *length}};
    }
    // Reached only for index 2, formData, since read_kind returns nothing above 3. As the default
    // branch it also leaves no path out of the function without a return.
    default: {
      const Json* fields = find(value, "fields");
      if (!fields)
        return missing("fields");
      if (!fields->is_array())
        return invalid_type(*fields, "a sequence");
      NativeHttpRequestBody::FormData form;
      form.fields.reserve(fields->size());
      // One bad field fails the whole body. An empty array is valid and gives a form with no
      // fields.
      for (const Json& element : *fields) {
        auto field = read_field(element);
        if (!field)
          return std::unexpected(field.error());
        form.fields.push_back(std::move(*field));
      }
      return NativeHttpRequestBody{std::move(form)};
    }
  }
}

void append_string(std::string& out, std::string_view text) {
  // nlohmann's serializer escapes exactly what JSON needs; invalid UTF-8 cannot reach it from
  // the proxy, and is replaced rather than thrown on if it ever does.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<NativeHttpRequest, std::string> read_native_http_request(const Json& value) {
  if (!value.is_object())
    return invalid_type(value, "struct NativeHttpRequest");
  NativeHttpRequest request;

  auto method = required_string(value, "method");
  if (!method)
    return std::unexpected(method.error());
  request.method = std::move(*method);

  auto url = required_string(value, "url");
  if (!url)
    return std::unexpected(url.error());
  request.url = std::move(*url);

  // An absent key leaves the list empty, but an explicit null is an error here, unlike for the
  // optional strings below. Entries keep their order, and repeated names stay separate entries.
  if (const Json* headers = find(value, "headers")) {
    if (!headers->is_array())
      return invalid_type(*headers, "a sequence");
    request.headers.reserve(headers->size());
    for (const Json& element : *headers) {
      auto header = read_header(element);
      if (!header)
        return std::unexpected(header.error());
      request.headers.push_back(std::move(*header));
    }
  }

  // Without this key the body stays Empty, the variant's first alternative. A null body is
  // rejected, because read_body accepts only an object.
  if (const Json* body = find(value, "body")) {
    auto read = read_body(*body);
    if (!read)
      return std::unexpected(read.error());
    request.body = std::move(*read);
  }

  auto page_origin = optional_string(value, "pageOrigin");
  if (!page_origin)
    return std::unexpected(page_origin.error());
  request.page_origin = std::move(*page_origin);

  auto page_url = optional_string(value, "pageUrl");
  if (!page_url)
    return std::unexpected(page_url.error());
  request.page_url = std::move(*page_url);

  auto timeout = optional_u64(value, "timeoutMs");
  if (!timeout)
    return std::unexpected(timeout.error());
  request.timeout_ms = *timeout;

  return request;
}

std::string write_native_http_response(const NativeHttpResponse& response) {
  std::string out;
  // The estimate only saves reallocations; if it falls short the string still grows. A header's
  // fixed JSON, with its comma, takes 23 characters, so 32 leaves some room for escapes. Text gets
  // an extra eighth for the same reason: 800 bytes count as 900.
  std::size_t estimate = 128 + response.url.size();
  for (const auto& h : response.headers)
    estimate += h.name.size() + h.value.size() + 32;
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, NativeHttpResponseBody::Text>)
          estimate += body.text.size() + body.text.size() / 8;
        if constexpr (std::is_same_v<T, NativeHttpResponseBody::Base64>)
          estimate += body.base64.size();
      },
      response.body.value);
  out.reserve(estimate);

  out += "{\"url\":";
  append_string(out, response.url);
  out += ",\"redirected\":";
  out += response.redirected ? "true" : "false";
  out += ",\"status\":";
  out += std::to_string(response.status);
  out += ",\"statusText\":";
  append_string(out, response.status_text);
  out += ",\"headers\":[";
  bool first = true;
  for (const auto& h : response.headers) {
    if (!first)
      out += ',';
    first = false;
    out += "{\"name\":";
    append_string(out, h.name);
    out += ",\"value\":";
    append_string(out, h.value);
    out += '}';
  }
  out += "],\"body\":";
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, NativeHttpResponseBody::Empty>) {
          out += "{\"kind\":\"empty\"}";
        } else if constexpr (std::is_same_v<T, NativeHttpResponseBody::Text>) {
          out += "{\"kind\":\"text\",\"text\":";
          append_string(out, body.text);
          out += '}';
        } else if constexpr (std::is_same_v<T, NativeHttpResponseBody::Channel>) {
          out += "{\"kind\":\"channel\",\"url\":";
          append_string(out, body.url);
          // An unknown length leaves the key out entirely and is not written as null; a known
          // length of 0 is written.
          if (body.length) {
            out += ",\"length\":";
            out += std::to_string(*body.length);
          }
          // The last branch takes whatever alternative remains, which is Base64. A new alternative
          // without a `base64` member would fail to compile here until it gets a branch of its
          // own.
          out += '}';
        } else {
          out += "{\"kind\":\"base64\",\"base64\":";
          out += '"';
          out += body.base64;  // the Base64 alphabet needs no escaping
          out += '"';
          out += '}';
        }
      },
      response.body.value);
  out += '}';
  return out;
}

}  // namespace zorvi
