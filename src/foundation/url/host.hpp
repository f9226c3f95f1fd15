#pragma once

// The host parser: IPv6 literals, opaque hosts of non-special URLs, and domains (UTS #46
// domain-to-ASCII through ICU, then IPv4 when the domain ends in a number). Results are the
// serialized host.

#include <expected>
#include <string>
#include <string_view>

namespace zorvi::url::detail {

enum class HostKind { Domain, Opaque };

// On failure, a short static message.
std::expected<std::string, const char*> parse_host(std::string_view input, HostKind kind);

}  // namespace zorvi::url::detail
