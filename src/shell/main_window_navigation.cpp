#include "shell/main_window_navigation.hpp"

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

}  // namespace zorvi
