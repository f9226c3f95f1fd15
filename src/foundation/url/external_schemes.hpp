#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace zorvi::url {

// The schemes whose URLs the shell hands to the system's default handler: web, mail and phone
// links. Handing file:, smb: or custom schemes to that handler is a known road to running code.
inline constexpr std::array<std::string_view, 4> external_schemes = {"http", "https", "mailto",
                                                                     "tel"};

// `scheme` as a parsed URL holds it: lower case, without the ":".
inline bool is_external_scheme(std::string_view scheme) {
  return std::find(external_schemes.begin(), external_schemes.end(), scheme) !=
         external_schemes.end();
}

}  // namespace zorvi::url
