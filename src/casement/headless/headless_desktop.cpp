/*
 * Answers desktop requests from state that a test sets up and records what was asked, leaving the
 * real desktop alone; only the folder lookups read the process environment. Tests seed window
 * facts and file answers before the application asks, then read copies of the records. One mutex
 * guards this state, and completion callbacks run after it is released. The tray records are the
 * exception: they are shared with the icons and used without a lock, so tray calls must stay on
 * one thread.
 */
#include "casement/headless/headless_desktop.hpp"

#include <cstdlib>

namespace casement::headless {

namespace {

// An XDG base folder: the variable when it holds an absolute path, else its default.
std::expected<std::filesystem::path, Error> xdg_folder(const char* variable,
                                                       const char* fallback_under_home) {
  // A relative or empty value counts as unset. With XDG_CACHE_HOME=tmp and HOME=/home/t the result
  // is /home/t/.cache.
  if (const char* value = std::getenv(variable);
      value && std::filesystem::path(value).is_absolute()) {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  // An empty HOME is refused too, since joining it would give a path relative to the working
  // directory.
  if (!home || !*home)
    return std::unexpected(Error{ErrorKind::Platform, std::string(variable) + " and HOME unset"});
  return std::filesystem::path(home) / fallback_under_home;
}

}  // namespace

std::expected<std::filesystem::path, Error> HeadlessDesktop::user_folder(UserFolder folder) const {
  std::expected<std::filesystem::path, Error> base;
  switch (folder) {
    case UserFolder::Data:
      base = xdg_folder("XDG_DATA_HOME", ".local/share");
      break;
    case UserFolder::Config:
      base = xdg_folder("XDG_CONFIG_HOME", ".config");
      break;
    case UserFolder::Cache:
      base = xdg_folder("XDG_CACHE_HOME", ".cache");
      break;
    case UserFolder::Log:
      base = xdg_folder("XDG_STATE_HOME", ".local/state");
      // Logs get one more level than the other folders: with HOME=/home/t and no XDG_STATE_HOME
      // this is /home/t/.local/state/<identifier>/logs.
      if (base)
        return *base / m_identifier / "logs";
      return base;
    case UserFolder::Downloads:
      // Downloads belong to the user and not to the application, so the identifier is not
      // appended.
      return xdg_folder("XDG_DOWNLOAD_DIR", "Downloads");
  }
  if (!base)
    return base;
  return *base / m_identifier;
}

std::expected<WindowFacts, Error> HeadlessDesktop::window_facts(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  // An unknown label gives default facts and not an error.
  return it == m_windows.end() ? WindowFacts{} : it->second;
}

std::expected<void, Error> HeadlessDesktop::toggle_maximize(std::string_view label) {
  std::lock_guard lock(m_mutex);
  // Indexing creates default facts for an unknown label, so a toggle works without
  // set_window_facts() and the entry remains afterwards.
  auto& facts = m_windows[std::string(label)];
  facts.maximized = !facts.maximized;
  ++m_maximize_toggles;
  return {};
}

std::expected<WebviewFacts, Error> HeadlessDesktop::webview_facts(std::string_view label) {
  std::lock_guard lock(m_mutex);
  WebviewFacts facts{std::string(label), {}, {}};
  if (auto it = m_windows.find(label); it != m_windows.end())
    facts.size = it->second.inner_size;
  return facts;
}

std::expected<void, Error> HeadlessDesktop::toggle_developer_tools(std::string_view) {
  std::lock_guard lock(m_mutex);
  // The label is ignored, so this counts toggles across all windows.
  ++m_devtools_toggles;
  return {};
}

void HeadlessDesktop::choose_files(std::string_view, FileDialog dialog,
                                   std::function<void(FileChoice)> done) {
  FileChoice answer = std::nullopt;
  {
    std::lock_guard lock(m_mutex);
    m_dialogs.push_back(std::move(dialog));
    // Answers are used up in the order they were queued. With none left the choice is nullopt.
    if (!m_answers.empty()) {
      answer = std::move(m_answers.front());
      m_answers.pop_front();
    }
  }
  // Called unlocked, so the callback may open another dialog or read file_dialogs(). It runs
  // before choose_files() returns, not on a later turn of the loop.
  done(std::move(answer));
}

void HeadlessDesktop::reveal_item(std::filesystem::path item,
                                  std::function<void(std::expected<void, Error>)> done) {
  {
    std::lock_guard lock(m_mutex);
    m_revealed.push_back(std::move(item));
  }
  // Reports success at once whether or not the path exists. The callback must not be empty, as
  // calling an empty std::function throws.
  done({});
}

std::vector<std::filesystem::path> HeadlessDesktop::revealed() const {
  std::lock_guard lock(m_mutex);
  return m_revealed;
}

void HeadlessDesktop::set_window_facts(std::string label, WindowFacts facts) {
  std::lock_guard lock(m_mutex);
  m_windows[std::move(label)] = std::move(facts);
}

void HeadlessDesktop::queue_file_answer(FileChoice answer) {
  std::lock_guard lock(m_mutex);
  m_answers.push_back(std::move(answer));
}

std::vector<FileDialog> HeadlessDesktop::file_dialogs() const {
  std::lock_guard lock(m_mutex);
  return m_dialogs;
}

int HeadlessDesktop::maximize_toggles() const {
  std::lock_guard lock(m_mutex);
  return m_maximize_toggles;
}

int HeadlessDesktop::developer_tools_toggles() const {
  std::lock_guard lock(m_mutex);
  return m_devtools_toggles;
}

std::expected<bool, Error> HeadlessDesktop::starts_at_login() {
  std::lock_guard lock(m_mutex);
  // The last change wins: true then false reads as false. The emptiness check has to come first,
  // because back() on an empty vector is undefined.
  return !m_start_at_login.empty() && m_start_at_login.back();
}

void HeadlessDesktop::set_start_at_login(bool enabled,
                                         std::function<void(std::expected<void, Error>)> done) {
  {
    std::lock_guard lock(m_mutex);
    m_start_at_login.push_back(enabled);
  }
  done({});
}

std::expected<void, Error> HeadlessDesktop::forget_close_choice() {
  std::lock_guard lock(m_mutex);
  ++m_close_choice_resets;
  return {};
}

int HeadlessDesktop::close_choice_resets() const {
  std::lock_guard lock(m_mutex);
  return m_close_choice_resets;
}

std::vector<bool> HeadlessDesktop::start_at_login_changes() const {
  std::lock_guard lock(m_mutex);
  return m_start_at_login;
}

namespace {

// An icon of the in-memory tray: updates change its record; going away marks it gone.
class RecordedTrayIcon final : public TrayIcon {
 public:
  RecordedTrayIcon(std::shared_ptr<std::vector<HeadlessTrayRecord>> trays, std::size_t index)
      : m_trays(std::move(trays)), m_index(index) {}
  // The record is marked and not erased, since erasing would shift the indexes held by other
  // icons.
  ~RecordedTrayIcon() override { (*m_trays)[m_index].present = false; }
  void update(const TrayState& state) override { (*m_trays)[m_index].state = state; }

 private:
  // Shared ownership lets an icon outlive the desktop object. The icon holds an index and not a
  // pointer because the vector may move its records as it grows.
  std::shared_ptr<std::vector<HeadlessTrayRecord>> m_trays;
  std::size_t m_index;
};

}  // namespace

void HeadlessDesktop::create_tray_icon(const TrayState& state, TrayEvents events,
                                       std::function<void(TrayIconResult)> done) {
  // Pushed before the icon is made, so size() - 1 is its index: 0 for the first icon. If the
  // callback drops the icon, the record is marked gone immediately.
  m_trays->push_back({state, std::move(events), true});
  done(std::make_unique<RecordedTrayIcon>(m_trays, m_trays->size() - 1));
}

int HeadlessDesktop::tray_icons_created() const {
  return static_cast<int>(m_trays->size());
}

std::vector<TrayState> HeadlessDesktop::tray_states() const {
  std::vector<TrayState> states;
  for (const auto& record : *m_trays) {
    // Skipping removed icons means positions here can differ from tray indexes: once the first of
    // two icons is gone, the other is state 0 but still index 1 for click_tray_icon().
    if (record.present)
      states.push_back(record.state);
  }
  return states;
}

void HeadlessDesktop::click_tray_icon(std::size_t index, TrayClick click) {
  // An index that was never created throws std::out_of_range, while a removed icon ignores the
  // click.
  const auto& record = m_trays->at(index);
  if (record.present && record.events.clicked)
    record.events.clicked(click, Position{1, 2});
}

void HeadlessDesktop::choose_tray_item(std::size_t index, const std::string& item_id) {
  const auto& record = m_trays->at(index);
  // The id is passed on without checking that the current menu has such an item.
  if (record.present && record.events.item_activated)
    record.events.item_activated(item_id);
}

}  // namespace casement::headless
