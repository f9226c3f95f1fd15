#include "shell/deep_links.hpp"

#include <utility>

#include "bridge/auth_params.hpp"
#include "bridge/deep_link_mapping.hpp"
#include "foundation/log.hpp"

namespace zorvi {
namespace {

const url::Url& link_url(const ShellLink& link) {
  if (const auto* callback = std::get_if<SignInCallbackLink>(&link))
    return callback->callback.link;
  return std::get<PageLink>(link).link;
}

// A callback that would store a token.
bool signs_in(const ShellLink& link) {
  const auto* callback = std::get_if<SignInCallbackLink>(&link);
  return callback && callback->callback.tokens;
}

}  // namespace

ShellLink classify_link(const url::Url& link) {
  if (auto callback = read_auth_callback(link))
    return SignInCallbackLink{std::move(*callback)};
  return PageLink{link};
}

std::optional<std::vector<url::Url>> parse_deep_links(const std::vector<std::string>& links) {
  std::vector<url::Url> parsed;
  parsed.reserve(links.size());
  for (const auto& text : links) {
    auto link = url::Url::parse(text);
    if (!link)
      return std::nullopt;
    parsed.push_back(std::move(*link));
  }
  return parsed;
}

LinkRouter::LinkRouter(casement::AppHandle& app, AppState& state, PendingSignIn& pending,
                       url::Url app_origin, std::string main_window_label,
                       std::function<void()> close_sign_in_window)
    : m_app(app),
      m_state(state),
      m_pending(pending),
      m_app_origin(std::move(app_origin)),
      m_main_window_label(std::move(main_window_label)),
      m_close_sign_in_window(std::move(close_sign_in_window)) {}

void LinkRouter::route_delivery(const std::vector<std::string>& links) {
  auto parsed = parse_deep_links(links);
  if (!parsed || parsed->empty())
    return;
  route(classify_link(parsed->front()), LinkRoad::Desktop);
}

void LinkRouter::route(const ShellLink& link, LinkRoad road) {
  if (road == LinkRoad::Desktop && signs_in(link) && !m_pending.take_for_callback()) {
    ask_then_route(link);
    return;
  }
  route_now(link);
}

// The page a link leads to: for a callback the landing page once the token is stored, else the
// mapped link.
url::Url LinkRouter::navigation_target(const ShellLink& link) {
  const auto* callback = std::get_if<SignInCallbackLink>(&link);
  if (!callback)
    return map_deep_link_to_remote_internal(link_url(link), false, m_app_origin);
  auto landed = handle_auth_callback(m_app, m_state, callback->callback, m_app_origin);
  if (landed) {
    log::line("[bridge] handled auth callback deep link and sanitized navigation target: ",
              url_for_log(*landed));
    return std::move(*landed);
  }
  log::line("[bridge] auth callback handling failed for ", url_for_log(callback->callback.link),
            ": ", landed.error().message());
  // The callback page gets every parameter except the token and its expiry, which page code
  // never holds.
  return map_deep_link_to_remote_internal(callback->callback.link, true, m_app_origin);
}

void LinkRouter::route_now(const ShellLink& link) {
  const bool callback = std::holds_alternative<SignInCallbackLink>(link);
  const url::Url target = navigation_target(link);
  auto main = m_app.window(m_main_window_label);
  if (!main) {
    log::line("[bridge] unable to navigate deep link ", url_for_log(link_url(link)),
              ": main window is unavailable");
    if (callback)
      m_close_sign_in_window();
    return;
  }
  log::line("[bridge] navigating deep link ", url_for_log(link_url(link)), " -> ",
            url_for_log(target));
  if (auto navigated = main->navigate(target.href()); !navigated) {
    log::line("[bridge] unable to navigate deep link target: ", navigated.error().message);
    return;
  }
  (void)main->show();
  // Every link raises the window it opens in: a person clicked it, and a page that changed
  // behind other windows would look as if nothing happened.
  if (callback)
    m_close_sign_in_window();
  (void)main->set_focus();
}

// Any web page can open a callback link on the desktop: signing in to the account it names
// without asking would let that page choose the account the user works in.
void LinkRouter::ask_then_route(const ShellLink& link) {
  auto decline = [] {
    log::line("[bridge] sign-in link from the desktop declined; nothing stored");
  };
  casement::DialogService* dialog = m_app.dialog();
  if (!dialog) {
    decline();
    return;
  }
  casement::MessageDialog question;
  question.title = m_app.info().name;
  question.message = std::string(sign_in_link_question);
  question.kind = casement::DialogKind::Warning;
  question.buttons = casement::DialogButtons::OkCancel;
  question.accept_label = "Sign in";
  question.reject_label = "Cancel";
  // The router lives as long as the application, which answers the dialog.
  dialog->show_message(std::move(question), [this, link, decline](bool accepted) {
    if (accepted) {
      route_now(link);
    } else {
      decline();
    }
  });
}

}  // namespace zorvi
