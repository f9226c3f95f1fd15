#pragma once

// Where the main window's top page may go. The window has no address bar, so a person could not
// tell that it shows another site: the top page stays on the app origin and the API origin, and
// on redirect chains that start there (a sign-in passing through its provider). Any other top
// navigation is cancelled; one a person started opens in the system browser instead. Frames
// inside the page load what they like.

#include "casement/core/app_handle.hpp"
#include "casement/core/config.hpp"
#include "foundation/url/url.hpp"
#include "shell/sign_in_window.hpp"

namespace zorvi {

enum class TopNavigationVerdict { Allow, Cancel, OpenInBrowser };

TopNavigationVerdict judge_main_window_navigation(const casement::Navigation& navigation,
                                                  const url::Url& app_origin,
                                                  const url::Url& api_origin);

// The main window's navigation guard. An OAuth start URL on the API origin that the page
// script did not catch (location.href, Location methods WebKit does not let it replace) is
// cancelled and handed to the sign-in flow; when that cannot start, the page's own navigation
// goes ahead. Then the top page keeps to the app and API origins (above). UI thread.
class MainWindowGuard {
 public:
  // `app` and `sign_in` outlive the guard.
  MainWindowGuard(casement::AppHandle& app, SignInWindow& sign_in, url::Url app_origin);

  // True when the navigation may go ahead.
  bool allows(const casement::Navigation& navigation);

 private:
  casement::AppHandle& m_app;
  SignInWindow& m_sign_in;
  url::Url m_app_origin;
};

}  // namespace zorvi
