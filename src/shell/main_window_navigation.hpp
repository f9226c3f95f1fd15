#pragma once

// Where the main window's top page may go. The window has no address bar, so a person could not
// tell that it shows another site: the top page stays on the app origin and the API origin, and
// on redirect chains that start there (a sign-in passing through its provider). Any other top
// navigation is cancelled; one a person started opens in the system browser instead. Frames
// inside the page load what they like.

#include "casement/core/config.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {

enum class TopNavigationVerdict { Allow, Cancel, OpenInBrowser };

TopNavigationVerdict judge_main_window_navigation(const casement::Navigation& navigation,
                                                  const url::Url& app_origin,
                                                  const url::Url& api_origin);

}  // namespace zorvi
