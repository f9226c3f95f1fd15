// Prints the bridge script exactly as the development shell injects it, so the page tests can
// run the same text again in frames of their own.
#include <iostream>

#include "injected/bridge_script.hpp"
#include "shell/shell_config.hpp"

int main() {
  auto config = zorvi::shell_config_from_build();
  if (!config) {
    std::cerr << config.error() << "\n";
    return 1;
  }
  std::cout << zorvi::injected::bridge_initialization_script(zorvi::bridge_script_config(*config));
  return std::cout ? 0 : 1;
}
