// The process entry: kept out of the zorvi_shell library because it needs a platform backend,
// which unit tests of the library do not link.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_updates/install.hpp"
#include "injected/bridge_script.hpp"
#include "shell/command_line.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

namespace zorvi {

int run(int argc, char** argv) {
  // A build with a broken origin must not run at all.
  auto config = shell_config_from_build();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  const Product product{.name = config->product_name, .version = config->version};
  Launch launch;
  if (auto answered =
          answer_command_line(argc, argv, product, deep_link_schemes(), stdout, stderr, &launch))
    return *answered;
#ifdef ZORVI_SIGN_IN_THROUGH_BROWSER
  constexpr bool through_browser = true;
#else
  constexpr bool through_browser = false;
#endif
  auto shell = Shell::create(std::move(*config), through_browser);
  auto application =
      shell->builder(injected::bridge_initialization_script(bridge_script_config(shell->config())))
          .build(shell->runtime_config(launch.background));
  if (!application) {
    // The runtime's message names the step that failed.
    std::fprintf(stderr, "%s\n", application.error().message.c_str());
    return EXIT_FAILURE;
  }
  return (*application)->run(argc, argv);
}

}  // namespace zorvi

int main(int argc, char** argv) {
  // The administrator side of an update install, started through pkexec by the running shell
  // when its user may not replace the installed bundle. No window and no event loop.
  if (argc >= 2 && argv[1] == zorvi::app_updates::apply_update_argument) {
    auto config = zorvi::shell_config_from_build();
    auto executable = zorvi::app_updates::current_executable();
    if (!config || !executable) {
      std::fprintf(stderr, "%s\n",
                   !config ? config.error().c_str() : executable.error().message.c_str());
      return EXIT_FAILURE;
    }
    return zorvi::app_updates::apply_update_as_admin(
        std::vector<std::string>(argv + 2, argv + argc), config->updates.public_key, *executable);
  }
  return zorvi::run(argc, argv);
}
