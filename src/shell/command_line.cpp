/*
 * Turns the program's arguments into either a finished answer or a launch to carry out.
 * answer_command_line collects the arguments, has parse_command_line judge them, then prints help,
 * version or an error and returns an exit code, or hands the launch to its caller. Parsing itself
 * prints nothing, so output and exit codes are decided in one place.
 */
#include "shell/command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "casement/core/deep_link_schemes.hpp"
#include "foundation/url/url.hpp"

namespace zorvi {
namespace {

// The conventional exit status of a command-line usage error.
constexpr int usage_error = 2;

// Both tests are needed: the first checks the scheme, the second that the whole argument parses as
// a URL.
bool is_link(std::string_view arg, std::span<const std::string> schemes) {
  return casement::DeepLinkSchemes(schemes).matches(arg) && url::Url::parse(arg).has_value();
}

std::string quoted(std::string_view arg) {
  return "'" + std::string(arg) + "'";
}

}  // namespace

std::expected<Launch, CommandLineError> parse_command_line(std::span<const std::string_view> args,
                                                           std::span<const std::string> schemes) {
  Launch launch;
  for (auto arg : args) {
    // A fresh Launch is returned, so links and --background read earlier are dropped. Order
    // matters: `--help --bad` shows help, while `--bad --help` is an error.
    if (arg == "--help" || arg == "-h")
      return Launch{.action = LaunchAction::show_help};
    if (arg == "--version")
      return Launch{.action = LaunchAction::show_version};
    // How the session bus starts the shell when a launcher or a notification activates it
    // (the installed D-Bus service file); GApplication takes it.
    if (arg == gapplication_service_option && args.size() == 1)
      return launch;
    if (arg == background_option) {
      launch.background = true;
      continue;
    }
    // This must follow the known options. It also refuses a lone `-`, and the session-bus option
    // when other arguments accompany it.
    if (arg.starts_with('-'))
      return std::unexpected(CommandLineError{"unknown option " + quoted(arg)});
    if (!is_link(arg, schemes)) {
      // The message names just the first scheme, even when several are accepted.
      const std::string scheme = schemes.empty() ? std::string("zorvi") : schemes.front();
      return std::unexpected(CommandLineError{quoted(arg) + " is not a " + scheme + ": link"});
    }
    launch.links.emplace_back(arg);
  }
  return launch;
}

std::string help_text(std::string_view program, const Product& about) {
  const std::string name(program);
  const std::string& product = about.name;
  return "Usage: " + name + " [--background] [zorvi:LINK...]\n" + "Opens the " + product +
         " desktop client. A zorvi: link is handed to the app,\n" +
         "in the window that is already open when " + product + " is running.\n\n" +
         "      --background  start with the window hidden (as at login)\n" +
         "  -h, --help        show this help and exit\n" +
         "      --version     show the version and exit\n";
}

std::string version_text(const Product& product) {
  return product.name + " " + product.version + "\n";
}

std::optional<int> answer_command_line(int argc, const char* const* argv, const Product& product,
                                       std::span<const std::string> schemes, std::FILE* out,
                                       std::FILE* err, Launch* accepted) {
  // The directory is cut off for messages: `/usr/bin/zorvi` gives `zorvi`. An empty argument
  // vector or a null first entry falls back to the fixed name.
  const std::string program =
      argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "zorvi";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);

  auto launch = parse_command_line(args, schemes);
  if (!launch) {
    std::fprintf(err, "%s: %s\nTry '%s --help' for what it accepts.\n", program.c_str(),
                 launch.error().message.c_str(), program.c_str());
    return usage_error;
  }
  switch (launch->action) {
    case LaunchAction::show_help:
      std::fputs(help_text(program, product).c_str(), out);
      return EXIT_SUCCESS;
    case LaunchAction::show_version:
      std::fputs(version_text(product).c_str(), out);
      return EXIT_SUCCESS;
    case LaunchAction::run:
      break;
  }
  // `accepted` is written on this path alone; after help, version or an error it keeps its old
  // value.
  if (accepted)
    *accepted = std::move(*launch);
  return std::nullopt;
}

}  // namespace zorvi
