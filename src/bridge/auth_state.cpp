#include "bridge/auth_state.hpp"

#include <string>

#include "casement/core/app_handle.hpp"
#include "foundation/log.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {
namespace {

constexpr std::string_view app_event_name = "zorvi://auth-state-changed";

// {"authenticated":…,"reason":…} with the keys in exactly that order, written here rather than
// left to the JSON writer's key order.
std::string payload_text(bool authenticated, std::string_view reason) {
  std::string text = "{\"authenticated\":";
  text += authenticated ? "true" : "false";
  text += ",\"reason\":";
  text += casement::Json(std::string(reason)).dump();  // throws on invalid UTF-8
  text += "}";
  return text;
}

}  // namespace

void dispatch_auth_state_changed(casement::AppHandle& app, const AppState::Config& config,
                                 bool authenticated, std::string_view reason) {
  casement::Json payload = casement::Json::object();
  payload["authenticated"] = authenticated;
  payload["reason"] = std::string(reason);
  // Delivery to listeners is the runtime's business; it reports no failure back.
  app.emit(std::string(app_event_name), std::move(payload));

  auto window = app.window(config.main_window_label);
  // Only an app-origin page hears of sign-in changes, as with application events.
  auto page = url::Url::parse(window ? window->url() : std::string());
  if (!window || !page || !url::same_origin(*page, config.app_origin))
    return;

  std::string detail;
  try {
    detail = payload_text(authenticated, reason);
  } catch (const casement::Json::exception& error) {
    log::line("[bridge] failed to serialize auth change payload: ", error.what());
    return;
  }
  // The payload goes in as an object literal, not as a quoted string. The page checks its
  // origin again, where a navigation since the check above cannot race it.
  std::string script =
      "if (window.location.origin === " + casement::Json(config.app_origin.origin()).dump() +
      ") window.dispatchEvent(new CustomEvent('zorvi:auth-state-changed', "
      "{ detail: " +
      detail + " }));";
  if (auto evaluated = window->eval(std::move(script)); !evaluated) {
    log::line("[bridge] failed to dispatch auth change event into webview: ",
              evaluated.error().message);
  }
}

}  // namespace zorvi
