#pragma once

#include <string_view>

#include "bridge/app_state.hpp"

namespace casement {
class AppHandle;
}

namespace zorvi {

// Tells listeners, and the main window's page while it is on the app origin, that the sign-in
// state changed. A failure to reach the page is logged, not returned: the change itself has
// already happened. Callable from any thread.
void dispatch_auth_state_changed(casement::AppHandle& app, const AppState::Config& config,
                                 bool authenticated, std::string_view reason);

}  // namespace zorvi
