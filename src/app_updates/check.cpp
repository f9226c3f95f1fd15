/*
 * Asks a list of endpoints whether a newer release exists and fetches its package. `create`
 * refuses unusable endpoint lists, `check` turns the first usable manifest into an UpdateRecord,
 * and `download` takes such a record, gathers the body in memory and returns it only once the
 * signature matches. Both requests go through the shared HTTP client, and results are kept in
 * locals, so one call leaves nothing behind for the next.
 */
#include "app_updates/check.hpp"

#include <charconv>

#include "app_updates/minisign.hpp"
#include "foundation/http_grammar.hpp"

namespace zorvi::app_updates {
namespace {

bool is_success(std::uint16_t status) {
  return status >= 200 && status < 300;
}

// The first header with this name decides, whatever its letter case. Its whole value must be a
// number: "120" gives 120, while an empty value, "120 " or one too large for 64 bits gives no
// total.
std::optional<std::uint64_t> content_length(const std::vector<http::Header>& headers) {
  for (const auto& header : headers) {
    // "content-length" has 14 characters, so other lengths are skipped before the name is copied.
    if (header.name.size() != 14)
      continue;
    std::string name = header.name;
    for (char& c : name)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    if (name != "content-length")
      continue;
    std::uint64_t value = 0;
    auto [end, ec] =
        std::from_chars(header.value.data(), header.value.data() + header.value.size(), value);
    // from_chars stops without an error at the first character that is not a digit, so the end has
    // to be compared as well.
    if (ec != std::errc() || end != header.value.data() + header.value.size())
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<UpdateClient, Error> UpdateClient::create(std::shared_ptr<http::Client> client,
                                                        std::vector<url::Url> endpoints,
                                                        std::string public_key,
                                                        std::string current_version) {
  for (const auto& endpoint : endpoints)
    if (endpoint.scheme() != "https")
      return std::unexpected(Error{std::string(insecure_endpoint_error)});
  if (endpoints.empty())
    return std::unexpected(Error{std::string(no_endpoints_error)});
  UpdateClient updater;
  updater.m_client = std::move(client);
  updater.m_endpoints = std::move(endpoints);
  updater.m_public_key = std::move(public_key);
  // Must come before the next line, which moves `current_version` away.
  updater.m_user_agent = "zorvi-updater/" + current_version;
  updater.m_current_version = std::move(current_version);
  return updater;
}

std::expected<std::optional<UpdateRecord>, Error> UpdateClient::check() const {
  auto current = Version::parse(m_current_version);
  if (!current)
    return std::unexpected(current.error());
  const PlatformValues platform = this_platform(current->to_string());

  std::optional<ReleaseManifest> manifest;
  // Holds the latest failure while the loop goes on; it is reported only if no later endpoint
  // delivers a manifest.
  std::optional<Error> error;
  for (const auto& endpoint : m_endpoints) {
    std::string text = substitute_placeholders(endpoint.href(), platform);
    auto target = url::Url::parse(text);
    if (!target) {
      error = Error{target.error().message};
      continue;
    }
    http::Request request{
        .method = "GET",
        .url = target->href(),
        .headers = {{"Accept", "application/json"}, {"User-Agent", m_user_agent}}};
    auto response = m_client->perform(std::move(request));
    if (!response) {
      error = Error{response.error().message};
      continue;
    }
    // Tested before the general success range, which includes 204: its empty body would otherwise
    // be read as a manifest.
    if (response->status == 204)
      return std::nullopt;
    // A failure status leaves `error` as it was. If the sole endpoint answers 500, the caller gets
    // the no-valid-release text.
    if (!is_success(response->status))
      continue;
    auto read = read_manifest(response->body);
    if (!read) {
      error = read.error();
      continue;
    }
    manifest = std::move(*read);
    // Forgets failures of earlier endpoints; otherwise the test after the loop would return one
    // despite the manifest.
    error.reset();
    break;
  }
  if (error)
    return std::unexpected(*error);
  if (!manifest)
    return std::unexpected(Error{std::string(no_valid_release_error)});

  // An equal or older release counts as no update, so 1.4.0 is not offered to 1.4.0. The package
  // is chosen afterwards, so a release we would not install cannot fail for lacking this platform.
  if (compare(manifest->version, *current) != std::strong_ordering::greater)
    return std::nullopt;
  auto package = select_package(*manifest, platform_keys(platform));
  if (!package)
    return std::unexpected(package.error());
  return UpdateRecord{m_current_version, manifest->version.to_string(), manifest->notes,
                      manifest->pub_date, std::move(*package)};
}

std::expected<std::string, Error> UpdateClient::download(const UpdateRecord& record,
                                                         const Progress& progress) const {
  std::string package;
  std::optional<std::uint16_t> failed_status;
  bool cancelled = false;
  http::Request request{
      .method = "GET",
      .url = record.package.url,
      // The signature covers the bytes as stored: no content coding may change them.
      .headers = {{"Accept", "application/octet-stream"},
                  {"Accept-Encoding", "identity"},
                  {"User-Agent", m_user_agent}},
      // A large package on a slow line; the user can cancel.
      .timeout = std::chrono::hours(4)};
  request.on_body_chunk = [&](const http::BodyHead& head, std::string_view chunk) {
    // Comes first so that the body of an error answer is neither collected nor shown as progress.
    if (!is_success(head.status)) {
      failed_status = head.status;
      return false;
    }
    if (progress.keep_going && !progress.keep_going()) {
      cancelled = true;
      return false;
    }
    if (progress.on_chunk)
      progress.on_chunk(chunk.size(), content_length(head.headers));
    package.append(chunk);
    return true;
  };
  // A second way to cancel, since the chunk callback runs only when data arrives.
  request.keep_going = [&] {
    if (progress.keep_going && !progress.keep_going()) {
      cancelled = true;
      return false;
    }
    return true;
  };
  auto response = m_client->perform(std::move(request));
  // Our own reasons for stopping are looked at before the response, so the caller learns the cause
  // and not how the client describes an aborted transfer.
  if (cancelled)
    return std::unexpected(Error{std::string(download_cancelled_error)});
  if (failed_status)
    return std::unexpected(
        Error{"Download request failed with status: " + std::to_string(*failed_status)});
  if (!response)
    return std::unexpected(Error{response.error().message});
  // Catches a failure status without a body, for which the chunk callback never ran.
  if (!is_success(response->status))
    return std::unexpected(
        Error{"Download request failed with status: " + std::to_string(response->status)});
  // Means that the bytes have arrived; the signature check can still refuse them.
  if (progress.on_finished)
    progress.on_finished();
  if (auto verified = verify_minisign(m_public_key, record.package.signature, package); !verified)
    return std::unexpected(verified.error());
  return package;
}

}  // namespace zorvi::app_updates
