#pragma once

// Background mode: what closing the main window does, the remembered answer to "Keep running in
// the background?", and the start-at-login entry (an XDG autostart desktop entry). Portable
// rules and files only; the backend asks the person and hides or shows the window.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casement/core/error.hpp"

namespace casement {

// What a close request of the main window leads to.
enum class CloseAction {
  Quit,  // the window closes as any other would, and with it the program
  Hide,  // the window hides; the program and its page keep running
  Ask,   // the person is asked once, and the answer remembered
};

// The program stays only where a tray icon lets the person bring the window back, and only once
// the person agreed. `keep_running` is the remembered answer, none while unasked.
CloseAction close_action(bool has_tray_icon, std::optional<bool> keep_running);

// The words of the question, asked once.
inline constexpr std::string_view keep_running_title = "Keep running in the background?";
std::string keep_running_message(std::string_view product_name);
inline constexpr std::string_view keep_running_label = "Keep running";
inline constexpr std::string_view quit_label = "Quit";

inline constexpr std::string_view background_settings_file_name = "background.json";

// The background settings in the data folder:
//   {"keepRunning": true, "startAtLogin": false}
// Written whole through a sibling file and a rename. A missing, unreadable or broken file counts
// as nothing answered (broken ones are logged); it is replaced at the next answer. UI thread.
class BackgroundSettings {
 public:
  explicit BackgroundSettings(std::filesystem::path file);

  // The answer to the question; none while unasked.
  std::optional<bool> keep_running() const { return m_keep_running; }
  // Remembers it for this run, and in the file when it can be written.
  std::expected<void, Error> remember_keep_running(bool keep);
  // Forgets it, here and in the file, so that the question is asked again.
  std::expected<void, Error> forget_keep_running();
  // What the desktop last granted where no autostart file of ours tells (the sandbox's portal).
  bool start_at_login() const { return m_start_at_login; }
  std::expected<void, Error> remember_start_at_login(bool enabled);

 private:
  std::expected<void, Error> save() const;

  std::filesystem::path m_file;
  std::optional<bool> m_keep_running;
  bool m_start_at_login = false;
};

// ---- start at login ----

// The option that starts the program with its main window hidden.
inline constexpr std::string_view start_hidden_option = "--background";

// One argument of an Exec key, quoted as the desktop entry format asks: an argument with a
// reserved character goes in double quotes with `"`, `` ` ``, `$` and `\` escaped; `%` is
// doubled. Then the value's own escapes (`\\`, `\n`, `\t`, `\r`) apply to the whole line.
std::string desktop_exec_argument(std::string_view argument);
// The Exec value: the arguments quoted and joined, with the value escapes applied.
std::string desktop_exec_value(const std::vector<std::string>& argv);

struct AutostartEntry {
  std::string name;                  // the product's name
  std::string identifier;            // the application id: the entry's file name and icon
  std::filesystem::path executable;  // absolute
};

// The entry's text: it starts `executable --background` at login.
std::string autostart_entry_text(const AutostartEntry& entry);
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, given the config folder.
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view identifier);
// Writes the entry (0644) through a sibling file and a rename; creates the folder.
std::expected<void, Error> write_autostart_entry(const std::filesystem::path& file,
                                                 const AutostartEntry& entry);
// Removes the entry; nothing to remove is not an error.
std::expected<void, Error> remove_autostart_entry(const std::filesystem::path& file);
// Whether the entry is there and not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false, as a desktop's settings may leave it).
bool autostart_entry_enabled(const std::filesystem::path& file);

}  // namespace casement
