// Message dialogs, their development answers and progress windows.

#include <exception>

#include "casement/core/dialog_answers.hpp"
#include "casement/gtk/dialog_buttons.hpp"
#include "casement/gtk/gtk_runtime.hpp"
#include "casement/gtk/ui_thread.hpp"
#include "foundation/log.hpp"

namespace casement::gtk {

// Leaves the dialog to ask_question() and folds its three outcomes into two: accept gives true,
// while reject and closing without a button both give false. `done` may be empty, for messages
// that need no answer.
void GtkRuntime::present_message_dialog(MessageDialog dialog, std::function<void(bool)> done) {
  ask_question(std::move(dialog), [done = std::move(done)](std::optional<bool> answer) {
    if (done)
      done(answer.value_or(false));
  });
}

// Shows the dialog and returns at once; `done` runs later, from the response handler. It gets true
// for accept, false for reject and nullopt when the dialog goes away without either button.
void GtkRuntime::ask_question(MessageDialog dialog, std::function<void(std::optional<bool>)> done) {
  CASEMENT_ASSERT_UI(*this);
  const bool titled = !dialog.title.empty();
  GtkMessageType type = dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                        : dialog.kind == DialogKind::Error ? GTK_MESSAGE_ERROR
                                                           : GTK_MESSAGE_INFO;
  // The parent may be null, before a window is active or without an application; the dialog then
  // stands on its own.
  GtkWindow* parent =
      m_application ? gtk_application_get_active_window(m_application.get()) : nullptr;
  // With a title, the title is the headline and the message the smaller text below it; without
  // one, the message is the headline. The texts go in through "%s", since a percent sign in them
  // would otherwise be read as a format.
  GtkWidget* widget = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", titled ? dialog.title.c_str() : dialog.message.c_str());
  if (titled)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                             dialog.message.c_str());
  // Named, so that window lists and tests can tell it apart.
  gtk_window_set_title(GTK_WINDOW(widget), titled ? dialog.title.c_str() : "");
  auto* box = GTK_DIALOG(widget);
  const auto labels = button_labels(dialog);
  // Added before the accept button, as GTK lays the buttons out in the order they are added.
  if (labels.reject)
    add_dialog_button(box, *labels.reject, GTK_RESPONSE_REJECT);
  add_dialog_button(box, labels.accept, GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(box, GTK_RESPONSE_ACCEPT);
  g_signal_connect_closure(
      widget, "response",
      closure_of(std::function<void(GtkDialog*, int)>(
          [done = std::move(done)](GtkDialog* shown, int response) mutable {
            // Moved out before the window is destroyed: the callback then lives in this call's own
            // frame, and a second response finds nothing to call.
            auto respond = std::exchange(done, nullptr);
            gtk_window_destroy(GTK_WINDOW(shown));
            // Escape and the window's close button arrive as GTK_RESPONSE_DELETE_EVENT, which
            // matches neither code and leaves the answer empty.
            std::optional<bool> answer;
            if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT)
              answer = response == GTK_RESPONSE_ACCEPT;
            // The caller of this handler is GLib's C code, which an exception must not unwind
            // through.
            try {
              if (respond)
                respond(answer);
            } catch (const std::exception& failure) {
              zorvi::log::line("[casement] dialog callback failed: ", failure.what());
            }
          })),
      FALSE);
  gtk_window_present(GTK_WINDOW(widget));
  answer_for_development(widget, dialog);
}

// Looks up a prepared answer for this dialog. With none, the dialog stays as it is; with one that
// names no button, that is logged and the dialog stays too; otherwise a timer gives the response,
// which takes the same path as a click.
void GtkRuntime::answer_for_development(GtkWidget* widget, const MessageDialog& shown) {
  auto choice = m_dev_dialog_answers.take(shown);
  if (!choice)
    return;
  if (!choice->answer) {
    zorvi::log::line("[casement] development answer \"", choice->label, "\" is no button of \"",
                     shown.title, "\"; the dialog waits for a person");
    return;
  }
  const std::string answer = std::move(choice->label);
  const int response =
      *choice->answer == DialogAnswer::Accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_REJECT;
  // Owned by the timer and deleted by its destroy notify. The reference keeps the widget's memory
  // valid if a person answers within the 500 ms.
  struct Pending {
    GRef<GtkWidget> dialog;
    int response;
    std::string title;
    std::string answer;
  };
  // Answered once the dialog has been on screen for a moment, as a person would.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 500,
      +[](gpointer data) -> gboolean {
        auto& pending = *static_cast<Pending*>(data);
        // A dialog already answered has been destroyed and is no longer visible, so it gets no
        // second response.
        if (gtk_widget_get_visible(pending.dialog.get())) {
          zorvi::log::line("[casement] development answer to \"", pending.title,
                           "\": ", pending.answer);
          gtk_dialog_response(GTK_DIALOG(pending.dialog.get()), pending.response);
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{GRef<GtkWidget>::ref(widget), response, shown.title, answer},
      [](gpointer data) { delete static_cast<Pending*>(data); });
}

// Builds the window and files it in m_progress under `id`, which must not belong to another open
// progress window: the signal handlers, updates and closing all find their entry by it.
void GtkRuntime::present_progress(std::uint64_t id, ProgressDialog dialog,
                                  std::function<void()> on_cancel) {
  CASEMENT_ASSERT_UI(*this);
  // A dialog to assistive technology, named by its title like the message dialogs.
  GtkWidget* window = GTK_WIDGET(
      g_object_new(GTK_TYPE_WINDOW, "accessible-role", GTK_ACCESSIBLE_ROLE_DIALOG, nullptr));
  gtk_window_set_title(GTK_WINDOW(window), dialog.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 380, -1);
  if (GtkWindow* parent =
          m_application ? gtk_application_get_active_window(m_application.get()) : nullptr)
    gtk_window_set_transient_for(GTK_WINDOW(window), parent);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 18);
  gtk_widget_set_margin_bottom(box, 18);
  gtk_widget_set_margin_start(box, 18);
  gtk_widget_set_margin_end(box, 18);
  GtkWidget* message = gtk_label_new(dialog.message.c_str());
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar), 0.05);
  // The bar says what it measures: the message above it.
  gtk_accessible_update_property(GTK_ACCESSIBLE(bar), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 dialog.message.c_str(), -1);
  GtkWidget* cancel = gtk_button_new_with_label(dialog.cancel_label.c_str());
  gtk_widget_set_halign(cancel, GTK_ALIGN_END);
  gtk_box_append(GTK_BOX(box), message);
  gtk_box_append(GTK_BOX(box), bar);
  gtk_box_append(GTK_BOX(box), cancel);
  gtk_window_set_child(GTK_WINDOW(window), box);
  // Escape cancels, as in every dialog; Cancel has the focus from the start.
  GtkEventController* keys = gtk_shortcut_controller_new();
  // The window.close action emits "close-request", so Escape takes the same path as the window's
  // close button.
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                       gtk_named_action_new("window.close")));
  gtk_widget_add_controller(window, keys);
  gtk_window_set_focus(GTK_WINDOW(window), cancel);

  // Holds the id and not a pointer to the entry, so a signal that comes after the entry is gone
  // finds nothing. Each connection owns its own copy, freed when the handler is disconnected.
  struct Target {
    GtkRuntime* runtime;
    std::uint64_t id;
  };
  auto connect = [&](gpointer instance, const char* signal, GCallback handler) {
    g_signal_connect_data(
        instance, signal, handler, new Target{this, id},
        [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, G_CONNECT_DEFAULT);
  };
  connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            auto& target = *static_cast<Target*>(data);
            target.runtime->cancel_progress(target.id);
          }));
  // Closing the window is a Cancel too.
  connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
            auto& target = *static_cast<Target*>(data);
            target.runtime->cancel_progress(target.id);
            // FALSE lets GTK go on and destroy the window, unlike the Cancel button, which leaves
            // it open until close_progress().
            return FALSE;
          }));
  // Entries are erased here, whether a person or close_progress() ended the window, so the plain
  // widget pointers in them do not outlive it.
  connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto& target = *static_cast<Target*>(data);
            target.runtime->m_progress.erase(target.id);
          }));
  m_progress[id] =
      ProgressView{GTK_WINDOW(window), GTK_PROGRESS_BAR(bar), cancel, std::move(on_cancel)};
  gtk_window_present(GTK_WINDOW(window));
}

// Reached from the button and from closing the window, perhaps one after the other. The callback
// is taken out of the entry first, so it runs once at most.
void GtkRuntime::cancel_progress(std::uint64_t id) {
  CASEMENT_ASSERT_UI(*this);
  auto it = m_progress.find(id);
  if (it == m_progress.end())
    return;
  gtk_widget_set_sensitive(it->second.cancel, FALSE);
  if (auto on_cancel = std::exchange(it->second.on_cancel, nullptr)) {
    try {
      // The callback may call close_progress(), which erases the entry; `it` is not used after
      // this point.
      on_cancel();
    } catch (const std::exception& failure) {
      zorvi::log::line("[casement] progress cancel failed: ", failure.what());
    }
  }
}

// Does nothing once the window is gone, as the work may still report after a person closed it. A
// fraction of 0.25 fills a quarter of the bar; without one, each call moves the pulse a step of
// 0.05.
void GtkRuntime::update_progress(std::uint64_t id, std::optional<double> fraction) {
  CASEMENT_ASSERT_UI(*this);
  auto it = m_progress.find(id);
  if (it == m_progress.end())
    return;
  if (fraction)
    gtk_progress_bar_set_fraction(it->second.bar, *fraction);
  else
    gtk_progress_bar_pulse(it->second.bar);
}

// Leaves the erasing to the "destroy" handler. Destroying a window emits no "close-request", so
// the cancel callback does not run.
void GtkRuntime::close_progress(std::uint64_t id) {
  CASEMENT_ASSERT_UI(*this);
  auto it = m_progress.find(id);
  if (it != m_progress.end())
    gtk_window_destroy(it->second.window);
}

}  // namespace casement::gtk
