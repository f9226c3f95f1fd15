// The page API object in real WebKit: what the main window's app page gets and how its calls
// answer, and the refusal everywhere else (frames, a foreign top page, another window on the
// app origin, the main window once it has left the app), with pages served over loopback TLS.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "casement/core/builder.hpp"
#include "webkit_test_support.hpp"

namespace {

using casement::Json;
using casement_test::PageServer;

// One run of the real application gathers a JSON report from each page, and the checks come after
// the loop has ended. Each page posts to `/report` on the server it was loaded from, so reports
// from the app origin and the foreign origin arrive at different `PageServer` objects. The report
// callbacks drive the run: the third app report sends the main window to the foreign page, and the
// second foreign report exits the process. `FileManagerRecorder` has to own its bus name before
// the run starts, because the main page reveals a file during it. The pages expected to be refused
// share one script and differ just in the place name they report.
constexpr int app_port = 47841;
// The port is part of an origin, so a second server on the loopback host is enough to be foreign
// to the app page.
constexpr int foreign_port = 47843;

// A file manager on the test's own session bus: it owns org.freedesktop.FileManager1 on a
// connection of its own, served by its own thread, and records the items ShowItems is asked
// to show.
class FileManagerRecorder {
 public:
  // Blocks until `serve` has either won the bus name or given up. The thread starts in the body
  // rather than in the initialiser list because it uses `m_mutex` and `m_shown`, which are
  // declared after `m_thread` and would not exist yet.
  FileManagerRecorder() {
    auto ready = m_ready.get_future();
    m_thread = std::thread([this] { serve(); });
    // Waiting on the future also makes the service thread's writes to `m_context` and `m_loop`
    // visible here, which is why those two need no lock.
    m_owned = ready.get();
  }
  ~FileManagerRecorder() {
    // Without the name there is no loop; `serve` then returns by itself and joining is enough.
    if (m_loop) {
      // The quit is queued as a source in the service thread's context. Calling `g_main_loop_quit`
      // directly could come before `g_main_loop_run`, which would mark the loop as running again
      // and leave the join waiting for good.
      g_main_context_invoke(
          m_context,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          m_loop);
    }
    // The thread must be finished before the members go, since its handler locks `m_mutex` and
    // appends to `m_shown`.
    if (m_thread.joinable())
      m_thread.join();
  }
  bool ready() const { return m_owned; }
  // Returns a copy taken under the lock, as the service thread may be appending at the same time.
  std::vector<std::string> shown() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
  }

 private:
  // GDBus checks an incoming call against this signature before the handler runs, so the handler
  // can unpack a list of strings and one string without checking types.
  static constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface></node>)";

  // The whole life of the service thread: connect, register the object, request the name, report
  // the outcome, then iterate until the destructor quits the loop. A failed step skips the ones
  // after it and falls through to the shared clean-up with `owned` still false.
  void serve() {
    m_context = g_main_context_new();
    // GDBus delivers calls for an object to the context that is the thread default when the object
    // is registered. This must therefore come before the registration, or the calls would wait on
    // another thread's loop.
    g_main_context_push_thread_default(m_context);
    // One error variable serves the whole chain, because each step runs just when the one before
    // it succeeded and so finds it still null.
    g_autoptr(GError) error = nullptr;
    // The address is looked up to open a private connection; `g_bus_get_sync` would hand back the
    // connection shared by the whole process, including the application under test.
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    GDBusNodeInfo* node =
        connection ? g_dbus_node_info_new_for_xml(introspection, &error) : nullptr;
    // The lambdas capture nothing so that they convert to plain C callbacks; the recorder itself
    // arrives through the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto& self = *static_cast<FileManagerRecorder*>(data);
          if (std::string_view(method) == "ShowItems") {
            g_autoptr(GVariantIter) uris = nullptr;
            const char* startup = nullptr;
            // `as` allocates an iterator that the autoptr frees, while `&s` borrows its text from
            // `parameters` and must not be freed.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const char* uri = nullptr;
            std::lock_guard lock(self.m_mutex);
            // The borrowed `&s` text needs no freeing between rounds, and `emplace_back` makes a
            // copy that outlives the message.
            while (g_variant_iter_loop(uris, "&s", &uri))
              self.m_shown.emplace_back(uri);
          }
          // A null value stands for an empty reply, as `ShowItems` returns nothing. It is sent
          // after the items are recorded, so a caller that has its answer can rely on `shown`
          // holding them.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    bool owned = false;
    // The object is registered before the name is requested, so a call that arrives as soon as the
    // name is owned already finds it.
    if (node &&
        g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                          node->interfaces[0], &vtable, this, nullptr, &error)) {
      // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: the primary owner.
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      // Stays 0 when the call fails, which counts as not owned. If another process holds the name
      // the bus answers 3, since queueing was declined, and that is not owned either.
      guint32 code = 0;
      if (reply)
        g_variant_get(reply, "(u)", &code);
      owned = code == 1;
    }
    // A name held by someone else sets no error; then `ready` returning false is the one sign of
    // it.
    if (error)
      ADD_FAILURE() << "file manager stand-up: " << error->message;
    // Created before the promise is fulfilled, because the destructor decides by `m_loop` whether
    // there is a loop to quit.
    if (owned)
      m_loop = g_main_loop_new(m_context, FALSE);
    // Reached on each path, success or not; otherwise the constructor would wait forever. After
    // this the thread writes neither `m_context` nor `m_loop`.
    m_ready.set_value(owned);
    if (owned)
      g_main_loop_run(m_loop);
    if (m_loop)
      g_main_loop_unref(m_loop);
    if (node)
      g_dbus_node_info_unref(node);
    // Dropping the last reference closes the connection, and with that the bus gives the name up.
    if (connection)
      g_object_unref(connection);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  std::promise<bool> m_ready;
  bool m_owned = false;
  // This and `m_loop` are written by the service thread before `m_ready` is set and read by the
  // owner after it.
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;
  // Guards `m_shown` alone; the other members are ordered by the promise and the join.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_shown;
};

// Each operation as the page API sends it; a refused page tries them all.
constexpr const char* operations = R"(
const operations = [
  'casement:app.info', 'casement:event.listen', 'casement:event.emit',
  'casement:opener.open_url', 'casement:dialog.message', 'casement:process.exit',
  'casement:process.restart', 'casement:path.folder', 'casement:path.join',
  'casement:path.normalize', 'casement:path.basename', 'casement:path.dirname',
  'casement:path.extname', 'casement:window.facts', 'casement:window.toggle_maximize',
  'casement:webview.list', 'casement:webview.facts', 'casement:webview.toggle_devtools',
  'casement:dialog.open', 'casement:dialog.save', 'casement:opener.reveal',
  'casement:updater.check', 'casement:updater.download', 'casement:updater.progress',
  'casement:updater.install', 'casement:updater.download_and_install',
  'casement:background.start_at_login', 'casement:background.set_start_at_login',
  'casement:background.reset_close_choice',
  'casement:window.show', 'casement:image.from_bytes', 'casement:image.from_resource',
  'casement:menu.create', 'casement:menu.set_items', 'casement:menu.set_item',
  'casement:tray.create', 'casement:tray.set', 'casement:resources.release'];
const operationArgs = {event: 'e', url: 'https://example.test/', message: 'm', folder: 'data',
  parts: ['a'], path: '/a', enabled: true, bytes: 'iVBORw0KGgo=', name: 'icon.png',
  items: [{id: 'a', text: 'A'}], rid: 1, id: 'a', tooltip: 't'};
// Through the raw message handler with a guessed key, or through the page's own host IPC
// object where it has one (a window that no access rule names).
async function tryAll() {
  const answers = {};
  const ipc = window.__CASEMENT_IPC__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.casement_ipc;
  for (const cmd of operations) {
    try {
      if (ipc) {
        await ipc.invoke(cmd, operationArgs);
        answers[cmd] = 'resolved';
      } else if (handler) {
        const envelope = JSON.parse(await handler.postMessage(JSON.stringify({args: operationArgs, cmd,
            key: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'})));
        answers[cmd] = envelope.ok ? 'resolved' : envelope.error;
      } else {
        answers[cmd] = 'no handler';
      }
    } catch (e) {
      answers[cmd] = typeof e === 'string' ? e : String(e && e.message);
    }
  }
  return answers;
}
async function refusedReport(place) {
  const r = {place, api: typeof window.__CASEMENT_DESKTOP__, answers: await tryAll()};
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
}
)";

// Dumping the place as JSON turns it into a quoted script literal. The same text comes back in the
// report and becomes its key in the test.
std::string refused_page(const std::string& place) {
  return std::string("<!doctype html><html><body><script>") + operations + "refusedReport(" +
         Json(place).dump() + ");</script></body></html>";
}

// The frames stand in the page itself, so they load with it and send their own reports. `settle`
// turns a rejection into data, which lets one failing call be recorded without stopping the rest.
// The calls are awaited one by one because order counts: save comes before open to match the
// queued dialog answers, and the start at login reads depend on the writes before them.
std::string main_page(const std::string& foreign_origin, const std::string& reveal_path) {
  return std::string("<!doctype html><html><body>") + "<iframe src=\"/child.html\"></iframe>" +
         "<iframe src=\"" + foreign_origin + "/inner.html\"></iframe><script>" +
         "const revealPath = " + Json(reveal_path).dump() + ";" + R"(
(async () => {
  const d = window.__CASEMENT_DESKTOP__;
  const settle = (p) => p.then(v => ({ok: true, v}), e => ({ok: false, error: e instanceof Error, m: e.message}));
  const r = {};
  r.shape = {
    frozen: Object.isFrozen(d) && Object.isFrozen(d.paths) && Object.isFrozen(d.window) && Object.isFrozen(d.dialog),
    replaced: (() => { try { window.__CASEMENT_DESKTOP__ = {}; } catch (e) {} return window.__CASEMENT_DESKTOP__ === d; })(),
    promise: d.app.name() instanceof Promise,
  };
  r.info = await settle(d.app.info());
  r.join = await settle(d.paths.join('/notes', 'drafts', '..', 'a.md'));
  r.extname = await settle(d.paths.extname('/notes/a.tar.gz'));
  r.badJoin = await settle(d.paths.join('/a', 1));
  r.data = await settle(d.paths.dataDir());
  r.title = await settle(d.window.title());
  r.maximized = await settle(d.window.isMaximized());
  r.visible = await settle(d.window.isVisible());
  r.inner = await settle(d.window.innerSize());
  r.webviews = await settle(d.webview.list().then(l => l.map(w => w.label)));
  r.devtools = await settle(d.webview.toggleDevtools());
  r.save = await settle(d.dialog.save({title: 'Export notes', defaultName: 'notes.md',
      filters: [{name: 'Markdown', extensions: ['md']}]}));
  r.open = await settle(d.dialog.open({multiple: true}));
  r.reveal = await settle(d.opener.revealItem(revealPath));
  r.revealMissing = await settle(d.opener.revealItem(revealPath + '.gone'));
  r.update = await settle(d.updater.download(() => {}));
  r.loginBefore = await settle(d.background.startAtLogin());
  r.loginOn = await settle(d.background.setStartAtLogin(true));
  r.loginAfterOn = await settle(d.background.startAtLogin());
  r.loginOff = await settle(d.background.setStartAtLogin(false));
  r.loginAfterOff = await settle(d.background.startAtLogin());
  r.loginBad = await settle(d.background.setStartAtLogin('yes'));
  r.closeReset = await settle(d.background.resetCloseChoice());
  await fetch('/report', {method: 'POST', body: JSON.stringify({place: 'main', r})});
})();
</script></body></html>)";
}

TEST(DesktopApi, TheMainWindowsAppPageAloneGetsIt) {
  const std::string foreign_origin = "https://127.0.0.1:" + std::to_string(foreign_port);
  // The page must get this path back although its folder does not exist: the dialog names a file
  // and does not need to create it.
  const std::string save_path = "/nonexistent-folder/notes.md";
  const auto reveal_folder = std::filesystem::temp_directory_path() / "casement-desktop-api-test";
  std::filesystem::create_directories(reveal_folder);
  const std::string reveal_path = (reveal_folder / "download.pdf").string();
  { std::ofstream(reveal_path) << "pdf"; }
  FileManagerRecorder file_manager;
  ASSERT_TRUE(file_manager.ready());
  PageServer foreign_server(foreign_port, {{"/inner.html", refused_page("cross-origin frame")},
                                           {"/top.html", refused_page("foreign top page")}});
  PageServer app_server(app_port, {{"/index.html", main_page(foreign_origin, reveal_path)},
                                   {"/child.html", refused_page("same-origin frame")},
                                   {"/sign-in.html", refused_page("sign-in window")}});

  // Null until setup has run. It is atomic because setup writes it while the report callbacks,
  // which may run on another thread, read it.
  std::atomic<casement::AppHandle*> app_handle{nullptr};
  casement::Builder builder;
  builder.add_dialog().add_opener().add_process();
  builder.set_setup([&](casement::AppHandle& app) -> std::expected<void, casement::Error> {
    app_handle = &app;
    // This window shows a page of the app origin, so it differs from the main window by its label
    // and not by where its page comes from.
    auto sign_in = app.create_window({.label = "platform-auth",
                                      .title = "Continue with Google",
                                      .focused = false,
                                      .url = app_server.origin() + "/sign-in.html"});
    if (!sign_in)
      return std::unexpected(sign_in.error());
    return {};
  });
  // Once the app origin's three pages have reported, the main window leaves the app; the
  // foreign pages' two reports end the run.
  app_server.on_report([&](const std::string&) {
    auto* app = app_handle.load();
    // The three are the main page, its same-origin frame and the sign-in window, in whatever order
    // they arrive. Leaving sooner would unload the main page and its frame before they had
    // reported; the exact count makes the navigation happen once.
    if (app && app_server.reports().size() == 3)
      (void)app->window("main")->navigate(foreign_origin + "/top.html");
  });
  foreign_server.on_report([&](const std::string&) {
    auto* app = app_handle.load();
    // The two are the cross-origin frame and the top page the main window was sent to.
    if (app && foreign_server.reports().size() == 2)
      app->process()->exit(0);
  });
  auto config = casement_test::base_config("test.casement.webkit.desktop", app_server.origin());
  config.windows = {{.label = "main",
                     .title = "Casement Test",
                     .inner_size = {800, 600},
                     .url = app_server.origin() + "/index.html"}};
  // With this off, `toggleDevtools` has to be rejected even on the page that is granted the API.
  config.developer_tools = false;
  // The save dialog is answered with a path, the open dialog is cancelled.
  config.dev_dialog_answers = {save_path, "Cancel"};
  ASSERT_EQ(casement_test::run_app(std::move(builder), config, 120), 0);

  // Keyed by place, so the order in which the reports arrived does not matter.
  std::map<std::string, Json> reports;
  for (const auto& text : app_server.reports()) {
    auto report = Json::parse(text);
    reports[report["place"]] = report;
  }
  for (const auto& text : foreign_server.reports()) {
    auto report = Json::parse(text);
    reports[report["place"]] = report;
  }

  ASSERT_TRUE(reports.contains("main"));
  const Json& r = reports["main"]["r"];
  // The expected data folder is the base folder plus the app identifier. With `XDG_DATA_HOME`
  // unset and `HOME` as `/home/a`, it is `/home/a/.local/share/test.casement.webkit.desktop`.
  const std::string data_dir =
      (std::filesystem::path(std::getenv("XDG_DATA_HOME")
                                 ? std::getenv("XDG_DATA_HOME")
                                 : std::string(std::getenv("HOME")) + "/.local/share") /
       "test.casement.webkit.desktop")
          .string();
  struct Case {
    const char* key;
    Json expected;
  };
  // A `v` of null means the call resolved with null itself: `JSON.stringify` would have left out
  // an undefined `v`, and the comparison would fail.
  const std::vector<Case> cases = {
      {"shape", {{"frozen", true}, {"promise", true}, {"replaced", true}}},
      {"info",
       {{"ok", true},
        {"v",
         {{"bundleType", ""},
          {"identifier", "test.casement.webkit.desktop"},
          {"name", "Casement Test"},
          {"runtimeVersion", "1.0.0"},
          {"version", "1.2.3"}}}}},
      {"join", {{"ok", true}, {"v", "/notes/a.md"}}},
      {"extname", {{"ok", true}, {"v", ".gz"}}},
      {"badJoin",
       {{"ok", false},
        {"error", true},
        {"m",
         "invalid args `parts` for command `casement:path.join`: expected a list of strings"}}},
      {"data", {{"ok", true}, {"v", data_dir}}},
      {"title", {{"ok", true}, {"v", "Casement Test"}}},
      {"maximized", {{"ok", true}, {"v", false}}},
      {"visible", {{"ok", true}, {"v", true}}},
      {"webviews", {{"ok", true}, {"v", {"main", "platform-auth"}}}},
      {"devtools",
       {{"ok", false},
        {"error", true},
        {"m", "the developer tools are only available in development builds"}}},
      {"save", {{"ok", true}, {"v", save_path}}},
      {"open", {{"ok", true}, {"v", nullptr}}},
      {"reveal", {{"ok", true}, {"v", nullptr}}},
      {"revealMissing",
       {{"ok", false}, {"error", true}, {"m", "nothing to reveal at " + reveal_path + ".gone"}}},
      // The runtime alone has no updater; the shell's is tested with the update module.
      {"update",
       {{"ok", false}, {"error", true}, {"m", "updates are not available in this build"}}},
      // Start at login: the autostart entry written, read back and removed.
      {"loginBefore", {{"ok", true}, {"v", false}}},
      {"loginOn", {{"ok", true}, {"v", nullptr}}},
      {"loginAfterOn", {{"ok", true}, {"v", true}}},
      {"loginOff", {{"ok", true}, {"v", nullptr}}},
      {"loginAfterOff", {{"ok", true}, {"v", false}}},
      {"loginBad", {{"ok", false}, {"error", true}, {"m", "enabled must be true or false"}}},
      {"closeReset", {{"ok", true}, {"v", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r[c.key], c.expected) << c.key << ": " << r.dump();
  // The window system decides the real size, so the check asks just for a positive width.
  EXPECT_GT(r["inner"]["v"]["width"].get<int>(), 0) << r.dump();
  // The file manager on the session bus was asked to show the one item, once.
  EXPECT_EQ(file_manager.shown(), std::vector<std::string>{"file://" + reveal_path});
  std::filesystem::remove_all(reveal_folder);
  // Nobody turned start at login on: no page's refused call left an entry behind.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // Without this variable the check below would have no folder to look in, so the test needs its
  // environment to set it.
  ASSERT_NE(config_home, nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config_home) / "autostart" /
                                       "test.casement.webkit.desktop.desktop"));

  for (const char* place :
       {"same-origin frame", "cross-origin frame", "sign-in window", "foreign top page"}) {
    SCOPED_TRACE(place);
    ASSERT_TRUE(reports.contains(place));
    const Json& report = reports[place];
    EXPECT_EQ(report["api"], "undefined");
    // The number of names in the script's `operations` list; it has to change together with that
    // list.
    EXPECT_EQ(report["answers"].size(), 38u);
    for (const auto& [command, answer] : report["answers"].items()) {
      // A frame may find no message handler at all; where it finds one it is refused.
      if (answer == "no handler")
        continue;
      // The refusal reads exactly like the answer to a command that does not exist, so a page
      // cannot learn from it which commands there are.
      EXPECT_EQ(answer, "unknown command `" + command + "`");
    }
  }
  // The sign-in window holds a real invoke key: the access rule itself refused each one.
  for (const auto& [command, answer] : reports["sign-in window"]["answers"].items())
    EXPECT_NE(answer, "no handler") << command;
}

}  // namespace
