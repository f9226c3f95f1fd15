#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_error.hpp"
#include "bridge/stored_auth_tokens.hpp"

namespace zorvi {

// What the page may know about the stored token.
struct AuthStoreStatus {
  bool has_token = false;
  bool has_valid_token = false;
  std::optional<std::string> expires_at;
  // {"hasToken":…,"hasValidToken":…,"expiresAt":…} in that key order.
  std::string to_json_text() const;
};

// Keeps at most one token record, persisted in "auth-store.json" in the data directory.
class AuthStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the directory, restores the record from the file when possible.
  static std::expected<std::unique_ptr<AuthStore>, BridgeError> open(std::filesystem::path data_dir,
                                                                     Clock clock = nullptr);

  std::expected<std::optional<std::string>, BridgeError> token_for_request();
  std::expected<void, BridgeError> store(StoredAuthTokens tokens);
  std::expected<bool, BridgeError> extract_and_store_from_json(nlohmann::json& value);
  std::expected<void, BridgeError> clear();
  AuthStoreStatus status() const;

  const std::filesystem::path& file_path() const { return m_file_path; }

 private:
  AuthStore(std::filesystem::path file_path, std::optional<StoredAuthTokens> record, Clock clock);

  std::filesystem::path m_file_path;
  Clock m_clock;
  // Guards m_record and the files: store and clear hold it for their whole run, readers only
  // while they copy the record.
  mutable std::mutex m_mutex;
  std::optional<StoredAuthTokens> m_record;
};

}  // namespace zorvi
