#pragma once

// Close to background on GTK 4: a close request of the main window hides it instead of ending
// the program, where the page shows a tray icon and the person agreed once
// (casement/core/background_mode.hpp has the rule and the remembered answer). Private to the
// backend.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "casement/core/background_mode.hpp"
#include "casement/core/services.hpp"

namespace casement::gtk {

class Background {
 public:
  // Asks the person: true for the accept button, false for the other, none when the dialog was
  // dismissed without an answer.
  using Ask = std::function<void(MessageDialog, std::function<void(std::optional<bool>)>)>;

  // `settings_file` is empty when there is no data folder; `quit` ends the program.
  Background(std::filesystem::path settings_file, std::string product_name, Ask ask,
             std::function<void()> quit);

  // The one question background mode asks of the tray: whether the main window's document holds
  // a visible tray icon. Until it is set the answer is no, and closing ends the program.
  void set_tray_icon_query(std::function<bool()> query) { m_tray_icon = std::move(query); }

  // A close request of the main window. True when the window stays (hidden, or open while the
  // question is on screen); false lets it close. UI thread.
  bool close_requested(GtkWindow* window);

  // The remembered answers, read at first use. UI thread.
  BackgroundSettings& settings();

 private:
  void hide(GtkWindow* window);

  std::filesystem::path m_file;
  std::string m_product_name;
  Ask m_ask;
  std::function<void()> m_quit;
  std::function<bool()> m_tray_icon;
  std::unique_ptr<BackgroundSettings> m_settings;
  bool m_asking = false;
};

}  // namespace casement::gtk
