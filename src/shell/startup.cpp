/*
 * Builds the runtime's builder and supplies the callbacks given to it: the command dispatcher, the
 * page-load handler, the single-instance handler and the setup step. Setup fills the application's
 * managed state first, then routes deep links, and starts the update check last; a failure to
 * create the state or to wire the links ends it early with the error text. The handlers share one
 * constant copy of the configuration, while the objects that setup creates are reached through the
 * managed state.
 */
#include "shell/startup.hpp"

#include <memory>
#include <utility>

#include "app_updates/updater.hpp"
#include "bridge/app_state.hpp"
#include "bridge/auth_params.hpp"
#include "bridge/pending_sign_in.hpp"
#include "casement/core/builder.hpp"
#include "foundation/log.hpp"
#include "injected/bridge_script.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "plugins/platform_auth/platform_auth.hpp"

namespace zorvi {

void handle_page_load(const url::Url& app_origin, const std::string& bridge_script,
                      casement::Window& window, const std::string& url, casement::LoadEvent event) {
  // Skipping Finished keeps the evaluation at the start of a load; without this the script would
  // be evaluated again once the page is done.
  if (event == casement::LoadEvent::Finished)
    return;
  if (!injected::should_inject_for_url(url, app_origin))
    return;
  if (auto evaluated = window.eval(bridge_script); !evaluated) {
    // A failed evaluation is only logged: the page goes on loading without this copy of the
    // script.
    log::line("[bridge] failed to evaluate page-load bridge script for ", url_text_for_log(url),
              ": ", evaluated.error());
  }
}

namespace {

// Routes the launch links, then every link the deep-link service delivers later. Links reach
// the shell through the service's own callback only: pages can neither see nor forge them.
std::expected<void, std::string> route_links_of(casement::AppHandle& app,
                                                const DeepLinkRouting& routing) {
  casement::DeepLink* deep_link = app.deep_link();
  // Without the service there are no links to route, which counts as success, so setup carries on.
  if (!deep_link)
    return {};
  auto launch = deep_link->launch_urls();
  if (!launch)
    return std::unexpected(launch.error());
  // The outer layer of `launch` tells whether the read failed, the inner one whether there are
  // launch links at all, hence the double dereference.
  if (*launch) {
    if (auto links = parse_deep_links(**launch))
      route_deep_links(app, routing, std::move(*links));
  }
  // This callback outlives the call, so it takes its own copy of `routing`, a local of the setup
  // step. `app` is held by reference and must outlive the service's callback.
  deep_link->on_open_urls([&app, routing](const std::vector<std::string>& urls) {
    if (auto links = parse_deep_links(urls))
      route_deep_links(app, routing, std::move(*links));
  });
  return {};
}

}  // namespace

SignInSettings sign_in_settings(const ShellConfig& config, bool through_browser) {
  return SignInSettings{.api_origin = config.api_origin, .through_browser = through_browser};
}

std::expected<void, std::string> setup_shell(const ShellConfig& config, casement::AppHandle& app,
                                             const std::shared_ptr<MainWindowGuard>& guard) {
  auto state = AppState::create(app_state_config(config), app.app_local_data_dir());
  if (!state)
    return std::unexpected(state.error().message());
  app.state().manage<AppState>(std::move(*state));
  app.state().manage<PendingSignIn>(std::make_shared<PendingSignIn>());
  // Copied from the guard, so users of the managed settings see the same origin and browser choice
  // that the guard holds.
  app.state().manage<SignInSettings>(std::make_shared<SignInSettings>(guard->settings()));
  guard->attach(app);

  DeepLinkRouting routing{
      .app_origin = config.app_origin.origin(),
      .main_window_label = config.main_window_label,
      .close_platform_auth_window = close_platform_auth_window,
  };
  // The sign-in window routes the callbacks its flow ends in with the same routing.
  app.state().manage<DeepLinkRouting>(std::make_shared<DeepLinkRouting>(routing));

  // Launch links are routed inside this call, so the managed state they may need has to be
  // registered before it.
  if (auto wired = route_links_of(app, routing); !wired)
    return wired;
  // Once per launch, after the deep links are wired; it runs on the task pool.
  app_updates::spawn_update_check(app);
  return {};
}

casement::Builder assemble_shell(const ShellConfig& shell_config, const std::string& script,
                                 std::shared_ptr<MainWindowGuard> guard) {
  casement::OpenerOptions opener;
  opener.link_handling = casement::LinkHandling::Enabled;

  // The handlers run after this function has returned, when the caller's `shell_config` may be
  // gone; each captures this shared copy instead.
  auto config = std::make_shared<const ShellConfig>(shell_config);
  casement::Builder builder;
  builder.append_init_script(script)
      .set_dispatcher([config](casement::AppHandle& app, casement::Invocation& invocation) {
        return dispatch_bridge_command(*config, app, invocation);
      })
      .set_page_load_handler([config, script](casement::AppHandle&, casement::Window& window,
                                              const std::string& url, casement::LoadEvent event) {
        handle_page_load(config->app_origin, script, window, url, event);
      })
      .add_single_instance(
          [config](casement::AppHandle& app, std::vector<std::string>, std::string) {
            // A second launch only shows the main window; its other two arguments are ignored, and
            // nothing happens when that window no longer exists.
            if (auto main = app.window(config->main_window_label))
              (void)main->show();
          })
      .add_deep_link()
      .add_dialog()
      .add_plugin(std::string(platform_auth::plugin_name), platform_auth::init)
      .add_opener(opener)
      .add_process()
      .add_updater(std::make_shared<app_updates::ShellUpdater>(shell_updater_settings(*config)))
      .set_setup([config, guard = std::move(guard)](casement::AppHandle& app) {
        return setup_shell(*config, app, guard);
      });
  return builder;
}

}  // namespace zorvi
