/*
 * Matches a top-level load to the navigation actions recorded before it, so that a later question
 * about its address can be answered with how it began. The first main resource of a load claims
 * its action; later ones leave it in place, which keeps the start of a redirect chain.
 */
#include "casement/gtk/top_navigation.hpp"

#include <utility>

namespace casement::gtk {

void TopNavigationTracker::action_started(const Navigation& navigation) {
  m_actions.push_back(navigation);
  if (m_actions.size() > kept_actions)
    m_actions.pop_front();
}

void TopNavigationTracker::load_started() {
  m_top.reset();
  m_redirected = false;
}

void TopNavigationTracker::main_resource_started(const std::string& url) {
  if (!m_top)
    m_top = take_action(url);
}

Navigation TopNavigationTracker::answer(const std::string& url) {
  Navigation navigation = m_top ? *m_top : take_action(url);
  navigation.url = url;
  navigation.frame = NavigationFrame::Top;
  // If the load began at A and the question is about B, `chain_start` is still A, so this counts
  // as a redirect.
  navigation.redirect = m_redirected || navigation.chain_start != url;
  navigation.again = true;
  return navigation;
}

Navigation TopNavigationTracker::take_action(const std::string& url) {
  Navigation taken;
  taken.url = url;
  taken.chain_start = url;
  bool found = false;
  for (auto it = m_actions.begin(); it != m_actions.end();) {
    if (it->url != url) {
      ++it;
      continue;
    }
    if (!found) {
      taken.type = it->type;
      taken.user_activated = it->user_activated;
      taken.by_application = it->by_application;
      found = true;
    } else {
      // Several records for one address cannot be told apart, so they merge cautiously: true and
      // false for `user_activated` give false.
      if (taken.type != it->type)
        taken.type = NavigationType::Other;
      taken.user_activated = taken.user_activated && it->user_activated;
      taken.by_application = taken.by_application && it->by_application;
    }
    it = m_actions.erase(it);
  }
  return taken;
}

}  // namespace casement::gtk
