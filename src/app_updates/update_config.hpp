#pragma once

// Which update service this build asks, and with which key its packages are verified. The
// configuration assembly hands over the three compiled-in texts; nothing is read at run time.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_updates/error.hpp"
#include "foundation/url/url.hpp"

namespace zorvi::app_updates {

// The texts of ZORVI_UPDATE_PUBLIC_KEY, ZORVI_UPDATE_ENDPOINTS and ZORVI_UPDATE_BASE_URL.
struct UpdateBuildEnv {
  std::string_view public_key;
  std::string_view endpoints;
  std::string_view base_url;
};

// The endpoint a build given only ZORVI_UPDATE_BASE_URL asks: the base URL without trailing
// slashes, followed by this path. An explicit ZORVI_UPDATE_ENDPOINTS list wins over the base URL.
inline constexpr std::string_view base_url_endpoint_path =
    "/{{target}}/{{arch}}/{{current_version}}";

inline constexpr std::string_view disabled_without_key_line =
    "Desktop auto-update is disabled: set ZORVI_UPDATE_PUBLIC_KEY when building release "
    "artifacts.";
inline constexpr std::string_view disabled_without_endpoints_line =
    "Desktop auto-update is disabled: set ZORVI_UPDATE_BASE_URL or ZORVI_UPDATE_ENDPOINTS when "
    "building release artifacts.";

struct UpdateConfig {
  std::vector<url::Url> endpoints;  // in written order, never empty
  std::string public_key;           // trimmed

  // An error when an endpoint (or the base URL) is not a valid absolute URL; nothing when
  // updates are disabled, after logging why; otherwise the configuration. The key is checked
  // first. Endpoints come from `endpoints` split at newlines, "," and ";" (pieces trimmed, empty
  // ones skipped); when that yields none, from `base_url` as described above.
  static std::expected<std::optional<UpdateConfig>, Error> from_build_env(
      const UpdateBuildEnv& env);
};

// The text with Unicode white space removed from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zorvi::app_updates
