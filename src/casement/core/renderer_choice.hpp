#pragma once

// Which renderer draws the windows. GTK's default GL renderer and WebKit's accelerated
// compositing pay off on a real GPU; without one they run on Mesa's software rasteriser, which
// starts slower and holds far more memory than GTK's cairo renderer. The choice is made once,
// before the toolkit starts, from what the machine offers.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace casement {

struct RendererChoice {
  // The value GSK_RENDERER is set to before the toolkit starts; none leaves it as it is.
  std::optional<std::string> set_gsk_renderer;
  // Whether web content may use hardware-accelerated compositing.
  bool web_acceleration = true;
  // One line for the log: the renderer in effect and why.
  std::string description;
};

// `gsk_renderer` is the environment's GSK_RENDERER (none when unset); `render_nodes` are the
// GPU render nodes this process may open (/dev/dri/renderD*). A renderer the user named is
// never overridden; an empty value counts as unset.
RendererChoice choose_renderer(std::optional<std::string_view> gsk_renderer,
                               std::span<const std::string> render_nodes);

}  // namespace casement
