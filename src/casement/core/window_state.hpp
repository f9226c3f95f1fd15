#pragma once

// A window's remembered size, maximised state and zoom, kept as a small JSON file in the data
// folder. Anything unreadable, implausible or hostile in the file is refused as a whole, so the
// window falls back to its defaults.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "casement/core/error.hpp"

namespace casement {

struct WindowState {
  int width = 0;
  int height = 0;
  bool maximized = false;
  double zoom = 1.0;
};

inline constexpr int min_remembered_size = 200;
inline constexpr int max_remembered_size = 16384;
inline constexpr double min_zoom = 0.3;
inline constexpr double max_zoom = 5.0;

std::expected<WindowState, Error> parse_window_state(std::string_view text);
std::string serialize_window_state(const WindowState& state);

// The state file of the window labelled `label` in `data_dir`.
std::filesystem::path window_state_path(const std::filesystem::path& data_dir,
                                        std::string_view label);

std::expected<WindowState, Error> load_window_state(const std::filesystem::path& file);
// Written to a temporary file and renamed over the old one, so a crash leaves either.
std::expected<void, Error> save_window_state(const std::filesystem::path& file,
                                             const WindowState& state);

}  // namespace casement
