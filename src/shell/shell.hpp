#pragma once

// The shell: built once from its configuration, it owns what its parts share (the native state,
// the pending sign-in, the sign-in settings) and hands each part what it uses. The runtime's
// handlers hold it, so it lives exactly as long as the application.

#include <expected>
#include <memory>
#include <string>

#include "bridge/app_state.hpp"
#include "bridge/pending_sign_in.hpp"
#include "casement/core/app_handle.hpp"
#include "casement/core/builder.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/main_window_navigation.hpp"
#include "shell/shell_config.hpp"
#include "shell/sign_in_window.hpp"

namespace zorvi {

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  // `through_browser`: sign in through the system browser instead of the sign-in window.
  static std::shared_ptr<Shell> create(ShellConfig config, bool through_browser);

  // The runtime builder with the shell's script, handlers and services, in registration order.
  casement::Builder builder(std::string bridge_script);
  // The runtime's configuration, with the main window's navigations decided by this shell.
  // `background`: the main window starts hidden while its page loads (--background).
  casement::AppConfig runtime_config(bool background = false);

  const ShellConfig& config() const { return m_config; }
  // The shared native state; null until the setup step.
  const std::shared_ptr<AppState>& state() const { return m_state; }

  // The setup step: creates the shared state and the parts that use it, routes the launch
  // links, subscribes to later ones and starts the update check. UI thread, once.
  std::expected<void, casement::Error> set_up(casement::AppHandle& app);

  // The runtime's dispatcher; nothing is taken before the setup step.
  bool dispatch(casement::Invocation& invocation);
  // The main window's navigation handler; every navigation goes ahead before the setup step.
  bool allows_main_window_navigation(const casement::Navigation& navigation);
  // A second launch: brings the main window forward (shown and focused), as the person who
  // launched the program again expects; a hidden window comes back too. A second launch with
  // --background (a start at login while already running) leaves the window as it is.
  void second_launch(casement::AppHandle& app, const std::vector<std::string>& argv);
  void show_main_window(casement::AppHandle& app);

  Shell(ShellConfig config, bool through_browser);

 private:
  ShellConfig m_config;
  SignInSettings m_sign_in_settings;
  std::shared_ptr<PendingSignIn> m_pending = std::make_shared<PendingSignIn>();

  // Built by the setup step.
  std::shared_ptr<AppState> m_state;
  std::unique_ptr<SignInWindow> m_sign_in;
  std::unique_ptr<LinkRouter> m_links;
  std::unique_ptr<MainWindowGuard> m_guard;
  std::unique_ptr<CommandDispatcher> m_commands;
};

// At the start of every page load on the app origin, evaluates the bridge script in the page
// (a no-op where the document-start copy already installed it).
void handle_page_load(const url::Url& app_origin, const std::string& bridge_script,
                      casement::Window& window, const std::string& url, casement::LoadEvent event);

// Assembles the shell on the runtime and runs the event loop; returns the process exit code.
int run(int argc, char** argv);

}  // namespace zorvi
