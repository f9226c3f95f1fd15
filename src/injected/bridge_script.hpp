#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/url/url.hpp"

// The bridge script that app pages receive, and the rule that says which pages receive it.
namespace zorvi::injected {

// The placeholder in the script resource that the configuration JSON replaces.
inline constexpr std::string_view config_placeholder = "__ZORVI_BRIDGE_CONFIG__";

// What the script is told of the shell's configuration.
struct BridgeScriptConfig {
  std::string api_base_url;  // origins as serialized: scheme, host and port, no trailing slash
  std::string app_base_url;
  std::string auth_callback_path;
  // What the script takes for an OAuth start on the API origin: a lower-cased path that is none
  // of `oauth_plain_paths` and holds one of `oauth_path_markers`. The shell's own test reads
  // the same table.
  std::vector<std::string> oauth_plain_paths;
  std::vector<std::string> oauth_path_markers;
};

// The configuration object the script reads, as compact JSON with keys in ascending byte order.
std::string bridge_config_json(const BridgeScriptConfig& config);

// The script resource with the configuration substituted. Called once at start-up.
std::string bridge_initialization_script(const BridgeScriptConfig& config);

// True when the URL has the app origin (url::same_origin): same scheme, host and effective
// port. Path, query, fragment and user information do not count.
bool should_inject_for_url(std::string_view url, const url::Url& app_origin);

}  // namespace zorvi::injected
