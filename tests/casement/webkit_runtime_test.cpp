// The command channel, document-start scripts, events and page loads in real WebKit, with the
// pages served over loopback TLS by an app origin and a foreign origin.

#include <gtest/gtest.h>

#include <atomic>

#include "casement/core/builder.hpp"
#include "webkit_test_support.hpp"

namespace {

using casement::Json;
using casement_test::PageServer;

// Two ports on one loopback host are enough to make two origins. The tests share them, so two
// tests must not run at the same time, and a server has to be gone before the next one binds its
// port.
constexpr int app_port = 47831;
constexpr int foreign_port = 47833;

// Runs first in every app page: the appended init script must already have run, and the host
// IPC object must already be usable.
constexpr const char* probe_head = R"(<script>
window.firstScript = {
  initRuns: window.__initRuns,
  hasInvoke: !!(window.__CASEMENT_IPC__ && typeof window.__CASEMENT_IPC__.invoke === 'function')
};
</script>)";

// Tries the raw message handler with a guessed key, from wherever it runs.
constexpr const char* forge = R"(
async function forge(text) {
  try {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.casement_ipc;
    if (!handler) return 'no handler';
    return JSON.parse(await handler.postMessage(JSON.stringify({args: {text}, cmd: 'echo', key: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'})));
  } catch (e) { return 'threw: ' + e; }
}
function probe() {
  let topIpc;
  try { topIpc = typeof window.top.__CASEMENT_IPC__; } catch (e) { topIpc = 'blocked'; }
  return { ipc: typeof window.__CASEMENT_IPC__, initRuns: window.__initRuns === undefined ? null : window.__initRuns, topIpc };
}
)";

// Builds the page whose script drives the first test. The probe comes first in the head so that it
// sees the window before any other page script has run. `settle` turns both outcomes of a call
// into a value, so an expected rejection, such as the one for `Echo`, does not stop the script.
// Each `listen` is awaited before its event is triggered; otherwise the event could be missed and
// the page would never report.
std::string app_page() {
  return std::string("<!doctype html><html><head>") + probe_head + "<script>" + forge +
         R"(</script></head><body><script>
(async () => {
  const ipc = window.__CASEMENT_IPC__;
  const settle = (p) => p.then(v => ({ok: true, v}), e => ({ok: false, e}));
  const r = {first: window.firstScript, initRuns: window.__initRuns};
  r.sync = await settle(ipc.invoke('echo', {text: 'hi'}));
  r.async = await settle(ipc.invoke('later', {}));
  r.upper = await settle(ipc.invoke('Echo', {text: 'hi'}));
  r.missing = await settle(ipc.invoke('echo', {}));
  r.info = await settle(ipc.invoke('casement:app.info'));
  r.forged = await forge('forged');
  r.event = await new Promise(async (resolve) => {
    await ipc.listen('ping', (e) => resolve(e.payload));
    await ipc.emit('ping', {n: 1});
  });
  r.native = await new Promise(async (resolve) => {
    await ipc.listen('from-native', (e) => resolve(e.payload));
    await ipc.invoke('ask-native-event', {});
  });
  await ipc.invoke('report', r);
})();
</script></body></html>)";
}

// The handlers keep references to the four arguments, so these must outlive the run. Callers hold
// them as locals of the test and read them after run_app has returned.
casement::Builder app_builder(std::vector<std::string>& commands, Json& report,
                              std::vector<std::string>& loads, std::vector<Json>& native_events) {
  casement::Builder builder;
  builder.add_single_instance({}).add_deep_link().add_dialog().add_opener().add_process();
  builder.append_init_script("window.__initRuns = (window.__initRuns || 0) + 1;");
  builder.set_dispatcher([&](casement::AppHandle& app, casement::Invocation& call) {
    // Recorded before any name is compared, so the list also holds commands that no branch takes,
    // for example `Echo`. An entry begins with the command name and ends with the window label.
    commands.push_back(call.command + " " + call.args.dump() + " from " + call.window_label);
    if (call.command == "echo") {
      // A missing argument still counts as a call that was taken: the page gets the error text
      // through the rejection, and true keeps it from being treated as an unknown command.
      auto text = casement::string_argument(call, "text");
      if (!text) {
        call.responder->reject(text.error().message);
        return true;
      }
      call.responder->resolve(*text);
      return true;
    }
    if (call.command == "later") {
      // The reply may come after the dispatcher has returned, so the task holds its own copy of
      // the responder instead of the `call` reference. True means here that the command was taken,
      // not that it was already answered.
      app.spawn([responder = call.responder] { responder->resolve(Json{{"done", true}}); });
      return true;
    }
    if (call.command == "ask-native-event") {
      // The page sends this command only after its `from-native` listener is in place, so the
      // event can follow the reply at once.
      call.responder->resolve(nullptr);
      app.emit("from-native", Json{{"n", 2}});
      return true;
    }
    // Last in the chain: it handles `report` and returns false for other names. The comparisons
    // above are exact, so `Echo` falls through to here and ends as an unknown command.
    return casement_test::take_report(app, call, report);
  });
  builder.set_page_load_handler([&](casement::AppHandle&, casement::Window& window,
                                    const std::string& url, casement::LoadEvent event) {
    loads.push_back(window.label() +
                    (event == casement::LoadEvent::Started ? " started " : " finished ") + url);
  });
  builder.set_setup([&](casement::AppHandle& app) -> std::expected<void, casement::Error> {
    // The page listens to the same event that it emits, so one emit has to arrive both in the page
    // and here.
    app.listen("ping", [&](const Json& payload) { native_events.push_back(payload); });
    return {};
  });
  return builder;
}

// The page makes the calls one after another and sends the results as a single report, which also
// ends the run with 0. The checks therefore run after the loop, on the collected data.
TEST(WebKitRuntime, InvokeFromAppOriginPages) {
  PageServer app_server(app_port, {{"/index.html", app_page()}});
  std::vector<std::string> commands, loads;
  std::vector<Json> native_events;
  Json report;
  auto config = casement_test::base_config("test.casement.webkit.invoke", app_server.origin());
  config.windows = {{.label = "main",
                     .title = "Casement Test",
                     .inner_size = {800, 600},
                     .url = app_server.origin() + "/index.html"}};
  int code = casement_test::run_app(app_builder(commands, report, loads, native_events), config);
  // Stops on another code, since after a failed build (-1) or a time-out (124) there may be no
  // report to compare.
  ASSERT_EQ(code, 0);

  // The init script ran once, before the first page script, which already had invoke.
  EXPECT_EQ(report["first"]["initRuns"], 1);
  EXPECT_EQ(report["first"]["hasInvoke"], true);
  EXPECT_EQ(report["initRuns"], 1);

  // A row names one field of the page's report and gives its whole value, so an extra or missing
  // member fails as well.
  struct Case {
    const char* key;
    Json expected;
  };
  // Rows that went through `settle` carry `ok` with either `v` or `e`. The forged row has `error`
  // instead, because `forge` returns the raw handler's own reply. That reply calls `echo` unknown
  // although the dispatcher has it, so a wrong key is answered like a command that does not exist.
  // The event and native rows are bare payloads.
  const std::vector<Case> cases = {
      {"sync", {{"ok", true}, {"v", "hi"}}},
      {"async", {{"ok", true}, {"v", {{"done", true}}}}},
      {"upper", {{"ok", false}, {"e", "unknown command `Echo`"}}},
      {"missing",
       {{"ok", false},
        {"e", "invalid args `text` for command `echo`: missing required key `text`"}}},
      {"info",
       {{"ok", true},
        {"v",
         {{"bundleType", ""},
          {"identifier", "test.casement.webkit.invoke"},
          {"name", "Casement Test"},
          {"runtimeVersion", "1.0.0"},
          {"version", "1.2.3"}}}}},
      {"forged", {{"error", "unknown command `echo`"}, {"ok", false}}},
      {"event", {{"n", 1}}},
      {"native", {{"n", 2}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report[c.key], c.expected) << c.key << ": " << report.dump();

  // The forged message never reached the dispatcher; the case-mismatched name did and was
  // not taken.
  for (const auto& command : commands) {
    // Both conditions are needed. Real echo calls begin with `echo` but lack the forged text,
    // while the final report command contains a field named `forged`. Only an echo with that text
    // shows a forged call that got through.
    EXPECT_FALSE(command.starts_with("echo") && command.find("forged") != std::string::npos)
        << command;
  }
  // The comparison is exact: the single emit must arrive once, with its payload unchanged.
  EXPECT_EQ(native_events, std::vector<Json>{Json({{"n", 1}})});
  const std::string page = app_server.origin() + "/index.html";
  // Has to be an ASSERT, because the next line reads the first element.
  ASSERT_GE(loads.size(), 1u);
  EXPECT_EQ(loads[0], "main started " + page);
}

// The foreign pages drive the run in two steps: first inner.html inside a frame of the app page,
// then top.html as the main page of the window. They are expected to have no IPC object, so they
// post their findings to their own server, whose handler moves the run on.
TEST(WebKitRuntime, ForeignOriginsAndFramesAreRefused) {
  const std::string foreign_origin = "https://127.0.0.1:" + std::to_string(foreign_port);
  // The same text serves both paths. The message says `from-top` or `from-frame` depending on
  // where it runs, and the relative `/report` address goes to whichever host served the page, so
  // the post does not cross origins.
  const std::string foreign_page = std::string("<!doctype html><html><head>") + "<script>" + forge +
                                   R"(</script></head><body><script>
(async () => {
  const r = Object.assign(probe(), {forged: await forge('from-' + (window.top === window ? 'top' : 'frame'))});
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
})();
</script></body></html>)";
  PageServer foreign_server(foreign_port,
                            {{"/inner.html", foreign_page}, {"/top.html", foreign_page}});
  PageServer app_server(
      app_port, {{"/frame.html", "<!doctype html><html><body><iframe src=\"" + foreign_origin +
                                     "/inner.html\"></iframe></body></html>"}});

  std::vector<std::string> commands, loads;
  std::vector<Json> native_events;
  Json report;
  auto builder = app_builder(commands, report, loads, native_events);
  // Written by setup and read by the report handler, which runs on a server thread, so the pointer
  // is handed over atomically. Null means that setup has not run yet.
  std::atomic<casement::AppHandle*> app_handle{nullptr};
  builder.set_setup([&](casement::AppHandle& app) -> std::expected<void, casement::Error> {
    app_handle = &app;
    return {};
  });
  // PageServer stores the body before it calls this handler, so the count includes the current
  // report: 1 after the frame, 2 after the top page.
  foreign_server.on_report([&](const std::string&) {
    auto* app = app_handle.load();
    if (!app)
      return;
    // The frame reported; now the top level goes foreign, then the test ends.
    if (foreign_server.reports().size() == 1) {
      // Another host as well as another port: the top level goes to localhost.
      (void)app->window("main")->navigate("https://localhost:" + std::to_string(foreign_port) +
                                          "/top.html");
    } else {
      // Ends the run with the 0 that is asserted below. If a page never reports, the time-out ends
      // the run instead.
      app->process()->exit(0);
    }
  });
  auto config = casement_test::base_config("test.casement.webkit.foreign", app_server.origin());
  config.windows = {
      {.label = "main", .title = "Casement Test", .url = app_server.origin() + "/frame.html"}};
  ASSERT_EQ(casement_test::run_app(std::move(builder), config), 0);

  auto reports = foreign_server.reports();
  // The lines below index both reports. Their order is that of the steps, because top.html is
  // loaded only once the frame has reported.
  ASSERT_EQ(reports.size(), 2u);
  struct Case {
    const char* name;
    Json report;
    const char* command;
  };
  const std::vector<Case> cases = {{"cross-origin frame", Json::parse(reports[0]), "echo"},
                                   {"foreign top level", Json::parse(reports[1]), "echo"}};
  for (const auto& c : cases) {
    // The page sends the result of `typeof`, so a missing object arrives as the string "undefined"
    // and not as null.
    EXPECT_EQ(c.report["ipc"], "undefined") << c.name;
    // `probe` sends null for an undefined counter, because JSON.stringify would drop an undefined
    // member. A page where the init script had run would send at least 1.
    EXPECT_EQ(c.report["initRuns"], nullptr) << c.name;
    // Either the handler is not reachable at all, or it refuses the forged key.
    const auto& forged = c.report["forged"];
    // `forge` gives an object when the handler answered and a string otherwise. An exception gives
    // a string that begins with `threw:`, which fails the second check.
    if (forged.is_object()) {
      EXPECT_EQ(forged, Json({{"error", "unknown command `echo`"}, {"ok", false}})) << c.name;
    } else {
      EXPECT_EQ(forged, "no handler") << c.name;
    }
  }
  // Only the frame has a top window of another origin, where the read throws. In the second report
  // window.top is the page itself, so the value there would be "undefined".
  EXPECT_EQ(Json::parse(reports[0])["topIpc"], "blocked");
  // The first element is read only when the check fails, and then the list is not empty.
  EXPECT_TRUE(commands.empty()) << commands.front();
}

// The script in start.html heads for blocked.html at once. The handler refuses that and sends the
// window to after.html, whose report ends the run; without this move no page would report and the
// run would time out.
TEST(WebKitRuntime, NavigationHandlerCancelsNavigations) {
  const std::string origin = "https://127.0.0.1:" + std::to_string(app_port);
  PageServer app_server(
      app_port, {{"/start.html",
                  "<!doctype html><body><script>location.href = '/blocked.html';</script></body>"},
                 {"/blocked.html", "<!doctype html><body>blocked</body>"},
                 {"/after.html", R"(<!doctype html><body><script>
window.__CASEMENT_IPC__.invoke('report', {href: location.href});
</script></body>)"}});
  std::vector<std::string> commands, loads, asked;
  std::vector<Json> native_events;
  Json report;
  std::atomic<casement::AppHandle*> app_handle{nullptr};
  auto builder = app_builder(commands, report, loads, native_events);
  builder.set_setup([&](casement::AppHandle& app) -> std::expected<void, casement::Error> {
    app_handle = &app;
    return {};
  });
  auto config = casement_test::base_config("test.casement.webkit.navigation", origin);
  config.windows = {{.label = "main",
                     .title = "Casement Test",
                     .url = origin + "/start.html",
                     .on_navigation = [&](const casement::Navigation& navigation) {
                       const std::string& url = navigation.url;
                       // Recorded before the decision, so that refused addresses are in the list
                       // too.
                       asked.push_back(url);
                       if (url.find("/blocked.html") == std::string::npos)
                         return true;
                       // Cancelled; move on so that the test has an end.
                       if (auto* app = app_handle.load())
                         (void)app->window("main")->navigate(origin + "/after.html");
                       // Cancels only the navigation being asked about. The one to after.html is a
                       // new navigation, and its address does not contain `/blocked.html`, so it
                       // passes the test above.
                       return false;
                     }}};
  ASSERT_EQ(casement_test::run_app(std::move(builder), config), 0);
  EXPECT_EQ(report["href"], origin + "/after.html");
  // Searches the list instead of comparing all of it, since the handler can be asked about the
  // same page more than once.
  EXPECT_NE(std::find(asked.begin(), asked.end(), origin + "/blocked.html"), asked.end());
  for (const auto& load : loads)
    EXPECT_EQ(load.find("blocked"), std::string::npos) << load;
  // start.html may still be loading when the handler moves on to after.html, and WebKit then
  // reports only the load that won; the report may also end the loop before the last event.
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front(), "main started " + origin + "/start.html");
  for (const auto& load : loads) {
    EXPECT_TRUE(load.ends_with("/start.html") || load.ends_with("/after.html")) << load;
  }
}

// WebKitGTK names the navigating frame for deep links only: a subframe's deep link must be
// told apart from the page's own, and neither may load.
TEST(WebKitRuntime, NavigationHandlerIsToldTheFrameOfADeepLink) {
  // Each step starts the next: frames.html loads child.html, whose script opens the subframe's
  // deep link; the handler answers by opening one from the top page, and that one leads to
  // after.html. base_config registers `zorvi` as a deep link scheme.
  const std::string origin = "https://127.0.0.1:" + std::to_string(app_port);
  PageServer app_server(
      app_port,
      {{"/frames.html", "<!doctype html><body><iframe src=\"/child.html\"></iframe></body>"},
       {"/child.html",
        "<!doctype html><body><script>location.href = 'zorvi://from-subframe/x';</script></body>"},
       {"/after.html", R"(<!doctype html><body><script>
window.__CASEMENT_IPC__.invoke('report', {href: location.href});
</script></body>)"}});
  std::vector<std::string> commands, loads;
  std::vector<Json> native_events;
  std::vector<std::pair<std::string, casement::NavigationFrame>> asked;
  Json report;
  std::atomic<casement::AppHandle*> app_handle{nullptr};
  auto builder = app_builder(commands, report, loads, native_events);
  builder.set_setup([&](casement::AppHandle& app) -> std::expected<void, casement::Error> {
    app_handle = &app;
    return {};
  });
  auto config = casement_test::base_config("test.casement.webkit.frames", origin);
  config.windows = {{.label = "main",
                     .title = "Casement Test",
                     .url = origin + "/frames.html",
                     .on_navigation = [&](const casement::Navigation& navigation) {
                       // The second ask about a top page, once its answer is in, is not
                       // what this test is about.
                       if (!navigation.again)
                         asked.emplace_back(navigation.url, navigation.frame);
                       // Read after recording, so a navigation that is asked about before setup
                       // has stored the handle is still listed and simply let through.
                       auto* app = app_handle.load();
                       if (!app)
                         return true;
                       // Each deep link leads to the next step: the page's own, then a page that
                       // ends the run.
                       if (navigation.url == "zorvi://from-subframe/x")
                         (void)app->window("main")->eval("location.href = 'zorvi://from-page/y';");
                       if (navigation.url == "zorvi://from-page/y")
                         (void)app->window("main")->navigate(origin + "/after.html");
                       return true;  // deep links never load, whatever the answer
                     }}};
  ASSERT_EQ(casement_test::run_app(std::move(builder), config), 0);
  EXPECT_EQ(report["href"], origin + "/after.html");
  using casement::NavigationFrame;
  // The order is fixed because each entry is caused by the one before it. child.html is Unknown
  // even though it loads in a frame; Sub and Top appear only for the two deep links. A wrong
  // frame, a lost ask or an extra one breaks the comparison.
  const std::vector<std::pair<std::string, NavigationFrame>> expected = {
      {origin + "/frames.html", NavigationFrame::Unknown},
      {origin + "/child.html", NavigationFrame::Unknown},
      {"zorvi://from-subframe/x", NavigationFrame::Sub},
      {"zorvi://from-page/y", NavigationFrame::Top},
      {origin + "/after.html", NavigationFrame::Unknown},
  };
  EXPECT_EQ(asked, expected);
  // A load event with this scheme would mean that a deep link was treated as a page, even though
  // the handler returned true for it.
  for (const auto& load : loads)
    EXPECT_EQ(load.find("zorvi:"), std::string::npos) << load;
}

// Runs the same app twice with one identifier and one origin. The page reads the old values before
// it writes, so a report shows what the launch before it left behind. The cookie has a max-age
// because without one it would be a session cookie, which is not meant to outlive the run.
TEST(WebKitRuntime, WebDataPersistsAcrossLaunches) {
  const std::string origin = "https://127.0.0.1:" + std::to_string(app_port);
  PageServer app_server(app_port, {{"/store.html", R"(<!doctype html><body><script>
const previous = {local: localStorage.getItem('k'), cookie: document.cookie};
localStorage.setItem('k', 'kept');
document.cookie = 'c=1; max-age=3600; Secure; SameSite=Strict';
window.__CASEMENT_IPC__.invoke('report', previous);
</script></body>)"}});
  std::vector<Json> reports;
  for (int launch = 0; launch < 2; ++launch) {
    std::vector<std::string> commands, loads;
    std::vector<Json> native_events;
    // New for each launch, so the second run cannot pass on data from the first.
    Json report;
    auto config = casement_test::base_config("test.casement.webkit.persist", origin);
    config.windows = {{.label = "main", .title = "Casement Test", .url = origin + "/store.html"}};
    ASSERT_EQ(casement_test::run_app(app_builder(commands, report, loads, native_events), config),
              0);
    reports.push_back(report);
  }
  // The first launch must find nothing, so the store has to be empty when the test starts.
  // localStorage returns null for a missing item, which arrives here as nullptr.
  EXPECT_EQ(reports[0], Json({{"cookie", ""}, {"local", nullptr}}));
  // document.cookie gives only name and value, so the attributes set by the page do not show up.
  EXPECT_EQ(reports[1], Json({{"cookie", "c=1"}, {"local", "kept"}}));
}

// Shows which clicks leave the app. Ten are sent and five reach the launcher: blank, ctrl, shift,
// mail and nested. The file link, the alt, meta and middle-button clicks and the prevented one do
// not. The nested click starts on a span, so the link has to be found from an element inside it.
TEST(WebKitRuntime, LinkClicksOpenExternally) {
  const std::string origin = "https://127.0.0.1:" + std::to_string(app_port);
  // Each case is a link and a synthetic click; the page reports once all clicks are sent.
  PageServer app_server(app_port, {{"/links.html", R"(<!doctype html><body>
<a id="blank" target="_blank" href="https://example.test/blank">a</a>
<a id="ctrl" href="https://example.test/ctrl">b</a>
<a id="shift" href="https://example.test/shift">c</a>
<a id="mail" target="_blank" href="mailto:someone@example.test">d</a>
<a id="file" target="_blank" href="file:///etc/passwd">e</a>
<a id="alt" target="_blank" href="https://example.test/alt">f</a>
<a id="meta" target="_blank" href="https://example.test/meta">g</a>
<a id="middle" target="_blank" href="https://example.test/middle">h</a>
<a id="prevented" target="_blank" href="https://example.test/prevented">i</a>
<a id="nested" target="_blank" href="https://example.test/nested"><span id="inner">j</span></a>
<script>
document.getElementById('prevented').addEventListener('click', (e) => e.preventDefault());
const click = (id, init) => document.getElementById(id).dispatchEvent(
    new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, init)));
click('blank', {});
click('ctrl', {ctrlKey: true});
click('shift', {shiftKey: true});
click('mail', {});
click('file', {});
click('alt', {altKey: true});
click('meta', {metaKey: true});
click('middle', {button: 1});
click('prevented', {});
click('inner', {});
window.__CASEMENT_IPC__.invoke('report', {});
</script></body>)"}});
  std::vector<std::string> opened;
  casement::Builder links;
  links.add_process();
  // The launcher only records the address and reports success, so the test can see what would be
  // opened.
  links.add_opener(
      {.link_handling = casement::LinkHandling::Enabled,
       .launcher = [&](const std::string& url) -> std::expected<void, casement::Error> {
         opened.push_back(url);
         return {};
       }});
  // The page's one command is `report`, sent after the last click. It is answered first and then
  // ends the run.
  links.set_dispatcher([&](casement::AppHandle& app, casement::Invocation& call) {
    if (call.command != "report")
      return false;
    call.responder->resolve(nullptr);
    app.process()->exit(0);
    return true;
  });
  auto config = casement_test::base_config("test.casement.webkit.links", origin);
  config.windows = {{.label = "main", .title = "Casement Test", .url = origin + "/links.html"}};
  ASSERT_EQ(casement_test::run_app(std::move(links), config), 0);
  // Order and count both matter: the addresses are expected in click order, and the last one must
  // be recorded before the report ends the run.
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.test/blank", "https://example.test/ctrl",
                                      "https://example.test/shift", "mailto:someone@example.test",
                                      "https://example.test/nested"}));
}

}  // namespace
