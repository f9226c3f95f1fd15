/*
 * Carries a page's notifications, badge and permission requests between the application core and
 * the desktop, through GIO, GTK and WebKit. Showing a notification packs its window label,
 * document and id as JSON into the target of an application action; a click hands that text back,
 * and it is parsed to find the window, bring it forward and pass the click to the page. Permission
 * requests take another path: a signal handler on each attached view sorts them by kind and leaves
 * the decision to the backend, which answers through a callback.
 */
#include "casement/gtk/presence.hpp"

#include <exception>
#include <optional>

#include "casement/core/page_scripts.hpp"
#include "casement/gtk/glib_ref.hpp"
#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

// The action is registered under this bare name, but a notification has to address it with the
// application prefix, as `app.casement-notification`.
constexpr const char* clicked_action = "casement-notification";
// Key under which a window keeps the title it had before its first badge.
constexpr const char* title_key = "casement-title";

// Data for one view's permission handler. The signal connection owns it and deletes it when it
// goes; `app` is only borrowed.
struct ViewOwner {
  BackendBase* app;
  std::string window_label;
};

// Empty for a kind of request not listed here, which the caller then leaves to WebKit.
std::optional<PagePermission> page_permission(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Screen capture arrives as a user media request too, so it is tested first and cannot be
    // reported as a camera.
    if (webkit_user_media_permission_is_for_display_device(media))
      return PagePermission::Screen;
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    if (video && audio)
      return PagePermission::CameraAndMicrophone;
    return video ? PagePermission::Camera : PagePermission::Microphone;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
    return PagePermission::Geolocation;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    return PagePermission::Clipboard;
  return std::nullopt;
}

// TRUE tells WebKit that the request is taken care of, so a path that returns it must allow or
// deny the request, at once or through the callback.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  auto& owner = *static_cast<ViewOwner*>(data);
  try {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      zorvi::log::line(
          "[casement] notification permission refused for a page or frame without the "
          "page script");
      webkit_permission_request_deny(request);
      return TRUE;
    }
    auto permission = page_permission(request);
    if (!permission)
      return FALSE;  // WebKit's own answer
    const char* uri = webkit_web_view_get_uri(view);
    // The reference keeps the request alive until the callback has answered, which may be after
    // this handler has returned.
    auto pending = GRef<WebKitPermissionRequest>::ref(request);
    owner.app->decide_page_permission(owner.window_label, uri ? uri : "", *permission,
                                      [pending = std::move(pending)](bool allowed) {
                                        if (allowed)
                                          webkit_permission_request_allow(pending.get());
                                        else
                                          webkit_permission_request_deny(pending.get());
                                      });
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] permission request failed: ", error.what());
    // A failure counts as a refusal, so that the page is not left waiting. The exception is caught
    // here because it must not unwind through GLib's C frames.
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_webkit_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
  webkit_notification_close(notification);
  // TRUE stops WebKit from going on to show the notification itself.
  return TRUE;
}

// Collects the origins whose answer is `wanted` in a new list, which the caller must free together
// with its elements. An empty result is a null pointer, which is GLib's empty list.
GList* origin_list(const std::map<std::string, PermissionAnswer>& answers,
                   PermissionAnswer wanted) {
  GList* list = nullptr;
  for (const auto& [origin, answer] : answers) {
    if (answer != wanted)
      continue;
    if (auto* parsed = webkit_security_origin_new_for_uri(origin.c_str()))
      list = g_list_prepend(list, parsed);
  }
  return list;
}

// Development builds only (they alone have the web inspector), for tests of camera,
// microphone and screen requests on machines without those devices: ZORVI_DEV_MOCK_CAPTURE=1
// puts WebKit's mock capture devices in their place.
bool mock_capture_devices(const BackendBase& app) {
  const char* mock = g_getenv("ZORVI_DEV_MOCK_CAPTURE");
  return app.spec().config.developer_tools && mock && std::string_view(mock) == "1";
}

}  // namespace

DesktopPresence::DesktopPresence(GApplication* application, std::string identifier,
                                 std::string app_origin, FindWindow find_window)
    : m_application(application),
      m_identifier(std::move(identifier)),
      m_app_origin(std::move(app_origin)),
      m_find_window(std::move(find_window)) {
  auto action =
      GRef<GSimpleAction>::adopt(g_simple_action_new(clicked_action, G_VARIANT_TYPE_STRING));
  // The handler receives a bare `this`, which is why the destructor has to disconnect it.
  g_signal_connect(action.get(), "activate", G_CALLBACK(on_clicked), this);
  // The map takes its own reference, so the action outlives the local one.
  g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(action.get()));
}

DesktopPresence::~DesktopPresence() {
  // The lookup is by name, so it has to come before the removal. Removing alone would not be
  // enough: another holder of the action could keep it alive, with a handler that points to a
  // destroyed object.
  if (auto* action = g_action_map_lookup_action(G_ACTION_MAP(m_application), clicked_action))
    g_signal_handlers_disconnect_by_data(action, this);
  g_action_map_remove_action(G_ACTION_MAP(m_application), clicked_action);
}

void DesktopPresence::show(const PageNotification& notification) {
  auto shown = GRef<GNotification>::adopt(g_notification_new(notification.title.c_str()));
  if (!notification.body.empty())
    g_notification_set_body(shown.get(), notification.body.c_str());
  // The icon is looked up in the icon theme under the application's identifier.
  auto icon = GRef<GIcon>::adopt(g_themed_icon_new(m_identifier.c_str()));
  g_notification_set_icon(shown.get(), icon.get());
  // Whatever a click needs must travel in this payload, since the process that handles the click
  // may not be the one that sent the notification. `clicked` reads the same three keys.
  const Json payload = {{"window", notification.window_label},
                        {"document", notification.document},
                        {"id", notification.id}};
  // With `replace`, invalid UTF-8 in the window label or document becomes U+FFFD; the library's
  // default is to throw, and the notification would not be sent.
  g_notification_set_default_action_and_target(
      shown.get(), (std::string("app.") + clicked_action).c_str(), "s",
      payload.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  // Sending again under the same desktop id replaces the earlier notification, and `withdraw`
  // needs that same id to find it.
  g_application_send_notification(m_application, notification.desktop_id().c_str(), shown.get());
}

void DesktopPresence::withdraw(const PageNotification& notification) {
  g_application_withdraw_notification(m_application, notification.desktop_id().c_str());
}

void DesktopPresence::on_clicked(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto& self = *static_cast<DesktopPresence*>(data);
  // `clicked` can throw, for instance when `id` in the payload is a string instead of a number,
  // and GLib's C code must not see the exception.
  try {
    self.clicked(parameter ? g_variant_get_string(parameter, nullptr) : "");
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] notification click failed: ", error.what());
  }
}

void DesktopPresence::clicked(const std::string& text) {
  // The `false` turns parse exceptions off: malformed text gives a discarded value, which is no
  // object, and the click is dropped.
  auto payload = Json::parse(text, nullptr, false);
  if (!payload.is_object() || !payload.contains("window") || !payload["window"].is_string())
    return;
  const std::string label = payload["window"].get<std::string>();
  auto window = m_find_window(label);
  if (!window) {
    // The desktop started the shell for the click (its notification outlived the process), or
    // the window has closed: the click opens the application as a launcher would.
    zorvi::log::line("[casement] notification clicked; window `", zorvi::log::escaped(label),
                     "` is gone, activating the application");
    g_application_activate(m_application);
    return;
  }
  (void)window->show();
  (void)window->set_focus();
  zorvi::log::line("[casement] notification clicked; window `", zorvi::log::escaped(label),
                   "` presented");
  // The page script hands it to the notification of that document, if it is still there.
  (void)window->eval(
      page::event_delivery_script(m_app_origin, notification_clicked_event,
                                  Json{{"document", payload.value("document", std::string())},
                                       {"id", payload.value("id", std::uint64_t{0})}}));
}

void DesktopPresence::set_badge(GtkWindow* window, Badge badge) {
  if (window) {
    // The title is saved only at the first badge. Later badges start from the saved text and not
    // from the title on show, which may already carry a count, so counts do not pile up.
    if (!g_object_get_data(G_OBJECT(window), title_key)) {
      const char* title = gtk_window_get_title(window);
      g_object_set_data_full(G_OBJECT(window), title_key, g_strdup(title ? title : ""), g_free);
    }
    const char* title = static_cast<const char*>(g_object_get_data(G_OBJECT(window), title_key));
    gtk_window_set_title(window, badge.title(title).c_str());
  }
  GDBusConnection* bus = g_application_get_dbus_connection(m_application);
  // Without a session bus the window's title has still been updated; only the launcher signal is
  // skipped.
  if (!bus)
    return;
  const std::string app_uri = "application://" + m_identifier + ".desktop";
  // Lives on the stack and is used up by the `g_variant_new` below, so it needs no clearing of its
  // own.
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(static_cast<gint64>(badge.count)));
  // A Count badge of 3 sends count 3, count-visible true and urgent false; a Flag sends urgent
  // true with the count hidden. For another kind both are false, which clears the launcher's mark.
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(badge.kind == Badge::Kind::Count));
  g_variant_builder_add(&properties, "{sv}", "urgent",
                        g_variant_new_boolean(badge.kind == Badge::Kind::Flag));
  // The last part of the path is a decimal hash of the application's URI, so one application keeps
  // the same path from call to call.
  const std::string path =
      "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri.c_str()));
  g_autoptr(GError) error = nullptr;
  // No destination is named, so the signal is broadcast to whichever docks listen.
  if (!g_dbus_connection_emit_signal(
          bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
          g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error)) {
    zorvi::log::line("[casement] the launcher badge was not sent: ", error->message);
  }
}

void DesktopPresence::tell_webkit(const std::map<std::string, PermissionAnswer>& answers) {
  // An origin with neither of these two answers goes into neither list.
  GList* allowed = origin_list(answers, PermissionAnswer::Granted);
  GList* denied = origin_list(answers, PermissionAnswer::Denied);
  webkit_web_context_initialize_notification_permissions(webkit_web_context_get_default(), allowed,
                                                         denied);
  // The lists remain ours after the call: this frees the links and drops the reference to each
  // origin.
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
  g_list_free_full(denied, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

void DesktopPresence::attach(WebKitWebView* view, BackendBase& app, std::string window_label) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, mock_capture_devices(app));
  // The destroy callback ties the `ViewOwner` to the connection, so it is deleted when the handler
  // is disconnected or the view goes away.
  g_signal_connect_data(
      view, "permission-request", G_CALLBACK(on_permission_request),
      new ViewOwner{&app, std::move(window_label)},
      +[](gpointer data, GClosure*) { delete static_cast<ViewOwner*>(data); },
      static_cast<GConnectFlags>(0));
  g_signal_connect(view, "show-notification", G_CALLBACK(on_webkit_notification), nullptr);
}

}  // namespace casement::gtk
