#pragma once

// Bodies of the two page commands that read and clear the token store. They answer with JSON
// text, because the status record's keys have a fixed order that a sorted JSON object would lose.

#include <expected>
#include <string>

#include "bridge/bridge_error.hpp"

namespace casement {
class AppHandle;
}

namespace zorvi {

struct AppState;

// The store's status as compact JSON text: {"hasToken":…,"hasValidToken":…,"expiresAt":…}.
// Reading the status has no failure of its own; the result type is the clear command's, so the
// dispatcher answers both the same way.
std::expected<std::string, BridgeError> bridge_auth_store_status(AppState& state);

// Clears the store, tells the pages ("manual-clear") and answers the status read afterwards.
// When clearing fails, the error is returned and nobody is notified.
std::expected<std::string, BridgeError> bridge_auth_store_clear(casement::AppHandle& app,
                                                                AppState& state);

}  // namespace zorvi
