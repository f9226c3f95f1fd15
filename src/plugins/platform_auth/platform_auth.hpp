#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace casement {
class AppHandle;
}

// The place of the shell's platform sign-in. Today it only registers the plugin's name with the
// runtime: there is no sign-in window yet, and the dispatcher does not take
// bridge_start_platform_auth_session, so pages get "unknown command" for it.
namespace zorvi::platform_auth {

inline constexpr std::string_view plugin_name = "zorvi-platform-auth";

std::expected<void, std::string> init(casement::AppHandle& app);

}  // namespace zorvi::platform_auth
