#include "shell/main_window_navigation.hpp"

#include <utility>

#include "foundation/log.hpp"
#include "shell/external_url.hpp"

namespace zorvi {

TopNavigationVerdict judge_main_window_navigation(const casement::Navigation& navigation,
                                                  const url::Url& app_origin,
                                                  const url::Url& api_origin) {
  // Going back or reloading gets no pass either: a frame can make its own navigations look like
  // those, and a provider's page seen once is no page to return to.
  if (navigation.frame != casement::NavigationFrame::Top || navigation.by_application)
    return TopNavigationVerdict::Allow;
  // The chain's first URL decides: a redirect chain that starts on our origins may pass through
  // others, and one that starts elsewhere stays out even when it comes back.
  auto start = url::Url::parse(navigation.chain_start);
  if (start && (url::same_origin(*start, app_origin) || url::same_origin(*start, api_origin)))
    return TopNavigationVerdict::Allow;
  return navigation.user_activated ? TopNavigationVerdict::OpenInBrowser
                                   : TopNavigationVerdict::Cancel;
}

MainWindowGuard::MainWindowGuard(casement::AppHandle& app, SignInWindow& sign_in,
                                 url::Url app_origin)
    : m_app(app), m_sign_in(sign_in), m_app_origin(std::move(app_origin)) {}

bool MainWindowGuard::allows(const casement::Navigation& navigation) {
  // Asked again once the frame is known: the start was seen already.
  if (!navigation.again && m_sign_in.take_over_oauth_start(navigation.url))
    return false;
  switch (judge_main_window_navigation(navigation, m_app_origin, m_sign_in.settings().api_origin)) {
    case TopNavigationVerdict::Allow:
      return true;
    case TopNavigationVerdict::Cancel:
      log::line("[bridge] main window stays on its origins: navigation to ",
                url::origin_for_log(navigation.url), " cancelled");
      return false;
    case TopNavigationVerdict::OpenInBrowser:
      // What the person clicked; the browser follows any redirects itself.
      log::line("[bridge] main window stays on its origins: navigation to ",
                url::origin_for_log(navigation.chain_start), " goes to the system browser");
      if (auto opened = open_external_url(m_app, navigation.chain_start); !opened)
        log::line("[bridge] system browser unavailable: ", opened.error().message());
      return false;
  }
  return false;
}

}  // namespace zorvi
