// The page API's runtime commands through the headless backend: the access rule's refusals,
// path texts, folders, window and webview queries and file dialogs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "casement/core/desktop_commands.hpp"
#include "casement/headless/headless_app.hpp"

namespace {

using casement::AppConfig;
using casement::Builder;
using casement::Json;
using casement::headless::HeadlessApp;

// Calls the runtime's commands the way a page would, but through `HeadlessApp`, with no browser or
// display. A test builds an app with `make_app`, calls `invoke` with a window label, a page URL, a
// command and its arguments, and reads the result; what reached the native side is then read from
// the recorders behind `desktop()`. The label and the URL together decide whether the one access
// rule applies. Most tests walk a table: where calls could influence each other each row gets a
// new app, and where the steps build on each other they share one.
constexpr const char* app_url = "https://127.0.0.1:47801/home";

// The single access rule names just the window `main` and one origin, so a call from any other
// label or origin matches nothing. Its permission sets cover all the command families tested here.
AppConfig test_config(bool developer_tools = false) {
  AppConfig config;
  config.product_name = "Zorvi";
  config.version = "0.9.4";
  config.identifier = "test.casement.desktop";
  config.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801");
  // Two URL patterns are given, one for the bare origin and one for the paths under it. The port
  // is part of both.
  config.access_rules = {{"main-capability",
                          {"main"},
                          {"https://127.0.0.1:47801", "https://127.0.0.1:47801/*"},
                          {"core:default", "dialog:default", "opener:default", "process:default",
                           "updater:default", "background:default"}}};
  config.developer_tools = developer_tools;
  return config;
}

// Both windows open on the same URL, so a difference in how they are answered can come from the
// label alone. Developer tools are off unless asked for.
std::shared_ptr<HeadlessApp> make_app(bool developer_tools = false) {
  Builder builder;
  builder.add_dialog().add_opener().add_process();
  auto app = HeadlessApp::build(std::move(builder), test_config(developer_tools));
  // The streamed message is evaluated just when the check fails, so `error()` is not called on a
  // result that holds an app.
  EXPECT_TRUE(app.has_value()) << app.error().message;
  (*app)->add_window("main", app_url);
  (*app)->add_window("platform-auth", app_url);
  return *app;
}

// Every page-side operation with arguments it would accept.
struct Operation {
  std::string command;
  Json args;
};

// Shared by the refusal test and the grant test. The arguments are well formed so that a refusal
// in the first can be put down to the access rule and not to bad input. The script in the WebKit
// test lists the same 38 names, so a new command belongs in both.
const std::vector<Operation>& all_operations() {
  namespace dc = casement::desktop_command;
  // Built on the first call and kept for the rest of the program, which makes the returned
  // reference good for as long as a test needs it.
  static const std::vector<Operation> operations = {
      {"casement:app.info", Json::object()},
      {"casement:event.listen", {{"event", "e"}}},
      {"casement:event.emit", {{"event", "e"}}},
      {"casement:opener.open_url", {{"url", "https://example.test/"}}},
      {"casement:dialog.message", {{"message", "m"}}},
      {"casement:process.exit", Json::object()},
      {"casement:process.restart", Json::object()},
      {std::string(dc::path_folder), {{"folder", "data"}}},
      {std::string(dc::path_join), {{"parts", {"a", "b"}}}},
      {std::string(dc::path_normalize), {{"path", "a/../b"}}},
      {std::string(dc::path_basename), {{"path", "/a/b"}}},
      {std::string(dc::path_dirname), {{"path", "/a/b"}}},
      {std::string(dc::path_extname), {{"path", "/a/b.txt"}}},
      {std::string(dc::window_facts), Json::object()},
      {std::string(dc::window_toggle_maximize), Json::object()},
      {std::string(dc::webview_list), Json::object()},
      {std::string(dc::webview_facts), Json::object()},
      {std::string(dc::webview_toggle_devtools), Json::object()},
      {std::string(dc::dialog_open), Json::object()},
      {std::string(dc::dialog_save), Json::object()},
      {std::string(dc::opener_reveal), {{"path", "/"}}},
      {std::string(dc::updater_check), Json::object()},
      {std::string(dc::updater_download), Json::object()},
      {std::string(dc::updater_progress), Json::object()},
      {std::string(dc::updater_install), Json::object()},
      {std::string(dc::updater_download_and_install), Json::object()},
      {std::string(dc::background_start_at_login), Json::object()},
      {std::string(dc::background_set_start_at_login), {{"enabled", true}}},
      {std::string(dc::background_reset_close_choice), Json::object()},
      {std::string(dc::window_show), Json::object()},
      {std::string(dc::image_from_bytes), {{"bytes", "iVBORw0KGgo="}}},
      {std::string(dc::image_from_resource), {{"name", "icon.png"}}},
      {std::string(dc::menu_create), {{"items", {{{"id", "a"}, {"text", "A"}}}}}},
      {std::string(dc::menu_set_items), {{"rid", 1}, {"items", Json::array()}}},
      {std::string(dc::menu_set_item), {{"rid", 1}, {"id", "a"}, {"enabled", false}}},
      {std::string(dc::tray_create), {{"tooltip", "t"}}},
      {std::string(dc::tray_set), {{"rid", 1}, {"tooltip", "t"}}},
      {std::string(dc::resources_release), {{"rid", 1}}},
  };
  return operations;
}

// Runs each operation from each place and checks two things: the answer is the one for an unknown
// command, and none of the native recorders saw anything.
TEST(DesktopCommands, RefusedOutsideTheAccessRuleLikeUnknownCommands) {
  struct Place {
    const char* name;
    const char* window;
    const char* url;
  };
  // Each place breaks one part of the rule. The first has the right URL and the wrong label, the
  // second the right label on a foreign host, and the third differs from the app origin by its
  // port alone, 47802 instead of 47801.
  const std::vector<Place> places = {
      {"the sign-in window on the app origin", "platform-auth", app_url},
      {"the main window after it left the app", "main", "https://example.test/page"},
      {"the main window on the app host with another port", "main", "https://127.0.0.1:47802/"},
  };
  for (const auto& place : places) {
    for (const auto& operation : all_operations()) {
      // A new app for each pair starts the counters at zero, so a stray effect is blamed on the
      // right operation. Developer tools are on, so that the toggle is not refused for the build
      // instead of the place.
      auto app = make_app(true);
      // The URL passed here stands for the page making the call. That is how `main` can be refused
      // although the window was opened on the app URL.
      auto result = app->invoke(place.window, place.url, operation.command, operation.args);
      // A refusal is still an answer: the page's promise must be settled and not left hanging.
      EXPECT_TRUE(result.answered) << place.name << " " << operation.command;
      EXPECT_FALSE(result.ok) << place.name << " " << operation.command;
      EXPECT_EQ(result.text, "unknown command `" + operation.command + "`") << place.name;
      // Nothing happened on the native side.
      EXPECT_TRUE(app->dialogs().empty()) << place.name << " " << operation.command;
      EXPECT_TRUE(app->desktop().file_dialogs().empty()) << place.name;
      EXPECT_EQ(app->desktop().maximize_toggles(), 0) << place.name;
      EXPECT_EQ(app->desktop().developer_tools_toggles(), 0) << place.name;
      EXPECT_TRUE(app->desktop().revealed().empty()) << place.name;
      EXPECT_TRUE(app->desktop().start_at_login_changes().empty()) << place.name;
      EXPECT_EQ(app->desktop().close_choice_resets(), 0) << place.name;
      EXPECT_TRUE(app->opened_urls().empty()) << place.name;
      // Asks whether there is a code at all, because an exit with code 0 would be an effect too.
      EXPECT_FALSE(app->exit_code().has_value()) << place.name;
      EXPECT_FALSE(app->restart_requested()) << place.name;
      // Covers `casement:event.emit`, whose effect would show up in no other recorder here.
      EXPECT_TRUE(app->emitted_events().empty()) << place.name;
      EXPECT_EQ(app->desktop().tray_icons_created(), 0) << place.name;
      EXPECT_EQ(app->headless_window("main")->shows(), 0) << place.name;
    }
  }
}

// The counterpart of the refusal test: the same operations from the main window on the app URL
// must get past the access rule. Where an operation cannot succeed in this setup, it is enough
// that the answer is something other than the refusal.
TEST(DesktopCommands, GrantedToTheMainWindowsAppPages) {
  for (const auto& operation : all_operations()) {
    // Exit and restart end the loop; their grant is covered by the runtime's own tests.
    if (operation.command.starts_with("casement:process."))
      continue;
    auto app = make_app(true);
    auto result = app->invoke("main", app_url, operation.command, operation.args);
    // Without an updater registered the grant still reaches it, which answers that there is
    // none; the updater's own answers are tested with the update module.
    if (operation.command.starts_with("casement:updater.")) {
      // This message proves the grant, since a refused call would have read "unknown command".
      EXPECT_EQ(result.text, "updates are not available in this build") << operation.command;
      continue;
    }
    // The handle operations need handles or a platform that reads images: granted, they
    // answer about those instead of refusing.
    if (operation.command.starts_with("casement:image.") ||
        operation.command == casement::desktop_command::menu_set_items ||
        operation.command == casement::desktop_command::menu_set_item ||
        operation.command == casement::desktop_command::tray_set ||
        operation.command == casement::desktop_command::resources_release) {
      // The app is new and has handed out no handles, so the `rid` of 1 in these arguments refers
      // to nothing. That makes `ok` the wrong thing to check.
      EXPECT_TRUE(result.answered) << operation.command;
      EXPECT_NE(result.text, "unknown command `" + operation.command + "`");
      continue;
    }
    // The remaining operations must succeed outright, including the file dialogs with no answer
    // queued and the reveal of the root folder.
    EXPECT_TRUE(result.ok) << operation.command << ": " << result.text;
  }
}

// The steps run in order on one app, since each read checks what the write before it left behind.
TEST(DesktopCommands, StartAtLoginIsReadAndSet) {
  namespace dc = casement::desktop_command;
  struct Step {
    const char* name;
    std::string_view command;
    Json args;
    bool ok;
    // The resolved value as JSON text when the call succeeds, such as `false` or `null`, and the
    // rejection message when it does not.
    std::string text;
  };
  // The two bad calls come while the setting is on and are followed by turning it off. The text
  // "yes" is not taken for true, and a missing value is not taken for false.
  const std::vector<Step> steps = {
      {"off at first", dc::background_start_at_login, Json::object(), true, "false"},
      {"turned on", dc::background_set_start_at_login, {{"enabled", true}}, true, "null"},
      {"read back on", dc::background_start_at_login, Json::object(), true, "true"},
      {"not a boolean",
       dc::background_set_start_at_login,
       {{"enabled", "yes"}},
       false,
       "invalid args `enabled` for command `casement:background.set_start_at_login`: expected a "
       "boolean"},
      {"missing", dc::background_set_start_at_login, Json::object(), false,
       "invalid args `enabled` for command `casement:background.set_start_at_login`: expected a "
       "boolean"},
      {"turned off", dc::background_set_start_at_login, {{"enabled", false}}, true, "null"},
      {"read back off", dc::background_start_at_login, Json::object(), true, "false"},
  };
  auto app = make_app();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto result = app->invoke("main", app_url, std::string(step.command), step.args);
    EXPECT_EQ(result.ok, step.ok);
    EXPECT_EQ(result.text, step.text);
  }
  // Two entries for seven steps: neither the reads nor the rejected calls reached the platform.
  // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(app->desktop().start_at_login_changes(), (std::vector<bool>{true, false}));
}

// The command resolves with null, so the recorder is what shows that it did its work.
TEST(DesktopCommands, TheCloseChoiceIsForgottenOnTheMainWindowsAppPage) {
  auto app = make_app();
  auto result = app->invoke("main", app_url,
                            std::string(casement::desktop_command::background_reset_close_choice),
                            Json::object());
  EXPECT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.text, "null");
  EXPECT_EQ(app->desktop().close_choice_resets(), 1);
  // The reset belongs to the same command family as start at login but must leave that setting
  // alone.
  EXPECT_TRUE(app->desktop().start_at_login_changes().empty());
}

// Menus and tray icons through their handles: what the tray shows follows the page's calls and
// the person's choices, and every handle ends with its document.
TEST(DesktopCommands, HandlesFollowThePageAndEndWithItsDocument) {
  namespace dc = casement::desktop_command;
  // One app serves the whole test, as the handles and the tray state carry over from each part to
  // the next. Moving a step changes what the later ones find.
  auto app = make_app();
  // Speaks for the granted page each time, so that a failure below is about handles and not about
  // access.
  auto call = [&](std::string_view command, Json args) {
    return app->invoke("main", app_url, std::string(command), std::move(args));
  };
  // One item of each kind used later: a normal item that gets disabled, a separator that needs no
  // id, and a check item that starts unchecked.
  auto menu = call(dc::menu_create, {{"items",
                                      {{{"id", "show"}, {"text", "Show"}},
                                       {{"type", "separator"}},
                                       {{"id", "mute"}, {"type", "check"}, {"text", "Mute"}}}}});
  ASSERT_TRUE(menu.ok) << menu.text;
  EXPECT_EQ(menu.value, (Json{{"rid", 1}}));
  auto tray = call(dc::tray_create, {{"menu", 1}, {"tooltip", "2 unread"}, {"title", "Zorvi"}});
  ASSERT_TRUE(tray.ok) << tray.text;
  // Menus and tray icons draw from one sequence of handles, so the icon made after menu 1 gets 2.
  EXPECT_EQ(tray.value, (Json{{"rid", 2}}));
  EXPECT_TRUE(app->has_tray_icon());

  auto& desktop = app->desktop();
  ASSERT_EQ(desktop.tray_states().size(), 1u);
  EXPECT_EQ(desktop.tray_states()[0].tooltip, "2 unread");
  // The separator counts as an item, which puts "mute" at index 2 in the checks below.
  EXPECT_EQ(desktop.tray_states()[0].menu->size(), 3u);

  struct Refusal {
    const char* name;
    std::string_view command;
    Json args;
    std::string message;
  };
  // A handle is checked for its kind as well as its number: 2 exists but is a tray icon, so the
  // menu commands do not accept it, and 1 is a menu, so it cannot serve as an icon. Ids must be
  // unique within a menu because `menu.set_item` finds its item by id.
  const std::vector<Refusal> refusals = {
      {"a tray icon as a menu",
       dc::menu_set_item,
       {{"rid", 2}, {"id", "show"}},
       "no menu has the handle 2"},
      {"an item the menu lacks",
       dc::menu_set_item,
       {{"rid", 1}, {"id", "gone"}},
       "the menu has no item \"gone\""},
      {"two items with one id",
       dc::menu_create,
       {{"items", {{{"id", "a"}, {"text", "A"}}, {{"id", "a"}, {"text", "B"}}}}},
       "invalid args `items` for command `casement:menu.create`: two menu items have the id "
       "\"a\""},
      {"an unknown item type",
       dc::menu_create,
       {{"items", {{{"id", "a"}, {"type", "radio"}}}}},
       "invalid args `items` for command `casement:menu.create`: a menu item's type is normal, "
       "check, separator or submenu"},
      {"a menu as the icon", dc::tray_set, {{"rid", 2}, {"icon", 1}}, "no image has the handle 1"},
      {"a handle that never was",
       dc::resources_release,
       {{"rid", 9}},
       "no resource has the handle 9"},
      {"a resource without a resource folder",
       dc::image_from_resource,
       {{"name", "icon.png"}},
       "this build has no packaged resources"},
  };
  for (const auto& c : refusals) {
    auto result = call(c.command, c.args);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.text, c.message) << c.name;
  }

  // The page changes the menu and the tooltip; the tray follows.
  ASSERT_TRUE(call(dc::menu_set_item, {{"rid", 1}, {"id", "show"}, {"enabled", false}}).ok);
  ASSERT_TRUE(call(dc::tray_set, {{"rid", 2}, {"tooltip", "3 unread"}}).ok);
  // The icon was not touched by this call, yet its menu changed: the tray holds on to the menu
  // behind the handle and not to the state it had when the icon was created.
  EXPECT_FALSE(desktop.tray_states()[0].menu->at(0).enabled);
  EXPECT_EQ(desktop.tray_states()[0].tooltip, "3 unread");

  // A person chooses the check item: it turns over, in the tray and in the event; a disabled
  // item does nothing. A click brings the window forward.
  desktop.choose_tray_item(0, "mute");
  desktop.choose_tray_item(0, "show");
  EXPECT_TRUE(desktop.tray_states()[0].menu->at(2).checked);
  desktop.click_tray_icon(0, casement::TrayClick::Primary);
  // Drained before anything is read from the window, so that work still queued by the three
  // actions has been done.
  app->drain();
  // One show for one click; choosing an item from the menu does not bring the window forward.
  EXPECT_EQ(app->headless_window("main")->shows(), 1);
  std::vector<std::string> delivered;
  // Events reach the page as scripts run in its window. Those carrying the runtime's own event
  // scheme are kept, cut down to start at the dispatch call so that a failure prints just the
  // event.
  for (const auto& script : app->headless_window("main")->scripts()) {
    if (script.find("casement-desktop://") != std::string::npos)
      delivered.push_back(script.substr(script.find("__dispatch(")));
  }
  // Exactly two, in the order they were caused: the menu choice, then the click. A third would
  // mean that the disabled item had sent one. The size must hold before the entries are indexed.
  ASSERT_EQ(delivered.size(), 2u);
  for (const char* part : {"casement-desktop://menu", "checked", "true", "mute"})
    EXPECT_NE(delivered[0].find(part), std::string::npos) << delivered[0];
  EXPECT_NE(delivered[1].find("casement-desktop://tray"), std::string::npos) << delivered[1];

  // Pages may hear these events but never send them.
  auto forged = call("casement:event.emit", {{"event", "casement-desktop://menu"}});
  EXPECT_EQ(forged.text,
            "`casement:event.emit` cannot emit the runtime's own event `casement-desktop://menu`");

  // Releasing the menu takes it out of the icon.
  ASSERT_TRUE(call(dc::resources_release, {{"rid", 1}}).ok);
  // The icon itself stays in the tray, now without a menu, so the entry can still be indexed.
  EXPECT_EQ(desktop.tray_states()[0].menu, nullptr);

  // A new document: the icon leaves the tray and the table starts afresh.
  app->load_page("main", app_url, casement::LoadEvent::Started);
  EXPECT_TRUE(desktop.tray_states().empty());
  EXPECT_FALSE(app->has_tray_icon());
  // Handle 2 belonged to the old document and must not be usable from the new one.
  EXPECT_EQ(call(dc::tray_set, {{"rid", 2}, {"title", "t"}}).text, "no tray icon has the handle 2");
  // Numbering begins at 1 again, and a menu without items is accepted.
  EXPECT_EQ(call(dc::menu_create, {{"items", Json::array()}}).value, (Json{{"rid", 1}}));
  // A hidden icon does not count as a way back to the window.
  ASSERT_TRUE(call(dc::tray_create, {{"visible", false}}).ok);
  EXPECT_FALSE(app->has_tray_icon());
}

// The expected values follow from the text of the paths alone, and nothing is set up on disk for
// them. One app is enough because these commands leave no state behind.
TEST(DesktopCommands, PathTexts) {
  namespace dc = casement::desktop_command;
  struct Case {
    const char* name;
    std::string_view command;
    Json args;
    Json expected;
  };
  // Normalising drops `.` and empty parts and lets `..` cancel the part before it. In
  // `../a/../../b` the first `..` has nothing to cancel and stays, the second cancels `a`, the
  // third stays as well, and the result is `../../b`. Under the root a surplus `..` vanishes
  // instead, so `/../../x` becomes `/x`. A suffix equal to the whole name is kept, as the base
  // name would otherwise be empty, and a dot that begins a name does not start an extension.
  const std::vector<Case> cases = {
      {"join", dc::path_join, {{"parts", {"/data", "notes", "a.txt"}}}, "/data/notes/a.txt"},
      {"join drops empty parts", dc::path_join, {{"parts", {"", "a", "", "b"}}}, "a/b"},
      {"join of nothing", dc::path_join, {{"parts", Json::array()}}, "."},
      {"join normalises", dc::path_join, {{"parts", {"/a/b", "../c"}}}, "/a/c"},
      {"normalize dots", dc::path_normalize, {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"normalize never above the root", dc::path_normalize, {{"path", "/../../x"}}, "/x"},
      {"normalize keeps leading .. of a relative path",
       dc::path_normalize,
       {{"path", "../a/../../b"}},
       "../../b"},
      {"normalize of nothing", dc::path_normalize, {{"path", ""}}, "."},
      {"normalize double slashes", dc::path_normalize, {{"path", "//a//b"}}, "/a/b"},
      {"basename", dc::path_basename, {{"path", "/a/b.txt"}}, "b.txt"},
      {"basename trailing slash", dc::path_basename, {{"path", "/a/b/"}}, "b"},
      {"basename with suffix", dc::path_basename, {{"path", "/a/b.txt"}, {"suffix", ".txt"}}, "b"},
      {"basename suffix is the whole name",
       dc::path_basename,
       {{"path", "/a/.txt"}, {"suffix", ".txt"}},
       ".txt"},
      {"basename of the root", dc::path_basename, {{"path", "/"}}, ""},
      {"dirname", dc::path_dirname, {{"path", "/a/b/c"}}, "/a/b"},
      {"dirname under the root", dc::path_dirname, {{"path", "/a"}}, "/"},
      {"dirname of a bare name", dc::path_dirname, {{"path", "a"}}, "."},
      {"dirname trailing slashes", dc::path_dirname, {{"path", "a/b//"}}, "a"},
      {"extname", dc::path_extname, {{"path", "/a/b.tar.gz"}}, ".gz"},
      {"extname of a dot file", dc::path_extname, {{"path", "/a/.profile"}}, ""},
      {"extname without one", dc::path_extname, {{"path", "/a.d/b"}}, ""},
      {"extname of a trailing dot", dc::path_extname, {{"path", "b."}}, "."},
  };
  auto app = make_app();
  for (const auto& c : cases) {
    auto result = app->invoke("main", app_url, std::string(c.command), c.args);
    EXPECT_TRUE(result.ok) << c.name << ": " << result.text;
    EXPECT_EQ(result.value, c.expected) << c.name;
  }
  struct Refusal {
    const char* name;
    std::string_view command;
    Json args;
    std::string message;
  };
  // Input of the wrong type is rejected and not converted: one number among the parts spoils the
  // whole list. A missing argument has a message of its own, different from that for a wrong type.
  const std::vector<Refusal> refusals = {
      {"join of a non-list",
       dc::path_join,
       {{"parts", "a"}},
       "invalid args `parts` for command `casement:path.join`: expected a list of strings"},
      {"join with a number",
       dc::path_join,
       {{"parts", {"a", 1}}},
       "invalid args `parts` for command `casement:path.join`: expected a list of strings"},
      {"basename without a path", dc::path_basename, Json::object(),
       "invalid args `path` for command `casement:path.basename`: missing required key `path`"},
  };
  for (const auto& c : refusals) {
    auto result = app->invoke("main", app_url, std::string(c.command), c.args);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.text, c.message) << c.name;
  }
}

// The variables are set before the app is built, so the expectations hold whether they are read at
// start-up or at each call. Three situations are covered: a variable with an absolute path, one
// with a relative path, and one that is not set.
TEST(DesktopCommands, FoldersFollowTheXdgVariables) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("XDG_STATE_HOME", "/xdg/state", 1);
  ::setenv("XDG_DOWNLOAD_DIR", "/xdg/Downloads", 1);
  struct Case {
    const char* folder;
    std::string expected;
  };
  // The relative `XDG_CONFIG_HOME` is passed over, as the XDG base directory specification asks,
  // so config falls back to `.config` under `HOME`; cache does the same because its variable is
  // unset. Logs go into a `logs` folder below the identifier in the state folder. Downloads belong
  // to the user and not to the app, so no identifier is added.
  const std::vector<Case> cases = {
      {"data", "/xdg/data/test.casement.desktop"},
      {"config", "/home/someone/.config/test.casement.desktop"},
      {"cache", "/home/someone/.cache/test.casement.desktop"},
      {"log", "/xdg/state/test.casement.desktop/logs"},
      {"downloads", "/xdg/Downloads"},
  };
  auto app = make_app();
  for (const auto& c : cases) {
    auto result = app->invoke("main", app_url, "casement:path.folder", {{"folder", c.folder}});
    EXPECT_TRUE(result.ok) << c.folder << ": " << result.text;
    EXPECT_EQ(result.value, c.expected) << c.folder;
  }
  auto unknown = app->invoke("main", app_url, "casement:path.folder", {{"folder", "home"}});
  // An unknown name is answered with the list of accepted ones, so adding a folder changes this
  // text too.
  EXPECT_EQ(unknown.text,
            "invalid args `folder` for command `casement:path.folder`: expected one of data, "
            "config, cache, log, downloads");
  // The environment belongs to the whole process, so these are cleared to keep them from reaching
  // tests that run later.
  for (const char* variable :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DOWNLOAD_DIR"})
    ::unsetenv(variable);
}

// The facts are planted in the headless desktop, and the command must return them under the page's
// names. The same call is repeated after each change to show that the answer is current.
TEST(DesktopCommands, WindowFactsAndTheMaximizeToggle) {
  auto app = make_app();
  casement::WindowFacts facts;
  facts.title = "Zorvi";
  facts.inner_size = {1600, 1200};
  facts.outer_size = {1600, 1246};
  facts.focused = true;
  facts.visible = true;
  app->desktop().set_window_facts("main", facts);
  auto read = [&] { return app->invoke("main", app_url, "casement:window.facts").value; };
  // The position was not set and must appear as null instead of being left out. The inner and
  // outer heights differ, 1200 and 1246, so that mixing the two up would be noticed.
  EXPECT_EQ(read(), Json::parse(R"({"focused":true,"fullscreen":false,
      "innerSize":{"height":1200,"width":1600},"maximized":false,"minimized":false,
      "outerSize":{"height":1246,"width":1600},"position":null,"title":"Zorvi","visible":true})"));
  EXPECT_TRUE(app->invoke("main", app_url, "casement:window.toggle_maximize").ok);
  EXPECT_EQ(read()["maximized"], true);
  // The command is a toggle and takes no wanted state, so a second call brings the window back to
  // where it was.
  EXPECT_TRUE(app->invoke("main", app_url, "casement:window.toggle_maximize").ok);
  EXPECT_EQ(read()["maximized"], false);
  facts.position = casement::Position{10, 20};
  // The whole record is replaced, which leaves the other facts as they were filled in above.
  app->desktop().set_window_facts("main", facts);
  EXPECT_EQ(read()["position"], Json({{"x", 10}, {"y", 20}}));

  auto list = app->invoke("main", app_url, "casement:webview.list");
  ASSERT_TRUE(list.ok) << list.text;
  // Both windows are listed, including the one that may not call the API itself.
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0]["label"], "main");
  // The height of 1200 shows that the size given is the inner one; the outer height would be 1246.
  EXPECT_EQ(list.value[0]["size"], Json({{"height", 1200}, {"width", 1600}}));
  EXPECT_EQ(list.value[1]["label"], "platform-auth");
}

// The same page with the same grant calls in both rows, so the build setting alone makes the
// difference.
TEST(DesktopCommands, DeveloperToolsOnlyInDevelopmentBuilds) {
  struct Case {
    const char* name;
    bool developer_tools;
    bool ok;
    int toggles;
  };
  for (const auto& c :
       std::vector<Case>{{"release", false, false, 0}, {"development", true, true, 1}}) {
    auto app = make_app(c.developer_tools);
    auto result = app->invoke("main", app_url, "casement:webview.toggle_devtools");
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.text;
    // The platform's own count matters as much as the message: in a release build the toggle must
    // not get that far.
    EXPECT_EQ(app->desktop().developer_tools_toggles(), c.toggles) << c.name;
    if (!c.ok) {
      EXPECT_EQ(result.text, "the developer tools are only available in development builds");
    }
  }
}

// Each case plants what the platform dialog will answer, makes the call and compares what the page
// gets. The last part looks the other way, at the options that reach the platform.
TEST(DesktopCommands, FileDialogs) {
  using casement::FileChoice;
  struct Case {
    const char* name;
    std::string command;
    Json args;
    // What the platform reports: a list of paths when something was chosen, no value when the
    // person cancelled, or an error.
    FileChoice answer;
    Json expected;  // the resolved value, or the rejection message as a string when not ok
    bool ok = true;
  };
  // Opening resolves with a list even for a single file, while saving resolves with one path;
  // cancelling resolves with null and is not an error. The rows with bad arguments queue a
  // cancelled dialog: if such a call got through to the platform it would resolve with null, and
  // the expected rejection would be missing.
  const std::vector<Case> cases = {
      {"open one", "casement:dialog.open", Json::object(),
       std::optional<std::vector<std::string>>{{"/tmp/a.txt"}}, Json({"/tmp/a.txt"})},
      {"open several",
       "casement:dialog.open",
       {{"multiple", true}},
       std::optional<std::vector<std::string>>{{"/tmp/a", "/tmp/b"}},
       Json({"/tmp/a", "/tmp/b"})},
      {"open cancelled", "casement:dialog.open", Json::object(), std::nullopt, nullptr},
      {"save",
       "casement:dialog.save",
       {{"defaultName", "notes.md"}},
       std::optional<std::vector<std::string>>{{"/tmp/notes.md"}},
       "/tmp/notes.md"},
      {"save cancelled", "casement:dialog.save", Json::object(), std::nullopt, nullptr},
      {"the platform fails", "casement:dialog.open", Json::object(),
       std::unexpected(casement::Error{casement::ErrorKind::Platform, "no display"}),
       "the file dialog failed: no display", false},
      {"a relative default path",
       "casement:dialog.open",
       {{"defaultPath", "notes"}},
       std::nullopt,
       "invalid args `defaultPath` for command `casement:dialog.open`: expected an absolute path",
       false},
      {"a default name with a slash",
       "casement:dialog.save",
       {{"defaultName", "../x"}},
       std::nullopt,
       "invalid args `defaultName` for command `casement:dialog.save`: a file name has no slash",
       false},
      {"a filter pattern in an extension",
       "casement:dialog.open",
       {{"filters", {{{"name", "Any"}, {"extensions", {"*[ab]"}}}}}},
       std::nullopt,
       "invalid args `filters` for command `casement:dialog.open`: expected a list of {name: "
       "string, extensions: list of strings}",
       false},
      {"multiple not a boolean",
       "casement:dialog.open",
       {{"multiple", "yes"}},
       std::nullopt,
       "invalid args `multiple` for command `casement:dialog.open`: expected a boolean",
       false},
  };
  for (const auto& c : cases) {
    // A rejected call may leave its planted answer unused, and a new app keeps that from being
    // taken by the next case.
    auto app = make_app();
    app->desktop().queue_file_answer(c.answer);
    auto result = app->invoke("main", app_url, c.command, c.args);
    // This has to hold first: without an answer the rest of the result says nothing about the
    // case.
    ASSERT_TRUE(result.answered) << c.name;
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.text;
    if (c.ok) {
      EXPECT_EQ(result.value, c.expected) << c.name;
    } else {
      EXPECT_EQ(result.text, c.expected.get<std::string>()) << c.name;
    }
  }

  // The options reach the platform as the page gave them.
  auto app = make_app();
  auto result =
      app->invoke("main", app_url, "casement:dialog.open",
                  {{"title", "Import notes"},
                   {"defaultPath", "/home/someone"},
                   {"directory", false},
                   {"multiple", true},
                   {"filters", {{{"name", "Markdown"}, {"extensions", {"md", ".markdown"}}}}}});
  ASSERT_TRUE(result.ok) << result.text;
  // The recorder keeps the options of each dialog that was opened; exactly one is expected, and
  // the checks below index it.
  auto dialogs = app->desktop().file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Import notes");
  EXPECT_EQ(dialogs[0].default_path, "/home/someone");
  EXPECT_TRUE(dialogs[0].multiple);
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Markdown");
  // The extension was given once as `md` and once as `.markdown`; the leading dot is dropped, so
  // the platform gets both in one form.
  EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));
}

// Works on a real file and folder, because the command checks that the item exists before it
// passes it on.
TEST(DesktopCommands, RevealItem) {
  const auto folder = std::filesystem::temp_directory_path() / "casement-reveal-test";
  std::filesystem::create_directories(folder);
  const auto file = folder / "report.pdf";
  { std::ofstream(file) << "x"; }
  struct Case {
    const char* name;
    std::string path;
    bool ok;
    std::string text;  // the rejection
    std::string revealed;
  };
  // The folder `sub` is not created, so that row passes just when `..` is resolved in the text
  // first: `sub/../report.pdf` becomes `report.pdf`, and that exists. A relative path is turned
  // down for its form, before the question of existence comes up.
  const std::vector<Case> cases = {
      {"a file", file.string(), true, "", file.string()},
      {"normalised first", (folder / "sub" / ".." / "report.pdf").string(), true, "",
       file.string()},
      {"a folder", folder.string(), true, "", folder.string()},
      {"missing", (folder / "gone.pdf").string(), false,
       "nothing to reveal at " + (folder / "gone.pdf").string(), ""},
      {"relative", "report.pdf", false,
       "invalid args `path` for command `casement:opener.reveal`: expected an absolute path", ""},
  };
  for (const auto& c : cases) {
    // A new app for each case, so that the number of revealed items belongs to that case alone.
    auto app = make_app();
    auto result = app->invoke("main", app_url, "casement:opener.reveal", {{"path", c.path}});
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.text;
    auto revealed = app->desktop().revealed();
    if (c.ok) {
      // Has to hold before the first entry is read on the next line.
      ASSERT_EQ(revealed.size(), 1u) << c.name;
      EXPECT_EQ(revealed[0].string(), c.revealed) << c.name;
    } else {
      EXPECT_EQ(result.text, c.text) << c.name;
      // A rejected path must not have reached the file manager side at all.
      EXPECT_TRUE(revealed.empty()) << c.name;
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
