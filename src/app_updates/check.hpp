#pragma once

// The update check and the package download against the update service, on the shell's HTTP
// engine. Both block the calling worker thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_updates/error.hpp"
#include "app_updates/manifest.hpp"
#include "app_updates/platform.hpp"
#include "foundation/http/client.hpp"
#include "foundation/url/url.hpp"

namespace zorvi::app_updates {

inline constexpr std::string_view insecure_endpoint_error =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view no_endpoints_error = "Updater does not have any endpoints set.";
inline constexpr std::string_view no_valid_release_error =
    "Could not fetch a valid release JSON from the remote";

// What a successful check reports.
struct UpdateRecord {
  std::string current_version;
  std::string version;  // normalised
  std::string notes;
  std::optional<std::string> pub_date;
  PackageRef package;
};

// Everything the check and the download need, checked by `create`.
class UpdateClient {
 public:
  // Fails when an endpoint is not https, or when there is none.
  static std::expected<UpdateClient, Error> create(std::shared_ptr<http::Client> client,
                                                   std::vector<url::Url> endpoints,
                                                   std::string public_key,
                                                   std::string current_version);

  // Asks each endpoint in turn: a 204 answer ends the check with no update, a valid manifest
  // ends it with the release when that is newer than ours; an invalid manifest or a transport
  // failure is remembered and the next endpoint asked.
  std::expected<std::optional<UpdateRecord>, Error> check() const;

  struct Progress {
    // Called for each received piece: its length and the announced total, if any.
    std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    std::function<void()> on_finished;
    // Polled while the download runs; false stops it.
    std::function<bool()> keep_going;
  };

  // Downloads the record's package and verifies its signature over the complete bytes.
  std::expected<std::string, Error> download(const UpdateRecord& record,
                                             const Progress& progress) const;

  // Sent with every request: the updater and this program's version.
  const std::string& user_agent() const { return m_user_agent; }
  const std::string& public_key() const { return m_public_key; }

 private:
  std::shared_ptr<http::Client> m_client;
  std::vector<url::Url> m_endpoints;
  std::string m_public_key;
  std::string m_current_version;
  std::string m_user_agent;
};

inline constexpr std::string_view download_cancelled_error = "The download was cancelled";

}  // namespace zorvi::app_updates
