/*
 * Compares each stop with the one before, recording every stop, even one that showed the crash
 * page.
 */
#include "casement/core/crash_recovery.hpp"

namespace casement {

CrashResponse CrashRecovery::stopped(std::chrono::microseconds now) {
  const bool again = m_last && now - *m_last < window;
  m_last = now;
  return again ? CrashResponse::ShowCrashPage : CrashResponse::Reload;
}

}  // namespace casement
