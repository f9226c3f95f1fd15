#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/auth_store.hpp"
#include "bridge/bridge_error.hpp"

namespace zorvi::http {
class Client;
}

namespace zorvi {

// The one shared native state: the token store and the HTTP client of every proxied request.
struct AppState {
  // Builds the shared state in the documented order: client, data directory, token file,
  // restore. `data_dir` is the application's local data directory as the runtime resolved it,
  // or the runtime's error text. (The standard name `new` is a C++ keyword.)
  static std::expected<std::shared_ptr<AppState>, BridgeError> create(
      std::string_view version, std::expected<std::filesystem::path, std::string> data_dir);

  std::unique_ptr<AuthStore> auth_store;
  std::shared_ptr<http::Client> http_client;
};

}  // namespace zorvi
