#pragma once

// Applies the renderer choice (casement/core/renderer_choice.hpp) to this process.

#include "casement/core/renderer_choice.hpp"

namespace casement::gtk {

// Looks for GPU render nodes this process may open, sets GSK_RENDERER when the choice asks for
// it and logs the choice. Call before GTK starts and while no other thread reads the
// environment.
RendererChoice apply_renderer_choice();

}  // namespace casement::gtk
