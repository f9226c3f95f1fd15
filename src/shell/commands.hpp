#pragma once

#include <expected>
#include <string_view>

#include "bridge/bridge_error.hpp"
#include "casement/core/app_handle.hpp"
#include "shell/shell_config.hpp"

namespace zorvi {

// Command names, exact and case-sensitive.
namespace command {
inline constexpr std::string_view native_http_request = "bridge_native_http_request";
inline constexpr std::string_view start_platform_auth_session =
    "bridge_start_platform_auth_session";
inline constexpr std::string_view open_external_url = "bridge_open_external_url";
inline constexpr std::string_view auth_store_status = "bridge_auth_store_status";
inline constexpr std::string_view auth_store_clear = "bridge_auth_store_clear";
inline constexpr std::string_view debug_log = "bridge_debug_log";
}  // namespace command

// Takes the invocation when the invoking page has the app origin and the command is one of the
// shell's; an invocation it does not take is refused by the runtime as an unknown command.
// Runs on the UI thread. A taken invocation is answered exactly once.
bool dispatch_bridge_command(const ShellConfig& config, casement::AppHandle& app,
                             casement::Invocation& invocation);

// Prints "[webview] " and the message exactly as received.
void bridge_debug_log(std::string_view message);

// Hands a web or mail URL to the system's default handler.
std::expected<void, BridgeError> open_external_url(casement::AppHandle& app, std::string_view url);

}  // namespace zorvi
