/*
 * Two timestamps and a flag hold the whole state; whether to probe and whether the process hangs
 * are worked out from them on each question.
 */
#include "casement/core/hang_watch.hpp"

namespace casement {

void HangWatch::probe_sent(Clock now) {
  // A later probe must not move the time, or steady probing would keep the silence below
  // `patience`.
  if (!m_probe_sent)
    m_probe_sent = now;
}

void HangWatch::answered() {
  m_probe_sent.reset();
  m_person = false;
}

void HangWatch::page_waits_for_person() {
  m_person = true;
}

void HangWatch::reset() {
  answered();
}

void HangWatch::page_active(Clock now) {
  m_active_until = now + watch_span;
}

bool HangWatch::watching(Clock now) const {
  return m_probe_sent || (m_active_until && now < *m_active_until);
}

bool HangWatch::hung(Clock now) const {
  return !m_person && m_probe_sent && now - *m_probe_sent >= patience;
}

}  // namespace casement
