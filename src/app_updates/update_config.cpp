/*
 * Builds the updater's configuration from the compiled-in texts, and supplies the Unicode trimming
 * that the minisign code also uses. from_build_env runs in a fixed order: key, endpoint list, then
 * the base URL when the list is empty. An absent key or the lack of any endpoint logs a line and
 * yields nothing, while an unparsable URL is an error. Trimming works on raw UTF-8 bytes, removing
 * one white-space character at a time from each end.
 */
#include "app_updates/update_config.hpp"

#include <cstdint>

#include "foundation/log.hpp"
#include "foundation/text.hpp"

namespace zorvi::app_updates {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1)
    return p[0];
  // The mask drops the length bits of the lead byte: for three bytes 0xFF >> 4 is 0x0F. E3 80 80
  // then goes 0x3, 0xC0, 0x3000, the ideographic space.
  char32_t c = p[0] & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (p[i] & 0x3F);
  return c;
}

// The byte length of the white-space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  // Steps back until it meets a lead byte; three bytes suffice, because U+3000, the largest
  // white-space character listed, takes three.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data() + text.size() - length);
    bool lead = length == 1 ? p[0] < 0x80 : (p[0] & 0xC0) == 0xC0;
    if (!lead)
      continue;
    std::size_t expected = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
    if (expected != length)
      return 0;
    return is_white_space(decode(p, length)) ? length : 0;
  }
  return 0;
}

std::size_t leading_space(std::string_view text) {
  if (text.empty())
    return 0;
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t length = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is left in place, and no byte past the end is read.
  if (length > text.size())
    return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((p[i] & 0xC0) != 0x80)
      return 0;
  return is_white_space(decode(p, length)) ? length : 0;
}

std::expected<url::Url, Error> parse_absolute(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed)
    return std::unexpected(Error{parsed.error().message});
  return std::move(*parsed);
}

std::expected<std::vector<url::Url>, Error> parse_endpoint_list(std::string_view list) {
  std::vector<url::Url> endpoints;
  for (std::string_view raw : text::split(list, "\n,;")) {
    std::string_view piece = trim_unicode_space(raw);
    if (!piece.empty()) {
      auto endpoint = parse_absolute(piece);
      if (!endpoint)
        return std::unexpected(endpoint.error());
      endpoints.push_back(std::move(*endpoint));
    }
  }
  return endpoints;
}

std::expected<std::optional<url::Url>, Error> endpoint_from_base_url(std::string_view text) {
  std::string_view base = trim_unicode_space(text);
  if (base.empty())
    return std::nullopt;
  auto parsed = parse_absolute(base);
  if (!parsed)
    return std::unexpected(parsed.error());
  // The path is appended as text, so after a query or fragment it would become part of that
  // instead of the path.
  if (parsed->query() || parsed->fragment())
    return std::unexpected(Error{"the update base URL must not have a query or a fragment"});
  while (base.ends_with('/'))
    base.remove_suffix(1);
  auto endpoint = parse_absolute(std::string(base) + std::string(base_url_endpoint_path));
  if (!endpoint)
    return std::unexpected(endpoint.error());
  return std::move(*endpoint);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space(text))
    text.remove_prefix(n);
  while (std::size_t n = trailing_space(text))
    text.remove_suffix(n);
  return text;
}

std::expected<std::optional<UpdateConfig>, Error> UpdateConfig::from_build_env(
    const UpdateBuildEnv& env) {
  std::string_view key = trim_unicode_space(env.public_key);
  if (key.empty()) {
    log::line(disabled_without_key_line);
    return std::nullopt;
  }
  auto endpoints = parse_endpoint_list(env.endpoints);
  if (!endpoints)
    return std::unexpected(endpoints.error());
  // The base URL is looked at only here, so a malformed one goes unreported when the list already
  // gave an endpoint.
  if (endpoints->empty()) {
    auto derived = endpoint_from_base_url(env.base_url);
    if (!derived)
      return std::unexpected(derived.error());
    if (*derived)
      endpoints->push_back(std::move(**derived));
  }
  if (endpoints->empty()) {
    log::line(disabled_without_endpoints_line);
    return std::nullopt;
  }
  // `key` is a view into the text behind `env`, so the configuration takes its own copy.
  return UpdateConfig{std::move(*endpoints), std::string(key)};
}

}  // namespace zorvi::app_updates
