/*
 * Connects the runtime's callbacks to one shared object and builds the parts behind them once the
 * runtime is up. The configuration and the builder capture shared pointers to the shell, so a
 * shared_ptr must already own it when they are made. The parts stay null until set_up creates them
 * in dependency order. From then on commands, navigations and links each go to their own part, and
 * the sign-in window and the link router reach each other through callbacks.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <utility>

#include "app_updates/updater.hpp"
#include "bridge/auth_params.hpp"
#include "foundation/log.hpp"
#include "injected/bridge_script.hpp"
#include "plugins/platform_auth/platform_auth.hpp"
#include "shell/command_line.hpp"

namespace zorvi {

void handle_page_load(const url::Url& app_origin, const std::string& bridge_script,
                      casement::Window& window, const std::string& url, casement::LoadEvent event) {
  if (event == casement::LoadEvent::Finished)
    return;
  if (!injected::should_inject_for_url(url, app_origin))
    return;
  // A script that cannot be evaluated is only logged; the page load itself goes on.
  if (auto evaluated = window.eval(bridge_script); !evaluated) {
    log::line("[bridge] failed to evaluate page-load bridge script for ", url_text_for_log(url),
              ": ", evaluated.error().message);
  }
}

std::shared_ptr<Shell> Shell::create(ShellConfig config, bool through_browser) {
  return std::make_shared<Shell>(std::move(config), through_browser);
}

Shell::Shell(ShellConfig config, bool through_browser)
    : m_config(std::move(config)),
      m_sign_in_settings{.api_origin = m_config.api_origin, .through_browser = through_browser} {}

casement::AppConfig Shell::runtime_config(bool background) {
  auto config = shell_app_config(
      m_config, [shell = shared_from_this()](const casement::Navigation& navigation) {
        return shell->allows_main_window_navigation(navigation);
      });
  if (background) {
    for (auto& window : config.windows) {
      if (window.label == m_config.main_window_label)
        window.visibility = casement::Visibility::Hidden;
    }
    log::line("[bridge] --background: the main window starts hidden");
  }
  return config;
}

casement::Builder Shell::builder(std::string bridge_script) {
  casement::OpenerOptions opener;
  opener.link_handling = casement::LinkHandling::Enabled;

  auto shell = shared_from_this();
  casement::Builder builder;
  // The script is used twice: this call reads it before the page-load handler's capture moves it
  // out, because a chained call finishes before the next one's arguments are evaluated. With the
  // two calls swapped, the init script would get a moved-from string.
  builder.append_init_script(bridge_script)
      .set_dispatcher([shell](casement::AppHandle&, casement::Invocation& invocation) {
        return shell->dispatch(invocation);
      })
      .set_page_load_handler([shell, script = std::move(bridge_script)](
                                 casement::AppHandle&, casement::Window& window,
                                 const std::string& url, casement::LoadEvent event) {
        handle_page_load(shell->config().app_origin, script, window, url, event);
      })
      .add_single_instance([shell](casement::AppHandle& app, std::vector<std::string> argv,
                                   std::string) { shell->second_launch(app, argv); })
      .add_deep_link()
      .add_dialog()
      .add_plugin(std::string(platform_auth::plugin_name), platform_auth::init)
      .add_opener(opener)
      .add_process()
      .add_updater(std::make_shared<app_updates::ShellUpdater>(shell_updater_settings(m_config)))
      .set_setup([shell](casement::AppHandle& app) { return shell->set_up(app); });
  return builder;
}

std::expected<void, casement::Error> Shell::set_up(casement::AppHandle& app) {
  auto state = AppState::create(app_state_config(m_config), app.app_local_data_dir());
  if (!state)
    return std::unexpected(
        casement::Error{casement::ErrorKind::Application, state.error().message()});
  m_state = std::move(*state);

  // The window and the router need each other, so each gets a lambda that looks up the other's
  // member only when called. That lets the window be built while m_links is still null.
  m_sign_in = std::make_unique<SignInWindow>(
      app, m_sign_in_settings, m_pending,
      [this](const SignInCallbackLink& link) { m_links->route(link, LinkRoad::SignInWindow); });
  m_links =
      std::make_unique<LinkRouter>(app, *m_state, *m_pending, m_config.app_origin,
                                   m_config.main_window_label, [this] { m_sign_in->close(); });
  // The guard and the dispatcher borrow the sign-in window by reference. The header declares
  // m_sign_in before them, so it is destroyed after them; keep that order.
  m_guard = std::make_unique<MainWindowGuard>(app, *m_sign_in, m_config.app_origin);
  m_commands = std::make_unique<CommandDispatcher>(app, m_config.app_origin, m_state, *m_sign_in);

  // Links reach the shell through the deep-link service's own callback only: pages can neither
  // see nor forge them.
  if (casement::DeepLink* deep_link = app.deep_link()) {
    // There are two layers to unwrap: an error ends the setup, while an empty inner value means
    // there is nothing to route. The router must exist by now, since launch links are routed at
    // once.
    auto launch = deep_link->launch_urls();
    if (!launch)
      return std::unexpected(launch.error());
    if (*launch)
      m_links->route_delivery(**launch);
    deep_link->on_open_urls(
        [this](const std::vector<std::string>& links) { m_links->route_delivery(links); });
  }
  // Once per launch, after the deep links are wired; it runs on the task pool.
  app_updates::spawn_update_check(app);
  return {};
}

bool Shell::dispatch(casement::Invocation& invocation) {
  return m_commands && m_commands->dispatch(invocation);
}

bool Shell::allows_main_window_navigation(const casement::Navigation& navigation) {
  return !m_guard || m_guard->allows(navigation);
}

// The size test also keeps begin() + 1 valid for an empty argv, which counts as a plain launch. A
// program name alone shows the window; a name followed by --background returns early.
void Shell::second_launch(casement::AppHandle& app, const std::vector<std::string>& argv) {
  // The program's own name comes first; only the arguments after it count.
  if (argv.size() > 1 && std::find(argv.begin() + 1, argv.end(), background_option) != argv.end()) {
    log::line("[bridge] a second launch with ", background_option, " leaves the window as it is");
    return;
  }
  show_main_window(app);
}

// Does nothing when no window has the main label, and a failed show or focus is ignored.
void Shell::show_main_window(casement::AppHandle& app) {
  if (auto main = app.window(m_config.main_window_label)) {
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace zorvi
