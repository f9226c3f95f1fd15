#pragma once

#include <cstdint>
#include <string_view>

namespace zorvi {

// The registered reason phrase of an HTTP status code ("OK", "Not Found", ...), or the empty
// text for a code that has none (for example 599).
std::string_view reason_phrase(std::uint16_t status);

}  // namespace zorvi
