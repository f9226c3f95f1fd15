// Routing zorvi:// links into the main window on the headless runtime, with a token store on
// real files: batches, plain links, callbacks from the sign-in window and from the desktop,
// and every failure line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bridge/app_state.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/pending_sign_in.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/log.hpp"
#include "scratch_dir.hpp"
#include "shell/deep_links.hpp"

namespace zorvi {
namespace {

using casement::headless::HeadlessApp;
using casement::headless::HeadlessWindow;

constexpr std::string_view origin = "https://app.zorvi.example";
// A distinctive value that nothing else in the tests contains, so finding it in a log line means
// that the token was logged.
constexpr std::string_view token = "tok-CANARY-91c0";
constexpr std::string_view expiry = "2031-02-03T04:05:06Z";
// The date part alone. A percent-encoded expiry such as 2031-02-03T04%3A05%3A06Z would not match
// the whole of `expiry`, but still contains this.
constexpr std::string_view expiry_canary = "2031-02-03";

// Builds a sign-in callback link that carries both the token and its expiry. `rest` is appended as
// it stands, so it must bring its own separator: "&next=/notes" extends the query, and a "#" in it
// starts the fragment.
std::string callback(std::string_view rest = "") {
  return "zorvi://auth/callback?access_token=" + std::string(token) +
         "&expires_at=" + std::string(expiry) + std::string(rest);
}

url::Url parsed(std::string_view text) {
  auto link = url::Url::parse(text);
  EXPECT_TRUE(link) << text;
  return *link;
}

// A headless shell with a main window, the shared state on a scratch folder, a router whose
// sign-in window hook counts its calls, and every log line captured.
struct Shell {
  // Members are destroyed in reverse order, so the folder outlives the store inside `state`, and
  // the router goes before the objects it was built from.
  testing::ScratchDir scratch;
  std::shared_ptr<HeadlessApp> app = HeadlessApp::create();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<HeadlessWindow> main = app->add_window("main", std::string(origin) + "/");
  // A test may put a pending sign-in with its own clock in place before the first route.
  std::shared_ptr<PendingSignIn> pending = std::make_shared<PendingSignIn>();
  int sign_in_window_closes = 0;
  std::unique_ptr<LinkRouter> router;
  log::Capture capture;

  // The members, `capture` among them, are complete before this body runs, so lines logged while
  // the store opens are captured too. The label must equal that of the window added above.
  Shell() {
    auto store = AuthStore::open(scratch.path());
    EXPECT_TRUE(store);
    state->auth_store = std::move(*store);
    state->config.main_window_label = "main";
  }
  // Checks the log of each test that makes a Shell, without the test asking for it: neither the
  // token nor the expiry date may appear in any line. The body runs before the members are
  // destroyed, so `capture` can still be read.
  ~Shell() {
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find(expiry_canary), std::string::npos) << line;
    }
  }

  // Builds the router on first use. It is given *pending at that moment, so a test that puts
  // another object into `pending` must do so before its first route or deliver; later the router
  // would not see it. The hook captures `this`, so the Shell must stay where it was made.
  LinkRouter& links() {
    if (!router) {
      router = std::make_unique<LinkRouter>(*app, *state, *pending, parsed(origin), "main",
                                            [this] { ++sign_in_window_closes; });
    }
    return *router;
  }
  // Takes the path of a single link whose origin is known: parse, classify, route. Draining before
  // the return lets tests assert on the result straight away.
  void route(std::string_view link, LinkRoad road) {
    links().route(classify_link(parsed(link)), road);
    app->drain();
  }
  // Hands over the raw texts, so that parsing and the choice of the first link are under test as
  // well.
  void deliver(const std::vector<std::string>& links_) {
    links().route_delivery(links_);
    app->drain();
  }
  bool signed_in() const { return state->auth_store->status().has_token; }
};

// The runtime delivers only links of the shell's schemes (its own tests hold that); of one
// delivery the shell routes the first.
TEST(DeepLinkRouting, ADeliveryRoutesItsFirstLinkOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> links;
    std::vector<std::string> navigations;
    std::vector<std::string> log;
  };
  const std::string root(origin);
  const Case cases[] = {
      {"later links never looked at",
       {"zorvi://x", "zorvi://y"},
       {root + "/x"},
       {"[bridge] navigating deep link zorvi://x -> " + root + "/x"}},
      {"a text that is no URL drops the delivery", {"zorvi://ok", "not a url"}, {}, {}},
      {"empty delivery", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.deliver(c.links);
    EXPECT_EQ(shell.main->navigations(), c.navigations);
    EXPECT_EQ(shell.capture.lines(), c.log);
  }
}

TEST(DeepLinkRouting, ADeliveryWithALinkThatIsNoUrlIsDropped) {
  EXPECT_FALSE(parse_deep_links({"zorvi://ok", "not a url"}));
  // The bracket of the IPv6 host is never closed, so a text with the right scheme can still fail
  // to parse.
  EXPECT_FALSE(parse_deep_links({"zorvi://[::1"}));
  // Parsing does not filter by scheme: "x-other:b" is kept, and both links are returned.
  auto fine = parse_deep_links({"zorvi://a", "x-other:b"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->size(), 2u);
}

// A callback needs the host "auth" in exactly that case, the path /callback and the "//" form;
// token parameters on another link do not make it one. The values may come in the query or the
// fragment, and the expiry as expires_at or expiresAt. Without an expiry the link is still a
// callback, but holds no tokens.
TEST(DeepLinkRouting, ALinkIsSortedOnceIntoAPageOrACallback) {
  struct Case {
    std::string link;
    bool callback;
    bool tokens;
  };
  const Case cases[] = {
      {"zorvi://notes/1?access_token=t&expires_at=e", false, false},
      {"zorvi://Auth/callback?access_token=t&expiresAt=e", false, false},
      {"zorvi://auth/callback?access_token=t&expiresAt=e", true, true},
      {"zorvi://auth/callback#access_token=t&expires_at=e", true, true},
      {"zorvi://auth/callback?access_token=t", true, false},
      {"zorvi:auth/callback?access_token=t&expiresAt=e", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const ShellLink link = classify_link(parsed(c.link));
    // Gives null when the link holds the other alternative, so the same pointer tells the kind and
    // reaches the content.
    const auto* callback = std::get_if<SignInCallbackLink>(&link);
    ASSERT_EQ(callback != nullptr, c.callback);
    if (callback) {
      EXPECT_EQ(callback->callback.tokens.has_value(), c.tokens);
    } else {
      // A page link keeps its whole address, token parameters included. Both sides are compared
      // after parsing, so the parser's own spelling does not matter.
      EXPECT_EQ(std::get<PageLink>(link).link.href(), parsed(c.link).href());
    }
  }
}

TEST(DeepLinkRouting, APlainLinkNavigatesShowsAndFocuses) {
  Shell shell;
  shell.route("zorvi://notes/7?access_token=abc#top", LinkRoad::Desktop);
  // Not a callback: the query reaches the page unchanged, but never the log.
  EXPECT_EQ(shell.main->navigations(),
            std::vector<std::string>{std::string(origin) + "/notes/7?access_token=abc#top"});
  EXPECT_EQ(shell.main->shows(), 1);
  EXPECT_EQ(shell.main->focuses(), 1);
  EXPECT_EQ(shell.sign_in_window_closes, 0);
  EXPECT_TRUE(shell.app->dialogs().empty());
  // The logged link and target both lose the query here but keep the fragment.
  EXPECT_EQ(shell.capture.lines(),
            std::vector<std::string>{"[bridge] navigating deep link zorvi://notes/7#top -> " +
                                     std::string(origin) + "/notes/7#top"});
}

TEST(DeepLinkRouting, ACallbackFromTheSignInWindowSignsInLandsAndClosesIt) {
  Shell shell;
  shell.route(callback("&next=/notes"), LinkRoad::SignInWindow);
  EXPECT_TRUE(shell.signed_in());
  EXPECT_TRUE(shell.app->dialogs().empty());
  // The page lands on the path from `next`, with no token in the address.
  EXPECT_EQ(shell.main->navigations(), std::vector<std::string>{std::string(origin) + "/notes"});
  EXPECT_EQ(shell.main->shows(), 1);
  EXPECT_EQ(shell.sign_in_window_closes, 1);
  EXPECT_EQ(shell.main->focuses(), 1);
  // The order matters: the token is stored before the target is worked out and the window
  // navigates. In the logged link the token and expiry are gone and `next` is left,
  // percent-encoded.
  EXPECT_EQ(shell.capture.lines(),
            (std::vector<std::string>{
                "[bridge] stored bearer token from auth callback deep link",
                "[bridge] handled auth callback deep link and sanitized navigation target: " +
                    std::string(origin) + "/notes",
                "[bridge] navigating deep link zorvi://auth/callback?next=%2Fnotes -> " +
                    std::string(origin) + "/notes",
            }));
}

TEST(DeepLinkRouting, WithoutAMainWindowOnlyACallbackClosesTheSignInWindow) {
  for (bool is_callback : {false, true}) {
    SCOPED_TRACE(is_callback ? "callback" : "plain link");
    Shell shell;
    // `main` still points to the closed window, so its navigations can be read below.
    ASSERT_TRUE(shell.main->close());
    shell.route(is_callback ? callback() : "zorvi://notes/1", LinkRoad::SignInWindow);
    // A callback ends the sign-in even with no page to land on, so the hook runs once. A plain
    // link leaves the sign-in window alone.
    EXPECT_EQ(shell.sign_in_window_closes, is_callback ? 1 : 0);
    EXPECT_TRUE(shell.main->navigations().empty());
    auto lines = shell.capture.lines();
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, because a callback may log its own handling first.
    EXPECT_EQ(lines.back(),
              "[bridge] unable to navigate deep link " +
                  std::string(is_callback ? "zorvi://auth/callback" : "zorvi://notes/1") +
                  ": main window is unavailable");
  }
}

TEST(DeepLinkRouting, AFailedStoreLandsOnTheCallbackPageWithoutTheToken) {
  Shell shell;
  // Puts a plain file where the store's folder was, so that saving the token fails with an I/O
  // error.
  std::filesystem::remove_all(shell.scratch.path());
  testing::write_bytes(shell.scratch.path(), "not a folder");
  // The fragment carries an expiry of its own beside `state`. Both expiries must be gone from the
  // landing address, while `next` and `state` survive.
  shell.route(callback("&next=/notes#state=s1&expiresAt=x"), LinkRoad::SignInWindow);
  EXPECT_FALSE(shell.signed_in());
  EXPECT_EQ(
      shell.main->navigations(),
      std::vector<std::string>{std::string(origin) + "/auth/callback?next=%2Fnotes#state=s1"});
  EXPECT_EQ(shell.sign_in_window_closes, 1);
  auto lines = shell.capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, since the rest of the line is the error's own text.
  EXPECT_TRUE(
      lines[0].starts_with("[bridge] auth callback handling failed for "
                           "zorvi://auth/callback?next=%2Fnotes#state=s1: I/O failed: "))
      << lines[0];
  // Puts a folder back at the path before the ScratchDir member is destroyed.
  std::filesystem::remove(shell.scratch.path());
  std::filesystem::create_directory(shell.scratch.path());
}

// A desktop link could come from anywhere, so it asks unless a sign-in is pending; the sign-in
// window's own navigation does not ask. Where no question is expected the answer is set to false,
// so being signed in shows that no dialog was consulted.
TEST(DeepLinkRouting, ADesktopCallbackAsksFirstUnlessTheShellStartedASignIn) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<void(PendingSignIn&)> before;
    LinkRoad road;
    bool answer;
    bool asked;
    bool signed_in;
  };
  auto none = [](PendingSignIn&) {};
  auto window_open = [](PendingSignIn& p) { p.window_opened(); };
  // Opening and closing leaves nothing pending, so the callback asks again.
  auto window_closed = [](PendingSignIn& p) {
    p.window_opened();
    p.window_closed();
  };
  const Case cases[] = {
      {"nothing pending, the user signs in", none, LinkRoad::Desktop, true, true, true},
      {"nothing pending, the user cancels", none, LinkRoad::Desktop, false, true, false},
      {"sign-in window open", window_open, LinkRoad::Desktop, false, false, true},
      {"sign-in window closed again", window_closed, LinkRoad::Desktop, false, true, false},
      {"the sign-in window's own navigation", none, LinkRoad::SignInWindow, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    c.before(*shell.pending);
    shell.app->set_dialog_answer(c.answer);
    shell.route(callback("&next=/notes"), c.road);
    auto dialogs = shell.app->dialogs();
    // Must stop the row on a wrong count, as dialogs[0] is read below.
    ASSERT_EQ(dialogs.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(dialogs[0].message, "Sign in to Zorvi with the link you opened?");
      EXPECT_EQ(dialogs[0].accept_label, "Sign in");
      EXPECT_EQ(dialogs[0].reject_label, "Cancel");
      EXPECT_EQ(dialogs[0].buttons, casement::DialogButtons::OkCancel);
    }
    EXPECT_EQ(shell.signed_in(), c.signed_in);
    // Declining leaves the page where it was, rather than landing on `next` without a sign-in.
    EXPECT_EQ(shell.main->navigations().size(), c.signed_in ? 1u : 0u);
    if (!c.signed_in) {
      EXPECT_TRUE(shell.capture.contains(
          "[bridge] sign-in link from the desktop declined; nothing stored"));
      EXPECT_TRUE(shell.app->emitted_events().empty());
    }
  }
}

// The limit is inclusive: a callback ten minutes after the start goes through without a question,
// one at eleven minutes asks. The steps in between are not tested.
TEST(DeepLinkRouting, ABrowserSignInCountsForTenMinutesAndOneCallback) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::chrono::seconds since_start;
    bool asked;
  };
  const Case cases[] = {
      {"just started", 0s, false},
      {"nine minutes on", 9min, false},
      {"ten minutes on", 10min, false},
      {"eleven minutes on", 11min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto now = std::chrono::steady_clock::time_point(100h);
    // The clock reads `now` by reference, so moving `now` below moves the time the router sees.
    // This replaces `pending` before the first route builds the router.
    shell.pending = std::make_shared<PendingSignIn>([&now] { return now; });
    shell.pending->browser_sign_in_started();
    now += c.since_start;
    shell.app->set_dialog_answer(false);
    shell.route(callback(), LinkRoad::Desktop);
    EXPECT_EQ(shell.app->dialogs().size(), c.asked ? 1u : 0u);
    EXPECT_EQ(shell.signed_in(), !c.asked);
    // The browser sign-in has had its answer: the next callback asks.
    shell.route(callback(), LinkRoad::Desktop);
    // Dialogs add up within one shell: 0 + 1 when the first callback was let through, 1 + 1 when
    // it had already asked.
    EXPECT_EQ(shell.app->dialogs().size(), c.asked ? 2u : 1u);
  }
}

// An error callback has no token to store, so there is nothing to confirm. It still goes to `next`
// and closes the sign-in window.
TEST(DeepLinkRouting, ADesktopCallbackThatSignsNobodyInDoesNotAsk) {
  Shell shell;
  shell.route("zorvi://auth/callback?error=access_denied&next=/welcome", LinkRoad::Desktop);
  EXPECT_TRUE(shell.app->dialogs().empty());
  EXPECT_FALSE(shell.signed_in());
  EXPECT_EQ(shell.main->navigations(), std::vector<std::string>{std::string(origin) + "/welcome"});
  EXPECT_EQ(shell.sign_in_window_closes, 1);
}

}  // namespace
}  // namespace zorvi
