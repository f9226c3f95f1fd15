#pragma once

// The command line a restart starts.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "casement/core/deep_link_schemes.hpp"

namespace casement {

struct RestartCommand {
  // The program to start; none for this process's own executable.
  std::optional<std::string> program;
  // Its arguments, argv[0] first.
  std::vector<std::string> argv;
};

// A restart of the launch `argv`: the same program, or after restart_from the new `executable`,
// with the launch's arguments but its deep links and the bus's activation option. The links were
// routed already; started again they would open their page a second time, or ask about a
// sign-in link once more.
RestartCommand restart_command(std::span<const std::string> argv,
                               const std::optional<std::filesystem::path>& executable,
                               const DeepLinkSchemes& schemes);

}  // namespace casement
