// The auth-state notification, the proxy's post-response hooks and the store commands, run
// against the headless runtime and a token store on real files.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/app_state.hpp"
#include "bridge/auth_state.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/sign_in_hooks.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/log.hpp"
#include "scratch_dir.hpp"
#include "shell/store_commands.hpp"

namespace zorvi {
namespace {

namespace fs = std::filesystem;
using casement::Json;
using casement::headless::HeadlessApp;
using testing::ScratchDir;

// Every case works on a Shell of its own: it sets up the token store and the main window, calls a
// bridge function directly and checks what that call left behind. The traces looked at are emitted
// application events, scripts evaluated in the main window, captured log lines, the returned
// value, and the token in the store and on disk. HTTP plays no part; the hooks receive flags,
// status and body as plain arguments. Where log lines are checked, the capture starts after the
// set-up and just before the call, so it holds that call's lines alone.
constexpr std::string_view event_name = "zorvi://auth-state-changed";
// Expiry for tokens that must still count as valid. StatusAndClear expects hasValidToken to be
// true with it, so it has to lie ahead of the clock of the machine running the tests.
constexpr std::string_view future = "2031-02-03T04:05:06Z";

// The full script expected in the main window, compared character by character. The detail is JSON
// pasted in unquoted, where JavaScript reads it as an object literal. The origin has to equal the
// app_origin that Shell configures.
std::string dom_script(std::string_view detail) {
  return "if (window.location.origin === \"https://127.0.0.1:47801\") "
         "window.dispatchEvent(new CustomEvent('zorvi:auth-state-changed', { detail: " +
         std::string(detail) + " }));";
}

// A headless application with a main window, and the shared state with its token store in a
// scratch directory.
struct Shell {
  // Declared first and so destroyed last: the store held by the state is released before the
  // directory object goes.
  ScratchDir scratch;
  std::shared_ptr<HeadlessApp> app = HeadlessApp::create();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  // The label and origin set here must agree with the window added below. Dispatch looks the
  // window up by that label and compares its page with that origin, so a mismatch would leave the
  // DOM script unsent.
  explicit Shell(bool with_main_window = true) {
    auto store = AuthStore::open(scratch.path());
    EXPECT_TRUE(store);
    state->auth_store = std::move(*store);
    state->config.main_window_label = "main";
    state->config.app_origin = *url::Url::parse("https://127.0.0.1:47801");
    if (with_main_window)
      app->add_window("main", "https://127.0.0.1:47801/");
  }

  // The auth-state payloads emitted so far, as compact text.
  std::vector<std::string> notifications() const {
    // The list grows over the life of a Shell, since nothing here resets the emitted events. A
    // test that triggers two notifications sees both, oldest first. dump() without an indent
    // writes no spaces, which is the form of the expected strings.
    std::vector<std::string> payloads;
    for (const auto& event : app->emitted_events()) {
      if (event.event == event_name)
        payloads.push_back(event.payload.dump());
    }
    return payloads;
  }
  // The DOM event scripts evaluated in a window. The runtime's own scripts that carry the
  // application event to page listeners are left out.
  std::vector<std::string> dom_scripts(std::string_view label) const {
    std::vector<std::string> found;
    // The window has to exist, because the pointer is used without a check. A test that may have
    // no main window asks headless_window first.
    for (auto& script : app->headless_window(label)->scripts()) {
      // The match starts after the origin guard, so a script with a wrong or absent guard is still
      // collected and then fails the comparison with dom_script.
      if (script.find("window.dispatchEvent(new CustomEvent('zorvi:auth-state-changed'") !=
          std::string::npos) {
        found.push_back(script);
      }
    }
    return found;
  }
  std::vector<std::string> main_scripts() const { return dom_scripts("main"); }
  // Asks the store, not the file system. The failed-clear tests depend on the difference: the
  // answer stays true after the token file has been swapped for a directory.
  bool has_token() const { return state->auth_store->status().has_token; }
  fs::path token_file() const { return state->auth_store->file_path(); }
};

TEST(AuthStateNotification, EventAndDomScriptForEveryReason) {
  struct Case {
    bool authenticated;
    std::string reason;
    std::string detail;
  };
  // The last row checks escaping. JSON escapes the double quotes and leaves the apostrophe alone,
  // which does no harm because the detail is not placed inside a single-quoted JavaScript string.
  const std::vector<Case> cases = {
      {true, "sign-in", R"({"authenticated":true,"reason":"sign-in"})"},
      {false, "logout", R"({"authenticated":false,"reason":"logout"})"},
      {false, "unauthorized", R"({"authenticated":false,"reason":"unauthorized"})"},
      {false, "manual-clear", R"({"authenticated":false,"reason":"manual-clear"})"},
      {true, "deep-link", R"({"authenticated":true,"reason":"deep-link"})"},
      {false, "it's \"quoted\"", R"({"authenticated":false,"reason":"it's \"quoted\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Shell shell;
    // A second window on the same origin shows that the configured label picks the target, not the
    // origin alone.
    shell.app->add_window("other", "https://127.0.0.1:47801/other");
    log::Capture capture;
    dispatch_auth_state_changed(*shell.app, shell.state->config, c.authenticated, c.reason);

    auto events = shell.app->emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, event_name);
    // Compared as parsed JSON, so key order does not matter here; the script check below compares
    // the exact text.
    EXPECT_EQ(events[0].payload, Json::parse(c.detail));
    EXPECT_EQ(shell.main_scripts(), std::vector<std::string>{dom_script(c.detail)});
    EXPECT_TRUE(shell.dom_scripts("other").empty());
    EXPECT_TRUE(capture.lines().empty());
  }
}

// The application event goes out whatever the state of the main window, while the DOM script needs
// a main window that is on the app origin at that moment. The port is part of the origin: 47803
// and 47802 are refused although the host matches 47801.
TEST(AuthStateNotification, WithoutAMainWindowOnAnAppPageOnlyTheEventIsSent) {
  struct Case {
    std::string name;
    bool create_main;
    bool close_main;
    std::string main_url;  // where the main window is, when not on the app page
  };
  const std::vector<Case> cases = {
      {"never created", false, false, ""},
      {"closed", true, true, ""},
      {"on a foreign site", true, false, "https://evil.example/"},
      {"on the app host at another port", true, false, "https://127.0.0.1:47803/"},
      {"on the API origin", true, false, "https://127.0.0.1:47802/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(c.create_main);
    if (c.close_main) {
      ASSERT_TRUE(shell.app->window("main")->close());
      shell.app->drain();
    }
    // The window was created on the app page and is moved afterwards, while the configured origin
    // stays as it was.
    if (!c.main_url.empty())
      shell.app->headless_window("main")->set_url(c.main_url);
    log::Capture capture;
    dispatch_auth_state_changed(*shell.app, shell.state->config, false, "logout");
    EXPECT_EQ(shell.notifications(),
              std::vector<std::string>{R"({"authenticated":false,"reason":"logout"})"});
    EXPECT_TRUE(capture.lines().empty());
    // For the rows without a main window there is nothing to search, and dom_scripts would follow
    // a null pointer.
    if (shell.app->headless_window("main")) {
      EXPECT_TRUE(shell.dom_scripts("main").empty());
    }
  }
}

// One row of the hook table. An empty token_after stands for two things, no token in the store and
// no token file, and the length of notifications is also the expected number of DOM scripts.
struct HookCase {
  std::string name;
  RequestFlags flags;
  bool token_before;
  std::uint16_t status;
  std::string body;
  std::string answer;  // the body handed to the page
  std::vector<std::string> lines;
  std::vector<std::string> notifications;
  std::optional<std::string> token_after;
};

const std::string stored_line = "[bridge] app sign-in response stored bearer token";
const std::string cleared_401_line = "[bridge] cleared local bearer token after 401 response";
const std::string cleared_logout_line = "[bridge] cleared local bearer token after logout";
const std::string sign_in_event = R"({"authenticated":true,"reason":"sign-in"})";
const std::string logout_event = R"({"authenticated":false,"reason":"logout"})";
const std::string unauthorized_event = R"({"authenticated":false,"reason":"unauthorized"})";

// Builds arrays inside one another, so nested(3) is "[[[]]]". The table uses 128, the deepest
// accepted level, and 5000, which is refused before any token search.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(SignInHooks, PostResponseTable) {
  const RequestFlags sign_in{.sign_in = true, .logout = false};
  const RequestFlags logout{.sign_in = false, .logout = true};
  const RequestFlags plain{};
  const std::string with_token =
      R"({"data":{"accessToken":"new-token","expiresAt":"2031-02-03T04:05:06Z","refreshToken":"r","user":{"name":"Ann","id":3}},"ok":true})";
  // Both tokens and the expiry are gone, and "id" now precedes "name" because the changed answer
  // is written out again with sorted keys. An answer without a token comes back byte for byte: the
  // third row keeps "id" before "email".
  const std::string stripped = R"({"data":{"user":{"id":3,"name":"Ann"}},"ok":true})";
  // A token is taken only from a sign-in answer with a success status; 200 and 201 count, 401 and
  // 500 do not. A 401 clears and reports only if a token was stored, whereas logout clears and
  // reports at any status, even when signed out. A logout answered 401 with a token logs both
  // lines but sends one notification, with reason "logout". The shape lines name keys, types and
  // sizes, never values, and stop four levels down.
  const std::vector<HookCase> cases = {
      {"sign-in answer with a token",
       sign_in,
       false,
       200,
       with_token,
       stripped,
       {stored_line},
       {sign_in_event},
       "new-token"},
      {"sign-in replaces an earlier token",
       sign_in,
       true,
       201,
       with_token,
       stripped,
       {stored_line},
       {sign_in_event},
       "new-token"},
      {"sign-in answer without a token",
       sign_in,
       false,
       200,
       R"({"user":{"id":1,"email":"a@b"}})",
       R"({"user":{"id":1,"email":"a@b"}})",
       {"[bridge] sign-in rewrite succeeded but no token pair was found in the response shape: "
        "$:object(1), $.user:object(2), $.user.email:string, $.user.id:number"},
       {},
       std::nullopt},
      {"sign-in answer in HTML",
       sign_in,
       false,
       200,
       "<html>hi</html>",
       "<html>hi</html>",
       {"[bridge] sign-in rewrite returned a non-JSON payload and could not be sanitized: "
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
        "parsing value - invalid literal"},
       {},
       std::nullopt},
      {"sign-in answer nested too deep",
       sign_in,
       false,
       200,
       nested(5000),
       nested(5000),
       {"[bridge] sign-in rewrite returned a non-JSON payload and could not be sanitized: "
        "nesting deeper than 128 levels"},
       {},
       std::nullopt},
      {"sign-in answer nested just deep enough",
       sign_in,
       false,
       200,
       nested(128),
       nested(128),
       {"[bridge] sign-in rewrite succeeded but no token pair was found in the response shape: "
        "$:array(1), $[0]:array(1), $[0][0]:array(1), $[0][0][0]:array(1)"},
       {},
       std::nullopt},
      {"sign-in 401 with a stored token",
       sign_in,
       true,
       401,
       with_token,
       with_token,
       {cleared_401_line},
       {unauthorized_event},
       std::nullopt},
      {"sign-in 401 without a token",
       sign_in,
       false,
       401,
       with_token,
       with_token,
       {},
       {},
       std::nullopt},
      {"sign-in 500 stores nothing",
       sign_in,
       false,
       500,
       with_token,
       with_token,
       {},
       {},
       std::nullopt},
      {"ordinary call with a token-shaped answer",
       plain,
       false,
       200,
       with_token,
       with_token,
       {},
       {},
       std::nullopt},
      {"ordinary call 200 keeps the token", plain, true, 200, "{}", "{}", {}, {}, "old-token"},
      {"ordinary call 401 with a token",
       plain,
       true,
       401,
       "no",
       "no",
       {cleared_401_line},
       {unauthorized_event},
       std::nullopt},
      {"ordinary call 401 without a token", plain, false, 401, "no", "no", {}, {}, std::nullopt},
      {"logout 200",
       logout,
       true,
       200,
       "{}",
       "{}",
       {cleared_logout_line},
       {logout_event},
       std::nullopt},
      {"logout 500",
       logout,
       true,
       500,
       "",
       "",
       {cleared_logout_line},
       {logout_event},
       std::nullopt},
      {"logout while signed out",
       logout,
       false,
       204,
       "",
       "",
       {cleared_logout_line},
       {logout_event},
       std::nullopt},
      {"logout 401 with a token",
       logout,
       true,
       401,
       "",
       "",
       {cleared_401_line, cleared_logout_line},
       {logout_event},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    if (c.token_before) {
      // Storing directly on the store bypasses the hooks and sends no notification, so those
      // counted below come from the call under test.
      ASSERT_TRUE(shell.state->auth_store->store({"old-token", std::string(future)}));
    }
    log::Capture capture;
    auto answer = run_post_response_hooks(*shell.app, *shell.state, c.flags, c.status, c.body);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(capture.lines(), c.lines);
    EXPECT_EQ(shell.notifications(), c.notifications);
    EXPECT_EQ(shell.main_scripts().size(), c.notifications.size());
    EXPECT_EQ(shell.state->auth_store->token_for_request().value(), c.token_after);
    // Memory and disk must agree: the file exists exactly when a token is held.
    EXPECT_EQ(fs::exists(shell.token_file()), c.token_after.has_value());
    // Holds for every row, including those whose body carries a token that is not stored.
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find("new-token"), std::string::npos);
      EXPECT_EQ(line.find("2031-02-03"), std::string::npos);
    }
  }
}

// A token that cannot be stored fails the call: the page gets the error, not the answer.
TEST(SignInHooks, StoreAndClearFailuresFailTheCall) {
  struct Case {
    std::string name;
    RequestFlags flags;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"sign-in whose token cannot be written", {.sign_in = true, .logout = false}, 200},
      {"logout whose token file cannot be deleted", {.sign_in = false, .logout = true}, 200},
      {"401 whose token file cannot be deleted", {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    ASSERT_TRUE(shell.state->auth_store->store({"old-token", std::string(future)}));
    // A directory where the files go makes writing and deleting fail, even for root.
    fs::create_directory(shell.scratch.path() / "auth-store.tmp");
    fs::remove(shell.token_file());
    fs::create_directory(shell.token_file());
    log::Capture capture;
    // The token and expiry sit at the top level under other key names than in the table above. The
    // sign-in row fails only because this shape is recognised too and its token is then written.
    auto answer =
        run_post_response_hooks(*shell.app, *shell.state, c.flags, c.status,
                                R"({"token":"new-token","expires_at":"2031-02-03T04:05:06Z"})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), BridgeError::Kind::Io);
    // Pages are told only after the store has really changed, so a failed write or delete stays
    // silent.
    EXPECT_TRUE(shell.notifications().empty());
    EXPECT_TRUE(capture.lines().empty());
    // A failed store does not replace the earlier token, and a failed clear does not forget it.
    EXPECT_EQ(shell.state->auth_store->token_for_request().value(), "old-token");
  }
}

// With no response there is no answer to withhold, so a logout notifies even if its clear fails,
// unlike the post-response hooks. In that row the page hears "logout" while the token is still in
// the store. No log line is written either way.
TEST(SignInHooks, TransportFailure) {
  struct Case {
    std::string name;
    RequestFlags flags;
    bool clear_fails;
    std::vector<std::string> notifications;
    bool token_after;
  };
  const std::vector<Case> cases = {
      {"logout signs out locally",
       {.sign_in = false, .logout = true},
       false,
       {logout_event},
       false},
      {"logout whose clear fails still notifies",
       {.sign_in = false, .logout = true},
       true,
       {logout_event},
       true},
      {"sign-in changes nothing", {.sign_in = true, .logout = false}, false, {}, true},
      {"ordinary call changes nothing", {}, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    ASSERT_TRUE(shell.state->auth_store->store({"old-token", std::string(future)}));
    if (c.clear_fails) {
      fs::remove(shell.token_file());
      fs::create_directory(shell.token_file());
    }
    log::Capture capture;
    on_transport_failure(*shell.app, *shell.state, c.flags);
    EXPECT_EQ(shell.notifications(), c.notifications);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(shell.has_token(), c.token_after);
  }
}

TEST(StoreCommands, StatusAndClear) {
  Shell shell;
  // Compared as text, so the key order counts, and it is not the alphabetical order seen in the
  // stripped sign-in answer.
  const std::string signed_out = R"({"hasToken":false,"hasValidToken":false,"expiresAt":null})";
  EXPECT_EQ(bridge_auth_store_status(*shell.state).value(), signed_out);

  ASSERT_TRUE(shell.state->auth_store->store({"t", std::string(future)}));
  EXPECT_EQ(bridge_auth_store_status(*shell.state).value(),
            R"({"hasToken":true,"hasValidToken":true,"expiresAt":"2031-02-03T04:05:06Z"})");

  // Clearing twice: the second time there is nothing to clear, and the pages hear it again.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto answer = bridge_auth_store_clear(*shell.app, *shell.state);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, signed_out);
    // Notifications add up over the rounds, so round 1 expects one copy of the payload and round 2
    // expects two.
    EXPECT_EQ(
        shell.notifications(),
        std::vector<std::string>(round, R"({"authenticated":false,"reason":"manual-clear"})"));
    EXPECT_EQ(shell.main_scripts().size(), static_cast<std::size_t>(round));
    EXPECT_FALSE(fs::exists(shell.token_file()));
    EXPECT_EQ(bridge_auth_store_status(*shell.state).value(), signed_out);
  }
}

TEST(StoreCommands, FailedClearRejectsWithoutNotifying) {
  Shell shell;
  ASSERT_TRUE(shell.state->auth_store->store({"t", std::string(future)}));
  fs::remove(shell.token_file());
  fs::create_directory(shell.token_file());
  auto answer = bridge_auth_store_clear(*shell.app, *shell.state);
  ASSERT_FALSE(answer);
  // Only the prefix is fixed, as the rest of the message describes the particular failure.
  EXPECT_TRUE(answer.error().message().starts_with("I/O failed: ")) << answer.error().message();
  // The page learns of the failure from the rejected command alone; a notification would claim a
  // sign-out that did not happen.
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_TRUE(shell.has_token());
}

}  // namespace
}  // namespace zorvi
