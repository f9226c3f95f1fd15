// Where the main window may go, through the whole shell on the headless runtime: its guard
// asked about each step of a navigation with what the backend knows of it.

#include <gtest/gtest.h>

#include <optional>

#include "casement/headless/headless_app.hpp"
#include "foundation/build_config.hpp"
#include "foundation/log.hpp"
#include "headless_shell.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"
#include "shell/sign_in_window.hpp"

namespace zorvi {
namespace {

using casement::Navigation;
using casement::NavigationFrame;
using casement::NavigationType;
using casement::headless::HeadlessApp;

const std::string app_origin(build_config::app_base_url);
const std::string api_origin(build_config::api_base_url);
// The same scheme and host as the app and another port, so a check of the host alone would wrongly
// take it for the app.
const std::string foreign = "https://127.0.0.1:47803";
const std::string google = api_origin + "/api/v1/auth/sign_in/google";

// A top-frame step that starts at `url`.
Navigation top(std::string url) {
  // The chain starts at the address itself, as nothing has redirected yet. `url` is needed twice,
  // so it is copied rather than moved.
  return Navigation{.url = url, .chain_start = url, .frame = NavigationFrame::Top};
}

// The top frame's answer at `url` after redirects from `start`, as WebKitGTK asks again.
Navigation top_answer(std::string url, std::string start) {
  return Navigation{.url = std::move(url),
                    .chain_start = std::move(start),
                    .frame = NavigationFrame::Top,
                    .redirect = true,
                    .again = true};
}

// Takes the navigation by value and returns the changed copy, so a table row can alter a few
// fields in place.
Navigation with(Navigation navigation, auto change) {
  change(navigation);
  return navigation;
}

class MainWindowNavigationTest : public testing::HeadlessShellTest {};

// For the top frame the start of the redirect chain counts, not just the address reached. A
// foreign consent page is allowed when the chain began on the API origin, but the app's own page
// is refused when it began on a foreign site. An empty start is refused as unknown.
TEST_F(MainWindowNavigationTest, TopPageKeepsToTheAppAndApiOriginsAndChainsThatStartThere) {
  struct Case {
    const char* name;
    Navigation navigation;
    bool allowed;
    std::optional<std::string> opened;  // handed to the system browser
    bool sign_in_window = false;
  };
  // Sets both marks of a person's click. With them a refused foreign address goes to the system
  // browser; without them it is just refused.
  const auto clicked = [](Navigation& n) {
    n.user_activated = true;
    n.type = NavigationType::LinkClicked;
  };
  // Refused chains are opened at their start: /a redirecting to /b opens /a. Back and reload get
  // no exception for foreign pages, while sub-frames, unknown frames and the application's own
  // loads pass.
  const std::vector<Case> cases = {
      {"an app page", top(app_origin + "/notes?x=1"), true, {}},
      {"an API page", top(api_origin + "/api/v1/auth/me"), true, {}},
      {"the app origin spelled otherwise", top("HTTPS://127.0.0.1:47801/notes"), true, {}},
      {"an API chain that ends at the provider's consent page",
       top_answer(foreign + "/__idp/consent?state=s", google + "/app?next=%2F"),
       true,
       {}},
      {"an app chain through another site",
       top_answer(foreign + "/x", app_origin + "/out"),
       true,
       {}},
      {"a foreign site without a person", top(foreign + "/phish"), false, {}},
      {"a foreign site a person clicked", with(top(foreign + "/docs?page=2"), clicked), false,
       foreign + "/docs?page=2"},
      {"a foreign chain a person started opens where it started",
       with(top_answer(foreign + "/b", foreign + "/a"), clicked), false, foreign + "/a"},
      {"a foreign chain that comes back to the app",
       top_answer(app_origin + "/", foreign + "/r"),
       false,
       {}},
      {"a redirect step whose start is not known", top_answer(foreign + "/b", ""), false, {}},
      {"the app host over http", top("http://127.0.0.1:47801/"), false, {}},
      {"a sub-domain-like host of the app", top("https://127.0.0.1.example/"), false, {}},
      {"a person's click on a scheme the browser does not get",
       with(top("ftp://files.example/a"), clicked),
       false,
       {}},
      {"a foreign frame inside the page",
       with(top(foreign + "/widget"), [](Navigation& n) { n.frame = NavigationFrame::Sub; }),
       true,
       {}},
      {"a start whose frame is not known yet",
       Navigation{.url = foreign + "/phish", .chain_start = foreign + "/phish"},
       true,
       {}},
      {"the application's own load",
       with(top("about:blank"), [](Navigation& n) { n.by_application = true; }),
       true,
       {}},
      {"back to a foreign page the window showed",
       with(top(foreign + "/__idp/consent"),
            [](Navigation& n) { n.type = NavigationType::BackForward; }),
       false,
       {}},
      {"a reload of a foreign page",
       with(top(foreign + "/__idp/consent"),
            [](Navigation& n) { n.type = NavigationType::Reload; }),
       false,
       {}},
      {"an OAuth start goes to the sign-in window", top(google + "?next=%2F"), false, {}, true},
      {"the answer of an OAuth start the page loads itself", top_answer(google, google), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each row, so that opened addresses and a sign-in window cannot carry over to
    // the next.
    auto app = start_shell();
    // Starts after the shell has, so start-up lines are left out.
    log::Capture capture;
    EXPECT_EQ(app->headless_window("main")->allows_navigation(c.navigation), c.allowed);
    // Comes before the checks below, so that work the guard left for the app's loop has run.
    app->drain();
    // Compared as a whole list: a row without `opened` must open nothing, and one with it exactly
    // that address, once.
    EXPECT_EQ(app->opened_urls(),
              c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{});
    // Just one row expects this window, so the others also prove that the guard does not open it
    // by mistake.
    EXPECT_EQ(app->window("platform-auth") != nullptr, c.sign_in_window);
    for (const auto& line : capture.lines()) {
      // Looks at refusal lines alone. A refused row need not have one, but an allowed row must
      // not.
      if (line.find("stays on its origins") == std::string::npos)
        continue;
      EXPECT_FALSE(c.allowed) << line;
      // Only the origin: paths and queries may carry secrets.
      EXPECT_EQ(line.find("/phish"), std::string::npos) << line;
      EXPECT_EQ(line.find("page=2"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zorvi
