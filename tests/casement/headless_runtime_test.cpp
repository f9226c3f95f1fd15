// Core runtime logic through the headless backend: routing, access rules, answers, events,
// deep links, start-up and build errors.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "casement/core/page_scripts.hpp"
#include "casement/headless/headless_app.hpp"

namespace {

using casement::AppConfig;
using casement::Builder;
using casement::Json;
using casement::headless::HeadlessApp;

constexpr const char* app_url = "https://127.0.0.1:47801/home";

// One rule grants four sets of operations to the window labelled main on the app's origin. A
// window with another label gets no runtime operation, even on the same page. Tests that need a
// different set-up change the returned copy before building.
AppConfig test_config() {
  AppConfig config;
  config.product_name = "Zorvi";
  config.version = "0.9.4";
  config.identifier = "test.casement.runtime";
  config.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801");
  config.deep_link_schemes = {"zorvi"};
  config.access_rules = {{"main-capability",
                          {"main"},
                          {"https://127.0.0.1:47801", "https://127.0.0.1:47801/*"},
                          {"core:default", "dialog:default", "opener:default", "process:default"}}};
  return config;
}

// Registers all the services in the order that ServiceOrder expects. Adding one of them again
// makes the build fail, which BuildErrorsNameTheRuntime relies on. The dispatcher offers one small
// command for each way of answering: at once, later, several times and not at all.
Builder full_builder() {
  Builder builder;
  builder.add_single_instance({})
      .add_deep_link()
      .add_dialog()
      .add_opener()
      .add_process()
      .add_updater();
  // The return value says whether the command was taken, not whether it succeeded. False makes the
  // runtime reject the call as an unknown command, while a taken command answers through the
  // responder.
  builder.set_dispatcher([](casement::AppHandle& app, casement::Invocation& call) {
    if (call.command == "echo") {
      auto text = casement::string_argument(call, "text");
      if (!text) {
        // Passes the helper's message on unchanged, so the routing table can compare its exact
        // wording for missing, mistyped and non-object arguments.
        call.responder->reject(text.error().message);
      } else {
        call.responder->resolve(*text);
      }
      return true;
    }
    if (call.command == "later") {
      // Copies the responder into the job instead of capturing the call by reference, because the
      // job may run after the dispatcher has returned.
      app.spawn([responder = call.responder] { responder->resolve_json_text(R"({"done":true})"); });
      return true;
    }
    if (call.command == "twice") {
      // The first answer settles the call. The later value and the rejection are dropped, so the
      // caller sees success with the text 1.
      call.responder->resolve(1);
      call.responder->resolve(2);
      call.responder->reject("three");
      return true;
    }
    // The runtime has to notice this itself and reject, or the page would wait for an answer that
    // does not come.
    if (call.command == "forgotten")
      return true;  // taken, never answered
    return false;
  });
  return builder;
}

// Builds an app with two windows on the same page, so that a difference between them comes from
// the label alone. start() is not called, so no setup callback or launch link plays a part. Both
// parameters are taken by value and moved into the build.
std::shared_ptr<HeadlessApp> make_app(Builder builder = full_builder(),
                                      AppConfig config = test_config()) {
  auto app = HeadlessApp::build(std::move(builder), std::move(config));
  EXPECT_TRUE(app.has_value()) << app.error().message;
  (*app)->add_window("main", app_url);
  (*app)->add_window("other", app_url);
  return *app;
}

struct InvokeCase {
  std::string name;
  std::string window;
  std::string url;
  std::string command;
  Json args;
  bool ok;
  std::string text;  // JSON text when ok, else the exact rejection message
};

TEST(HeadlessRuntime, RoutesInvocations) {
  // The address is passed with each call, so one window can act as if it showed a foreign page.
  // The row ending in /x shows that the path does not count for the origin, while a different port
  // or scheme does. A foreign page gets the same text as for a command that does not exist, so it
  // cannot tell which commands there are.
  const std::vector<InvokeCase> cases = {
      {"app command", "main", app_url, "echo", {{"text", "hi"}}, true, R"("hi")"},
      {"async command answers from the task pool", "main", app_url, "later", Json::object(), true,
       R"({"done":true})"},
      {"explicit default port is the same origin",
       "main",
       "https://127.0.0.1:47801/x",
       "echo",
       {{"text", "p"}},
       true,
       R"("p")"},
      {"other port is refused",
       "main",
       "https://127.0.0.1:47803/",
       "echo",
       {{"text", "hi"}},
       false,
       "unknown command `echo`"},
      {"other scheme is refused",
       "main",
       "http://127.0.0.1:47801/",
       "echo",
       {{"text", "hi"}},
       false,
       "unknown command `echo`"},
      {"name differing in case is unknown",
       "main",
       app_url,
       "Echo",
       {{"text", "hi"}},
       false,
       "unknown command `Echo`"},
      {"untaken command is unknown", "main", app_url, "nope", Json::object(), false,
       "unknown command `nope`"},
      {"missing argument names argument and command", "main", app_url, "echo", Json::object(),
       false, "invalid args `text` for command `echo`: missing required key `text`"},
      {"mistyped argument",
       "main",
       app_url,
       "echo",
       {{"text", 5}},
       false,
       "invalid args `text` for command `echo`: invalid type: number, expected a string"},
      {"non-object arguments", "main", app_url, "echo", Json::array(), false,
       "invalid args `text` for command `echo`: expected an object of arguments, found array"},
      {"first answer wins", "main", app_url, "twice", Json::object(), true, "1"},
      {"unanswered invocation rejects", "main", app_url, "forgotten", Json::object(), false,
       "command ended without an answer"},
      {"app information granted on main", "main", app_url, "casement:app.info", Json::object(),
       true,
       R"({"bundleType":"","identifier":"test.casement.runtime","name":"Zorvi",)"
       R"("runtimeVersion":"1.0.0","version":"0.9.4"})"},
      {"unknown runtime command", "main", app_url, "casement:nothing", Json::object(), false,
       "unknown command `casement:nothing`"},
      {"runtime command on a foreign page is unknown", "main", "https://127.0.0.1:47803/",
       "casement:app.info", Json::object(), false, "unknown command `casement:app.info`"},
  };
  for (const auto& c : cases) {
    // A new app for each row, so that nothing recorded or answered in one row reaches the next.
    auto app = make_app();
    auto result = app->invoke(c.window, c.url, c.command, c.args);
    // Even the command that is never answered must arrive here as a rejection. For the command
    // that answers from the task pool, the result has to include what the worker sent.
    ASSERT_TRUE(result.answered) << c.name;
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.text;
    EXPECT_EQ(result.text, c.text) << c.name;
  }
}

TEST(HeadlessRuntime, AccessRulesGrantRuntimeOperations) {
  struct Case {
    std::string name;
    std::string window;
    std::string url;
    std::string command;
    Json args;
    bool ok;
  };
  // The rows pair the same operation and page with a different window, so a refusal can only come
  // from the label. The row with the bare origin covers the first pattern of the rule, the one
  // without a path.
  const std::vector<Case> cases = {
      {"info on main", "main", app_url, "casement:app.info", Json::object(), true},
      {"info on the origin itself", "main", "https://127.0.0.1:47801", "casement:app.info",
       Json::object(), true},
      {"info in another window", "other", app_url, "casement:app.info", Json::object(), false},
      {"emit on main", "main", app_url, "casement:event.emit", {{"event", "e"}}, true},
      {"emit in another window", "other", app_url, "casement:event.emit", {{"event", "e"}}, false},
      {"listen in another window",
       "other",
       app_url,
       "casement:event.listen",
       {{"event", "e"}},
       false},
      {"dialog on main", "main", app_url, "casement:dialog.message", {{"message", "m"}}, true},
      {"exit in another window", "other", app_url, "casement:process.exit", Json::object(), false},
  };
  for (const auto& c : cases) {
    auto app = make_app();
    auto result = app->invoke(c.window, c.url, c.command, c.args);
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.text;
    // Refused exactly like a command that does not exist.
    if (!c.ok) {
      EXPECT_EQ(result.text, "unknown command `" + c.command + "`") << c.name;
    }
  }
}

TEST(HeadlessRuntime, OpenerOpensOnlyWebAndMailLinksAsTheirSerialization) {
  struct Case {
    std::string url;
    std::optional<std::string> launched;  // what reaches the URL handler, when opened
  };
  const std::vector<Case> cases = {
      {"https://example.com/a", "https://example.com/a"},
      {"http://example.com/", "http://example.com/"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"tel:+15551234", "tel:+15551234"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://x.test/\r\nX-Injected: 1", "https://x.test/X-Injected:%201"},
      {" https://x.test/a\tb\n ", "https://x.test/ab"},
      {"file:///etc/passwd", std::nullopt},
      {"smb://host/share", std::nullopt},
      {"zorvi://auth/callback", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto app = make_app();
    // Opens each link once from native code and once from a page, because both ways have to apply
    // the same filter.
    auto direct = app->opener()->open_url(c.url);
    EXPECT_EQ(direct.has_value(), c.launched.has_value());
    auto paged = app->invoke("main", app_url, "casement:opener.open_url", {{"url", c.url}});
    EXPECT_EQ(paged.ok, c.launched.has_value()) << paged.text;
    // An accepted link is recorded twice, once for each way of opening it. A refused one must
    // leave the list empty, so a call that reports failure but still launches is caught.
    const auto expected = c.launched ? std::vector<std::string>{*c.launched, *c.launched}
                                     : std::vector<std::string>{};
    EXPECT_EQ(app->opened_urls(), expected);
  }
  auto app = make_app();
  // Makes the handler itself fail for a link that passes the filter, to show that its reason
  // reaches the page behind a fixed prefix.
  app->set_open_failure("no handler");
  auto failed =
      app->invoke("main", app_url, "casement:opener.open_url", {{"url", "https://x.test/"}});
  EXPECT_EQ(failed.text, "failed to open URL: no handler");
}

TEST(HeadlessRuntime, EventsReachNativeListenersAndAppOriginPagesOnly) {
  auto app = make_app();
  // Differs from the app's origin only in the port, which is enough to keep events away from it.
  app->add_window("foreign", "https://127.0.0.1:47803/");
  std::vector<Json> seen;
  auto id = app->listen("ping", [&](const Json& payload) { seen.push_back(payload); });
  // Fails the test if a listener is called for an event with another name.
  app->listen("other", [&](const Json&) { ADD_FAILURE() << "wrong event"; });

  auto emitted =
      app->invoke("main", app_url, "casement:event.emit", {{"event", "ping"}, {"payload", {1, 2}}});
  ASSERT_TRUE(emitted.ok) << emitted.text;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Json({1, 2}));
  // Each window showing the app's origin gets the event as one script, the emitting window
  // included. The window labelled other gets it too, although no rule lets it emit or listen
  // through a command.
  EXPECT_EQ(app->headless_window("main")->scripts().size(), 1u);
  EXPECT_EQ(app->headless_window("other")->scripts().size(), 1u);
  EXPECT_TRUE(app->headless_window("foreign")->scripts().empty());
  auto script = app->headless_window("main")->scripts()[0];
  // The script carries its own origin check, so it holds for whatever page is loaded when the
  // script runs, even if the window has moved on since the event was sent.
  EXPECT_NE(script.find("window.location.origin !== \"https://127.0.0.1:47801\""),
            std::string::npos);

  app->unlisten(id);
  // Emitted after the listener is gone. Draining first lets any queued delivery happen, otherwise
  // the unchanged count would prove nothing. The event is still recorded as emitted, which makes
  // two in all.
  app->emit("ping", nullptr);
  app->drain();
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_EQ(app->emitted_events().size(), 2u);
  EXPECT_EQ(app->emitted_events()[1].event, "ping");
}

TEST(HeadlessRuntime, StartCreatesWindowsBeforeSetupAndReportsSetupFailure) {
  struct Case {
    std::string name;
    std::expected<void, casement::Error> setup_result;
    std::string expected_error;
  };
  const std::vector<Case> cases = {
      {"success", {}, ""},
      {"failure",
       std::unexpected(casement::Error{casement::ErrorKind::Application, "I/O failed: denied"}),
       "Failed to setup app: I/O failed: denied"},
  };
  for (const auto& c : cases) {
    auto config = test_config();
    // Windows listed in the configuration are created by start(), unlike those that make_app()
    // adds by hand.
    config.windows = {{.label = "main", .title = "Zorvi", .url = "https://127.0.0.1:47801/"}};
    bool saw_main = false;
    auto builder = full_builder();
    // Looks the window up from inside the callback, the only moment that shows whether it was
    // created before setup ran. The row's result is then returned as the outcome of setup.
    builder.set_setup([&](casement::AppHandle& app) {
      saw_main = app.window("main") != nullptr;
      return c.setup_result;
    });
    auto app = HeadlessApp::build(std::move(builder), config);
    ASSERT_TRUE(app.has_value());
    auto started = (*app)->start();
    EXPECT_TRUE(saw_main) << c.name;
    if (c.expected_error.empty()) {
      EXPECT_TRUE(started.has_value()) << c.name;
    } else {
      ASSERT_FALSE(started.has_value()) << c.name;
      // start() puts its own prefix before the callback's message but keeps the error kind, so a
      // caller can still tell an application failure from one of the runtime.
      EXPECT_EQ(started.error().message, c.expected_error);
      EXPECT_EQ(started.error().kind, casement::ErrorKind::Application);
    }
  }
}

TEST(HeadlessRuntime, DeepLinksAtLaunchAndFromSecondLaunch) {
  struct Case {
    std::vector<std::string> argv;
    // No link at all is an absent value rather than an empty list.
    std::optional<std::vector<std::string>> launch;
  };
  const std::vector<Case> cases = {
      {{"zorvi"}, std::nullopt},
      {{"zorvi", "--flag", "https://x.test/"}, std::nullopt},
      {{"zorvi", "zorvi://open/a", "ZORVI://open/b"},
       std::vector<std::string>{"zorvi://open/a", "ZORVI://open/b"}},
  };
  for (const auto& c : cases) {
    auto app = HeadlessApp::build(full_builder(), test_config());
    ASSERT_TRUE((*app)->start(c.argv).has_value());
    auto launch = (*app)->deep_link()->launch_urls();
    // Two layers: the outer one says whether the query worked, the inner one whether there were
    // links. The comparison below covers the inner one.
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(*launch, c.launch);
  }

  // Atomic because the callback sets it on another thread while the test reads it on this one.
  std::atomic<bool> on_worker{false};
  std::vector<std::string> handed_over;
  auto builder = full_builder();
  std::thread::id ui = std::this_thread::get_id();
  // Starts from an empty builder because full_builder() already registers the single-instance
  // service, and registering a service twice is a build error.
  Builder second;
  second.add_single_instance(
      [&](casement::AppHandle& app, std::vector<std::string> argv, std::string cwd) {
        // Compares against the test's own thread, which plays the UI thread here. The callback is
        // expected on a different one.
        on_worker = std::this_thread::get_id() != ui;
        handed_over = argv;
        // Appends the folder to the arguments so that one comparison covers both: two arguments
        // and /tmp make three entries.
        handed_over.push_back(cwd);
        if (auto main = app.window("main"))
          (void)main->show();
      });
  second.add_deep_link();
  auto app = HeadlessApp::build(std::move(second), test_config());
  ASSERT_TRUE(app.has_value());
  auto main = (*app)->add_window("main", app_url);
  std::vector<std::string> routed;
  (*app)->deep_link()->on_open_urls([&](const std::vector<std::string>& urls) { routed = urls; });
  (*app)->second_launch({"zorvi", "zorvi://open/x"}, "/tmp");
  EXPECT_TRUE(on_worker.load());
  EXPECT_EQ(handed_over, (std::vector<std::string>{"zorvi", "zorvi://open/x", "/tmp"}));
  EXPECT_EQ(main->shows(), 1);
  // The link handler gets just the matching argument, while the single-instance callback above
  // received the full list.
  EXPECT_EQ(routed, std::vector<std::string>{"zorvi://open/x"});
  // A link may carry a sign-in token: it reaches the native handler only, never a page.
  EXPECT_TRUE((*app)->emitted_events().empty());
  EXPECT_TRUE(main->scripts().empty());
}

// Pages may emit and hear application events, but not those of the runtime's own services:
// a page must not read a deep link nor plant one.
TEST(HeadlessRuntime, PagesNeitherEmitNorHearRuntimeServiceEvents) {
  auto app = make_app();
  int heard = 0;
  // A native listener may use the reserved name. It shows here whether a page's attempt got
  // through.
  app->listen("deep-link://new-url", [&](const Json&) { ++heard; });
  for (std::string_view command : {"casement:event.emit", "casement:event.listen"}) {
    SCOPED_TRACE(command);
    // The window main is granted both commands, so this refusal comes from the event's name. The
    // message says so openly instead of claiming that the command is unknown.
    auto refused = app->invoke("main", app_url, std::string(command),
                               {{"event", "deep-link://new-url"}, {"payload", {"zorvi://x"}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "`" + std::string(command) +
                                "` cannot use the runtime's own event `deep-link://new-url`");
  }
  EXPECT_EQ(heard, 0);
  // The same event from native code does arrive, which proves that the earlier zero was not just a
  // listener that does not work. Still no script is sent to the page.
  app->emit("deep-link://new-url", Json({"zorvi://x"}));
  app->drain();
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(app->headless_window("main")->scripts().empty());
}

TEST(HeadlessRuntime, BuildErrorsNameTheRuntime) {
  struct Case {
    std::string name;
    // Gets both objects by reference, so a row can spoil either one before the build while the
    // rest stays valid.
    std::function<void(Builder&, AppConfig&)> change;
    std::string fragment;
  };
  // A serialized origin is scheme, host and port alone, so a path or a query disqualifies the URL.
  // A data URL has an opaque origin, which cannot be matched against a page, and an empty URL has
  // none.
  const std::vector<Case> cases = {
      {"duplicate label",
       [](Builder&, AppConfig& c) {
         c.windows = {{.label = "main"}, {.label = "main"}};
       },
       "window label `main` is used twice"},
      {"duplicate service", [](Builder& b, AppConfig&) { b.add_dialog(); },
       "service `dialog` is registered twice"},
      {"origin with a path",
       [](Builder&, AppConfig& c) {
         c.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801/app");
       },
       "is not a serialized origin"},
      {"origin with a query",
       [](Builder&, AppConfig& c) {
         c.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801/?a");
       },
       "is not a serialized origin"},
      {"opaque origin",
       [](Builder&, AppConfig& c) { c.app_origin = *zorvi::url::Url::parse("data:text/plain,x"); },
       "is not a serialized origin"},
      {"no origin", [](Builder&, AppConfig& c) { c.app_origin = {}; },
       "is not a serialized origin"},
      {"no identifier", [](Builder&, AppConfig& c) { c.identifier.clear(); },
       "identifier is empty"},
  };
  for (const auto& c : cases) {
    auto builder = full_builder();
    auto config = test_config();
    c.change(builder, config);
    auto app = HeadlessApp::build(std::move(builder), config);
    ASSERT_FALSE(app.has_value()) << c.name;
    EXPECT_EQ(app.error().kind, casement::ErrorKind::Invalid) << c.name;
    // The fixed prefix and the row's own fragment are checked separately, so the text between them
    // is left open.
    EXPECT_TRUE(app.error().message.starts_with("error while building casement application: "))
        << app.error().message;
    EXPECT_NE(app.error().message.find(c.fragment), std::string::npos) << app.error().message;
  }
}

TEST(HeadlessRuntime, DialogsBlockWorkersButNeverTheUiThread) {
  auto app = make_app();
  // Called on the test's thread, which counts as the UI thread. Waiting here would block the
  // thread that has to serve the dialog, so the call is refused at once.
  auto on_ui = app->dialog()->show_message_blocking({.title = "t", .message = "m"});
  ASSERT_FALSE(on_ui.has_value());
  EXPECT_EQ(on_ui.error().kind, casement::ErrorKind::Refused);

  app->set_dialog_answer(false);
  // Three layers to tell apart: whether the job ran, whether the dialog could be shown, and which
  // button was chosen. The double dereference below reads the last one.
  std::optional<std::expected<bool, casement::Error>> answer;
  app->spawn([&] {
    answer = app->dialog()->show_message_blocking(
        {.title = "Update", .message = "Install?", .buttons = casement::DialogButtons::YesNo});
  });
  // The job writes to a local variable by reference, so it must have finished before the answer is
  // read.
  ASSERT_TRUE(app->drain());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_FALSE(**answer);
  // One entry, not two: the call refused on the UI thread did not show a dialog.
  ASSERT_EQ(app->dialogs().size(), 1u);
  EXPECT_EQ(app->dialogs()[0].title, "Update");
}

TEST(HeadlessRuntime, WindowsFromWorkersAndClosedWindows) {
  auto app = make_app();
  // Starts as an error because a default value would be a success holding a null pointer, and a
  // job that did not run would then pass the next check.
  std::expected<std::shared_ptr<casement::Window>, casement::Error> created =
      std::unexpected(casement::Error{casement::ErrorKind::Closed, "unset"});
  app->spawn([&] {
    created = app->create_window({.label = "platform-auth", .url = "https://idp.test/"});
  });
  ASSERT_TRUE(app->drain());
  ASSERT_TRUE(created.has_value()) << created.error().message;
  auto window = app->window("platform-auth");
  ASSERT_NE(window, nullptr);
  // A label must be unique among open windows, here at run time as well as in the configuration.
  EXPECT_FALSE(app->create_window({.label = "platform-auth"}).has_value());
  ASSERT_TRUE(window->close().has_value());
  // The runtime forgets a closed window at once, but the pointer held here keeps the object alive.
  // Calls on it must return an error.
  EXPECT_EQ(app->window("platform-auth"), nullptr);
  EXPECT_FALSE(window->navigate("https://x.test/").has_value());
  EXPECT_FALSE(window->eval("1").has_value());
}

TEST(HeadlessRuntime, ServiceOrder) {
  auto app = make_app();
  // Services are listed in the order in which full_builder() adds them.
  EXPECT_EQ(app->services(), (std::vector<std::string>{"single-instance", "deep-link", "dialog",
                                                       "opener", "process", "updater"}));
}

TEST(HeadlessRuntime, PageLoadEventsReachTheHandler) {
  auto builder = full_builder();
  std::vector<std::pair<std::string, casement::LoadEvent>> loads;
  // Joins label and address into one string so that a single comparison covers both.
  builder.set_page_load_handler(
      [&](casement::AppHandle&, casement::Window& window, const std::string& url,
          casement::LoadEvent event) { loads.emplace_back(window.label() + " " + url, event); });
  auto app = make_app(std::move(builder));
  app->load_page("main", "https://127.0.0.1:47801/next", casement::LoadEvent::Started);
  app->load_page("main", "https://127.0.0.1:47801/next", casement::LoadEvent::Finished);
  // Exactly the two loads above: adding the windows in make_app() does not report a load by
  // itself.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].first, "main https://127.0.0.1:47801/next");
  EXPECT_EQ(loads[0].second, casement::LoadEvent::Started);
  EXPECT_EQ(loads[1].second, casement::LoadEvent::Finished);
  // The window's address follows the loaded page, which matters because access is decided by
  // address.
  EXPECT_EQ(app->window("main")->url(), "https://127.0.0.1:47801/next");
}

TEST(PageScripts, InvokeMessagesAndGuards) {
  auto scripts = casement::page::document_start_scripts({.app_origin = "https://127.0.0.1:47801",
                                                         .invoke_key = "k3y",
                                                         .desktop_api = true,
                                                         .init_scripts = {"window.a = 1;"}});
  // The host IPC object, the page API object, the desktop presence script, the init script.
  ASSERT_EQ(scripts.size(), 4u);
  // Every script checks the frame and the origin before anything else.
  for (const auto& script : scripts) {
    auto guard = script.find(
        "window.top !== window || window.location.origin !== \"https://127.0.0.1:47801\"");
    ASSERT_NE(guard, std::string::npos);
    // When the text is not in the script, the script's size stands in for its position, so the
    // comparison holds by itself. Where the text is present, the guard has to come before it. The
    // next check does the same for the key.
    EXPECT_LT(guard, script.find("window.a = 1;") == std::string::npos
                         ? script.size()
                         : script.find("window.a = 1;"));
    EXPECT_LT(guard, script.find("k3y") == std::string::npos ? script.size() : script.find("k3y"));
  }
  // Only the first script may hold the invoke key. The other three, the page API object among
  // them, must not contain it.
  EXPECT_EQ(scripts[1].find("k3y"), std::string::npos);
  EXPECT_EQ(scripts[2].find("k3y"), std::string::npos);
  EXPECT_EQ(scripts[3].find("k3y"), std::string::npos);

  struct Case {
    std::string text;
    bool ok;
  };
  // Arguments may be left out, but the key and a command given as a string are required. The last
  // row is valid JSON and still refused, because the message has to be an object.
  const std::vector<Case> cases = {
      {R"({"args":{"a":1},"cmd":"x","key":"k"})", true},
      {R"({"cmd":"x","key":"k"})", true},
      {R"({"args":{},"cmd":"x"})", false},
      {R"({"args":{},"cmd":1,"key":"k"})", false},
      {"not json", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(casement::page::parse_invoke_message(c.text).has_value(), c.ok) << c.text;
  }
}

}  // namespace
