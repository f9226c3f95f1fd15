#pragma once

#include <expected>
#include <string_view>

#include "bridge/bridge_error.hpp"
#include "casement/core/app_handle.hpp"

namespace zorvi {

// Hands a web or mail URL to the system's default handler; any other scheme is refused before
// it reaches the system.
std::expected<void, BridgeError> open_external_url(casement::AppHandle& app, std::string_view url);

}  // namespace zorvi
