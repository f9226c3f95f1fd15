#include "casement/gtk/own_page_view.hpp"

#include <exception>
#include <string>
#include <utility>

#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

std::string markup_escaped(const std::string& text) {
  char* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// The host stands out in bold, as a name the person may recognise.
std::string paragraph_markup(const PageParagraph& paragraph) {
  std::string markup = markup_escaped(paragraph.before);
  if (!paragraph.emphasis.empty())
    markup += "<b>" + markup_escaped(paragraph.emphasis) + "</b>";
  return markup + markup_escaped(paragraph.after);
}

GtkWidget* wrapping_label() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// The keys that move the focus (Shift+Tab arrives as ISO_Left_Tab).
bool is_navigation_key(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_Up:
    case GDK_KEY_Down:
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Up:
    case GDK_KEY_KP_Down:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
      return true;
    default:
      return false;
  }
}

}  // namespace

OwnPageView::OwnPageView(std::function<void()> act) : m_act(std::move(act)) {
  // A group named by its heading: a screen reader announces the page as one unit.
  m_root = GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_VERTICAL, "spacing",
                                   12, "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr));
  m_root_ref = GRef<GtkWidget>::ref(m_root);
  gtk_widget_set_halign(m_root, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(m_root, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(m_root, 32);
  gtk_widget_set_margin_end(m_root, 32);
  gtk_widget_set_margin_top(m_root, 32);
  gtk_widget_set_margin_bottom(m_root, 32);

  m_title = GTK_WIDGET(
      g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr));
  gtk_label_set_wrap(GTK_LABEL(m_title), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(m_title), 40);
  gtk_label_set_xalign(GTK_LABEL(m_title), 0);
  gtk_widget_add_css_class(m_title, "title-1");
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_title), GTK_ACCESSIBLE_PROPERTY_LEVEL, 1, -1);

  m_paragraphs = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);

  m_button = gtk_button_new();
  gtk_widget_set_halign(m_button, GTK_ALIGN_START);
  gtk_widget_set_margin_top(m_button, 8);
  g_signal_connect_swapped(m_button, "clicked", G_CALLBACK(+[](OwnPageView* self) {
                             try {
                               zorvi::log::line("[casement] \"", self->m_action, "\" pressed");
                               if (self->m_act)
                                 self->m_act();
                             } catch (const std::exception& error) {
                               zorvi::log::line("[casement] page button failed: ", error.what());
                             }
                           }),
                           this);

  // GTK shows the focus ring after a key only when that key moved the focus. On this page the
  // button is the one control, so Tab wraps round to it and GTK turns the ring off again: a
  // keyboard user looking for the focus saw none. After GTK has had its say (the window's
  // handler runs in the capture phase, this one on the way back up), a navigation key shows
  // it. A pointer never gets here, so a click draws no ring. GTK 4.8 takes the ring away again
  // 3 s after the last key, as in all its windows.
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-released",
                   G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint,
                                  GdkModifierType, gpointer) {
                     if (!is_navigation_key(keyval))
                       return;
                     GtkWidget* page =
                         gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
                     GtkRoot* root = gtk_widget_get_root(page);
                     if (GTK_IS_WINDOW(root))
                       gtk_window_set_focus_visible(GTK_WINDOW(root), TRUE);
                   }),
                   nullptr);
  gtk_widget_add_controller(m_root, keys);

  gtk_box_append(GTK_BOX(m_root), m_title);
  gtk_box_append(GTK_BOX(m_root), m_paragraphs);
  gtk_box_append(GTK_BOX(m_root), m_button);
}

OwnPageView::~OwnPageView() {
  g_signal_handlers_disconnect_by_data(m_button, this);
}

void OwnPageView::set_page(const OwnPage& page) {
  gtk_label_set_text(GTK_LABEL(m_title), page.title.c_str());
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_root), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 page.title.c_str(), -1);
  while (GtkWidget* child = gtk_widget_get_first_child(m_paragraphs))
    gtk_box_remove(GTK_BOX(m_paragraphs), child);
  std::string said;
  for (const auto& paragraph : page.paragraphs) {
    GtkWidget* label = wrapping_label();
    gtk_label_set_markup(GTK_LABEL(label), paragraph_markup(paragraph).c_str());
    if (paragraph.detail)
      gtk_widget_add_css_class(label, "dim-label");
    gtk_box_append(GTK_BOX(m_paragraphs), label);
    said += (said.empty() ? "" : " ") + paragraph.text();
  }
  m_action = page.action;
  gtk_button_set_label(GTK_BUTTON(m_button), m_action.c_str());
  // Focus lands on the button: what it does is said with it, so the page is heard whole.
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_button), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                 said.c_str(), -1);
}

}  // namespace casement::gtk
