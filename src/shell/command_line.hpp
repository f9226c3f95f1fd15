#pragma once

// What the shell accepts on its command line: --help, --version, --background, or zorvi: links
// (which the deep-link service delivers to the page). Anything else is refused before the runtime
// starts, so no other argument ever reaches a running instance or the page.

#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi {

enum class LaunchAction { run, show_help, show_version };

// The one option besides --help and --version, accepted alone: the session bus starts the shell
// with it to be activated over D-Bus.
inline constexpr std::string_view gapplication_service_option = "--gapplication-service";

// Starts with the main window hidden while its page loads: what the start-at-login entry runs.
// A second launch with it leaves the running instance's window as it is.
inline constexpr std::string_view background_option = "--background";

struct Launch {
  LaunchAction action = LaunchAction::run;
  std::vector<std::string> links;  // as given, when the action is run
  bool background = false;         // --background was given
};

struct CommandLineError {
  std::string message;  // one line, without the program name
};

// Reads the arguments after the program name. `schemes` are the link schemes the shell
// handles, lower case and without ":". Options take effect in order: the first --help or
// --version decides, and the first argument that is neither an option nor a link of one of
// `schemes` is an error.
std::expected<Launch, CommandLineError> parse_command_line(std::span<const std::string_view> args,
                                                           std::span<const std::string> schemes);

// What the answers name: the product and its version, from the shell's configuration.
struct Product {
  std::string name;
  std::string version;
};

std::string help_text(std::string_view program, const Product& product);
std::string version_text(const Product& product);

// Answers --help, --version and bad arguments on `out` / `err` and returns the exit code;
// nullopt when the shell should start, with the launch in `accepted` when one is given.
std::optional<int> answer_command_line(int argc, const char* const* argv, const Product& product,
                                       std::span<const std::string> schemes, std::FILE* out,
                                       std::FILE* err, Launch* accepted = nullptr);

}  // namespace zorvi
