// Activation over the session bus. A DBusActivatable desktop entry makes launchers, `gio open`
// and notification servers call the application id's org.freedesktop.Application interface
// instead of running the Exec line; the bus starts the shell with --gapplication-service when
// it is not running yet. Either way it ends as a launch with the links asked for.
#include <exception>
#include <string>
#include <vector>

#include "casement/gtk/glib_ref.hpp"
#include "casement/gtk/gtk_runtime.hpp"
#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

std::string program_name() {
  const char* name = g_get_prgname();
  return name ? name : "casement";
}

}  // namespace

void GtkRuntime::on_activate(GApplication* application, gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  self.launch(application, {program_name()}, "", false);
}

void GtkRuntime::on_open(GApplication* application, GFile** files, gint count, const gchar*,
                         gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  std::vector<std::string> argv{program_name()};
  try {
    for (gint i = 0; i < count; ++i) {
      // A link of a scheme GIO has no backend for keeps its text as its URI.
      g_autofree char* uri = g_file_get_uri(files[i]);
      if (uri)
        argv.emplace_back(uri);
    }
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] open request failed: ", error.what());
    return;
  }
  self.launch(application, std::move(argv), "", false);
}

}  // namespace casement::gtk
