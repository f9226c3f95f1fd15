#include "shell/deep_links.hpp"

#include <utility>

#include "bridge/app_state.hpp"
#include "bridge/auth_callback.hpp"
#include "bridge/auth_params.hpp"
#include "bridge/deep_link_mapping.hpp"
#include "bridge/pending_sign_in.hpp"
#include "foundation/log.hpp"

namespace zorvi {
namespace {

void close_sign_in_window(casement::AppHandle& app, const DeepLinkRouting& routing) {
  if (routing.close_platform_auth_window)
    routing.close_platform_auth_window(app);
}

// The page a link leads to: for a callback the landing page once the token is stored, else the
// mapped link. Nothing when the link cannot be mapped (logged).
std::optional<url::Url> navigation_target(casement::AppHandle& app, const DeepLinkRouting& routing,
                                          const url::Url& link) {
  const bool callback = is_auth_callback_url(link);
  if (auto state = app.state().get<AppState>()) {
    auto handled = maybe_handle_auth_callback(app, *state, link, routing.app_origin);
    if (handled && *handled) {
      log::line("[bridge] handled auth callback deep link and sanitized navigation target: ",
                url_for_log(**handled));
      return std::move(**handled);
    }
    if (!handled) {
      log::line("[bridge] auth callback handling failed for ", url_for_log(link), ": ",
                handled.error().message());
      // The callback page gets every parameter except the token and its expiry, which page
      // code never holds.
      auto mapped = map_deep_link_to_remote_internal(link, true, routing.app_origin);
      if (!mapped) {
        log::line("[bridge] unable to map deep link after auth callback failure: ",
                  mapped.error().message());
        return std::nullopt;
      }
      return std::move(*mapped);
    }
  }
  // A callback reaches this point only when there is no shared state to store its token in;
  // its token stays out of the page all the same.
  auto mapped = map_deep_link_to_remote_internal(link, callback, routing.app_origin);
  if (!mapped) {
    log::line("[bridge] unable to map deep link ", url_for_log(link), ": ",
              mapped.error().message());
    return std::nullopt;
  }
  return std::move(*mapped);
}

void route_now(casement::AppHandle& app, const DeepLinkRouting& routing, const url::Url& link) {
  const bool callback = is_auth_callback_url(link);
  auto target = navigation_target(app, routing, link);
  if (!target)
    return;
  auto main = app.window(routing.main_window_label);
  if (!main) {
    log::line("[bridge] unable to navigate deep link ", url_for_log(link),
              ": main window is unavailable");
    if (callback)
      close_sign_in_window(app, routing);
    return;
  }
  log::line("[bridge] navigating deep link ", url_for_log(link), " -> ", url_for_log(*target));
  if (auto navigated = main->navigate(target->href()); !navigated) {
    log::line("[bridge] unable to navigate deep link target: ", navigated.error());
    return;
  }
  (void)main->show();
  if (callback) {
    close_sign_in_window(app, routing);
    (void)main->set_focus();
  }
}

// A callback that would store a token.
bool signs_in(const url::Url& link) {
  return is_auth_callback_url(link) && auth_callback_tokens(parse_auth_callback_params(link));
}

bool answers_pending_sign_in(casement::AppHandle& app) {
  auto pending = app.state().get<PendingSignIn>();
  return pending && pending->take_for_callback();
}

// Any web page can open a callback link on the desktop: signing in to the account it names
// without asking would let that page choose the account the user works in.
void ask_then_route(casement::AppHandle& app, const DeepLinkRouting& routing,
                    const url::Url& link) {
  auto decline = [] {
    log::line("[bridge] sign-in link from the desktop declined; nothing stored");
  };
  casement::DialogService* dialog = app.dialog();
  if (!dialog) {
    decline();
    return;
  }
  casement::MessageDialog question;
  question.title = app.info().name;
  question.message = std::string(sign_in_link_question);
  question.kind = casement::DialogKind::Warning;
  question.buttons = casement::DialogButtons::OkCancel;
  question.accept_label = "Sign in";
  question.reject_label = "Cancel";
  dialog->show_message(std::move(question), [&app, routing, link, decline](bool accepted) {
    if (accepted) {
      route_now(app, routing, link);
    } else {
      decline();
    }
  });
}

}  // namespace

void route_deep_links(casement::AppHandle& app, const DeepLinkRouting& routing,
                      std::vector<url::Url> links) {
  for (const auto& link : links) {
    if (link.scheme() == deep_link_scheme) {
      route_deep_link(app, routing, link, LinkRoad::Desktop);
      return;
    }
    log::line("[bridge] ignoring deep link with unexpected scheme: ", link.scheme());
  }
}

void route_deep_link(casement::AppHandle& app, const DeepLinkRouting& routing, const url::Url& link,
                     LinkRoad road) {
  if (road == LinkRoad::Desktop && signs_in(link) && !answers_pending_sign_in(app)) {
    ask_then_route(app, routing, link);
    return;
  }
  route_now(app, routing, link);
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

}  // namespace zorvi
