#pragma once

// zorvi:// links into the main window: from the desktop (launch arguments and links opened
// while the shell runs) and from the sign-in window.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/app_state.hpp"
#include "bridge/auth_callback.hpp"
#include "bridge/pending_sign_in.hpp"
#include "casement/core/app_handle.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {

// Where a link came from. Any web page in the user's browser can open a link on the desktop;
// the sign-in window's top frame is the shell's own, and hands over sign-in callbacks only.
enum class LinkRoad { Desktop, SignInWindow };

// A link sorted once, when it arrives: a page of the app, or a sign-in callback with its
// parameters read.
struct PageLink {
  url::Url link;
};
struct SignInCallbackLink {
  AuthCallback callback;
};
using ShellLink = std::variant<PageLink, SignInCallbackLink>;

ShellLink classify_link(const url::Url& link);

inline constexpr std::string_view sign_in_link_question =
    "Sign in to Zorvi with the link you opened?";

// The links of one delivery, or nothing when one of them is not an absolute URL.
std::optional<std::vector<url::Url>> parse_deep_links(const std::vector<std::string>& links);

// Routes links into the main window. UI thread.
class LinkRouter {
 public:
  // Everything given outlives the router. `close_sign_in_window` closes the sign-in window when
  // one is open.
  LinkRouter(casement::AppHandle& app, AppState& state, PendingSignIn& pending, url::Url app_origin,
             std::string main_window_label, std::function<void()> close_sign_in_window);

  // One delivery from the desktop (the runtime passes only links of the shell's schemes): its
  // first link is routed; a delivery with a text that is no URL is dropped.
  void route_delivery(const std::vector<std::string>& links);

  // Routes one link: a sign-in callback stores its token first, then the main window goes to
  // the mapped page and is shown, for a callback the sign-in window closes, and the main window
  // takes focus. A callback that would sign in and comes from the desktop while this shell
  // started no sign-in asks the user first. Outcomes are only logged.
  void route(const ShellLink& link, LinkRoad road);

 private:
  url::Url navigation_target(const ShellLink& link);
  void route_now(const ShellLink& link);
  void ask_then_route(const ShellLink& link);

  casement::AppHandle& m_app;
  AppState& m_state;
  PendingSignIn& m_pending;
  url::Url m_app_origin;
  std::string m_main_window_label;
  std::function<void()> m_close_sign_in_window;
};

}  // namespace zorvi
