#pragma once

// The headless backend: in-memory windows that record what the application asks of them, for
// unit tests of application code. The thread that creates the HeadlessApp is its UI thread;
// queued UI work runs when that thread calls drain().

#include <chrono>
#include <condition_variable>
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
#include "casement/headless/headless_desktop.hpp"

namespace casement::headless {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(BackendBase& app, WindowConfig config);

  const std::string& label() const override { return m_config.label; }
  std::string url() const override;
  std::expected<void, Error> eval(std::string script) override;
  std::expected<void, Error> navigate(std::string url) override;
  std::expected<void, Error> show() override;
  std::expected<void, Error> set_focus() override;
  std::expected<void, Error> close() override;

  const WindowConfig& config() const { return m_config; }
  std::vector<std::string> navigations() const;
  std::vector<std::string> scripts() const;
  int shows() const;
  int focuses() const;
  // The activation token each focus request took, in order ("" for none).
  std::vector<std::string> focus_tokens() const;
  int closes() const;
  bool closed() const;

  // Test aids: what a real webview would do.
  void set_url(std::string url);
  // Asks the navigation handler about a navigation; true when it may go ahead. The URL alone is
  // the start of a navigation whose frame is not known, as WebKitGTK first asks about it.
  bool allows_navigation(const Navigation& navigation) const;
  bool allows_navigation(const std::string& url) const;
  // A navigation whose frame the backend names (a deep link's, on WebKitGTK).
  bool allows_navigation(const std::string& url, NavigationFrame frame) const;
  // The runtime's end of this window's command channel. UI thread.
  CommandChannel& channel() { return *m_channel; }

 private:
  std::expected<void, Error> check_open() const;

  BackendBase& m_app;
  WindowConfig m_config;
  std::shared_ptr<CommandChannel> m_channel;
  mutable std::mutex m_mutex;
  std::string m_url;
  std::vector<std::string> m_navigations;
  std::vector<std::string> m_scripts;
  int m_shows = 0;
  std::vector<std::string> m_focus_tokens;
  int m_closes = 0;
  bool m_closed = false;
};

struct EmittedEvent {
  std::string event;
  Json payload;
};

// A progress window as it stands.
struct ProgressRecord {
  ProgressDialog dialog;
  std::vector<double> fractions;  // every fraction shown, in order
  int pulses = 0;
  bool closed = false;
};

// The answer a page would have received.
struct InvokeResult {
  bool answered = false;
  bool ok = false;
  Json value;            // the resolved value (parsed from the answer's JSON text)
  std::string text;      // resolved JSON text, or the rejection message
  bool fetched = false;  // the answer was large and fetched through the channel scheme
};

// A response of the channel scheme.
struct ChannelResponse {
  bool answered = false;
  int status = 0;
  std::string body;
};

class HeadlessApp final : public BackendBase, public std::enable_shared_from_this<HeadlessApp> {
 public:
  // An application without windows or hooks, with every service registered; identifier
  // "test.casement.headless" and app origin https://127.0.0.1:47801 unless configured.
  static std::shared_ptr<HeadlessApp> create();
  static std::shared_ptr<HeadlessApp> create(AppConfig config);
  // Built from a builder like a real application. Call start() to create the configured
  // windows and run the setup step.
  static std::expected<std::shared_ptr<HeadlessApp>, Error> build(Builder builder,
                                                                  AppConfig config);
  ~HeadlessApp() override;

  // Creates the configured windows and runs the setup step, like a backend when its event loop
  // is ready; an error is the message a real backend would print before exiting.
  std::expected<void, Error> start(std::vector<std::string> argv = {"casement"});

  // AppHandle
  void emit(std::string event, Json payload) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  void run_on_ui(std::function<void()> work) override;
  std::expected<std::shared_ptr<Window>, Error> create_window(WindowConfig config) override;
  bool on_ui_thread() const override;
  // The Linux answer, like the GTK backend's: $XDG_DATA_HOME (when absolute) or
  // $HOME/.local/share, then the identifier.
  std::expected<std::filesystem::path, Error> app_local_data_dir() const override;
  DesktopPlatform* desktop_platform() override { return &m_desktop; }

  // Test aids.
  HeadlessDesktop& desktop() { return m_desktop; }
  std::shared_ptr<HeadlessWindow> add_window(std::string label, std::string url);
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
  // Runs queued UI work and waits for spawned tasks until both are done. False on time-out.
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // A page invocation from the top frame of `page_url`, which holds the window's invoke key,
  // through the window's command channel like a page's host IPC object sends it; then drain().
  // Unanswered when there is no such window.
  InvokeResult invoke(std::string window_label, std::string page_url, std::string command,
                      Json args = Json::object());
  // Any text a frame of `page_url` posts to the window's message handler; a pending answer is
  // fetched through the channel scheme as the page's script would.
  InvokeResult post_message(std::string_view window_label, std::string page_url, std::string text);
  // A request of the channel scheme made by the window's page; then drain().
  ChannelResponse channel_request(std::string_view window_label, std::string page_url,
                                  std::string method, std::string uri,
                                  std::optional<std::string> body = std::string());
  // The invoke key of the window's channel (what the top-frame script holds).
  std::string invoke_key(std::string_view window_label);
  // The page of the window commits (Started: its URL becomes `url`) or finishes loading.
  void load_page(std::string_view window_label, std::string url, LoadEvent event);
  // A second launch handing its arguments over, with the activation token its launcher gave it;
  // then drain().
  void second_launch(std::vector<std::string> argv, std::string cwd = "/",
                     std::string activation_token = {});

  std::vector<EmittedEvent> emitted_events() const;
  std::vector<MessageDialog> dialogs() const;
  void set_dialog_answer(bool accepted);
  std::vector<std::string> opened_urls() const;
  // Makes later opens fail with this message (or succeed again with nullopt).
  void set_open_failure(std::optional<std::string> message);
  std::optional<int> exit_code() const;
  bool restart_requested() const;
  // The command a restart_from would start for a launch with `argv`.
  std::optional<std::vector<std::string>> restart_command_for(
      const std::vector<std::string>& argv) const;
  std::vector<ProgressRecord> progress_windows() const;
  // The user presses Cancel in the progress window opened `index`-th (from 0); runs on the UI
  // thread.
  void press_progress_cancel(std::size_t index);

 protected:
  std::vector<std::shared_ptr<Window>> all_windows() override;
  void present_message_dialog(MessageDialog dialog, std::function<void(bool)> done) override;
  void present_progress(std::uint64_t id, ProgressDialog dialog,
                        std::function<void()> on_cancel) override;
  void update_progress(std::uint64_t id, std::optional<double> fraction) override;
  void close_progress(std::uint64_t id) override;
  std::expected<void, Error> launch_default_handler(const std::string& url) override;
  void end_event_loop(int code, bool restart) override;
  void task_finished() override;

 private:
  explicit HeadlessApp(AppSpec spec);

  std::thread::id m_ui_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_queue;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> m_windows;
  std::vector<EmittedEvent> m_events;
  std::vector<MessageDialog> m_dialogs;
  bool m_dialog_answer = true;
  std::vector<std::pair<std::uint64_t, ProgressRecord>> m_progress;
  std::map<std::uint64_t, std::function<void()>> m_progress_cancel;
  std::vector<std::string> m_opened;
  std::optional<std::string> m_open_failure;
  std::optional<int> m_exit_code;
  bool m_restart = false;
  HeadlessDesktop m_desktop{spec().config.identifier};
};

}  // namespace casement::headless
