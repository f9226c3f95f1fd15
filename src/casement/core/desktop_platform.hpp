#pragma once

// What the page API asks of the platform beyond windows and message dialogs: the user's
// folders, facts about windows and webviews, file dialogs, the file manager, images and tray
// icons. A backend that runs pages implements it; every member is called on the UI thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casement/core/config.hpp"
#include "casement/core/error.hpp"

namespace casement {

enum class UserFolder { Data, Config, Cache, Log, Downloads };

struct Position {
  int x = 0;
  int y = 0;
};

struct WindowFacts {
  std::string title;
  Size inner_size;  // the content, without the window's own decorations
  Size outer_size;  // the whole window
  // Where the window is on screen; none where the display server does not tell (Wayland).
  std::optional<Position> position;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool visible = false;
};

struct WebviewFacts {
  std::string label;
  Position position;  // inside its window
  Size size;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

enum class FileDialogMode { Open, Save };

struct FileDialog {
  FileDialogMode mode = FileDialogMode::Open;
  std::string title;
  std::vector<FileFilter> filters;
  // A folder to start in, or (for Save) a file whose folder and name are proposed.
  std::string default_path;
  // Save only: the proposed file name when default_path names none.
  std::string default_name;
  bool directory = false;  // Open only: folders instead of files
  bool multiple = false;   // Open only
};

// The chosen paths, or none when the user cancelled.
using FileChoice = std::expected<std::optional<std::vector<std::string>>, Error>;

// Decoded image pixels as tray protocols carry them: 4 bytes a pixel, row after row, each pixel
// alpha, red, green, blue (not premultiplied).
struct ImagePixels {
  int width = 0;
  int height = 0;
  std::string argb;
};

enum class MenuItemKind { Normal, Check, Separator, Submenu };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Normal;
  std::string id;  // the page's name for it; empty for separators and submenus
  std::string text;
  bool enabled = true;
  bool checked = false;         // Check only
  std::string accelerator;      // shown beside the text, such as "Ctrl+N"
  std::vector<MenuItem> items;  // Submenu only
};

// What a tray icon shows. The icon and the menu are snapshots shared with the page's handles.
struct TrayState {
  std::string title;
  std::string tooltip;
  std::shared_ptr<const ImagePixels> icon;
  std::shared_ptr<const std::vector<MenuItem>> menu;
  bool visible = true;
};

enum class TrayClick { Primary, Secondary, Context };

// What the tray host reports, on the UI thread.
struct TrayEvents {
  std::function<void(TrayClick, Position)> clicked;
  // An activated menu item, named by the page's id.
  std::function<void(const std::string& item_id)> item_activated;
};

// One icon in the desktop's tray; it leaves the tray when destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void update(const TrayState& state) = 0;
};

using TrayIconResult = std::expected<std::unique_ptr<TrayIcon>, Error>;

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  // The application's own folder of that kind (named by its identifier), or the user's
  // Downloads folder. It may not exist yet.
  virtual std::expected<std::filesystem::path, Error> user_folder(UserFolder folder) const = 0;
  virtual std::expected<WindowFacts, Error> window_facts(std::string_view label) = 0;
  virtual std::expected<void, Error> toggle_maximize(std::string_view label) = 0;
  // Each window holds one webview, labelled like the window.
  virtual std::expected<WebviewFacts, Error> webview_facts(std::string_view label) = 0;
  virtual std::expected<void, Error> toggle_developer_tools(std::string_view label) = 0;
  // Shows the dialog over the window and calls `done` once, on the UI thread.
  virtual void choose_files(std::string_view window_label, FileDialog dialog,
                            std::function<void(FileChoice)> done) = 0;
  // Shows the item (an absolute path that exists) selected in the user's file manager, or at
  // least opens the folder that holds it; calls `done` once, on the UI thread.
  virtual void reveal_item(std::filesystem::path item,
                           std::function<void(std::expected<void, Error>)> done) = 0;

  // ---- start at login ----
  // Whether the application starts (hidden) when the user logs in.
  virtual std::expected<bool, Error> starts_at_login() {
    return std::unexpected(Error{ErrorKind::Platform, "start at login is not available here"});
  }
  // Turns it on or off; calls `done` once, on the UI thread.
  virtual void set_start_at_login(bool /*enabled*/,
                                  std::function<void(std::expected<void, Error>)> done) {
    done(std::unexpected(Error{ErrorKind::Platform, "start at login is not available here"}));
  }

  // Forgets the answer to "Keep running in the background?", so that the next close of the main
  // window asks again.
  virtual std::expected<void, Error> forget_close_choice() {
    return std::unexpected(Error{ErrorKind::Platform, "background mode is not available here"});
  }

  // Reads PNG, JPEG or SVG bytes.
  virtual std::expected<ImagePixels, Error> decode_image(std::string_view bytes) {
    (void)bytes;
    return std::unexpected(Error{ErrorKind::Platform, "images cannot be read on this platform"});
  }
  // Puts an icon in the desktop's tray and calls `done` once, on the UI thread: with the icon,
  // or with the reason there is none (no tray host runs).
  virtual void create_tray_icon(const TrayState& state, TrayEvents events,
                                std::function<void(TrayIconResult)> done) {
    (void)state;
    (void)events;
    done(std::unexpected(Error{ErrorKind::Platform, "this platform has no tray"}));
  }
};

}  // namespace casement
