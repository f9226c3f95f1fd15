/*
 * Turns the constants compiled into the build into one ShellConfig, then derives from it the
 * settings for the runtime, the native state, the page script and the updater. The two origins are
 * parsed first, and a bad one ends the assembly with an error, so the deriving functions have no
 * error result of their own. The test CA path has a second role: when it is not empty it marks a
 * development build, which turns on the test hooks, the developer tools and the web-process module
 * directory.
 */
#include "shell/shell_config.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "app_updates/install.hpp"
#include "bridge/auth_paths.hpp"
#include "bridge/deep_link_mapping.hpp"
#include "foundation/build_config.hpp"
#include "foundation/log.hpp"

namespace zorvi {

namespace {

// The text must be an origin exactly as the URL parser serializes it, so that every module that
// compares or prints it sees the same value.
std::expected<url::Url, std::string> parse_origin(std::string_view text, std::string_view name) {
  auto parsed = url::Url::parse(text);
  // Comparing with origin() refuses more than unparsable text: an origin with "/" after it parses,
  // but the serialized origin has no trailing slash, so the two differ.
  if (!parsed || parsed->origin() != text)
    return std::unexpected("invalid " + std::string(name));
  return std::move(*parsed);
}

}  // namespace

std::expected<ShellConfig, std::string> shell_config_from_build() {
  ShellConfig config;
  auto app_origin = parse_origin(build_config::app_base_url, "ZORVI_APP_BASE_URL");
  if (!app_origin)
    return std::unexpected(app_origin.error());
  config.app_origin = std::move(*app_origin);
  auto api_origin = parse_origin(build_config::api_base_url, "ZORVI_API_BASE_URL");
  if (!api_origin)
    return std::unexpected(api_origin.error());
  config.api_origin = std::move(*api_origin);
  config.product_name = std::string(build_config::product_name);
  config.identifier = std::string(build_config::identifier);
  config.version = std::string(build_config::version);
  config.auth_callback_path = std::string(build_config::auth_callback_path);
  config.main_window_label = std::string(build_config::main_window_label);
  config.updates = {
      .public_key = std::string(build_config::update_public_key),
      .endpoints = std::string(build_config::update_endpoints),
      .base_url = std::string(build_config::update_base_url),
  };
  config.test_ca_file = std::string(build_config::test_ca_file);
  config.server_cert_file = std::string(build_config::server_cert_file);
  return config;
}

// The command line and the runtime configuration both take their schemes from here, so the two
// agree on which links belong to the shell.
std::vector<std::string> deep_link_schemes() {
  return {std::string(deep_link_scheme)};
}

casement::AppConfig shell_app_config(const ShellConfig& shell,
                                     casement::NavigationHandler main_navigation) {
  // The serialized origin ends without a slash, so the start URL and the access rule's page
  // pattern add their own.
  const std::string app_origin = shell.app_origin.origin();

  casement::AppConfig config;
  config.product_name = shell.product_name;
  config.version = shell.version;
  config.identifier = shell.identifier;
  // When the running executable cannot be determined, an empty path is classified instead, so the
  // failed lookup does not stop the start-up here.
  config.bundle_type = std::string(app_updates::installation_kind(
      app_updates::current_executable().value_or(std::filesystem::path())));
  config.app_origin = shell.app_origin;

  casement::WindowConfig main;
  main.label = shell.main_window_label;
  main.title = "Zorvi";
  main.inner_size = {1600, 1200};
  main.centered = true;
  main.resizable = true;
  main.focused = true;
  main.url = app_origin + "/";
  main.on_navigation = std::move(main_navigation);
  main.desktop_client = true;
  // This is the only window configured here. Shell::runtime_config later finds it by its label to
  // hide it for a background start, and the access rule below names the same label.
  config.windows.push_back(std::move(main));

  // Page-side runtime operations: only the main window, only on app-origin pages.
  config.access_rules.push_back({
      .identifier = "main-capability",
      .windows = {shell.main_window_label},
      .urls = {app_origin, app_origin + "/*"},
      .permissions = {"core:default", "dialog:default", "opener:default", "process:default",
                      "notification:default", "badge:default", "permissions:default",
                      "updater:default", "background:default"},
  });

  config.client_texts = {
      .app_name = "Zorvi",
      .unreachable = "Zorvi cannot reach the service",
      .could_not_connect = "Zorvi could not connect to",
      .could_not_connect_securely = "Zorvi could not connect securely to",
      .waits_for_valid_certificate =
          "Zorvi will not connect until the server presents a valid certificate.",
      .retries_in_a_moment = "Zorvi will try again by itself in a moment.",
      .retries_when_back = "Zorvi will try again by itself when the connection is back.",
      .crashed = "Zorvi stopped unexpectedly",
      .crash_detail = "The page stopped working twice in a short time. Your sign-in is kept.",
      .not_responding = "Zorvi is not responding",
      .not_responding_detail =
          "The page is busy and does not answer. You can wait for it, or "
          "reload it; your sign-in is kept.",
      .wait = "Wait",
      .reload = "Reload",
      .download_failed = "Zorvi could not save the download",
      .disk_full = "There is not enough space on the disk.",
  };
  config.deep_link_schemes = deep_link_schemes();
  config.dev_trusted_ca_file = shell.test_ca_file;
  config.dev_server_certificate_file = shell.server_cert_file;
  // Development builds only (they alone carry a test CA): tests of the real shell may answer its
  // message dialogs with button labels, separated by ",", in ZORVI_DEV_DIALOG_ANSWERS.
  if (!shell.test_ca_file.empty()) {
    if (const char* answers = std::getenv("ZORVI_DEV_DIALOG_ANSWERS")) {
      std::string_view rest = answers;
      // Each pass takes the text up to the next comma. "Yes,No" has its comma at 3, so "Yes" is
      // added and "No" remains; that has no comma, so it is added whole and the loop ends.
      // "Yes,,No" gives an empty label in the middle, while a trailing comma adds nothing.
      while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        config.dev_dialog_answers.emplace_back(rest.substr(0, comma));
        // The npos case must stay apart: npos + 1 wraps to 0, so substr would return the same text
        // again and the loop would not end.
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      }
    }
  }
  // Development builds only: ZORVI_DEV_PRETEND_TRAY_ICON=1 lets tests of the real shell close
  // to the background before the page shows a tray icon. A release build refuses it.
  if (const char* pretend = std::getenv("ZORVI_DEV_PRETEND_TRAY_ICON");
      pretend && std::string_view(pretend) == "1") {
    if (shell.test_ca_file.empty()) {
      log::line("[bridge] ZORVI_DEV_PRETEND_TRAY_ICON is refused: development builds only");
    } else {
      config.dev_pretend_tray_icon = true;
    }
  }
  // Only the development build trusts a test CA; it alone gets the web inspector too.
  config.developer_tools = !shell.test_ca_file.empty();
  // Development builds run from the build tree, where their web-process module was built.
  if (!shell.test_ca_file.empty())
    config.web_process_module_dir = ZORVI_WEB_PROCESS_BUILD_DIR;
  return config;
}

// The test CA goes to the native state, the updater and the runtime alike, so all three are given
// the same extra root; an empty path means there is none.
AppState::Config app_state_config(const ShellConfig& config) {
  return {
      .version = config.version,
      .app_origin = config.app_origin,
      .api_origin = config.api_origin,
      .main_window_label = config.main_window_label,
      .extra_ca_file = config.test_ca_file,
  };
}

// The script gets the origins as serialized text rather than as parsed URLs, and the path lists
// are copied out of the shared auth_paths tables.
injected::BridgeScriptConfig bridge_script_config(const ShellConfig& config) {
  return {
      .api_base_url = config.api_origin.origin(),
      .app_base_url = config.app_origin.origin(),
      .auth_callback_path = config.auth_callback_path,
      .oauth_plain_paths = {auth_paths::plain.begin(), auth_paths::plain.end()},
      .oauth_path_markers = {auth_paths::oauth_markers.begin(), auth_paths::oauth_markers.end()},
  };
}

app_updates::UpdaterSettings shell_updater_settings(const ShellConfig& config) {
  // As with the bundle type, a failed lookup becomes an empty path, so the updater settings can be
  // built even when the executable is unknown.
  auto executable = app_updates::current_executable();
  return {.public_key = config.updates.public_key,
          .endpoints = config.updates.endpoints,
          .base_url = config.updates.base_url,
          .current_version = config.version,
          .extra_ca_file = config.test_ca_file,
          .executable = executable.value_or(std::filesystem::path())};
}

}  // namespace zorvi
