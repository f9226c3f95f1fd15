#pragma once

// Where a zorvi:// link leads: a page under the app origin.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_error.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {

inline constexpr std::string_view deep_link_scheme = "zorvi";

// The page a link names: its host, when non-empty, then its non-empty path segments, as written
// (percent-encoding kept). A link with an opaque path (zorvi:settings) names no segment.
std::vector<std::string> deep_link_segments(const url::Url& link);

// The link as a URL under the app origin: its segments become the path (never "." or ".."),
// its query and fragment are carried over, passed through the auth-parameter filter when
// `sanitize` is set. Scheme, user, password and port of the link are dropped; `app_origin`'s
// own path, query and fragment are replaced.
url::Url map_deep_link_to_remote_internal(const url::Url& link, bool sanitize,
                                          const url::Url& app_origin);

}  // namespace zorvi
