/*
 * Wires the shell's parts to the runtime. assemble_shell registers the bridge script, command
 * dispatcher, plugins and callbacks on a builder; setup_shell prepares the application state, and
 * handle_page_load evaluates the script during page loads. Setup failures go back as text, while a
 * failed script evaluation is only logged.
 */
#include "lib/startup.hpp"

#include <utility>

#include "bridge/app_state.hpp"
#include "casement/core/builder.hpp"
#include "foundation/build_config.hpp"
#include "foundation/log.hpp"
#include "injected/bridge_script.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"
#include "plugins/platform_auth/platform_auth.hpp"

namespace zorvi {

void handle_page_load(const std::string& bridge_script, casement::Window& window,
                      const std::string& url, casement::LoadEvent event) {
  // Any event but Finished goes on, so the script is not evaluated again once the load has ended.
  if (event == casement::LoadEvent::Finished)
    return;
  if (!injected::should_inject_for_url(url))
    return;
  if (auto evaluated = window.eval(bridge_script); !evaluated) {
    log::line("[bridge] failed to evaluate page-load bridge script for ", url, ": ",
              evaluated.error());
  }
}

std::expected<void, std::string> setup_shell(casement::AppHandle& app) {
  auto state = AppState::create(build_config::version, app.app_local_data_dir());
  if (!state)
    return std::unexpected(state.error().message());
  // The state is handed over before the links are queried, so when that query fails the error is
  // returned with the state already managed.
  app.state().manage<AppState>(std::move(*state));

  // Launch links are queried now so that a broken deep-link service stops start-up; routing
  // them into the main window belongs to the deep-link router.
  if (casement::DeepLink* deep_link = app.deep_link()) {
    if (auto launch = deep_link->launch_urls(); !launch)
      return std::unexpected(launch.error());
  }
  return {};
}

casement::Builder assemble_shell(const std::string& script) {
  casement::OpenerOptions opener;
  opener.link_handling = casement::LinkHandling::Enabled;

  casement::Builder builder;
  // The page-load lambda keeps its own copy of the script, since it can run after the caller's
  // string is gone.
  builder.append_init_script(script)
      .set_dispatcher(dispatch_bridge_command)
      .set_page_load_handler(
          [script](casement::AppHandle&, casement::Window& window, const std::string& url,
                   casement::LoadEvent event) { handle_page_load(script, window, url, event); })
      .add_single_instance([](casement::AppHandle& app, std::vector<std::string>, std::string) {
        // The second launch's arguments are not read here.
        if (auto main = app.window(build_config::main_window_label))
          (void)main->show();
      })
      .add_deep_link()
      .add_dialog()
      .add_plugin(std::string(platform_auth::plugin_name), platform_auth::init)
      .add_opener(opener)
      .add_process()
      .add_updater()
      .set_setup(setup_shell);
  return builder;
}

}  // namespace zorvi
