#pragma once

// A desktop client window's own page (the error and crash pages) as native widgets, drawn in
// place of the web view: a heading, its paragraphs and one button. WebKit on GTK before 4.14
// keeps web content out of the accessibility tree, so pages of our own made of HTML would be
// silent to a screen reader; these are read like any dialog. Theme colours only, so they
// follow the desktop's light or dark style.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "casement/core/client_pages.hpp"
#include "casement/gtk/glib_ref.hpp"

namespace casement::gtk {

class OwnPageView {
 public:
  // `act` runs when the button is pressed (by pointer, keyboard or assistive technology).
  explicit OwnPageView(std::function<void()> act);
  ~OwnPageView();
  OwnPageView(const OwnPageView&) = delete;
  OwnPageView& operator=(const OwnPageView&) = delete;

  // Owned by its container once placed.
  GtkWidget* widget() const { return m_root; }
  // Shows what `page` says; the button keeps the focus it has.
  void set_page(const OwnPage& page);
  GtkWidget* button() const { return m_button; }

 private:
  std::function<void()> m_act;
  std::string m_action;
  GtkWidget* m_root = nullptr;
  // Held, so that the button can be let go of safely whoever goes first, window or view.
  GRef<GtkWidget> m_root_ref;
  GtkWidget* m_title = nullptr;
  GtkWidget* m_paragraphs = nullptr;
  GtkWidget* m_button = nullptr;
};

}  // namespace casement::gtk
