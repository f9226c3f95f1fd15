#pragma once

#include <string_view>

namespace casement {
class App;
}

namespace zorvi {

// Tells listeners and the main window's page that the sign-in state changed. Never fails;
// callable from any thread.
void dispatch_auth_state_changed(casement::App& app, bool authenticated, std::string_view reason);

}  // namespace zorvi
