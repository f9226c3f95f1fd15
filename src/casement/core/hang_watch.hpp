#pragma once

// Whether a desktop client window's web process has stopped answering long enough to ask the
// person whether to wait or reload. The window asks the process a trivial question (a probe)
// whenever none is pending; WebKit's own responsiveness flag counts too. A page showing a
// script dialog waits for the person, not the other way round, so it is never taken as hung.

#include <chrono>
#include <optional>

namespace casement {

class HangWatch {
 public:
  using Clock = std::chrono::microseconds;  // a reading of a monotonic clock
  static constexpr Clock patience = std::chrono::seconds(5);

  // Whether a probe may be sent now: none is pending.
  bool may_probe() const { return !m_probe_sent; }
  void probe_sent(Clock now);
  // The process answered something: a probe, or WebKit found it responsive again.
  void answered();
  // WebKit found the process unresponsive at `now`.
  void engine_unresponsive(Clock now);
  // The page opened a script dialog: until the next answer the probe's silence is the
  // person's.
  void page_waits_for_person();
  // A new document or a new process: what was pending belongs to the old one.
  void reset();

  // Whether the process has not answered for `patience` at `now`.
  bool hung(Clock now) const;

 private:
  std::optional<Clock> m_probe_sent;
  std::optional<Clock> m_engine_silent;
  bool m_person = false;
};

}  // namespace casement
