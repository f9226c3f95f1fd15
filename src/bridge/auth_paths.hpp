#pragma once

// The API's sign-in paths, in one table: the proxy's sign-in hooks, the sign-in window and the
// page script (through its configuration) all read them from here.

#include <array>
#include <string_view>

namespace zorvi::auth_paths {

// Password sign-in as the web app sends it, and the variant for apps that answers the token.
inline constexpr std::string_view sign_in = "/api/v1/auth/sign_in";
inline constexpr std::string_view app_sign_in = "/api/v1/auth/sign_in/app";
inline constexpr std::string_view logout = "/api/v1/auth/logout";
inline constexpr std::string_view me = "/api/v1/auth/me";

// The Google start path; its app variant adds this suffix.
inline constexpr std::string_view google_start = "/api/v1/auth/sign_in/google";
inline constexpr std::string_view app_variant_suffix = "/app";

// An OAuth start is a URL on the API origin whose lower-cased path is none of the plain auth
// endpoints and holds one of the markers.
inline constexpr std::array<std::string_view, 3> plain = {sign_in, logout, me};
inline constexpr std::array<std::string_view, 4> oauth_markers = {"/oauth", "/auth/",
                                                                  "/users/auth/", "/sso/"};

}  // namespace zorvi::auth_paths
