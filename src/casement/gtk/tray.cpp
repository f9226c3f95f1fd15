/*
 * Puts an application icon in the desktop's tray by exporting two D-Bus objects, the icon and its
 * menu, on a private session-bus connection. Creation runs in a fixed order: connect, export the
 * objects, ask for a bus name, then hand that name to the watcher, whose answer decides whether
 * the caller gets the icon or an error. After that, updates replace the stored state and emit
 * change signals, and the host reads the details back through property and menu calls answered
 * from that same state. Clicks travel the other way, into the caller's TrayEvents. The state has
 * no lock because GDBus dispatches these calls on the main context that exported the objects.
 */
#include "casement/gtk/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

// Serves as the watcher's bus name and also as its interface name in the registration call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* item_path = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the exported object and that property
// must both use this constant.
constexpr const char* menu_path = "/MenuBar";

// GDBus checks incoming calls against this XML before they reach method_call, so the g_variant_get
// formats in answer rely on the argument types declared here. A method or property added here also
// needs a branch in answer or get_property, and a changed signature needs its format string
// changed too.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Parsed once, on first use, and kept for the life of the process, so all icons share one
// description and the interface pointers looked up in it stay valid.
GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  return info;
}

// dbusmenu labels take "_" as the mnemonic mark; the page's text is shown as it stands.
std::string menu_label(const std::string& text) {
  std::string label;
  for (char c : text) {
    // An underscore is doubled to make it literal: "save_as" goes out as "save__as".
    if (c == '_')
      label += '_';
    label += c;
  }
  return label;
}

// "Ctrl+Shift+N" as dbusmenu's shortcut: a list of key combinations, each a list of names.
GVariant* shortcut_variant(const std::string& accelerator) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    // The search starts one character past `start`, so a plus sign standing where a key begins is
    // taken as the key itself. "Ctrl++" splits at index 4, then start is 5, nothing is found from
    // 6 on, and the second key is "+". "Ctrl+Shift+N" splits at 4 and 10 into Control, Shift and
    // N.
    std::size_t end = accelerator.find('+', start + 1);
    if (end == std::string::npos)
      end = accelerator.size();
    std::string key = accelerator.substr(start, end - start);
    if (key == "Ctrl" || key == "CmdOrCtrl" || key == "CommandOrControl" || key == "Control") {
      key = "Control";
    } else if (key == "Cmd" || key == "Meta" || key == "Super") {
      key = "Super";
    }
    // A trailing separator, as in "Ctrl+", leaves an empty last piece, which is dropped here.
    if (!key.empty())
      g_variant_builder_add(&keys, "s", key.c_str());
    // For the last key, end is the text's size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  // The outer list always holds exactly one combination, since an accelerator string describes a
  // single shortcut.
  GVariantBuilder combos;
  g_variant_builder_init(&combos, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&combos, g_variant_builder_end(&keys));
  return g_variant_builder_end(&combos);
}

// Returns a list of zero or one images. A null icon gives an empty array of the right type, which
// is also how the overlay, attention and tooltip images are answered. The pixel bytes are copied
// into the variant unchanged, so the result does not depend on the icon's lifetime.
GVariant* pixmaps(const std::shared_ptr<const ImagePixels>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// Keeps bus names apart when one process shows several icons, because the process id alone would
// repeat.
std::atomic<int> next_item_number{1};

class StatusNotifierItem final : public TrayIcon {
 public:
  // Takes over the caller's reference to `bus`; the destructor closes the connection and drops
  // that reference. Nothing is visible on the bus until export_objects runs.
  StatusNotifierItem(GDBusConnection* bus, std::string identifier, const TrayState& state,
                     TrayEvents events)
      : m_bus(bus), m_identifier(std::move(identifier)), m_events(std::move(events)) {
    set_state(state);
  }
  ~StatusNotifierItem() override {
    // The watch goes first because its callbacks hold a raw pointer to this object. An id of 0
    // means that step was not reached, as when exporting failed halfway, so a partly set up item
    // can be destroyed too.
    if (m_watch)
      g_bus_unwatch_name(m_watch);
    if (m_owner)
      g_bus_unown_name(m_owner);
    for (guint id : {m_item_object, m_menu_object}) {
      if (id)
        g_dbus_connection_unregister_object(m_bus, id);
    }
    // Closing the connection takes the item off the bus: the watcher sees its name go.
    g_dbus_connection_close(m_bus, nullptr, nullptr, nullptr);
    g_object_unref(m_bus);
  }

  void update(const TrayState& state) override {
    // The copy also keeps the old menu alive while the new state is put in place, and so the
    // comparisons below have both sides. A signal goes out just for the parts that differ, and the
    // host then fetches the new values through get_property or GetLayout.
    const TrayState old = m_state;
    set_state(state);
    if (old.title != m_state.title)
      signal(item_path, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
    if (old.icon != m_state.icon)
      signal(item_path, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
    if (old.tooltip != m_state.tooltip)
      signal(item_path, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    if (old.visible != m_state.visible)
      signal(item_path, "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", status()));
    if (old.menu != m_state.menu) {
      // The revision is raised before the signal, so the number announced matches the one a
      // following GetLayout returns. The 0 names the root as the changed parent, which makes the
      // whole menu stale: the item numbers may all have shifted.
      ++m_revision;
      signal(menu_path, "com.canonical.dbusmenu", "LayoutUpdated",
             g_variant_new("(ui)", m_revision, 0));
    }
  }

  // Exports both objects and asks for the item's well-known name; then registers it.
  std::expected<void, Error> export_objects() {
    // One table serves both objects; answer and get_property tell them apart by interface name.
    // The null entry is the property setter, as every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::method_call, &StatusNotifierItem::get_property, nullptr, {}};
    g_autoptr(GError) error = nullptr;
    m_item_object = g_dbus_connection_register_object(
        m_bus, item_path,
        g_dbus_node_info_lookup_interface(interfaces(), "org.kde.StatusNotifierItem"), &vtable,
        this, nullptr, &error);
    // The second registration is tried only after the first succeeded, so `error` is not already
    // set when it is passed again.
    if (m_item_object)
      m_menu_object = g_dbus_connection_register_object(
          m_bus, menu_path,
          g_dbus_node_info_lookup_interface(interfaces(), "com.canonical.dbusmenu"), &vtable, this,
          nullptr, &error);
    if (!m_item_object || !m_menu_object)
      return std::unexpected(Error{ErrorKind::Platform, error ? error->message : "no object"});
    // With process id 4321 the first icon becomes "org.kde.StatusNotifierItem-4321-1" and the next
    // one ends in "-2".
    m_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
             std::to_string(next_item_number++);
    // This only sends the request and does not wait for the outcome. It must come before
    // register_with_watcher on the same connection, so that the bus handles the name request
    // before the watcher is told of the name.
    m_owner = g_bus_own_name_on_connection(m_bus, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
    return {};
  }

  const std::string& name() const { return m_name; }
  GDBusConnection* bus() const { return m_bus; }

  // A tray host that starts (or restarts) later gets the item too.
  void watch_for_new_watchers() {
    // Started once the first registration has been accepted. GDBus also reports an owner that is
    // already there, so the first call of the appeared handler normally concerns the watcher that
    // has just taken the icon.
    m_watch = g_bus_watch_name_on_connection(
        m_bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* bus, const char*, const char* owner, gpointer data) {
          auto& self = *static_cast<StatusNotifierItem*>(data);
          if (self.m_watcher_owner == owner)
            return;
          // An empty owner means this is the first sighting, and registering again would repeat
          // what was just done. If ":1.20" is recorded first and ":1.31" shows up after a restart,
          // the stored owner is not empty and the icon is registered with the new watcher.
          const bool again = !self.m_watcher_owner.empty();
          self.m_watcher_owner = owner;
          if (again)
            register_with_watcher(bus, self.m_name, nullptr, nullptr);
        },
        +[](GDBusConnection*, const char*, gpointer data) {
          // The dash is a mark for "gone", distinct from the empty string for "not seen yet" and
          // from any real owner. The next watcher to appear therefore counts as a new one, even if
          // the first had vanished before it was ever seen.
          static_cast<StatusNotifierItem*>(data)->m_watcher_owner = "-";
        },
        this, nullptr);
  }

  // A null `answered` makes this a send without a reply, as used for later watchers. Auto-start is
  // off, so a missing watcher gives an error at once instead of making the bus launch a service; a
  // silent one times out after 10 seconds.
  static void register_with_watcher(GDBusConnection* bus, const std::string& name,
                                    GAsyncReadyCallback answered, gpointer data) {
    g_dbus_connection_call(bus, watcher_name, "/StatusNotifierWatcher", watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, answered,
                           data);
  }

 private:
  void set_state(const TrayState& state) {
    // m_items points into the menu held by m_state, so the two must be replaced together;
    // replacing m_state elsewhere would leave stale pointers.
    m_state = state;
    // Items are numbered in the order the menu shows them; 0 is the root.
    m_items.clear();
    if (m_state.menu)
      number(*m_state.menu);
  }
  // Walks depth first, a parent before its children. For Open, More (holding A and B) and Quit,
  // the ids are Open 1, More 2, A 3, B 4 and Quit 5.
  void number(const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      m_items.push_back(&item);
      number(item.items);
    }
  }
  // Ids come from the tray host, so they are range-checked. Id n sits at index n - 1, and null
  // covers the root, negative ids and ids past the end.
  const MenuItem* item(int id) const {
    return id >= 1 && static_cast<std::size_t>(id) <= m_items.size() ? m_items[id - 1] : nullptr;
  }
  // The inverse of item, by address and not by content, so two equal entries keep their own ids.
  // It works only with a pointer to the entry inside the stored menu; a copy would give 0.
  int id_of(const MenuItem* wanted) const {
    for (std::size_t i = 0; i < m_items.size(); ++i) {
      if (m_items[i] == wanted)
        return static_cast<int>(i) + 1;
    }
    return 0;
  }
  const char* status() const { return m_state.visible ? "Active" : "Passive"; }

  void signal(const char* path, const char* interface, const char* name, GVariant* args) {
    g_dbus_connection_emit_signal(m_bus, nullptr, path, interface, name, args, nullptr);
  }

  // A null entry stands for the root, which has no MenuItem of its own and just states that it has
  // children. Properties that do not apply are left out, so a separator carries its type alone.
  GVariant* item_properties(const MenuItem* entry) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (!entry) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&props);
    }
    if (entry->kind == MenuItemKind::Separator) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&props);
    }
    g_variant_builder_add(&props, "{sv}", "label",
                          g_variant_new_string(menu_label(entry->text).c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry->enabled));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (entry->kind == MenuItemKind::Check) {
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&props, "{sv}", "toggle-state",
                            g_variant_new_int32(entry->checked ? 1 : 0));
    }
    if (entry->kind == MenuItemKind::Submenu)
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    if (!entry->accelerator.empty())
      g_variant_builder_add(&props, "{sv}", "shortcut", shortcut_variant(entry->accelerator));
    return g_variant_builder_end(&props);
  }

  // Builds the tree below `id` recursively. A negative depth means no limit, 0 means no children,
  // and 1 gives the direct children with their own lists left empty. An unknown id would be
  // treated like the root here, so GetLayout checks the id before calling.
  GVariant* layout(int id, int depth) const {
    const MenuItem* entry = item(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    const std::vector<MenuItem>* inner =
        entry ? &entry->items : (m_state.menu ? m_state.menu.get() : nullptr);
    if (inner && depth != 0) {
      // The children's ids come from the numbering made in set_state, so the ids sent in a layout
      // are the ones that activate later resolves.
      for (const auto& child : *inner)
        g_variant_builder_add(&children, "v", layout(id_of(&child), depth < 0 ? -1 : depth - 1));
    }
    return g_variant_new("(i@a{sv}av)", id, item_properties(entry), &children);
  }

  static void method_call(GDBusConnection*, const char*, const char*, const char* interface,
                          const char* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    try {
      self.answer(interface, method, parameters, invocation);
    } catch (const std::exception& failure) {
      zorvi::log::line("[casement] tray call failed: ", failure.what());
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 failure.what());
    }
  }

  void answer(const std::string& interface, const std::string& method, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
    if (interface == "org.kde.StatusNotifierItem") {
      gint32 x = 0, y = 0;
      std::optional<TrayClick> click;
      if (method == "Activate") {
        click = TrayClick::Primary;
      } else if (method == "SecondaryActivate") {
        click = TrayClick::Secondary;
      } else if (method == "ContextMenu") {
        click = TrayClick::Context;
      }
      // Scroll also arrives here but has an "(is)" signature, so the coordinates are read only for
      // the three click methods. Scroll is answered with success and otherwise ignored.
      if (click)
        g_variant_get(parameters, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // Answered first: the page's work must not keep the tray host waiting.
      if (click && m_events.clicked)
        m_events.clicked(*click, Position{x, y});
      return;
    }
    if (method == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The host's list of wanted property names is skipped, so replies carry the full set of
      // properties.
      g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
      if (parent != 0 && !item(parent)) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", m_revision, layout(parent, depth)));
    } else if (method == "GetGroupProperties") {
      g_autoptr(GVariantIter) ids = nullptr;
      g_variant_get(parameters, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Ids that do not exist are left out of the reply and do not fail the whole call; 0 is let
        // through because the root has properties but no entry in m_items.
        if (id == 0 || item(id))
          g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(item(id)));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      // item_properties returns a floating reference. Sinking it gives this scope ownership, so
      // the dictionary is released on both the error and the success path.
      g_autoptr(GVariant) props = g_variant_ref_sink(item_properties(item(id)));
      g_autoptr(GVariant) value = g_variant_lookup_value(props, name, nullptr);
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (method == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      // `event` points into the call's parameters, which may be freed once the invocation has been
      // answered, so the text is copied before the reply.
      const std::string kind = event;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      activate(id, kind);
    } else if (method == "EventGroup") {
      g_autoptr(GVariantIter) events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      // Events are gathered first and run after the reply, so the host gets its list of unknown
      // ids without waiting for the handlers. The names are stored as strings because the
      // iterator's text belongs to the message.
      std::vector<std::pair<int, std::string>> wanted;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* value = nullptr;
      guint32 time = 0;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &value, &time)) {
        // Reading a "v" hands out a new reference on each turn of the loop, and the payload is not
        // used.
        g_variant_unref(value);
        if (item(id)) {
          wanted.emplace_back(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [target, kind] : wanted)
        activate(target, kind);
    } else if (method == "AboutToShow") {
      // No update is needed before showing, because a changed menu is announced through
      // LayoutUpdated as soon as it is set.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
  }

  // Shared by Event and EventGroup. Event kinds other than "clicked" are dropped, as are clicks on
  // disabled entries, on the root, on unknown ids and on entries without an id to report. The host
  // has already been answered by then, so it does not learn of this.
  void activate(int id, const std::string& kind) {
    const MenuItem* entry = item(id);
    if (kind != "clicked" || !entry || !entry->enabled || entry->id.empty())
      return;
    // Copied: the page's handler may give the icon a new menu at once.
    const std::string page_id = entry->id;
    if (m_events.item_activated)
      m_events.item_activated(page_id);
  }

  // Reads the current m_state at each call, so a host that asks after a change signal sees the new
  // value. GDBus expects either a value or a null result with `error` set, which is why unknown
  // names fall through to the end.
  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char* interface,
                                const char* property, GError** error, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    const std::string name = property;
    if (std::string_view(interface) == "com.canonical.dbusmenu") {
      if (name == "Version")
        return g_variant_new_uint32(3);
      if (name == "TextDirection")
        return g_variant_new_string("ltr");
      if (name == "Status")
        return g_variant_new_string("normal");
      if (name == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    } else {
      // Reached for the other exported interface, org.kde.StatusNotifierItem.
      const TrayState& state = self.m_state;
      if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
      if (name == "Id")
        return g_variant_new_string(self.m_identifier.c_str());
      if (name == "Title")
        return g_variant_new_string(state.title.c_str());
      if (name == "Status")
        return g_variant_new_string(self.status());
      if (name == "WindowId")
        return g_variant_new_int32(0);
      if (name == "IconPixmap")
        return pixmaps(state.icon);
      if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return pixmaps(nullptr);
      if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
          name == "AttentionMovieName")
        return g_variant_new_string("");
      // The text goes in the third field, the tooltip's title; the icon and the description are
      // left empty.
      if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), state.tooltip.c_str(), "");
      if (name == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
      if (name == "Menu")
        return g_variant_new_object_path(menu_path);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  GDBusConnection* m_bus;
  const std::string m_identifier;
  TrayEvents m_events;
  TrayState m_state;
  std::vector<const MenuItem*> m_items;
  // Goes up by one with each new menu; hosts see it in GetLayout replies and in LayoutUpdated.
  guint32 m_revision = 1;
  guint m_item_object = 0;
  guint m_menu_object = 0;
  guint m_owner = 0;
  guint m_watch = 0;
  // Empty until export_objects has run, so registering with the watcher has to come after it.
  std::string m_name;
  // Empty before the watcher is first seen, "-" while it is gone, otherwise the unique bus name of
  // the watcher last seen.
  std::string m_watcher_owner;
};

// Keeps the item and the caller's callback alive while the watcher's answer is pending. It travels
// through GLib as a raw pointer, and finish takes ownership back.
struct Registration {
  std::unique_ptr<StatusNotifierItem> item;
  std::function<void(TrayIconResult)> done;
};

// Must be called once per registration, since it deletes it. Whatever item is still inside goes
// with it, which closes that icon's connection. Exceptions stop here because the caller above is
// GLib's C code, which they must not pass through.
void finish(Registration* registration, TrayIconResult result) {
  std::unique_ptr<Registration> owned(registration);
  try {
    owned->done(std::move(result));
  } catch (const std::exception& failure) {
    zorvi::log::line("[casement] tray callback failed: ", failure.what());
  }
}

}  // namespace

void create_status_notifier_item(const std::string& identifier, const TrayState& state,
                                 TrayEvents events, std::function<void(TrayIconResult)> done) {
  // One error slot serves both steps below, since connecting is tried only if the address was
  // found.
  g_autoptr(GError) error = nullptr;
  g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A connection of its own: the item's objects sit at the paths hosts look for, and closing
  // it takes the item off the bus at once.
  GDBusConnection* bus =
      address
          ? g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error)
          : nullptr;
  // Failures up to the registration call `done` directly, before this function returns; later
  // outcomes arrive from the main loop through finish.
  if (!bus) {
    done(
        std::unexpected(Error{ErrorKind::Platform, std::string("no session bus for a tray icon: ") +
                                                       (error ? error->message : "unknown")}));
    return;
  }
  // From here the item owns the connection, so an early return closes it.
  auto item = std::make_unique<StatusNotifierItem>(bus, identifier, state, std::move(events));
  if (auto exported = item->export_objects(); !exported) {
    done(std::unexpected(exported.error()));
    return;
  }
  auto* registration = new Registration{std::move(item), std::move(done)};
  StatusNotifierItem::register_with_watcher(
      registration->item->bus(), registration->item->name(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* registration = static_cast<Registration*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) answer =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // On this path the item is still inside the registration, so finish destroys it and the
        // unaccepted icon leaves the bus.
        if (!answer) {
          // Both codes mean that nobody owns the watcher's name, which is told apart from a
          // watcher that is there but answered with an error or not in time.
          const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
          zorvi::log::line("[casement] no tray icon: ", zorvi::log::escaped(error->message));
          finish(registration,
                 std::unexpected(Error{
                     ErrorKind::Platform,
                     absent ? "no tray host is running: the desktop offers no "
                              "StatusNotifierWatcher on the session bus"
                            : std::string("the tray host refused the icon: ") + error->message}));
          return;
        }
        registration->item->watch_for_new_watchers();
        // The item is moved into the result before finish deletes the registration, so the icon
        // outlives it and passes to the caller.
        finish(registration, std::move(registration->item));
      },
      registration);
}

}  // namespace casement::gtk
