/*
 * Pins what callers see of an error: its kind, its full message and the cause behind it. A table
 * runs through the factory functions, and a second test follows a chain of causes link by link to
 * its end.
 */
#include "bridge/bridge_error.hpp"

#include <gtest/gtest.h>

namespace zorvi {
namespace {

// When exposes_cause is false, source() must return null, though the message may still carry a
// detail such as "bad token".
struct Case {
  BridgeError error;
  BridgeError::Kind kind;
  std::string message;
  bool exposes_cause;
};

TEST(BridgeError, MessagesKindsAndCauses) {
  const ErrorCause cause("boom");
  const std::vector<Case> cases = {
      {BridgeError::invalid_url(cause), BridgeError::Kind::InvalidUrl, "invalid URL: boom", true},
      {BridgeError::invalid_method("bad token"), BridgeError::Kind::InvalidMethod,
       "invalid HTTP method: bad token", false},
      {BridgeError::request(cause), BridgeError::Kind::Request, "request transport failed: boom",
       true},
      {BridgeError::io(cause), BridgeError::Kind::Io, "I/O failed: boom", true},
      {BridgeError::json(cause), BridgeError::Kind::Json, "JSON processing failed: boom", true},
      {BridgeError::base64(cause), BridgeError::Kind::Base64,
       "token payload could not be decoded: boom", true},
      {BridgeError::invalid_header_name(cause), BridgeError::Kind::InvalidHeaderName,
       "invalid request header name: boom", true},
      {BridgeError::invalid_header_value(cause), BridgeError::Kind::InvalidHeaderValue,
       "invalid request header value: boom", true},
      {BridgeError::framework(cause), BridgeError::Kind::Framework,
       "app state path resolution failed: boom", true},
      {BridgeError::opener(cause), BridgeError::Kind::Opener, "failed to open external URL: boom",
       true},
      {BridgeError::request_outside_api_origin(), BridgeError::Kind::RequestOutsideApiOrigin,
       "request is outside the configured API origin", false},
  };
  // Guards the order check below, which depends on having one row for each position.
  ASSERT_EQ(cases.size(), 11u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.message);
    // The row index must equal the numeric value of the kind, so InvalidUrl is 0 and
    // RequestOutsideApiOrigin is 10. Reordering the enum or the table breaks this.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << "variants keep their order";
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    if (c.exposes_cause) {
      ASSERT_NE(c.error.source(), nullptr);
      // The source holds only the bare cause, without the prefix that message() puts before it.
      EXPECT_EQ(c.error.source()->message(), "boom");
    } else {
      EXPECT_EQ(c.error.source(), nullptr);
    }
  }
}

// The outer cause holds a shared pointer to the root, so the walk goes from the error to "could
// not connect", then to "connection refused", then to null.
TEST(BridgeError, CauseChainIsWalkable) {
  auto root = std::make_shared<const ErrorCause>("connection refused");
  BridgeError error = BridgeError::request(ErrorCause("could not connect", root));
  ASSERT_NE(error.source(), nullptr);
  ASSERT_NE(error.source()->source(), nullptr);
  EXPECT_EQ(error.source()->source()->message(), "connection refused");
  EXPECT_EQ(error.source()->source()->source(), nullptr);
}

}  // namespace
}  // namespace zorvi
