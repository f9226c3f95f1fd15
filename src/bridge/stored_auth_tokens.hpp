#pragma once

#include <string>

namespace zorvi {

// The one token record: the bearer token and its expiry. The store owns and persists it; token
// extraction and sign-in callbacks produce it.
struct StoredAuthTokens {
  std::string access_token;  // "accessToken"
  std::string expires_at;    // "expiresAt", RFC 3339 text as the server sent it
  bool operator==(const StoredAuthTokens&) const = default;
};

}  // namespace zorvi
