#pragma once

// Small rules about the URLs the runtime's windows show.

#include <string>
#include <string_view>

namespace casement {

// True for an http: or https: URL as WebKit reports it (lower-case scheme, "//" after it): a
// page of the web rather than one of the runtime's own pages or a deep link.
bool is_web_url(std::string_view url);

// The user-script URL pattern that covers every page of a serialized origin. WebKit's patterns
// match a scheme and a host but no port, so the port is left out.
std::string user_script_pattern(std::string_view origin);

}  // namespace casement
