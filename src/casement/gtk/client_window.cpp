#include "casement/gtk/client_window.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "casement/core/download_target.hpp"
#include "casement/gtk/dialog_buttons.hpp"
#include "foundation/log.hpp"
#include "foundation/text.hpp"

namespace casement::gtk {

namespace {

// How often the hang watch looks while it watches: a probe is sent, the prompt shown or
// closed. Once a second is well inside the five seconds of patience.
constexpr guint hang_tick_ms = 1000;
// The probe asks whether an editing command could run: the web process's main thread answers
// it between the page's own tasks, out of the page's reach (asking about Select All fires no
// page event and asks nothing back of this process), and the answer is a plain boolean. A
// script probe's answer would be a JavaScript value in this process, whose allocations keep
// JavaScriptCore's memory scavenger thread waking.
constexpr const char* probe_command = WEBKIT_EDITING_COMMAND_SELECT_ALL;

std::chrono::microseconds monotonic_now() {
  return std::chrono::microseconds(g_get_monotonic_time());
}

// A button label with its first letter as the keyboard mnemonic (Alt+letter).
std::string with_mnemonic(std::string_view label) {
  std::string out = "_";
  for (char c : label) {
    out += c;
    if (c == '_')
      out += '_';
  }
  return out;
}

constexpr std::array<double, 13> zoom_levels = {0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5, 1.75, 2.0, 3.0, 5.0};

LoadFailure failure_kind(const GError* error) {
  const bool online = g_network_monitor_get_network_available(g_network_monitor_get_default());
  if (error->domain == G_TLS_ERROR)
    return LoadFailure::Tls;
  if (error->domain == G_RESOLVER_ERROR)
    return online ? LoadFailure::HostNotFound : LoadFailure::Offline;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return LoadFailure::Refused;
      case G_IO_ERROR_TIMED_OUT:
        return LoadFailure::TimedOut;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return LoadFailure::Offline;
      case G_IO_ERROR_HOST_NOT_FOUND:
        return online ? LoadFailure::HostNotFound : LoadFailure::Offline;
      case G_IO_ERROR_CANCELLED:
        // Says nothing about the network.
        return LoadFailure::Other;
      default:
        break;
    }
  }
  return online ? LoadFailure::Other : LoadFailure::Offline;
}

// Failures that are not failures of the page: a load replaced by another, a response turned
// into a download.
bool is_interruption(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_MEDIA_ERROR, WEBKIT_MEDIA_ERROR_WILL_HANDLE_LOAD);
}

}  // namespace

ClientWindow::ClientWindow(Owner owner, GtkWindow* window, WebKitWebView* view,
                           std::filesystem::path state_file, std::string home_url,
                           ClientTexts texts)
    : m_owner(std::move(owner)),
      m_window(window),
      m_view_ref(GRef<WebKitWebView>::ref(view)),
      m_view(view),
      m_state_file(std::move(state_file)),
      m_home_url(std::move(home_url)),
      m_texts(std::move(texts)) {
  // A plain bar shown at once rather than a GtkSearchBar: its sliding reveal takes the focus
  // again when it ends and selects what was typed meanwhile, so a quick typist lost letters.
  m_find_entry = gtk_search_entry_new();
  gtk_editable_set_width_chars(GTK_EDITABLE(m_find_entry), 32);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_widget_set_tooltip_text(close, "Close");
  gtk_widget_set_focus_on_click(close, FALSE);
  // An icon and a bare entry say nothing to a screen reader: both are named.
  gtk_accessible_update_property(GTK_ACCESSIBLE(close), GTK_ACCESSIBLE_PROPERTY_LABEL, "Close", -1);
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_find_entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Find in page", -1);
  m_find_bar =
      GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_HORIZONTAL, "spacing", 6,
                              "accessible-role", GTK_ACCESSIBLE_ROLE_SEARCH, nullptr));
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_find_bar), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Find in page", -1);
  gtk_widget_add_css_class(m_find_bar, "toolbar");
  gtk_box_append(GTK_BOX(m_find_bar), m_find_entry);
  gtk_box_append(GTK_BOX(m_find_bar), close);
  gtk_widget_set_visible(m_find_bar, FALSE);
  g_signal_connect_swapped(close, "clicked",
                           G_CALLBACK(+[](ClientWindow* self) { self->close_find(); }), this);
  m_content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(m_content), m_find_bar);
  gtk_widget_set_vexpand(GTK_WIDGET(m_view), TRUE);
  gtk_widget_set_hexpand(GTK_WIDGET(m_view), TRUE);
  m_own_page = std::make_unique<OwnPageView>([this] { reload(); });
  m_stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(m_stack), GTK_WIDGET(m_view), "view");
  gtk_stack_add_named(GTK_STACK(m_stack), m_own_page->widget(), "own-page");
  gtk_stack_set_visible_child(GTK_STACK(m_stack), GTK_WIDGET(m_view));
  gtk_widget_set_visible(m_own_page->widget(), FALSE);
  gtk_box_append(GTK_BOX(m_content), m_stack);

  auto* find = webkit_web_view_get_find_controller(m_view);
  auto search = [](GtkSearchEntry* entry, gpointer controller) {
    const char* text = gtk_editable_get_text(GTK_EDITABLE(entry));
    if (!text || !*text) {
      webkit_find_controller_search_finish(WEBKIT_FIND_CONTROLLER(controller));
      return;
    }
    webkit_find_controller_search(
        WEBKIT_FIND_CONTROLLER(controller), text,
        WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND, G_MAXUINT);
  };
  g_signal_connect(m_find_entry, "search-changed", G_CALLBACK(+search), find);
  g_signal_connect_swapped(m_find_entry, "activate", G_CALLBACK(webkit_find_controller_search_next),
                           find);
  g_signal_connect_swapped(m_find_entry, "next-match",
                           G_CALLBACK(webkit_find_controller_search_next), find);
  g_signal_connect_swapped(m_find_entry, "previous-match",
                           G_CALLBACK(webkit_find_controller_search_previous), find);
  g_signal_connect_swapped(m_find_entry, "stop-search",
                           G_CALLBACK(+[](ClientWindow* self) { self->close_find(); }), this);

  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);
  g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(m_view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed),
                   this);
  g_signal_connect(m_view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  m_probes = GRef<GCancellable>::adopt(g_cancellable_new());
  // The person's input may set the page working; seen before the view takes it.
  GtkEventController* input = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
  g_signal_connect(input, "event", G_CALLBACK(on_input), this);
  gtk_widget_add_controller(GTK_WIDGET(m_window), input);
  watch_page();
  m_network_handler = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                       G_CALLBACK(on_network_changed), this);
  add_shortcuts();
}

ClientWindow::~ClientWindow() {
  cancel_retry();
  if (m_hang_tick)
    g_source_destroy(m_hang_tick.get());
  g_cancellable_cancel(m_probes.get());
  close_hang_prompt();
  if (m_network_handler)
    g_signal_handler_disconnect(g_network_monitor_get_default(), m_network_handler);
  if (m_view)
    g_signal_handlers_disconnect_by_data(m_view, this);
}

void ClientWindow::restore_state(int default_width, int default_height) {
  int width = default_width;
  int height = default_height;
  if (!m_state_file.empty()) {
    if (auto loaded = load_window_state(m_state_file)) {
      m_state = *loaded;
      width = m_state.width;
      height = m_state.height;
    } else if (std::error_code error; std::filesystem::exists(m_state_file, error)) {
      zorvi::log::line("[casement] ignoring the window state file ", m_state_file.string(), ": ",
                       zorvi::log::escaped(loaded.error().message));
    }
  }
  gtk_window_set_default_size(m_window, width, height);
  if (m_state.maximized)
    gtk_window_maximize(m_window);
  webkit_web_view_set_zoom_level(m_view, m_state.zoom);
}

void ClientWindow::save_state() {
  if (m_state_file.empty())
    return;
  WindowState state = m_state;
  // GTK keeps the size the window has when not maximised in its default size.
  gtk_window_get_default_size(m_window, &state.width, &state.height);
  state.width = std::clamp(state.width, min_remembered_size, max_remembered_size);
  state.height = std::clamp(state.height, min_remembered_size, max_remembered_size);
  state.maximized = gtk_window_is_maximized(m_window);
  if (auto saved = save_window_state(m_state_file, state); !saved)
    zorvi::log::line("[casement] cannot save the window state: ", saved.error().message);
}

bool ClientWindow::decide_response(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision))
    return false;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const guint status = webkit_uri_response_get_status_code(response);
  const char* uri = webkit_uri_response_get_uri(response);
  if (status >= 500 && status < 600) {
    m_refused_response =
        LoadFailurePage{LoadFailure::ServerError, uri ? uri : "", static_cast<int>(status)};
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
  }
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  bool attachment = headers &&
                    soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                    disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  if (attachment || !webkit_response_policy_decision_is_mime_type_supported(decision)) {
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    return true;
  }
  return false;
}

void ClientWindow::page_committed(const std::string& url) {
  // A new document: a probe sent to the old one may never be answered.
  m_hang.reset();
  close_hang_prompt();
  if (!zorvi::text::is_http_url(url))
    return;
  show_view();
  m_own_page_loading = nullptr;
  m_crashed_url.reset();
  m_last_page = url;
  if (m_failed_url) {
    if (m_last_failure)
      zorvi::log::line("[casement] ", zorvi::log::escaped(url_host(url)), " is reachable again");
    m_failed_url.reset();
    m_retry_url.reset();
    m_last_failure.reset();
  }
  m_attempt = 0;
  m_retried_cancelled = false;
  cancel_retry();
}

void ClientWindow::show_own_page(const OwnPage& page, const char* name) {
  m_own_page->set_page(page);
  GtkWidget* own = m_own_page->widget();
  if (gtk_stack_get_visible_child(GTK_STACK(m_stack)) != own) {
    GtkWidget* focus = gtk_window_get_focus(m_window);
    gtk_widget_set_visible(own, TRUE);
    gtk_stack_set_visible_child(GTK_STACK(m_stack), own);
    // Behind our page the view shows nothing; a screen reader's review should not find it.
    gtk_accessible_update_state(GTK_ACCESSIBLE(m_view), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    // A keyboard that was on the page, or nowhere, goes on to the button; one in the find bar
    // stays there.
    if (!focus || focus == GTK_WIDGET(m_view) || gtk_widget_is_ancestor(focus, GTK_WIDGET(m_view)))
      gtk_widget_grab_focus(m_own_page->button());
  }
  m_own_page_loading = name;
  webkit_web_view_load_html(m_view, "", "about:blank");
}

void ClientWindow::show_view() {
  GtkWidget* own = m_own_page->widget();
  if (gtk_stack_get_visible_child(GTK_STACK(m_stack)) != own)
    return;
  GtkWidget* focus = gtk_window_get_focus(m_window);
  const bool had_focus = focus && (focus == own || gtk_widget_is_ancestor(focus, own));
  gtk_stack_set_visible_child(GTK_STACK(m_stack), GTK_WIDGET(m_view));
  gtk_accessible_update_state(GTK_ACCESSIBLE(m_view), GTK_ACCESSIBLE_STATE_HIDDEN, FALSE, -1);
  // Out of the accessibility tree too, not only off screen.
  gtk_widget_set_visible(own, FALSE);
  if (had_focus)
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

std::optional<std::string> ClientWindow::retry_target(const std::string& url) {
  auto target = m_owner.retry_target(url);
  if (!target)
    zorvi::log::line("[casement] the failed load of ", zorvi::log::escaped(url_host(url)),
                     " is not one this window may show; the page stays");
  return target;
}

void ClientWindow::show_failure(LoadFailurePage failure) {
  if (failure.url.empty() || !zorvi::text::is_http_url(failure.url))
    failure.url = m_last_page.empty() ? m_home_url : m_last_page;
  // A page the window would have refused had it answered is neither shown as failed nor tried
  // again: its retry would otherwise pass for a load of the window's own.
  auto retry = retry_target(failure.url);
  if (!retry) {
    cancel_retry();
    m_failed_url.reset();
    m_retry_url.reset();
    m_last_failure.reset();
    return;
  }
  m_failed_url = failure.url;
  m_retry_url = std::move(retry);
  m_last_failure = failure.kind;
  ++m_attempt;
  show_own_page(load_failure_page(failure, m_texts), "error");
  zorvi::log::line("[casement] cannot load ", zorvi::log::escaped(url_host(failure.url)), ": ",
                   load_failure_reason(failure), " Trying again in ",
                   std::to_string(retry_delay(m_attempt).count()), " s.");
  schedule_retry();
}

void ClientWindow::schedule_retry() {
  cancel_retry();
  auto delay = retry_delay(m_attempt);
  m_retry = GRef<GSource>::adopt(g_timeout_source_new_seconds(static_cast<guint>(delay.count())));
  g_source_set_callback(m_retry.get(), on_retry, this, nullptr);
  g_source_attach(m_retry.get(), nullptr);
}

void ClientWindow::cancel_retry() {
  if (m_retry)
    g_source_destroy(m_retry.get());
  m_retry.reset();
}

void ClientWindow::retry_now() {
  cancel_retry();
  if (m_retry_url)
    m_owner.load_again(*m_retry_url);
}

gboolean ClientWindow::on_retry(gpointer data) {
  auto& self = *static_cast<ClientWindow*>(data);
  self.m_retry.reset();
  try {
    if (self.m_retry_url)
      self.m_owner.load_again(*self.m_retry_url);
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] retry failed: ", error.what());
  }
  return G_SOURCE_REMOVE;
}

void ClientWindow::on_network_changed(GNetworkMonitor* monitor, gboolean available, gpointer data) {
  auto& self = *static_cast<ClientWindow*>(data);
  if (!available || !self.m_failed_url ||
      g_network_monitor_get_connectivity(monitor) == G_NETWORK_CONNECTIVITY_LOCAL) {
    return;
  }
  // An attempt under way would be cancelled by a new one and report that as its failure.
  if (webkit_web_view_is_loading(self.m_view))
    return;
  zorvi::log::line("[casement] the network is back; trying again now");
  self.retry_now();
}

void ClientWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& self = *static_cast<ClientWindow*>(data);
  self.watch_page();
  if (event == WEBKIT_LOAD_FINISHED) {
    // A refused 5xx answer ends its load without a failure on some WebKit versions.
    if (auto refused = std::exchange(self.m_refused_response, std::nullopt)) {
      self.show_failure(std::move(*refused));
      return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    if (self.m_own_page_loading && g_strcmp0(uri, "about:blank") == 0)
      zorvi::log::line("[casement] the ", std::exchange(self.m_own_page_loading, nullptr),
                       " page is shown");
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED)
    return;
  const char* uri = webkit_web_view_get_uri(view);
  self.page_committed(uri ? uri : "");
}

gboolean ClientWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                      gpointer data) {
  auto& self = *static_cast<ClientWindow*>(data);
  try {
    if (auto refused = std::exchange(self.m_refused_response, std::nullopt)) {
      self.show_failure(std::move(*refused));
      return TRUE;
    }
    if (is_interruption(error))
      return FALSE;
    // Neither the page's failure nor the network's: a scheme WebKit does not load.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL)) {
      self.m_owner.cannot_show(uri ? uri : "");
      return TRUE;
    }
    zorvi::log::line("[casement] load failed: ", g_quark_to_string(error->domain), " ",
                     std::to_string(error->code), " ", zorvi::log::escaped(error->message));
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // A first load cancelled without a reason says nothing about the page or the network:
    // try it once more before showing anything.
    if (cancelled && !self.m_last_failure && !self.m_retried_cancelled && uri &&
        zorvi::text::is_http_url(uri)) {
      auto retry = self.retry_target(uri);
      if (!retry)
        return TRUE;
      self.m_retried_cancelled = true;
      zorvi::log::line("[casement] the load of ", zorvi::log::escaped(url_host(uri)),
                       " was cancelled; trying again");
      self.m_failed_url = uri;
      self.m_retry_url = std::move(retry);
      self.m_retry = GRef<GSource>::adopt(g_idle_source_new());
      g_source_set_callback(self.m_retry.get(), on_retry, &self, nullptr);
      g_source_attach(self.m_retry.get(), nullptr);
      return TRUE;
    }
    LoadFailure kind = failure_kind(error);
    // WebKit sometimes cancels a retry without a reason of its own (seen after a refused
    // certificate); such a retry failed for the reason the attempt before it did.
    if (cancelled && self.m_failed_url && self.m_last_failure &&
        url_host(*self.m_failed_url) == url_host(uri ? uri : "")) {
      kind = *self.m_last_failure;
    }
    self.show_failure({kind, uri ? uri : "", 0});
  } catch (const std::exception& failure) {
    zorvi::log::line("[casement] load failure handler failed: ", failure.what());
  }
  return TRUE;
}

gboolean ClientWindow::on_tls_failed(WebKitWebView*, char* uri, GTlsCertificate*,
                                     GTlsCertificateFlags errors, gpointer data) {
  auto& self = *static_cast<ClientWindow*>(data);
  try {
    zorvi::log::line("[casement] certificate refused (flags ",
                     std::to_string(static_cast<int>(errors)), ")");
    self.show_failure({LoadFailure::Tls, uri ? uri : "", 0});
  } catch (const std::exception& failure) {
    zorvi::log::line("[casement] TLS failure handler failed: ", failure.what());
  }
  // Handled: WebKit offers no way past the certificate either.
  return TRUE;
}

void ClientWindow::process_gone(WebKitWebProcessTerminationReason reason) {
  m_hang.reset();
  close_hang_prompt();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
    return;
  const auto response = m_crashes.stopped(std::chrono::microseconds(g_get_monotonic_time()));
  const std::optional<std::string> retry = m_retry_url;
  const std::string page = retry.value_or(m_last_page.empty() ? m_home_url : m_last_page);
  // From here the crash decides what the window shows: a pending retry of an earlier failure
  // (a load the crash broke off may have reported one) must not replace the crash page.
  cancel_retry();
  m_refused_response.reset();
  m_failed_url.reset();
  m_retry_url.reset();
  m_last_failure.reset();
  if (response == CrashResponse::ShowCrashPage) {
    zorvi::log::line("[casement] the web process stopped again; showing the crash page");
    m_crashed_url = page;
    show_own_page(crash_page(m_texts), "crash");
    return;
  }
  zorvi::log::line("[casement] the web process stopped; reloading the page");
  if (retry)
    m_owner.load_again(page);
  else
    webkit_web_view_load_uri(m_view, page.c_str());
}

void ClientWindow::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  static_cast<ClientWindow*>(data)->process_gone(reason);
}

void ClientWindow::reload() {
  if (m_failed_url) {
    retry_now();
    return;
  }
  if (m_crashed_url) {
    webkit_web_view_load_uri(m_view, m_crashed_url->c_str());
    return;
  }
  webkit_web_view_reload(m_view);
}

gboolean ClientWindow::on_hang_tick(gpointer data) {
  auto& self = *static_cast<ClientWindow*>(data);
  if (!self.m_hang.watching(monotonic_now())) {
    // Nothing to watch for: the tick starts again with the next activity.
    self.m_hang_tick.reset();
    return G_SOURCE_REMOVE;
  }
  try {
    self.watch_hang();
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] hang watch failed: ", error.what());
  }
  return G_SOURCE_CONTINUE;
}

void ClientWindow::watch_page() {
  m_hang.page_active(monotonic_now());
  if (m_hang_tick)
    return;
  m_hang_tick = GRef<GSource>::adopt(g_timeout_source_new(hang_tick_ms));
  g_source_set_callback(m_hang_tick.get(), on_hang_tick, this, nullptr);
  g_source_attach(m_hang_tick.get(), nullptr);
}

gboolean ClientWindow::on_input(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_KEY_PRESS:
    case GDK_BUTTON_PRESS:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
      static_cast<ClientWindow*>(data)->watch_page();
      break;
    default:
      break;
  }
  return GDK_EVENT_PROPAGATE;
}

void ClientWindow::watch_hang() {
  const auto now = monotonic_now();
  if (m_hang.hung(now)) {
    show_hang_prompt();
    return;
  }
  // One probe each time, answered or not: a reply WebKit drops (a load turned into a download
  // drops some) must not pass for silence while later ones are answered.
  m_hang.probe_sent(now);
  // Runs between the page's own tasks: a page stuck in one never answers it.
  webkit_web_view_can_execute_editing_command(m_view, probe_command, m_probes.get(),
                                              on_probe_answered, this);
}

void ClientWindow::on_probe_answered(GObject* view, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Cancelled with the window, which is gone.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;
  // An error is an answer too: the process replied, or there is none to wait for.
  static_cast<ClientWindow*>(data)->page_answers();
}

void ClientWindow::on_responsive_changed(GObject* view, GParamSpec*, gpointer data) {
  // Only its recovery is taken as an answer: WebKit also marks a process unresponsive for a
  // load that turned into a download, whose answer never comes although the page works on. Its
  // doubt starts the probes, which tell.
  auto& self = *static_cast<ClientWindow*>(data);
  if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view)))
    self.page_answers();
  else
    self.watch_page();
}

gboolean ClientWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer data) {
  static_cast<ClientWindow*>(data)->m_hang.page_waits_for_person();
  // WebKit shows the dialog.
  return FALSE;
}

void ClientWindow::page_answers() {
  m_hang.answered();
  if (!m_hang_prompt)
    return;
  zorvi::log::line("[casement] the page answers again; the not-responding prompt is closed");
  close_hang_prompt();
}

void ClientWindow::show_hang_prompt() {
  if (m_hang_prompt)
    return;
  zorvi::log::line(
      "[casement] the page has not answered for ",
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(HangWatch::patience).count()),
      " s; asking whether to wait or reload");
  m_hang_prompt = gtk_message_dialog_new(
      m_window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", m_texts.not_responding.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(m_hang_prompt), "%s",
                                           m_texts.not_responding_detail.c_str());
  gtk_window_set_title(GTK_WINDOW(m_hang_prompt), m_texts.not_responding.c_str());
  auto* box = GTK_DIALOG(m_hang_prompt);
  add_dialog_button(box, with_mnemonic(m_texts.reload), GTK_RESPONSE_REJECT);
  add_dialog_button(box, with_mnemonic(m_texts.wait), GTK_RESPONSE_ACCEPT);
  // Waiting loses nothing: it is what Enter and Escape do.
  gtk_dialog_set_default_response(box, GTK_RESPONSE_ACCEPT);
  g_signal_connect(m_hang_prompt, "response",
                   G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                     auto& self = *static_cast<ClientWindow*>(data);
                     try {
                       self.hang_prompt_answered(response);
                     } catch (const std::exception& error) {
                       zorvi::log::line("[casement] not-responding prompt failed: ", error.what());
                     }
                   }),
                   this);
  // Destroyed with the window too.
  g_signal_connect(m_hang_prompt, "destroy", G_CALLBACK(+[](GtkWidget* prompt, gpointer data) {
                     auto& self = *static_cast<ClientWindow*>(data);
                     if (self.m_hang_prompt == prompt)
                       self.m_hang_prompt = nullptr;
                   }),
                   this);
  gtk_window_present(GTK_WINDOW(m_hang_prompt));
}

void ClientWindow::close_hang_prompt() {
  if (auto* prompt = std::exchange(m_hang_prompt, nullptr))
    gtk_window_destroy(GTK_WINDOW(prompt));
}

void ClientWindow::hang_prompt_answered(int response) {
  close_hang_prompt();
  // Another full wait before the next question.
  m_hang.reset();
  watch_page();
  if (response != GTK_RESPONSE_REJECT) {
    zorvi::log::line("[casement] waiting for the page");
    return;
  }
  const char* uri = webkit_web_view_get_uri(m_view);
  std::string page = uri && zorvi::text::is_http_url(uri) ? std::string(uri) : m_last_page;
  if (page.empty())
    page = m_home_url;
  zorvi::log::line("[casement] ending the page's web process and loading the page again");
  webkit_web_view_terminate_web_process(m_view);
  webkit_web_view_load_uri(m_view, page.c_str());
}

void ClientWindow::network_process_gone() {
  const char* uri = webkit_web_view_get_uri(m_view);
  if (m_failed_url) {
    retry_now();
  } else if (m_crashed_url) {
    return;
  } else if (uri && zorvi::text::is_http_url(uri)) {
    webkit_web_view_reload(m_view);
  } else {
    webkit_web_view_load_uri(m_view, (m_last_page.empty() ? m_home_url : m_last_page).c_str());
  }
}

void ClientWindow::zoom_step(int direction) {
  double current = webkit_web_view_get_zoom_level(m_view);
  double next = 1.0;
  if (direction > 0) {
    auto it = std::upper_bound(zoom_levels.begin(), zoom_levels.end(), current + 1e-6);
    next = it == zoom_levels.end() ? zoom_levels.back() : *it;
  } else if (direction < 0) {
    auto it = std::lower_bound(zoom_levels.begin(), zoom_levels.end(), current - 1e-6);
    next = it == zoom_levels.begin() ? zoom_levels.front() : *std::prev(it);
  }
  webkit_web_view_set_zoom_level(m_view, next);
  m_state.zoom = next;
}

void ClientWindow::open_find() {
  gtk_widget_set_visible(m_find_bar, TRUE);
  gtk_widget_grab_focus(m_find_entry);
}

void ClientWindow::close_find() {
  webkit_find_controller_search_finish(webkit_web_view_get_find_controller(m_view));
  gtk_widget_set_visible(m_find_bar, FALSE);
  gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

// The same dialog the page's window.print() opens (WebKit's own print handler).
void ClientWindow::print_page() {
  auto operation = GRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(m_view));
  zorvi::log::line("[casement] print dialog opened");
  webkit_print_operation_run_dialog(operation.get(), m_window);
}

void ClientWindow::add_shortcuts() {
  struct Binding {
    const char* trigger;
    void (*act)(ClientWindow&);
  };
  static constexpr Binding bindings[] = {
      {"<Control>r|F5", [](ClientWindow& self) { self.reload(); }},
      {"<Control>q", [](ClientWindow& self) { self.m_owner.quit(); }},
      {"<Control>plus|<Control>equal|<Control>KP_Add",
       [](ClientWindow& self) { self.zoom_step(1); }},
      {"<Control>minus|<Control>KP_Subtract", [](ClientWindow& self) { self.zoom_step(-1); }},
      {"<Control>0|<Control>KP_0", [](ClientWindow& self) { self.zoom_step(0); }},
      {"<Control>f", [](ClientWindow& self) { self.open_find(); }},
      {"<Control>p", [](ClientWindow& self) { self.print_page(); }},
  };
  GtkEventController* controller = gtk_shortcut_controller_new();
  // Before the webview: a page must not be able to swallow these keys.
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  for (const auto& binding : bindings) {
    auto* action = gtk_callback_action_new(
        [](GtkWidget*, GVariant*, gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<ClientWindow*, const Binding*>*>(data);
          try {
            pair->second->act(*pair->first);
          } catch (const std::exception& error) {
            zorvi::log::line("[casement] shortcut failed: ", error.what());
          }
          return TRUE;
        },
        new std::pair<ClientWindow*, const Binding*>(this, &binding),
        [](gpointer data) { delete static_cast<std::pair<ClientWindow*, const Binding*>*>(data); });
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(controller),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(binding.trigger), action));
  }
  gtk_widget_add_controller(GTK_WIDGET(m_window), controller);
}

// ---- downloads ----

namespace {

constexpr const char* reserved_path_key = "casement-download-path";

std::filesystem::path downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Without a configured folder GLib answers nothing (or the home folder itself).
  if (folder && *folder && g_strcmp0(folder, g_get_home_dir()) != 0)
    return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

gboolean on_decide_destination(WebKitDownload* download, char* suggested, gpointer) {
  try {
    auto reserved = reserve_download_file(downloads_folder(), suggested ? suggested : "");
    if (!reserved) {
      zorvi::log::line("[casement] download refused: ",
                       zorvi::log::escaped(reserved.error().message));
      webkit_download_cancel(download);
      return TRUE;
    }
    g_object_set_data_full(G_OBJECT(download), reserved_path_key, g_strdup(reserved->c_str()),
                           g_free);
    // The file was just created empty for this download; it is the only one overwritten.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, reserved->c_str());
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] download refused: ", error.what());
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), "casement-download-failed"))
    return;
  if (auto* path =
          static_cast<const char*>(g_object_get_data(G_OBJECT(download), reserved_path_key)))
    zorvi::log::line("[casement] download saved: ", zorvi::log::escaped(path));
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto& routing = *static_cast<DownloadRouting*>(data);
  g_object_set_data(G_OBJECT(download), "casement-download-failed", GINT_TO_POINTER(1));
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return;
  auto* reserved =
      static_cast<const char*>(g_object_get_data(G_OBJECT(download), reserved_path_key));
  if (!reserved) {
    zorvi::log::line("[casement] download failed: ", zorvi::log::escaped(error->message));
    return;
  }
  const std::filesystem::path path(reserved);
  // WebKit reports a write that ran out of space as a cancelled load, and may already have
  // removed the partial file: what is left of the disk is compared with what was still to come.
  std::uintmax_t still_to_come = 0;
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    const guint64 total = webkit_uri_response_get_content_length(response);
    const guint64 received = webkit_download_get_received_data_length(download);
    still_to_come = total > received ? total - received : 0;
  }
  const bool full =
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE) ||
      std::string_view(error->message).find(g_strerror(ENOSPC)) != std::string_view::npos ||
      is_disk_full(path.parent_path(), still_to_come);
  // The name was reserved for this download alone; a partial file is no use to anyone.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  const std::string name = path.filename().string();
  const std::string reason = full ? routing.texts.disk_full : std::string(error->message);
  zorvi::log::line("[casement] download failed: ", zorvi::log::escaped(name), ": ",
                   zorvi::log::escaped(reason), " (", zorvi::log::escaped(error->message), ")");
  if (routing.tell)
    routing.tell(MessageDialog{.title = routing.texts.download_failed,
                               .message = "\u201c" + name + "\u201d\n\n" + reason,
                               .kind = DialogKind::Error});
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
  auto& routing = *static_cast<DownloadRouting*>(data);
  if (!routing.saves_downloads(webkit_download_get_web_view(download))) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

void route_downloads(WebKitNetworkSession* session, DownloadRouting routing) {
  // Kept with the handler, which lives as long as the session and its downloads.
  g_signal_connect_data(
      session, "download-started", G_CALLBACK(on_download_started),
      new DownloadRouting(std::move(routing)),
      [](gpointer data, GClosure*) { delete static_cast<DownloadRouting*>(data); },
      G_CONNECT_DEFAULT);
}

}  // namespace casement::gtk
