#pragma once

// The sign-in window: OAuth flows run in a window of their own, never in the app's main window,
// and end when the identity provider sends that window to a zorvi:// callback link.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/pending_sign_in.hpp"
#include "casement/core/app_handle.hpp"
#include "casement/core/config.hpp"
#include "foundation/url/url.hpp"
#include "shell/deep_links.hpp"

namespace zorvi {

inline constexpr std::string_view platform_auth_window_label = "platform-auth";
inline constexpr std::string_view platform_auth_window_title = "Continue with Google";
inline constexpr casement::Size platform_auth_window_size{520, 760};
inline constexpr casement::Size platform_auth_window_min_size{420, 640};

// How this build signs in.
struct SignInSettings {
  url::Url api_origin;  // start URLs must be https URLs on it
  // Sign in through the system browser instead of the sign-in window (a build option): the
  // start command opens the app variant of the start URL there and answers true.
  bool through_browser = false;
};

// The page script's test for an OAuth start: a URL on the API origin whose lower-cased path is
// not one of the plain auth endpoints and holds one of the OAuth path markers.
bool is_likely_oauth_navigation(const url::Url& url, const url::Url& api_origin);

// The provider's start path for apps: /api/v1/auth/sign_in/google becomes
// /api/v1/auth/sign_in/google/app; every other URL is returned as it is.
url::Url rewrite_oauth_start_url(const url::Url& url);

// The sign-in flow and its window. UI thread.
class SignInWindow {
 public:
  // Receives the callback link that the window's top frame ends a sign-in with.
  using CallbackRoute = std::function<void(const SignInCallbackLink& link)>;

  // `app` outlives this object.
  SignInWindow(casement::AppHandle& app, SignInSettings settings,
               std::shared_ptr<PendingSignIn> pending, CallbackRoute route_callback);

  const SignInSettings& settings() const { return m_settings; }

  // The start command: only https URLs on the API origin open the sign-in window, or the
  // system browser when sign-in goes through it. The error is the text the page's promise
  // rejects with.
  std::expected<bool, std::string> start(std::string_view url);

  // Hands an OAuth start URL that the main window is about to load to the sign-in window (or
  // the system browser). False when the URL is no OAuth start or neither could open; then the
  // main window loads it itself.
  bool take_over_oauth_start(const std::string& url);

  // Opens the window on the URL, or navigates, shows and focuses the open one.
  std::expected<void, std::string> open(url::Url url);

  // Posts a close request for the window when one is open; safe from its own navigation
  // handler.
  void close();

  // The window's navigation handler: a sign-in callback link of the top frame is routed and
  // cancelled; any other zorvi: navigation (a page link, or one of a subframe, a page embedded
  // by the provider's) is cancelled and dropped; anything else loads. True when the navigation
  // may go ahead.
  bool allows(const casement::Navigation& navigation);

 private:
  casement::WindowConfig window_config(const url::Url& url);
  std::expected<void, std::string> start_in_window(const url::Url& parsed);
  std::expected<void, std::string> start_in_browser(const url::Url& parsed);

  casement::AppHandle& m_app;
  SignInSettings m_settings;
  // Shared with the window's close handler, which may run as the application ends.
  std::shared_ptr<PendingSignIn> m_pending;
  CallbackRoute m_route_callback;
};

}  // namespace zorvi
