/*
 * Answers the two token-store commands from the store held in the shared application state; the
 * clear command returns early on failure, so its notification and its fresh status read happen
 * only after a successful clear.
 */
#include "shell/store_commands.hpp"

#include "bridge/app_state.hpp"
#include "bridge/auth_state.hpp"
#include "bridge/auth_store.hpp"

namespace zorvi {

std::expected<std::string, BridgeError> bridge_auth_store_status(AppState& state) {
  return state.auth_store->status().to_json_text();
}

std::expected<std::string, BridgeError> bridge_auth_store_clear(casement::AppHandle& app,
                                                                AppState& state) {
  if (auto cleared = state.auth_store->clear(); !cleared) {
    return std::unexpected(cleared.error());
  }
  dispatch_auth_state_changed(app, state.config, false, "manual-clear");
  return state.auth_store->status().to_json_text();
}

}  // namespace zorvi
