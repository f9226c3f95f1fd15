#pragma once

// Whether a desktop client window's web process has stopped answering long enough to ask the
// person whether to wait or reload. The window asks the process a trivial question (a probe) at
// a steady pace; silence is counted from the first probe not answered. A page showing a script
// dialog waits for the person, not the other way round, so it is never taken as hung.

#include <chrono>
#include <optional>

namespace casement {

class HangWatch {
 public:
  using Clock = std::chrono::microseconds;  // a reading of a monotonic clock
  static constexpr Clock patience = std::chrono::seconds(5);

  void probe_sent(Clock now);
  // The process answered something: a probe, or WebKit found it responsive again.
  void answered();
  // The page opened a script dialog: until the next answer the probe's silence is the
  // person's.
  void page_waits_for_person();
  // A new document or a new process: what was pending belongs to the old one.
  void reset();

  // Whether the process has not answered for `patience` at `now`.
  bool hung(Clock now) const;

 private:
  std::optional<Clock> m_probe_sent;
  bool m_person = false;
};

}  // namespace casement
