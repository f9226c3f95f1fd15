#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "casement/core/error.hpp"

namespace casement {
class AppHandle;
}

// The plugin name under which the shell's platform sign-in is registered with the runtime. The
// sign-in itself lives in the shell: its dispatcher takes bridge_start_platform_auth_session
// (src/shell/commands.cpp) and opens the sign-in window (src/shell/sign_in_window.cpp). This
// plugin holds no state and registers nothing else.
namespace zorvi::platform_auth {

inline constexpr std::string_view plugin_name = "zorvi-platform-auth";

std::expected<void, casement::Error> init(casement::AppHandle& app);

}  // namespace zorvi::platform_auth
