#pragma once

// The records of the page-to-native HTTP exchange: the request the page script sends to
// bridge_native_http_request and the response it gets back, with their JSON reader and writer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvi {

struct HeaderEntry {
  std::string name;
  std::string value;
  bool operator==(const HeaderEntry&) const = default;
};

struct FormDataField {
  struct Text {
    std::string name;
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct File {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::string base64;
    bool operator==(const File&) const = default;
  };
  std::variant<Text, File> value;
  bool operator==(const FormDataField&) const = default;
};

struct NativeHttpRequestBody {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Bytes {
    std::string base64;
    bool operator==(const Bytes&) const = default;
  };
  struct FormData {
    std::vector<FormDataField> fields;
    bool operator==(const FormData&) const = default;
  };
  // A large body the page sends beside the record on the runtime's channel scheme, under
  // an id the page made; `length` when the page knows it.
  struct Channel {
    std::string id;
    std::optional<std::uint64_t> length;
    bool operator==(const Channel&) const = default;
  };
  std::variant<Empty, Bytes, FormData, Channel> value;
  bool operator==(const NativeHttpRequestBody&) const = default;
};

struct NativeHttpRequest {
  std::string method;
  std::string url;
  std::vector<HeaderEntry> headers;
  NativeHttpRequestBody body;
  std::optional<std::string> page_origin;
  std::optional<std::string> page_url;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const NativeHttpRequest&) const = default;
};

struct NativeHttpResponseBody {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Base64 {
    std::string base64;
    bool operator==(const Base64&) const = default;
  };
  // Raw bytes kept beside the answer, fetched once from `url`; only for callers that asked.
  struct Channel {
    std::string url;
    std::optional<std::uint64_t> length;  // when the server announced it
    bool operator==(const Channel&) const = default;
  };
  std::variant<Empty, Text, Base64, Channel> value;
  bool operator==(const NativeHttpResponseBody&) const = default;
};

struct NativeHttpResponse {
  std::string url;
  bool redirected = false;
  std::uint16_t status = 0;
  std::string status_text;
  std::vector<HeaderEntry> headers;
  NativeHttpResponseBody body;
  bool operator==(const NativeHttpResponse&) const = default;
};

// Reads a request record with the format's rules: required keys, defaults, null handling,
// unknown keys skipped, "kind" anywhere in a tagged object. The error is the reader's message,
// which names its kind: "missing field", "invalid type" (found and expected type),
// "invalid value" or "unknown variant" (with the accepted tags).
std::expected<NativeHttpRequest, std::string> read_native_http_request(const nlohmann::json& value);

// Compact JSON with the keys in the format's order; body objects write "kind" first.
std::string write_native_http_response(const NativeHttpResponse& response);

}  // namespace zorvi
