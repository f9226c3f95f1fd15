#include "bridge/app_state.hpp"

#include "foundation/http/client.hpp"

namespace zorvi {

std::expected<std::shared_ptr<AppState>, BridgeError> AppState::create(
    Config config, std::expected<std::filesystem::path, casement::Error> data_dir) {
  http::ClientOptions options;
  options.user_agent = "ZorviDesktopWrapper/" + config.version;
  // Empty in release builds: the system roots alone.
  options.extra_ca_file = config.extra_ca_file;
  auto client = http::Client::create(std::move(options));
  if (!client)
    return std::unexpected(BridgeError::request(ErrorCause(client.error().message)));

  if (!data_dir)
    return std::unexpected(BridgeError::framework(ErrorCause(data_dir.error().message)));

  // Creates the directory, then restores the token file when it holds a valid record.
  auto store = AuthStore::open(*data_dir);
  if (!store)
    return std::unexpected(store.error());

  auto state = std::make_shared<AppState>();
  state->config = std::move(config);
  state->auth_store = std::move(*store);
  state->http_client = std::move(*client);
  return state;
}

}  // namespace zorvi
