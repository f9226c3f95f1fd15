#pragma once

// The shared state's configuration for a proxy under test.

#include <string>
#include <string_view>

#include "bridge/app_state.hpp"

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

}  // namespace zorvi::test
