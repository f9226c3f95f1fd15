// The runtime's portable rules that the backends carry out: deep-link schemes, web URLs and
// user-script patterns, crash recovery, the hang watch, dialog buttons and development answers,
// and restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "casement/core/crash_recovery.hpp"
#include "casement/core/deep_link_schemes.hpp"
#include "casement/core/desktop_presence.hpp"
#include "casement/core/dialog_answers.hpp"
#include "casement/core/hang_watch.hpp"
#include "casement/core/restart.hpp"
#include "casement/core/web_url.hpp"

namespace casement {
namespace {

// Runs tables of cases through rules that take all their input as arguments: command lines come as
// vectors, and CrashRecovery and HangWatch are handed the time instead of reading a clock. The
// timed cases replay their steps in order on a fresh object, so no test has to wait and no case
// inherits another's state. DeepLinkSchemes serves two purposes, picking links out of a launch's
// arguments and leaving them out of a restart's.
TEST(DeepLinkSchemes, MatchesTheSchemeOnlyIgnoringCase) {
  const std::vector<std::string> configured = {"acme", "Acme-Beta+1.x"};
  const DeepLinkSchemes schemes(configured);
  struct Case {
    const char* url;
    bool link;
  };
  const Case cases[] = {
      {"acme://open/a", true},
      {"ACME://open/a", true},
      {"acme:", true},
      {"acme:no-slashes", true},
      {"acme-beta+1.x://x", true},
      {"ACME-BETA+1.X:x", true},
      {"acmex://open", false},
      {"acm://open", false},
      {"https://acme/", false},
      {"acme", false},
      {"", false},
      {":acme", false},
      {" acme://x", false},
      {"1acme://x", false},
      {"ac me://x", false},
      {"/path/acme://x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(schemes.matches(c.url), c.link) << c.url;
  // names() keeps the configured order but gives lower case: "Acme-Beta+1.x" comes back as
  // "acme-beta+1.x".
  EXPECT_EQ(schemes.names(), (std::vector<std::string>{"acme", "acme-beta+1.x"}));
  EXPECT_FALSE(DeepLinkSchemes().matches("acme://x"));
}

TEST(DeepLinkSchemes, PicksTheLinksAfterTheProgramName) {
  const std::vector<std::string> configured = {"acme"};
  const DeepLinkSchemes schemes(configured);
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {{}, {}},
      {{"acme://program-name"}, {}},
      {{"acme", "--flag", "https://x.test/"}, {}},
      {{"acme", "acme://a", "--flag", "ACME://b"}, {"acme://a", "ACME://b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(schemes.links_in(c.argv), c.links);
}

TEST(UserScriptPattern, CoversTheOriginWithoutItsPort) {
  struct Case {
    const char* origin;
    const char* pattern;
  };
  const Case cases[] = {
      {"https://127.0.0.1:47801", "https://127.0.0.1/*"},
      {"https://app.example", "https://app.example/*"},
      {"http://localhost:8080", "http://localhost/*"},
      {"https://[::1]:8443", "https://[::1]/*"},
      {"https://[::1]", "https://[::1]/*"},
      {"no-scheme", "no-scheme/*"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(user_script_pattern(c.origin), c.pattern) << c.origin;
}

TEST(CrashRecovery, ReloadsUnlessTheProcessStoppedAgainWithinAMinute) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<seconds> stops;
    std::vector<CrashResponse> responses;
  };
  const auto reload = CrashResponse::Reload;
  const auto crash_page = CrashResponse::ShowCrashPage;
  // Each stop is compared with the one before it, and a gap under 60 seconds shows the crash page:
  // 159 - 100 = 59 does, 160 - 100 = 60 reloads. In the last case 200 is 100 seconds after the
  // first stop but only 50 after the second, so it still shows the crash page; 300 comes 100
  // seconds later and reloads.
  const Case cases[] = {
      {"first", {seconds(100)}, {reload}},
      {"again soon", {seconds(100), seconds(130)}, {reload, crash_page}},
      {"again just inside", {seconds(100), seconds(159)}, {reload, crash_page}},
      {"again after a minute", {seconds(100), seconds(160)}, {reload, reload}},
      {"each stop restarts the minute",
       {seconds(100), seconds(150), seconds(200), seconds(300)},
       {reload, crash_page, crash_page, reload}},
  };
  for (const auto& c : cases) {
    CrashRecovery recovery;
    std::vector<CrashResponse> got;
    for (auto at : c.stops)
      got.push_back(recovery.stopped(at));
    EXPECT_EQ(got, c.responses) << c.name;
  }
}

// An idle page is not probed: probes go on for a while after activity, and while one is
// unanswered, however long that takes.
TEST(HangWatch, WatchesOnlyAfterActivityOrWhileAProbeIsUnanswered) {
  using std::chrono::seconds;
  enum class Event { Active, Probe, Answer };
  struct Step {
    int at;  // seconds
    Event event;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int asked_at;  // seconds
    bool watching;
  };
  // The first case asks at time 0 so that an unset activity time is not taken for activity at 0. A
  // page is still watched 12 seconds after activity (8 to 20) but not after 15. In the last case
  // the answer at 9 is only 7 seconds old at 16, so an answer must not count as activity.
  const Case cases[] = {
      {"never set working", {}, 0, false},
      {"just after activity", {{0, Event::Active}}, 1, true},
      {"activity long past", {{0, Event::Active}}, 15, false},
      {"later activity extends it", {{0, Event::Active}, {8, Event::Active}}, 20, true},
      {"an unanswered probe outlasts the span", {{0, Event::Active}, {9, Event::Probe}}, 60, true},
      {"an answered probe does not",
       {{0, Event::Active}, {9, Event::Probe}, {9, Event::Answer}},
       16,
       false},
  };
  for (const auto& c : cases) {
    HangWatch watch;
    for (const auto& step : c.steps) {
      // HangWatch::Clock is a duration, so times are plain offsets from a common start; probes,
      // activity and questions must all use the same one.
      const auto now = std::chrono::duration_cast<HangWatch::Clock>(seconds(step.at));
      switch (step.event) {
        case Event::Active:
          watch.page_active(now);
          break;
        case Event::Probe:
          watch.probe_sent(now);
          break;
        case Event::Answer:
          watch.answered();
          break;
      }
    }
    EXPECT_EQ(watch.watching(std::chrono::duration_cast<HangWatch::Clock>(seconds(c.asked_at))),
              c.watching)
        << c.name;
  }
}

TEST(HangWatch, AsksOnlyAfterFiveSilentSecondsThatNoPersonExplains) {
  using std::chrono::seconds;
  enum class Event { Probe, Answer, ScriptDialog, Reset };
  struct Step {
    int at;  // seconds
    Event event;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int asked_at;  // seconds
    bool hung;
  };
  // Silence is measured from the first unanswered probe: with probes at 0 and 3, the page is hung
  // at 5, although the second probe is only 2 seconds old. Otherwise regular probing would keep
  // pushing the limit away.
  const Case cases[] = {
      {"answered probe", {{0, Event::Probe}, {1, Event::Answer}}, 10, false},
      {"silent just short", {{0, Event::Probe}}, 4, false},
      {"silent five seconds", {{0, Event::Probe}}, 5, true},
      {"a later probe keeps the first time", {{0, Event::Probe}, {3, Event::Probe}}, 5, true},
      {"answer after the prompt", {{0, Event::Probe}, {6, Event::Answer}}, 7, false},
      {"script dialog open", {{0, Event::Probe}, {1, Event::ScriptDialog}}, 30, false},
      {"dialog answered, then silent",
       {{0, Event::Probe}, {1, Event::ScriptDialog}, {2, Event::Answer}, {3, Event::Probe}},
       8,
       true},
      {"new document", {{0, Event::Probe}, {4, Event::Reset}}, 8, false},
  };
  for (const auto& c : cases) {
    HangWatch watch;
    for (const auto& step : c.steps) {
      const auto now = std::chrono::duration_cast<HangWatch::Clock>(seconds(step.at));
      switch (step.event) {
        case Event::Probe:
          watch.probe_sent(now);
          break;
        case Event::Answer:
          watch.answered();
          break;
        case Event::ScriptDialog:
          // An open script dialog blocks the page until someone answers it, so the silence is not
          // a hang, not even at 30 seconds. After the answer at 2, the count starts anew with the
          // probe at 3 and reaches five seconds at 8.
          watch.page_waits_for_person();
          break;
        case Event::Reset:
          // Drops the pending probe. Without this the probe sent at 0 would count as 8 seconds of
          // silence against the new document.
          watch.reset();
          break;
      }
    }
    EXPECT_EQ(watch.hung(std::chrono::duration_cast<HangWatch::Clock>(seconds(c.asked_at))), c.hung)
        << c.name;
  }
}

TEST(DialogAnswers, LabelsAndTheButtonALabelPresses) {
  struct Case {
    const char* name;
    MessageDialog dialog;
    std::string accept;
    std::optional<std::string> reject;
  };
  // Custom labels replace the default ones, but the button set decides how many buttons there are:
  // with DialogButtons::Ok the reject label is ignored.
  const Case cases[] = {
      {"ok", {.buttons = DialogButtons::Ok}, "OK", std::nullopt},
      {"ok cancel", {.buttons = DialogButtons::OkCancel}, "OK", "Cancel"},
      {"yes no", {.buttons = DialogButtons::YesNo}, "Yes", "No"},
      {"custom",
       {.buttons = DialogButtons::OkCancel, .accept_label = "Install", .reject_label = "Later"},
       "Install",
       "Later"},
      {"custom ok only",
       {.buttons = DialogButtons::Ok, .accept_label = "Close", .reject_label = "Never shown"},
       "Close",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto labels = button_labels(c.dialog);
    EXPECT_EQ(labels.accept, c.accept);
    EXPECT_EQ(labels.reject, c.reject);
    EXPECT_EQ(answer_for_label(c.dialog, c.accept), DialogAnswer::Accept);
    if (c.reject) {
      EXPECT_EQ(answer_for_label(c.dialog, *c.reject), DialogAnswer::Reject);
    }
    // Holds for every case, including the one whose reject_label is this very text: a label that
    // is configured but not shown presses nothing.
    EXPECT_EQ(answer_for_label(c.dialog, "Never shown"), std::nullopt);
    // An empty text must not press a button either, even in the dialogs that leave their custom
    // labels unset.
    EXPECT_EQ(answer_for_label(c.dialog, ""), std::nullopt);
  }
}

TEST(DialogAnswers, DevelopmentAnswersAreTakenInTurnOncePerDialog) {
  // A queue with one label per dialog. "Nope" fits no button but is still used up, so the third
  // dialog gets "Cancel" and not "Nope" again.
  DevelopmentAnswers answers({"Yes", "Nope", "Cancel"});
  const MessageDialog yes_no{.buttons = DialogButtons::YesNo};
  const MessageDialog ok_cancel{.buttons = DialogButtons::OkCancel};

  auto first = answers.take(yes_no);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "Yes");
  EXPECT_EQ(first->answer, DialogAnswer::Accept);

  auto second = answers.take(yes_no);  // no such button: the dialog waits for a person
  ASSERT_TRUE(second);
  EXPECT_EQ(second->label, "Nope");
  EXPECT_EQ(second->answer, std::nullopt);

  auto third = answers.take(ok_cancel);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->answer, DialogAnswer::Reject);

  // With the queue used up, the whole result is empty. That differs from the second take, which
  // returned a label but no answer.
  EXPECT_EQ(answers.take(ok_cancel), std::nullopt);
}

TEST(Restart, StartsAgainWithoutTheLaunchsDeepLinks) {
  const std::vector<std::string> configured = {"acme"};
  const DeepLinkSchemes schemes(configured);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> executable;
    // Set only when an executable was given. A plain restart leaves it empty and keeps the old
    // program name as the first argument.
    std::optional<std::string> program;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"plain restart keeps the options",
       {"acme", "--background", "--verbose"},
       std::nullopt,
       std::nullopt,
       {"acme", "--background", "--verbose"}},
      // Started again with its link, the new process would route it a second time.
      {"plain restart drops the launch's links",
       {"acme", "acme://open/1", "--verbose", "ACME://x"},
       std::nullopt,
       std::nullopt,
       {"acme", "--verbose"}},
      // A launch the session bus started waits for the bus to call it; a restart has no caller.
      {"restart of a bus-activated launch is an ordinary launch",
       {"acme", "--gapplication-service"},
       "/opt/acme/bin/acme",
       "/opt/acme/bin/acme",
       {"/opt/acme/bin/acme"}},
      {"new executable",
       {"acme", "acme://open/1", "--verbose", "ACME://x"},
       "/opt/acme/bin/acme",
       "/opt/acme/bin/acme",
       {"/opt/acme/bin/acme", "--verbose"}},
      {"new executable, no arguments",
       {"acme"},
       "/opt/acme/bin/acme",
       "/opt/acme/bin/acme",
       {"/opt/acme/bin/acme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto command = restart_command(c.argv, c.executable, schemes);
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.argv, c.command);
  }
}

// A window's badge heads its tray icon's tooltip; the page's own state is left as it was.
TEST(Badge, HeadsTheTrayTooltipAndLeavesThePagesOwn) {
  struct Case {
    const char* name;
    Badge badge;
    std::string title;
    std::string tooltip;
    std::string shown;
  };
  // A badge goes before the first text that is not empty: the tooltip, then the title, then the
  // product name, giving "(3) 4 unread", "(3) Notes" and "(3) Zorvi". Without a badge nothing is
  // filled in, so an empty tooltip stays empty.
  const std::vector<Case> cases = {
      {"no badge", {}, "Notes", "4 unread", "4 unread"},
      {"no badge, no tooltip", {}, "Notes", "", ""},
      {"count", {Badge::Kind::Count, 3}, "Notes", "4 unread", "(3) 4 unread"},
      {"count without a tooltip", {Badge::Kind::Count, 3}, "Notes", "", "(3) Notes"},
      {"count without either", {Badge::Kind::Count, 3}, "", "", "(3) Zorvi"},
      {"mark", {Badge::Kind::Flag, 0}, "Notes", "4 unread", "(\u2022) 4 unread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayState page{.title = c.title, .tooltip = c.tooltip};
    // The badge goes into a separate result and only into its tooltip. Were it written back to the
    // page's state, a following badge would be stacked on it, as in "(4) (3) 4 unread".
    const auto shown = with_badge(page, c.badge, "Zorvi");
    EXPECT_EQ(shown.tooltip, c.shown);
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(page.tooltip, c.tooltip);
  }
}

}  // namespace
}  // namespace casement
