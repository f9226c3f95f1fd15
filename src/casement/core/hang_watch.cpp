#include "casement/core/hang_watch.hpp"

namespace casement {

void HangWatch::probe_sent(Clock now) {
  if (!m_probe_sent)
    m_probe_sent = now;
}

void HangWatch::answered() {
  m_probe_sent.reset();
  m_engine_silent.reset();
  m_person = false;
}

void HangWatch::engine_unresponsive(Clock now) {
  if (!m_engine_silent)
    m_engine_silent = now;
}

void HangWatch::page_waits_for_person() {
  m_person = true;
}

void HangWatch::reset() {
  answered();
}

bool HangWatch::hung(Clock now) const {
  auto silent_for = [now](const std::optional<Clock>& since) {
    return since && now - *since >= patience;
  };
  // WebKit's own check already leaves out a process waiting on the person.
  return silent_for(m_engine_silent) || (!m_person && silent_for(m_probe_sent));
}

}  // namespace casement
