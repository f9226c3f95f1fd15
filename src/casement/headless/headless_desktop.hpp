#pragma once

// The page API's platform calls in memory: folders from the XDG variables, windows whose facts
// a test sets, file dialogs answered from a queue, and a tray that takes every icon. Everything it
// was asked is recorded.

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "casement/core/desktop_platform.hpp"

namespace casement::headless {

// One icon of the in-memory tray.
struct HeadlessTrayRecord {
  TrayState state;
  TrayEvents events;
  bool present = true;
};

class HeadlessDesktop final : public DesktopPlatform {
 public:
  explicit HeadlessDesktop(std::string identifier) : m_identifier(std::move(identifier)) {}

  // The XDG variables (when absolute) or their defaults under $HOME, then the identifier; the
  // log folder is under the state folder; Downloads is $XDG_DOWNLOAD_DIR (the name
  // user-dirs.dirs gives it) or ~/Downloads. Read on every call.
  std::expected<std::filesystem::path, Error> user_folder(UserFolder folder) const override;
  // Facts a test set; a window without any has the defaults of WindowFacts.
  std::expected<WindowFacts, Error> window_facts(std::string_view label) override;
  std::expected<void, Error> toggle_maximize(std::string_view label) override;
  std::expected<WebviewFacts, Error> webview_facts(std::string_view label) override;
  std::expected<void, Error> toggle_developer_tools(std::string_view label) override;
  // Answered at once with the next queued answer; cancelled when none is queued.
  void choose_files(std::string_view window_label, FileDialog dialog,
                    std::function<void(FileChoice)> done) override;
  // Recorded and answered at once.
  void reveal_item(std::filesystem::path item,
                   std::function<void(std::expected<void, Error>)> done) override;
  // Start at login: a flag in memory; each change is recorded.
  std::expected<bool, Error> starts_at_login() override;
  void set_start_at_login(bool enabled,
                          std::function<void(std::expected<void, Error>)> done) override;

  // Counted (see close_choice_resets).
  std::expected<void, Error> forget_close_choice() override;

  // Every icon is taken, as a tray host would; what each shows is kept (see tray_states).
  void create_tray_icon(const TrayState& state, TrayEvents events,
                        std::function<void(TrayIconResult)> done) override;

  // Test aids.
  void set_window_facts(std::string label, WindowFacts facts);
  void queue_file_answer(FileChoice answer);
  std::vector<FileDialog> file_dialogs() const;
  int maximize_toggles() const;
  int developer_tools_toggles() const;
  std::vector<std::filesystem::path> revealed() const;
  std::vector<bool> start_at_login_changes() const;
  int close_choice_resets() const;
  int tray_icons_created() const;
  // What each icon still in the tray shows, in the order they were made.
  std::vector<TrayState> tray_states() const;
  // The tray host reports a click on, or a menu item of, the icon made `index`-th (from 0).
  void click_tray_icon(std::size_t index, TrayClick click);
  void choose_tray_item(std::size_t index, const std::string& item_id);

 private:
  const std::string m_identifier;
  mutable std::mutex m_mutex;
  std::map<std::string, WindowFacts, std::less<>> m_windows;
  std::deque<FileChoice> m_answers;
  std::vector<FileDialog> m_dialogs;
  int m_maximize_toggles = 0;
  int m_devtools_toggles = 0;
  std::vector<std::filesystem::path> m_revealed;
  std::vector<bool> m_start_at_login;
  int m_close_choice_resets = 0;
  // Shared with the icons, which mark themselves gone; UI thread.
  std::shared_ptr<std::vector<HeadlessTrayRecord>> m_trays =
      std::make_shared<std::vector<HeadlessTrayRecord>>();
};

}  // namespace casement::headless
