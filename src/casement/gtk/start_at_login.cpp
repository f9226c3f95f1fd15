/*
 * Turns start at login on or off and reports whether it is on, by one of two routes chosen by
 * whether the app is sandboxed. Outside a sandbox, an autostart entry is written or removed and
 * the callback runs before the setter returns. Inside one, a heap-allocated request goes to the
 * desktop portal over D-Bus; it lives until the portal's signal or a failed call ends it, and a
 * granted answer is stored in the settings, from which the state is later read.
 */
#include "casement/gtk/start_at_login.hpp"

#include <gio/gio.h>

#include <exception>
#include <utility>

#include "casement/gtk/glib_ref.hpp"
#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

// Resolves the link that Linux keeps to the running program, so the result does not depend on how
// the program was started or on PATH.
std::expected<std::filesystem::path, Error> own_executable() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(Error{ErrorKind::Platform, "the program's path is unknown"});
  return executable;
}

// One RequestBackground call of the portal, until its Response signal.
struct PortalRequest {
  // Held so that the subscription can still be cancelled when the request ends.
  GRef<GDBusConnection> bus;
  guint subscription = 0;
  bool enabled = false;
  std::function<BackgroundSettings&()> settings;
  std::function<void(std::expected<void, Error>)> done;
};

// Ends a request: takes ownership of it, cancels the subscription, then reports. `request` must
// not be used after this call. An exception from `done` stops here, because the callers are run by
// GLib's C code.
void finish(PortalRequest* request, std::expected<void, Error> result) {
  std::unique_ptr<PortalRequest> owned(request);
  if (owned->subscription)
    g_dbus_connection_signal_unsubscribe(owned->bus.get(), owned->subscription);
  try {
    owned->done(std::move(result));
  } catch (const std::exception& failure) {
    zorvi::log::line("[casement] start-at-login callback failed: ", failure.what());
  }
}

void on_portal_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer data) {
  auto* request = static_cast<PortalRequest*>(data);
  // Starts as "anything else", which counts as a refusal.
  guint32 response = 2;
  g_autoptr(GVariant) results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  // Stays FALSE when the portal leaves the key out: a request to turn on is then refused, while
  // one to turn off still succeeds.
  gboolean autostart = FALSE;
  if (results)
    g_variant_lookup(results, "autostart", "b", &autostart);
  // 0: the desktop did it; 1: the person said no; 2: anything else.
  if (response != 0 || (autostart != FALSE) != request->enabled) {
    zorvi::log::line("[casement] the Background portal did not turn start at login ",
                     request->enabled ? "on" : "off", " (response ", std::to_string(response), ")");
    finish(request, std::unexpected(Error{ErrorKind::Refused, "the desktop refused"}));
    return;
  }
  // A failure to save is only logged: the desktop has already made the change, so the caller is
  // still told of success.
  if (auto saved = request->settings().remember_start_at_login(request->enabled); !saved)
    zorvi::log::line("[casement] start at login is not remembered: ", saved.error().message);
  zorvi::log::line("[casement] start at login ", request->enabled ? "on" : "off",
                   " through the Background portal");
  finish(request, {});
}

void request_through_portal(bool enabled, std::function<BackgroundSettings&()> settings,
                            std::function<void(std::expected<void, Error>)> done) {
  g_autoptr(GError) error = nullptr;
  auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    done(std::unexpected(Error{ErrorKind::Platform, error ? error->message : "no session bus"}));
    return;
  }
  // Settled before the request is allocated, so that the early returns have nothing to free.
  auto executable = own_executable();
  if (!executable) {
    done(std::unexpected(executable.error()));
    return;
  }
  // The request's object path is known before the call, so the answer cannot be missed:
  // /org/freedesktop/portal/desktop/request/SENDER/TOKEN, the sender without ':' and with '_'
  // for '.'.
  static guint next_token = 0;
  // The counter gives each request of this process its own token, and so its own object path; the
  // first is `casement1`.
  const std::string token = "casement" + std::to_string(++next_token);
  std::string sender = g_dbus_connection_get_unique_name(bus.get());
  // A unique name such as `:1.42` loses its colon here and becomes `1_42` below, so the path ends
  // in `1_42/casement1`.
  sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.')
      c = '_';
  }
  const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  // Travels through the C callbacks as a bare pointer, and `finish` takes it back into ownership.
  auto* request = new PortalRequest{bus, 0, enabled, std::move(settings), std::move(done)};
  // Subscribed before the call is made: the portal could otherwise answer before anyone listens.
  request->subscription = g_dbus_connection_signal_subscribe(
      bus.get(), "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
      path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_portal_response, request,
      nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "reason",
                        g_variant_new_string("Start in the background when you log in"));
  g_variant_builder_add(&options, "{sv}", "autostart", g_variant_new_boolean(enabled));
  // The portal gets the program and its arguments as separate strings, so a path with spaces needs
  // no quoting. The null ends the array, as the -1 below requires.
  const char* commandline[] = {executable->c_str(), start_hidden_option.data(), nullptr};
  g_variant_builder_add(&options, "{sv}", "commandline", g_variant_new_strv(commandline, -1));
  // The desktop is to run the command line above and not activate the app over D-Bus.
  g_variant_builder_add(&options, "{sv}", "dbus-activatable", g_variant_new_boolean(FALSE));
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Background", "RequestBackground",
      g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) handle =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // `data` is used only on failure. After a successful reply the Response signal may already
        // have ended the request and freed it.
        if (!handle) {
          zorvi::log::line("[casement] the Background portal did not answer: ",
                           zorvi::log::escaped(error->message));
          finish(static_cast<PortalRequest*>(data),
                 std::unexpected(Error{ErrorKind::Platform, error->message}));
        }
        // Otherwise the Response signal finishes it.
      },
      request);
}

}  // namespace

bool in_flatpak_sandbox() {
  return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

StartAtLogin::StartAtLogin(Place place, std::function<BackgroundSettings&()> settings)
    : m_place(std::move(place)), m_settings(std::move(settings)) {}

std::expected<bool, Error> StartAtLogin::enabled() {
  // The portal keeps no state that could be read back: what it last granted is remembered.
  if (m_place.sandboxed)
    return m_settings().start_at_login();
  return autostart_entry_enabled(autostart_entry_path(m_place.config_home, m_place.identifier));
}

void StartAtLogin::set(bool enabled, std::function<void(std::expected<void, Error>)> done) {
  if (m_place.sandboxed) {
    // `m_settings` is copied, not moved, because later calls need it too.
    request_through_portal(enabled, m_settings, std::move(done));
    return;
  }
  const auto file = autostart_entry_path(m_place.config_home, m_place.identifier);
  std::expected<void, Error> changed;
  if (enabled) {
    auto executable = own_executable();
    // The entry names the program that is running now, so it has to be written again if the
    // program moves.
    changed = executable ? write_autostart_entry(file, {.name = m_place.product_name,
                                                        .identifier = m_place.identifier,
                                                        .executable = *executable})
                         : std::unexpected(executable.error());
  } else {
    changed = remove_autostart_entry(file);
  }
  if (changed) {
    zorvi::log::line("[casement] start at login ",
                     enabled ? "on: " : "off: ", zorvi::log::escaped(file.string()));
  } else {
    zorvi::log::line("[casement] start at login was not changed: ", changed.error().message);
  }
  done(std::move(changed));
}

}  // namespace casement::gtk
