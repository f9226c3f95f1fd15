#pragma once

// Start at login on Linux desktops. Outside a sandbox the shell writes its own XDG autostart
// entry, which every desktop reads at login. A Flatpak sandbox cannot write where the desktop
// looks, so there the desktop's Background portal is asked to start the app (it writes the
// entry itself, and may ask the person first). Private to the backend; UI thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "casement/core/background_mode.hpp"
#include "casement/core/error.hpp"

namespace casement::gtk {

// Whether the program runs in a Flatpak sandbox: Flatpak puts /.flatpak-info at the root of
// every sandbox it starts.
bool in_flatpak_sandbox();

class StartAtLogin {
 public:
  struct Place {
    // Through the Background portal instead of the autostart folder (in_flatpak_sandbox()).
    bool sandboxed = false;
    // The user's configuration folder, which holds the autostart folder.
    std::filesystem::path config_home;
    std::string identifier;
    std::string product_name;
  };
  // `settings` keeps what the portal last granted, which the portal cannot tell again.
  StartAtLogin(Place place, std::function<BackgroundSettings&()> settings);

  std::expected<bool, Error> enabled();
  // `done` runs once, on the thread's main context: at once outside the sandbox, at the
  // portal's answer inside it.
  void set(bool enabled, std::function<void(std::expected<void, Error>)> done);

 private:
  Place m_place;
  std::function<BackgroundSettings&()> m_settings;
};

}  // namespace casement::gtk
