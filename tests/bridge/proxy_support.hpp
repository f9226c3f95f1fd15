#pragma once

// The shared state's configuration for a proxy under test, and a way to wait for its answer.

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/app_state.hpp"
#include "bridge/native_http.hpp"

namespace zorvi::test {

// Nothing listens here: the proxy only names it in the default Origin header.
inline constexpr std::string_view app_origin = "https://127.0.0.1:47801";

// `api_origin` is a loopback server's origin on a free port; the servers' certificate verifies
// against the test CA.
inline AppState::Config app_state_config(std::string_view api_origin) {
  return {
      .version = "0.9.4",
      .app_origin = *url::Url::parse(app_origin),
      .api_origin = *url::Url::parse(api_origin),
      .main_window_label = "main",
      .extra_ca_file = ZORVI_TEST_CA,
  };
}

// Runs a request through the proxy and waits for the answer.
inline std::expected<NativeHttpResponse, BridgeError> execute_native_http_request_blocking(
    casement::AppHandle& app, std::shared_ptr<AppState> state, NativeHttpRequest request) {
  auto promise = std::make_shared<std::promise<std::expected<NativeHttpResponse, BridgeError>>>();
  auto future = promise->get_future();
  execute_native_http_request(app, std::move(state), std::move(request),
                              [promise](std::expected<NativeHttpResponse, BridgeError> result) {
                                promise->set_value(std::move(result));
                              });
  return future.get();
}

}  // namespace zorvi::test
