#pragma once

// The GTK 4 + WebKitGTK 6.0 backend. Private to the backend: applications use the core headers.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "casement/core/backend_base.hpp"
#include "casement/core/builder.hpp"
#include "casement/core/command_channel.hpp"
#include "casement/gtk/body_push.hpp"
#include "casement/gtk/client_window.hpp"
#include "casement/gtk/glib_ref.hpp"
#include "casement/gtk/top_navigation.hpp"

namespace casement::gtk {

class GtkRuntime;

// A GtkApplicationWindow holding one WebKitWebView. The GTK objects are touched on the UI
// thread only; the public operations post there through a weak reference, so work for a
// window that has gone is dropped.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkRuntime& runtime, WindowConfig config);
  ~WebWindow() override;

  const std::string& label() const override { return m_config.label; }
  std::string url() const override;
  std::expected<void, std::string> eval(std::string script) override;
  std::expected<void, std::string> navigate(std::string url) override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> close() override;

  // UI thread.
  void realize(GtkApplication* application, WebKitNetworkSession* session);
  bool is_open() const { return !m_closed.load(); }
  WebKitWebView* view() const { return m_view; }
  bool desktop_client() const { return m_config.desktop_client; }

  // UI thread. A request of the runtime's channel scheme made by this window's page.
  void channel_request(WebKitURISchemeRequest* request);

 private:
  std::expected<void, std::string> post(void (*operation)(WebWindow&, const std::string&),
                                        std::string argument);
  void set_url(std::string url);
  // UI thread. The URL of the page the view shows now.
  std::string page_url() const;

  // Whether the URL is of one of the application's deep-link schemes.
  bool is_deep_link(const char* uri) const;
  // The navigation handler's answer; true without one, or when it fails.
  bool ask_navigation(const char* uri, NavigationFrame frame);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(GObject* view, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                       WebKitURIRequest* request, gpointer self);
  bool allows_action(WebKitNavigationAction* action);
  bool allows_top_answer(WebKitResponsePolicyDecision* decision);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);

  GtkRuntime& m_runtime;
  WindowConfig m_config;
  std::atomic<bool> m_closed{false};
  mutable std::mutex m_url_mutex;
  std::string m_url;
  // Owned by GTK (the window list); cleared when the window is destroyed.
  GtkWindow* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  GRef<WebKitUserContentManager> m_content;
  // UI thread. Created with the view; closed when the window is destroyed.
  std::shared_ptr<CommandChannel> m_channel;
  // UI thread. Desktop client windows only; gone with the window.
  std::unique_ptr<ClientWindow> m_client;
  // UI thread. What the navigation handler is told about the top frame's navigations.
  TopNavigationTracker m_top_navigation;
  // UI thread. Bodies being handed to the page; stopped when the page changes.
  std::vector<std::shared_ptr<BodyPush>> m_pushes;
  void stop_pushes();
};

class GtkRuntime final : public BackendBase, public AppRunner {
 public:
  explicit GtkRuntime(AppSpec spec);
  ~GtkRuntime() override;

  // AppRunner
  int run(int argc, char** argv) override;

  // AppHandle
  std::shared_ptr<Window> window(std::string_view label) override;
  void run_on_ui(std::function<void()> work) override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowConfig config) override;

  bool on_ui_thread() const override;
  // GLib's user data folder ($XDG_DATA_HOME, else ~/.local/share), then the identifier.
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override;
  void forget_window(const WebWindow& window);
  // UI thread. The open window showing `view`, if any.
  std::shared_ptr<WebWindow> window_of_view(WebKitWebView* view);
  // UI thread. Ends the event loop; windows save their state as they close.
  void quit() { end_event_loop(0, false); }
  void window_loaded(WebWindow& window, const std::string& url, LoadEvent event);
  // Whether web content may use hardware acceleration, decided once the loop starts.
  bool web_acceleration() const { return m_web_acceleration; }

 protected:
  std::vector<std::shared_ptr<Window>> all_windows() override;
  void present_message_dialog(MessageDialog dialog, std::function<void(bool)> done) override;
  void present_progress(std::uint64_t id, ProgressDialog dialog,
                        std::function<void()> on_cancel) override;
  void update_progress(std::uint64_t id, std::optional<double> fraction) override;
  void close_progress(std::uint64_t id) override;
  std::expected<void, std::string> launch_default_handler(const std::string& url) override;
  void end_event_loop(int code, bool restart) override;

 private:
  static gboolean run_queued(gpointer self);
  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             gpointer self);
  WebKitNetworkSession* network_session();
  void load_web_process_module();
  void register_channel_scheme();
  static void on_channel_request(WebKitURISchemeRequest* request, gpointer self);
  // Deep links never load as pages; the runtime answers them itself (see NavigationHandler).
  void register_deep_link_schemes();
  static void on_deep_link_request(WebKitURISchemeRequest* request, gpointer);
  void trust_development_certificate(WebKitNetworkSession* session);
  void cancel_progress(std::uint64_t id);
  void answer_for_development(GtkWidget* dialog, const MessageDialog& shown);

  std::thread::id m_ui_thread;
  GRef<GtkApplication> m_application;
  GRef<WebKitNetworkSession> m_session;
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
  std::deque<std::string> m_dev_dialog_answers;

  std::mutex m_queue_mutex;
  std::deque<std::function<void()>> m_queue;
  GRef<GSource> m_idle_source;
  bool m_shut_down = false;

  mutable std::mutex m_windows_mutex;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> m_windows;
};

}  // namespace casement::gtk
