#pragma once

#include <string_view>

#include "bridge/app_state.hpp"
#include "casement/core/app_handle.hpp"
#include "foundation/url/url.hpp"
#include "shell/http_cancels.hpp"
#include "shell/sign_in_window.hpp"

namespace zorvi {

// Command names, exact and case-sensitive.
namespace command {
inline constexpr std::string_view native_http_request = "bridge_native_http_request";
inline constexpr std::string_view native_http_cancel = "bridge_native_http_cancel";
inline constexpr std::string_view start_platform_auth_session =
    "bridge_start_platform_auth_session";
inline constexpr std::string_view open_external_url = "bridge_open_external_url";
inline constexpr std::string_view auth_store_status = "bridge_auth_store_status";
inline constexpr std::string_view auth_store_clear = "bridge_auth_store_clear";
inline constexpr std::string_view debug_log = "bridge_debug_log";
}  // namespace command

// Prints "[webview] " and the message exactly as received.
void bridge_debug_log(std::string_view message);

// The shell's page commands. UI thread.
class CommandDispatcher {
 public:
  // Everything given outlives the dispatcher.
  CommandDispatcher(casement::AppHandle& app, url::Url app_origin, std::shared_ptr<AppState> state,
                    SignInWindow& sign_in);

  // Takes the invocation when the invoking page has the app origin and the command is one of
  // the shell's; an invocation it does not take is refused by the runtime as an unknown
  // command. A taken invocation is answered exactly once.
  bool dispatch(casement::Invocation& invocation);

 private:
  void run_native_http_request(casement::Invocation& invocation);

  casement::AppHandle& m_app;
  url::Url m_app_origin;
  std::shared_ptr<AppState> m_state;
  SignInWindow& m_sign_in;
  std::shared_ptr<HttpCancels> m_cancels = std::make_shared<HttpCancels>();
};

}  // namespace zorvi
