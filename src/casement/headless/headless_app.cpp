/*
 * Runs an application without real windows: requests are recorded in memory, and UI work waits in
 * a queue until drain() runs it on the calling thread. A simulated page call goes from invoke() or
 * post_message() into the window's command channel, and its reply is read after drain() has
 * emptied the queue and waited for tasks. The app and its windows have separate mutexes. The app
 * calls closed() on a window while holding its own mutex, so window code must not take the app's
 * mutex while holding the window's. Closed windows stay in the map, which keeps their records
 * readable.
 */
#include "casement/headless/headless_app.hpp"

#include <cstdlib>
#include <exception>

#include "casement/core/page_scripts.hpp"
#include "foundation/log.hpp"

namespace casement::headless {

HeadlessWindow::HeadlessWindow(BackendBase& app, WindowConfig config)
    : m_app(app),
      m_config(std::move(config)),
      m_channel(CommandChannel::create(app, m_config.label)),
      m_url(m_config.url) {}

std::string HeadlessWindow::url() const {
  std::lock_guard lock(m_mutex);
  return m_url;
}

// Reads m_closed without locking, so the caller must already hold m_mutex. Locking here would
// deadlock, because std::mutex is not recursive.
std::expected<void, Error> HeadlessWindow::check_open() const {
  if (m_closed)
    return std::unexpected(Error{ErrorKind::Closed, "window `" + m_config.label + "` is closed"});
  return {};
}

std::expected<void, Error> HeadlessWindow::eval(std::string script) {
  std::lock_guard lock(m_mutex);
  if (auto open = check_open(); !open)
    return open;
  // The script is only stored and never run, so a caller sees success for any text while the
  // window is open.
  m_scripts.push_back(std::move(script));
  return {};
}

std::expected<void, Error> HeadlessWindow::navigate(std::string url) {
  std::lock_guard lock(m_mutex);
  if (auto open = check_open(); !open)
    return open;
  // The copy into the history has to come before the move on the next line, which leaves `url`
  // without a usable value.
  m_navigations.push_back(url);
  m_url = std::move(url);
  return {};
}

std::expected<void, Error> HeadlessWindow::show() {
  std::lock_guard lock(m_mutex);
  if (auto open = check_open(); !open)
    return open;
  ++m_shows;
  return {};
}

std::expected<void, Error> HeadlessWindow::set_focus() {
  std::lock_guard lock(m_mutex);
  if (auto open = check_open(); !open)
    return open;
  // A token is stored for each successful request even when it is empty, because focuses() is the
  // length of this list.
  m_focus_tokens.push_back(m_app.take_activation_token());
  return {};
}

std::expected<void, Error> HeadlessWindow::close() {
  {
    std::lock_guard lock(m_mutex);
    // A second close() fails here before the counter is reached, so m_closes is never above 1 and
    // on_closed is scheduled once.
    if (auto open = check_open(); !open)
      return open;
    ++m_closes;
    m_closed = true;
  }
  // The window's lock is released by now, since this call may queue through run_on_ui(), which
  // takes the app's mutex, and on_closed may query this window. The channel and the handler are
  // captured by value, so queued work does not need the window to be alive.
  m_app.run_on_ui_now_or_post([channel = m_channel, closed = m_config.on_closed] {
    channel->close();
    if (closed)
      closed();
  });
  return {};
}

std::vector<std::string> HeadlessWindow::navigations() const {
  std::lock_guard lock(m_mutex);
  return m_navigations;
}
std::vector<std::string> HeadlessWindow::scripts() const {
  std::lock_guard lock(m_mutex);
  return m_scripts;
}
int HeadlessWindow::shows() const {
  std::lock_guard lock(m_mutex);
  return m_shows;
}
int HeadlessWindow::focuses() const {
  std::lock_guard lock(m_mutex);
  // There is no separate counter: the number of focus requests is the number of tokens recorded.
  return static_cast<int>(m_focus_tokens.size());
}
std::vector<std::string> HeadlessWindow::focus_tokens() const {
  std::lock_guard lock(m_mutex);
  return m_focus_tokens;
}
int HeadlessWindow::closes() const {
  std::lock_guard lock(m_mutex);
  return m_closes;
}
bool HeadlessWindow::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}
// Unlike navigate(), this adds nothing to the navigation history and also works on a closed
// window.
void HeadlessWindow::set_url(std::string url) {
  std::lock_guard lock(m_mutex);
  m_url = std::move(url);
}
// Without a handler every navigation is allowed. The handler runs with no window lock held, so it
// may call back into this window.
bool HeadlessWindow::allows_navigation(const Navigation& navigation) const {
  if (!m_config.on_navigation)
    return true;
  // The runtime marks deep links the way the real backend does.
  Navigation asked = navigation;
  // Replaces whatever the caller put in deep_link, so a test cannot force the flag. Only the
  // registered schemes decide it.
  asked.deep_link = m_app.deep_link_schemes().matches(navigation.url);
  return m_config.on_navigation(asked);
}
bool HeadlessWindow::allows_navigation(const std::string& url) const {
  // A bare URL counts as the start of its own chain; a test of a later step in a chain has to pass
  // a full Navigation.
  return allows_navigation(Navigation{.url = url, .chain_start = url});
}
bool HeadlessWindow::allows_navigation(const std::string& url, NavigationFrame frame) const {
  return allows_navigation(Navigation{.url = url, .chain_start = url, .frame = frame});
}

namespace {

AppConfig default_config() {
  AppConfig config;
  config.product_name = "Casement Test";
  config.version = "0.0.0";
  config.identifier = "test.casement.headless";
  config.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801");
  return config;
}

Builder all_services() {
  Builder builder;
  builder.add_single_instance({})
      .add_deep_link()
      .add_dialog()
      .add_opener()
      .add_process()
      .add_updater();
  return builder;
}

}  // namespace

HeadlessApp::HeadlessApp(AppSpec spec)
    : BackendBase(std::move(spec)), m_ui_thread(std::this_thread::get_id()) {}

HeadlessApp::~HeadlessApp() {
  // Tasks report through task_finished(), which uses this class's mutex and condition variable, so
  // they are stopped before those members are destroyed.
  stop_tasks();
}

std::shared_ptr<HeadlessApp> HeadlessApp::create() {
  return create(default_config());
}

// A configuration that cannot be built gives null, with the reason only in the log. A test that
// needs the error itself calls build().
std::shared_ptr<HeadlessApp> HeadlessApp::create(AppConfig config) {
  auto app = build(all_services(), std::move(config));
  if (!app) {
    zorvi::log::line("[casement] ", app.error().message);
    return nullptr;
  }
  return *app;
}

std::expected<std::shared_ptr<HeadlessApp>, Error> HeadlessApp::build(Builder builder,
                                                                      AppConfig config) {
  auto spec = std::move(builder).into_spec(std::move(config));
  if (!spec)
    return std::unexpected(spec.error());
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(*spec)));
}

std::expected<void, Error> HeadlessApp::start(std::vector<std::string> argv) {
  return BackendBase::start(argv);
}

void HeadlessApp::emit(std::string event, Json payload) {
  {
    // The event is copied into the record because the base call below consumes both arguments. The
    // lock ends before that call, since overrides such as all_windows() and run_on_ui() take the
    // same mutex.
    std::lock_guard lock(m_mutex);
    m_events.push_back({event, payload});
  }
  BackendBase::emit(std::move(event), std::move(payload));
}

std::expected<std::filesystem::path, Error> HeadlessApp::app_local_data_dir() const {
  // Read on every call, so that each test can point it elsewhere.
  std::filesystem::path base;
  // A relative value is ignored as if unset. With XDG_DATA_HOME=data and HOME=/home/t the base is
  // /home/t/.local/share. An empty HOME also counts as unset.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home && std::filesystem::path(data_home).is_absolute()) {
    base = data_home;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(Error{ErrorKind::Platform, "neither XDG_DATA_HOME nor HOME is set"});
  }
  return base / spec().config.identifier;
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  // A closed window is hidden from the application here, while headless_window() still returns it
  // so that a test can read its counters.
  if (it == m_windows.end() || it->second->closed())
    return nullptr;
  return it->second;
}

std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second;
}

// Never runs the work inline, even on the UI thread. The notification wakes a drain() that is
// waiting for tasks, so work posted by a task is picked up at once.
void HeadlessApp::run_on_ui(std::function<void()> work) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(work));
  }
  m_changed.notify_all();
}

// The empty locked block matters. drain() checks for idle tasks under this mutex and then sleeps;
// taking the mutex once means the notification cannot fall between that check and the sleep and be
// lost.
void HeadlessApp::task_finished() {
  { std::lock_guard lock(m_mutex); }
  m_changed.notify_all();
}

std::expected<std::shared_ptr<Window>, Error> HeadlessApp::create_window(WindowConfig config) {
  // The result has two layers: the outer one is empty when the work could not run, and the inner
  // one holds the window or the label error.
  auto created = call_on_ui<std::expected<std::shared_ptr<Window>, Error>>(
      [this, config = std::move(config)]() -> std::expected<std::shared_ptr<Window>, Error> {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(config.label);
        // Only an open window blocks its label. After a close the label can be used again, and the
        // new window replaces the old one in the map, so keep a pointer to the old one if its
        // records are still needed.
        if (it != m_windows.end() && !it->second->closed()) {
          return std::unexpected(
              Error{ErrorKind::Invalid, "a window labelled `" + config.label + "` already exists"});
        }
        auto window = std::make_shared<HeadlessWindow>(*this, config);
        m_windows[config.label] = window;
        return window;
      });
  if (!created)
    return std::unexpected(Error{ErrorKind::Closed, "the event loop has ended"});
  return *created;
}

std::shared_ptr<HeadlessWindow> HeadlessApp::add_window(std::string label, std::string url) {
  WindowConfig config;
  config.label = std::move(label);
  config.url = std::move(url);
  auto created = create_window(config);
  if (!created)
    return nullptr;
  // The downcast holds because create_window() above makes nothing but HeadlessWindow objects.
  return std::static_pointer_cast<HeadlessWindow>(*created);
}

// Call this on the UI thread, since queued work runs on whichever thread is here. Each round takes
// the whole queue, runs it and looks again: if an item starts a task and the task posts another
// item, that item runs in a later round of the same call.
bool HeadlessApp::drain(std::chrono::milliseconds timeout) {
  // One deadline covers all rounds. It limits only the waiting; a work item that is already
  // running is not interrupted.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(m_mutex);
      bool settled = m_changed.wait_until(
          lock, deadline, [&] { return !m_queue.empty() || !m_tasks || m_tasks->idle(); });
      if (!settled)
        return false;
      // The wait also ends when tasks are idle or there is no task object, so an empty queue at
      // this point means that nothing is left to do.
      if (m_queue.empty())
        return true;
      // Swapping the queue out lets the work run unlocked, so it may call run_on_ui() itself. What
      // it adds lands in the next batch.
      batch.swap(m_queue);
    }
    for (auto& work : batch) {
      // A failing item is logged and the rest of the batch still runs. Exceptions not derived from
      // std::exception leave drain().
      try {
        work();
      } catch (const std::exception& error) {
        zorvi::log::line("[casement] UI work failed: ", error.what());
      }
    }
  }
}

// The command and key are dumped as JSON strings so that quotes in them are escaped. Command greet
// without arguments gives {"args":{},"cmd":"greet","key":"..."}. An unknown window is caught in
// post_message(), which returns an unanswered result.
InvokeResult HeadlessApp::invoke(std::string window_label, std::string page_url,
                                 std::string command, Json args) {
  // The text the host IPC object puts together.
  auto text = R"({"args":)" + args.dump() + R"(,"cmd":)" + Json(command).dump() + R"(,"key":)" +
              Json(invoke_key(window_label)).dump() + "}";
  return post_message(window_label, std::move(page_url), std::move(text));
}

InvokeResult HeadlessApp::post_message(std::string_view window_label, std::string page_url,
                                       std::string text) {
  auto window = headless_window(window_label);
  if (!window)
    return {};
  // Shared with the callback because a reply may still arrive after drain() has timed out and this
  // function has returned.
  auto envelope = std::make_shared<std::optional<std::string>>();
  window->channel().receive_message(
      std::move(text), page_url, [envelope](std::string reply) { *envelope = std::move(reply); });
  drain();
  if (!*envelope)
    return {};
  InvokeResult result;
  result.answered = true;
  // Parsing without exceptions gives a discarded value for malformed text. That value is not an
  // object, so the pending branch is skipped.
  auto parsed = Json::parse(**envelope, nullptr, false);
  if (parsed.is_object() && parsed.contains("pending") && parsed["pending"].is_string()) {
    // A reply of {"pending":"7"} means the answer must be fetched with a GET whose path is
    // /answer/7. The fetched body then replaces the envelope and is decoded like a direct reply.
    auto fetched = channel_request(window_label, page_url, "GET",
                                   std::string(page::channel_scheme) + "://" +
                                       std::string(page::channel_host) + "/answer/" +
                                       parsed["pending"].get<std::string>());
    // The page did get a reply, so answered stays true, but ok is false and text holds, for
    // example, "channel answered 404".
    if (fetched.status != 200)
      return {true, false, Json(), "channel answered " + std::to_string(fetched.status)};
    result.fetched = true;
    *envelope = std::move(fetched.body);
  }
  // {"ok":true,"value":<text>} carries the value's text as the command produced it.
  constexpr std::string_view ok_head = R"({"ok":true,"value":)";
  // The prefix must match byte for byte; an answer with other spacing or key order falls into the
  // error branch.
  if (envelope->value().starts_with(ok_head)) {
    result.ok = true;
    // Cuts off the 19-character head and the closing brace. For {"ok":true,"value":42}, which has
    // 22 characters, this takes 22 - 19 - 1 = 2 characters from position 19: 42.
    result.text =
        envelope->value().substr(ok_head.size(), envelope->value().size() - ok_head.size() - 1);
    result.value = Json::parse(result.text, nullptr, false);
  } else {
    // Parsed again because the envelope may now hold the fetched body instead of the first reply.
    parsed = Json::parse(**envelope, nullptr, false);
    result.text = parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                      ? parsed["error"].get<std::string>()
                      : "invalid answer";
  }
  return result;
}

ChannelResponse HeadlessApp::channel_request(std::string_view window_label, std::string page_url,
                                             std::string method, std::string uri,
                                             std::optional<std::string> body) {
  auto window = headless_window(window_label);
  if (!window)
    return {};
  auto response = std::make_shared<ChannelResponse>();
  // The body reader keeps its text and offset behind shared pointers, so copies of the
  // std::function continue from the same position.
  window->channel().receive_request(
      method, uri,
      [body = std::make_shared<std::optional<std::string>>(std::move(body)),
       offset = std::make_shared<std::size_t>(0)](std::size_t most) -> std::optional<std::string> {
        if (!*body)
          return std::nullopt;
        // Body hello read with a limit of 2 gives "he", "ll", "o" and then empty strings, as the
        // offset stops at the size.
        auto piece = (*body)->substr(std::min(*offset, (*body)->size()), most);
        *offset += piece.size();
        return piece;
      },
      std::move(page_url),
      [response](int status, CommandChannel::SchemeBody body, std::string_view) {
        std::string text;
        // A body is either a whole string or a stream. A stream is read to its end here, and a
        // failed read turns the status into 502 with an empty body.
        if (auto* whole = std::get_if<std::string>(&body)) {
          text = std::move(*whole);
        } else if (auto all = std::get<std::shared_ptr<BodyStream>>(body)->read_all()) {
          text = std::move(*all);
        } else {
          status = 502;
        }
        *response = {true, status, std::move(text)};
      });
  drain();
  std::lock_guard lock(m_mutex);
  return *response;
}

std::string HeadlessApp::invoke_key(std::string_view window_label) {
  auto window = headless_window(window_label);
  return window ? window->channel().invoke_key() : std::string();
}

void HeadlessApp::load_page(std::string_view window_label, std::string url, LoadEvent event) {
  auto window = headless_window(window_label);
  if (!window)
    return;
  // The new URL is set before the channel and page_load() hear of the page, so code they run sees
  // the new address. Other load events leave the URL as it is.
  if (event == LoadEvent::Started) {
    window->set_url(url);
    window->channel().page_committed();
  }
  page_load(*window, url, event);
  drain();
}

void HeadlessApp::second_launch(std::vector<std::string> argv, std::string cwd,
                                std::string activation_token) {
  handle_second_launch(std::move(argv), std::move(cwd), std::move(activation_token));
  drain();
}

std::vector<EmittedEvent> HeadlessApp::emitted_events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<MessageDialog> HeadlessApp::dialogs() const {
  std::lock_guard lock(m_mutex);
  return m_dialogs;
}

void HeadlessApp::set_dialog_answer(bool accepted) {
  std::lock_guard lock(m_mutex);
  m_dialog_answer = accepted;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(m_mutex);
  return m_opened;
}

void HeadlessApp::set_open_failure(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_open_failure = std::move(message);
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(m_mutex);
  return m_exit_code;
}

bool HeadlessApp::restart_requested() const {
  std::lock_guard lock(m_mutex);
  return m_restart;
}

std::vector<std::shared_ptr<Window>> HeadlessApp::all_windows() {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<Window>> windows;
  for (auto& [label, window] : m_windows) {
    // Closed windows stay in the map for inspection, so they have to be filtered out here. The
    // result is ordered by label, not by creation.
    if (!window->closed())
      windows.push_back(window);
  }
  return windows;
}

bool HeadlessApp::on_ui_thread() const {
  return std::this_thread::get_id() == m_ui_thread;
}

void HeadlessApp::present_message_dialog(MessageDialog dialog, std::function<void(bool)> done) {
  bool answer;
  {
    std::lock_guard lock(m_mutex);
    m_dialogs.push_back(std::move(dialog));
    // The answer is fixed when the dialog is presented, so set_dialog_answer() must be called
    // earlier; a later change affects only later dialogs.
    answer = m_dialog_answer;
  }
  // Dismissed on a later turn of the loop, as a real dialog would be.
  run_on_ui([done = std::move(done), answer] {
    if (done)
      done(answer);
  });
}

void HeadlessApp::present_progress(std::uint64_t id, ProgressDialog dialog,
                                   std::function<void()> on_cancel) {
  std::lock_guard lock(m_mutex);
  // Kept in opening order, because press_progress_cancel() takes a position in this list, whereas
  // the backend refers to windows by id.
  m_progress.push_back({id, ProgressRecord{.dialog = std::move(dialog)}});
  m_progress_cancel[id] = std::move(on_cancel);
}

void HeadlessApp::update_progress(std::uint64_t id, std::optional<double> fraction) {
  std::lock_guard lock(m_mutex);
  for (auto& [known, record] : m_progress) {
    if (known != id)
      continue;
    // A missing fraction counts as a pulse. An unknown id matches no record and changes nothing.
    if (fraction)
      record.fractions.push_back(*fraction);
    else
      ++record.pulses;
  }
}

// Marks the record instead of erasing it, so positions stay stable. The cancel handler is kept as
// well and can still be triggered.
void HeadlessApp::close_progress(std::uint64_t id) {
  std::lock_guard lock(m_mutex);
  for (auto& [known, record] : m_progress)
    if (known == id)
      record.closed = true;
}

std::vector<ProgressRecord> HeadlessApp::progress_windows() const {
  std::lock_guard lock(m_mutex);
  std::vector<ProgressRecord> records;
  for (const auto& [id, record] : m_progress)
    records.push_back(record);
  return records;
}

void HeadlessApp::press_progress_cancel(std::size_t index) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(m_mutex);
    // The handler is copied, so Cancel can be pressed more than once. It runs at the next drain(),
    // and an index out of range does nothing.
    if (index < m_progress.size())
      cancel = m_progress_cancel[m_progress[index].first];
  }
  if (cancel)
    run_on_ui(std::move(cancel));
}

std::optional<std::vector<std::string>> HeadlessApp::restart_command_for(
    const std::vector<std::string>& argv) const {
  auto command = restart_command(argv);
  if (!command.program)
    return std::nullopt;
  return command.argv;
}

std::expected<void, Error> HeadlessApp::launch_default_handler(const std::string& url) {
  std::lock_guard lock(m_mutex);
  // Checked before recording, so opened_urls() lists only the opens that succeeded.
  if (m_open_failure)
    return std::unexpected(Error{ErrorKind::Platform, *m_open_failure});
  m_opened.push_back(url);
  return {};
}

// Only records the request: windows stay open and drain() keeps working. A later call overwrites
// both values.
void HeadlessApp::end_event_loop(int code, bool restart) {
  std::lock_guard lock(m_mutex);
  m_exit_code = code;
  m_restart = restart;
}

}  // namespace casement::headless
