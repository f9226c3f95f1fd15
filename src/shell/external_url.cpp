/*
 * Sends a URL to the system's default handler only after it has parsed and its scheme is on the
 * allowed list, and reports a failure at any step as an opener error.
 */
#include "shell/external_url.hpp"

#include <string>

#include "foundation/log.hpp"
#include "foundation/url/external_schemes.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {

std::expected<void, BridgeError> open_external_url(casement::AppHandle& app, std::string_view url) {
  log::line("[bridge] opening external browser for ", log::escaped(url));
  auto parsed = url::Url::parse(url);
  if (!parsed)
    return std::unexpected(BridgeError::opener(ErrorCause(parsed.error().message)));
  const std::string& scheme = parsed->scheme();
  if (!url::is_external_scheme(scheme)) {
    return std::unexpected(
        BridgeError::opener(ErrorCause("the URL scheme \"" + scheme + "\" is not allowed")));
  }
  casement::Opener* opener = app.opener();
  if (!opener)
    return std::unexpected(BridgeError::opener(ErrorCause("no external opener")));
  // The parsed URL's own serialization goes out, not the caller's text, so the opener gets the URL
  // whose scheme was checked.
  if (auto opened = opener->open_url(parsed->href()); !opened)
    return std::unexpected(BridgeError::opener(ErrorCause(opened.error().message)));
  return {};
}

}  // namespace zorvi
