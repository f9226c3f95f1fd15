/* A settings portal for a test's own session bus: org.freedesktop.portal.Desktop with the
 * org.freedesktop.portal.Settings interface (Read, ReadOne, ReadAll and the SettingChanged
 * signal), serving one setting, org.freedesktop.appearance color-scheme. The test changes the
 * value through a second interface of the same object:
 *
 *   gdbus call --session --dest org.freedesktop.portal.Desktop \
 *     --object-path /org/freedesktop/portal/desktop \
 *     --method org.zorvi.test.PortalControl.SetColorScheme 1
 *
 * which stores it and emits SettingChanged, as a desktop's portal does when the user switches.
 *
 *   settings_portal INITIAL-VALUE [--first-version]
 *
 * With --first-version it answers as the portal's first version did: no ReadOne, and Read's
 * value wrapped in a second variant.
 * Prints "portal ready" once it owns its name; runs until killed.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* GDBus checks incoming calls against this description before on_call runs, so the handler sees
   only declared methods with the declared argument types and can unpack them unchecked. Adding a
   method means declaring it here and branching on its name in on_call. */
static const char introspection[] =
    "<node>"
    " <interface name='org.freedesktop.portal.Settings'>"
    "  <method name='ReadAll'><arg type='as' name='namespaces' direction='in'/>"
    "   <arg type='a{sa{sv}}' name='value' direction='out'/></method>"
    "  <method name='Read'><arg type='s' name='namespace' direction='in'/>"
    "   <arg type='s' name='key' direction='in'/>"
    "   <arg type='v' name='value' direction='out'/></method>"
    "  <method name='ReadOne'><arg type='s' name='namespace' direction='in'/>"
    "   <arg type='s' name='key' direction='in'/>"
    "   <arg type='v' name='value' direction='out'/></method>"
    "  <signal name='SettingChanged'><arg type='s' name='namespace'/>"
    "   <arg type='s' name='key'/><arg type='v' name='value'/></signal>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    " <interface name='org.zorvi.test.PortalControl'>"
    "  <method name='SetColorScheme'><arg type='u' name='value' direction='in'/></method>"
    " </interface>"
    "</node>";

static const char* const path = "/org/freedesktop/portal/desktop";
/* Shared by the handlers, main's start value and SetColorScheme. They all run on the main loop's
   thread once the loop starts, so no lock is needed. */
static guint32 color_scheme;
static gboolean first_version;

static gboolean is_color_scheme(const char* name_space, const char* key) {
  return strcmp(name_space, "org.freedesktop.appearance") == 0 && strcmp(key, "color-scheme") == 0;
}

/* Both interfaces share this handler. It chooses by method name alone, which works because no name
   occurs in both. Every branch must answer the invocation exactly once and then return, since
   answering gives up the reference to it. */
static void on_call(GDBusConnection* bus, const char* sender, const char* object_path,
                    const char* interface, const char* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  (void)sender;
  (void)object_path;
  (void)interface;
  (void)data;
  if (strcmp(method, "SetColorScheme") == 0) {
    g_variant_get(parameters, "(u)", &color_scheme);
    printf("color-scheme %u\n", color_scheme);
    fflush(stdout);
    /* The signal goes out before the reply on the same connection, so a SetColorScheme caller that
       has its reply knows the change was already announced. The NULL destination broadcasts it to
       every subscriber. */
    g_dbus_connection_emit_signal(bus, NULL, path, "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(color_scheme)),
                                  NULL);
    /* NULL stands for the empty tuple, as the method declares no result. */
    g_dbus_method_invocation_return_value(invocation, NULL);
    return;
  }
  if (strcmp(method, "ReadAll") == 0) {
    GVariantBuilder all, appearance;
    g_variant_builder_init(&appearance, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&appearance, "{sv}", "color-scheme", g_variant_new_uint32(color_scheme));
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    /* Adding a builder through its pointer ends and clears it, so neither builder needs freeing
       here or after the reply is built. */
    g_variant_builder_add(&all, "{sa{sv}}", "org.freedesktop.appearance", &appearance);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
    return;
  }
  /* The introspection data declares ReadOne in both modes, so GDBus lets the call through and the
     refusal has to come from here, with the error a really absent method would give. */
  if (first_version && strcmp(method, "ReadOne") == 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method ReadOne");
    return;
  }
  const char* name_space = NULL;
  const char* key = NULL;
  /* Only Read and ReadOne get this far, and both take two strings. The & form borrows them from
     parameters, so they must not be freed. */
  g_variant_get(parameters, "(&s&s)", &name_space, &key);
  if (!is_color_scheme(name_space, key)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(color_scheme);
  /* Read wraps the value in a second variant, as the first version did. */
  if (strcmp(method, "Read") == 0)
    value = g_variant_new_variant(value);
  /* The "(v)" adds one variant layer of its own. With the value 1, ReadOne answers (<uint32 1>,)
     and Read answers (<<uint32 1>>,), in either mode. */
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

/* The property name can be ignored because version is the only property declared. */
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
  return g_variant_new_uint32(first_version ? 1 : 2);
}

static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};

/* Runs once the connection exists but before the name is requested, so a client that waits for the
   name finds both interfaces registered. */
static void on_bus(GDBusConnection* bus, const char* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* node = data;
  for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface) {
    GError* error = NULL;
    if (!g_dbus_connection_register_object(bus, path, *interface, &vtable, NULL, NULL, &error)) {
      fprintf(stderr, "settings_portal: %s\n", error->message);
      exit(1);
    }
  }
}

static void on_name(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)name;
  (void)data;
  printf("portal ready\n");
  /* Stdout is block buffered when it is a pipe, so without the flush a test waiting for this line
     would not see it. */
  fflush(stdout);
}

/* Called when the bus cannot be reached as well as when another process owns the name. */
static void on_name_lost(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)data;
  fprintf(stderr, "settings_portal: cannot own %s\n", name);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--first-version") != 0)) {
    fprintf(stderr, "usage: settings_portal INITIAL-VALUE [--first-version]\n");
    return 2;
  }
  first_version = argc == 3;
  color_scheme = (guint32)strtoul(argv[1], NULL, 10);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_name_lost, node, NULL);
  /* Nothing quits this loop; the process ends by a signal or by an exit(1) in a callback. */
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
