#include "shell/sign_in_window.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "bridge/auth_params.hpp"
#include "bridge/deep_link_mapping.hpp"
#include "bridge/pending_sign_in.hpp"
#include "foundation/ascii.hpp"
#include "foundation/log.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/main_window_navigation.hpp"

namespace zorvi {
namespace {

constexpr std::array<std::string_view, 3> plain_auth_paths = {
    "/api/v1/auth/sign_in", "/api/v1/auth/logout", "/api/v1/auth/me"};
constexpr std::array<std::string_view, 4> oauth_path_markers = {"/oauth", "/auth/", "/users/auth/",
                                                                "/sso/"};
constexpr std::string_view google_start_path = "/api/v1/auth/sign_in/google";

void mark_window_open(casement::AppHandle& app, bool open) {
  if (auto pending = app.state().get<PendingSignIn>())
    open ? pending->window_opened() : pending->window_closed();
}

casement::WindowConfig sign_in_window_config(casement::AppHandle& app, const url::Url& url) {
  casement::WindowConfig config;
  config.label = std::string(platform_auth_window_label);
  config.title = std::string(platform_auth_window_title);
  config.inner_size = platform_auth_window_size;
  config.min_size = platform_auth_window_min_size;
  config.centered = true;
  config.resizable = true;
  config.focused = true;
  config.url = url.href();
  // The application outlives its windows.
  config.on_navigation = [&app](const casement::Navigation& navigation) {
    return handle_platform_auth_navigation(app, navigation);
  };
  // However the window goes (the router after a callback, or the user), no sign-in is pending
  // any more: a callback link that comes later from the desktop is asked about first.
  config.on_closed = [&app] { mark_window_open(app, false); };
  return config;
}

// The start steps shared by the command and the main window's guard.
std::expected<void, std::string> start_sign_in(casement::AppHandle& app, const url::Url& parsed) {
  url::Url rewritten = rewrite_oauth_start_url(parsed);
  if (rewritten.href() != parsed.href()) {
    log::line("[bridge] rewrote OAuth start URL for macOS platform auth session: ",
              url_for_log(parsed), " -> ", url_for_log(rewritten));
  }
  log::line("[bridge] starting macOS platform auth session for ", url_for_log(rewritten));
  return open_platform_auth_window(app, std::move(rewritten));
}

// The system browser gets the app variant as well: the web variant would end the flow signed in
// to the web app in the browser, and nothing would come back to the shell.
std::expected<void, std::string> start_browser_sign_in(casement::AppHandle& app,
                                                       const url::Url& parsed) {
  url::Url rewritten = rewrite_oauth_start_url(parsed);
  log::line("[bridge] sign-in goes through the system browser for ", url_for_log(rewritten));
  if (auto pending = app.state().get<PendingSignIn>())
    pending->browser_sign_in_started();
  if (auto opened = open_external_url(app, rewritten.href()); !opened)
    return std::unexpected(opened.error().message());
  return {};
}

}  // namespace

bool is_likely_oauth_navigation(const url::Url& url, const url::Url& api_origin) {
  if (!url::same_origin(url, api_origin))
    return false;
  std::string path = ascii::to_lower(url.pathname());
  if (std::ranges::find(plain_auth_paths, path) != plain_auth_paths.end())
    return false;
  return std::ranges::any_of(oauth_path_markers, [&](std::string_view marker) {
    return path.find(marker) != std::string::npos;
  });
}

url::Url rewrite_oauth_start_url(const url::Url& url) {
  url::Url rewritten = url;
  if (url.pathname() == google_start_path)
    rewritten.set_pathname(std::string(google_start_path) + "/app");
  return rewritten;
}

std::expected<void, std::string> open_platform_auth_window(casement::AppHandle& app, url::Url url) {
  if (auto open = app.window(platform_auth_window_label)) {
    log::line("[bridge] reusing macOS platform auth window for ", url_for_log(url));
    if (auto navigated = open->navigate(url.href()); !navigated)
      return std::unexpected(navigated.error());
    (void)open->show();
    (void)open->set_focus();
    return {};
  }
  auto created = app.create_window(sign_in_window_config(app, url));
  if (!created)
    return std::unexpected(created.error());
  mark_window_open(app, true);
  return {};
}

void close_platform_auth_window(casement::AppHandle& app) {
  auto open = app.window(platform_auth_window_label);
  if (!open)
    return;
  if (auto closed = open->close(); !closed)
    log::line("[bridge] failed to close macOS platform auth window: ", closed.error());
}

bool handle_platform_auth_navigation(casement::AppHandle& app,
                                     const casement::Navigation& navigation) {
  auto link = url::Url::parse(navigation.url);
  if (!link || link->scheme() != deep_link_scheme)
    return true;
  if (navigation.frame != casement::NavigationFrame::Top) {
    // Only the provider's own page ends the flow; a frame inside it could hand over a token
    // of its choosing.
    log::line("[bridge] dropped a sign-in callback from a subframe of the sign-in window: ",
              url_for_log(*link));
    return false;
  }
  log::line("[bridge] captured macOS platform auth callback in app window: ", url_for_log(*link));
  if (auto routing = app.state().get<DeepLinkRouting>()) {
    route_deep_link(app, *routing, *link, LinkRoad::SignInWindow);
  } else {
    log::line("[bridge] unable to route sign-in callback: deep-link routing is not set up");
  }
  return false;
}

std::expected<bool, std::string> bridge_start_platform_auth_session(casement::AppHandle& app,
                                                                    const SignInSettings& settings,
                                                                    std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed)
    return std::unexpected(parsed.error().message);
  // The window shows whatever it is given: only the API's own sign-in pages belong there.
  if (parsed->scheme() != "https" || !url::same_origin(*parsed, settings.api_origin)) {
    return std::unexpected("the sign-in window only opens https URLs on the API origin " +
                           settings.api_origin.origin());
  }
  auto opened =
      settings.through_browser ? start_browser_sign_in(app, *parsed) : start_sign_in(app, *parsed);
  if (!opened)
    return std::unexpected(opened.error());
  return true;
}

namespace {

// True when the URL is an OAuth start that went to the sign-in window or the system browser
// instead.
bool hands_over_oauth_start(casement::AppHandle& app, const SignInSettings& settings,
                            const std::string& url) {
  auto parsed = url::Url::parse(url);
  if (!parsed || parsed->scheme() != "https" ||
      !is_likely_oauth_navigation(*parsed, settings.api_origin)) {
    return false;
  }
  log::line("[bridge] main window navigation to an OAuth start URL goes to the sign-in window: ",
            url_for_log(*parsed));
  if (settings.through_browser) {
    if (auto opened = start_browser_sign_in(app, *parsed); !opened) {
      log::line("[bridge] system browser unavailable, main window navigates itself: ",
                opened.error());
      return false;
    }
    return true;
  }
  if (auto opened = start_sign_in(app, *parsed); !opened) {
    log::line("[bridge] sign-in window unavailable, main window navigates itself: ",
              opened.error());
    return false;
  }
  return true;
}

}  // namespace

bool guard_main_window_navigation(casement::AppHandle& app, const SignInSettings& settings,
                                  const url::Url& app_origin,
                                  const casement::Navigation& navigation) {
  // Asked again once the frame is known: the start was seen already.
  if (!navigation.again && hands_over_oauth_start(app, settings, navigation.url))
    return false;
  switch (judge_main_window_navigation(navigation, app_origin, settings.api_origin)) {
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
      if (auto opened = open_external_url(app, navigation.chain_start); !opened)
        log::line("[bridge] system browser unavailable: ", opened.error().message());
      return false;
  }
  return false;
}

bool MainWindowGuard::allows(const casement::Navigation& navigation) const {
  casement::AppHandle* app = m_app.load();
  return !app || guard_main_window_navigation(*app, m_settings, m_app_origin, navigation);
}

}  // namespace zorvi
