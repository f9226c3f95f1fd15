#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zorvi {

// The underlying failure inside a BridgeError: its own message and, optionally, the error
// that caused it in turn.
class ErrorCause {
 public:
  explicit ErrorCause(std::string message, std::shared_ptr<const ErrorCause> source = nullptr)
      : m_message(std::move(message)), m_source(std::move(source)) {}

  const std::string& message() const { return m_message; }
  const ErrorCause* source() const { return m_source.get(); }

 private:
  std::string m_message;
  std::shared_ptr<const ErrorCause> m_source;
};

// The error of every native bridge operation. The order of the kinds is part of the contract.
class BridgeError {
 public:
  enum class Kind {
    InvalidUrl,
    InvalidMethod,
    Request,
    Io,
    Json,
    Base64,
    InvalidHeaderName,
    InvalidHeaderValue,
    Framework,
    Opener,
    RequestOutsideApiOrigin,
  };

  static BridgeError invalid_url(ErrorCause cause);
  static BridgeError invalid_method(std::string text);
  static BridgeError request(ErrorCause cause);
  static BridgeError io(ErrorCause cause);
  static BridgeError json(ErrorCause cause);
  static BridgeError base64(ErrorCause cause);
  static BridgeError invalid_header_name(ErrorCause cause);
  static BridgeError invalid_header_value(ErrorCause cause);
  static BridgeError framework(ErrorCause cause);
  static BridgeError opener(ErrorCause cause);
  static BridgeError request_outside_api_origin();

  Kind kind() const { return m_kind; }
  // What the page sees: the kind's fixed prefix followed directly by the cause's message.
  std::string message() const;
  // The cause, for the kinds that expose one; null for InvalidMethod and RequestOutsideApiOrigin.
  const ErrorCause* source() const;

 private:
  BridgeError(Kind kind, std::shared_ptr<const ErrorCause> cause)
      : m_kind(kind), m_cause(std::move(cause)) {}

  Kind m_kind;
  std::shared_ptr<const ErrorCause> m_cause;
};

}  // namespace zorvi
