/*
 * Serializes the shell's settings to JSON, writes that JSON into the embedded bridge script
 * wherever the placeholder stands, and decides by origin which page URLs qualify for the script.
 * The functions share no state.
 */
#include "injected/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "injected/bridge_resource.hpp"

namespace zorvi::injected {

std::string bridge_config_json(const BridgeScriptConfig& config) {
  // nlohmann::json keeps object keys in a std::map, so dump() writes them in ascending byte order.
  const nlohmann::json json = {
      {"apiBaseUrl", config.api_base_url},
      {"appBaseUrl", config.app_base_url},
      {"authCallbackPath", config.auth_callback_path},
      {"commands",
       {
           {"authStoreClear", "bridge_auth_store_clear"},
           {"authStoreStatus", "bridge_auth_store_status"},
           {"debugLog", "bridge_debug_log"},
           {"nativeHttpCancel", "bridge_native_http_cancel"},
           {"nativeHttpRequest", "bridge_native_http_request"},
           {"openExternalUrl", "bridge_open_external_url"},
           {"startPlatformAuthSession", "bridge_start_platform_auth_session"},
       }},
      {"oauthPathMarkers", config.oauth_path_markers},
      {"oauthPlainPaths", config.oauth_plain_paths},
  };
  // The configured strings must be valid UTF-8: with its default error handler, dump() throws on
  // ill-formed bytes.
  return json.dump();
}

std::string bridge_initialization_script(const BridgeScriptConfig& config) {
  const std::string json = bridge_config_json(config);
  std::string script(resources::bridge_js());
  // The search resumes after the inserted JSON, so a setting that itself contains the placeholder
  // is not expanded again, which would never end.
  for (std::size_t at = script.find(config_placeholder); at != std::string::npos;
       at = script.find(config_placeholder, at + json.size())) {
    script.replace(at, config_placeholder.size(), json);
  }
  return script;
}

bool should_inject_for_url(std::string_view url, const url::Url& app_origin) {
  return url::same_origin(url, app_origin);
}

}  // namespace zorvi::injected
