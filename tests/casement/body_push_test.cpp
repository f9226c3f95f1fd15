// Large bodies handed to the page by the web-process module, in real WebKit: in large pieces,
// whole, failing as the page's own fetch does when the producer fails, stopped when the page
// stops reading, and with the module's sink hidden from page scripts. Without the module the page
// fetches the same bodies from the channel scheme. The sink is offered only to app pages in the
// top frame of windows an access rule names. One application per process: WebKit loads its
// web-process module for the whole process, so the cases run as tests of this executable, one
// process each (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "casement/core/body_stream.hpp"
#include "casement/core/builder.hpp"
#include "webkit_test_support.hpp"

namespace {

using casement::Json;
using casement_test::PageServer;

constexpr int app_port = 47841;
constexpr int foreign_port = 47842;
constexpr std::size_t body_length = (3u << 20) + 5;
constexpr std::size_t broken_length = 100 * 1024;
constexpr std::size_t held_limit = 2u << 20;

std::string pattern(std::size_t from, std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((from + i) % 251);
  return bytes;
}

// Takes each body the way the bridge does: as pieces from the module when it can, else from
// the channel URL; checks every byte against the pattern.
constexpr const char* page = R"(<!doctype html><html><body><script>
const sinkSeen = typeof window.__casementBodySink;
(async () => {
  const ipc = window.__CASEMENT_IPC__;
  async function take(command) {
    const url = await ipc.invoke(command, {});
    const stream = ipc.__pushedBody(url);
    const result = {pushed: stream !== null, pieces: 0, length: 0, intact: true};
    const reader = (stream !== null ? stream : (await fetch(url)).body).getReader();
    try {
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        for (let i = 0; i < value.length; i++) {
          if (value[i] !== (result.length + i) % 251) { result.intact = false; break; }
        }
        result.pieces++;
        result.length += value.length;
      }
    } catch (e) {
      result.error = e.name;
    }
    return result;
  }
  // A reader that stops after the first piece: the producer must learn that nobody reads.
  async function cancel() {
    const url = await ipc.invoke('endless-body', {});
    const stream = ipc.__pushedBody(url);
    const reader = (stream !== null ? stream : (await fetch(url)).body).getReader();
    await reader.read();
    await reader.cancel();
    for (let i = 0; i < 50; i++) {
      if (await ipc.invoke('endless-abandoned', {})) return 'stopped';
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return 'still sending';
  }
  // A pushed body whose reader stops after one piece: what is produced for it stays bounded,
  // however long it waits, and goes on once it reads again. (Through the scheme, WebKit reads
  // on by itself whatever the page does.)
  async function stall() {
    if (ipc.__pushedBody('casement-ipc://localhost/body/probe') === null) return 'not pushed';
    const url = await ipc.invoke('held-body', {});
    const stream = ipc.__pushedBody(url);
    const reader = stream.getReader();
    await reader.read();
    let last = -1, produced = await ipc.invoke('held-produced', {});
    while (produced !== last) {
      await new Promise((resolve) => setTimeout(resolve, 300));
      last = produced;
      produced = await ipc.invoke('held-produced', {});
    }
    for (let read = 0; read < (8 << 20); ) read += (await reader.read()).value.length;
    const after = await ipc.invoke('held-produced', {});
    await reader.cancel();
    return {held: produced, wentOn: after > produced};
  }
  const report = {sinkSeen, whole: await take('body'), broken: await take('broken-body'),
                  cancelled: await cancel(), stalled: await stall()};
  await ipc.invoke('report', report);
})();
</script></body></html>)";

Json run_page(std::string module_dir) {
  PageServer server(app_port, {{"/index.html", page}});
  Json report;
  std::shared_ptr<casement::BodyStream> endless;
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  casement::Builder builder;
  builder.add_process();
  builder.set_dispatcher([&](casement::AppHandle& app, casement::Invocation& call) {
    if (call.command == "body" || call.command == "broken-body") {
      bool broken = call.command == "broken-body";
      auto body = std::make_shared<casement::BodyStream>();
      auto url = call.responder->offer_body(body);
      if (!url) {
        call.responder->reject("no body channel");
        return true;
      }
      call.responder->resolve(*url);
      // The first half is there before the page asks for it, the rest comes while it reads.
      app.spawn([body, broken] {
        std::size_t length = broken ? broken_length : body_length;
        std::size_t half = length / 2;
        body->push(pattern(0, half));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (broken)
          return body->fail("the server closed the connection");
        for (std::size_t at = half; at < length; at += 64 * 1024)
          body->push(pattern(at, std::min<std::size_t>(64 * 1024, length - at)));
        body->finish();
      });
      return true;
    }
    if (call.command == "endless-body") {
      auto body = std::make_shared<casement::BodyStream>();
      endless = body;
      auto url = call.responder->offer_body(body);
      if (!url) {
        call.responder->reject("no body channel");
        return true;
      }
      call.responder->resolve(*url);
      app.spawn([body] {
        for (int i = 0; i < 500 && !body->abandoned(); ++i) {
          body->push(pattern(0, 64 * 1024));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      return true;
    }
    if (call.command == "held-body") {
      // A producer that holds off as the HTTP engine does, at 2 MiB unread.
      auto body = std::make_shared<casement::BodyStream>();
      auto url = call.responder->offer_body(body);
      if (!url) {
        call.responder->reject("no body channel");
        return true;
      }
      call.responder->resolve(*url);
      auto drained = std::make_shared<std::atomic<bool>>(false);
      body->on_drained([drained] { *drained = true; });
      app.spawn([body, drained, produced] {
        while (!body->abandoned() && *produced < (256u << 20)) {
          if (body->should_hold(held_limit)) {
            while (!*drained && !body->abandoned())
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            *drained = false;
            continue;
          }
          body->push(pattern(0, 64 * 1024));
          *produced += 64 * 1024;
        }
      });
      return true;
    }
    if (call.command == "held-produced") {
      call.responder->resolve(produced->load());
      return true;
    }
    if (call.command == "endless-abandoned") {
      call.responder->resolve(endless && endless->abandoned());
      return true;
    }
    return casement_test::take_report(app, call, report);
  });
  auto config = casement_test::base_config("test.casement.webkit.push", server.origin());
  config.web_process_module_dir = std::move(module_dir);
  config.windows = {{.label = "main",
                     .title = "Casement Test",
                     .inner_size = {800, 600},
                     .url = server.origin() + "/index.html"}};
  EXPECT_EQ(casement_test::run_app(std::move(builder), config), 0);
  return report;
}

TEST(BodyPush, WithTheModuleBodiesArriveInLargePieces) {
  Json report = run_page(CASEMENT_WEB_PROCESS_MODULE_DIR);
  EXPECT_EQ(report["sinkSeen"], "undefined") << report.dump();
  const Json& whole = report["whole"];
  EXPECT_EQ(whole["pushed"], true) << report.dump();
  EXPECT_EQ(whole["length"], body_length) << report.dump();
  EXPECT_EQ(whole["intact"], true) << report.dump();
  EXPECT_FALSE(whole.contains("error")) << report.dump();
  // WebKit's scheme reads would take 385 pieces of 8 KiB.
  EXPECT_LE(whole["pieces"].get<int>(), 40) << report.dump();
  const Json& broken = report["broken"];
  EXPECT_EQ(broken["pushed"], true) << report.dump();
  EXPECT_EQ(broken["error"], "TypeError") << report.dump();
  EXPECT_LE(broken["length"].get<std::size_t>(), broken_length / 2) << report.dump();
  EXPECT_EQ(broken["intact"], true) << report.dump();
  EXPECT_EQ(report["cancelled"], "stopped") << report.dump();
  // Held at the producer's limit plus the pieces on their way to the page.
  EXPECT_LT(report["stalled"]["held"].get<std::size_t>(), 4 * held_limit) << report.dump();
  EXPECT_EQ(report["stalled"]["wentOn"], true) << report.dump();
}

TEST(BodyPush, WithoutTheModuleBodiesComeThroughTheChannelScheme) {
  Json report = run_page(std::string(CASEMENT_WEB_PROCESS_MODULE_DIR) + "/missing");
  const Json& whole = report["whole"];
  EXPECT_EQ(whole["pushed"], false) << report.dump();
  EXPECT_EQ(whole["length"], body_length) << report.dump();
  EXPECT_EQ(whole["intact"], true) << report.dump();
  EXPECT_FALSE(whole.contains("error")) << report.dump();
  EXPECT_EQ(report["broken"]["error"], "TypeError") << report.dump();
  EXPECT_EQ(report["cancelled"], "stopped") << report.dump();
}

// Which documents are offered the sink. An app page's channel script takes it before the page
// runs, so there it shows as whether bodies can be pushed; a foreign page sees the global itself
// and reports it to its own server.
constexpr const char* app_probe = R"(<!doctype html><html><body><script>
(async () => {
  const ipc = window.__CASEMENT_IPC__;
  const pushes = ipc.__pushedBody('casement-ipc://localhost/body/probe') !== null;
  while (!(await ipc.invoke('seen', {pushes}))) await new Promise((r) => setTimeout(r, 100));
})();
</script></body></html>)";
constexpr const char* foreign_probe = R"(<!doctype html><html><body><script>
fetch('/report', {method: 'POST', body: JSON.stringify({window: location.search.slice(1),
                                                        sink: typeof window.__casementBodySink})});
</script></body></html>)";

TEST(BodyPush, TheSinkIsOfferedToCoveredAppPagesOnly) {
  PageServer app(app_port, {{"/probe.html", app_probe}});
  PageServer foreign(foreign_port, {{"/probe.html", foreign_probe}});
  struct Case {
    std::string window;
    bool covered;
    bool app_page;
    std::string expected;  // "pushes" for an app page, the global's type for a foreign one
  };
  const std::vector<Case> cases = {
      {"main", true, true, "true"},
      {"sign-in", false, true, "false"},
      {"main-foreign", true, false, "undefined"},
      {"sign-in-foreign", false, false, "undefined"},
  };
  std::map<std::string, std::string> seen;
  casement::Builder builder;
  builder.add_process();
  builder.set_dispatcher([&](casement::AppHandle& handle, casement::Invocation& call) {
    if (call.command != "seen")
      return false;
    seen[call.window_label] = call.args["pushes"].dump();
    for (const auto& report : foreign.reports()) {
      auto parsed = Json::parse(report, nullptr, false);
      if (parsed.is_object())
        seen[parsed.value("window", "")] = parsed.value("sink", "");
    }
    const bool all = seen.size() >= cases.size();
    call.responder->resolve(all);
    if (all)
      handle.process()->exit(0);
    return true;
  });
  auto config = casement_test::base_config("test.casement.webkit.sink", app.origin());
  config.web_process_module_dir = CASEMENT_WEB_PROCESS_MODULE_DIR;
  config.access_rules.push_back({"main-foreign", {"main-foreign"}, {app.origin()}, {}});
  for (const auto& c : cases) {
    config.windows.push_back(
        {.label = c.window,
         .title = c.window,
         .inner_size = {400, 300},
         .url = (c.app_page ? app.origin() : foreign.origin()) + "/probe.html?" + c.window});
  }
  EXPECT_EQ(casement_test::run_app(std::move(builder), config), 0);
  for (const auto& c : cases)
    EXPECT_EQ(seen[c.window], c.expected) << c.window;
}

}  // namespace
