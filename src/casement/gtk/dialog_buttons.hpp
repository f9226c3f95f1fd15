#pragma once

// Buttons of GTK dialogs with the accessible name a person sees. GTK 4.8 names a dialog's
// button by its raw label and by its mnemonic label's text together ("_Wait Wait"), so a
// screen reader would read the underscore and the word twice.

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace casement::gtk {

// `label` as shown: mnemonic underscores dropped, a doubled one kept as one.
std::string shown_label(std::string_view label);

// gtk_dialog_add_button, with the button named by its shown label.
GtkWidget* add_dialog_button(GtkDialog* dialog, const std::string& label, int response);

}  // namespace casement::gtk
