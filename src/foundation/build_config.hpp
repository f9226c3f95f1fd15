#pragma once

#include <string_view>

// Values fixed when the shell is built. Each executable links exactly one
// zorvi_config_<variant> library that defines them (see config/CMakeLists.txt).
namespace zorvi::build_config {

extern const std::string_view app_base_url;  // https origin, no trailing slash
extern const std::string_view api_base_url;  // https origin, no trailing slash
extern const std::string_view identifier;    // reverse-domain application identifier
extern const std::string_view version;       // semantic version, for example 0.9.4
extern const std::string_view update_public_key;
extern const std::string_view update_endpoints;
extern const std::string_view update_base_url;
// Development builds only: a PEM CA that is trusted on top of the system roots, and the
// development server's certificate. Both are empty in the release build.
extern const std::string_view test_ca_file;
extern const std::string_view server_cert_file;

inline constexpr std::string_view product_name = "Zorvi";
inline constexpr std::string_view auth_callback_path = "/auth/callback";
inline constexpr std::string_view main_window_label = "main";

}  // namespace zorvi::build_config
