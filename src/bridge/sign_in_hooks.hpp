#pragma once

// The session logic inside the native HTTP proxy: sign-in rewrite, token capture and stripping,
// logout and 401 handling. execute_native_http_request calls these at fixed points.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_error.hpp"
#include "foundation/url/url.hpp"

namespace casement {
class AppHandle;
}

namespace zorvi {

struct AppState;

struct SignInRewrite {
  url::Url url;          // the URL to send
  bool sign_in = false;  // true when a password sign-in goes to the app variant, rewritten or not
};

SignInRewrite rewrite_sign_in_url(const url::Url& url, std::string_view method);
bool is_logout_request(const url::Url& url_to_send, std::string_view method);
// True for the app sign-in endpoint: the stored token is never attached to it.
bool withholds_token(const url::Url& url_to_send);

struct RequestFlags {
  bool sign_in = false;
  bool logout = false;
};

// Sending failed: a logout request still signs the user out locally.
void on_transport_failure(casement::AppHandle& app, AppState& state, const RequestFlags& flags);

// After the whole body was read. Returns the body to hand to the page (possibly stripped of
// token fields) or the error that fails the call.
std::expected<std::string, BridgeError> run_post_response_hooks(casement::AppHandle& app,
                                                                AppState& state,
                                                                const RequestFlags& flags,
                                                                std::uint16_t status,
                                                                std::string body);

std::string describe_json_shape(const nlohmann::json& document);
void collect_json_shape_paths(const nlohmann::json& value, const std::string& path, int depth,
                              std::vector<std::string>& entries);

}  // namespace zorvi
