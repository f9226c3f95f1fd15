#pragma once

// What a desktop client window adds to a webview window (GTK backend): its own error page with
// automatic retries (native widgets in place of the view), recovery from web process crashes, a
// prompt over a page that stopped answering, remembered size, maximised state and zoom, keyboard
// shortcuts and find in page. Downloads are routed by the network session.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "casement/core/client_pages.hpp"
#include "casement/core/crash_recovery.hpp"
#include "casement/core/hang_watch.hpp"
#include "casement/core/services.hpp"
#include "casement/core/window_state.hpp"
#include "casement/gtk/glib_ref.hpp"
#include "casement/gtk/own_page_view.hpp"

namespace casement::gtk {

class ClientWindow {
 public:
  // What the window that holds the view decides for it.
  struct Owner {
    // Ends the application (Ctrl+Q).
    std::function<void()> quit;
    // The top page's load of a URL failed: where to try again, or nothing when the window may
    // not show that page at all.
    std::function<std::optional<std::string>(const std::string& url)> retry_target;
    // Loads a URL again for the page (a retry), not as the application's own load.
    std::function<void(const std::string& url)> load_again;
    // The top page's navigation went to a URL no page can show (a scheme WebKit does not
    // load): the page stays, and the owner decides whether the system opens it.
    std::function<void(const std::string& url)> cannot_show;
  };

  // UI thread. `state_file` is empty when there is no data folder.
  ClientWindow(Owner owner, GtkWindow* window, WebKitWebView* view,
               std::filesystem::path state_file, std::string home_url, ClientTexts texts);
  ~ClientWindow();
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  // The widget to place in the window: the find bar above the view or the window's own page.
  GtkWidget* content() const { return m_content; }
  // Applies the remembered size, maximised state and zoom before the window is shown.
  void restore_state(int default_width, int default_height);
  // Saves the size, maximised state and zoom; called while the window is being destroyed.
  void save_state();
  // A response for the view's top-level document; true when it was decided here.
  bool decide_response(WebKitResponsePolicyDecision* decision);
  // WebKit's network process stopped: the page is loaded again once.
  void network_process_gone();
  // The page sent a message: it works, and the hang watch looks at it for a while.
  void page_working() { watch_page(); }

 private:
  void page_committed(const std::string& url);
  // Puts `page` in place of the view; the view is emptied meanwhile, so that the page that
  // failed runs no more behind it.
  void show_own_page(const OwnPage& page, const char* name);
  // The view in place of our own page, once a page of the app commits.
  void show_view();
  // Where to try a failed load again; nothing, and a log line, when the window may not show it.
  std::optional<std::string> retry_target(const std::string& url);
  void show_failure(LoadFailurePage failure);
  void schedule_retry();
  void retry_now();
  void cancel_retry();
  void process_gone(WebKitWebProcessTerminationReason reason);
  void add_shortcuts();
  void zoom_step(int direction);
  void open_find();
  // Ctrl+P: the print dialog for the page.
  void print_page();
  void close_find();
  void reload();
  // The hang watch: a probe each tick, the prompt after `HangWatch::patience` of silence. The
  // tick runs only while the watch watches; watch_page() notes activity and starts it.
  void watch_hang();
  void watch_page();
  void page_answers();
  void show_hang_prompt();
  void close_hang_prompt();
  void hang_prompt_answered(int response);

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, char* uri,
                                 GError* error, gpointer self);
  static gboolean on_tls_failed(WebKitWebView* view, char* uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, gpointer self);
  static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self);
  static void on_network_changed(GNetworkMonitor* monitor, gboolean available, gpointer self);
  static gboolean on_retry(gpointer self);
  static gboolean on_hang_tick(gpointer self);
  static gboolean on_input(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
  static void on_probe_answered(GObject* view, GAsyncResult* result, gpointer self);
  static void on_responsive_changed(GObject* view, GParamSpec*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);

  Owner m_owner;
  GtkWindow* m_window;
  // Held, so that the view outlives its window's destruction until this object is gone.
  GRef<WebKitWebView> m_view_ref;
  WebKitWebView* m_view;
  GtkWidget* m_content = nullptr;
  GtkWidget* m_find_bar = nullptr;
  GtkWidget* m_find_entry = nullptr;
  // The view or, while the app cannot be shown, our own page.
  GtkWidget* m_stack = nullptr;
  std::unique_ptr<OwnPageView> m_own_page;
  std::filesystem::path m_state_file;
  std::string m_home_url;
  ClientTexts m_texts;
  WindowState m_state;

  // The last app page that loaded: what a crash reloads.
  std::string m_last_page;
  // The failed page and why it failed, while the error page stands in for it. What is tried
  // again is where the failed load started, so that it meets the same checks.
  std::optional<std::string> m_failed_url;
  std::optional<std::string> m_retry_url;
  std::optional<LoadFailure> m_last_failure;
  // The page the crash page stands in for; Ctrl+R and F5 load it again.
  std::optional<std::string> m_crashed_url;
  // A top-level 5xx answer refused in the response decision; shown when its load fails.
  std::optional<LoadFailurePage> m_refused_response;
  // The name of our own page ("error", "crash") while it loads; logged once it is on screen.
  const char* m_own_page_loading = nullptr;
  int m_attempt = 0;
  // Set once a load WebKit cancelled for no known reason was tried again; cleared by a page
  // that commits.
  bool m_retried_cancelled = false;
  GRef<GSource> m_retry;
  gulong m_network_handler = 0;
  CrashRecovery m_crashes;
  HangWatch m_hang;
  GRef<GSource> m_hang_tick;
  // Cancelled with the window, so that a late probe answer finds nothing to touch.
  GRef<GCancellable> m_probes;
  // The not-responding prompt while it is shown.
  GtkWidget* m_hang_prompt = nullptr;
};

struct DownloadRouting {
  // Whether downloads of the view are saved (desktop client windows); others are cancelled.
  std::function<bool(WebKitWebView*)> saves_downloads;
  // Shows the person a download that could not be saved (the file's name and why).
  std::function<void(MessageDialog)> tell;
  ClientTexts texts;
};

// Saves downloads to the Downloads folder as `routing` says.
void route_downloads(WebKitNetworkSession* session, DownloadRouting routing);

}  // namespace casement::gtk
