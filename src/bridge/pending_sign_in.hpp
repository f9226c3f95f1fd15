#pragma once

// Whether a sign-in started by this shell is under way, so that a callback link arriving from
// outside can be told apart from one that answers it. The sign-in window marks itself open and
// closed; a sign-in handed to the system browser counts for ten minutes after it started, or
// until a callback has answered it. Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace zorvi {

class PendingSignIn {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes browser_window{10};

  explicit PendingSignIn(Clock clock = nullptr);

  void window_opened();
  void window_closed();
  void browser_sign_in_started();

  // True when a sign-in window is open or a browser sign-in is still within its time; a
  // browser sign-in is answered by this call and does not count again.
  bool take_for_callback();

 private:
  Clock m_clock;
  std::mutex m_mutex;
  bool m_window_open = false;
  std::optional<std::chrono::steady_clock::time_point> m_browser_started;
};

}  // namespace zorvi
