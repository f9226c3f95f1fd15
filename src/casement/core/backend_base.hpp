#pragma once

// What every backend shares: services, events, access rules, invocation routing, the task pool
// and the page-side scripts. A backend supplies windows, the UI thread and the platform calls.

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "casement/core/app_handle.hpp"
#include "casement/core/app_link.hpp"
#include "casement/core/builder.hpp"
#include "casement/core/deep_link_schemes.hpp"
#include "casement/core/desktop_platform.hpp"
#include "casement/core/desktop_presence.hpp"
#include "casement/core/page_handles.hpp"
#include "casement/core/restart.hpp"
#include "casement/core/runtime_commands.hpp"
#include "casement/core/task_pool.hpp"

namespace casement {

// Events of the runtime's own services. Pages can neither emit nor hear them.
inline constexpr std::string_view runtime_event_prefix = "deep-link://";
bool is_runtime_event(std::string_view event);
// Events the runtime sends to one page about its own handles (tray clicks, menu items). Pages
// may hear them but not emit them.
inline constexpr std::string_view desktop_event_prefix = "casement-desktop://";

// The message of every refused invocation: unknown name, wrong frame or wrong origin alike.
std::string unknown_command_message(std::string_view command);

// The base class of every backend. It implements the application handle's services, events,
// access rules and invocation routing; the backend derived from it adds windows, the UI thread,
// the data folder and the platform calls below.
class BackendBase : public AppHandle {
 public:
  explicit BackendBase(AppSpec spec);
  ~BackendBase() override;

  void emit(std::string event, Json payload) override;
  ListenerId listen(std::string event, std::function<void(const Json&)> handler) override;
  void unlisten(ListenerId id) override;
  void spawn(std::function<void()> work) override;
  std::shared_ptr<AppLink> link() override { return m_link; }
  const AppInfo& info() const override { return m_info; }
  DeepLink* deep_link() override;
  DialogService* dialog() override;
  Opener* opener() override;
  Process* process() override;
  std::shared_ptr<Updater> updater() override;
  std::vector<std::string> services() const override;
  bool has_tray_icon() const override;

  const AppSpec& spec() const { return m_spec; }
  const DeepLinkSchemes& deep_link_schemes() const { return m_deep_link_schemes; }

  // True on the thread that runs the event loop.
  virtual bool on_ui_thread() const = 0;
  // Runs `work` at once when called on the UI thread; from any other thread, posts it there.
  void run_on_ui_now_or_post(std::function<void()> work);

  // The document-start script of one webview: the host IPC object bound to that webview's
  // invoke key, the link handler when enabled, then the appended init scripts. Everything in it
  // is guarded so that it does nothing outside the top frame of app-origin pages.
  // The page API object joins them in windows that an access rule names.
  std::vector<std::string> document_start_scripts(const std::string& invoke_key,
                                                  std::string_view window_label) const;

  // The platform calls of the page API's desktop operations; null where the backend has none.
  virtual DesktopPlatform* desktop_platform() { return nullptr; }
  // The labels of the open windows. UI thread.
  std::vector<std::string> window_labels();
  // The images, menus and tray icons of each window's current document. UI thread.
  PageHandles& page_handles() { return m_handles; }
  // What a tray icon of the window shows: the page's state with the window's badge (see
  // with_badge). UI thread.
  TrayState shown_tray_state(std::string_view window_label, const TrayState& state) const;
  // Sends an event to the page listeners of one window's current document, when it is an app
  // page. UI thread.
  void deliver_to_window(std::string_view window_label, const std::string& event,
                         const Json& payload);

  // The event loop is ready: runs plugin inits, creates the configured windows and runs the
  // setup step. `argv` are the process arguments (deep links are picked out of them). An error
  // is the fatal message to print.
  std::expected<void, Error> start(const std::vector<std::string>& argv);

  // A second launch handed its arguments over. UI thread. `activation_token` is what the
  // launcher gave that process to raise a window with (XDG activation on Wayland, a startup
  // notification id on X11), empty when it had none; it is kept for the next window brought
  // forward.
  void handle_second_launch(std::vector<std::string> argv, std::string cwd,
                            std::string activation_token = {});
  // The token of the latest second launch, handed out once: the compositor accepts it for one
  // activation. Empty when there is none. Any thread.
  std::string take_activation_token();

  bool allows(std::string_view window_label, std::string_view page_url,
              std::string_view permission) const;
  bool has_app_origin(std::string_view url) const;
  // Whether an access rule names the window: its app pages are the ones the runtime serves.
  bool access_rules_cover(std::string_view window_label) const;

  // Calls the page-load handler. UI thread.
  void page_load(Window& window, const std::string& url, LoadEvent event);

 protected:
  // Backend operations.
  virtual std::vector<std::shared_ptr<Window>> all_windows() = 0;
  // UI thread only.
  virtual void present_message_dialog(MessageDialog dialog, std::function<void(bool)> done) = 0;
  // Progress windows, named by `id` in later calls. UI thread only.
  virtual void present_progress(std::uint64_t id, ProgressDialog dialog,
                                std::function<void()> on_cancel) = 0;
  // A fraction, or nothing to pulse.
  virtual void update_progress(std::uint64_t id, std::optional<double> fraction) = 0;
  virtual void close_progress(std::uint64_t id) = 0;
  virtual std::expected<void, Error> launch_default_handler(const std::string& url) = 0;
  virtual void end_event_loop(int code, bool restart) = 0;
  // Desktop presence, UI thread. A backend without a desktop shows nothing.
  virtual void show_notification(const PageNotification&) {}
  virtual void withdraw_notification(const PageNotification&) {}
  virtual void show_badge(const std::string& /*window_label*/, Badge) {}
  // The remembered notification answers changed (see notification_answers).
  virtual void notification_answers_changed() {}

  // Shows a permission dialog with a "remember" check box; `done` gets whether the user
  // allowed and whether to remember it. Without a check box of its own, it remembers. UI thread.
  virtual void present_permission_dialog(MessageDialog dialog, std::string /*remember_label*/,
                                         std::function<void(bool allowed, bool remember)> done) {
    present_message_dialog(std::move(dialog),
                           [done = std::move(done)](bool allowed) { done(allowed, true); });
  }

  // The remembered notification answers of each origin. UI thread.
  std::map<std::string, PermissionAnswer> notification_answers();

 public:
  // WebKit asks whether the page of `window_label`, now at `page_url`, may have `permission`.
  // Refused without a dialog unless an access rule names the window, the page is on the app
  // origin and the app page announced the request; otherwise the remembered answer, else the
  // person's. `done` runs once, on the UI thread.
  void decide_page_permission(const std::string& window_label, const std::string& page_url,
                              PagePermission permission, std::function<void(bool)> done);
  // A new page in the window: its announcements go with the old one. UI thread.
  void forget_announcements(const std::string& window_label);

 protected:
  // Runs `work` on the UI thread and waits for its result (in place on the UI thread). Empty
  // when the event loop dropped the work before running it.
  template <typename T>
  std::optional<T> call_on_ui(std::function<T()> work);

  // Closes the application's link, then stops the task pool. Must be called by the backend's
  // destructor before its own members go away.
  void stop_tasks();

  // What a restart of the launch `argv` starts (see restart_from).
  RestartCommand restart_command(const std::vector<std::string>& argv) const;

 private:
  // Each window's command channel routes here the invocations that passed its checks.
  friend class CommandChannel;
  // Routes one invocation whose frame passed the invoke-key check. UI thread only.
  void handle_invocation(Invocation invocation);

  class DialogImpl;
  class OpenerImpl;
  class ProcessImpl;
  class DeepLinkImpl;
  class ProgressImpl;
  friend class DialogImpl;
  friend class ProgressImpl;
  friend class OpenerImpl;
  friend class ProcessImpl;
  friend class DeepLinkImpl;

  bool run_runtime_command(Invocation& invocation);
  // The window's document went (see PageHandles). UI thread.
  void end_document(std::string_view window_label) { m_handles.end_document(window_label); }
  // The notification and badge commands (presence_commands.cpp).
  void run_presence_command(Invocation& invocation);
  // Shows the window's badge in its title, on the dock and in its document's tray icons.
  void set_badge(const std::string& window_label, Badge badge);
  PermissionStore& permissions();
  void deliver_to_pages(const std::string& event, const Json& payload);

  AppSpec m_spec;
  DeepLinkSchemes m_deep_link_schemes;
  AppInfo m_info;
  std::shared_ptr<AppLink> m_link;

  mutable std::mutex m_listeners_mutex;
  std::map<ListenerId, std::pair<std::string, std::shared_ptr<std::function<void(const Json&)>>>>
      m_listeners;
  std::atomic<ListenerId> m_next_listener{1};

  std::unique_ptr<DialogImpl> m_dialog;
  std::unique_ptr<OpenerImpl> m_opener;
  std::unique_ptr<ProcessImpl> m_process;
  std::unique_ptr<DeepLinkImpl> m_deep_link;
  std::atomic<std::uint64_t> m_next_progress{1};
  mutable std::mutex m_restart_mutex;
  std::optional<std::filesystem::path> m_restart_executable;
  std::shared_ptr<Updater> m_updater;
  const ServiceEntry* m_single_instance = nullptr;
  // UI thread. Read at first use; the requests waiting for an open permission dialog.
  std::unique_ptr<PermissionStore> m_permissions;
  std::map<std::string, std::vector<std::shared_ptr<Responder>>> m_asking;
  // UI thread. Requests the app page of each window announced and WebKit has not asked yet.
  std::map<std::string, std::map<std::string, int>, std::less<>> m_announced;
  std::mutex m_activation_mutex;
  std::string m_activation_token;
  PageHandles m_handles;
  // UI thread. The badge of each window that shows one; it outlasts the window's documents, as
  // the title and the dock do.
  std::map<std::string, Badge, std::less<>> m_badges;

 protected:
  std::unique_ptr<TaskPool> m_tasks;
  // Notified when a task finishes; the headless backend waits on it.
  virtual void task_finished() {}
};

template <typename T>
std::optional<T> BackendBase::call_on_ui(std::function<T()> work) {
  if (on_ui_thread())
    return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  run_on_ui([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace casement
