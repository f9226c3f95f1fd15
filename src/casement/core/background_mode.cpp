/*
 * Decides what a close request does, keeps the remembered answers in a small JSON file, and
 * produces the desktop entry that starts the program at login. Settings are read once, in the
 * constructor; each later change updates the object first and then rewrites the whole file. A
 * command line is escaped in two layers, first per argument and then as a whole value, and that
 * order matters.
 */
#include "casement/core/background_mode.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "casement/core/file_write.hpp"
#include "foundation/log.hpp"

namespace casement {

namespace {

constexpr std::uintmax_t max_file_size = 64 * 1024;

// A missing, non-regular, unopenable or oversized file gives nullopt, but an empty file gives an
// empty string. Exactly 65536 bytes still passes.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::error_code error;
  if (file.empty() || !std::filesystem::is_regular_file(file, error))
    return std::nullopt;
  auto size = std::filesystem::file_size(file, error);
  std::ifstream in(file, std::ios::binary);
  if (error || size > max_file_size || !in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_reserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// The escapes of a string value in a desktop entry, applied after the Exec quoting.
std::string value_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // Backslashes added by the Exec quoting are doubled again here: the argument a\b is quoted
      // with two backslashes and ends up with four in the file.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One line of an entry: the value's first `key=` line, trimmed.
std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The '=' must follow the key directly, so a longer key that merely begins with the same
    // letters does not match.
    if (line.starts_with(key) && line.substr(key.size()).starts_with('=')) {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// The tray check comes first and overrides a remembered yes: (false, true) gives Quit, (true,
// none) gives Ask.
CloseAction close_action(bool has_tray_icon, std::optional<bool> keep_running) {
  // Without a tray icon a hidden window could only come back through a second launch, which
  // nobody would guess: closing ends the program as it always did.
  if (!has_tray_icon)
    return CloseAction::Quit;
  if (!keep_running)
    return CloseAction::Ask;
  return *keep_running ? CloseAction::Hide : CloseAction::Quit;
}

std::string keep_running_message(std::string_view product_name) {
  const std::string name(product_name);
  return name + " can keep running when you close its window, so that its tray icon and its " +
         "notifications stay. Show the window again from the tray icon.\n\n" + "To end " + name +
         ", use Quit in the tray icon's menu or press Ctrl+Q.";
}

BackgroundSettings::BackgroundSettings(std::filesystem::path file) : m_file(std::move(file)) {
  auto text = read_small_file(m_file);
  if (!text)
    return;
  // With exceptions off, malformed text comes back as a discarded value instead of throwing out of
  // the constructor.
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    zorvi::log::line("[casement] ignoring the unreadable background settings ",
                     zorvi::log::escaped(m_file.string()), "; the question will be asked again");
    return;
  }
  // Each key is taken by itself and only as a boolean; a string such as "yes" leaves the default
  // in place.
  if (auto keep = json.find("keepRunning"); keep != json.end() && keep->is_boolean())
    m_keep_running = keep->get<bool>();
  if (auto login = json.find("startAtLogin"); login != json.end() && login->is_boolean())
    m_start_at_login = login->get<bool>();
}

// The member is set before saving, so the answer holds for this run even when the write fails.
std::expected<void, Error> BackgroundSettings::remember_keep_running(bool keep) {
  m_keep_running = keep;
  return save();
}

std::expected<void, Error> BackgroundSettings::forget_keep_running() {
  m_keep_running.reset();
  return save();
}

std::expected<void, Error> BackgroundSettings::remember_start_at_login(bool enabled) {
  m_start_at_login = enabled;
  return save();
}

std::expected<void, Error> BackgroundSettings::save() const {
  if (m_file.empty())
    return std::unexpected(Error{ErrorKind::Io, "no data folder for the background settings"});
  nlohmann::json json = nlohmann::json::object();
  // An unasked question is written as an absent key, not as false, so that the next load finds it
  // unasked again.
  if (m_keep_running)
    json["keepRunning"] = *m_keep_running;
  json["startAtLogin"] = m_start_at_login;
  return write_file_whole(m_file, json.dump(2) + "\n", 0600, MissingFolder::Create);
}

std::string desktop_exec_argument(std::string_view argument) {
  // An empty argument must be quoted, or it would vanish from the line; it becomes a bare pair of
  // quotes.
  bool quote = argument.empty();
  std::string body;
  for (char c : argument) {
    if (is_reserved(c))
      quote = true;
    // Doubling applies with or without quotes: 100% becomes 100%% and stays unquoted, since '%' is
    // not a reserved character here.
    if (c == '%') {
      body += "%%";
    } else {
      body += c;
    }
  }
  if (!quote)
    return body;
  std::string quoted = "\"";
  for (char c : body) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string desktop_exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& argument : argv) {
    // Even an empty argument yields two quote characters, so the line is empty only before the
    // first argument.
    if (!line.empty())
      line += ' ';
    line += desktop_exec_argument(argument);
  }
  return value_escaped(line);
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  const std::string exec =
      desktop_exec_value({entry.executable.string(), std::string(start_hidden_option)});
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         value_escaped(entry.name) +
         "\n"
         "Comment=Starts " +
         value_escaped(entry.name) +
         " in the background at login\n"
         "Exec=" +
         exec +
         "\n"
         "Icon=" +
         value_escaped(entry.identifier) +
         "\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view identifier) {
  // The suffix is joined as text because identifiers contain dots: replace_extension would turn
  // org.example.App into org.example.desktop.
  return config_home / "autostart" / (std::string(identifier) + ".desktop");
}

std::expected<void, Error> write_autostart_entry(const std::filesystem::path& file,
                                                 const AutostartEntry& entry) {
  if (!entry.executable.is_absolute())
    return std::unexpected(Error{ErrorKind::Invalid, "the program's path is not absolute"});
  return write_file_whole(file, autostart_entry_text(entry), 0644, MissingFolder::Create);
}

std::expected<void, Error> remove_autostart_entry(const std::filesystem::path& file) {
  std::error_code error;
  // With an error_code, remove reports a missing file through its return value, not as an error,
  // so removing twice succeeds.
  std::filesystem::remove(file, error);
  if (error)
    return std::unexpected(
        Error{ErrorKind::Io, "cannot remove " + file.string() + ": " + error.message()});
  return {};
}

bool autostart_entry_enabled(const std::filesystem::path& file) {
  auto text = read_small_file(file);
  if (!text)
    return false;
  // An absent key compares unequal to both words, so an entry with neither line counts as enabled;
  // only the exact lowercase values switch it off.
  return entry_value(*text, "Hidden") != "true" &&
         entry_value(*text, "X-GNOME-Autostart-enabled") != "false";
}

}  // namespace casement
