#pragma once

// The page API's platform calls on GTK 4: the user's folders through GLib, window and webview
// facts from GTK (positions from X11, where the display server has them), and file chooser
// dialogs with their development answers. Private to the backend.

#include "casement/core/desktop_platform.hpp"
#include "casement/core/dialog_answers.hpp"
#include "casement/gtk/start_at_login.hpp"

namespace casement::gtk {

class GtkRuntime;
class WebWindow;

class GtkDesktop final : public DesktopPlatform {
 public:
  // `answers` are the runtime's development answers, shared with its message dialogs.
  GtkDesktop(GtkRuntime& runtime, DevelopmentAnswers& answers)
      : m_runtime(runtime), m_answers(answers) {}

  std::expected<std::filesystem::path, Error> user_folder(UserFolder folder) const override;
  std::expected<WindowFacts, Error> window_facts(std::string_view label) override;
  std::expected<void, Error> toggle_maximize(std::string_view label) override;
  std::expected<WebviewFacts, Error> webview_facts(std::string_view label) override;
  std::expected<void, Error> toggle_developer_tools(std::string_view label) override;
  void choose_files(std::string_view window_label, FileDialog dialog,
                    std::function<void(FileChoice)> done) override;
  // org.freedesktop.FileManager1.ShowItems on the session bus; where no file manager answers,
  // the folder holding the item opens with its default application.
  void reveal_item(std::filesystem::path item,
                   std::function<void(std::expected<void, Error>)> done) override;
  // Through GdkTexture, which hands what it cannot read itself to gdk-pixbuf (SVG among them).
  std::expected<ImagePixels, Error> decode_image(std::string_view bytes) override;
  // A StatusNotifierItem of its own on the session bus (tray.hpp).
  void create_tray_icon(const TrayState& state, TrayEvents events,
                        std::function<void(TrayIconResult)> done) override;

  // ---- start at login (start_at_login.hpp) ----
  // An XDG autostart entry; in a Flatpak sandbox, the desktop's Background portal.
  std::expected<bool, Error> starts_at_login() override;
  void set_start_at_login(bool enabled,
                          std::function<void(std::expected<void, Error>)> done) override;
  std::expected<void, Error> forget_close_choice() override;

 private:
  std::expected<std::shared_ptr<WebWindow>, Error> open_window(std::string_view label) const;
  // Made at first use, once the runtime's configuration is there.
  StartAtLogin& start_at_login();

  GtkRuntime& m_runtime;
  DevelopmentAnswers& m_answers;
  std::unique_ptr<StartAtLogin> m_start_at_login;
};

}  // namespace casement::gtk
