/*
 * Turns raw bytes and header text into the values the routes need: base64, log text, header
 * parameters, form parts, split targets and integers. The functions keep no state and return owned
 * strings, so results don't depend on the views passed in. One parameter scanner serves both media
 * types and the Content-Disposition lines inside a form body. Malformed input is reported through
 * an empty optional, an empty string or false.
 */
#include "http_util.hpp"

#include <algorithm>
#include <charconv>

#include "foundation/ascii.hpp"
#include "foundation/text.hpp"

namespace zorvi::devserver {
namespace {

// Reads `; name=value; name="quoted"` parameters after the first `;` of a header value.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  // Starting at the first `;` skips the main value, such as `form-data`. The first parameter with
  // a matching name wins.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
      ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos)
      return std::nullopt;
    std::string_view key = text::trim_blank(value.substr(pos, eq - pos));
    std::string parsed;
    size_t i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      // A backslash makes the next character literal, so `"a\"b"` gives `a"b`. Without a closing
      // quote the value runs to the end of the header.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
          ++i;
        parsed.push_back(value[i]);
      }
      // Searching from the closing quote keeps a `;` inside the quotes from starting a new
      // parameter.
      pos = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      parsed = std::string(
          text::trim_blank(value.substr(i, end == std::string_view::npos ? end : end - i)));
      pos = end;
    }
    if (ascii::iequals(key, name))
      return parsed;
  }
  return std::nullopt;
}

}  // namespace

// Each 3 bytes form a 24-bit number that is cut into four 6-bit indexes: `Man` is 0x4D616E,
// indexes 19, 22, 5 and 46, so `TWFu`.
std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts, a byte from 0x80 up could be negative and spoil the higher bits.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  // One byte left fills two digits, two bytes fill three, and `=` pads to four: `M` gives `TQ==`
  // and `Ma` gives `TWE=`.
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string escape_for_log(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that a literal `\x0A` in the input can't be confused with
    // an escaped line feed. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      out.append("\\x");
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string request_content_type(std::string_view stored_value) {
  return std::string(text::trim_blank(stored_value));
}

// A missing parameter and an empty one look the same to the caller; `parse_multipart` refuses an
// empty boundary in either case.
std::string media_type_parameter(std::string_view content_type, std::string_view name) {
  return header_parameter(content_type, name).value_or("");
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body,
                                                          std::string_view boundary) {
  if (boundary.empty())
    return std::nullopt;
  const std::string first = "--" + std::string(boundary);
  // The line break before a boundary belongs to the delimiter, so it is not part of the body
  // before it.
  const std::string delimiter = "\r\n" + first;
  if (!body.starts_with(first))
    return std::nullopt;
  size_t pos = first.size();
  std::vector<MultipartPart> parts;
  // At the top of each round `pos` is just past a boundary: `--` ends the form, a line break
  // starts another part, and anything else is malformed.
  while (true) {
    if (body.substr(pos, 2) == "--")
      return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n")
      return std::nullopt;
    pos += 2;
    size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos)
      return std::nullopt;
    MultipartPart part;
    bool has_disposition = false;
    std::string_view headers = body.substr(pos, headers_end - pos);
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The last header line has no line break within this view, so the rest becomes empty and the
      // loop ends.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return std::nullopt;
      std::string_view name = text::trim_blank(line.substr(0, colon));
      std::string_view value = text::trim_blank(line.substr(colon + 1));
      if (ascii::iequals(name, "Content-Disposition")) {
        if (!ascii::iequals(text::trim_blank(value.substr(0, value.find(';'))), "form-data"))
          return std::nullopt;
        auto field_name = header_parameter(value, "name");
        if (!field_name)
          return std::nullopt;
        part.name = *field_name;
        // Stays unset when the parameter is absent, which differs from a filename that was sent
        // empty.
        part.filename = header_parameter(value, "filename");
        has_disposition = true;
      } else if (ascii::iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition)
      return std::nullopt;
    size_t body_start = headers_end + 4;
    // An empty body is found as well, since the delimiter may begin right at `body_start`.
    size_t body_end = body.find(delimiter, body_start);
    if (body_end == std::string_view::npos)
      return std::nullopt;
    part.body = std::string(body.substr(body_start, body_end - body_start));
    parts.push_back(std::move(part));
    pos = body_end + delimiter.size();
  }
}

// Only the first `?` splits: `/a?b?c` gives `/a` and `b?c`.
std::pair<std::string, std::string> split_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos)
    return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

// The whole text must be one decimal number; empty text, a leading `+`, blanks and overflow fail.
// `12ab` also fails but leaves 12 in `out`, so callers must check the result before using it.
bool parse_int(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace zorvi::devserver
