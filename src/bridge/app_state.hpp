#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/auth_store.hpp"
#include "bridge/bridge_error.hpp"
#include "casement/core/error.hpp"
#include "foundation/url/url.hpp"

namespace zorvi::http {
class Client;
}

namespace zorvi {

// The one shared native state: the token store and the HTTP client of every proxied request.
struct AppState {
  // The part of the shell's configuration that the bridge works with, set once at start-up.
  struct Config {
    std::string version;            // sent in the User-Agent
    url::Url app_origin;            // the default Origin header of proxied requests
    url::Url api_origin;            // the only origin the proxy contacts
    std::string main_window_label;  // the window whose page hears of sign-in changes
    std::string extra_ca_file;      // trusted on top of the system roots; empty for none
  };

  // Builds the shared state in the documented order: client, data directory, token file,
  // restore. `data_dir` is the application's local data directory as the runtime resolved it,
  // or the runtime's error. (The standard name `new` is a C++ keyword.)
  static std::expected<std::shared_ptr<AppState>, BridgeError> create(
      Config config, std::expected<std::filesystem::path, casement::Error> data_dir);

  Config config;
  std::unique_ptr<AuthStore> auth_store;
  std::shared_ptr<http::Client> http_client;
};

}  // namespace zorvi
