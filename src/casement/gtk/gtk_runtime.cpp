/*
 * Runs the application on GTK: it keeps the event loop, the queue of work for the UI thread, the
 * table of windows and the web session they share. run() makes the GtkApplication and blocks in
 * its loop; the first command line goes through launch() to start(), later ones to
 * handle_second_launch(). Other threads reach GTK through run_on_ui(), which queues work for an
 * idle source. Creating a window asks for the network session, built at first use after the URI
 * schemes are registered. When the loop ends, run() destroys the windows, refuses further work,
 * releases its objects and returns or restarts the process.
 */
#include "casement/gtk/gtk_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "casement/core/page_scripts.hpp"
#include "casement/gtk/activation_token.hpp"
#include "casement/gtk/renderer.hpp"
#include "casement/gtk/spelling.hpp"
#include "casement/gtk/ui_thread.hpp"
#include "foundation/log.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace casement::gtk {

namespace {

// Desktops match a window to its launcher by the application id: Wayland gets it from the
// application, while X11 windows carry the program name as their class unless told otherwise.
void use_application_id_as_window_class(const std::string& identifier) {
#ifdef GDK_WINDOWING_X11
  // The display's type is tested at run time, since a GTK built with X11 support may still be
  // running on Wayland.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_program_class(display, identifier.c_str());
#else
  (void)identifier;
#endif
}

}  // namespace

// The members read `this->spec()`, because the parameter of the same name hides the accessor and
// has already been moved from. The background object's callbacks capture `this`, so it must not
// outlive the runtime.
GtkRuntime::GtkRuntime(AppSpec spec)
    : BackendBase(std::move(spec)),
      m_ui_thread(std::this_thread::get_id()),
      m_dev_dialog_answers(this->spec().config.dev_dialog_answers),
      m_background(
          std::filesystem::path(g_get_user_data_dir()) / this->spec().config.identifier /
              background_settings_file_name,
          this->spec().config.product_name,
          [this](MessageDialog dialog, std::function<void(std::optional<bool>)> done) {
            ask_question(std::move(dialog), std::move(done));
          },
          [this] { quit(); }) {
  // Closing hides the window only while the page keeps a way back to it: a visible tray icon.
  // Development builds let tests of background mode stand in for the tray.
  if (this->spec().config.dev_pretend_tray_icon) {
    zorvi::log::line("[casement] development: the main window is taken to hold a tray icon");
    m_background.set_tray_icon_query([] { return true; });
  } else {
    m_background.set_tray_icon_query([this] { return has_tray_icon(); });
  }
}

GtkRuntime::~GtkRuntime() {
  // Comes before the lock is taken: a task that is still finishing may post work, which needs the
  // same mutex.
  stop_tasks();
  std::lock_guard lock(m_queue_mutex);
  // A source still attached to the main context would later call run_queued() with a pointer to
  // this destroyed object.
  if (m_idle_source)
    g_source_destroy(m_idle_source.get());
  m_idle_source.reset();
}

bool GtkRuntime::on_ui_thread() const {
  return std::this_thread::get_id() == m_ui_thread;
}

// Can be called from any thread. The work is queued even when the caller is the UI thread, so it
// does not run inside this call; after shutdown it is destroyed without running.
void GtkRuntime::run_on_ui(std::function<void()> work) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(m_queue_mutex);
    if (m_shut_down) {
      // Released outside the lock: its captures may post again.
      dropped = std::move(work);
    } else {
      m_queue.push_back(std::move(work));
      // A set m_idle_source means a run is already due and will take this work along: three posts
      // before the loop turns attach one source and run as one batch, in order.
      if (!m_idle_source) {
        m_idle_source = GRef<GSource>::adopt(g_idle_source_new());
        // Idle sources start out at a lower priority, where posted work would wait behind redraws.
        g_source_set_priority(m_idle_source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(m_idle_source.get(), run_queued, this, nullptr);
        // The null context is the default one, which g_application_run() iterates.
        g_source_attach(m_idle_source.get(), nullptr);
      }
    }
  }
}

// Takes the whole queue in one swap and runs it without the lock, so work may post more. What it
// posts goes into the emptied queue and runs with a later source, not in this batch.
gboolean GtkRuntime::run_queued(gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.m_queue_mutex);
    batch.swap(self.m_queue);
    // Cleared under the same lock as the swap, so the next post attaches a new source. GLib holds
    // its own reference to the one now running.
    self.m_idle_source.reset();
  }
  for (auto& work : batch) {
    // Caught for each item, so that one failure neither drops the rest of the batch nor unwinds
    // into GLib.
    try {
      work();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] UI work failed: ", error.what());
    } catch (...) {
      zorvi::log::line("[casement] UI work failed");
    }
  }
  return G_SOURCE_REMOVE;
}

std::expected<std::filesystem::path, Error> GtkRuntime::app_local_data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / spec().config.identifier;
}

// A closed window may still be in the table until forget_window() removes it; it is treated as
// absent.
std::shared_ptr<Window> GtkRuntime::window(std::string_view label) {
  std::lock_guard lock(m_windows_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end() || !it->second->is_open())
    return nullptr;
  return it->second;
}

// Returns a copy of the pointers, so callers can go through the windows without the lock while
// some of them close and leave the table.
std::vector<std::shared_ptr<Window>> GtkRuntime::all_windows() {
  std::lock_guard lock(m_windows_mutex);
  std::vector<std::shared_ptr<Window>> windows;
  for (auto& [label, window] : m_windows) {
    if (window->is_open())
      windows.push_back(window);
  }
  return windows;
}

void GtkRuntime::forget_window(const WebWindow& window) {
  std::lock_guard lock(m_windows_mutex);
  auto it = m_windows.find(window.label());
  // Compares the object as well as the label. If a closed "main" has been replaced by a new
  // "main", a late call for the old one must leave the new entry alone.
  if (it != m_windows.end() && it->second.get() == &window)
    m_windows.erase(it);
}

void GtkRuntime::offer_body_sink(std::uint64_t page_id) {
  CASEMENT_ASSERT_UI(*this);
  m_sink_pages.push_back(page_id);
  // Read by each web process as it starts; the view's own start after this.
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("at"));
  for (auto page : m_sink_pages)
    g_variant_builder_add(&pages, "t", static_cast<guint64>(page));
  const std::string origin = spec().config.app_origin.origin();
  // The whole list is sent each time, because the new value replaces the previous one. "(sat)" is
  // the app origin followed by an array of 64-bit page ids; g_variant_new() uses up the builder,
  // so it needs no clearing.
  webkit_web_context_set_web_process_extensions_initialization_user_data(
      webkit_web_context_get_default(), g_variant_new("(sat)", origin.c_str(), &pages));
}

std::shared_ptr<WebWindow> GtkRuntime::window_of_view(WebKitWebView* view) {
  std::lock_guard lock(m_windows_mutex);
  for (auto& [label, window] : m_windows) {
    // Without the test for null, a null `view` would match a window that has no view at the
    // moment.
    if (view && window->view() == view && window->is_open())
      return window;
  }
  return nullptr;
}

// Builds the window on the UI thread and hands the result back to the calling thread. It fails
// with Closed when no loop is running and with Invalid when an open window has the label.
std::expected<std::shared_ptr<Window>, Error> GtkRuntime::create_window(WindowConfig config) {
  auto created = call_on_ui<std::expected<std::shared_ptr<Window>, Error>>(
      [this, config = std::move(config)]() -> std::expected<std::shared_ptr<Window>, Error> {
        // Null before run() has made the application and after run() has released it.
        if (!m_application)
          return std::unexpected(Error{ErrorKind::Closed, "the event loop is not running"});
        auto window = std::make_shared<WebWindow>(*this, config);
        {
          std::lock_guard lock(m_windows_mutex);
          auto it = m_windows.find(config.label);
          if (it != m_windows.end() && it->second->is_open()) {
            return std::unexpected(Error{
                ErrorKind::Invalid, "a window labelled `" + config.label + "` already exists"});
          }
          // A closed window that still holds the label is replaced here. The lock ends before
          // realize(), so that lookups made while the window is being built can take it.
          m_windows[config.label] = window;
        }
        window->realize(m_application.get(), network_session());
        return window;
      });
  // There are two layers of failure: the outer one means the work never ran because the loop had
  // ended, the inner one is the creation's own error and is passed on as it is.
  if (!created)
    return std::unexpected(Error{ErrorKind::Closed, "the event loop has ended"});
  return *created;
}

// Builds the session on the first call and returns the same one afterwards. The web-process module
// and the URI schemes come first, as they belong to the context that the web views are created in.
WebKitNetworkSession* GtkRuntime::network_session() {
  CASEMENT_ASSERT_UI(*this);
  if (m_session)
    return m_session.get();
  load_web_process_module();
  register_channel_scheme();
  register_deep_link_schemes();
  auto dir = app_local_data_dir();
  if (dir) {
    auto data = (*dir / "webkit" / "data").string();
    auto cache = (*dir / "webkit" / "cache").string();
    // Both folders are needed, and are made readable by the user alone. If either fails, the
    // session stays unset and the ephemeral one below takes its place.
    if (g_mkdir_with_parents(data.c_str(), 0700) == 0 &&
        g_mkdir_with_parents(cache.c_str(), 0700) == 0) {
      m_session = GRef<WebKitNetworkSession>::adopt(
          webkit_network_session_new(data.c_str(), cache.c_str()));
      // Cookies persist in the data folder with the rest of the site data.
      m_cookie_file = *dir / "webkit" / "data" / "cookies.sqlite";
    } else {
      zorvi::log::line("[casement] cannot create the web data folder ", data,
                       "; web data will not persist");
    }
  } else {
    zorvi::log::line("[casement] no data folder (", dir.error().message,
                     "); web data will not persist");
  }
  // An ephemeral session keeps its data in memory. m_cookie_file is still empty in this case, so
  // apply_session_settings() sets up no cookie storage.
  if (!m_session)
    m_session = GRef<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
  DesktopPresence::tell_webkit(notification_answers());
  enable_spell_checking();
  apply_session_settings();
  m_network_watch = std::make_unique<NetworkProcessWatch>([this] { network_process_gone(); });
  route_downloads(m_session.get(), DownloadRouting{
                                       .saves_downloads =
                                           [this](WebKitWebView* view) {
                                             // A view that belongs to no open window answers no,
                                             // as does a window without a desktop client.
                                             auto owner = window_of_view(view);
                                             return owner && owner->desktop_client();
                                           },
                                       .tell =
                                           [this](MessageDialog dialog) {
                                             present_message_dialog(std::move(dialog), nullptr);
                                           },
                                       .texts = spec().config.client_texts,
                                   });
  return m_session.get();
}

// Must run before the first web process. The configured folder is used if there is one; otherwise
// the folder is found from the executable: /opt/app/bin/app gives /opt/app, with the install
// folder appended.
void GtkRuntime::load_web_process_module() {
  std::filesystem::path dir = spec().config.web_process_module_dir;
  if (dir.empty()) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
      dir = executable.parent_path().parent_path() / CASEMENT_WEB_PROCESS_INSTALL_DIR;
  }
  std::error_code error;
  // A missing module does not stop the start-up. The overload with an error code keeps exists()
  // from throwing on an unreadable path.
  if (dir.empty() || !std::filesystem::exists(dir / "libcasement-web-process.so", error)) {
    zorvi::log::line("[casement] no web-process module in ", dir.string(),
                     "; large response bodies are read through the channel scheme");
    return;
  }
  // Before the first web process starts, or it would start without the module.
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_web_process_extensions_directory(context, dir.c_str());
  // Sandboxed web processes see only the paths they are given; TRUE makes this one read-only.
  webkit_web_context_add_path_to_sandbox(context, dir.c_str(), TRUE);
}

void GtkRuntime::register_channel_scheme() {
  CASEMENT_ASSERT_UI(*this);
  // The default web context is shared by the whole process, so the flag makes sure the scheme is
  // registered with it once.
  if (std::exchange(m_channel_registered, true))
    return;
  const std::string scheme(page::channel_scheme);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_channel_request, this,
                                         nullptr);
  // Secure, so that https pages may fetch it; CORS-enabled, so that the app origin's fetch
  // reads the answers (they carry Access-Control-Allow-Origin for the app origin only).
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkRuntime::register_deep_link_schemes() {
  CASEMENT_ASSERT_UI(*this);
  if (std::exchange(m_deep_links_registered, true))
    return;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const auto& scheme : spec().config.deep_link_schemes) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_deep_link_request, nullptr,
                                           nullptr);
    // Secure, so that a frame of an https page reaching for one is not dropped unseen as mixed
    // content: the navigation handler hears of it and decides.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  }
}

void GtkRuntime::on_deep_link_request(WebKitURISchemeRequest* request, gpointer) {
  // An empty document: its response decision tells which frame navigates (see the windows'
  // policy handler), and nothing of it is ever shown.
  auto empty = GRef<GInputStream>::adopt(g_memory_input_stream_new());
  webkit_uri_scheme_request_finish(request, empty.get(), 0, "text/plain");
}

// Finds the window that owns the requesting view and passes the request to it. With no such
// window, a closed one or an exception on the way, the request ends with a not-found error, so
// that the page's fetch fails instead of waiting.
void GtkRuntime::on_channel_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  try {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::shared_ptr<WebWindow> owner;
    {
      // The lock covers the search alone. The shared pointer keeps the window alive while it
      // handles the request, which may itself need the table.
      std::lock_guard lock(self.m_windows_mutex);
      for (auto& [label, window] : self.m_windows) {
        if (view && window->view() == view)
          owner = window;
      }
    }
    if (owner && owner->is_open()) {
      owner->channel_request(request);
      return;
    }
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] channel request failed: ", error.what());
  }
  g_autoptr(GError) error =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window for this request");
  webkit_uri_scheme_request_finish_error(request, error);
}

// Called for a new session and again from network_process_gone(), so what is set here must bear
// being repeated.
void GtkRuntime::apply_session_settings() {
  if (!m_cookie_file.empty())
    webkit_cookie_manager_set_persistent_storage(
        webkit_network_session_get_cookie_manager(m_session.get()), m_cookie_file.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  trust_development_certificate(m_session.get());
}

void GtkRuntime::network_process_gone() {
  CASEMENT_ASSERT_UI(*this);
  // Restored before the windows are told, so that requests they make in reply find the cookie
  // storage and the development certificate in place.
  apply_session_settings();
  for (auto& window : all_windows()) {
    // The cast holds because the table is filled by create_window() alone, with WebWindow objects.
    auto& web_window = static_cast<WebWindow&>(*window);
    if (web_window.desktop_client())
      web_window.network_process_gone();
  }
}

// Needs both files: the server certificate is accepted only if it verifies against the given CA.
// If a file is unset or unreadable, or the check fails, no exception is added and WebKit's usual
// certificate checks apply.
void GtkRuntime::trust_development_certificate(WebKitNetworkSession* session) {
  const auto& ca_file = spec().config.dev_trusted_ca_file;
  const auto& server_file = spec().config.dev_server_certificate_file;
  if (ca_file.empty() || server_file.empty())
    return;
  g_autoptr(GError) error = nullptr;
  auto ca = GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(ca_file.c_str(), &error));
  if (!ca) {
    zorvi::log::line("[casement] cannot read the development CA ", ca_file, ": ", error->message);
    return;
  }
  auto server =
      GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(server_file.c_str(), &error));
  if (!server) {
    zorvi::log::line("[casement] cannot read the development certificate ", server_file, ": ",
                     error->message);
    return;
  }
  // The null identity leaves the host name out of this check; the loop below sets the hosts
  // instead.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTlsCertificateFlags flags = g_tls_certificate_verify(server.get(), nullptr, ca.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (flags != G_TLS_CERTIFICATE_NO_FLAGS) {
    zorvi::log::line("[casement] the development certificate does not verify against ", ca_file,
                     "; it is not trusted");
    return;
  }
  // The exception covers this one certificate on these two loopback names; other hosts and other
  // certificates are checked as usual.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    webkit_network_session_allow_tls_certificate_for_host(session, server.get(), host);
  }
}

std::expected<void, Error> GtkRuntime::launch_default_handler(const std::string& url) {
  CASEMENT_ASSERT_UI(*this);
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return std::unexpected(Error{ErrorKind::Platform,
                                 error ? std::string(error->message) : std::string("no handler")});
  }
  return {};
}

void GtkRuntime::show_notification(const PageNotification& notification) {
  CASEMENT_ASSERT_UI(*this);
  // m_presence exists from just before the loop starts until run() cleans up; outside that time
  // the call does nothing.
  if (m_presence)
    m_presence->show(notification);
}

void GtkRuntime::withdraw_notification(const PageNotification& notification) {
  CASEMENT_ASSERT_UI(*this);
  if (m_presence)
    m_presence->withdraw(notification);
}

void GtkRuntime::show_badge(const std::string& window_label, Badge badge) {
  CASEMENT_ASSERT_UI(*this);
  if (!m_presence)
    return;
  auto shown = std::static_pointer_cast<WebWindow>(window(window_label));
  // The badge goes to the top-level window around the view. If the label is unknown, the window is
  // closed or the view is not inside a window, set_badge() gets null and still receives the badge.
  GtkWidget* root =
      shown && shown->view() ? GTK_WIDGET(gtk_widget_get_root(GTK_WIDGET(shown->view()))) : nullptr;
  m_presence->set_badge(root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr, badge);
}

void GtkRuntime::notification_answers_changed() {
  CASEMENT_ASSERT_UI(*this);
  DesktopPresence::tell_webkit(notification_answers());
}

bool GtkRuntime::close_requested(WebWindow& window) {
  CASEMENT_ASSERT_UI(*this);
  GtkWindow* gtk_window = window.gtk_window();
  // Windows without a desktop client never reach the background logic, so closing them is not held
  // up by it.
  return gtk_window && window.desktop_client() && m_background.close_requested(gtk_window);
}

void GtkRuntime::show_main_window() {
  CASEMENT_ASSERT_UI(*this);
  for (auto& window : all_windows()) {
    auto& web_window = static_cast<WebWindow&>(*window);
    if (web_window.desktop_client() && web_window.gtk_window()) {
      // The token is taken inside the loop, so it is not used up when there is no window to
      // present.
      present_window(web_window.gtk_window(), take_activation_token());
      zorvi::log::line("[casement] main window shown");
    }
  }
}

void GtkRuntime::end_event_loop(int code, bool restart) {
  CASEMENT_ASSERT_UI(*this);
  // Both values are stored before quitting, since run() reads them once g_application_run() has
  // returned.
  m_exit_code = code;
  m_restart = restart;
  if (m_application)
    g_application_quit(G_APPLICATION(m_application.get()));
}

// With a single instance, this runs in the first process for later launches too, with the
// arguments and working folder of the process that was started.
int GtkRuntime::on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                                gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  gchar** raw = g_application_command_line_get_arguments(command_line, nullptr);
  std::vector<std::string> argv;
  for (gchar** arg = raw; arg && *arg; ++arg)
    argv.emplace_back(*arg);
  // The array and its strings belong to this function and are freed once copied.
  g_strfreev(raw);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  return self.launch(application, std::move(argv), cwd ? cwd : "",
                     g_application_command_line_get_is_remote(command_line),
                     activation_token(command_line));
}

// The first local command line starts the application; one from another process, or a further one
// in this process, is handed to the running application. The return value becomes the exit status
// of the process that was launched.
int GtkRuntime::launch(GApplication* application, std::vector<std::string> argv,
                       const std::string& cwd, bool remote, std::string activation_token) {
  try {
    if (remote || m_started) {
      zorvi::log::line("[casement] a second launch handed over, ",
                       activation_token.empty() ? "without" : "with", " an activation token");
      handle_second_launch(std::move(argv), cwd, std::move(activation_token));
      return 0;
    }
    m_started = true;
    use_application_id_as_window_class(spec().config.identifier);
    // Before the first window, so that it opens in the desktop's style.
    m_color_scheme =
        std::make_unique<ColorSchemeWatch>(g_application_get_dbus_connection(application));
    // The failure is also kept in m_exit_code, which run() prefers to the loop's status.
    if (auto started = start(argv); !started) {
      zorvi::log::line(started.error().message);
      m_exit_code = 1;
      g_application_quit(application);
      return 1;
    }
    // Without configured windows the loop still runs until the application exits itself.
    if (spec().config.windows.empty())
      g_application_hold(application);
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] start-up failed: ", error.what());
    m_exit_code = 1;
    g_application_quit(application);
    return 1;
  }
  return 0;
}

int GtkRuntime::run(int argc, char** argv) {
  // The thread that runs the loop counts as the UI thread, even if another one constructed the
  // runtime.
  m_ui_thread = std::this_thread::get_id();
  // Before GTK starts: it reads GSK_RENDERER once. The task threads only wait at this point, so
  // nothing reads the environment while it changes.
  const auto renderer = apply_renderer_choice();
  m_web_acceleration = renderer.web_acceleration;
  // Remembered for a restart, which removes the variable only if it was set here and keeps one
  // that came from the user's environment.
  m_renderer_set_here = renderer.set_gsk_renderer.has_value();
  bool single_instance = false;
  for (const auto& service : spec().services) {
    if (service.kind == ServiceKind::SingleInstance)
      single_instance = true;
  }
  // Without the single-instance service each launch is an application of its own; with it,
  // GApplication sends later command lines to the first process.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              G_APPLICATION_HANDLES_OPEN |
                                              (single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  m_application = GRef<GtkApplication>::adopt(new_application(spec().config.identifier, flags));
  g_signal_connect(m_application.get(), "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(m_application.get(), "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(m_application.get(), "open", G_CALLBACK(on_open), this);
  m_presence = std::make_unique<DesktopPresence>(
      G_APPLICATION(m_application.get()), spec().config.identifier,
      spec().config.app_origin.origin(), [this](std::string_view label) { return window(label); });
  // Blocks until the application quits; what follows is the shutdown, whose order matters.
  int status = g_application_run(G_APPLICATION(m_application.get()), argc, argv);

  for (auto& window : all_windows()) {
    if (auto* gtk_window =
            GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(static_cast<WebWindow&>(*window).view())))) {
      gtk_window_destroy(gtk_window);
    }
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_queue_mutex);
    // From here run_on_ui() drops what it is given. This comes before stop_tasks(), because a task
    // waiting for UI work would wait for a loop that no longer runs.
    m_shut_down = true;
    dropped.swap(m_queue);
  }
  dropped.clear();  // breaks the promises of callers waiting on the UI thread
  stop_tasks();
  // Objects that rely on the session or the application are released before them, and the
  // application goes last.
  m_network_watch.reset();
  m_session.reset();
  m_presence.reset();
  m_color_scheme.reset();
  m_application.reset();

  if (m_restart) {
    // The new process chooses its renderer afresh, as a first launch would.
    if (m_renderer_set_here)
      g_unsetenv("GSK_RENDERER");
    auto command = restart_command(std::vector<std::string>(argv, argv + argc));
    // The pointers refer to the strings in `command`, which must stay unchanged until execv(). The
    // list ends with a null pointer, as execv() requires.
    std::vector<char*> args;
    for (auto& argument : command.argv)
      args.push_back(argument.data());
    args.push_back(nullptr);
    // On success this does not return: the new program takes over the process and no destructors
    // run. The lines below are therefore reached only on failure.
    execv(command.program ? command.program->c_str() : "/proc/self/exe", args.data());
    zorvi::log::line("[casement] restart failed: ", g_strerror(errno));
    return 1;
  }
  // A code given to end_event_loop() or set by a failed start wins over the status of the loop.
  return m_exit_code.value_or(status);
}

// ---- platform entry ----

}  // namespace casement::gtk

namespace casement::platform {

std::expected<std::unique_ptr<AppRunner>, Error> create_application(AppSpec spec) {
  return std::make_unique<gtk::GtkRuntime>(std::move(spec));
}

}  // namespace casement::platform

namespace casement {

// Defined by the backend, so that the core library needs no platform symbol.
std::expected<std::unique_ptr<AppRunner>, Error> Builder::build(AppConfig config) && {
  // Uses up the builder, whose contents move into the spec. If no valid spec comes of it, the
  // error is returned before a runtime is constructed.
  auto spec = std::move(*this).into_spec(std::move(config));
  if (!spec)
    return std::unexpected(spec.error());
  return platform::create_application(std::move(*spec));
}

}  // namespace casement
