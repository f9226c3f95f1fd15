#include "bridge/token_extraction.hpp"

#include "foundation/rfc3339.hpp"

namespace zorvi {
namespace {

// Margin that makes a token count as expired shortly before its stated expiry.
constexpr std::int64_t expiry_margin_seconds = 30;

bool is_empty_container(const nlohmann::json& value) {
  return (value.is_object() || value.is_array()) && value.empty();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> find_string_key(
    const nlohmann::json& object, std::span<const std::string_view> keys) {
  if (!object.is_object())
    return std::nullopt;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      return std::pair{std::string(key), it->get<std::string>()};
    }
  }
  return std::nullopt;
}

std::optional<StoredAuthTokens> extract_tokens_from_value(nlohmann::json& value) {
  if (value.is_array()) {
    // Elements emptied by the removal stay in the array.
    for (auto& element : value) {
      if (auto found = extract_tokens_from_value(element))
        return found;
    }
    return std::nullopt;
  }
  if (!value.is_object())
    return std::nullopt;

  auto token = find_string_key(value, access_token_keys);
  auto expiry = find_string_key(value, expiry_keys);
  if (token && expiry) {
    value.erase(token->first);
    value.erase(expiry->first);
    for (std::string_view key : stripped_token_keys)
      value.erase(std::string(key));
    return StoredAuthTokens{std::move(token->second), std::move(expiry->second)};
  }

  // The default object keeps its keys in ascending byte order, so this walks them in that order.
  // Erasing only happens right before returning, so the iteration stays valid.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (auto found = extract_tokens_from_value(it.value())) {
      if (is_empty_container(it.value()))
        value.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

bool is_token_expiry_valid(std::string_view expires_at, std::chrono::system_clock::time_point now) {
  auto expiry = rfc3339::parse_date_time(expires_at);
  if (!expiry)
    return false;
  return *expiry > rfc3339::add_seconds(rfc3339::from_time_point(now), expiry_margin_seconds);
}

bool is_token_expiry_valid(std::string_view expires_at) {
  return is_token_expiry_valid(expires_at, std::chrono::system_clock::now());
}

std::string redacted_json_error(const nlohmann::json::exception& error) {
  std::string text = error.what();
  constexpr std::string_view excerpt = "; last read: ";
  if (auto pos = text.find(excerpt); pos != std::string::npos)
    text.erase(pos);
  return text;
}

}  // namespace zorvi
