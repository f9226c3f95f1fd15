/*
 * Turns a window's state into one line of JSON and back, and checks what it reads.
 * load_window_state tests the file's type and size before reading it into memory, then leaves the
 * content to parse_window_state; save_window_state writes the serialized text. Failures come back
 * as an Error: Io when the file is absent or unreadable, Invalid for its size or content.
 */
#include "casement/core/window_state.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "casement/core/file_write.hpp"

namespace casement {

namespace {

constexpr std::uintmax_t max_file_size = 4096;

}  // namespace

std::expected<WindowState, Error> parse_window_state(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object())
    return std::unexpected(Error{ErrorKind::Invalid, "not a JSON object"});
  WindowState state;
  auto size = [&](const char* key, int& out) -> bool {
    auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer())
      return false;
    // Read as long long and checked before narrowing, so 4294967496 is refused instead of wrapping
    // to 200.
    auto value = it->get<long long>();
    if (value < min_remembered_size || value > max_remembered_size)
      return false;
    out = static_cast<int>(value);
    return true;
  };
  if (!size("width", state.width) || !size("height", state.height))
    return std::unexpected(
        Error{ErrorKind::Invalid, "width and height must be whole numbers from " +
                                      std::to_string(min_remembered_size) + " to " +
                                      std::to_string(max_remembered_size)});
  // A missing key keeps the default from WindowState; a present one of the wrong type, null
  // included, refuses the whole text.
  if (auto it = json.find("maximized"); it != json.end()) {
    if (!it->is_boolean())
      return std::unexpected(Error{ErrorKind::Invalid, "maximized must be true or false"});
    state.maximized = it->get<bool>();
  }
  if (auto it = json.find("zoom"); it != json.end()) {
    if (!it->is_number())
      return std::unexpected(Error{ErrorKind::Invalid, "zoom must be a number"});
    state.zoom = it->get<double>();
    // NaN would slip through both range comparisons, since each is false for it.
    if (!std::isfinite(state.zoom) || state.zoom < min_zoom || state.zoom > max_zoom)
      return std::unexpected(Error{ErrorKind::Invalid, "zoom is out of range"});
  }
  return state;
}

// Ranges are not checked here: a default state, with width 0, is written but refused when parsed.
std::string serialize_window_state(const WindowState& state) {
  nlohmann::json json = {{"width", state.width},
                         {"height", state.height},
                         {"maximized", state.maximized},
                         {"zoom", state.zoom}};
  return json.dump() + "\n";
}

std::filesystem::path window_state_path(const std::filesystem::path& data_dir,
                                        std::string_view label) {
  return data_dir / ("window-state-" + std::string(label) + ".json");
}

std::expected<WindowState, Error> load_window_state(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return std::unexpected(Error{ErrorKind::Io, "no state file"});
  auto size = std::filesystem::file_size(file, error);
  // The limit itself passes: 4096 bytes are read, 4097 are not. A failed size query ends here too.
  if (error || size > max_file_size)
    return std::unexpected(Error{ErrorKind::Invalid, "the state file is too large"});
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that failed to open stops here; an empty one goes on and is refused by the parser.
  if (!in && !in.eof())
    return std::unexpected(Error{ErrorKind::Io, "the state file cannot be read"});
  return parse_window_state(text.str());
}

std::expected<void, Error> save_window_state(const std::filesystem::path& file,
                                             const WindowState& state) {
  // The old file stays whole until the new one is: a full disk leaves the last good state.
  return write_file_whole(file, serialize_window_state(state), 0644, MissingFolder::Create);
}

}  // namespace casement
