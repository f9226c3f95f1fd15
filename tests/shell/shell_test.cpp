// The shell's assembly on the headless runtime: registration order, the setup step, the
// page-load handler, the dispatcher's origin rule and its small commands.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_updates/updater.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/log.hpp"
#include "headless_shell.hpp"
#include "injected/bridge_script.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

namespace zorvi {
namespace {

namespace fs = std::filesystem;
using casement::headless::HeadlessApp;

// The reference is shared by the whole binary, so tests that need a changed configuration, such as
// a release build, copy it first.
const ShellConfig& config() {
  return testing::development_config();
}

// Both origins are computed during static initialisation, before a test body runs. They carry no
// trailing slash, so the cases below add the path themselves.
const std::string app_origin = config().app_origin.origin();
const std::string api_origin = config().api_origin.origin();

// Fixture for tests that run a whole shell. Its start_shell() hides the base class overload of the
// same name, which is why the call inside must be qualified.
class ShellTest : public testing::HeadlessShellTest {
 protected:
  // The update check that start-up spawns has finished before a test goes on.
  std::shared_ptr<HeadlessApp> start_shell() {
    // The shell gets the real bridge script rather than a placeholder, because the page-load test
    // compares what was evaluated with bridge_script().
    auto app = HeadlessShellTest::start_shell(bridge_script());
    // This is EXPECT and not ASSERT because a fatal gtest assertion returns without a value, which
    // a function returning a pointer cannot do.
    EXPECT_TRUE(app->drain());
    return app;
  }

  // Built from the same configuration on each call, so a test can ask for the text again and
  // compare it with what the window evaluated.
  static std::string bridge_script() {
    return injected::bridge_initialization_script(bridge_script_config(config()));
  }
};

// One ShellConfig is turned into three others: the runtime's, the application state's and the
// bridge script's. Each block checks one of them against the source fields, so a value that drifts
// apart in one conversion shows up here.
TEST(ShellConfigTest, OneAssemblyFeedsTheRuntimeTheStateAndTheScript) {
  const ShellConfig& shell = config();
  EXPECT_EQ(shell.main_window_label, "main");
  EXPECT_EQ(shell.auth_callback_path, "/auth/callback");

  const casement::AppConfig runtime = shell_app_config(shell);
  // href() writes the root path, so it equals the bare origin plus a slash.
  EXPECT_EQ(runtime.app_origin.href(), app_origin + "/");
  EXPECT_EQ(runtime.client_texts.unreachable, "Zorvi cannot reach the service");
  EXPECT_EQ(runtime.client_texts.crashed, "Zorvi stopped unexpectedly");
  EXPECT_EQ(runtime.client_texts.crash_detail,
            "The page stopped working twice in a short time. Your sign-in is kept.");
  EXPECT_EQ(runtime.identifier, shell.identifier);
  // Fatal, because the lines after it index windows[0].
  ASSERT_EQ(runtime.windows.size(), 1u);
  EXPECT_EQ(runtime.windows[0].label, shell.main_window_label);
  EXPECT_EQ(runtime.windows[0].url, app_origin + "/");
  // The runtime and, further down, the state must both get the same CA file; with one of them
  // missing, part of the program could not verify the local test servers.
  EXPECT_EQ(runtime.dev_trusted_ca_file, shell.test_ca_file);
  ASSERT_TRUE(runtime.windows[0].desktop_client);

  const AppState::Config state = app_state_config(shell);
  EXPECT_EQ(state.version, shell.version);
  EXPECT_EQ(state.app_origin.origin(), app_origin);
  EXPECT_EQ(state.api_origin.origin(), api_origin);
  EXPECT_EQ(state.main_window_label, shell.main_window_label);
  EXPECT_EQ(state.extra_ca_file, shell.test_ca_file);

  const injected::BridgeScriptConfig script = bridge_script_config(shell);
  // The script receives bare origins, unlike the runtime's href with its closing slash.
  EXPECT_EQ(script.app_base_url, app_origin);
  EXPECT_EQ(script.api_base_url, api_origin);
  EXPECT_EQ(script.auth_callback_path, shell.auth_callback_path);
}

// The web inspector goes with the test CA: the development build has both, a release build
// (no test CA) neither.
TEST(ShellConfigTest, OnlyTheDevelopmentBuildHasTheWebInspector) {
  // A copy, so that clearing fields for the release variant leaves the shared configuration alone.
  ShellConfig development = config();
  ASSERT_FALSE(development.test_ca_file.empty()) << "these tests run on the development build";
  EXPECT_TRUE(shell_app_config(development).developer_tools);
  // A release build is imitated by emptying the two test certificate paths. All else stays equal,
  // so a difference in the result comes from these fields.
  ShellConfig release = development;
  release.test_ca_file.clear();
  release.server_cert_file.clear();
  const casement::AppConfig runtime = shell_app_config(release);
  EXPECT_FALSE(runtime.developer_tools);
  EXPECT_TRUE(runtime.dev_trusted_ca_file.empty());
}

// The stand-in for a tray icon is a development aid: a release build refuses it.
TEST(ShellConfigTest, OnlyTheDevelopmentBuildPretendsATrayIcon) {
  ShellConfig development = config();
  ShellConfig release = development;
  release.test_ca_file.clear();
  release.server_cert_file.clear();
  // The build is held by pointer so that the loop can tell by address which of the two
  // configurations a case uses.
  struct Case {
    const char* name;
    const ShellConfig* build;
    const char* variable;  // null: unset
    bool pretends;
  };
  // Just the exact value "1" switches the aid on: "yes" in a development build counts as unset. In
  // the release build even "1" gives false.
  const std::vector<Case> cases = {
      {"development, set", &development, "1", true},
      {"development, another value", &development, "yes", false},
      {"development, unset", &development, nullptr, false},
      {"release, set", &release, "1", false},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each case sets or removes the variable
    // itself instead of relying on the one before, and the test removes it at the end for those
    // that follow.
    SCOPED_TRACE(c.name);
    if (c.variable)
      ::setenv("ZORVI_DEV_PRETEND_TRAY_ICON", c.variable, 1);
    else
      ::unsetenv("ZORVI_DEV_PRETEND_TRAY_ICON");
    // A new capture for each case, so that a refusal logged by one case cannot satisfy the next.
    log::Capture capture;
    EXPECT_EQ(shell_app_config(*c.build).dev_pretend_tray_icon, c.pretends);
    // The refusal is logged when a release build finds the variable set. The development build
    // that ignores "yes" says nothing of a refusal.
    EXPECT_EQ(capture.contains("ZORVI_DEV_PRETEND_TRAY_ICON is refused"),
              c.build == &release && c.variable);
  }
  ::unsetenv("ZORVI_DEV_PRETEND_TRAY_ICON");
}

// --background: the main window is configured hidden; its page still loads.
TEST(ShellConfigTest, BackgroundStartsTheMainWindowHidden) {
  // The same Shell yields both configurations: hiding is an argument of runtime_config() and not
  // part of the stored state, so the plain call gives a shown window.
  auto shell = Shell::create(config(), false);
  EXPECT_EQ(shell->runtime_config().windows.front().visibility, casement::Visibility::Shown);
  const auto hidden = shell->runtime_config(true);
  ASSERT_EQ(hidden.windows.size(), 1u);
  EXPECT_EQ(hidden.windows.front().label, "main");
  EXPECT_EQ(hidden.windows.front().visibility, casement::Visibility::Hidden);
  EXPECT_FALSE(hidden.windows.front().url.empty());
}

// The service list is compared as a whole vector, so an added, missing or moved registration fails
// the test. Whoever changes the order on purpose must change it here too.
TEST_F(ShellTest, RegistersServicesInOrderAndOpensTheMainWindow) {
  auto app = start_shell();
  EXPECT_EQ(app->services(),
            (std::vector<std::string>{"single-instance", "deep-link", "dialog",
                                      "zorvi-platform-auth", "opener", "process", "updater"}));
  auto main = app->headless_window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->config().title, "Zorvi");
  EXPECT_EQ(main->config().inner_size.width, 1600);
  EXPECT_EQ(main->config().inner_size.height, 1200);
  EXPECT_EQ(main->config().url, app_origin + "/");
  EXPECT_TRUE(fs::is_directory(data_dir())) << "first launch creates the data directory";
}

TEST_F(ShellTest, StartUpChecksForUpdatesOnce) {
  // The capture must exist before the shell starts, because the line it looks for is written
  // during start-up.
  log::Capture capture;
  auto app = start_shell();
  // Filters the captured lines by prefix and is called twice, so that the second call sees what a
  // repeated check added to the first.
  auto update_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& line : capture.lines())
      if (line.starts_with("Desktop auto-update"))
        lines.push_back(line);
    return lines;
  };
  // This build has no update key.
  EXPECT_EQ(update_lines(),
            std::vector<std::string>{std::string(app_updates::disabled_without_key_line)});
  // Asks for a second check by hand. The count must stay at one after the drain; without the
  // drain, a late line could be missed.
  app_updates::spawn_update_check(*app);
  ASSERT_TRUE(app->drain());
  EXPECT_EQ(update_lines().size(), 1u) << "one check per launch";
}

TEST_F(ShellTest, LaunchLinksAreRoutedDuringSetup) {
  // Built and started in two steps, since start_shell() has no way to pass launch arguments.
  auto app = build_shell();
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE((*app)->start({"zorvi", "--flag", "zorvi://notes/7?tab=2", "zorvi://notes/8"}));
  (*app)->drain();
  EXPECT_EQ((*app)->headless_window("main")->navigations(),
            std::vector<std::string>{app_origin + "/notes/7?tab=2"});
}

// The second launch's links reach the running shell through the deep-link service, once; the
// single-instance callback itself brings the main window forward. The launcher's activation
// token goes with one focus request of the main window, and only for that launch.
TEST_F(ShellTest, SecondLaunchBringsTheMainWindowForwardAndHandsOverItsLink) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string token;
    std::vector<std::string> navigations;
  };
  // The cases cross links with tokens. The last link has an unclosed IPv6 bracket, so it cannot be
  // parsed; the window must still come forward, without a navigation.
  const Case cases[] = {
      {"no link", {"zorvi", "--flag"}, "token-1", {}},
      {"no link, no token", {"zorvi"}, "", {}},
      {"a link", {"zorvi", "zorvi://notes/9"}, "token-2", {app_origin + "/notes/9"}},
      {"a link that is no URL is dropped", {"zorvi", "zorvi://[::1"}, "token-3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own shell, so the recorded navigations and tokens belong to that launch
    // alone.
    auto app = start_shell();
    log::Capture capture;
    app->second_launch(c.argv, "/", c.token);
    auto main = app->headless_window("main");
    EXPECT_GE(main->shows(), 1);
    EXPECT_EQ(main->navigations(), c.navigations);
    const auto tokens = main->focus_tokens();
    ASSERT_FALSE(tokens.empty()) << "the main window is focused";
    // The window may be focused more than once for one launch. With a token, exactly one request
    // carries it and the rest are empty; without one, the count of empty tokens must equal the
    // number of requests.
    EXPECT_EQ(std::ranges::count(tokens, c.token), c.token.empty() ? std::ssize(tokens) : 1);
    // Without a navigation nothing is logged either, which includes the unparsable link: it is
    // dropped silently.
    if (c.navigations.empty()) {
      EXPECT_TRUE(capture.lines().empty());
    }
    // A later launch without a token raises the window without the old one.
    app->second_launch({"zorvi"});
    // The list keeps growing, so the check starts after the entries already seen and looks at the
    // later launch's requests alone.
    const auto later = main->focus_tokens();
    EXPECT_TRUE(std::all_of(later.begin() + std::ssize(tokens), later.end(),
                            [](const std::string& token) { return token.empty(); }));
  }
}

TEST_F(ShellTest, APageCannotPlantADeepLink) {
  auto app = start_shell();
  // The call comes from the main window on the app origin, where commands are otherwise accepted,
  // so the refusal concerns the event itself. The deep-link event must come from the service, or a
  // page could bypass the handling of real links.
  auto emitted = app->invoke("main", app_origin + "/", "casement:event.emit",
                             {{"event", "deep-link://new-url"}, {"payload", {"zorvi://notes/1"}}});
  EXPECT_FALSE(emitted.ok);
  EXPECT_TRUE(app->headless_window("main")->navigations().empty());
}

TEST_F(ShellTest, ASignInLinkAtLaunchAsksFirst) {
  // The dialog answer has to be set between building and starting, because the launch link is
  // handled while the shell starts.
  auto app = build_shell();
  ASSERT_TRUE(app.has_value());
  (*app)->set_dialog_answer(false);
  ASSERT_TRUE((*app)->start(
      {"zorvi", "zorvi://auth/callback?access_token=t-1&expires_at=2031-01-01T00:00:00Z"}));
  (*app)->drain();
  // One dialog, answered with no, must leave nothing behind: no token file on disk and no
  // navigation in the main window.
  ASSERT_EQ((*app)->dialogs().size(), 1u);
  EXPECT_EQ((*app)->dialogs()[0].message, "Sign in to Zorvi with the link you opened?");
  EXPECT_FALSE(fs::exists(data_dir() / "auth-store.json"));
  EXPECT_TRUE((*app)->headless_window("main")->navigations().empty());
}

// Start-up must return an error instead of running with an unusable data directory or token store.
// Each case damages the directory in its own way before the shell is built.
TEST_F(ShellTest, SetupFailuresStopStartUpWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data_dir)> break_it;
  };
  const std::vector<Case> cases = {
      {"data directory blocked by a file",
       [](const fs::path& dir) { std::ofstream(dir.string()) << "not a directory"; }},
      {"token file not UTF-8",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         // The bytes FF and FE never occur in UTF-8, so the file is readable but its text is
         // invalid. Binary mode keeps the bytes as written.
         std::ofstream(dir / "auth-store.json", std::ios::binary)
             << "{\"accessToken\":\"\xff\xfe\"}";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, since the first one puts a plain file where the second
    // needs a directory.
    fs::remove_all(data_dir());
    c.break_it(data_dir());
    auto app = build_shell();
    ASSERT_TRUE(app.has_value());
    auto started = (*app)->start();
    ASSERT_FALSE(started.has_value());
    // rfind with position 0 tests for a prefix. The rest of the message depends on the failure, so
    // it is left open and printed when the check fails.
    EXPECT_EQ(started.error().message.rfind("Failed to setup app: I/O failed: ", 0), 0u)
        << started.error().message;
  }
}

TEST_F(ShellTest, PageLoadEvaluatesTheBridgeOnlyWhenAnAppPageStarts) {
  auto app = start_shell();
  const std::string script = bridge_script();
  struct Case {
    std::string url;
    casement::LoadEvent event;
    bool evaluated;
  };
  // The first case is the one that evaluates; the others change the event or the origin. A query
  // on an app page makes no difference, while the API origin does not count as an app page.
  const std::vector<Case> cases = {
      {app_origin + "/notes?x=1", casement::LoadEvent::Started, true},
      {app_origin + "/notes", casement::LoadEvent::Finished, false},
      {api_origin + "/", casement::LoadEvent::Started, false},
      {"https://accounts.example.org/signin", casement::LoadEvent::Started, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto main = app->headless_window("main");
    // Counted before the load, so scripts from start-up or from an earlier case do not matter.
    const auto before = main->scripts().size();
    log::Capture capture;
    app->load_page("main", c.url, c.event);
    const auto scripts = main->scripts();
    ASSERT_EQ(scripts.size(), before + (c.evaluated ? 1 : 0));
    if (c.evaluated) {
      EXPECT_EQ(scripts.back(), script);
    }
    EXPECT_TRUE(capture.lines().empty()) << "the page-load handler logs nothing here";
  }
}

// Acceptance needs both an exact command name and a page on the app origin. Each refused case
// breaks one of the two: port, host and port pair, scheme, letter case or a name with an extra
// character.
TEST_F(ShellTest, DispatcherTakesOnlyExactCommandsFromTheAppOrigin) {
  auto app = start_shell();
  struct Case {
    const char* name;
    std::string page_url;
    std::string command;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"app origin", app_origin + "/deep/page?q=1", "bridge_debug_log", true},
      {"other port", "https://127.0.0.1:47803/", "bridge_debug_log", false},
      {"API origin", api_origin + "/", "bridge_debug_log", false},
      {"other scheme", "http://127.0.0.1:47801/", "bridge_debug_log", false},
      {"letter case", app_origin + "/", "Bridge_debug_log", false},
      {"unknown name", app_origin + "/", "bridge_debug_log2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto result = app->invoke("main", c.page_url, c.command, {{"message", "hello"}});
    // A refused command must still be answered, or the page's promise would stay pending.
    ASSERT_TRUE(result.answered);
    EXPECT_EQ(result.ok, c.taken) << result.text;
    EXPECT_EQ(capture.contains("[webview] hello"), c.taken);
    // A foreign origin and a wrong name give the same text, and neither may run the command, which
    // the missing log line shows.
    if (!c.taken) {
      EXPECT_NE(result.text.find("unknown command"), std::string::npos) << result.text;
    }
  }
}

// The runtime refuses pages of other origins before the dispatcher is asked; the dispatcher's
// own origin rule must hold without that.
TEST_F(ShellTest, DispatcherAppliesTheOriginRuleItself) {
  // Counts answers of all three kinds alike, so the test can tell no answer from one and one from
  // several.
  struct Recorder : casement::Responder {
    int answers = 0;
    void resolve(casement::Json) override { ++answers; }
    void resolve_json_text(std::string) override { ++answers; }
    void reject(std::string) override { ++answers; }
  };
  auto app = start_shell();
  struct Case {
    const char* name;
    std::string page_url;
    bool taken;
  };
  // The rule compares parsed origins and not text: user information is not part of an origin, so
  // that URL is taken. A page URL that cannot be parsed has no origin to match and is turned down.
  const std::vector<Case> cases = {
      {"app origin", app_origin + "/deep/page?q=1", true},
      {"user information", "https://user@127.0.0.1:47801/", true},
      {"API origin", api_origin + "/", false},
      {"other scheme", "http://127.0.0.1:47801/", false},
      {"not a URL", "not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own reference, so the count can still be read after dispatch() has used
    // the responder.
    auto recorder = std::make_shared<Recorder>();
    casement::Invocation invocation;
    invocation.command = "bridge_debug_log";
    invocation.args = {{"message", "hello"}};
    invocation.window_label = "main";
    invocation.page_url = c.page_url;
    invocation.responder = recorder;
    log::Capture capture;
    // Returning false means the dispatcher did not take the call and left the responder
    // unanswered, so answering is up to the caller. Returning true goes with exactly one answer.
    EXPECT_EQ(m_shell->dispatch(invocation), c.taken);
    EXPECT_EQ(recorder->answers, c.taken ? 1 : 0);
  }
}

// Control characters from the page are written as \xNN per byte, so one message gives one log line
// and cannot imitate another or drive the terminal.
TEST_F(ShellTest, DebugLogPrintsTheMessageOnOneLine) {
  auto app = start_shell();
  struct Case {
    std::string message;
    std::string shown;
  };
  // Printable text passes unchanged, including the two bytes of é. U+0085, a control character
  // that some viewers treat as a line break, is stored as C2 85 and shown as \xC2\x85. The string
  // with a NUL needs its length given, or it would end at the a.
  const std::vector<Case> cases = {
      {"", ""},
      {"[log] installed", "[log] installed"},
      {"multi\nline", "multi\\x0Aline"},
      {"ok\r\n[bridge] stored bearer token", "ok\\x0D\\x0A[bridge] stored bearer token"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"caf\xc3\xa9 next\xc2\x85line", "caf\xc3\xa9 next\\xC2\\x85line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    log::Capture capture;
    auto result =
        app->invoke("main", app_origin + "/", "bridge_debug_log", {{"message", c.message}});
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_TRUE(result.value.is_null());
    // Comparing the whole vector also proves that no second line was written.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[webview] " + c.shown});
  }
}

// The cases cover a missing argument, a wrong type, a null and an incomplete object. In the last
// one the message names the outer argument, request, whatever field inside it is lacking.
TEST_F(ShellTest, ArgumentErrorsNameTheArgumentAndTheCommand) {
  auto app = start_shell();
  struct Case {
    std::string command;
    casement::Json args;
    std::string argument;
  };
  const std::vector<Case> cases = {
      {"bridge_debug_log", casement::Json::object(), "message"},
      {"bridge_debug_log", {{"message", 5}}, "message"},
      {"bridge_open_external_url", {{"url", nullptr}}, "url"},
      {"bridge_native_http_request", casement::Json::object(), "request"},
      {"bridge_native_http_request", {{"request", {{"method", "GET"}}}}, "request"},
  };
  for (const Case& c : cases) {
    // The same command occurs more than once, so the trace adds the arguments to tell the cases
    // apart.
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto result = app->invoke("main", app_origin + "/", c.command, c.args);
    ASSERT_TRUE(result.answered);
    ASSERT_FALSE(result.ok);
    EXPECT_NE(result.text.find(c.argument), std::string::npos) << result.text;
    EXPECT_NE(result.text.find(c.command), std::string::npos) << result.text;
  }
}

TEST_F(ShellTest, OpenExternalUrlAcceptsOnlyWebAndMailLinks) {
  auto app = start_shell();
  struct Case {
    std::string url;
    bool opened;
  };
  // The scheme decides: https, http, mailto and tel go to the system, while local files, network
  // shares, scripts and the app's own scheme are refused, as is text that is no URL.
  const std::vector<Case> cases = {
      {"https://example.org/docs?a=1", true},
      {"http://example.org/", true},
      {"mailto:help@example.org", true},
      {"tel:+15550100", true},
      {"file:///etc/passwd", false},
      {"smb://server/share", false},
      {"javascript:alert(1)", false},
      {"zorvi://notes/1", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = app->opened_urls().size();
    log::Capture capture;
    auto result =
        app->invoke("main", app_origin + "/", "bridge_open_external_url", {{"url", c.url}});
    ASSERT_TRUE(result.answered);
    EXPECT_EQ(result.ok, c.opened) << result.text;
    EXPECT_EQ(app->opened_urls().size(), before + (c.opened ? 1 : 0));
    // The line is expected for refused URLs as well, so it is logged before the scheme check and
    // does not mean that anything was opened.
    EXPECT_TRUE(capture.contains("[bridge] opening external browser for " + c.url));
    if (!c.opened) {
      EXPECT_EQ(result.text.rfind("failed to open external URL: ", 0), 0u) << result.text;
    }
  }

  // The URL goes to the log before it is checked, so it needs the same escaping as debug messages.
  // The length 22 is 20 characters of URL, the NUL and the x. The last literal is split because a
  // hex escape would otherwise swallow the digits 31.
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"https://example.org/\r\n[bridge] forged", "https://example.org/\\x0D\\x0A[bridge] forged"},
      {"\x1b[31mhttps://example.org/", "\\x1B[31mhttps://example.org/"},
      {std::string("https://example.org/\0x", 22), "https://example.org/\\x00x"},
      {"https://example.org/\xc2\x9b"
       "31m",
       "https://example.org/\\xC2\\x9B31m"},
  };
  for (const auto& [url, shown] : unsafe) {
    SCOPED_TRACE(shown);
    log::Capture capture;
    (void)app->invoke("main", app_origin + "/", "bridge_open_external_url", {{"url", url}});
    // The first line is compared, since the log entry comes first whether or not the URL is then
    // opened.
    EXPECT_EQ(capture.lines().front(), "[bridge] opening external browser for " + shown);
  }

  // Tests the other source of failure: the URL is acceptable, but the system cannot open it. The
  // page gets the same prefix followed by the system's own message.
  app->set_open_failure("no handler for this URL");
  auto failed = app->invoke("main", app_origin + "/", "bridge_open_external_url",
                            {{"url", "https://example.org/"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "failed to open external URL: no handler for this URL");
}

// Clearing a store that holds nothing still succeeds and still sends the event, so a page may
// clear without asking for the status first.
TEST_F(ShellTest, StoreCommandsReportAndClearWithANotification) {
  auto app = start_shell();
  auto cleared = app->invoke("main", app_origin + "/", "bridge_auth_store_clear");
  ASSERT_TRUE(cleared.ok) << cleared.text;
  // The reply is compared as text, so the order of the keys and the explicit null count too.
  EXPECT_EQ(cleared.text, R"({"hasToken":false,"hasValidToken":false,"expiresAt":null})");
  const auto events = app->emitted_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "zorvi://auth-state-changed");
  EXPECT_EQ(events.back().payload,
            (casement::Json{{"authenticated", false}, {"reason", "manual-clear"}}));

  // Asks again after the clear: the status command must report the same state that the clear
  // command returned.
  auto status = app->invoke("main", app_origin + "/", "bridge_auth_store_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.text, R"({"hasToken":false,"hasValidToken":false,"expiresAt":null})");
}

}  // namespace
}  // namespace zorvi
