#pragma once

// The sign-in callback link (zorvi://auth/callback?…): its parameters, the stored token and
// the page the user lands on afterwards.

#include <expected>
#include <optional>
#include <string_view>

#include "bridge/auth_params.hpp"
#include "bridge/bridge_error.hpp"
#include "bridge/stored_auth_tokens.hpp"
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

// A sign-in callback link, read once: its parameters and the token pair among them.
struct AuthCallback {
  url::Url link;
  FormPairs params;
  std::optional<StoredAuthTokens> tokens;  // nothing: the callback signs nobody in
};

// The link as a callback, or nothing when it is none.
std::optional<AuthCallback> read_auth_callback(const url::Url& link);

// Stores the token and expiry the callback carries (and tells the page), and returns the page
// under the app origin to land on: the redirect parameter when it stays inside the app origin,
// else the app origin's root. A failed store is the error, and then nothing else happened.
std::expected<url::Url, BridgeError> handle_auth_callback(casement::AppHandle& app, AppState& state,
                                                          const AuthCallback& callback,
                                                          const url::Url& app_origin);

}  // namespace zorvi
