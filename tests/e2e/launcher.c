/* A launcher as on a desktop: a window of its own, which has the focus, starts a program the way
 * a dock or a file manager does, through GTK's launch context, when Return is pressed in it. On
 * Wayland that context asks the compositor for an activation token for the program; GLib hands it
 * over in the program's environment. The window stays open, so that the program must take the focus
 * away from it.
 *
 *   launcher --uri URI            opens URI with the default handler of its scheme
 *   launcher -- PROGRAM ARGS...   starts the program
 *
 * Prints "launched with an activation token" (or "without") once the program has started, or
 * an error and exits 1.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char** program;
static const char* uri;
static gboolean launched;

/* Whether the program got a token: GLib passes it as the launch's startup notification id. */
static void on_launched(GAppLaunchContext* context, GAppInfo* info, GVariant* platform_data,
                        gpointer data) {
  (void)context;
  (void)info;
  (void)data;
  const char* token = NULL;
  gboolean has =
      g_variant_lookup(platform_data, "startup-notification-id", "&s", &token) && token && *token;
  printf("launched %s an activation token\n", has ? "with" : "without");
  fflush(stdout);
}

static void launch(GtkWindow* window) {
  GdkAppLaunchContext* context =
      gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window)));
  GError* error = NULL;
  gboolean ok;
  g_signal_connect(context, "launched", G_CALLBACK(on_launched), NULL);
  if (uri) {
    char* scheme = g_uri_parse_scheme(uri);
    GAppInfo* handler = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : NULL;
    GList uris = {(gpointer)uri, NULL, NULL};
    g_free(scheme);
    if (!handler) {
      fprintf(stderr, "launcher: no handler for %s\n", uri);
      exit(1);
    }
    ok = g_app_info_launch_uris(handler, &uris, G_APP_LAUNCH_CONTEXT(context), &error);
    g_object_unref(handler);
  } else {
    GString* command = g_string_new(NULL);
    for (char** arg = program; *arg; ++arg) {
      char* quoted = g_shell_quote(*arg);
      g_string_append_printf(command, "%s%s", command->len ? " " : "", quoted);
      g_free(quoted);
    }
    GAppInfo* info = g_app_info_create_from_commandline(
        command->str, "program", G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, &error);
    g_string_free(command, TRUE);
    ok = info && g_app_info_launch(info, NULL, G_APP_LAUNCH_CONTEXT(context), &error);
    if (info)
      g_object_unref(info);
  }
  g_object_unref(context);
  if (!ok) {
    fprintf(stderr, "launcher: %s\n", error ? error->message : "launch failed");
    exit(1);
  }
}

/* Launches on a key press in the window, as on a person's: the compositor grants a token only
 * for the serial of an input event it gave the window. */
static gboolean on_key(GtkEventControllerKey* keys, guint keyval, guint keycode,
                       GdkModifierType state, gpointer window) {
  (void)keys;
  (void)keycode;
  (void)state;
  if (keyval != GDK_KEY_Return || launched)
    return FALSE;
  launched = TRUE;
  launch(GTK_WINDOW(window));
  return TRUE;
}

static void on_activate(GtkApplication* application, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), "Launcher");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), window);
  gtk_widget_add_controller(window, keys);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--uri") == 0) {
    uri = argv[2];
  } else if (argc >= 3 && strcmp(argv[1], "--") == 0) {
    program = argv + 2;
  } else {
    fprintf(stderr, "usage: launcher --uri URI | launcher -- PROGRAM ARGS...\n");
    return 2;
  }
  GtkApplication* application =
      gtk_application_new("org.zorvi.e2e.Launcher", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), NULL);
  int status = g_application_run(G_APPLICATION(application), 1, argv);
  g_object_unref(application);
  return status;
}
