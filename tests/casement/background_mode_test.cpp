// Background mode's rules and files: what closing the main window does, the remembered answer
// (a broken file is unasked, never a crash), and the start-at-login entry: its Exec quoting,
// its content as desktop-file-validate reads it, written, read back and removed.
#include "casement/core/background_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log.hpp"
#include "scratch_dir.hpp"

namespace {

using casement::CloseAction;
using zorvi::testing::ScratchDir;

// Replaces the whole file. The stream is a temporary, so it is flushed and closed by the end of
// the statement and code that opens the file next sees all of the text. Folders are not created,
// so callers write directly into the scratch folder.
void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Stream buffer iterators keep every byte, including the newlines that the whole-line searches
// below depend on. A file that cannot be opened reads as empty text.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask leaves only the permission bits: a regular file's 0100600 becomes 0600. A missing file
// gives 0, which fails a comparison with 0600 or 0644.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The tray icon is decided first: without one, all three answers end in Quit. Only with one does
// the answer matter.
TEST(BackgroundMode, CloseActionFollowsTheTrayAndTheAnswer) {
  struct Case {
    const char* name;
    bool tray_icon;
    // Empty means never asked, which is distinct from false, a refusal: with a tray icon the first
    // asks and the second quits.
    std::optional<bool> keep_running;
    CloseAction expected;
  };
  const std::vector<Case> cases = {
      {"no tray icon, unasked", false, std::nullopt, CloseAction::Quit},
      {"no tray icon, agreed before", false, true, CloseAction::Quit},
      {"no tray icon, declined", false, false, CloseAction::Quit},
      {"tray icon, unasked", true, std::nullopt, CloseAction::Ask},
      {"tray icon, agreed", true, true, CloseAction::Hide},
      {"tray icon, declined", true, false, CloseAction::Quit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(casement::close_action(c.tray_icon, c.keep_running), c.expected);
  }
}

TEST(BackgroundMode, RemembersTheAnswerInItsFile) {
  ScratchDir dir;
  // Nothing here creates the "data" folder, so remembering the first answer has to.
  const auto file = dir.path() / "data" / std::string(casement::background_settings_file_name);
  {
    casement::BackgroundSettings settings(file);
    EXPECT_EQ(settings.keep_running(), std::nullopt);
    ASSERT_TRUE(settings.remember_keep_running(true));
  }
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  {
    // Each scope ends the previous object, so these values can only come from the file. Start at
    // login was never stored, and that reads as off.
    casement::BackgroundSettings settings(file);
    EXPECT_EQ(settings.keep_running(), true);
    EXPECT_FALSE(settings.start_at_login());
    ASSERT_TRUE(settings.remember_start_at_login(true));
    // The second write must keep the value stored just before it; the third object checks that
    // both are in the file.
    ASSERT_TRUE(settings.remember_keep_running(false));
  }
  casement::BackgroundSettings settings(file);
  EXPECT_EQ(settings.keep_running(), false);
  EXPECT_TRUE(settings.start_at_login());
}

// A remembered "Quit" is not for ever: forgotten, the next close asks again, and the start at
// login the desktop granted stays.
TEST(BackgroundMode, TheAnswerIsForgottenAndStartAtLoginKept) {
  ScratchDir dir;
  const auto file = dir.path() / std::string(casement::background_settings_file_name);
  {
    casement::BackgroundSettings settings(file);
    ASSERT_TRUE(settings.remember_start_at_login(true));
    ASSERT_TRUE(settings.remember_keep_running(false));
    // The same object is asked before and after forgetting, which checks its value in memory; the
    // fresh object further down checks the file.
    EXPECT_EQ(casement::close_action(true, settings.keep_running()), casement::CloseAction::Quit);
    ASSERT_TRUE(settings.forget_keep_running());
    EXPECT_EQ(casement::close_action(true, settings.keep_running()), casement::CloseAction::Ask);
  }
  EXPECT_EQ(mode_of(file), 0600u);
  casement::BackgroundSettings settings(file);
  EXPECT_EQ(settings.keep_running(), std::nullopt);
  EXPECT_TRUE(settings.start_at_login());
}

// Text that is not a JSON object is logged as unreadable. An object whose value has the wrong type
// is readable, so that value alone counts as unasked and nothing is logged.
TEST(BackgroundMode, ABrokenFileIsUnaskedAndLogged) {
  struct Case {
    const char* name;
    std::string text;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"half written", "{\"keepRunning\": tr", true},      {"not an object", "[true]", true},
      {"binary", std::string("\0\xff\x01", 3), true},      {"empty", "", true},
      {"wrong type", "{\"keepRunning\": \"yes\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto file = dir.path() / "background.json";
    write(file, c.text);
    // Declared before the settings so that whatever their constructor logs is captured too.
    zorvi::log::Capture log;
    casement::BackgroundSettings settings(file);
    EXPECT_EQ(settings.keep_running(), std::nullopt);
    EXPECT_EQ(log.contains("ignoring the unreadable background settings"), c.logged);
    // The next answer replaces the broken file.
    ASSERT_TRUE(settings.remember_keep_running(true));
    EXPECT_EQ(casement::BackgroundSettings(file).keep_running(), true);
  }
}

// Two layers are checked. An argument gets double quotes when it is empty or holds a character
// such as a space or quote, and inside them a backslash goes before the double quote, backtick,
// dollar and backslash. A percent sign is doubled either way and does not call for quotes by
// itself.
TEST(BackgroundMode, ExecArgumentsAreQuotedAsDesktopEntriesAsk) {
  struct Case {
    const char* name;
    std::string argument;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain path", "/usr/bin/zorvi", "/usr/bin/zorvi"},
      {"option", "--background", "--background"},
      {"space", "/opt/My Apps/zorvi", "\"/opt/My Apps/zorvi\""},
      {"quote and dollar", "/opt/a\"b$c/zorvi", "\"/opt/a\\\"b\\$c/zorvi\""},
      {"backtick", "/opt/a`b", "\"/opt/a\\`b\""},
      {"backslash", "/opt/a\\b", "\"/opt/a\\\\b\""},
      {"percent", "/opt/100%/zorvi", "/opt/100%%/zorvi"},
      {"percent with a space", "/opt/100 %/z", "\"/opt/100 %%/z\""},
      {"single quote", "/opt/it's", "\"/opt/it's\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(casement::desktop_exec_argument(c.argument), c.expected);
  }
  // The value's own escapes come on top: a quoted backslash is four in the file.
  EXPECT_EQ(casement::desktop_exec_value({"/opt/a\\b", "--background"}),
            "\"/opt/a\\\\\\\\b\" --background");
  // A line break is escaped by the value layer alone, so it ends up as one backslash and an n.
  // Left raw, it would end the key's line in the file.
  EXPECT_EQ(casement::desktop_exec_value({"/opt/new\nline"}), "\"/opt/new\\nline\"");
}

TEST(BackgroundMode, TheAutostartEntryIsWrittenReadBackAndRemoved) {
  struct Case {
    const char* name;
    std::string executable;
    // The line as it stands in the file, after both layers: the dollar gets one backslash from
    // quoting, which the value's escaping doubles, so two precede it.
    std::string exec_line;
  };
  const std::vector<Case> cases = {
      {"plain", "/usr/bin/zorvi", "Exec=/usr/bin/zorvi --background"},
      {"awkward folder", "/home/a b/$x/100%/zorvi",
       "Exec=\"/home/a b/\\\\$x/100%%/zorvi\" --background"},
  };
  // The validator is optional: without it the other checks still run, and a warning is logged at
  // the end.
  const bool validator = std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto file = casement::autostart_entry_path(dir.path(), "com.example.Zorvi");
    EXPECT_EQ(file, dir.path() / "autostart" / "com.example.Zorvi.desktop");
    EXPECT_FALSE(casement::autostart_entry_enabled(file));

    ASSERT_TRUE(casement::write_autostart_entry(
        file, {.name = "Zorvi", .identifier = "com.example.Zorvi", .executable = c.executable}));
    const std::string text = read(file);
    // The newlines on both sides make this match a complete line, so extra text before or after
    // the command fails.
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Zorvi\n")) << text;
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_TRUE(casement::autostart_entry_enabled(file));
    if (validator) {
      // The single quotes suffice because the awkward characters are in the entry's content, not
      // in this file's path.
      const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << text;
    }

    ASSERT_TRUE(casement::remove_autostart_entry(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(casement::autostart_entry_enabled(file));
    // Removing what is not there is not an error.
    EXPECT_TRUE(casement::remove_autostart_entry(file));
  }
  if (!validator)
    GTEST_LOG_(WARNING) << "desktop-file-validate is not installed; the entries were not validated";
}

TEST(BackgroundMode, AnEntrySwitchedOffByTheDesktopReadsAsOff) {
  struct Case {
    const char* name;
    std::string extra;
    bool enabled;
  };
  // The value counts, not the presence of the key: Hidden=false leaves the entry on.
  const std::vector<Case> cases = {
      {"as written", "", true},
      {"hidden", "Hidden=true\n", false},
      {"switched off in GNOME", "X-GNOME-Autostart-enabled=false\n", false},
      {"hidden false", "Hidden=false\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto file = dir.path() / "zorvi.desktop";
    std::string text = casement::autostart_entry_text(
        {.name = "Zorvi", .identifier = "zorvi", .executable = "/usr/bin/zorvi"});
    // A later key of the same name is what desktops read; the settings tools rewrite in place.
    if (!c.extra.empty() && c.extra.starts_with("X-GNOME")) {
      // The text replaced does not include its newline, so the one ending the extra line is cut
      // off to avoid a blank line.
      text.replace(text.find("X-GNOME-Autostart-enabled=true"),
                   std::string("X-GNOME-Autostart-enabled=true").size(),
                   c.extra.substr(0, c.extra.size() - 1));
    } else {
      // Appending relies on the entry's text ending with a newline and on its last group being the
      // desktop entry itself.
      text += c.extra;
    }
    write(file, text);
    EXPECT_EQ(casement::autostart_entry_enabled(file), c.enabled);
  }
}

}  // namespace
