// The sign-in window on the headless runtime, through the whole shell: the start command and
// its URL rules, the window and its reuse, the callback its navigation handler routes, and the
// main window's guard for sign-in navigations the page script cannot catch.

#include <gtest/gtest.h>

#include "bridge/app_state.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/build_config.hpp"
#include "foundation/log.hpp"
#include "headless_shell.hpp"
#include "injected/bridge_script.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"
#include "shell/sign_in_window.hpp"

namespace zorvi {
namespace {

using casement::headless::HeadlessApp;
using casement::headless::HeadlessWindow;

const std::string app_origin(build_config::app_base_url);
const std::string api_origin(build_config::api_base_url);
// Uses api_origin from above; within one file, such constants are initialised from top to bottom,
// so this line must stay below it.
const std::string google = api_origin + "/api/v1/auth/sign_in/google";
// A distinctive value, so that finding it in a log line can only mean the token was written there.
constexpr std::string_view token = "tok-CANARY-5e1f";
constexpr std::string_view expiry = "2031-02-03T04:05:06Z";

// Matches a whole line. Use mentions() where the rest of the line varies or where a text must not
// occur at all.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::ranges::any_of(lines, [&](const auto& line) { return line == text; });
}

bool mentions(const std::vector<std::string>& lines, std::string_view text) {
  return std::ranges::any_of(
      lines, [&](const auto& line) { return line.find(text) != std::string::npos; });
}

// Fixture for the sign-in flow. The tests drive it through commands and window navigations, as a
// page would, and read the result from the recorded windows, events, dialogs and log lines.
class SignInWindowTest : public testing::HeadlessShellTest {
 protected:
  // The bridge script is a mere comment, because no page script runs in these tests. The flag
  // selects whether a sign-in opens in the shell's own window or in the system browser.
  std::shared_ptr<HeadlessApp> start_shell(bool through_browser = false) {
    return HeadlessShellTest::start_shell("/* bridge */", through_browser);
  }

  // Sends the command as a page of the app origin in the main window, so the origin rule is met
  // and the URL alone decides the outcome.
  static casement::headless::InvokeResult start(HeadlessApp& app, const std::string& url) {
    return app.invoke("main", app_origin + "/", "bridge_start_platform_auth_session",
                      {{"url", url}});
  }
};

TEST_F(SignInWindowTest, StartOpensTheWindowOnTheAppVariantOfTheGoogleStart) {
  struct Case {
    const char* name;
    std::string url;
    std::string loaded;
  };
  // Just the exact Google path is rewritten: /app is added to the path, while query and fragment
  // stay, so google?next=%2Fnotes#f loads google/app?next=%2Fnotes#f. A trailing slash, other
  // letter case or another provider leaves the URL as it came.
  const std::vector<Case> cases = {
      {"Google start with a query", google + "?next=%2Fnotes#f", google + "/app?next=%2Fnotes#f"},
      {"trailing slash", google + "/", google + "/"},
      {"other letter case", api_origin + "/API/V1/AUTH/SIGN_IN/GOOGLE",
       api_origin + "/API/V1/AUTH/SIGN_IN/GOOGLE"},
      {"another provider", api_origin + "/api/v1/auth/sign_in/github",
       api_origin + "/api/v1/auth/sign_in/github"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = start_shell();
    log::Capture capture;
    auto result = start(*app, c.url);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.value, true);
    auto window = app->headless_window("platform-auth");
    ASSERT_NE(window, nullptr);
    const auto& config = window->config();
    // Checks the URL the window was created with, after a possible rewrite. The title and sizes
    // below are the same for each case, the other provider included.
    EXPECT_EQ(config.url, c.loaded);
    EXPECT_EQ(config.title, "Continue with Google");
    EXPECT_EQ(config.inner_size.width, 520);
    EXPECT_EQ(config.inner_size.height, 760);
    ASSERT_TRUE(config.min_size.has_value());
    EXPECT_EQ(config.min_size->width, 420);
    EXPECT_EQ(config.min_size->height, 640);
    EXPECT_TRUE(config.centered && config.resizable && config.focused);
    // Derived from the case itself: the rewrite line must appear when the two URLs differ and be
    // absent when they do not. The start line names the URL really loaded in both situations.
    const bool rewritten = c.url != c.loaded;
    EXPECT_EQ(contains(capture.lines(),
                       "[bridge] rewrote OAuth start URL for macOS platform auth session: " +
                           c.url + " -> " + c.loaded),
              rewritten);
    EXPECT_TRUE(
        contains(capture.lines(), "[bridge] starting macOS platform auth session for " + c.loaded));
  }
}

// Two kinds of refusal: text that does not parse returns the parser's message, and a parsed URL
// off the API origin returns the fixed refusal that names that origin.
TEST_F(SignInWindowTest, StartRefusesAnythingButHttpsOnTheApiOrigin) {
  struct Case {
    const char* name;
    std::string url;
    std::string message;
  };
  const std::string refusal =
      "the sign-in window only opens https URLs on the API origin " + api_origin;
  // The first case has the right path but no origin; the command does not resolve it against the
  // page. Port 47803 on the same host counts as a different origin.
  const std::vector<Case> cases = {
      {"relative", "/api/v1/auth/sign_in/google", "relative URL without a base"},
      {"not a URL", "https://exa mple.org/", "invalid domain character"},
      {"the app origin", app_origin + "/api/v1/auth/sign_in/google", refusal},
      {"another site", "https://accounts.example.org/o/oauth2/auth", refusal},
      {"another port of the API host", "https://127.0.0.1:47803/api/v1/auth/sign_in/google",
       refusal},
      {"file URL", "file:///etc/passwd", refusal},
      {"script URL", "javascript:alert(1)", refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = start_shell();
    log::Capture capture;
    auto result = start(*app, c.url);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, c.message) << "a parse failure rejects with the parser's text alone";
    // A refused start must leave no trace: no window, and none of the lines that announce a
    // session.
    EXPECT_EQ(app->window("platform-auth"), nullptr);
    EXPECT_FALSE(mentions(capture.lines(), "platform auth session"));
  }
}

TEST_F(SignInWindowTest, SecondStartReusesTheOpenWindow) {
  auto app = start_shell();
  ASSERT_TRUE(start(*app, google + "?next=%2Fa").ok);
  auto first = app->headless_window("platform-auth");
  log::Capture capture;
  // The URL differs from the first one, so the test can see that the reused window is sent to the
  // new address and that the rewrite to /app applies here as well.
  auto second = start(*app, google + "?next=%2Fb");
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.value, true);
  EXPECT_EQ(app->headless_window("platform-auth"), first) << "no second window";
  // The window's first page came from its configuration and is not recorded as a navigation, so
  // the list holds the second start alone. In the same way the one show and one focus belong to
  // the reuse.
  EXPECT_EQ(first->navigations(), std::vector<std::string>{google + "/app?next=%2Fb"});
  EXPECT_EQ(first->shows(), 1);
  EXPECT_EQ(first->focuses(), 1);
  EXPECT_TRUE(contains(capture.lines(), "[bridge] reusing macOS platform auth window for " +
                                            google + "/app?next=%2Fb"));
}

TEST_F(SignInWindowTest, NavigationHandlerRoutesCallbacksAndLetsPagesLoad) {
  // An empty landing stands for a case in which the main window must not move. The last two
  // members have defaults, so ordinary cases can leave them out.
  struct Case {
    const char* name;
    std::string url;
    bool allowed;
    bool signs_in;
    std::string landing;  // the main window's navigation, empty for none
    casement::NavigationFrame frame = casement::NavigationFrame::Top;
    bool dropped_page_link = false;
  };
  // The next parameter is percent-encoded: %2Fnotes%3Fx%3D1 decodes to /notes?x=1, which is where
  // the main window should land.
  const std::string with_token = "zorvi://auth/callback?access_token=" + std::string(token) +
                                 "&expires_at=" + std::string(expiry) + "&next=%2Fnotes%3Fx%3D1";
  // Web pages load as usual. A callback from the top frame ends the sign-in, with or without a
  // token: the refusal stores nothing but still goes to its next page, the root. Links with the
  // app's scheme are cancelled even when they are otherwise ignored.
  const std::vector<Case> cases = {
      {"identity provider page", "https://127.0.0.1:47803/__idp/consent?state=s", true, false, ""},
      {"a page of the web app", app_origin + "/auth/callback?code=1", true, false, ""},
      {"callback with a token", with_token, false, true, app_origin + "/notes?x=1"},
      {"refusal without a token", "zorvi://auth/callback?error=access_denied&next=%2F", false,
       false, app_origin + "/"},
      // A frame inside the provider's page must not choose the account.
      {"callback from a subframe", with_token, false, false, "", casement::NavigationFrame::Sub},
      {"callback from a frame the runtime cannot name", with_token, false, false, "",
       casement::NavigationFrame::Unknown},
      // The window ends sign-ins; the provider's page chooses no page of the main window.
      {"page link from the top frame", "zorvi://notes/1", false, false, "",
       casement::NavigationFrame::Top, true},
      {"link to another path of the auth host", "zorvi://auth/settings?access_token=x", false,
       false, "", casement::NavigationFrame::Top, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = start_shell();
    ASSERT_TRUE(start(*app, google).ok);
    auto window = app->headless_window("platform-auth");
    auto main = app->headless_window("main");
    log::Capture capture;
    // A false result cancels the page load in the window; the handler deals with the link itself.
    EXPECT_EQ(window->allows_navigation(c.url, c.frame), c.allowed);
    // Lets queued work finish before the store, the windows and the log are examined.
    app->drain();
    auto status = m_shell->state()->auth_store->status();
    EXPECT_EQ(status.has_token, c.signs_in);
    // Neither the token nor its expiry date may reach the log, whichever way the case ends. The
    // date part alone is searched, so another time format would be noticed too.
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find("2031-02-03"), std::string::npos) << line;
    }
    // A frame the runtime cannot name is treated like a subframe and logged with the same words.
    EXPECT_EQ(mentions(capture.lines(), "dropped a sign-in callback from a subframe"),
              c.frame != casement::NavigationFrame::Top);
    EXPECT_EQ(mentions(capture.lines(), "dropped a link that ends no sign-in"),
              c.dropped_page_link);
    // For a link that is let through or dropped, the sign-in goes on: its window stays open, the
    // main window stays put and no event is sent.
    if (c.landing.empty()) {
      EXPECT_TRUE(main->navigations().empty());
      EXPECT_EQ(window->closes(), 0);
      EXPECT_TRUE(app->emitted_events().empty());
      continue;
    }
    // A finished sign-in moves the main window once, closes the sign-in window once and brings the
    // main window to the front.
    EXPECT_EQ(main->navigations(), std::vector<std::string>{c.landing});
    EXPECT_EQ(window->closes(), 1) << "the sign-in window closes";
    EXPECT_EQ(main->focuses(), 1);
    EXPECT_TRUE(mentions(capture.lines(),
                         "[bridge] captured macOS platform auth callback in app window: "));
    EXPECT_EQ(app->window("platform-auth"), nullptr);
  }
}

// The user gives up and closes the window: nothing of the shell moves, and the sign-in the
// window stood for is over, so that a callback link opened later from the desktop (by any web
// page) is asked about first, as any unsolicited one.
TEST_F(SignInWindowTest, ClosingTheWindowByHandChangesNothingElse) {
  const std::string link = "zorvi://auth/callback?access_token=" + std::string(token) +
                           "&expires_at=" + std::string(expiry) + "&next=%2Fnotes";
  // Runs the whole sequence for both answers. The steps up to the dialog are the same, and the
  // answer alone decides whether a token is stored.
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "the user then accepts the link" : "the user then refuses the link");
    auto app = start_shell();
    auto main = app->headless_window("main");
    ASSERT_TRUE(start(*app, google + "?next=%2Fnotes").ok);
    // Kept so that the end of the test can tell a new window from the closed one.
    auto window = app->headless_window("platform-auth");
    ASSERT_TRUE(window->close().has_value());  // the window's close button
    app->drain();
    EXPECT_EQ(app->window("platform-auth"), nullptr);
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_EQ(main->focuses(), 0);
    EXPECT_TRUE(app->emitted_events().empty());
    EXPECT_TRUE(app->dialogs().empty());
    EXPECT_FALSE(m_shell->state()->auth_store->status().has_token);

    // Set before the link arrives, because the dialog is answered while the launch is handled.
    app->set_dialog_answer(accepted);
    // Delivers the callback from outside the sign-in window, as a second launch of the program
    // does. If closing had left the sign-in pending, the link could be accepted without a
    // question.
    app->second_launch({"zorvi", link});
    app->drain();
    ASSERT_EQ(app->dialogs().size(), 1u) << "an unsolicited callback is asked about";
    EXPECT_EQ(app->dialogs()[0].message, "Sign in to Zorvi with the link you opened?");
    EXPECT_EQ(m_shell->state()->auth_store->status().has_token, accepted);
    // Accepting leads to the link's next page, /notes; refusing leaves the main window where it
    // was.
    EXPECT_EQ(main->navigations(), accepted ? std::vector<std::string>{app_origin + "/notes"}
                                            : std::vector<std::string>{});

    // A later start opens a new window, and its callback is the shell's own again.
    ASSERT_TRUE(start(*app, google).ok);
    EXPECT_NE(app->headless_window("platform-auth"), window);
  }
}

TEST_F(SignInWindowTest, MainWindowHandsOAuthStartsToTheSignInWindow) {
  struct Case {
    const char* name;
    std::string url;
    bool allowed;
  };
  // A navigation is cancelled when it goes to the API origin and its path is an OAuth start. The
  // path check ignores letter case, so /OAUTH/authorize counts; the plain sign_in and me endpoints
  // do not, nor does a matching path on another origin.
  const std::vector<Case> cases = {
      {"an app page", app_origin + "/notes", true},
      {"the API's own sign-in endpoint", api_origin + "/api/v1/auth/sign_in", true},
      {"the API's me endpoint", api_origin + "/api/v1/auth/me", true},
      {"the Google start", google + "?next=%2F", false},
      {"an OAuth path in capitals", api_origin + "/OAUTH/authorize", false},
      {"the same path on another port", "https://127.0.0.1:47803/api/v1/auth/sign_in/google", true},
      {"the same path on the app origin", app_origin + "/api/v1/auth/sign_in/google", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = start_shell();
    EXPECT_EQ(app->headless_window("main")->allows_navigation(c.url), c.allowed);
    auto window = app->headless_window("platform-auth");
    // Cancelling and opening go together: without the new window a cancelled navigation would
    // leave the user with nothing.
    EXPECT_EQ(window != nullptr, !c.allowed) << "the sign-in window opens for a cancelled one";
    if (window) {
      // The Google start must arrive as its /app variant, as with the start command. The other
      // cancelled URL is expected unchanged, in the form the URL parser writes it.
      EXPECT_EQ(window->config().url, url::Url::parse(c.url)->href() == google + "?next=%2F"
                                          ? google + "/app?next=%2F"
                                          : url::Url::parse(c.url)->href());
    }
  }
}

// The browser must get the app variant: the web one ends signed in to the web app in the
// browser, and no callback link ever comes back to the shell.
TEST_F(SignInWindowTest, BrowserBuildOpensTheAppVariantInTheSystemBrowser) {
  // Uses the same start command with the sign-in sent to the system browser, so no sign-in window
  // may appear at any point.
  auto app = start_shell(/*through_browser=*/true);
  auto result = start(*app, google + "?next=%2F");
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value, true) << "the page must not open the web variant itself";
  EXPECT_EQ(app->window("platform-auth"), nullptr);
  // The main window's guard takes the same route: the navigation is cancelled and the URL opens in
  // the browser. This is the second entry in the list below, google/app without a query.
  EXPECT_FALSE(app->headless_window("main")->allows_navigation(google));
  EXPECT_EQ(app->opened_urls(),
            (std::vector<std::string>{google + "/app?next=%2F", google + "/app"}));
  EXPECT_EQ(app->window("platform-auth"), nullptr);
  // The origin rule holds in this mode too, and the count after it stays at two, so the refused
  // URL never reached the browser.
  EXPECT_FALSE(start(*app, "https://127.0.0.1:47803/api/v1/auth/sign_in/google").ok)
      << "only the API origin";
  EXPECT_EQ(app->opened_urls().size(), 2u);
}

}  // namespace
}  // namespace zorvi
