#pragma once

// Light or dark: which style the windows, the shell's dialogs and the pages follow. The
// desktop says it in two places. The settings portal's `org.freedesktop.appearance`
// `color-scheme` (0 no preference, 1 prefer dark, 2 prefer light) is the desktop-wide answer
// and wins when it states one; otherwise the toolkit's own settings decide (a preference for the
// dark variant, or a theme whose name ends in "-dark").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace casement {

enum class ColorScheme { Light, Dark };

std::string_view color_scheme_name(ColorScheme scheme);

// The toolkit's style settings: whether the dark variant is preferred, and the theme's name.
struct ToolkitStyle {
  bool prefer_dark = false;
  std::string theme_name;

  bool operator==(const ToolkitStyle&) const = default;
};

// The portal's value as a scheme: none for "no preference" and for values it does not define.
std::optional<ColorScheme> portal_color_scheme(std::uint32_t value);

// The scheme the toolkit's own settings give.
ColorScheme toolkit_color_scheme(const ToolkitStyle& style);

struct ColorSchemeChoice {
  ColorScheme scheme = ColorScheme::Light;
  // Where it came from, for the log: "settings portal" or "GTK settings".
  std::string_view source;
  // The toolkit settings that show `scheme`: the desktop's own when they already do, otherwise
  // the same theme with the dark variant preferred, or its light variant ("Adwaita-dark" becomes
  // "Adwaita").
  ToolkitStyle style;
};

// `portal` is the portal's value, none when no portal answers.
ColorSchemeChoice choose_color_scheme(std::optional<std::uint32_t> portal,
                                      const ToolkitStyle& desktop);

}  // namespace casement
