/*
 * Builds the bridge's errors and the text they show. The factories pair a kind with a cause on the
 * heap, shared and constant, so copies of an error refer to the same one; message() joins it to
 * the kind's prefix, and source() decides whether callers may see it.
 */
#include "bridge/bridge_error.hpp"

namespace zorvi {
namespace {

// Prefixes that are followed by a cause end in ": ", since message() appends the cause with no
// separator of its own. The switch has no default; a value outside the enumerators falls through
// to the empty prefix.
std::string_view prefix(BridgeError::Kind kind) {
  using enum BridgeError::Kind;
  switch (kind) {
    case InvalidUrl:
      return "invalid URL: ";
    case InvalidMethod:
      return "invalid HTTP method: ";
    case Request:
      return "request transport failed: ";
    case Io:
      return "I/O failed: ";
    case Json:
      return "JSON processing failed: ";
    case Base64:
      return "token payload could not be decoded: ";
    case InvalidHeaderName:
      return "invalid request header name: ";
    case InvalidHeaderValue:
      return "invalid request header value: ";
    case Framework:
      return "app state path resolution failed: ";
    case Opener:
      return "failed to open external URL: ";
    case RequestOutsideApiOrigin:
      return "request is outside the configured API origin";
  }
  return "";
}

std::shared_ptr<const ErrorCause> share(ErrorCause cause) {
  return std::make_shared<const ErrorCause>(std::move(cause));
}

}  // namespace

BridgeError BridgeError::invalid_url(ErrorCause c) {
  return {Kind::InvalidUrl, share(std::move(c))};
}
// The text is wrapped as a cause only so that message() can append it: "FOO BAR" gives "invalid
// HTTP method: FOO BAR", while source() still returns null.
BridgeError BridgeError::invalid_method(std::string text) {
  return {Kind::InvalidMethod, share(ErrorCause(std::move(text)))};
}
BridgeError BridgeError::request(ErrorCause c) {
  return {Kind::Request, share(std::move(c))};
}
BridgeError BridgeError::io(ErrorCause c) {
  return {Kind::Io, share(std::move(c))};
}
BridgeError BridgeError::json(ErrorCause c) {
  return {Kind::Json, share(std::move(c))};
}
BridgeError BridgeError::base64(ErrorCause c) {
  return {Kind::Base64, share(std::move(c))};
}
BridgeError BridgeError::invalid_header_name(ErrorCause c) {
  return {Kind::InvalidHeaderName, share(std::move(c))};
}
BridgeError BridgeError::invalid_header_value(ErrorCause c) {
  return {Kind::InvalidHeaderValue, share(std::move(c))};
}
BridgeError BridgeError::framework(ErrorCause c) {
  return {Kind::Framework, share(std::move(c))};
}
BridgeError BridgeError::opener(ErrorCause c) {
  return {Kind::Opener, share(std::move(c))};
}
// With no cause, the prefix alone is the whole message, which is why it has no colon.
BridgeError BridgeError::request_outside_api_origin() {
  return {Kind::RequestOutsideApiOrigin, nullptr};
}

std::string BridgeError::message() const {
  std::string text(prefix(m_kind));
  if (m_cause)
    text += m_cause->message();
  return text;
}

// The pointer is borrowed: it stays valid only while this error or a copy sharing the cause is
// alive.
const ErrorCause* BridgeError::source() const {
  if (m_kind == Kind::InvalidMethod || m_kind == Kind::RequestOutsideApiOrigin)
    return nullptr;
  return m_cause.get();
}

}  // namespace zorvi
