/*
 * Derives the GSK_RENDERER setting, the web acceleration flag and the log line from the
 * environment and the render nodes. A renderer the user named wins, then a GPU, then cairo.
 */
#include "casement/core/renderer_choice.hpp"

namespace casement {

RendererChoice choose_renderer(std::optional<std::string_view> gsk_renderer,
                               std::span<const std::string> render_nodes) {
  const bool gpu = !render_nodes.empty();
  RendererChoice choice;
  // Follows the GPU alone: with GSK_RENDERER=gl and no node, web content is still unaccelerated.
  choice.web_acceleration = gpu;
  const std::string web =
      gpu ? "; web content accelerated" : "; web content without hardware acceleration";
  if (gsk_renderer && !gsk_renderer->empty()) {
    choice.description =
        "renderer " + std::string(*gsk_renderer) + ": GSK_RENDERER is set in the environment" + web;
    if (!gpu)
      choice.description += " (no usable GPU render node)";
    return choice;
  }
  if (gpu) {
    choice.description = "renderer GTK's default: GPU render node " + render_nodes.front() + web;
    return choice;
  }
  choice.set_gsk_renderer = "cairo";
  choice.description = "renderer cairo: no usable GPU render node (/dev/dri/renderD*)" + web;
  return choice;
}

}  // namespace casement
