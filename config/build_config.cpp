/*
 * Gives the ZORVI_CFG_ macros typed names, so that code using these values depends on string views
 * and not on macros.
 */
#include "foundation/build_config.hpp"

#include "build_config_values.hpp"

namespace zorvi::build_config {

// A namespace-scope const has internal linkage unless declared extern beforehand.
const std::string_view app_base_url = ZORVI_CFG_APP_BASE_URL;
const std::string_view api_base_url = ZORVI_CFG_API_BASE_URL;
const std::string_view identifier = ZORVI_CFG_IDENTIFIER;
const std::string_view version = ZORVI_CFG_VERSION;
const std::string_view update_public_key = ZORVI_CFG_UPDATE_PUBLIC_KEY;
const std::string_view update_endpoints = ZORVI_CFG_UPDATE_ENDPOINTS;
const std::string_view update_base_url = ZORVI_CFG_UPDATE_BASE_URL;
const std::string_view test_ca_file = ZORVI_CFG_TEST_CA_FILE;
const std::string_view server_cert_file = ZORVI_CFG_SERVER_CERT_FILE;

}  // namespace zorvi::build_config
