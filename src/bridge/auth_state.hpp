#pragma once

#include <string_view>

namespace casement {
class AppHandle;
}

namespace zorvi {

// Tells listeners and the page in `main_window` that the sign-in state changed. A failure to
// reach the page is logged, not returned: the change itself has already happened. Callable from
// any thread.
void dispatch_auth_state_changed(casement::AppHandle& app, std::string_view main_window,
                                 bool authenticated, std::string_view reason);

}  // namespace zorvi
