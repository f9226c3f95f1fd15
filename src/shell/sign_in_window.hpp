#pragma once

// The sign-in window: OAuth flows run in a window of their own, never in the app's main window,
// and end when the identity provider sends that window to a zorvi:// callback link.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "casement/core/app_handle.hpp"
#include "casement/core/config.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {

inline constexpr std::string_view platform_auth_window_label = "platform-auth";
inline constexpr std::string_view platform_auth_window_title = "Continue with Google";
inline constexpr casement::Size platform_auth_window_size{520, 760};
inline constexpr casement::Size platform_auth_window_min_size{420, 640};

// What the sign-in flow needs besides the application. Callback links are routed with the
// DeepLinkRouting the setup step registers in the application's state.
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

// Opens the sign-in window on the URL, or navigates, shows and focuses the open one.
std::expected<void, std::string> open_platform_auth_window(casement::AppHandle& app, url::Url url);

// Posts a close request for the sign-in window when one is open; safe from that window's own
// navigation handler.
void close_platform_auth_window(casement::AppHandle& app);

// The sign-in window's navigation handler: a zorvi: navigation of the top frame is routed as a
// deep link and cancelled; one of a subframe (a page embedded by the provider's) is cancelled
// and dropped; anything else loads. True when the navigation may go ahead.
bool handle_platform_auth_navigation(casement::AppHandle& app,
                                     const casement::Navigation& navigation);

// The start command: only https URLs on the API origin open the sign-in window, or the system
// browser when sign-in goes through it. The error is the text the page's promise rejects with.
std::expected<bool, std::string> bridge_start_platform_auth_session(casement::AppHandle& app,
                                                                    const SignInSettings& settings,
                                                                    std::string_view url);

// The main window's navigation guard. An OAuth start URL on the API origin that the page
// script did not catch (location.href, Location methods WebKit does not let it replace) is
// cancelled and opened in the sign-in window instead; when that window cannot open, the page's
// own navigation goes ahead. With sign-in through the system browser the URL is opened there
// instead. Then the top page keeps to the app and API origins (main_window_navigation.hpp): a
// navigation elsewhere is cancelled, and one a person started opens in the system browser.
// True when the navigation may go ahead.
bool guard_main_window_navigation(casement::AppHandle& app, const SignInSettings& settings,
                                  const url::Url& app_origin,
                                  const casement::Navigation& navigation);

// The main window is configured before the application exists: its navigation handler reaches
// the application through this, once the setup step has attached it. Until then every
// navigation goes ahead.
class MainWindowGuard {
 public:
  MainWindowGuard(SignInSettings settings, url::Url app_origin)
      : m_settings(std::move(settings)), m_app_origin(std::move(app_origin)) {}

  void attach(casement::AppHandle& app) { m_app.store(&app); }
  const SignInSettings& settings() const { return m_settings; }
  bool allows(const casement::Navigation& navigation) const;

 private:
  SignInSettings m_settings;
  url::Url m_app_origin;
  std::atomic<casement::AppHandle*> m_app{nullptr};
};

}  // namespace zorvi
