#include "casement/core/restart.hpp"

namespace casement {

RestartCommand restart_command(std::span<const std::string> argv,
                               const std::optional<std::filesystem::path>& executable,
                               const DeepLinkSchemes& schemes) {
  if (!executable)
    return {std::nullopt, std::vector<std::string>(argv.begin(), argv.end())};
  RestartCommand command{executable->string(), {executable->string()}};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!schemes.matches(argv[i]))
      command.argv.push_back(argv[i]);
  }
  return command;
}

}  // namespace casement
