#pragma once

// Bringing a running application's window forward when it is launched again. A launcher hands
// the new process an activation token (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on
// X11); a compositor that guards against focus stealing raises a window only with that token.
// The second process passes it to the running one inside GApplication's platform data.

#include <gtk/gtk.h>

#include <string>

namespace casement::gtk {

// A GtkApplication whose second launch forwards the token its launcher set in the environment
// (XDG_ACTIVATION_TOKEN, or DESKTOP_STARTUP_ID from GLib before 2.76): GTK 4.8 forwards neither
// from a process that hands over.
GtkApplication* new_application(const std::string& identifier, GApplicationFlags flags);

// The token a second launch forwarded, or "" when it had none.
std::string activation_token(GApplicationCommandLine* command_line);

// Shows the window and asks for the focus, with the token when there is one.
void present_window(GtkWindow* window, const std::string& token);

}  // namespace casement::gtk
