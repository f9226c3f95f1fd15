#include "casement/core/restart.hpp"

namespace casement {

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
    if (!schemes.matches(argv[i]))
      command.argv.push_back(argv[i]);
  }
  return command;
}

}  // namespace casement
