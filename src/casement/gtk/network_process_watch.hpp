#pragma once

// Watches WebKit's network process, a child of this process, and says when it stops. WebKit
// starts a new one on the next load but tells the application nothing, and the new process
// lacks what the application set on the session (a certificate allowance, for one).

#include <glib.h>
#include <sys/types.h>

#include <functional>

#include "casement/gtk/glib_ref.hpp"

namespace casement::gtk {

class NetworkProcessWatch {
 public:
  // UI thread. Looks for the network process every second until it is found, then watches it;
  // after `gone` it looks for the next one.
  explicit NetworkProcessWatch(std::function<void()> gone);
  ~NetworkProcessWatch();
  NetworkProcessWatch(const NetworkProcessWatch&) = delete;
  NetworkProcessWatch& operator=(const NetworkProcessWatch&) = delete;

 private:
  void look();
  void stopped();
  void start_looking();
  void stop_looking();
  static gboolean on_look(gpointer self);
  static gboolean on_exit(gint fd, GIOCondition condition, gpointer self);

  std::function<void()> m_gone;
  GRef<GSource> m_looking;
  guint m_exit_source = 0;
  guint m_notice_source = 0;
  int m_pidfd = -1;
  pid_t m_pid = 0;
};

}  // namespace casement::gtk
