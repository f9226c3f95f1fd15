// Light or dark from the settings portal's value and the toolkit's own settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "casement/core/color_scheme.hpp"

namespace casement {
namespace {

// Feeds choose_color_scheme an optional number from the settings portal and the toolkit's own
// style, a dark flag with a theme name. It then compares the scheme chosen, the source credited
// and the style to apply. As the rows show, 1 asks for dark and 2 for light, while 0, 7 or no
// value leave the decision to the toolkit. The resulting style is finally read back through
// toolkit_color_scheme, which must agree with the choice.
struct Case {
  const char* name;
  std::optional<std::uint32_t> portal;
  ToolkitStyle desktop;
  ColorScheme scheme;
  const char* source;
  ToolkitStyle style;
};

TEST(ChooseColorScheme, ThePortalWinsWhenItStatesAPreference) {
  // On the toolkit's side, either the flag or a name ending in "-dark" means dark; "Darkness" has
  // no such ending. The portal changes only what it must: {false, "Adwaita"} gets the flag, while
  // "Adwaita-dark" is left as it is. For light, clearing the flag is not enough on "Yaru-dark",
  // whose name alone still means dark, so it becomes "Yaru".
  const std::vector<Case> cases = {
      {"no portal, plain theme",
       std::nullopt,
       {false, "Adwaita"},
       ColorScheme::Light,
       "GTK settings",
       {false, "Adwaita"}},
      {"no portal, dark preferred",
       std::nullopt,
       {true, "Adwaita"},
       ColorScheme::Dark,
       "GTK settings",
       {true, "Adwaita"}},
      {"no portal, dark theme",
       std::nullopt,
       {false, "Adwaita-dark"},
       ColorScheme::Dark,
       "GTK settings",
       {false, "Adwaita-dark"}},
      {"no preference leaves GTK's choice",
       0u,
       {true, "Adwaita"},
       ColorScheme::Dark,
       "GTK settings",
       {true, "Adwaita"}},
      {"an undefined value counts as none",
       7u,
       {false, "Adwaita"},
       ColorScheme::Light,
       "GTK settings",
       {false, "Adwaita"}},
      {"portal dark over a light desktop",
       1u,
       {false, "Adwaita"},
       ColorScheme::Dark,
       "settings portal",
       {true, "Adwaita"}},
      {"portal dark, desktop already dark by theme",
       1u,
       {false, "Adwaita-dark"},
       ColorScheme::Dark,
       "settings portal",
       {false, "Adwaita-dark"}},
      {"portal light over a dark preference",
       2u,
       {true, "Adwaita"},
       ColorScheme::Light,
       "settings portal",
       {false, "Adwaita"}},
      {"portal light over a dark theme: its light variant",
       2u,
       {true, "Yaru-dark"},
       ColorScheme::Light,
       "settings portal",
       {false, "Yaru"}},
      {"portal light, desktop already light",
       2u,
       {false, "Adwaita"},
       ColorScheme::Light,
       "settings portal",
       {false, "Adwaita"}},
      {"a name merely containing dark is light",
       std::nullopt,
       {false, "Darkness"},
       ColorScheme::Light,
       "GTK settings",
       {false, "Darkness"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = choose_color_scheme(c.portal, c.desktop);
    EXPECT_EQ(choice.scheme, c.scheme);
    EXPECT_EQ(choice.source, c.source);
    // In the rows decided by the toolkit the expected style equals the input, so this also checks
    // that its settings are left alone.
    EXPECT_EQ(choice.style, c.style);
    // The settings chosen show the scheme chosen.
    EXPECT_EQ(toolkit_color_scheme(choice.style), c.scheme);
  }
}

}  // namespace
}  // namespace casement
