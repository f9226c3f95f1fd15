#pragma once

// The sign-in callback link (zorvi://auth/callback?…): its parameters, the stored token and
// the page the user lands on afterwards.

#include <expected>
#include <optional>
#include <string_view>

#include "bridge/auth_params.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/bridge_error.hpp"
#include "foundation/url/url.hpp"

namespace casement {
class AppHandle;
}

namespace zorvi {

struct AppState;

// A zorvi link whose host and non-empty path segments are exactly auth, callback.
bool is_auth_callback_url(const url::Url& url);

// The link's query pairs, then its fragment pairs, in order, duplicates kept.
FormPairs parse_auth_callback_params(const url::Url& url);

// The token and expiry among the parameters: for each, the first listed key present wins.
// Nothing unless both are there.
std::optional<StoredAuthTokens> auth_callback_tokens(const FormPairs& params);

// Nothing when the link is not a callback. Otherwise stores the token and expiry the link
// carries (and tells the page), and returns the page under the app origin to land on: the
// redirect parameter when it stays inside the app origin, else the app origin's root. A failed
// store is the error, and then nothing else happened.
std::expected<std::optional<url::Url>, BridgeError> maybe_handle_auth_callback(
    casement::AppHandle& app, AppState& state, const url::Url& link, std::string_view app_origin);

}  // namespace zorvi
