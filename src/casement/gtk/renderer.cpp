#include "casement/gtk/renderer.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

// A render node is usable when this process may open it for reading and writing; one it may
// not open (no membership in the render group) leaves GL on the software rasteriser anyway.
std::vector<std::string> usable_render_nodes() {
  std::vector<std::string> nodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    const std::string path = entry.path().string();
    if (entry.path().filename().string().starts_with("renderD") &&
        access(path.c_str(), R_OK | W_OK) == 0)
      nodes.push_back(path);
  }
  std::ranges::sort(nodes);
  return nodes;
}

}  // namespace

RendererChoice apply_renderer_choice() {
  const char* env = g_getenv("GSK_RENDERER");
  auto nodes = usable_render_nodes();
  auto choice = choose_renderer(env ? std::optional<std::string_view>(env) : std::nullopt, nodes);
  if (choice.set_gsk_renderer)
    g_setenv("GSK_RENDERER", choice.set_gsk_renderer->c_str(), TRUE);
  zorvi::log::line("[casement] ", choice.description);
  return choice;
}

}  // namespace casement::gtk
