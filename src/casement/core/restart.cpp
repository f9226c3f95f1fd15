#include "casement/core/restart.hpp"

#include <string_view>

namespace casement {

namespace {

// The session bus starts a D-Bus activated launch with this GLib option and then calls it to
// open a window. Nobody calls a restarted process, so with the option it would wait unseen and
// end; without it, it is an ordinary launch that opens its window.
constexpr std::string_view bus_service_option = "--gapplication-service";

}  // namespace

RestartCommand restart_command(std::span<const std::string> argv,
                               const std::optional<std::filesystem::path>& executable,
                               const DeepLinkSchemes& schemes) {
  RestartCommand command;
  if (executable) {
    command.program = executable->string();
    command.argv.push_back(*command.program);
  } else if (!argv.empty()) {
    command.argv.push_back(argv.front());
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!schemes.matches(argv[i]) && argv[i] != bus_service_option)
      command.argv.push_back(argv[i]);
  }
  return command;
}

}  // namespace casement
