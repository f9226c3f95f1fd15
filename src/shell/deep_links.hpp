#pragma once

// zorvi:// links into the main window: from the desktop (launch arguments and links opened
// while the shell runs) and from the sign-in window.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "casement/core/app_handle.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {

// Where a link came from. Any web page in the user's browser can open a link on the desktop;
// the sign-in window's top frame is the shell's own.
enum class LinkRoad { Desktop, SignInWindow };

// What routing needs besides the application, wired by set-up.
struct DeepLinkRouting {
  std::string app_origin;  // links are mapped under it
  std::string main_window_label;
  // Closes the sign-in window when one is open; empty while the shell has no sign-in window.
  std::function<void(casement::AppHandle&)> close_platform_auth_window;
};

inline constexpr std::string_view sign_in_link_question =
    "Sign in to Zorvi with the link you opened?";

// Routes the first zorvi link of the batch; links of other schemes before it are logged by
// scheme and dropped, links after it are not looked at. UI thread.
void route_deep_links(casement::AppHandle& app, const DeepLinkRouting& routing,
                      std::vector<url::Url> links);

// Routes one link: a sign-in callback stores its token first, then the main window goes to the
// mapped page, is shown, and for a callback the sign-in window closes and the main window takes
// focus. A callback that would sign in and comes from the desktop while this shell started no
// sign-in asks the user first. Outcomes are only logged. UI thread.
void route_deep_link(casement::AppHandle& app, const DeepLinkRouting& routing, const url::Url& link,
                     LinkRoad road);

// The links of one delivery, or nothing when one of them is not an absolute URL.
std::optional<std::vector<url::Url>> parse_deep_links(const std::vector<std::string>& links);

}  // namespace zorvi
