// Tray icons in real WebKit against a real tray host: a StatusNotifierWatcher on the test's own
// session bus reads the icon's properties and menu over D-Bus, clicks it as a panel would, and
// the page hears it. Also: the error without a host, and the icon leaving the bus with its
// document.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "casement/core/builder.hpp"
#include "webkit_test_support.hpp"

namespace {

using casement::Json;
using casement_test::PageServer;

// The page's origin is built from this fixed port, so the test cannot run beside another process
// that listens on it.
constexpr int app_port = 47851;

// The desktop's side: org.kde.StatusNotifierWatcher on a connection of its own, served by its
// own thread. It records the items that register, and calls them as a tray host does.
class TrayHost {
 public:
  TrayHost() {
    // The future is taken before the thread starts, and get() blocks until serve() has either won
    // the bus name or given up. That wait also makes m_context, m_loop and m_bus, which serve()
    // writes on its own thread, visible to the callers of this object.
    auto ready = m_ready.get_future();
    m_thread = std::thread([this] { serve(); });
    m_owned = ready.get();
  }
  ~TrayHost() {
    // m_loop stays null when the stand-up failed. serve() then returns by itself and only the join
    // is left to do.
    if (m_loop) {
      // The quit is queued on the serving thread's context rather than called here. If that thread
      // has answered the constructor but not yet entered g_main_loop_run, a direct quit would be
      // lost and the join would never return; a queued one waits for the loop.
      g_main_context_invoke(
          m_context,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          m_loop);
    }
    if (m_thread.joinable())
      m_thread.join();
  }
  bool ready() const { return m_owned; }
  std::vector<std::string> items() const {
    // Returns a copy taken under the lock, because the serving thread may append a registration at
    // the same time.
    std::lock_guard lock(m_mutex);
    return m_items;
  }

  // A method call on a registered item; null when it failed.
  GVariant* call(const std::string& service, const char* path, const char* interface,
                 const char* method, GVariant* args) {
    g_autoptr(GError) error = nullptr;
    // Blocks for up to ten seconds. A floating `args` is consumed by the call, and the caller owns
    // the reply, which is why the callers here hold it in a g_autoptr.
    GVariant* reply =
        g_dbus_connection_call_sync(m_bus, service.c_str(), path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply)
      ADD_FAILURE() << method << ": " << error->message;
    return reply;
  }
  // A property of the item, as its GVariant text.
  std::string property(const std::string& service, const char* name) {
    // Get answers with a variant inside a tuple, so "(v)" unwraps it before printing. Printing
    // without type annotations gives the plain text the cases compare: a string keeps its quotes,
    // as in 'Active', and bytes appear as 0xff. A failed call gives an empty string on top of the
    // failure that call() records.
    g_autoptr(GVariant) reply =
        call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply)
      return {};
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_autofree char* text = g_variant_print(value, FALSE);
    return text;
  }
  // NewToolTip signals heard from any item so far.
  int tooltip_signals() const { return m_tooltip_signals.load(); }
  // Asks the bus itself whether the name is still held. A failed call reads as "no owner", but
  // call() has then already failed the test.
  bool has_owner(const std::string& name) {
    g_autoptr(GVariant) reply =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply)
      g_variant_get(reply, "(b)", &owned);
    return owned;
  }

 private:
  // GDBus checks incoming calls against this description, so the handlers in serve() see just
  // these methods, with one string argument, and these properties.
  static constexpr const char* introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface></node>)";

  // Runs on m_thread from start to end: connects, exports the watcher, takes its name, answers the
  // constructor, then serves until the destructor quits the loop. Each setup step runs only if the
  // one before it succeeded, so `error` is still null whenever it is passed on, as GLib requires,
  // and holds the first failure at the end.
  void serve() {
    m_context = g_main_context_new();
    // GDBus delivers method calls and signals to the context that is the thread default at
    // registration. Without this push they would go to the global default context instead of the
    // loop run below.
    g_main_context_push_thread_default(m_context);
    g_autoptr(GError) error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // g_bus_get_sync would return the connection shared by the whole process, so one is opened by
    // address instead. MESSAGE_BUS_CONNECTION makes it say Hello to the bus, without which it
    // would have no unique name and could not call or own anything.
    m_bus =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    GDBusNodeInfo* node = m_bus ? g_dbus_node_info_new_for_xml(introspection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto& self = *static_cast<TrayHost*>(data);
          // An item is recorded under the string it registers with, which the test later uses as
          // the bus name to call. "&s" only borrows that string from the parameters; emplace_back
          // copies it.
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self.m_mutex);
            self.m_items.emplace_back(service);
          }
          // Both register methods return nothing, but an answer is still due: without it the
          // caller would wait for its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
            gpointer data) -> GVariant* {
          auto& self = *static_cast<TrayHost*>(data);
          const std::string name = property;
          if (name == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
          if (name == "ProtocolVersion")
            return g_variant_new_int32(0);
          // What remains is RegisteredStatusNotifierItems, the third property of the introspection
          // data. The lock is held while the list is built, since items() is called from another
          // thread.
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
          std::lock_guard lock(self.m_mutex);
          for (const auto& item : self.m_items)
            g_variant_builder_add(&list, "s", item.c_str());
          return g_variant_builder_end(&list);
        },
        nullptr,
        {}};
    if (m_bus) {
      // A null sender matches signals from any item. Subscribing before the watcher's name is
      // requested means that no item can register and change its tooltip unheard.
      g_dbus_connection_signal_subscribe(
          m_bus, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
              gpointer data) { ++static_cast<TrayHost*>(data)->m_tooltip_signals; },
          this, nullptr);
    }
    bool owned = false;
    // The object is exported before the name is requested, so a client that reacts to the name
    // appearing finds something to talk to. Calls that arrive before the loop runs wait in the
    // context.
    if (node &&
        g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, this, nullptr, &error)) {
      // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: the primary owner.
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      guint32 code = 0;
      if (reply)
        g_variant_get(reply, "(u)", &code);
      // If another watcher already holds the name the bus answers 3, not 1. That is a normal reply
      // and not an error, so ready() turns false without a message from here.
      owned = code == 1;
    }
    if (error)
      ADD_FAILURE() << "tray host stand-up: " << error->message;
    // The loop must exist before m_ready is set, since the destructor decides by m_loop whether
    // there is something to quit.
    if (owned)
      m_loop = g_main_loop_new(m_context, FALSE);
    m_ready.set_value(owned);
    if (owned)
      g_main_loop_run(m_loop);
    if (m_loop)
      g_main_loop_unref(m_loop);
    if (node)
      g_dbus_node_info_unref(node);
    // Reached after the loop has ended, or straight away when the stand-up failed, so the bus is
    // dropped on the thread that used it for serving.
    if (m_bus)
      g_object_unref(m_bus);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  std::promise<bool> m_ready;
  // Written by the constructor from the future's answer, not by the serving thread.
  bool m_owned = false;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_bus = nullptr;
  std::thread m_thread;
  // Guards m_items, which the serving thread fills and other threads read. It is mutable so that
  // the const items() can lock it.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_items;
  // Atomic because the signal callback counts on the serving thread while the test polls from
  // another.
  std::atomic<int> m_tooltip_signals{0};
};

// The dbusmenu layout as JSON: each node's properties and children, ids dropped; `ids` gets the
// id of each labelled item.
Json layout_json(GVariant* node, std::map<std::string, int>& ids) {
  gint32 id = 0;
  g_autoptr(GVariant) props = nullptr;
  g_autoptr(GVariantIter) children = nullptr;
  // "@a{sv}" takes the properties as a value of their own, and "av" gives an iterator over the
  // children; both are released on return.
  g_variant_get(node, "(i@a{sv}av)", &id, &props, &children);
  Json out = Json::object();
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    g_autofree char* text = g_variant_print(value, FALSE);
    // Values are kept as GVariant text, so a boolean becomes "true" and a label "'Mute'", quotes
    // included. The key in `ids` is the bare label instead; with two equal labels the later one
    // would win.
    out[key] = text;
    if (std::string_view(key) == "label")
      ids[g_variant_get_string(value, nullptr)] = id;
    // "{&sv}" borrows the key but hands over a reference to the value, which has to be dropped on
    // each round.
    g_variant_unref(value);
  }
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    // "v" has already unwrapped the child, so it has the same shape as `node`. The "children" key
    // comes into being with the first child, which is why leaf items in the expected layout have
    // none.
    out["children"].push_back(layout_json(child, ids));
    g_variant_unref(child);
  }
  return out;
}

// Polls for things that happen on the bus in their own time. The condition is tried before the
// first sleep, and 400 tries 50 ms apart give it at least 20 seconds.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The page turns this into bytes with atob and passes them to images.fromBytes; the test expects
// an image 2 pixels wide and 1 high.
constexpr const char* png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+"
    "KAAAADklEQVR4nGP4z8AAQg0AD3oDfnfpf5cAAAAASUVORK5CYII=";

// The page runs only its first step by itself; the test starts the later ones with eval after it
// has handled the report before. `settle` turns a promise into a plain object, so an expected
// rejection can be reported and compared, while an unexpected one in a later step ends as a
// "failed" report. `heard` collects menu and tray events in one list, which keeps their order
// relative to each other.
std::string index_page() {
  return std::string("<!doctype html><html><body><script>const png = '") + png_base64 + "';" +
         R"(
const d = window.__CASEMENT_DESKTOP__;
const settle = (p) => p.then(v => ({ok: true, v}), e => ({ok: false, error: e instanceof Error, m: e.message}));
const report = (r) => fetch('/report', {method: 'POST', body: JSON.stringify(r)});
const bytes = (text) => Uint8Array.from(atob(text), c => c.charCodeAt(0));
const heard = [];
const failed = (e) => report({step: 'failed', m: String(e && e.message)});
(async () => {
  await report({step: 'no-host', r: {create: await settle(d.tray.create({tooltip: 'x'}))}});
})();
window.step2 = () => makeTray().catch(failed);
async function makeTray() {
  const r = {};
  const icon = await d.images.fromBytes(bytes(png));
  r.icon = [icon.width, icon.height];
  const svg = new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="12"><rect width="16" height="12" fill="#00f"/></svg>');
  r.svg = await settle(d.images.fromBytes(svg).then(i => [i.width, i.height]));
  r.badImage = await settle(d.images.fromBytes(new Uint8Array([1, 2, 3])));
  r.badItems = await settle(d.menus.create([{text: 'no id'}]));
  const menu = await d.menus.create([
    {id: 'show', text: 'Show_Window'},
    {id: 'new', text: 'New note', accelerator: 'Ctrl+N'},
    {type: 'separator'},
    {id: 'mute', type: 'check', text: 'Mute', checked: false},
    {text: 'More', items: [{id: 'off', text: 'Off', enabled: false}]},
  ], (e) => heard.push({menu: e}));
  const tray = await d.tray.create({icon, menu, tooltip: '3 unread', title: 'Tray test',
      onEvent: (e) => heard.push({tray: e})});
  r.rids = [icon.rid, menu.rid, tray.rid];
  r.frozen = Object.isFrozen(tray) && Object.isFrozen(d.tray);
  r.missingImage = await settle(tray.setIcon(999));
  window.tray = tray;
  window.menu = menu;
  await report({step: 'tray', r});
}
window.step3 = (count) => hearEvents(count).catch(failed);
async function hearEvents(count) {
  while (heard.length < count) await new Promise(r => setTimeout(r, 20));
  await tray.setTooltip('4 unread');
  await menu.setItemEnabled('new', false);
  await report({step: 'events', heard});
}
// The window's badge in the icon's tooltip, one change at a time; the test reads the tooltip
// after each.
const badgeSteps = [
  () => navigator.setAppBadge(7),
  () => menu.setItemEnabled('new', true),
  () => tray.setTooltip(''),
  () => navigator.setAppBadge(),
  () => tray.setTooltip('5 unread'),
  () => navigator.clearAppBadge(),
];
window.badgeStep = (i) => badgeSteps[i]().then(() => report({step: 'badge', i})).catch(failed);
</script></body></html>)";
}

// Loaded in the same window after the first page. Handle 2 was the first page's icon, so releasing
// it must fail here, and the hidden tray must get handle 1: handles start afresh with the
// document.
constexpr const char* second_page = R"(<!doctype html><html><body><script>
const d = window.__CASEMENT_DESKTOP__;
const settle = (p) => p.then(v => ({ok: true, v}), e => ({ok: false, error: e instanceof Error, m: e.message}));
(async () => {
  const r = {};
  r.oldHandle = await settle(d.resources.release(2));
  const tray = await d.tray.create({title: 'Hidden', visible: false});
  r.rid = tray.rid;
  await fetch('/report', {method: 'POST', body: JSON.stringify({step: 'second', r})});
})();
</script></body></html>)";

// Runs `work` on the UI thread and waits for its answer.
template <typename T>
T on_ui(casement::AppHandle& app, std::function<T()> work) {
  // The work captures these locals by reference, which holds because this function does not return
  // before the answer is set.
  std::promise<T> answer;
  auto future = answer.get_future();
  app.run_on_ui([&] { answer.set_value(work()); });
  return future.get();
}

// The page and the report handler take turns: the page acts and reports, the handler looks at the
// bus as a tray host would, stores what it found in `seen`, and evals the next step. The order is
// no-host, tray, events, badge 0 to 5, second. The comparisons come after the application has
// ended.
TEST(Tray, ARealTrayHostReadsTheIconAndClicksIt) {
  PageServer app_server(app_port, {{"/index.html", index_page()}, {"/second.html", second_page}});
  // Stays empty until the page has tried to create an icon without a host; creating it here would
  // spoil that first step.
  std::unique_ptr<TrayHost> host;
  std::atomic<casement::AppHandle*> app_handle{nullptr};
  std::mutex seen_mutex;
  Json seen;  // what the tray host saw
  std::string first_item;
  // The NewToolTip signals expected by the end of each badge step: the tooltip set to "4 unread"
  // gave the first; a menu change gives none.
  const std::vector<int> badge_signals = {2, 2, 3, 4, 5, 6};

  casement::Builder builder;
  builder.add_process();
  builder.set_setup([&](casement::AppHandle& app) -> std::expected<void, casement::Error> {
    app_handle = &app;
    return {};
  });
  app_server.on_report([&](const std::string& text) {
    auto* app = app_handle.load();
    // Without the handle stored by the setup callback there is no application to drive, so such a
    // report is skipped.
    if (!app)
      return;
    const Json report = Json::parse(text);
    const std::string step = report["step"];
    std::lock_guard lock(seen_mutex);
    // Ends the run with a non-zero code instead of waiting for a next step that will not come.
    if (step == "failed") {
      ADD_FAILURE() << "the page failed: " << report["m"];
      app->process()->exit(1);
    } else if (step == "no-host") {
      // The page's attempt without a host is over by now, so the watcher may appear. The
      // constructor returns with the name owned, and step2 can find it at once.
      host = std::make_unique<TrayHost>();
      ASSERT_TRUE(host->ready());
      (void)app->window("main")->eval("step2()");
    } else if (step == "tray") {
      // The page reports after tray.create has resolved, so the registration is expected to be
      // there already. The later steps address the icon through first_item.
      auto items = host->items();
      ASSERT_EQ(items.size(), 1u);
      first_item = items[0];
      seen["name"] = first_item.starts_with("org.kde.StatusNotifierItem-");
      for (const char* name : {"Title", "ToolTip", "IconPixmap", "Menu", "Status", "Category"})
        seen["properties"][name] = host->property(first_item, name);
      seen["has_tray_icon"] = on_ui<bool>(*app, [app] { return app->has_tray_icon(); });
      // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty list of names
      // means every property.
      g_autoptr(GVariant) layout =
          host->call(first_item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      ASSERT_TRUE(layout);
      guint32 revision = 0;
      g_autoptr(GVariant) root = nullptr;
      // "@" keeps the root node whole, in the shape layout_json takes apart. The revision is
      // unpacked but not compared.
      g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
      std::map<std::string, int> ids;
      seen["layout"] = layout_json(root, ids);
      // A person chooses "New note", then "Mute" twice, then the disabled item (nothing), then
      // clicks the icon itself.
      for (const char* label : {"New note", "Mute", "Mute", "Off"}) {
        // Events address an item by its number on the bus, which `ids` finds from the label. Mute
        // starts unchecked, so its two clicks must be heard as checked true, then false.
        g_autoptr(GVariant) done =
            host->call(first_item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", ids[label], "clicked", g_variant_new_int32(0), 0u));
      }
      // Sent after the menu events because the expected list is compared in order. Three menu
      // events and this click make the 4 that step3 waits for; the disabled "Off" adds none. The
      // arguments 10 and 20 must come back as the event's x and y.
      g_autoptr(GVariant) done =
          host->call(first_item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 10, 20));
      (void)app->window("main")->eval("step3(4)");
    } else if (step == "events") {
      seen["heard"] = report["heard"];
      // The page awaited both changes before it reported, so the new tooltip and the disabled item
      // can be read without polling.
      seen["tooltip_after"] = host->property(first_item, "ToolTip");
      // The number is written out because `ids` belongs to the tray step. It stands for "New
      // note", the second item of the page's menu, so an item added before it would change what is
      // read here.
      g_autoptr(GVariant) props = host->call(first_item, "/MenuBar", "com.canonical.dbusmenu",
                                             "GetProperty", g_variant_new("(is)", 2, "enabled"));
      g_autofree char* text = props ? g_variant_print(props, FALSE) : nullptr;
      seen["new_enabled_after"] = text ? text : "";
      (void)app->window("main")->eval("badgeStep(0)");
    } else if (step == "badge") {
      // Each change that shows in the tooltip is announced with NewToolTip.
      const int i = report["i"];
      const int signals = badge_signals.at(i);
      Json& shown = seen["badge"][i];
      shown["tooltip"] = host->property(first_item, "ToolTip");
      // The signal reaches the serving thread separately from the page's report, so it may still
      // be under way and has to be waited for.
      shown["signalled"] = eventually([&] { return host->tooltip_signals() >= signals; });
      // Starts the next change only when this one has been read, so no tooltip is overwritten
      // before the test has seen it. After step 5 the code falls through to the navigation.
      if (i + 1 < static_cast<int>(badge_signals.size())) {
        (void)app->window("main")->eval("badgeStep(" + std::to_string(i + 1) + ")");
        return;
      }
      // The exact total, where the waits accept more: one for "4 unread" and one for each of the
      // five badge steps that change the tooltip make 6.
      shown["signals"] = host->tooltip_signals();
      // The document goes: its icon leaves the bus.
      (void)app->window("main")->navigate(app_server.origin() + "/second.html");
    } else if (step == "second") {
      seen["second"] = report["r"];
      // The icon is removed as a result of the navigation, at no fixed moment, so its bus name is
      // polled until it has no owner.
      seen["first_item_gone"] = eventually([&] { return !host->has_owner(first_item); });
      auto items = host->items();
      // The host never removes an entry, so the count covers both documents: the first icon and
      // the hidden one, which is therefore items[1].
      seen["registrations"] = items.size();
      seen["hidden_status"] = items.size() == 2 ? host->property(items[1], "Status") : "";
      seen["has_tray_icon_hidden"] = on_ui<bool>(*app, [app] { return app->has_tray_icon(); });
      app->process()->exit(0);
    }
  });
  auto config = casement_test::base_config("test.casement.webkit.tray", app_server.origin());
  // The badge steps call navigator.setAppBadge and clearAppBadge, so the page's rule gets this
  // permission on top of the base configuration.
  config.access_rules[0].permissions.push_back("badge:default");
  config.windows = {{.label = "main",
                     .title = "Casement Tray Test",
                     .inner_size = {800, 600},
                     .url = app_server.origin() + "/index.html"}};
  // Returns when a report handler has ended the application. An assertion, because after a failed
  // run the reports and `seen` may lack the entries read below.
  ASSERT_EQ(casement_test::run_app(std::move(builder), config, 120), 0);

  // Keyed by step, so a later report replaces an earlier one: the six badge reports leave just the
  // last. The comparisons read "no-host", "tray" and "second", which the pages send once each.
  std::map<std::string, Json> reports;
  for (const auto& text : app_server.reports()) {
    auto report = Json::parse(text);
    reports[report["step"]] = report;
  }
  // The rejection must be a real Error whose message tells the developer what is missing.
  EXPECT_EQ(reports["no-host"]["r"]["create"],
            (Json{{"ok", false},
                  {"error", true},
                  {"m",
                   "no tray host is running: the desktop offers no StatusNotifierWatcher on the "
                   "session bus"}}));
  const Json& r = reports["tray"]["r"];
  struct Case {
    const char* name;
    Json actual;
    Json expected;
  };
  // In the expected values a brace list of key and value pairs becomes a JSON object and other
  // lists become arrays: {2, 1} is an array, {{"ok", true}, ...} an object.
  const std::vector<Case> cases = {
      {"png size", r["icon"], {2, 1}},
      {"svg size", r["svg"], {{"ok", true}, {"v", {16, 12}}}},
      {"bad image", r["badImage"]["error"], true},
      {"item without id", r["badItems"]["m"],
       "invalid args `items` for command `casement:menu.create`: every normal and check item "
       "needs an id"},
      // The icon refused for want of a host had taken 1; the SVG took 3.
      {"handles", r["rids"], {2, 4, 5}},
      {"frozen", r["frozen"], true},
      {"unknown image", r["missingImage"]["m"], "no image has the handle 999"},
      {"well-known name", seen["name"], true},
      {"title", seen["properties"]["Title"], "'Tray test'"},
      {"tooltip", seen["properties"]["ToolTip"], "('', [], '3 unread', '')"},
      // ARGB, big-endian, not premultiplied: opaque red, then half-transparent blue.
      {"pixmap", seen["properties"]["IconPixmap"],
       "[(2, 1, [0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]"},
      {"menu path", seen["properties"]["Menu"], "'/MenuBar'"},
      {"status", seen["properties"]["Status"], "'Active'"},
      {"category", seen["properties"]["Category"], "'ApplicationStatus'"},
      {"main window has a tray icon", seen["has_tray_icon"], true},
      {"layout", seen["layout"], Json::parse(R"({"children-display": "'submenu'", "children": [
         {"enabled": "true", "label": "'Show__Window'", "visible": "true"},
         {"enabled": "true", "label": "'New note'", "shortcut": "[['Control', 'N']]", "visible": "true"},
         {"type": "'separator'"},
         {"enabled": "true", "label": "'Mute'", "toggle-state": "0", "toggle-type": "'checkmark'", "visible": "true"},
         {"children-display": "'submenu'", "enabled": "true", "label": "'More'", "visible": "true",
          "children": [{"enabled": "false", "label": "'Off'", "visible": "true"}]}]})")},
      {"events", seen["heard"],
       Json::parse(R"([{"menu": {"id": "new"}}, {"menu": {"id": "mute", "checked": true}},
         {"menu": {"id": "mute", "checked": false}}, {"tray": {"type": "click", "x": 10, "y": 20}}])")},
      {"tooltip set later", seen["tooltip_after"], "('', [], '4 unread', '')"},
      {"item disabled later", seen["new_enabled_after"], "(<false>,)"},
      {"badge shown before the tooltip", seen["badge"][0]["tooltip"],
       "('', [], '(7) 4 unread', '')"},
      {"badge kept through a menu change", seen["badge"][1]["tooltip"],
       "('', [], '(7) 4 unread', '')"},
      {"badge before the title without a tooltip", seen["badge"][2]["tooltip"],
       "('', [], '(7) Tray test', '')"},
      {"badge without a number", seen["badge"][3]["tooltip"], "('', [], '(\u2022) Tray test', '')"},
      {"page's tooltip changed under the badge", seen["badge"][4]["tooltip"],
       "('', [], '(\u2022) 5 unread', '')"},
      {"badge cleared: the page's tooltip", seen["badge"][5]["tooltip"],
       "('', [], '5 unread', '')"},
      {"NewToolTip for each change", seen["badge"][5]["signals"], 6},
      {"NewToolTip heard",
       Json::array({seen["badge"][0]["signalled"], seen["badge"][2]["signalled"],
                    seen["badge"][3]["signalled"], seen["badge"][4]["signalled"],
                    seen["badge"][5]["signalled"]}),
       Json::array({true, true, true, true, true})},
      {"old document's icon left the bus", seen["first_item_gone"], true},
      {"new document's clean table",
       reports["second"]["r"],
       {{"oldHandle", {{"ok", false}, {"error", true}, {"m", "no resource has the handle 2"}}},
        {"rid", 1}}},
      {"hidden icon registered", seen["registrations"], 2},
      {"hidden icon is passive", seen["hidden_status"], "'Passive'"},
      {"a hidden icon does not count", seen["has_tray_icon_hidden"], false},
  };
  // EXPECT rather than ASSERT, so one run names every case that differs.
  for (const auto& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.name;
}

}  // namespace
