/*
 * Settles on light or dark from the portal's number and the toolkit's style, and works out toolkit
 * settings that show the result. choose_color_scheme asks portal_color_scheme first and turns to
 * toolkit_color_scheme when that gives nothing. No state is kept, so a change on either side means
 * calling it again.
 */
#include "casement/core/color_scheme.hpp"

namespace casement {

namespace {

constexpr std::string_view dark_suffix = "-dark";

}  // namespace

std::string_view color_scheme_name(ColorScheme scheme) {
  return scheme == ColorScheme::Dark ? "dark" : "light";
}

std::optional<ColorScheme> portal_color_scheme(std::uint32_t value) {
  switch (value) {
    case 1:
      return ColorScheme::Dark;
    case 2:
      return ColorScheme::Light;
    default:
      return std::nullopt;
  }
}

ColorScheme toolkit_color_scheme(const ToolkitStyle& style) {
  return style.prefer_dark || style.theme_name.ends_with(dark_suffix) ? ColorScheme::Dark
                                                                      : ColorScheme::Light;
}

ColorSchemeChoice choose_color_scheme(std::optional<std::uint32_t> portal,
                                      const ToolkitStyle& desktop) {
  const auto stated = portal ? portal_color_scheme(*portal) : std::nullopt;
  if (!stated)
    return {toolkit_color_scheme(desktop), "GTK settings", desktop};
  ColorSchemeChoice choice{*stated, "settings portal", desktop};
  if (toolkit_color_scheme(desktop) == *stated)
    return choice;
  if (*stated == ColorScheme::Dark) {
    choice.style.prefer_dark = true;
  } else {
    // The flag or the suffix alone makes toolkit_color_scheme say Dark, so light needs both gone,
    // while for dark setting the flag is enough.
    choice.style.prefer_dark = false;
    if (choice.style.theme_name.ends_with(dark_suffix))
      choice.style.theme_name.resize(choice.style.theme_name.size() - dark_suffix.size());
  }
  return choice;
}

}  // namespace casement
