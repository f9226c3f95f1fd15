#pragma once

// Query and fragment parameters of sign-in links, and the filter that keeps token and expiry
// values out of URLs that leave the native side (page navigations, log lines).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::url {
class Url;
}

namespace zorvi {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// A query or fragment read as application/x-www-form-urlencoded text; no text, no pairs.
FormPairs parse_form_encoded_pairs(const std::optional<std::string>& text);

// Keys whose values are tokens or their expiry; compared byte for byte.
bool is_sensitive_auth_param_key(std::string_view key);

// The component without its sensitive pairs. Text without "=" and "&" (a plain fragment such
// as "section-2") is kept as it is; nothing left, or only white space, gives nothing.
std::optional<std::string> sanitize_form_encoded_component(const std::optional<std::string>& text);

// The URL as a log line may show it: serialized, with query and fragment filtered, and escaped
// as log::escaped does.
std::string url_for_log(const url::Url& url);
// The same for text that need not parse as a URL: what follows the first "#", and the first
// "?" before it, is filtered, and the whole escaped.
std::string url_text_for_log(std::string_view text);

}  // namespace zorvi
