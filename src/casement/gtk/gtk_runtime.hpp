#pragma once

// The GTK 4 + WebKitGTK 6.0 backend. Private to the backend: applications use the core headers.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "casement/core/backend_base.hpp"
#include "casement/core/builder.hpp"
#include "casement/core/dialog_answers.hpp"
#include "casement/gtk/background.hpp"
#include "casement/gtk/color_scheme_watch.hpp"
#include "casement/gtk/desktop.hpp"
#include "casement/gtk/glib_ref.hpp"
#include "casement/gtk/network_process_watch.hpp"
#include "casement/gtk/presence.hpp"
#include "casement/gtk/web_window.hpp"

namespace casement::gtk {

class GtkRuntime final : public BackendBase, public AppRunner, public WindowHost {
 public:
  explicit GtkRuntime(AppSpec spec);
  ~GtkRuntime() override;

  // AppRunner
  int run(int argc, char** argv) override;

  // AppHandle
  std::shared_ptr<Window> window(std::string_view label) override;
  void run_on_ui(std::function<void()> work) override;
  std::expected<std::shared_ptr<Window>, Error> create_window(WindowConfig config) override;

  bool on_ui_thread() const override;
  // GLib's user data folder ($XDG_DATA_HOME, else ~/.local/share), then the identifier.
  std::expected<std::filesystem::path, Error> app_local_data_dir() const override;
  // UI thread. The open window showing `view`, if any.
  std::shared_ptr<WebWindow> window_of_view(WebKitWebView* view);
  DesktopPlatform* desktop_platform() override { return &m_desktop; }

  // WindowHost
  BackendBase& app() override { return *this; }
  // Decided once the loop starts.
  bool web_acceleration() const override { return m_web_acceleration; }
  void forget_window(const WebWindow& window) override;
  void offer_body_sink(std::uint64_t page_id) override;
  void quit() override { end_event_loop(0, false); }
  bool close_requested(WebWindow& window) override;

  // ---- background mode ----
  // Close to background; asks has_tray_icon() unless a development setting stands in.
  Background& background() { return m_background; }
  // Brings the hidden main window back, shown and in front: the tray's "Show". UI thread.
  void show_main_window();
  // Asks the person; none when the dialog was dismissed without an answer. UI thread.
  void ask_question(MessageDialog dialog, std::function<void(std::optional<bool>)> done);

 protected:
  std::vector<std::shared_ptr<Window>> all_windows() override;
  void present_message_dialog(MessageDialog dialog, std::function<void(bool)> done) override;
  void show_notification(const PageNotification& notification) override;
  void withdraw_notification(const PageNotification& notification) override;
  void show_badge(const std::string& window_label, Badge badge) override;
  void notification_answers_changed() override;
  void present_permission_dialog(MessageDialog dialog, std::string remember_label,
                                 std::function<void(bool allowed, bool remember)> done) override;
  void present_progress(std::uint64_t id, ProgressDialog dialog,
                        std::function<void()> on_cancel) override;
  void update_progress(std::uint64_t id, std::optional<double> fraction) override;
  void close_progress(std::uint64_t id) override;
  std::expected<void, Error> launch_default_handler(const std::string& url) override;
  void end_event_loop(int code, bool restart) override;

 private:
  static gboolean run_queued(gpointer self);
  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             gpointer self);
  // The session bus activated the application (a DBusActivatable launcher, a notification) or
  // asked it to open links: the same as a launch with those links (activation.cpp).
  static void on_activate(GApplication* application, gpointer self);
  static void on_open(GApplication* application, GFile** files, gint count, const gchar* hint,
                      gpointer self);
  // The first launch starts the application with `argv`; later ones are handed over to it, with
  // the activation token their launcher gave them.
  int launch(GApplication* application, std::vector<std::string> argv, const std::string& cwd,
             bool remote, std::string activation_token = {});
  WebKitNetworkSession* network_session();
  void load_web_process_module();
  void register_channel_scheme();
  static void on_channel_request(WebKitURISchemeRequest* request, gpointer self);
  // Deep links never load as pages; the runtime answers them itself (see NavigationHandler).
  void register_deep_link_schemes();
  static void on_deep_link_request(WebKitURISchemeRequest* request, gpointer);
  // What the session is told once, and again after WebKit's network process stopped (a new
  // one knows none of it): persistent cookies and the development certificate allowance.
  void apply_session_settings();
  void trust_development_certificate(WebKitNetworkSession* session);
  // UI thread. WebKit's network process stopped: settings again, and client windows reload.
  void network_process_gone();
  void cancel_progress(std::uint64_t id);
  void answer_for_development(GtkWidget* dialog, const MessageDialog& shown);

  std::thread::id m_ui_thread;
  GRef<GtkApplication> m_application;
  // UI thread, while the application runs.
  std::unique_ptr<DesktopPresence> m_presence;
  std::unique_ptr<ColorSchemeWatch> m_color_scheme;
  GRef<WebKitNetworkSession> m_session;
  std::filesystem::path m_cookie_file;  // empty for an ephemeral session
  std::unique_ptr<NetworkProcessWatch> m_network_watch;
  // UI thread. The views whose app pages the web-process module offers its body sink to.
  std::vector<std::uint64_t> m_sink_pages;
  bool m_channel_registered = false;
  bool m_deep_links_registered = false;
  bool m_started = false;
  bool m_web_acceleration = true;
  bool m_renderer_set_here = false;  // GSK_RENDERER came from this process, not the user
  std::optional<int> m_exit_code;
  bool m_restart = false;

  // UI thread. Open progress windows; GTK owns the windows, an entry goes when its window does.
  struct ProgressView {
    GtkWindow* window = nullptr;
    GtkProgressBar* bar = nullptr;
    GtkWidget* cancel = nullptr;
    std::function<void()> on_cancel;
  };
  std::map<std::uint64_t, ProgressView> m_progress;
  DevelopmentAnswers m_dev_dialog_answers;
  GtkDesktop m_desktop{*this, m_dev_dialog_answers};
  Background m_background;

  std::mutex m_queue_mutex;
  std::deque<std::function<void()>> m_queue;
  GRef<GSource> m_idle_source;
  bool m_shut_down = false;

  mutable std::mutex m_windows_mutex;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> m_windows;
};

}  // namespace casement::gtk
