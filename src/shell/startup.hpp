#pragma once

#include <expected>
#include <memory>
#include <string>

#include "casement/core/app_handle.hpp"
#include "casement/core/builder.hpp"
#include "shell/shell_config.hpp"
#include "shell/sign_in_window.hpp"

namespace zorvi {

// The runtime builder with the shell's script, handlers and services, in registration order.
// The handlers keep their own copy of the configuration; the setup step attaches the
// application to the main window's guard.
casement::Builder assemble_shell(const ShellConfig& config, const std::string& bridge_script,
                                 std::shared_ptr<MainWindowGuard> guard);

// The sign-in settings of this build: the API origin, and whether sign-in goes through the
// system browser.
SignInSettings sign_in_settings(const ShellConfig& config, bool through_browser);

// Assembles the shell on the runtime and runs the event loop; returns the process exit code.
int run(int argc, char** argv);

// The setup step: creates and registers the shared state and wires the deep-link service.
// Runs once on the UI thread when the event loop is ready.
std::expected<void, std::string> setup_shell(const ShellConfig& config, casement::AppHandle& app,
                                             const std::shared_ptr<MainWindowGuard>& guard);

// At the start of every page load on the app origin, evaluates the bridge script in the page
// (a no-op where the document-start copy already installed it).
void handle_page_load(const url::Url& app_origin, const std::string& bridge_script,
                      casement::Window& window, const std::string& url, casement::LoadEvent event);

}  // namespace zorvi
