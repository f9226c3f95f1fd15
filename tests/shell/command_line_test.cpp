// The shell's command line: what starts the shell, what is answered at once, what is refused.

#include "shell/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/build_config.hpp"

namespace zorvi {
namespace {

// Schemes are given without the colon, but a link needs it: "ZORVI:settings" is accepted, while
// "zorvi" alone is refused.
const std::vector<std::string> schemes = {"zorvi"};
// The product as the development build names it.
const Product product{.name = std::string(build_config::product_name),
                      .version = std::string(build_config::version)};

// One command line and its expected result. When `error` is set, `action` and `links` are not
// compared, so their values in those rows are fillers.
struct ParseCase {
  const char* name;
  // The arguments after the program name, unlike `argv` in AnswerCase, which starts with it.
  std::vector<std::string_view> args;
  LaunchAction action;
  std::vector<std::string> links;
  std::string error;  // non-empty: the parse fails with this message
};

// Arguments are judged from left to right, and the first one that settles the matter wins: --help
// before --bogus shows the help, --bogus before --help is refused. A bad argument after a good
// link fails the whole parse, so the link is not returned either. --gapplication-service is
// accepted alone, but with a link after it it is refused as unknown.
TEST(CommandLine, ParsesInOrder) {
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, LaunchAction::run, {}, ""},
      {"one link", {"zorvi://open/item?id=7"}, LaunchAction::run, {"zorvi://open/item?id=7"}, ""},
      {"scheme in any case", {"ZORVI:settings"}, LaunchAction::run, {"ZORVI:settings"}, ""},
      {"several links",
       {"zorvi://a", "zorvi://b"},
       LaunchAction::run,
       {"zorvi://a", "zorvi://b"},
       ""},
      {"help", {"--help"}, LaunchAction::show_help, {}, ""},
      {"short help", {"-h"}, LaunchAction::show_help, {}, ""},
      {"version", {"--version"}, LaunchAction::show_version, {}, ""},
      {"version after a link", {"zorvi://a", "--version"}, LaunchAction::show_version, {}, ""},
      {"first of help and version", {"--help", "--version"}, LaunchAction::show_help, {}, ""},
      {"help before an unknown option", {"--help", "--bogus"}, LaunchAction::show_help, {}, ""},
      {"unknown option", {"--bogus"}, LaunchAction::run, {}, "unknown option '--bogus'"},
      {"unknown option before help",
       {"--bogus", "--help"},
       LaunchAction::run,
       {},
       "unknown option '--bogus'"},
      {"option with a value",
       {"--version=2"},
       LaunchAction::run,
       {},
       "unknown option '--version=2'"},
      {"lone dash", {"-"}, LaunchAction::run, {}, "unknown option '-'"},
      {"started by the session bus", {"--gapplication-service"}, LaunchAction::run, {}, ""},
      {"service option with a link",
       {"--gapplication-service", "zorvi://a"},
       LaunchAction::run,
       {},
       "unknown option '--gapplication-service'"},
      {"web link",
       {"https://app.zorvi.example/"},
       LaunchAction::run,
       {},
       "'https://app.zorvi.example/' is not a zorvi: link"},
      {"file path",
       {"/tmp/notes.txt"},
       LaunchAction::run,
       {},
       "'/tmp/notes.txt' is not a zorvi: link"},
      {"scheme name without a colon",
       {"zorvi"},
       LaunchAction::run,
       {},
       "'zorvi' is not a zorvi: link"},
      {"scheme as a prefix",
       {"zorvix://a"},
       LaunchAction::run,
       {},
       "'zorvix://a' is not a zorvi: link"},
      {"empty argument", {""}, LaunchAction::run, {}, "'' is not a zorvi: link"},
      {"bad argument after a link",
       {"zorvi://a", "mailto:a@b.example"},
       LaunchAction::run,
       {},
       "'mailto:a@b.example' is not a zorvi: link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launch = parse_command_line(c.args, schemes);
    if (!c.error.empty()) {
      ASSERT_FALSE(launch.has_value());
      EXPECT_EQ(launch.error().message, c.error);
      // A failed parse holds no launch, so the checks below must be skipped.
      continue;
    }
    // The message is evaluated only when the assertion fails, which is when there is an error to
    // read.
    ASSERT_TRUE(launch.has_value()) << launch.error().message;
    EXPECT_EQ(launch->action, c.action);
    EXPECT_EQ(launch->links, c.links);
  }
}

// The option may stand before or after a link. It sets its own flag and leaves the action at `run`
// and the links as they were given.
TEST(CommandLine, BackgroundStartsHidden) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    bool background;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"alone", {"--background"}, true, {}},
      {"with a link", {"--background", "zorvi://a"}, true, {"zorvi://a"}},
      {"after a link", {"zorvi://a", "--background"}, true, {"zorvi://a"}},
      {"not given", {"zorvi://a"}, false, {"zorvi://a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launch = parse_command_line(c.args, schemes);
    ASSERT_TRUE(launch.has_value()) << launch.error().message;
    EXPECT_EQ(launch->action, LaunchAction::run);
    EXPECT_EQ(launch->background, c.background);
    EXPECT_EQ(launch->links, c.links);
  }
  // Misspelt, it is refused like any unknown option; help still wins.
  auto misspelt = parse_command_line(std::vector<std::string_view>{"--backgroun"}, schemes);
  ASSERT_FALSE(misspelt.has_value());
  EXPECT_EQ(misspelt.error().message, "unknown option '--backgroun'");
  auto help = parse_command_line(std::vector<std::string_view>{"--background", "--help"}, schemes);
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->action, LaunchAction::show_help);

  // The launch that starts the shell is handed back.
  const std::vector<const char*> argv = {"zorvi", "--background"};
  // Filled through the last argument of answer_command_line, which the calls in
  // AnswersBeforeStartUp leave out.
  Launch accepted;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  // No value means that start-up goes on; a number would be the exit code to end with.
  EXPECT_EQ(answer_command_line(2, argv.data(), product, schemes, out, err, &accepted),
            std::nullopt);
  EXPECT_TRUE(accepted.background);
  std::fclose(out);
  std::fclose(err);
}

// The whole text a stream received.
std::string contents(std::FILE* file) {
  // After writing, the position is at the end of the text. Going back to the start is also what C
  // requires between writing and reading on the same stream.
  std::rewind(file);
  std::string text;
  // `c` is an int, not a char, so that EOF stays distinct from the byte 0xFF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    text.push_back(static_cast<char>(c));
  return text;
}

struct AnswerCase {
  const char* name;
  std::vector<const char*> argv;
  // Empty when the shell is to start, otherwise the process's exit code.
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// Help and version exit with 0 and write to `out` alone; a refusal exits with 2 and writes to
// `err` alone. A launch that goes on writes to neither. The name shown is the last part of
// argv[0]: "/usr/bin/zorvi" gives the help text for "zorvi".
TEST(CommandLine, AnswersBeforeStartUp) {
  const std::string version =
      std::string(build_config::product_name) + " " + std::string(build_config::version) + "\n";
  const std::vector<AnswerCase> cases = {
      {"links start the shell", {"zorvi", "zorvi://a"}, std::nullopt, "", ""},
      {"version", {"/opt/zorvi/bin/zorvi", "--version"}, 0, version, ""},
      {"help names the program", {"/usr/bin/zorvi", "--help"}, 0, help_text("zorvi", product), ""},
      {"refusal",
       {"zorvi", "https://x.example/"},
       2,
       "",
       "zorvi: 'https://x.example/' is not a zorvi: link\nTry 'zorvi --help' for what it "
       "accepts.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh streams for each row, so that text from an earlier row cannot be read back in a later
    // one.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(answer_command_line(static_cast<int>(c.argv.size()), c.argv.data(), product, schemes,
                                  out, err),
              c.exit_code);
    EXPECT_EQ(contents(out), c.out);
    EXPECT_EQ(contents(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
  // The expected version text is built from the same constants as `product`, so the row above
  // would pass with any values. This literal pins the text itself.
  EXPECT_EQ(version, "Zorvi 0.9.4\n");
}

}  // namespace
}  // namespace zorvi
