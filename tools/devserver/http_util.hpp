#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small helpers shared by the development server's routes.
namespace zorvi::devserver {

std::string base64_encode(std::string_view bytes);

// Makes outside text safe for one log line: control bytes and backslashes become \xNN.
std::string escape_for_log(std::string_view text);

// The Content-Type of a request as the client sent it. Multipart types are masked on
// arrival so that the server library keeps the raw body; this undoes the mask.
std::string request_content_type(std::string_view stored_value);

// A media-type parameter ("boundary", "charset"), unquoted; empty when absent.
std::string media_type_parameter(std::string_view content_type, std::string_view name);

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string body;
};

// Parses a multipart/form-data body, keeping the parts in their order on the wire.
// Returns nothing when the body does not follow the format.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body,
                                                          std::string_view boundary);

// Splits a raw request target into path and query (without '?').
std::pair<std::string, std::string> split_target(std::string_view target);

bool parse_int(std::string_view text, long long& out);

}  // namespace zorvi::devserver
