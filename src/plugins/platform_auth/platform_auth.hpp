#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace casement {
class AppHandle;
}

// The shell's own plugin for platform sign-in. It offers pages no operations of its own: the
// sign-in window is opened by the shell's command surface and belongs to this plugin's state.
namespace zorvi::platform_auth {

inline constexpr std::string_view plugin_name = "zorvi-platform-auth";

std::expected<void, std::string> init(casement::AppHandle& app);

}  // namespace zorvi::platform_auth
