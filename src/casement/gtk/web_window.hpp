#pragma once

// One webview window of the GTK backend. Private to the backend.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "casement/core/backend_base.hpp"
#include "casement/core/command_channel.hpp"
#include "casement/gtk/body_push.hpp"
#include "casement/gtk/client_window.hpp"
#include "casement/gtk/glib_ref.hpp"
#include "casement/gtk/top_navigation.hpp"

namespace casement::gtk {

class WebWindow;

// What a window needs of the runtime that holds it, beside the shared backend.
class WindowHost {
 public:
  virtual BackendBase& app() = 0;
  // Whether web content may use hardware acceleration.
  virtual bool web_acceleration() const = 0;
  // UI thread. The window has been destroyed.
  virtual void forget_window(const WebWindow& window) = 0;
  // UI thread, before the view's first load. The web-process module offers its body sink to
  // the app pages in the top frame of this view (webkit_web_view_get_page_id), no others.
  virtual void offer_body_sink(std::uint64_t page_id) = 0;
  // UI thread. Ends the event loop; windows save their state as they close.
  virtual void quit() = 0;
  // UI thread. A person asked to close the desktop client window: true keeps it (the host hid
  // it, or asks first), false lets it close.
  virtual bool close_requested(WebWindow& /*window*/) { return false; }

  virtual ~WindowHost() = default;
};

// A GtkApplicationWindow holding one WebKitWebView. The GTK objects are touched on the UI
// thread only; the public operations post there through a weak reference, so work for a
// window that has gone is dropped.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(WindowHost& host, WindowConfig config);
  ~WebWindow() override;

  const std::string& label() const override { return m_config.label; }
  std::string url() const override;
  std::expected<void, Error> eval(std::string script) override;
  std::expected<void, Error> navigate(std::string url) override;
  std::expected<void, Error> show() override;
  std::expected<void, Error> set_focus() override;
  std::expected<void, Error> close() override;

  // UI thread.
  void realize(GtkApplication* application, WebKitNetworkSession* session);
  bool is_open() const { return !m_closed.load(); }
  WebKitWebView* view() const { return m_view; }
  // UI thread. Null once the window has been destroyed.
  GtkWindow* gtk_window() const { return m_window; }
  bool desktop_client() const { return m_config.desktop_client; }
  // UI thread. WebKit's network process stopped; a client window loads its page again once.
  void network_process_gone() {
    if (m_client)
      m_client->network_process_gone();
  }

  // UI thread. A request of the runtime's channel scheme made by this window's page.
  void channel_request(WebKitURISchemeRequest* request);

 private:
  std::expected<void, Error> post(void (*operation)(WebWindow&, const std::string&),
                                  std::string argument);
  void set_url(std::string url);
  // UI thread. The URL of the page the view shows now.
  std::string page_url() const;

  // Whether the URL is of one of the application's deep-link schemes.
  bool is_deep_link(const char* uri) const;
  // Tells the navigation handler of a deep link in a frame; it never loads, whatever the answer.
  void tell_deep_link(const char* uri, NavigationFrame frame);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(GObject* view, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                       WebKitURIRequest* request, gpointer self);
  bool allows_action(WebKitNavigationAction* action);
  bool allows_top_answer(WebKitResponsePolicyDecision* decision);
  // The top frame's load of `url` failed: the navigation handler is asked as it would have been
  // at the answer. Where to load again (the start of the failed load's chain), or nothing.
  std::optional<std::string> retry_target(const std::string& url);
  // Loads `url` again for the page; the navigation is not the application's own.
  void load_again(const std::string& url);
  // The top frame cannot show `url` (a scheme WebKit does not load). The navigation handler is
  // asked as at the answer; what it allows goes to the system opener when its scheme is one
  // that opens outside, and is dropped otherwise.
  void cannot_show(const std::string& url);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_close_request(GtkWindow* window, gpointer self);

  WindowHost& m_host;
  BackendBase& m_app;
  WindowConfig m_config;
  std::atomic<bool> m_closed{false};
  // UI thread. Set by close(): the window closes whatever the host would decide.
  bool m_closing = false;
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
  // UI thread. A URL load_again() is loading, until its navigation action is seen.
  std::optional<std::string> m_load_again;
  // UI thread. Bodies being handed to the page; stopped when the page changes.
  std::vector<std::shared_ptr<BodyPush>> m_pushes;
  void stop_pushes();
};

}  // namespace casement::gtk
