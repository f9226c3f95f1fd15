#pragma once

#include <string_view>

namespace casement {
class AppHandle;
}

namespace zorvi {

// Tells listeners and the main window's page that the sign-in state changed. Never fails;
// callable from any thread.
void dispatch_auth_state_changed(casement::AppHandle& app, bool authenticated,
                                 std::string_view reason);

}  // namespace zorvi
