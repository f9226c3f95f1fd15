/*
 * Reads form-encoded text into pairs and drops those whose key is on a fixed list, so that URLs
 * can be logged or passed on without them. Both log functions give query and fragment separately
 * to the same sanitizer, one from a parsed URL, the other by cutting raw text, and escape the
 * result last.
 */
#include "bridge/auth_params.hpp"

#include <algorithm>
#include <array>

#include "foundation/log.hpp"
#include "foundation/url/url.hpp"
#include "foundation/utf8.hpp"

namespace zorvi {
namespace {

// The size must match the number of entries: a larger one would leave empty views at the end, and
// a pair with an empty key would then be dropped too.
constexpr std::array<std::string_view, 15> sensitive_keys = {
    "token",
    "authToken",
    "expiresAt",
    "expires_at",
    "accessToken",
    "bearerToken",
    "refreshToken",
    "access_token",
    "refresh_token",
    "tokenExpiresAt",
    "token_expires_at",
    "accessTokenExpiresAt",
    "refreshTokenExpiresAt",
    "access_token_expires_at",
    "refresh_token_expires_at",
};

}  // namespace

FormPairs parse_form_encoded_pairs(const std::optional<std::string>& text) {
  if (!text)
    return {};
  return url::form_urlencoded::parse(*text);
}

bool is_sensitive_auth_param_key(std::string_view key) {
  return std::find(sensitive_keys.begin(), sensitive_keys.end(), key) != sensitive_keys.end();
}

std::optional<std::string> sanitize_form_encoded_component(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::string trimmed(utf8::trim_white_space(*text));
  if (trimmed.empty())
    return std::nullopt;
  if (trimmed.find_first_of("=&") == std::string::npos)
    return trimmed;
  // Keys are compared after decoding, so "%74oken=abc&tab=2" loses its first pair and gives
  // "tab=2". Surviving pairs are encoded anew and may be spelled differently: "a=b%20c" becomes
  // "a=b+c".
  FormPairs pairs = parse_form_encoded_pairs(trimmed);
  std::erase_if(pairs, [](const auto& pair) { return is_sensitive_auth_param_key(pair.first); });
  if (pairs.empty())
    return std::nullopt;
  return url::form_urlencoded::serialize(pairs);
}

std::string url_for_log(const url::Url& url) {
  url::Url shown = url;
  shown.set_query(sanitize_form_encoded_component(url.query()));
  shown.set_fragment(sanitize_form_encoded_component(url.fragment()));
  return log::escaped(shown.href());
}

std::string url_text_for_log(std::string_view text) {
  std::optional<std::string> fragment;
  // The fragment is cut off first because a "?" after the "#" belongs to it: "p#a?b=1" has no
  // query.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  std::optional<std::string> query;
  if (auto question = text.find('?'); question != std::string_view::npos) {
    query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  std::string shown(text);
  // When nothing is kept the "?" goes as well: "p?token=x#top" is shown as "p#top".
  if (auto kept = sanitize_form_encoded_component(query))
    shown += "?" + *kept;
  if (auto kept = sanitize_form_encoded_component(fragment))
    shown += "#" + *kept;
  return log::escaped(shown);
}

}  // namespace zorvi
