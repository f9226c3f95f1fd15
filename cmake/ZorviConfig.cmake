# Build-time configuration of the shell. Every value is compiled in; the running program
# reads nothing from the environment or a settings file.

set(ZORVI_APP_BASE_URL "https://app.zorvi.example" CACHE STRING "Origin of the hosted web app (https, no path, no trailing slash)")
set(ZORVI_API_BASE_URL "https://api.zorvi.example" CACHE STRING "Origin of the API (https, no path, no trailing slash)")
set(ZORVI_BUNDLE_IDENTIFIER "example.zorvi.desktop" CACHE STRING "Reverse-domain application identifier")
set(ZORVI_VERSION "0.9.4" CACHE STRING "Application version")
set(ZORVI_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 of the Minisign public-key file that verifies update packages")
set(ZORVI_UPDATE_ENDPOINTS "" CACHE STRING "Update-check URLs, separated by newline, ',' or ';'")
set(ZORVI_UPDATE_BASE_URL "" CACHE STRING "Base URL of the update service")

# Stops the configure step unless VALUE is an https origin: scheme, host, optional port, nothing else.
function(zorvi_require_origin name value)
  if(NOT value MATCHES "^https://")
    message(FATAL_ERROR "${name} must use the https scheme, got '${value}'")
  endif()
  if(value MATCHES "/$")
    message(FATAL_ERROR "${name} must not end with a slash, got '${value}'")
  endif()
  if(NOT value MATCHES "^https://[^/?#@ ]+$")
    message(FATAL_ERROR "${name} must be an origin without path, query, fragment or user info, got '${value}'")
  endif()
endfunction()

# Writes a header of constants for one build variant (the release shell, the development shell)
# and a small static library that defines the values declared in src/foundation/build_config.hpp.
#   zorvi_add_build_config(TARGET <name> APP_BASE_URL <url> API_BASE_URL <url> IDENTIFIER <id>
#                          [TEST_CA_FILE <pem>] [SERVER_CERT_FILE <pem>] [VERSION <semver>]
#                          [UPDATE_PUBLIC_KEY <base64>] [UPDATE_ENDPOINTS <urls>]
#                          [UPDATE_BASE_URL <url>])
# VERSION and the update settings default to ZORVI_VERSION and the ZORVI_UPDATE_* cache values.
function(zorvi_add_build_config)
  cmake_parse_arguments(ARG "" "TARGET;APP_BASE_URL;API_BASE_URL;IDENTIFIER;TEST_CA_FILE;SERVER_CERT_FILE;VERSION;UPDATE_PUBLIC_KEY;UPDATE_ENDPOINTS;UPDATE_BASE_URL" "" ${ARGN})
  foreach(name VERSION UPDATE_PUBLIC_KEY UPDATE_ENDPOINTS UPDATE_BASE_URL)
    if(DEFINED ARG_${name})
      set(ZORVI_${name} "${ARG_${name}}")
    endif()
  endforeach()
  zorvi_require_origin(ZORVI_APP_BASE_URL "${ARG_APP_BASE_URL}")
  zorvi_require_origin(ZORVI_API_BASE_URL "${ARG_API_BASE_URL}")
  set(ZORVI_CFG_APP_BASE_URL "${ARG_APP_BASE_URL}")
  set(ZORVI_CFG_API_BASE_URL "${ARG_API_BASE_URL}")
  set(ZORVI_CFG_IDENTIFIER "${ARG_IDENTIFIER}")
  set(ZORVI_CFG_TEST_CA_FILE "${ARG_TEST_CA_FILE}")
  set(ZORVI_CFG_SERVER_CERT_FILE "${ARG_SERVER_CERT_FILE}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET})
  configure_file(${PROJECT_SOURCE_DIR}/config/build_config_values.hpp.in ${dir}/build_config_values.hpp @ONLY)
  add_library(${ARG_TARGET} STATIC ${PROJECT_SOURCE_DIR}/config/build_config.cpp)
  target_include_directories(${ARG_TARGET} PRIVATE ${dir})
  target_link_libraries(${ARG_TARGET} PUBLIC zorvi_foundation)
endfunction()
