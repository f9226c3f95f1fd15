/*
 * Decides whether a close request lets the main window close, hides it, or puts a question to the
 * person. close_requested hands the tray query's result and the remembered answer to close_action;
 * for a question it keeps the window open, and the callback later hides it or quits. m_asking
 * spans the two, so one question is open at a time.
 */
#include "casement/gtk/background.hpp"

#include <exception>
#include <utility>

#include "casement/gtk/glib_ref.hpp"
#include "foundation/log.hpp"

namespace casement::gtk {

Background::Background(std::filesystem::path settings_file, std::string product_name, Ask ask,
                       std::function<void()> quit)
    : m_file(std::move(settings_file)),
      m_product_name(std::move(product_name)),
      m_ask(std::move(ask)),
      m_quit(std::move(quit)) {}

BackgroundSettings& Background::settings() {
  if (!m_settings)
    m_settings = std::make_unique<BackgroundSettings>(m_file);
  return *m_settings;
}

void Background::hide(GtkWindow* window) {
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  zorvi::log::line("[casement] main window hidden; running in the background");
}

bool Background::close_requested(GtkWindow* window) {
  // A second close while the question is on screen waits for its answer.
  if (m_asking)
    return true;
  // Stays false without a query or when the query throws, so a failed lookup counts as no icon.
  bool tray_icon = false;
  if (m_tray_icon) {
    try {
      tray_icon = m_tray_icon();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] the tray icon query failed: ", error.what());
    }
  }
  switch (close_action(tray_icon, settings().keep_running())) {
    case CloseAction::Quit:
      return false;
    case CloseAction::Hide:
      hide(window);
      return true;
    case CloseAction::Ask:
      break;
  }
  // Set before m_ask runs, so a callback that answers at once still leaves the flag cleared.
  m_asking = true;
  MessageDialog question{
      .title = std::string(keep_running_title),
      .message = keep_running_message(m_product_name),
      .kind = DialogKind::Info,
      .buttons = DialogButtons::OkCancel,
      .accept_label = std::string(keep_running_label),
      .reject_label = std::string(quit_label),
  };
  // The reference keeps the window alive until the answer; `this` is captured bare, so this object
  // must outlive the question.
  m_ask(std::move(question), [this, kept = GRef<GtkWindow>::ref(window)](std::optional<bool> keep) {
    m_asking = false;
    if (!keep) {
      // Dismissed: nothing is decided, and the window stays as it was.
      zorvi::log::line("[casement] the background question was dismissed");
      return;
    }
    // A failed save does not change the outcome: the answer still takes effect now.
    auto saved = settings().remember_keep_running(*keep);
    zorvi::log::line("[casement] keep running in the background: ", *keep ? "yes" : "no",
                     saved ? ", remembered" : ", this time (not remembered)");
    if (!saved)
      zorvi::log::line("[casement] the background answer is not remembered: ",
                       saved.error().message);
    if (*keep) {
      hide(kept.get());
    } else {
      m_quit();
    }
  });
  return true;
}

}  // namespace casement::gtk
