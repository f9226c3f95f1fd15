#pragma once

// What a desktop client window does when its web process stops: the first time it reloads the
// page; a second stop within a minute shows the crash page, so that a page that kills its
// process at once does not reload for ever.

#include <chrono>
#include <optional>

namespace casement {

enum class CrashResponse { Reload, ShowCrashPage };

class CrashRecovery {
 public:
  static constexpr std::chrono::microseconds window = std::chrono::minutes(1);

  // The web process stopped at `now`, a reading of a monotonic clock.
  CrashResponse stopped(std::chrono::microseconds now);

 private:
  std::optional<std::chrono::microseconds> m_last;
};

}  // namespace casement
