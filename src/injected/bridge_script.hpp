#pragma once

#include <string>
#include <string_view>

// The bridge script that app pages receive, and the rule that says which pages receive it.
namespace zorvi::injected {

// The placeholder in the script resource that the configuration JSON replaces.
inline constexpr std::string_view config_placeholder = "__ZORVI_BRIDGE_CONFIG__";

// The configuration object the script reads, as compact JSON with keys in ascending byte order.
std::string bridge_config_json();

// The script resource with the configuration substituted. Called once at start-up.
std::string bridge_initialization_script();

// True when the URL has the app origin: same scheme, host and effective port. Path, query,
// fragment and user information do not count. Stops the process with
// "invalid ZORVI_APP_BASE_URL" when the built-in app origin does not parse.
bool should_inject_for_url(std::string_view url);

// The same test against a given origin, so the rule can be checked for origins other than the
// one built in. A URL or origin that does not parse never matches.
bool has_origin(std::string_view url, std::string_view origin);

}  // namespace zorvi::injected
