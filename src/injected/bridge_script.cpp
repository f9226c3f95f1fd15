#include "injected/bridge_script.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "foundation/build_config.hpp"
#include "foundation/url/url.hpp"
#include "injected/bridge_resource.hpp"

namespace zorvi::injected {
namespace {

const url::Url& app_origin() {
  static const url::Url origin = [] {
    auto parsed = url::Url::parse(build_config::app_base_url);
    if (!parsed) {
      // A build with a broken origin must not run at all; this is a crash, not a log line.
      std::fputs("invalid ZORVI_APP_BASE_URL\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return origin;
}

}  // namespace

std::string bridge_config_json() {
  // nlohmann::json keeps object keys in a std::map, so dump() writes them in ascending byte order.
  const nlohmann::json config = {
      {"apiBaseUrl", std::string(build_config::api_base_url)},
      {"appBaseUrl", std::string(build_config::app_base_url)},
      {"authCallbackPath", std::string(build_config::auth_callback_path)},
      {"commands",
       {
           {"authStoreClear", "bridge_auth_store_clear"},
           {"authStoreStatus", "bridge_auth_store_status"},
           {"debugLog", "bridge_debug_log"},
           {"nativeHttpRequest", "bridge_native_http_request"},
           {"openExternalUrl", "bridge_open_external_url"},
           {"startPlatformAuthSession", "bridge_start_platform_auth_session"},
       }},
  };
  return config.dump();
}

std::string bridge_initialization_script() {
  const std::string config = bridge_config_json();
  std::string script(resources::bridge_js());
  for (std::size_t at = script.find(config_placeholder); at != std::string::npos;
       at = script.find(config_placeholder, at + config.size())) {
    script.replace(at, config_placeholder.size(), config);
  }
  return script;
}

bool should_inject_for_url(std::string_view url) {
  return url::same_origin(url, app_origin());
}

bool has_origin(std::string_view url, std::string_view origin) {
  const auto parsed_origin = url::Url::parse(origin);
  return parsed_origin && url::same_origin(url, *parsed_origin);
}

}  // namespace zorvi::injected
