/* A Background portal for a test's own session bus: org.freedesktop.portal.Desktop with the
 * org.freedesktop.portal.Background interface. RequestBackground answers with the request's
 * object path (/org/freedesktop/portal/desktop/request/SENDER/TOKEN) and then, as the desktop's
 * portal does once the person answered, sends Response to the caller on that path.
 *
 * What it answers is set through a second interface of the same object:
 *   org.zorvi.test.BackgroundControl.SetAnswer(u response, b autostart)
 *     the next responses: 0 granted, 1 refused by the person, 2 failed; with 0, `autostart`
 *     is what the desktop granted (a desktop may grant running in the background alone);
 *   org.zorvi.test.BackgroundControl.Requests() -> (u count, a{sv} last)
 *     how many requests came, and the last one's options.
 *
 *   background_portal
 *
 * Prints "portal ready" once it owns its name; runs until killed.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char introspection[] =
    "<node>"
    " <interface name='org.freedesktop.portal.Background'>"
    "  <method name='RequestBackground'><arg type='s' name='parent_window' direction='in'/>"
    "   <arg type='a{sv}' name='options' direction='in'/>"
    "   <arg type='o' name='handle' direction='out'/></method>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    " <interface name='org.zorvi.test.BackgroundControl'>"
    "  <method name='SetAnswer'><arg type='u' name='response' direction='in'/>"
    "   <arg type='b' name='autostart' direction='in'/></method>"
    "  <method name='Requests'><arg type='u' name='count' direction='out'/>"
    "   <arg type='a{sv}' name='last' direction='out'/></method>"
    " </interface>"
    "</node>";

static const char* const path = "/org/freedesktop/portal/desktop";
static guint32 answer_response;
static gboolean answer_autostart = TRUE;
static guint32 request_count;
static GVariant* last_request;

struct Response {
  GDBusConnection* bus;
  char* sender;
  char* handle;
  gboolean asked_autostart;
};

/* After the method's reply, as the portal answers once the person has. */
static gboolean send_response(gpointer data) {
  struct Response* response = data;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (answer_response == 0) {
    g_variant_builder_add(&results, "{sv}", "background", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&results, "{sv}", "autostart",
                          g_variant_new_boolean(response->asked_autostart && answer_autostart));
  }
  GError* error = NULL;
  if (!g_dbus_connection_emit_signal(
          response->bus, response->sender, response->handle, "org.freedesktop.portal.Request",
          "Response", g_variant_new("(ua{sv})", answer_response, &results), &error)) {
    fprintf(stderr, "background_portal: %s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(response->bus);
  g_free(response->sender);
  g_free(response->handle);
  g_free(response);
  return G_SOURCE_REMOVE;
}

static void on_call(GDBusConnection* bus, const char* sender, const char* object_path,
                    const char* interface, const char* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  (void)object_path;
  (void)interface;
  (void)data;
  if (strcmp(method, "SetAnswer") == 0) {
    g_variant_get(parameters, "(ub)", &answer_response, &answer_autostart);
    g_dbus_method_invocation_return_value(invocation, NULL);
    return;
  }
  if (strcmp(method, "Requests") == 0) {
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new(
            "(u@a{sv})", request_count,
            last_request ? last_request : g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0)));
    return;
  }
  /* RequestBackground */
  GVariant* options = g_variant_get_child_value(parameters, 1);
  ++request_count;
  if (last_request)
    g_variant_unref(last_request);
  last_request = g_variant_ref(options);
  const char* token = "t";
  g_variant_lookup(options, "handle_token", "&s", &token);
  gboolean autostart = FALSE;
  g_variant_lookup(options, "autostart", "b", &autostart);
  char* caller = g_strdup(sender + 1);
  for (char* c = caller; *c; ++c) {
    if (*c == '.')
      *c = '_';
  }
  char* handle = g_strdup_printf("%s/request/%s/%s", path, caller, token);
  g_free(caller);
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle));
  struct Response* response = g_new0(struct Response, 1);
  response->bus = g_object_ref(bus);
  response->sender = g_strdup(sender);
  response->handle = handle;
  response->asked_autostart = autostart;
  g_idle_add(send_response, response);
}

static GVariant* on_get(GDBusConnection* bus, const char* sender, const char* object_path,
                        const char* interface, const char* property, GError** error,
                        gpointer data) {
  (void)bus;
  (void)sender;
  (void)object_path;
  (void)interface;
  (void)property;
  (void)error;
  (void)data;
  return g_variant_new_uint32(2);
}

static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};

static void on_bus(GDBusConnection* bus, const char* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* node = data;
  for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface) {
    GError* error = NULL;
    if (!g_dbus_connection_register_object(bus, path, *interface, &vtable, NULL, NULL, &error)) {
      fprintf(stderr, "background_portal: %s\n", error->message);
      exit(1);
    }
  }
}

static void on_name(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)name;
  (void)data;
  printf("portal ready\n");
  fflush(stdout);
}

static void on_name_lost(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)data;
  fprintf(stderr, "background_portal: cannot own %s\n", name);
  exit(1);
}

int main(int argc, char** argv) {
  (void)argv;
  if (argc != 1) {
    fprintf(stderr, "usage: background_portal\n");
    return 2;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_name_lost, node, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
