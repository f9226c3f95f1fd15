#pragma once

// Minisign signatures, checked with libsodium as the minisign tool checks them.

#include <expected>
#include <string_view>

#include "app_updates/error.hpp"

namespace zorvi::app_updates {

// `public_key` is the base64 of a whole minisign public-key file, `signature` the base64 of a
// whole .minisig file (white space around either is ignored). Succeeds when the signature was
// made by that key over exactly `data` (pre-hashed with BLAKE2b-512, or the legacy form over the
// bytes themselves) and its trusted comment carries the key's global signature.
std::expected<void, Error> verify_minisign(std::string_view public_key, std::string_view signature,
                                           std::string_view data);

}  // namespace zorvi::app_updates
