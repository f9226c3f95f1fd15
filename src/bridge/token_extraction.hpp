#pragma once

// Finding a bearer token and its expiry inside a sign-in answer, removing them from it, and
// judging an expiry. Pure logic: no state, no I/O, no logging.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/stored_auth_tokens.hpp"

namespace zorvi {

// Spellings of the token, highest priority first.
inline constexpr std::array<std::string_view, 5> access_token_keys = {
    "accessToken", "access_token", "token", "authToken", "bearerToken"};

// Spellings of the expiry, highest priority first.
inline constexpr std::array<std::string_view, 6> expiry_keys = {
    "expiresAt",      "expires_at",      "accessTokenExpiresAt", "access_token_expires_at",
    "tokenExpiresAt", "token_expires_at"};

// Everything removed from the object that held a token pair. Refresh tokens are never kept,
// only removed.
inline constexpr std::array<std::string_view, 15> stripped_token_keys = {"refreshToken",
                                                                         "refresh_token",
                                                                         "refreshTokenExpiresAt",
                                                                         "refresh_token_expires_at",
                                                                         "accessToken",
                                                                         "access_token",
                                                                         "token",
                                                                         "authToken",
                                                                         "bearerToken",
                                                                         "expiresAt",
                                                                         "expires_at",
                                                                         "accessTokenExpiresAt",
                                                                         "access_token_expires_at",
                                                                         "tokenExpiresAt",
                                                                         "token_expires_at"};

// The first key of `keys` whose value in `object` is a JSON string, with a copy of that string.
// Members of other types are passed over. Not an object: nothing.
std::optional<std::pair<std::string, std::string>> find_string_key(
    const nlohmann::json& object, std::span<const std::string_view> keys);

// Depth-first search, each object before its members, for an object holding both a token and
// an expiry string. When found, the token material is removed from that object (and an
// enclosing member emptied by the removal is removed too) and the pair is returned. The value
// is changed only when a pair is returned.
std::optional<StoredAuthTokens> extract_tokens_from_value(nlohmann::json& value);

// True when `expires_at` is an RFC 3339 date-time more than 30 seconds after `now`.
bool is_token_expiry_valid(std::string_view expires_at, std::chrono::system_clock::time_point now);
// The same against the system clock.
bool is_token_expiry_valid(std::string_view expires_at);

// The JSON reader's error text without the excerpt of the input that nlohmann appends ("last
// read: …"), which can hold part of a token.
std::string redacted_json_error(const nlohmann::json::exception& error);

}  // namespace zorvi
