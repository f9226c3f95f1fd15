/*
 * Tells expected sign-in callbacks from unexpected ones using two marks under one mutex: an
 * open-window flag, and a browser start time that the first callback uses up.
 */
#include "bridge/pending_sign_in.hpp"

namespace zorvi {

PendingSignIn::PendingSignIn(Clock clock) : m_clock(std::move(clock)) {
  if (!m_clock)
    m_clock = [] { return std::chrono::steady_clock::now(); };
}

void PendingSignIn::window_opened() {
  std::lock_guard lock(m_mutex);
  m_window_open = true;
}

void PendingSignIn::window_closed() {
  std::lock_guard lock(m_mutex);
  m_window_open = false;
}

void PendingSignIn::browser_sign_in_started() {
  auto now = m_clock();
  std::lock_guard lock(m_mutex);
  m_browser_started = now;
}

bool PendingSignIn::take_for_callback() {
  auto now = m_clock();
  std::lock_guard lock(m_mutex);
  // The limit is inclusive: a callback exactly ten minutes after the start still counts. The mark
  // is then dropped even if it had expired or a window is open.
  bool browser = m_browser_started && now - *m_browser_started <= browser_window;
  m_browser_started.reset();
  return m_window_open || browser;
}

}  // namespace zorvi
