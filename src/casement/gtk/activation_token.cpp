#include "casement/gtk/activation_token.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

namespace casement::gtk {
namespace {

// Not GTK's own key: newer GTK adds "activation-token" itself, and a dictionary holds a key once.
constexpr const char* forwarded_token_key = "casement-activation-token";

void (*gtk_add_platform_data)(GApplication*, GVariantBuilder*) = nullptr;

// The token the launcher gave this process. GTK takes DESKTOP_STARTUP_ID (and from 4.10 also
// XDG_ACTIVATION_TOKEN) out of the environment as soon as it is loaded, and hands it to the
// display it opens.
std::string launch_token() {
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  if (!token || !*token) {
    if (!gtk_init_check())
      return {};
    token = gdk_display_get_startup_notification_id(gdk_display_get_default());
  }
  if (!token || !*token || !g_utf8_validate(token, -1, nullptr))
    return {};
  return token;
}

// Runs before a launch's command line goes to the running instance, or to this one.
void add_platform_data(GApplication* application, GVariantBuilder* builder) {
  gtk_add_platform_data(application, builder);
  if (auto token = launch_token(); !token.empty())
    g_variant_builder_add(builder, "{sv}", forwarded_token_key,
                          g_variant_new_string(token.c_str()));
}

void class_init(gpointer klass, gpointer) {
  auto* application_class = G_APPLICATION_CLASS(klass);
  gtk_add_platform_data = application_class->add_platform_data;
  application_class->add_platform_data = add_platform_data;
}

GType application_type() {
  static const GType type = [] {
    GTypeQuery query;
    g_type_query(GTK_TYPE_APPLICATION, &query);
    return g_type_register_static_simple(GTK_TYPE_APPLICATION, "CasementApplication",
                                         query.class_size, class_init, query.instance_size, nullptr,
                                         static_cast<GTypeFlags>(0));
  }();
  return type;
}

}  // namespace

GtkApplication* new_application(const std::string& identifier, GApplicationFlags flags) {
  return GTK_APPLICATION(g_object_new(application_type(), "application-id", identifier.c_str(),
                                      "flags", flags, nullptr));
}

std::string activation_token(GApplicationCommandLine* command_line) {
  GVariant* data = g_application_command_line_get_platform_data(command_line);
  if (!data)
    return {};
  std::string token;
  for (const char* key : {"activation-token", forwarded_token_key, "desktop-startup-id"}) {
    const char* value = nullptr;
    if (g_variant_lookup(data, key, "&s", &value) && value && *value) {
      token = value;
      break;
    }
  }
  g_variant_unref(data);
  return token;
}

void present_window(GtkWindow* window, const std::string& token) {
  if (!token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      // GTK 4.8 activates with the display's startup id when there is one and otherwise asks
      // the compositor for a token of its own, which guarded compositors refuse to a window
      // that does not have the focus.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
      gtk_window_present(window);
      return;
    }
#endif
    // X11: the id carries the launch's time stamp, which the window manager compares.
    gtk_window_set_startup_id(window, token.c_str());
  }
  gtk_window_present(window);
}

}  // namespace casement::gtk
