#pragma once

// Follows the desktop's light or dark preference. Private to the backend.
//
// The settings portal (org.freedesktop.portal.Settings on the session bus) is read when it
// appears and heard through its SettingChanged signal; GTK's own settings stand when it gives no
// preference or is not there. The choice (color_scheme.hpp) goes into GtkSettings, which every
// window and dialog of the process draws with, and which WebKit turns into the pages'
// `prefers-color-scheme`.

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

#include "casement/core/color_scheme.hpp"
#include "casement/gtk/glib_ref.hpp"

namespace casement::gtk {

class ColorSchemeWatch {
 public:
  // UI thread, once GTK has a display. Without `bus` (no session bus) GTK's settings alone
  // decide.
  explicit ColorSchemeWatch(GDBusConnection* bus);
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

 private:
  static void on_portal_appeared(GDBusConnection* bus, const char* name, const char* owner,
                                 gpointer self);
  static void on_portal_vanished(GDBusConnection* bus, const char* name, gpointer self);
  static void on_setting_changed(GDBusConnection* bus, const char* sender, const char* path,
                                 const char* interface, const char* signal, GVariant* parameters,
                                 gpointer self);
  static void on_read(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_read_legacy(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_toolkit_setting(GObject* settings, GParamSpec* property, gpointer self);

  void read_portal(bool legacy);
  void read_done(GVariant* reply, const GError* error);
  void portal_value(GVariant* value);
  ToolkitStyle current_style() const;
  // Puts the choice for the present portal value and desktop settings into GtkSettings.
  void apply();

  GtkSettings* m_settings;
  GRef<GDBusConnection> m_bus;
  GRef<GCancellable> m_cancel;
  guint m_watch = 0;
  guint m_subscription = 0;
  // The portal's value; none while no portal answers.
  std::optional<std::uint32_t> m_portal;
  // The desktop's own GTK settings, as they were before this process wrote any.
  ToolkitStyle m_desktop;
  bool m_writing = false;
  std::optional<ColorSchemeChoice> m_announced;
};

}  // namespace casement::gtk
