/*
 * Keeps GTK's dark preference and theme name in step with two inputs, the settings portal's colour
 * scheme and the desktop's own GTK settings. Both are held as members, and a usable change to
 * either ends in apply(), which makes a choice from them and writes it into GtkSettings. The
 * constructor applies once from GTK's settings alone, then watches the portal's bus name; its
 * appearance starts an asynchronous read, and later changes come as signals. The callbacks carry a
 * raw `this`, so the destructor has to cancel or disconnect them.
 */
#include "casement/gtk/color_scheme_watch.hpp"

#include <exception>
#include <string>

#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
constexpr const char* prefer_dark_property = "gtk-application-prefer-dark-theme";
constexpr const char* theme_property = "gtk-theme-name";

// The value inside any number of variant wrappings: the first version of the portal's Read
// wraps it twice.
GVariant* unwrapped(GVariant* value) {
  // The result is a reference of its own, which the caller releases; `value` itself is left alone.
  // For a Read reply of `(<<uint32 1>>,)`, read_done() takes off the outer wrapping and this loop
  // the second.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  return inner;
}

// Runs a signal handler's work; no exception leaves a GLib callback.
template <typename Work>
void guarded(Work&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] the colour scheme was not followed: ", error.what());
  }
}

}  // namespace

ColorSchemeWatch::ColorSchemeWatch(GDBusConnection* bus)
    : m_settings(gtk_settings_get_default()),
      m_cancel(GRef<GCancellable>::adopt(g_cancellable_new())) {
  // Taken before the first apply(), which may overwrite these settings; this copy is what the
  // choice falls back on when the portal has no value.
  m_desktop = current_style();
  g_signal_connect(m_settings, ("notify::" + std::string(prefer_dark_property)).c_str(),
                   G_CALLBACK(on_toolkit_setting), this);
  g_signal_connect(m_settings, ("notify::" + std::string(theme_property)).c_str(),
                   G_CALLBACK(on_toolkit_setting), this);
  // The portal is asked asynchronously, so this gives a scheme to windows that open before it
  // answers.
  apply();
  if (!bus)
    return;
  m_bus = GRef<GDBusConnection>::ref(bus);
  // `appearance` is matched against the signal's first argument, so changes in other namespaces
  // are not delivered. Subscribing before the first read means a change made in between is still
  // heard.
  m_subscription = g_dbus_connection_signal_subscribe(
      bus, portal_name, settings_interface, "SettingChanged", portal_path, appearance,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
  // Started on demand, as desktops install it; heard of when it comes and goes.
  m_watch = g_bus_watch_name_on_connection(bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                           on_portal_appeared, on_portal_vanished, this, nullptr);
}

// A read still in flight completes after this with a cancelled error, which its callback checks
// before it touches the object. Without a bus both ids stay 0 and only the toolkit handlers are
// removed.
ColorSchemeWatch::~ColorSchemeWatch() {
  g_cancellable_cancel(m_cancel.get());
  if (m_watch)
    g_bus_unwatch_name(m_watch);
  if (m_subscription)
    g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
  g_signal_handlers_disconnect_by_data(m_settings, this);
}

ToolkitStyle ColorSchemeWatch::current_style() const {
  gboolean prefer_dark = FALSE;
  g_autofree char* theme = nullptr;
  g_object_get(m_settings, prefer_dark_property, &prefer_dark, theme_property, &theme, nullptr);
  return {prefer_dark != FALSE, theme ? theme : ""};
}

void ColorSchemeWatch::on_portal_appeared(GDBusConnection*, const char*, const char*,
                                          gpointer data) {
  // Runs again whenever the portal comes back, so a restarted portal is read afresh. ReadOne is
  // tried first.
  guarded([&] { static_cast<ColorSchemeWatch*>(data)->read_portal(false); });
}

void ColorSchemeWatch::on_portal_vanished(GDBusConnection*, const char*, gpointer data) {
  auto& self = *static_cast<ColorSchemeWatch*>(data);
  // Also called at the start when nobody owns the name; with no value held there is nothing to
  // undo.
  if (!self.m_portal)
    return;
  self.m_portal.reset();
  guarded([&] { self.apply(); });
}

void ColorSchemeWatch::read_portal(bool legacy) {
  // The reply type makes GDBus turn an answer of another shape into an error, so read_done() can
  // unpack `(v)` without a check.
  g_dbus_connection_call(
      m_bus.get(), portal_name, portal_path, settings_interface, legacy ? "Read" : "ReadOne",
      g_variant_new("(ss)", appearance, color_scheme_key), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, m_cancel.get(), legacy ? on_read_legacy : on_read, this);
}

void ColorSchemeWatch::on_read(GObject* bus, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // Has to come before `data` is used: after a cancel the watch may already be destroyed.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;
  auto& self = *static_cast<ColorSchemeWatch*>(data);
  guarded([&] {
    // Only this callback falls back to Read. on_read_legacy() hands the same error to read_done(),
    // so the two cannot call each other in a loop.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
      self.read_portal(true);  // a portal older than ReadOne
    else
      self.read_done(reply, error);
  });
}

void ColorSchemeWatch::on_read_legacy(GObject* bus, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;
  guarded([&] { static_cast<ColorSchemeWatch*>(data)->read_done(reply, error); });
}

void ColorSchemeWatch::read_done(GVariant* reply, const GError* error) {
  if (!reply) {
    // No such setting, or no answer: the portal states no preference.
    zorvi::log::line("[casement] the settings portal gave no color-scheme: ",
                     zorvi::log::escaped(error ? error->message : "no reply"));
    m_portal.reset();
    apply();
    return;
  }
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  portal_value(value);
}

void ColorSchemeWatch::portal_value(GVariant* value) {
  g_autoptr(GVariant) inner = unwrapped(value);
  // A value of another type leaves the last good number in force, unlike a failed read, which
  // clears it.
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    zorvi::log::line("[casement] the settings portal's color-scheme is not a number; ignored");
    return;
  }
  m_portal = g_variant_get_uint32(inner);
  apply();
}

void ColorSchemeWatch::on_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                                          const char*, GVariant* parameters, gpointer data) {
  auto& self = *static_cast<ColorSchemeWatch*>(data);
  // g_variant_get() needs a format that fits the value, so the type is checked first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
    return;
  const char* name_space = nullptr;
  const char* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  // `&s` lends pointers into `parameters`, while `v` gives a new reference that the autoptr
  // releases.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, appearance) == 0 && g_strcmp0(key, color_scheme_key) == 0)
    guarded([&] { self.portal_value(value); });
}

void ColorSchemeWatch::on_toolkit_setting(GObject*, GParamSpec*, gpointer data) {
  auto& self = *static_cast<ColorSchemeWatch*>(data);
  // g_object_set() in apply() notifies before it returns. Without this check our own values would
  // be stored as the desktop's and apply() would be entered again.
  if (self.m_writing)
    return;
  // The desktop changed GTK's settings (this process had not overridden them).
  guarded([&] {
    self.m_desktop = self.current_style();
    self.apply();
  });
}

void ColorSchemeWatch::apply() {
  try {
    const auto choice = choose_color_scheme(m_portal, m_desktop);
    // Writing only on a difference spares the process's widgets a needless restyle.
    if (current_style() != choice.style) {
      m_writing = true;
      g_object_set(m_settings, prefer_dark_property, choice.style.prefer_dark ? TRUE : FALSE,
                   theme_property, choice.style.theme_name.c_str(), nullptr);
      m_writing = false;
    }
    if (!m_announced || m_announced->scheme != choice.scheme ||
        m_announced->source != choice.source) {
      zorvi::log::line("[casement] colour scheme: ", color_scheme_name(choice.scheme), " (",
                       choice.source, ")");
    }
    m_announced = choice;
  } catch (const std::exception& error) {
    // Left set, the flag would make on_toolkit_setting() ignore the desktop from then on.
    m_writing = false;
    zorvi::log::line("[casement] the colour scheme was not applied: ", error.what());
  }
}

}  // namespace casement::gtk
