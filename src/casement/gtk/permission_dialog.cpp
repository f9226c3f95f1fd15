// The dialog that asks whether a page may use a device or the clipboard: "Allow" or "Deny",
// and a "Remember" check box, on by default, that keeps the answer for the origin.

#include <exception>

#include "casement/core/dialog_answers.hpp"
#include "casement/gtk/dialog_buttons.hpp"
#include "casement/gtk/gtk_runtime.hpp"
#include "casement/gtk/ui_thread.hpp"
#include "foundation/log.hpp"

namespace casement::gtk {

void GtkRuntime::present_permission_dialog(MessageDialog dialog, std::string remember_label,
                                           std::function<void(bool allowed, bool remember)> done) {
  CASEMENT_ASSERT_UI(*this);
  GtkWindow* parent =
      m_application ? gtk_application_get_active_window(m_application.get()) : nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                           dialog.message.c_str());
  // The window's title names the dialog to a screen reader (and to window lists); without one
  // it was read as a nameless dialog.
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  GtkWidget* remember = gtk_check_button_new_with_label(remember_label.c_str());
  gtk_check_button_set_active(GTK_CHECK_BUTTON(remember), TRUE);
  gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))),
                 remember);
  auto* box = GTK_DIALOG(widget);
  const auto labels = button_labels(dialog);
  if (labels.reject)
    add_dialog_button(box, *labels.reject, GTK_RESPONSE_REJECT);
  add_dialog_button(box, labels.accept, GTK_RESPONSE_ACCEPT);
  // Enter denies: a page cannot have a device by a key press that was meant for it.
  gtk_dialog_set_default_response(box, GTK_RESPONSE_REJECT);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect_closure(
      widget, "response",
      closure_of(std::function<void(GtkDialog*, int)>(
          [done = std::move(done), remember](GtkDialog* shown, int response) mutable {
            auto respond = std::exchange(done, nullptr);
            const bool keep = gtk_check_button_get_active(GTK_CHECK_BUTTON(remember));
            gtk_window_destroy(GTK_WINDOW(shown));
            try {
              if (respond)
                respond(response == GTK_RESPONSE_ACCEPT, keep);
            } catch (const std::exception& failure) {
              zorvi::log::line("[casement] dialog callback failed: ", failure.what());
            }
          })),
      FALSE);
  gtk_window_present(GTK_WINDOW(widget));
  answer_for_development(widget, dialog);
}

}  // namespace casement::gtk
