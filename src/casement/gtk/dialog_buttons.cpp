#include "casement/gtk/dialog_buttons.hpp"

namespace casement::gtk {

std::string shown_label(std::string_view label) {
  std::string shown;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_')
        shown += label[++i];
      continue;
    }
    shown += label[i];
  }
  return shown;
}

GtkWidget* add_dialog_button(GtkDialog* dialog, const std::string& label, int response) {
  GtkWidget* button = gtk_dialog_add_button(dialog, label.c_str(), response);
  // The mnemonic label names the button as well; the name comes from the one property only.
  gtk_accessible_reset_relation(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 shown_label(label).c_str(), -1);
  return button;
}

}  // namespace casement::gtk
