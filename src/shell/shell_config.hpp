#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app_updates/updater.hpp"
#include "bridge/app_state.hpp"
#include "casement/core/config.hpp"
#include "foundation/url/url.hpp"
#include "injected/bridge_script.hpp"

namespace zorvi {

// The update service as the build names it; the updater reads nothing else.
struct UpdateSettings {
  std::string public_key;  // Base64 of the Minisign public-key file
  std::string endpoints;   // update-check URLs, separated by newline, ',' or ';'
  std::string base_url;
};

// The shell's configuration, assembled once at start-up and handed to each module that needs a
// part of it.
struct ShellConfig {
  std::string product_name;
  std::string identifier;  // reverse-domain application identifier
  std::string version;
  url::Url app_origin;
  url::Url api_origin;
  std::string auth_callback_path;
  std::string main_window_label;
  UpdateSettings updates;
  // Development builds only: a CA trusted on top of the system roots and the development
  // server's certificate. Both empty in the release build.
  std::string test_ca_file;
  std::string server_cert_file;
};

// The constants compiled into this build; the only place that reads them (start-up hands the
// command line its part). Fails with "invalid ZORVI_APP_BASE_URL" (or "invalid
// ZORVI_API_BASE_URL") when an origin does not parse or is not written the way the URL parser
// serializes it.
std::expected<ShellConfig, std::string> shell_config_from_build();

// The URL schemes the shell opens as deep links.
std::vector<std::string> deep_link_schemes();

// The runtime's configuration: identity, the main window, the page-side access rule and the
// settings handed to the services. `main_navigation` decides the main window's navigations.
casement::AppConfig shell_app_config(const ShellConfig& config,
                                     casement::NavigationHandler main_navigation = {});

// The parts the bridge's shared state and the page script receive.
AppState::Config app_state_config(const ShellConfig& config);
injected::BridgeScriptConfig bridge_script_config(const ShellConfig& config);

// What the updater needs: the compiled-in update settings, the version, the development CA and
// the running executable.
app_updates::UpdaterSettings shell_updater_settings(const ShellConfig& config);

}  // namespace zorvi
