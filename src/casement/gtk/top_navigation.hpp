#pragma once

// The facts of the top frame's navigation, put together from WebKit's events. A navigation
// action does not say which frame it navigates; the top frame is named only when its main
// resource starts loading (after any process swap, again) and when its answer is in. Until then
// the actions are kept by URL. UI thread only.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "casement/core/config.hpp"

namespace casement::gtk {

class TopNavigationTracker {
 public:
  // A navigation action of some frame that is not a redirect.
  void action_started(const Navigation& navigation);
  // The top frame starts a new provisional load, or a server redirect moves it on.
  void load_started();
  void load_redirected() { m_redirected = true; }
  // The top page's main resource starts loading at `url`. The first of a load names where its
  // chain started; later ones follow a redirect into another web process.
  void main_resource_started(const std::string& url);
  // The top frame's answer for `url` is in and its page not yet replaced: the facts to ask the
  // navigation handler about again.
  Navigation answer(const std::string& url);

 private:
  // The facts of the recent actions for `url`, taken out of the list. Two frames may navigate
  // to the same URL at once, so they count only where all of those actions agree.
  Navigation take_action(const std::string& url);

  static constexpr std::size_t kept_actions = 32;
  std::deque<Navigation> m_actions;
  std::optional<Navigation> m_top;  // the top frame's load under way, once its start is known
  bool m_redirected = false;
};

}  // namespace casement::gtk
