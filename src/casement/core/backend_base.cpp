/*
 * Carries the services and the routing that backends share, on top of the windows, UI thread and
 * platform calls a derived class supplies. The service classes post their platform work to the UI
 * thread and keep shared state behind small mutexes; event and link handlers are copied out and
 * run after the lock is released. A page's invocation enters through handle_invocation, passes the
 * origin check, then goes to the runtime commands, the desktop commands or the application's
 * dispatcher. start() expects a running UI side, and stop_tasks() must come before the derived
 * backend's own members go away.
 */
#include "casement/core/backend_base.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "casement/core/desktop_commands.hpp"
#include "casement/core/operation_sets.hpp"
#include "casement/core/page_scripts.hpp"
#include "foundation/log.hpp"
#include "foundation/url/external_schemes.hpp"
#include "foundation/url/url.hpp"

namespace casement {

namespace {

constexpr std::size_t task_threads = 4;

// `*` matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // `star` is the position of the latest `*` and `mark` the place in the text where the run it
  // swallows ends for now. Pattern `a*c` on `abcc`: the star first takes nothing, then `b`, then
  // `bc` once the pattern has run out with text left, and the last `c` matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so that a `*` in the text cannot use up the pattern's
    // `*` as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Going back to the latest star is enough: whatever an earlier star could take by growing,
      // the latest one can take as well. Its run grows by one character and the rest of the
      // pattern starts over.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Stars left at the end match an empty run, so `main*` also matches `main`.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// The serialization of the URL when its scheme may be opened outside. Only that text is ever
// launched: the page's own text may carry line breaks or spaces the parser drops.
std::expected<std::string, Error> external_url(const std::string& url) {
  auto parsed = zorvi::url::Url::parse(url);
  if (!parsed)
    return std::unexpected(Error{ErrorKind::Invalid, parsed.error().message});
  const auto& scheme = parsed->scheme();
  if (zorvi::url::is_external_scheme(scheme))
    return parsed->href();
  return std::unexpected(
      Error{ErrorKind::Refused, "the scheme \"" + scheme + "\" is not opened externally"});
}

std::string build_error(std::string_view reason) {
  return "error while running casement application: " + std::string(reason);
}

}  // namespace

bool is_runtime_event(std::string_view event) {
  return event.starts_with(runtime_event_prefix);
}

std::string unknown_command_message(std::string_view command) {
  return "unknown command `" + std::string(command) + "`";
}

// Keeps the latest state of a progress window and carries it to the UI thread, at most one
// update waiting there at a time.
class BackendBase::ProgressImpl final : public ProgressWindow,
                                        public std::enable_shared_from_this<ProgressImpl> {
 public:
  ProgressImpl(BackendBase& app, std::uint64_t id) : m_app(app), m_id(id) {}
  // Out-of-range fractions are pulled to the nearest end, so 1.5 is stored as 1.0. An empty
  // optional is kept apart from 0.0, as it means pulsing.
  void set_fraction(double fraction) override { store(std::clamp(fraction, 0.0, 1.0)); }
  void pulse() override { store(std::nullopt); }
  void close() override {
    {
      std::lock_guard lock(m_mutex);
      // Only the first close() posts; repeated calls return here, so the backend is asked once per
      // window.
      if (std::exchange(m_closed, true))
        return;
    }
    // Captures the id and not this object, so the window still closes when the caller lets go of
    // its last reference right after close().
    m_app.run_on_ui([app = &m_app, id = m_id] { app->close_progress(id); });
  }

 private:
  void store(std::optional<double> fraction) {
    {
      std::lock_guard lock(m_mutex);
      // Stored even when an update is already waiting, since that update reads the value only when
      // it runs. Fractions 0.1, 0.2 and 0.3 set before the UI thread gets there cost one post,
      // which shows 0.3.
      m_latest = fraction;
      if (m_closed || std::exchange(m_posted, true))
        return;
    }
    // The shared reference keeps this object alive until the post has run. It requires the object
    // to be owned by a shared_ptr, which is how show_progress creates it.
    m_app.run_on_ui([self = shared_from_this()] {
      std::optional<double> latest;
      {
        // Runs before a later close() reaches the UI thread (posts run in order), so the
        // last state set before closing is still shown, the finished fraction included.
        std::lock_guard lock(self->m_mutex);
        // Cleared under the same lock that reads the value: a store() coming after it posts again,
        // and one coming before it is already in `latest`, so no state is missed.
        self->m_posted = false;
        latest = self->m_latest;
      }
      self->m_app.update_progress(self->m_id, latest);
    });
  }

  BackendBase& m_app;
  const std::uint64_t m_id;
  std::mutex m_mutex;
  std::optional<double> m_latest;
  bool m_posted = false;
  bool m_closed = false;
};

class BackendBase::DialogImpl final : public DialogService {
 public:
  explicit DialogImpl(BackendBase& app) : m_app(app) {}
  void show_message(MessageDialog dialog, std::function<void(bool)> done) override {
    m_app.run_on_ui([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
      m_app.present_message_dialog(std::move(dialog), std::move(done));
    });
  }
  std::expected<bool, Error> show_message_blocking(MessageDialog dialog) override {
    // The UI thread has to present the dialog, so waiting for the answer on it would block the
    // very thread the answer depends on.
    if (m_app.on_ui_thread()) {
      return std::unexpected(
          Error{ErrorKind::Refused, "a blocking dialog cannot be shown from the UI thread"});
    }
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    show_message(std::move(dialog), [promise](bool accepted) { promise->set_value(accepted); });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::unexpected(
          Error{ErrorKind::Closed, "the dialog was dropped before it was answered"});
    }
  }
  std::shared_ptr<ProgressWindow> show_progress(ProgressDialog dialog,
                                                std::function<void()> on_cancel) override {
    // The id is taken on the calling thread, before anything is posted, so the returned object can
    // name its window at once. Its updates are posted after the presentation below and so find the
    // window already there.
    const std::uint64_t id = m_app.m_next_progress++;
    m_app.run_on_ui(
        [app = &m_app, id, dialog = std::move(dialog), on_cancel = std::move(on_cancel)]() mutable {
          app->present_progress(id, std::move(dialog), std::move(on_cancel));
        });
    return std::make_shared<ProgressImpl>(m_app, id);
  }

 private:
  BackendBase& m_app;
};

class BackendBase::OpenerImpl final : public Opener {
 public:
  OpenerImpl(BackendBase& app, OpenerOptions options)
      : m_app(app), m_launcher(std::move(options.launcher)) {}
  std::expected<void, Error> open_url(std::string url) override {
    // The scheme check comes before the choice of launcher, so a custom launcher is bound by it
    // too and also gets the serialized URL.
    auto allowed = external_url(url);
    if (!allowed)
      return std::unexpected(allowed.error());
    // A launcher given in the options replaces the platform's default handler. Either one runs on
    // the UI thread, in place when the caller is already there.
    auto result = m_app.call_on_ui<std::expected<void, Error>>([this, url = std::move(*allowed)] {
      return m_launcher ? m_launcher(url) : m_app.launch_default_handler(url);
    });
    if (!result)
      return std::unexpected(Error{ErrorKind::Closed, "the event loop has ended"});
    return *result;
  }

 private:
  BackendBase& m_app;
  std::function<std::expected<void, Error>(const std::string&)> m_launcher;
};

class BackendBase::ProcessImpl final : public Process {
 public:
  explicit ProcessImpl(BackendBase& app) : m_app(app) {}
  void exit(int code) override {
    m_app.run_on_ui([this, code] { m_app.end_event_loop(code, false); });
  }
  void restart() override {
    m_app.run_on_ui([this] { m_app.end_event_loop(0, true); });
  }
  void restart_from(std::filesystem::path executable) override {
    {
      // The path is stored before the loop is asked to end, so that restart_command() finds it
      // when the restart is put together. A later plain restart() leaves it in place and uses it
      // as well.
      std::lock_guard lock(m_app.m_restart_mutex);
      m_app.m_restart_executable = std::move(executable);
    }
    m_app.run_on_ui([this] { m_app.end_event_loop(0, true); });
  }

 private:
  BackendBase& m_app;
};

class BackendBase::DeepLinkImpl final : public DeepLink {
 public:
  std::expected<std::optional<std::vector<std::string>>, Error> launch_urls() override {
    std::lock_guard lock(m_mutex);
    // Hands out a copy and keeps the original, so each caller sees the links of the launch however
    // often they are asked for. An empty optional means the launch carried none.
    return m_launch;
  }
  void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) override {
    std::lock_guard lock(m_mutex);
    // Handlers are held by shared pointer so that deliver() can copy the list cheaply and call
    // them without the lock.
    m_handlers.push_back(
        std::make_shared<std::function<void(const std::vector<std::string>&)>>(std::move(handler)));
  }
  void set_launch(std::optional<std::vector<std::string>> urls) {
    std::lock_guard lock(m_mutex);
    m_launch = std::move(urls);
  }
  // UI thread.
  void deliver(const std::vector<std::string>& urls) {
    std::vector<std::shared_ptr<std::function<void(const std::vector<std::string>&)>>> handlers;
    {
      std::lock_guard lock(m_mutex);
      // With the lock released before the calls, a handler may itself call on_open_urls() without
      // deadlocking. One added that way is not in this copy and first hears the next delivery.
      handlers = m_handlers;
    }
    // Only the native handlers hear of links: a link may carry a sign-in token, which pages
    // must not read, and an application event is something pages can also forge.
    for (auto& handler : handlers)
      (*handler)(urls);
  }

 private:
  std::mutex m_mutex;
  std::optional<std::vector<std::string>> m_launch;
  std::vector<std::shared_ptr<std::function<void(const std::vector<std::string>&)>>> m_handlers;
};

// The initializers rely on the declaration order in the header: m_spec comes first, because the
// link schemes are read from the moved-in member and not from the emptied parameter.
BackendBase::BackendBase(AppSpec spec)
    : m_spec(std::move(spec)),
      m_deep_link_schemes(m_spec.config.deep_link_schemes),
      m_link(std::make_shared<AppLink>(*this)) {
  m_info = {m_spec.config.product_name, m_spec.config.version, m_spec.config.identifier};
  for (const auto& service : m_spec.services) {
    switch (service.kind) {
      case ServiceKind::SingleInstance:
        // Points into m_spec.services, so that list must not change once the backend is built. If
        // a kind is listed twice, the later entry wins.
        m_single_instance = &service;
        break;
      case ServiceKind::DeepLink:
        m_deep_link = std::make_unique<DeepLinkImpl>();
        break;
      case ServiceKind::Dialog:
        m_dialog = std::make_unique<DialogImpl>(*this);
        break;
      case ServiceKind::Opener:
        m_opener = std::make_unique<OpenerImpl>(*this, service.opener);
        break;
      case ServiceKind::Process:
        m_process = std::make_unique<ProcessImpl>(*this);
        break;
      case ServiceKind::Updater:
        m_updater = service.updater;
        break;
      // Plugins get nothing here: their init functions receive the application handle and wait for
      // start(), when the derived backend is complete.
      case ServiceKind::Plugin:
        break;
    }
  }
  m_tasks = std::make_unique<TaskPool>(task_threads, [this] { task_finished(); });
}

BackendBase::~BackendBase() {
  // The derived destructor has normally done this already. By then the link is closed and the pool
  // pointer is null, so closing and resetting them again changes nothing.
  stop_tasks();
}

void BackendBase::stop_tasks() {
  // Tray icons leave the tray while the backend they talk through is still whole.
  m_handles.clear();
  // Work finishing elsewhere from here on is dropped rather than handed to a pool that is going.
  m_link->close();
  // close() has waited for any link call in progress, so none of them can still be posting to the
  // pool while it is destroyed.
  m_tasks.reset();
}

void BackendBase::emit(std::string event, Json payload) {
  std::vector<std::shared_ptr<std::function<void(const Json&)>>> handlers;
  {
    // The lock covers only the copying. Handlers may therefore call listen(), unlisten() or emit()
    // themselves, and one removed meanwhile by another thread can still run this once, kept alive
    // by its copy.
    std::lock_guard lock(m_listeners_mutex);
    for (const auto& [id, entry] : m_listeners) {
      if (entry.first == event)
        handlers.push_back(entry.second);
    }
  }
  // Native listeners run here, on the emitting thread, before the pages are served; a slow one
  // delays the caller.
  for (auto& handler : handlers)
    (*handler)(payload);
  // The payload is moved only now, after the native listeners have read it.
  run_on_ui([this, event = std::move(event), payload = std::move(payload)] {
    deliver_to_pages(event, payload);
  });
}

void BackendBase::deliver_to_pages(const std::string& event, const Json& payload) {
  // Native listeners have already had the event in emit(); it is just the pages that are left out.
  if (is_runtime_event(event))
    return;
  // Built once and evaluated in each window, as nothing in it depends on the window.
  auto script = page::event_delivery_script(m_spec.config.app_origin.origin(), event, payload);
  for (auto& window : all_windows()) {
    // Only pages on the app origin may see application events; the script checks the origin
    // again inside the page, where it cannot be raced by a navigation.
    if (has_app_origin(window->url()))
      (void)window->eval(script);
  }
}

void BackendBase::deliver_to_window(std::string_view window_label, const std::string& event,
                                    const Json& payload) {
  auto target = window(window_label);
  // The label may name a window that has closed in the meantime, or one that has gone to another
  // origin; the event is then dropped silently.
  if (!target || !has_app_origin(target->url()))
    return;
  (void)target->eval(
      page::event_delivery_script(m_spec.config.app_origin.origin(), event, payload));
}

bool BackendBase::has_tray_icon() const {
  // The first configured window counts as the main one. Without configured windows the label falls
  // back to `main`.
  const std::string main_label =
      m_spec.config.windows.empty() ? std::string("main") : m_spec.config.windows.front().label;
  return m_handles.has_visible_tray_icon(main_label);
}

ListenerId BackendBase::listen(std::string event, std::function<void(const Json&)> handler) {
  // The counter is atomic and so needs no lock. Ids start at 1 and a removed listener's id is not
  // given out again.
  auto id = m_next_listener++;
  std::lock_guard lock(m_listeners_mutex);
  m_listeners.emplace(
      id, std::pair{std::move(event),
                    std::make_shared<std::function<void(const Json&)>>(std::move(handler))});
  return id;
}

void BackendBase::unlisten(ListenerId id) {
  std::lock_guard lock(m_listeners_mutex);
  // An unknown or already removed id erases nothing, so calling this twice does no harm.
  m_listeners.erase(id);
}

void BackendBase::run_on_ui_now_or_post(std::function<void()> work) {
  if (on_ui_thread()) {
    work();
  } else {
    run_on_ui(std::move(work));
  }
}

void BackendBase::spawn(std::function<void()> work) {
  // Once stop_tasks() has reset the pool, the work is dropped without notice.
  if (m_tasks)
    m_tasks->post(std::move(work));
}

RestartCommand BackendBase::restart_command(const std::vector<std::string>& argv) const {
  // Any thread may be writing the path through restart_from(), hence the lock around the read.
  std::lock_guard lock(m_restart_mutex);
  return casement::restart_command(argv, m_restart_executable, m_deep_link_schemes);
}

DeepLink* BackendBase::deep_link() {
  return m_deep_link.get();
}
DialogService* BackendBase::dialog() {
  return m_dialog.get();
}
Opener* BackendBase::opener() {
  return m_opener.get();
}
Process* BackendBase::process() {
  return m_process.get();
}
std::shared_ptr<Updater> BackendBase::updater() {
  return m_updater;
}

std::vector<std::string> BackendBase::services() const {
  std::vector<std::string> names;
  for (const auto& service : m_spec.services)
    names.push_back(service.name);
  return names;
}

std::vector<std::string> BackendBase::document_start_scripts(const std::string& invoke_key,
                                                             std::string_view window_label) const {
  page::ScriptOptions options;
  options.desktop_api = access_rules_cover(window_label);
  options.app_origin = m_spec.config.app_origin.origin();
  options.invoke_key = invoke_key;
  options.init_scripts = m_spec.init_scripts;
  // Without an opener service the option keeps its default. With several, the last one decides, as
  // it does for m_opener in the constructor.
  for (const auto& service : m_spec.services) {
    if (service.kind == ServiceKind::Opener)
      options.link_handling = service.opener.link_handling;
  }
  return page::document_start_scripts(options);
}

std::vector<std::string> BackendBase::window_labels() {
  std::vector<std::string> labels;
  for (const auto& window : all_windows())
    labels.push_back(window->label());
  return labels;
}

bool BackendBase::has_app_origin(std::string_view url) const {
  return zorvi::url::same_origin(url, m_spec.config.app_origin);
}

bool BackendBase::access_rules_cover(std::string_view window_label) const {
  return std::any_of(m_spec.config.access_rules.begin(), m_spec.config.access_rules.end(),
                     [&](const AccessRule& rule) {
                       return std::any_of(
                           rule.windows.begin(), rule.windows.end(),
                           [&](const std::string& w) { return glob_match(w, window_label); });
                     });
}

bool BackendBase::allows(std::string_view window_label, std::string_view page_url,
                         std::string_view permission) const {
  // Patterns are tried against both the parsed form and the text as given, and one match is
  // enough. A URL that does not parse is compared as it stands.
  std::string normalized(page_url);
  if (auto parsed = zorvi::url::Url::parse(page_url))
    normalized = parsed->href();
  // A single rule has to match the window, the URL and the permission together; parts of different
  // rules do not add up. If one rule gives `main` the permission `core:app` and another gives
  // `settings` the permission `process:exit`, `main` still cannot exit the process.
  for (const auto& rule : m_spec.config.access_rules) {
    bool window_ok = std::any_of(rule.windows.begin(), rule.windows.end(),
                                 [&](const std::string& w) { return glob_match(w, window_label); });
    if (!window_ok)
      continue;
    bool url_ok = std::any_of(rule.urls.begin(), rule.urls.end(), [&](const std::string& pattern) {
      return glob_match(pattern, normalized) || glob_match(pattern, page_url);
    });
    if (!url_ok)
      continue;
    if (std::any_of(rule.permissions.begin(), rule.permissions.end(),
                    [&](const std::string& p) { return permission_grants(p, permission); })) {
      return true;
    }
  }
  // Access is denied by default: with no rules, or a rule with an empty list, nothing is granted.
  return false;
}

void BackendBase::handle_invocation(Invocation invocation) {
  // Held apart from the invocation, which the handlers receive as a modifiable object, so that the
  // catch blocks below still have something to answer with.
  auto responder = invocation.responder;
  // Without a responder nobody could be told the outcome, so the command is not run at all.
  if (!responder)
    return;
  // Pages outside the app origin are refused as if the command did not exist.
  if (!has_app_origin(invocation.page_url)) {
    responder->reject(unknown_command_message(invocation.command));
    return;
  }
  try {
    // The prefix is reserved: such a command never reaches the application's dispatcher, which
    // therefore cannot replace or imitate a runtime command.
    if (invocation.command.starts_with("casement:")) {
      // Each function returns false only for a name it does not know, so the desktop commands are
      // tried after the runtime ones, and the rejection follows when neither takes it.
      if (!run_runtime_command(invocation) && !run_desktop_command(*this, invocation))
        responder->reject(unknown_command_message(invocation.command));
      return;
    }
    if (!m_spec.dispatcher || !m_spec.dispatcher(*this, invocation)) {
      responder->reject(unknown_command_message(invocation.command));
    }
  } catch (const std::exception& error) {
    // An exception becomes the page's answer instead of leaving through the event loop that called
    // this.
    responder->reject(std::string("command failed: ") + error.what());
  } catch (...) {
    responder->reject("command failed");
  }
}

// Returns true once the command is recognised, even if it was refused or failed; the answer then
// comes from here, possibly later. Returns false, with nothing answered, for names it does not
// handle.
bool BackendBase::run_runtime_command(Invocation& invocation) {
  namespace rc = runtime_command;
  const std::string& command = invocation.command;
  auto& responder = *invocation.responder;
  std::string_view permission;
  // A new command needs an entry here and a branch below. Without the entry it counts as unknown;
  // with the entry alone it would pass the permission check and leave the page without an answer.
  if (command == rc::app_info) {
    permission = "core:app";
  } else if (command == rc::event_listen || command == rc::event_emit) {
    permission = "core:event";
  } else if (command == rc::opener_open_url) {
    permission = "opener:open-url";
  } else if (command == rc::dialog_message) {
    permission = "dialog:message";
  } else if (command == rc::process_exit) {
    permission = "process:exit";
  } else if (command == rc::process_restart) {
    permission = "process:restart";
  } else if (command == rc::notification_request_permission || command == rc::notification_show ||
             command == rc::notification_close) {
    permission = "notification:default";
  } else if (command == rc::badge_set) {
    permission = "badge:default";
  } else if (command == rc::permissions_announce || command == rc::permissions_list ||
             command == rc::permissions_reset) {
    permission = "permissions:default";
  } else {
    return false;
  }
  // Refused like a command that does not exist, so that a page learns nothing of what does.
  if (!allows(invocation.window_label, invocation.page_url, permission)) {
    responder.reject(unknown_command_message(command));
    return true;
  }
  // These commands are told apart by their permission prefix and handled as a group, before the
  // services are looked at.
  if (permission.starts_with("notification:") || permission.starts_with("badge:") ||
      permission.starts_with("permissions:")) {
    run_presence_command(invocation);
    return true;
  }
  // Returns true so that a branch can reject and leave in one statement.
  auto service_missing = [&](std::string_view service) {
    responder.reject("`" + command + "` needs the " + std::string(service) +
                     " service, which is not registered");
    return true;
  };

  if (command == rc::app_info) {
    responder.resolve(Json{{"bundleType", m_spec.config.bundle_type},
                           {"identifier", m_info.identifier},
                           {"name", m_info.name},
                           {"runtimeVersion", std::string(runtime_version)},
                           {"version", m_info.version}});
  } else if (command == rc::event_listen || command == rc::event_emit) {
    auto event = string_argument(invocation, "event");
    if (!event) {
      responder.reject(event.error().message);
      return true;
    }
    if (is_runtime_event(*event)) {
      responder.reject("`" + command + "` cannot use the runtime's own event `" + *event + "`");
      return true;
    }
    // Nothing is registered for a listening page, since deliver_to_pages() sends each event to all
    // app-origin windows anyway. The call serves to refuse names a page may not hear.
    if (command == rc::event_listen) {
      responder.resolve(nullptr);
      return true;
    }
    // Stands after the listen branch on purpose: pages may listen to these events, and moving the
    // check up would forbid that too.
    if (event->starts_with(desktop_event_prefix)) {
      responder.reject("`" + command + "` cannot emit the runtime's own event `" + *event + "`");
      return true;
    }
    // An emit without a payload reaches the listeners as a JSON null.
    Json payload = nullptr;
    if (auto it = invocation.args.find("payload"); it != invocation.args.end())
      payload = *it;
    // Native listeners run inside this call. If one throws, the resolve below is skipped and
    // handle_invocation() rejects the command.
    emit(*event, std::move(payload));
    responder.resolve(nullptr);
  } else if (command == rc::opener_open_url) {
    if (!m_opener)
      return service_missing("opener");
    auto url = string_argument(invocation, "url");
    if (!url) {
      responder.reject(url.error().message);
      return true;
    }
    // Invocations are handled on the UI thread, so the launch happens in place and its result is
    // known here.
    auto opened = m_opener->open_url(*url);
    if (opened) {
      responder.resolve(nullptr);
    } else {
      responder.reject("failed to open URL: " + opened.error().message);
    }
  } else if (command == rc::dialog_message) {
    if (!m_dialog)
      return service_missing("dialog");
    auto message = string_argument(invocation, "message");
    if (!message) {
      responder.reject(message.error().message);
      return true;
    }
    MessageDialog dialog;
    dialog.message = *message;
    // An absent key and a value that is not a string both give an empty text. Optional fields thus
    // never fail the command, unlike `message`.
    auto optional_text = [&](const char* name) -> std::string {
      auto it = invocation.args.find(name);
      return it != invocation.args.end() && it->is_string() ? it->get<std::string>()
                                                            : std::string();
    };
    dialog.title = optional_text("title");
    auto kind = optional_text("kind");
    // Unrecognised or missing words fall through to the plainest choice, an information dialog
    // here and a single Ok button below.
    dialog.kind = kind == "warning" ? DialogKind::Warning
                  : kind == "error" ? DialogKind::Error
                                    : DialogKind::Info;
    auto buttons = optional_text("buttons");
    dialog.buttons = buttons == "okCancel" ? DialogButtons::OkCancel
                     : buttons == "yesNo"  ? DialogButtons::YesNo
                                           : DialogButtons::Ok;
    dialog.accept_label = optional_text("okLabel");
    dialog.reject_label = optional_text("cancelLabel");
    // The answer comes after this function has returned, so the callback owns a share of the
    // responder and must not refer to the invocation.
    m_dialog->show_message(std::move(dialog), [responder = invocation.responder](bool accepted) {
      responder->resolve(accepted);
    });
  } else if (command == rc::process_exit) {
    if (!m_process)
      return service_missing("process");
    int code = 0;
    // A missing code means 0. A number written with a fraction, such as 3.0, is not an integer to
    // the JSON library and is rejected.
    if (auto it = invocation.args.find("code"); it != invocation.args.end()) {
      if (!it->is_number_integer()) {
        responder.reject(argument_error(command, "code", "expected an integer"));
        return true;
      }
      code = it->get<int>();
    }
    // Answered before the loop is told to end, because the reply needs a page that is still
    // running. The restart below keeps the same order.
    responder.resolve(nullptr);
    m_process->exit(code);
  } else if (command == rc::process_restart) {
    if (!m_process)
      return service_missing("process");
    responder.resolve(nullptr);
    m_process->restart();
  }
  return true;
}

std::expected<void, Error> BackendBase::start(const std::vector<std::string>& argv) {
  // The launch links are stored before any plugin, window or setup step runs, so all of those can
  // already ask for them.
  if (m_deep_link) {
    auto urls = m_deep_link_schemes.links_in(argv);
    // No links is stored as an empty optional, which spares readers from having to tell it from an
    // empty list.
    if (urls.empty()) {
      m_deep_link->set_launch(std::nullopt);
    } else {
      m_deep_link->set_launch(std::move(urls));
    }
  }
  for (const auto& service : m_spec.services) {
    if (service.kind != ServiceKind::Plugin || !service.plugin_init)
      continue;
    // The first failure ends the start: later plugins, the windows and the setup step are not
    // reached.
    if (auto ready = service.plugin_init(*this); !ready) {
      return std::unexpected(Error{
          ErrorKind::Application,
          build_error("plugin `" + service.name + "` failed to start: " + ready.error().message)});
    }
  }
  for (const auto& window : m_spec.config.windows) {
    if (auto created = create_window(window); !created) {
      return std::unexpected(Error{created.error().kind, build_error(created.error().message)});
    }
  }
  // Setup comes last and can count on the plugins being started and the configured windows
  // existing.
  if (m_spec.setup) {
    std::expected<void, Error> ready;
    try {
      ready = m_spec.setup(*this);
    } catch (const std::exception& error) {
      // A thrown exception is turned into the same kind of error as a returned one, so both leave
      // through the check below.
      ready = std::unexpected(Error{ErrorKind::Application, error.what()});
    }
    if (!ready)
      return std::unexpected(
          Error{ready.error().kind, "Failed to setup app: " + ready.error().message});
  }
  return {};
}

void BackendBase::handle_second_launch(std::vector<std::string> argv, std::string cwd,
                                       std::string activation_token) {
  {
    // A launch without a token leaves none behind: an older one would raise a window the
    // user did not ask for this time.
    std::lock_guard lock(m_activation_mutex);
    m_activation_token = std::move(activation_token);
  }
  // Must come before the callback is prepared, which moves `argv` away.
  auto urls = m_deep_link_schemes.links_in(argv);
  if (m_single_instance && m_single_instance->on_second_launch) {
    // The callback runs on a pool thread while the links below are delivered on this one, so
    // neither may rely on the other having happened first.
    spawn([this, callback = m_single_instance->on_second_launch, argv = std::move(argv),
           cwd = std::move(cwd)]() mutable { callback(*this, std::move(argv), std::move(cwd)); });
  }
  if (m_deep_link && !urls.empty())
    m_deep_link->deliver(urls);
}

std::string BackendBase::take_activation_token() {
  std::lock_guard lock(m_activation_mutex);
  // Reading and emptying are one step under the lock, so two callers cannot get the same token.
  return std::exchange(m_activation_token, {});
}

void BackendBase::page_load(Window& window, const std::string& url, LoadEvent event) {
  // Done before the handler check, so that a new page starts without its predecessor's
  // announcements even when the application has no page-load handler.
  if (event == LoadEvent::Started)
    forget_announcements(window.label());
  if (!m_spec.page_load_handler)
    return;
  try {
    m_spec.page_load_handler(*this, window, url, event);
  } catch (const std::exception& error) {
    // A failing handler is logged and the page load goes on, since there is no caller to report it
    // to.
    zorvi::log::line("[casement] page-load handler failed: ", error.what());
  }
}

}  // namespace casement
