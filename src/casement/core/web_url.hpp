#pragma once

// Small rules about the URLs the runtime's windows show.

#include <string>
#include <string_view>

namespace casement {

// The user-script URL pattern that covers every page of a serialized origin. WebKit's patterns
// match a scheme and a host but no port, so the port is left out.
std::string user_script_pattern(std::string_view origin);

}  // namespace casement
