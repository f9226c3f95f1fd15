// Prints the bridge script exactly as the development shell injects it, so the page tests can
// run the same text again in frames of their own.
#include <iostream>

#include "injected/bridge_script.hpp"

int main() {
  std::cout << zorvi::injected::bridge_initialization_script();
  return std::cout ? 0 : 1;
}
