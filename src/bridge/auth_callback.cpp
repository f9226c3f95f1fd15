/*
 * Recognises the sign-in callback deep link, stores the token and expiry it carries, and works out
 * which page to open next. read_auth_callback unpacks the link into an AuthCallback, and
 * handle_auth_callback acts on it: it chooses the page, stores the tokens, then announces the
 * sign-in. A link without a usable pair still yields a page, while a failed store yields an error
 * instead. Web redirects must share the app's origin and lose their auth parameters first.
 */
#include "bridge/auth_callback.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "bridge/app_state.hpp"
#include "bridge/auth_state.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/deep_link_mapping.hpp"
#include "foundation/log.hpp"
#include "foundation/utf8.hpp"

namespace zorvi {
namespace {

// The order in these key lists is a priority, because first_value searches for one key at a time.
constexpr std::array<std::string_view, 5> redirect_keys = {"next", "returnTo", "return_to",
                                                           "redirectTo", "redirect_to"};
constexpr std::array<std::string_view, 5> token_keys = {"accessToken", "access_token", "token",
                                                        "authToken", "bearerToken"};
constexpr std::array<std::string_view, 6> expiry_keys = {
    "expiresAt",      "expires_at",       "accessTokenExpiresAt", "access_token_expires_at",
    "tokenExpiresAt", "token_expires_at",
};

// The value of the first listed key that is present; later keys are not consulted.
template <std::size_t N>
std::optional<std::string> first_value(const FormPairs& pairs,
                                       const std::array<std::string_view, N>& keys) {
  // Keys form the outer loop, so the list's order beats the link's: "token=a&accessToken=b" gives
  // "b" for token_keys. Among pairs of the same name the earliest wins, and an empty value counts
  // as present.
  for (auto key : keys) {
    for (const auto& [name, value] : pairs) {
      if (name == key)
        return value;
    }
  }
  return std::nullopt;
}

// The component through the auth-parameter filter when it holds a token or expiry; otherwise
// as it was written, so that a landing URL without secrets keeps its own encoding.
std::optional<std::string> without_auth_params(const std::optional<std::string>& component) {
  const FormPairs pairs = parse_form_encoded_pairs(component);
  const bool sensitive = std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) {
    return is_sensitive_auth_param_key(pair.first);
  });
  return sensitive ? sanitize_form_encoded_component(component) : component;
}

// The landing page never carries the token: its URL reaches the history and the web cache.
url::Url without_auth_params(url::Url target) {
  // Each component is filtered by itself, so a token in the fragment does not cause the query to
  // be rewritten.
  target.set_query(without_auth_params(target.query()));
  target.set_fragment(without_auth_params(target.fragment()));
  return target;
}

// The redirect value as a page under the app origin, or nothing when it leads elsewhere.
std::optional<url::Url> redirect_target(std::string_view value, const url::Url& root) {
  std::string_view trimmed = utf8::trim_white_space(value);
  if (trimmed.empty())
    return std::nullopt;
  if (auto absolute = url::Url::parse(trimmed)) {
    // The app's own scheme is handled before the origin test, since such a link has to be mapped
    // to a page rather than compared with the web origin.
    if (absolute->scheme() == deep_link_scheme) {
      return map_deep_link_to_remote_internal(*absolute, true, root);
    }
    if (url::same_origin(*absolute, root))
      return without_auth_params(std::move(*absolute));
    return std::nullopt;
  }
  // Reached when the value is not an absolute URL, such as "/inbox". The origin is tested after
  // resolving, because a value like "//host/x" keeps the scheme but replaces the host.
  auto resolved = url::Url::parse(trimmed, &root);
  if (resolved && url::same_origin(*resolved, root))
    return without_auth_params(std::move(*resolved));
  return std::nullopt;
}

}  // namespace

bool is_auth_callback_url(const url::Url& url) {
  if (url.scheme() != deep_link_scheme)
    return false;
  auto segments = deep_link_segments(url);
  // The count is exact: a further segment after "callback" makes it a different link.
  return segments.size() == 2 && segments[0] == "auth" && segments[1] == "callback";
}

// Token and expiry count only as a pair; one without the other gives nothing. Both are passed on
// as written, without checking their form.
std::optional<StoredAuthTokens> auth_callback_tokens(const FormPairs& params) {
  auto token = first_value(params, token_keys);
  if (!token)
    return std::nullopt;
  auto expiry = first_value(params, expiry_keys);
  if (!expiry)
    return std::nullopt;
  return StoredAuthTokens{std::move(*token), std::move(*expiry)};
}

// Query pairs go before fragment pairs, so the query wins in first_value when both hold the same
// key.
FormPairs parse_auth_callback_params(const url::Url& url) {
  FormPairs pairs = parse_form_encoded_pairs(url.query());
  FormPairs fragment_pairs = parse_form_encoded_pairs(url.fragment());
  pairs.insert(pairs.end(), std::make_move_iterator(fragment_pairs.begin()),
               std::make_move_iterator(fragment_pairs.end()));
  return pairs;
}

// Nothing means the link is not a callback at all. A callback without a token pair is still
// returned, with `tokens` empty.
std::optional<AuthCallback> read_auth_callback(const url::Url& link) {
  if (!is_auth_callback_url(link))
    return std::nullopt;
  AuthCallback callback{.link = link, .params = parse_auth_callback_params(link)};
  callback.tokens = auth_callback_tokens(callback.params);
  return callback;
}

std::expected<url::Url, BridgeError> handle_auth_callback(casement::AppHandle& app, AppState& state,
                                                          const AuthCallback& callback,
                                                          const url::Url& app_origin) {
  // Reduced to the bare origin, which serves as the base for relative redirects and as the landing
  // page when no redirect is usable.
  url::Url root = app_origin;
  root.clear_path();
  root.set_query(std::nullopt);
  root.set_fragment(std::nullopt);

  url::Url target = root;
  if (auto value = first_value(callback.params, redirect_keys)) {
    // An unusable redirect is logged but is no error: the root page stays the target and the
    // sign-in goes on.
    if (auto chosen = redirect_target(*value, root)) {
      target = std::move(*chosen);
    } else {
      log::line("[bridge] ignoring unsupported post-auth redirect target: ",
                url_text_for_log(*value));
    }
  }

  if (callback.tokens) {
    // A failed store returns before the announcement, so the page does not hear of a sign-in that
    // was not saved.
    if (auto stored = state.auth_store->store(*callback.tokens); !stored)
      return std::unexpected(stored.error());
    log::line("[bridge] stored bearer token from auth callback deep link");
    dispatch_auth_state_changed(app, state.config, true, "deep-link");
  } else {
    log::line(
        "[bridge] auth callback deep link did not contain a supported access token + expiry "
        "pair");
  }
  return target;
}

}  // namespace zorvi
