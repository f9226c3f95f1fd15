/*
 * Fills a fresh casement::AppConfig on each call. The app origin ties the parts together: the same
 * string is the configured origin, the base of the main window's start page and the pattern of the
 * access rule.
 */
#include "lib/shell_config.hpp"

#include <string>

#include "foundation/build_config.hpp"

namespace zorvi {

casement::AppConfig shell_app_config() {
  const std::string app_origin(build_config::app_base_url);

  casement::AppConfig config;
  config.product_name = std::string(build_config::product_name);
  config.version = std::string(build_config::version);
  config.identifier = std::string(build_config::identifier);
  config.app_origin = app_origin;

  casement::WindowConfig main;
  main.label = std::string(build_config::main_window_label);
  main.title = "Zorvi";
  main.inner_size = {1600, 1200};
  main.centered = true;
  main.resizable = true;
  main.focused = true;
  main.url = app_origin + "/";
  // `main` is moved from here and must not be read afterwards; the access rule below takes the
  // label from build_config again, and the two must match.
  config.windows.push_back(std::move(main));

  // Page-side runtime operations: only the main window, only on app-origin pages.
  config.access_rules.push_back({
      .identifier = "main-capability",
      .windows = {std::string(build_config::main_window_label)},
      .urls = {app_origin, app_origin + "/*"},
      .permissions = {"core:default", "dialog:default", "opener:default", "process:default"},
  });

  config.deep_link_schemes = {"zorvi"};
  config.dev_trusted_ca_file = std::string(build_config::test_ca_file);
  config.dev_server_certificate_file = std::string(build_config::server_cert_file);
  return config;
}

}  // namespace zorvi
