#include "shell/sign_in_window.hpp"

#include <algorithm>
#include <utility>

#include "bridge/auth_params.hpp"
#include "bridge/auth_paths.hpp"
#include "foundation/ascii.hpp"
#include "foundation/log.hpp"
#include "shell/external_url.hpp"

namespace zorvi {

bool is_likely_oauth_navigation(const url::Url& url, const url::Url& api_origin) {
  if (!url::same_origin(url, api_origin))
    return false;
  const std::string path = ascii::to_lower(url.pathname());
  if (std::ranges::find(auth_paths::plain, path) != auth_paths::plain.end())
    return false;
  return std::ranges::any_of(auth_paths::oauth_markers, [&](std::string_view marker) {
    return path.find(marker) != std::string::npos;
  });
}

url::Url rewrite_oauth_start_url(const url::Url& url) {
  url::Url rewritten = url;
  if (url.pathname() == auth_paths::google_start) {
    rewritten.set_pathname(std::string(auth_paths::google_start) +
                           std::string(auth_paths::app_variant_suffix));
  }
  return rewritten;
}

SignInWindow::SignInWindow(casement::AppHandle& app, SignInSettings settings,
                           std::shared_ptr<PendingSignIn> pending, CallbackRoute route_callback)
    : m_app(app),
      m_settings(std::move(settings)),
      m_pending(std::move(pending)),
      m_route_callback(std::move(route_callback)) {}

casement::WindowConfig SignInWindow::window_config(const url::Url& url) {
  casement::WindowConfig config;
  config.label = std::string(platform_auth_window_label);
  config.title = std::string(platform_auth_window_title);
  config.inner_size = platform_auth_window_size;
  config.min_size = platform_auth_window_min_size;
  config.centered = true;
  config.resizable = true;
  config.focused = true;
  config.url = url.href();
  // The shell, which owns this object, outlives the application's windows.
  config.on_navigation = [this](const casement::Navigation& navigation) {
    return allows(navigation);
  };
  // However the window goes (the router after a callback, or the user), no sign-in is pending
  // any more: a callback link that comes later from the desktop is asked about first.
  config.on_closed = [pending = m_pending] { pending->window_closed(); };
  return config;
}

std::expected<void, std::string> SignInWindow::start_in_window(const url::Url& parsed) {
  url::Url rewritten = rewrite_oauth_start_url(parsed);
  if (rewritten.href() != parsed.href()) {
    log::line("[bridge] rewrote OAuth start URL for macOS platform auth session: ",
              url_for_log(parsed), " -> ", url_for_log(rewritten));
  }
  log::line("[bridge] starting macOS platform auth session for ", url_for_log(rewritten));
  return open(std::move(rewritten));
}

// The system browser gets the app variant as well: the web variant would end the flow signed in
// to the web app in the browser, and nothing would come back to the shell.
std::expected<void, std::string> SignInWindow::start_in_browser(const url::Url& parsed) {
  url::Url rewritten = rewrite_oauth_start_url(parsed);
  log::line("[bridge] sign-in goes through the system browser for ", url_for_log(rewritten));
  m_pending->browser_sign_in_started();
  if (auto opened = open_external_url(m_app, rewritten.href()); !opened)
    return std::unexpected(opened.error().message());
  return {};
}

std::expected<bool, std::string> SignInWindow::start(std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed)
    return std::unexpected(parsed.error().message);
  // The window shows whatever it is given: only the API's own sign-in pages belong there.
  if (parsed->scheme() != "https" || !url::same_origin(*parsed, m_settings.api_origin)) {
    return std::unexpected("the sign-in window only opens https URLs on the API origin " +
                           m_settings.api_origin.origin());
  }
  auto opened = m_settings.through_browser ? start_in_browser(*parsed) : start_in_window(*parsed);
  if (!opened)
    return std::unexpected(opened.error());
  return true;
}

bool SignInWindow::take_over_oauth_start(const std::string& url) {
  auto parsed = url::Url::parse(url);
  if (!parsed || parsed->scheme() != "https" ||
      !is_likely_oauth_navigation(*parsed, m_settings.api_origin)) {
    return false;
  }
  log::line("[bridge] main window navigation to an OAuth start URL goes to the sign-in window: ",
            url_for_log(*parsed));
  if (m_settings.through_browser) {
    if (auto opened = start_in_browser(*parsed); !opened) {
      log::line("[bridge] system browser unavailable, main window navigates itself: ",
                opened.error());
      return false;
    }
    return true;
  }
  if (auto opened = start_in_window(*parsed); !opened) {
    log::line("[bridge] sign-in window unavailable, main window navigates itself: ",
              opened.error());
    return false;
  }
  return true;
}

std::expected<void, std::string> SignInWindow::open(url::Url url) {
  if (auto open = m_app.window(platform_auth_window_label)) {
    log::line("[bridge] reusing macOS platform auth window for ", url_for_log(url));
    if (auto navigated = open->navigate(url.href()); !navigated)
      return std::unexpected(navigated.error().message);
    (void)open->show();
    (void)open->set_focus();
    return {};
  }
  auto created = m_app.create_window(window_config(url));
  if (!created)
    return std::unexpected(created.error().message);
  m_pending->window_opened();
  return {};
}

void SignInWindow::close() {
  auto open = m_app.window(platform_auth_window_label);
  if (!open)
    return;
  if (auto closed = open->close(); !closed)
    log::line("[bridge] failed to close macOS platform auth window: ", closed.error().message);
}

bool SignInWindow::allows(const casement::Navigation& navigation) {
  if (!navigation.deep_link)
    return true;
  auto link = url::Url::parse(navigation.url);
  if (!link)
    return false;
  if (navigation.frame != casement::NavigationFrame::Top) {
    // Only the provider's own page ends the flow; a frame inside it could hand over a token
    // of its choosing.
    log::line("[bridge] dropped a sign-in callback from a subframe of the sign-in window: ",
              url_for_log(*link));
    return false;
  }
  // The window is there to end a sign-in. A page link from the provider's page would move the
  // main window to a page of the provider's choosing, without the question the desktop's links
  // get from the browser that opens them.
  auto sorted = classify_link(*link);
  const auto* callback = std::get_if<SignInCallbackLink>(&sorted);
  if (!callback) {
    log::line("[bridge] dropped a link that ends no sign-in from the sign-in window: ",
              url_for_log(*link));
    return false;
  }
  log::line("[bridge] captured macOS platform auth callback in app window: ", url_for_log(*link));
  m_route_callback(*callback);
  return false;
}

}  // namespace zorvi
